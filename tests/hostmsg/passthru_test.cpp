// Pass-through messages on a started gateway whose directory links peer
// domains through the gateway: grouping the recipients of a host message
// from the host queue, the written file and its origin, the recipient
// states; and received files built by the test, queued or refused.
#include "hostmsg/passthru.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"

namespace {

using hostfix::files_in;
using hostfix::StartedGateway;

// PEER and PEER2 (behind PEER) are reached through one gateway link, OTHER
// through another; RET3 is a return-path domain with a link return name,
// SELF3 one whose return name is the sender's domain; NOLINK has no link.
constexpr const char* FIXTURE = R"(
record 201 50035="PEER" 50161=1
record 201 50035="PEER2" 50161=4
record 201 50035="OTHER" 50161=1
record 201 50035="RET3" 50161=3
record 201 50035="SELF3" 50161=3
record 201 50035="NOLINK" 50161=1
record 227 50162="PEER" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="peer-id" 50167="peer.example"
record 227 50162="PEER2" 50035="DEMO" 50121=2 50120="PEER"
record 227 50162="OTHER" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="other-id"
record 227 50162="RET3" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="ret3-id" 50167="R"
record 227 50162="SELF3" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="self3-id" 50167="DEMO"
)";

// The terminating NUL is part of the result, so lists can be built by appending such vectors and
// one final 0.
std::vector<uint16_t> w(const std::string& s) { return CxHostFromUtf8(s); }
// Null becomes "-", which keeps a missing text apart from an empty one in the expected strings.
std::string u8(const uint16_t* t) { return t ? CxHostToUtf8(t) : "-"; }
// A list is a run of NUL-terminated texts ended by an empty one. "PEER2.PO9" and "carl" are shown
// as "PEER2.PO9|carl".
std::string list_text(const uint16_t* list) {
  if (!list) return "-";
  std::string out;
  for (const uint16_t* p = list; *p; p = ws6_list_next(p)) out += (out.empty() ? "" : "|") + CxHostToUtf8(p);
  return out;
}

// The recipient elements of the current message as "state:domain/po/rest".
std::vector<std::string> elements(CxeCtx* ctx) {
  std::vector<std::string> out;
  QmdlList* list = nullptr;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    const auto* u = static_cast<const uint16_t*>(e);
    std::string s = std::to_string(u[1]) + ":";
    const uint16_t* p = u + 2;
    s += CxHostToUtf8(p) + "/";
    // One unit more than the text's length, to step over its NUL to the next part.
    p += ws6Units(p) + 1;
    s += CxHostToUtf8(p) + "/" + list_text(p + ws6Units(p) + 1);
    out.push_back(s);
    // The walk hands out each element as a block that the caller has to free.
    _QmmmFree(e);
  }
  return out;
}

// A written file's origin and recipients, read back.
struct FileView {
  // The raw flags of the origin. The texts beside them are "-" when their flag is not set, so an
  // absent part differs from one that is present but empty.
  uint32_t flags = 0;
  std::string domain, po, route;
  std::vector<std::string> recipients;  // index:domain/po/address
};
FileView view(const std::string& path) {
  FileView v;
  MtMsg m = nullptr;
  EXPECT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
  if (!m) return v;
  MtOriginInfo o{};
  EXPECT_EQ(mt_MsgGetOriginInfo(m, &o), QM_OK);
  v.flags = o.flags;
  // The pointer is looked at only if the flag says that the part is there.
  v.domain = o.flags & MT_ORIGIN_DOMAIN ? u8(o.domain) : "-";
  v.po = o.flags & MT_ORIGIN_PO ? u8(o.po) : "-";
  v.route = o.flags & MT_ORIGIN_ROUTE ? list_text(o.route) : "-";
  // By now the texts have been copied into the view, so the block behind them can go.
  _QmmmFree(o.block);
  QmfField* r = nullptr;
  // The message hands out one recipient record per call until it returns something other than
  // QM_OK.
  while (mt_MsgGetRecipientQMF(m, &r) == QM_OK) {
    auto text = [&](uint16_t id) {
      const QmfField* f = QmfLocateField(id, r);
      return f ? u8(static_cast<const uint16_t*>(f->value.p)) : "-";
    };
    const QmfField* a = QmfLocateField(3002, r);
    const QmfField* i = QmfLocateField(3001, r);
    // A record without field 3001 would show as index 0, while the expected indexes start at 1.
    v.recipients.push_back(std::to_string(i ? i->value.u : 0) + ":" + text(3004) + "/" + text(3003) + "/" +
                           (a ? list_text(static_cast<const uint16_t*>(a->value.p)) : "-"));
    mt_FreeRecipientQMF(r);
  }
  EXPECT_EQ(mt_MsgClose(m), QM_OK);
  return v;
}

class PassThrough : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = std::make_unique<StartedGateway>("passthru");
    ASSERT_TRUE(g_->ready);
    // Appended, so the entries the gateway's own directory already has stay usable. The temporary
    // stream is closed at the end of the statement, before a test looks anything up.
    std::ofstream(g_->gateway() + "/../../cxdir.txt", std::ios::app) << FIXTURE;
    ctx_ = g_->ctx;
    out_ = g_->dir("passout");
    std::filesystem::create_directories(out_);
    // Problem files are to be copied without mail to an administrator, so the tests can count them
    // in the problem directory.
    ctx_->state->options.badMsgSend = 0;
    ctx_->state->options.badMsgMove = 1;
  }
  void TearDown() override {
    // Mode 1 finishes the message and does not return it to the queue. The gateway itself goes
    // later, with the fixture's member.
    if (ctx_ && ctx_->msg.transportMsg) CxeCloseMsgFile(ctx_, nullptr, 1);
  }
  // Sends a message from jsmith to the recipients and takes it.
  void take(const std::string& to) {
    std::string out;
    ASSERT_EQ(g_->host("send --from jsmith " + to + " --subject s --body text", &out), 0) << out;
    ASSERT_EQ(CxeOpenMsgFile(ctx_), 0);
    ASSERT_EQ(CxeOpenMsgContent(ctx_), 0);
  }
  // The buffer is used both ways: it goes in holding the directory and comes back holding the full
  // path of the written file. That is why it has the fixed size and is not a string's own data.
  std::string put(CxePassIter* it) {
    char dir[CXE_PASS_DIR_MAX];
    std::snprintf(dir, sizeof dir, "%s", out_.c_str());
    EXPECT_EQ(CxePutPassMsg(it, nullptr, dir, nullptr, nullptr, nullptr, 0), 0);
    return dir;
  }

  std::unique_ptr<StartedGateway> g_;
  CxeCtx* ctx_ = nullptr;
  std::string out_;
};

// PEER2 has no link of its own but is reached through PEER, so carl joins bob's group. His address
// is rewritten to the domain PEER with an empty post office and PEER2.PO9 in front of the name.
TEST_F(PassThrough, GroupsByLinkAndWalksTheStates) {
  take("--to PEER/PO2/bob --to OTHER/PO3/dan --to PEER2/PO9/carl");
  CxePassIter it;
  pass_iter_init(&it);
  ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
  EXPECT_EQ(it.group_kind, PASS_GROUP_LINK);
  EXPECT_EQ(u8(it.foreign_name), "peer-id");
  EXPECT_EQ(elements(ctx_),
            (std::vector<std::string>{"1:PEER/PO2/bob", "0:OTHER/PO3/dan", "1:PEER//PEER2.PO9|carl"}));
  const std::string file = put(&it);
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  // The call chose a file name below the given directory and did not write elsewhere.
  EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(out_));
  const FileView v = view(file);
  // Type 1 behind the link: the origin is kept.
  EXPECT_EQ(v.domain, "DEMO");
  EXPECT_EQ(v.po, "PO1");
  EXPECT_EQ(v.route, "-");
  // Carl keeps index 3, his place in the host message, although he is the second recipient in this
  // file.
  EXPECT_EQ(v.recipients, (std::vector<std::string>{"1:PEER/PO2/bob", "3:PEER//PEER2.PO9|carl"}));
  // Writing moves the group from state 1 to 8. It reaches 7 only when the next grouping starts.
  EXPECT_EQ(elements(ctx_)[0].substr(0, 2), "8:");

  // The next grouping finishes the written group and takes the other link.
  ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
  EXPECT_EQ(u8(it.foreign_name), "other-id");
  EXPECT_EQ(elements(ctx_),
            (std::vector<std::string>{"7:PEER/PO2/bob", "1:OTHER/PO3/dan", "7:PEER//PEER2.PO9|carl"}));
  // A refused group is answered and finished.
  ASSERT_EQ(CxeRetPassStatus(ctx_, 0, 0x800000), 0);
  EXPECT_EQ(elements(ctx_)[1], "7:OTHER/PO3/dan");
  // No element is left in state 0, so there is nothing to group.
  EXPECT_EQ(CxeGetFirstPass(ctx_, &it), CXE_NO_MORE);
  pass_iter_free(&it);
}

TEST_F(PassThrough, DeferredGroupAndAFailedWriteLeaveNoFile) {
  take("--to PEER/PO2/bob --to PEER/PO2/amy");
  CxePassIter it;
  pass_iter_init(&it);
  ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
  // A directory that does not exist: no file, the group stays in state 1.
  char dir[CXE_PASS_DIR_MAX];
  std::snprintf(dir, sizeof dir, "%s/missing", out_.c_str());
  // The state must not move on a failed write, so that the caller can still defer or refuse the
  // same group.
  EXPECT_NE(CxePutPassMsg(&it, nullptr, dir, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(files_in(out_).empty());
  EXPECT_EQ(elements(ctx_), (std::vector<std::string>{"1:PEER/PO2/bob", "1:PEER/PO2/amy"}));
  ASSERT_EQ(CxeDeferPass(ctx_), 0);
  EXPECT_EQ(elements(ctx_), (std::vector<std::string>{"3:PEER/PO2/bob", "3:PEER/PO2/amy"}));
  // Deferred elements are not offered again while this message is open; otherwise a caller looping
  // over the groups would not come to an end.
  EXPECT_EQ(CxeGetFirstPass(ctx_, &it), CXE_NO_MORE);
  pass_iter_free(&it);
  // The null arguments are refused with an error code and not reported as the end of the groups.
  EXPECT_EQ(CxeGetFirstPass(nullptr, &it), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(CxeGetNextPass(nullptr), CXE_ARGUMENT_ERROR);
}

// For a return-path domain the origin moves into the route: the link's return name R, then domain
// and post office joined by a dot, giving "R|DEMO.PO1". If R is the domain itself, it is not
// repeated.
TEST_F(PassThrough, ReturnPathOriginsAreWrittenThroughTheLinkReturnName) {
  struct Case {
    const char* to;
    const char* route;
  };
  const Case cases[] = {
      {"RET3/PO2/bob", "R|DEMO.PO1"},  // D, P and R
      {"SELF3/PO2/bob", "DEMO.PO1"},   // R equal to D
      {"PEER/PO2/bob", "-"},           // type 1: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    take(std::string("--to ") + c.to);
    CxePassIter it;
    pass_iter_init(&it);
    ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
    const FileView v = view(put(&it));
    EXPECT_EQ(v.route, c.route);
    // The origin is in one place or the other: once it has been folded into the route, the domain
    // flag is no longer set.
    EXPECT_EQ(v.domain, std::string(c.route) == "-" ? "DEMO" : "-");
    pass_iter_free(&it);
    // Ends this message, so the next case takes its own and does not find one still open.
    CxeCloseMsgFile(ctx_, nullptr, 1);
  }
}

TEST_F(PassThrough, QuotedRecipientFormsAGroupAlone) {
  take("--to PEER/PO2/bob --to PEER/PO2/amy");
  // The first recipient becomes a quoted foreign address behind the
  // gateway's own office, as an Internet address in the host reads.
  QmdlList* list = nullptr;
  // Apart from returning a copy, this leaves the list standing on the first element, which is the
  // one replaced below.
  void* e = recip_list_first(ctx_, &list);
  ASSERT_NE(e, nullptr);
  // Keeps the element's first word and sets state 0, so that the new address is still open for
  // grouping.
  std::vector<uint16_t> u = {static_cast<uint16_t*>(e)[0], 0};
  for (const char* part : {"DEMO", "TOLVANE", "\"peer-id\"", "x@peer.example"}) {
    const std::vector<uint16_t> t = w(part);
    u.insert(u.end(), t.begin(), t.end());
  }
  // The empty text that ends the address list.
  u.push_back(0);
  // The size is given in bytes, two for each unit.
  ASSERT_EQ(QmdlReplace(list, u.data(), u.size() * 2), 0);
  _QmmmFree(e);
  CxePassIter it;
  pass_iter_init(&it);
  ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
  EXPECT_EQ(it.group_kind, PASS_GROUP_QUOTED);
  EXPECT_EQ(u8(it.foreign_name), "peer-id");
  // Amy goes over the same link and still stays at 0: a quoted address does not share its group
  // with others.
  EXPECT_EQ(elements(ctx_),
            (std::vector<std::string>{"1:DEMO/TOLVANE/\"peer-id\"|x@peer.example", "0:PEER/PO2/amy"}));
  // Asks for more members of the current group, not for the next group; Amy's turn comes with
  // CxeGetFirstPass.
  EXPECT_EQ(CxeGetNextPass(&it), CXE_NO_MORE);
  // Written with the gateway's Internet domain as the return path.
  const std::vector<uint16_t> rp = w("gw.example");
  char dir[CXE_PASS_DIR_MAX];
  std::snprintf(dir, sizeof dir, "%s", out_.c_str());
  ASSERT_EQ(CxePutPassMsg(&it, nullptr, dir, rp.data(), nullptr, nullptr, 0), 0);
  const FileView v = view(dir);
  EXPECT_EQ(v.domain, "-");
  EXPECT_EQ(v.route, "\"gw.example\"|DEMO.PO1");
  // The gateway's own domain and office and the quoted id served only to find the link. The file
  // has an empty domain and post office and just the remaining address.
  EXPECT_EQ(v.recipients, (std::vector<std::string>{"1://x@peer.example"}));
  ASSERT_EQ(CxeGetFirstPass(ctx_, &it), 0);
  EXPECT_EQ(elements(ctx_),
            (std::vector<std::string>{"7:DEMO/TOLVANE/\"peer-id\"|x@peer.example", "1:PEER/PO2/amy"}));
  pass_iter_free(&it);
}

// A received pass-through file built here: origin and recipient records.
struct Recip {
  const char* domain;
  const char* po;
  std::vector<std::string> address;
};
// Null for the domain or the post office, or an empty route, leaves that part out of the origin by
// not setting its flag. The path is returned so that the call can be used in place.
std::string received(const std::string& path, const char* domain, const char* po, std::vector<std::string> route,
                     const std::vector<Recip>& recips) {
  MtMsg m = nullptr;
  EXPECT_EQ(mt_FileCreate(path.c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
  // Even for a missing part there is an empty text to point to, so the pointers set below are not
  // null.
  std::vector<uint16_t> d = w(domain ? domain : ""), p = w(po ? po : ""), r;
  for (const std::string& e : route) {
    std::vector<uint16_t> t = w(e);
    r.insert(r.end(), t.begin(), t.end());
  }
  r.push_back(0);
  std::vector<uint16_t> text = w("sender");
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_TEXT;
  if (domain) o.flags |= MT_ORIGIN_DOMAIN;
  if (po) o.flags |= MT_ORIGIN_PO;
  if (!route.empty()) o.flags |= MT_ORIGIN_ROUTE;
  o.text = text.data();
  o.domain = d.data();
  o.po = p.data();
  o.route = r.data();
  EXPECT_EQ(mt_MsgSetOriginInfo(m, &o), QM_OK);
  std::vector<uint16_t> dn = w("TOLVANE");
  MtDestInfo dest{nullptr, 3, dn.data(), 100};
  EXPECT_EQ(mt_MsgSetDestInfo(m, &dest), QM_OK);
  EXPECT_EQ(mt_MsgAddBodyPkt(m, "body", 4, 1), QM_OK);
  uint32_t index = 1;
  for (const Recip& rc : recips) {
    QmfField* rec = nullptr;
    std::vector<uint16_t> a;
    for (const std::string& e : rc.address) {
      std::vector<uint16_t> t = w(e);
      a.insert(a.end(), t.begin(), t.end());
    }
    a.push_back(0);
    std::vector<uint16_t> rd = w(rc.domain), rp = w(rc.po);
    // Indexes count from 1 in the order of the list, and the tests expect to find them unchanged
    // in the queued message.
    EXPECT_EQ(QmfAddFieldNum(&rec, 3001, 7, 0, index++, 2), QM_OK);
    EXPECT_EQ(QmfAddFieldCopy(&rec, 3002, static_cast<uint16_t>(a.size() * 2), 7, 0, a.data()), QM_OK);
    EXPECT_EQ(QmfAddFieldCopy(&rec, 3003, static_cast<uint16_t>(rp.size() * 2), 7, 0, rp.data()), QM_OK);
    EXPECT_EQ(QmfAddFieldCopy(&rec, 3004, static_cast<uint16_t>(rd.size() * 2), 7, 0, rd.data()), QM_OK);
    EXPECT_EQ(mt_MsgAddRecipientQMF(m, rec), QM_OK);
    // The message has taken what it needs from the record, which is still owned here.
    QmfFreeField(rec);
  }
  EXPECT_EQ(mt_MsgClose(m), QM_OK);
  return path;
}

TEST_F(PassThrough, ReceivedFilesOnlyFromConfiguredPeers) {
  // Both recipients are addressed to the gateway's own domain. In the first the leading part
  // PEER.PO2 is unfolded, giving PEER/PO2/bob in the queued message; the second already has a post
  // office and stays as it is.
  const std::vector<Recip> to_us = {{"DEMO", "", {"PEER.PO2", "bob"}}, {"DEMO", "PO1", {"mmuster"}}};
  struct Case {
    const char* what;
    const char* domain;
    const char* po;
    std::vector<std::string> route;
    QmRc rc;
    const char* origin;  // domain/po/route of the queued message
  };
  // The sender must be recognised as a peer with a link. A leading plain name is taken off the
  // route and becomes the origin: {"PEER", "DX.PX"} gives PEER/-/DX.PX, and PEER.PO7 is split at
  // the dot. A quoted name has to be a link's foreign id; then the whole route stays and the
  // origin becomes the gateway's own office.
  const Case cases[] = {
      {"peer by domain", "PEER", "PO2", {}, 0, "PEER/PO2/-"},
      {"routing path from the peer", nullptr, nullptr, {"PEER", "DX.PX"}, 0, "PEER/-/DX.PX"},
      {"routing path with a post office", nullptr, nullptr, {"PEER.PO7"}, 0, "PEER/PO7/-"},
      {"quoted foreign id of the link", nullptr, nullptr, {"\"peer-id\"", "x"}, 0, "DEMO/TOLVANE/\"peer-id\"|x"},
      {"own domain and an administrator's office", "DEMO", "PO1", {}, CXE_NOT_PASSTHRU, nullptr},
      {"routing path without a link", nullptr, nullptr, {"NOLINK.PO1"}, CXE_NOT_PASSTHRU, nullptr},
      {"quoted name of no peer", nullptr, nullptr, {"\"bogus\""}, CXE_NOT_PASSTHRU, nullptr},
      {"quoted domain name, not a foreign id", nullptr, nullptr, {"\"PEER\""}, CXE_NOT_PASSTHRU, nullptr},
      {"no origin", nullptr, nullptr, {}, CXE_NOT_PASSTHRU, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case, so a file from an earlier case cannot be mistaken for this one.
    const std::string path = received(out_ + "/in" + std::to_string(++n), c.domain, c.po, c.route, to_us);
    const auto queued = files_in(g_->dir("qmcsin"), ".tm");
    const size_t problems = files_in(ctx_->state->paths.probDir).size();
    EXPECT_EQ(CxeQPassMsg(ctx_, path.c_str(), nullptr), c.rc);
    const auto now = files_in(g_->dir("qmcsin"), ".tm");
    // A refused file does not vanish: it is copied to the problem directory before it is removed
    // from where it lay, and nothing enters the host's queue.
    if (c.rc) {
      EXPECT_EQ(now, queued);
      EXPECT_EQ(files_in(ctx_->state->paths.probDir).size(), problems + 1);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_EQ(now.size(), queued.size() + 1);
    // The queue chooses the file name, so the new message is found by comparing the two listings.
    std::string fresh;
    for (const std::string& f : now)
      if (std::find(queued.begin(), queued.end(), f) == queued.end()) fresh = f;
    const FileView v = view(fresh);
    EXPECT_EQ(v.domain + "/" + v.po + "/" + v.route, c.origin);
    EXPECT_EQ(v.recipients, (std::vector<std::string>{"1:PEER/PO2/bob", "2:DEMO/PO1/mmuster"}));
  }
}

// A known sender is not enough: none of the recipients is in the gateway's domain. The call still
// returns 0, because the file has been dealt with, so the caller learns of it only from the
// problem directory.
TEST_F(PassThrough, ReceivedFileWithoutOurRecipientsIsAProblemFile) {
  const std::string path = received(out_ + "/none", "PEER", "PO2", {}, {{"ELSEWHERE", "PO1", {"x"}}});
  const auto queued = files_in(g_->dir("qmcsin"), ".tm");
  const size_t problems = files_in(ctx_->state->paths.probDir).size();
  EXPECT_EQ(CxeQPassMsg(ctx_, path.c_str(), nullptr), 0);
  EXPECT_EQ(files_in(g_->dir("qmcsin"), ".tm"), queued);
  EXPECT_EQ(files_in(ctx_->state->paths.probDir).size(), problems + 1);
  // The same for a remote file.
  const std::string rmt = received(out_ + "/none2", "PEER", "PO2", {}, {});
  EXPECT_EQ(CxeQRmtMsg(ctx_, rmt.c_str(), nullptr), 0);
  EXPECT_EQ(files_in(g_->dir("qmcsin"), ".tm"), queued);
  // The count is taken from the start of the test, so this is one more file after the first.
  EXPECT_EQ(files_in(ctx_->state->paths.probDir).size(), problems + 2);
  // Not a transport message at all.
  std::ofstream(out_ + "/junk") << "not a message";
  // Content that cannot be opened as a message gives the same code as an unknown sender.
  EXPECT_EQ(CxeQPassMsg(ctx_, (out_ + "/junk").c_str(), nullptr), CXE_NOT_PASSTHRU);
}

// Origin and route become one list in the order return path, DOMAIN.PO, old route, and the
// gateway's own office becomes the origin. The return path is put in quotes and a quote inside it
// is escaped, so r"q is written as "r\"q".
TEST_F(PassThrough, RemoteFileFoldsItsOriginIntoTheRoutingPath) {
  struct Case {
    const char* domain;
    const char* po;
    std::vector<std::string> route;
    const char* return_path;
    const char* origin;
  };
  const Case cases[] = {
      {"PEER", "PO2", {}, nullptr, "DEMO/TOLVANE/PEER.PO2"},
      {"PEER", "PO2", {"x"}, "r\"q", "DEMO/TOLVANE/\"r\\\"q\"|PEER.PO2|x"},
      {nullptr, nullptr, {}, nullptr, "DEMO/TOLVANE/-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string path =
        received(out_ + "/rmt" + std::to_string(++n), c.domain, c.po, c.route, {{"ELSE", "P", {"u"}}});
    const auto queued = files_in(g_->dir("qmcsin"), ".tm");
    const std::vector<uint16_t> rp = w(c.return_path ? c.return_path : "");
    // Without a return path a null pointer is passed and not an empty text. The vector is a named
    // variable so that it outlives the call.
    EXPECT_EQ(CxeQRmtMsg(ctx_, path.c_str(), c.return_path ? rp.data() : nullptr), 0);
    const auto now = files_in(g_->dir("qmcsin"), ".tm");
    ASSERT_EQ(now.size(), queued.size() + 1);
    std::string fresh;
    for (const std::string& f : now)
      if (std::find(queued.begin(), queued.end(), f) == queued.end()) fresh = f;
    const FileView v = view(fresh);
    EXPECT_EQ(v.domain + "/" + v.po + "/" + v.route, c.origin);
    EXPECT_EQ(v.recipients, (std::vector<std::string>{"1:ELSE/P/u"}));
  }
}

}  // namespace
