// Host message files in-process on a started gateway: the close modes, the
// content reader's classes and its filters on status messages written with
// the transport calls, problem files, and new messages created in the
// host's input queue with their body fields and view file.
#include "hostmsg/msgfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/delay.h"

namespace {

using hostfix::files_in;
using hostfix::read_bytes;
using hostfix::StartedGateway;

// The result carries its terminating NUL. The code below relies on this when it passes data() as a
// string and size() * 2 as a field length in bytes.
std::vector<uint16_t> w(const char* s) { return CxHostFromUtf8(s); }

// A status message written into the gateway's output queue with the
// transport calls, as the host queues one.
struct StatusFixture {
  // The destination type. A row can set the high bit as well: 0x8064 is 0x8000 plus 100.
  uint16_t destType = 100;
  uint16_t statusWord = 2;
  // Decides only whether the origin's flags announce word 72. The value itself is filled in either
  // way.
  bool word72 = true;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves just this function, so
// the caller has to ask HasFatalFailure before it goes on.
void write_status_message(const StartedGateway& g, const StatusFixture& f) {
  MtMsg m = nullptr;
  const std::string dir = g.dir("qmcsout/tolvane/4");
  // The path names the queue directory here and the fifth argument is 1. A caller that chooses the
  // file name itself passes 0 there.
  ASSERT_EQ(mt_FileCreate(dir.c_str(), &m, 0, 0, 1, 0, 0), 0);
  // Named vectors, because the two structures below hold bare pointers into them, which must stay
  // valid until the calls are made.
  const std::vector<uint16_t> po = w("GWPO"), dom = w("DEMO"), id = w("6B36EC800001"), text = w("jsmith");
  MtDestInfo d{nullptr, 3, po.data(), f.destType};
  ASSERT_EQ(mt_MsgSetDestInfo(m, &d), 0);
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_TEXT | MT_ORIGIN_MSGID | (f.word72 ? MT_ORIGIN_W72 : 0u);
  o.text = text.data();
  o.msg_id = id.data();
  o.word72 = 72;
  ASSERT_EQ(mt_MsgSetOriginInfo(m, &o), 0);
  ASSERT_EQ(mt_MsgSetStatusXTD(m, f.statusWord, 0, 0, 0), 0);
  QmfField* r = nullptr;
  // The recipient is a record of its own with an index (3001) and a domain (3004). It still
  // belongs to this function after the add and is freed here.
  ASSERT_EQ(QmfAddFieldNum(&r, 3001, 7, 0, 1, 2), 0);
  ASSERT_EQ(QmfAddFieldCopy(&r, 3004, static_cast<uint16_t>(dom.size() * 2), 7, 0, dom.data()), 0);
  ASSERT_EQ(mt_MsgAddRecipientQMF(m, r), 0);
  mt_FreeRecipientQMF(r);
  ASSERT_EQ(mt_MsgClose(m), 0);
}

class MsgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = std::make_unique<StartedGateway>("msgfile");
    // If the gateway does not come up, ctx_ stays null, which is why TearDown tests it before
    // looking for an open message.
    ASSERT_TRUE(g_->ready);
    ctx_ = g_->ctx;
  }
  void TearDown() override {
    // A test that stopped early may still hold a message. It is closed before the gateway is
    // destroyed, since ctx_ was obtained from that gateway.
    if (ctx_ && ctx_->msg.transportMsg) CxeCloseMsgFile(ctx_, nullptr, 0);
    g_.reset();
  }
  // Takes and reads the next message: the two results.
  std::pair<QmRc, QmRc> take() {
    const QmRc opened = CxeOpenMsgFile(ctx_);
    const QmRc read = opened == 0 ? CxeOpenMsgContent(ctx_) : opened;
    return {opened, read};
  }
  std::vector<std::string> queued() const { return files_in(g_->dir("qmcsout"), ".tm"); }
  std::vector<std::string> held() const { return files_in(g_->dir("cxhold/qfiles")); }

  std::unique_ptr<StartedGateway> g_;
  CxeCtx* ctx_ = nullptr;
};

// Mode 0 gives the message back: both records are dropped and the same queue file can be taken
// again. Mode 1 with a path ends it: the queue file goes and the message is found in the named
// file.
TEST_F(MsgFile, CloseLeavesTheQueueFileOrWritesTheMessageIntoAFile) {
  const std::string queue_file = g_->send();
  ASSERT_FALSE(queue_file.empty());
  EXPECT_EQ(take(), std::make_pair(QmRc{0}, QmRc{0}));
  EXPECT_EQ(ctx_->msg.msgClass, CXE_CLASS_MAIL);
  ASSERT_NE(ctx_->msg.envelope, nullptr);
  ASSERT_NE(ctx_->msg.message, nullptr);
  // The count is kept with the message and not in the context, so it survives the close and shows
  // 2 after the second take.
  uint16_t uses = 0;
  ASSERT_EQ(mt_MsgUseCountGet(static_cast<MtMsg>(ctx_->msg.transportMsg), &uses), 0);
  EXPECT_EQ(uses, 1);
  CxeCloseMsgFile(ctx_, nullptr, 0);
  EXPECT_EQ(ctx_->msg.envelope, nullptr);
  EXPECT_EQ(queued(), std::vector<std::string>{queue_file});
  EXPECT_EQ(take(), std::make_pair(QmRc{0}, QmRc{0}));
  ASSERT_EQ(mt_MsgUseCountGet(static_cast<MtMsg>(ctx_->msg.transportMsg), &uses), 0);
  EXPECT_EQ(uses, 2);  // taken again, one use more
  const std::string copy = g_->dir("copy.tm");
  CxeCloseMsgFile(ctx_, copy.c_str(), 1);
  EXPECT_TRUE(queued().empty());
  std::string out;
  // The host tool reads the copy, which shows that it is a complete message with its recipient and
  // not just a file of that name.
  EXPECT_EQ(g_->host("dump " + copy, &out), 0) << out;
  EXPECT_NE(out.find("bob@example.com"), std::string::npos) << out;
  // With the one message gone, the open itself reports the empty queue.
  EXPECT_EQ(CxeOpenMsgFile(ctx_), CXE_NO_FILES);
}

TEST_F(MsgFile, StatusMessagesAreClassifiedFilteredOrClosedAsDone) {
  // Each row writes one message and reads it under its own settings. In the flagged row 0x8064
  // with acceptClass8 at 0 still yields a message, because that setting holds back the "other
  // status" class and not the flagged one.
  struct Row {
    const char* what;
    StatusFixture fixture;
    // Copied into the gateway's configuration. With otherwise equal input, 0 drops the message
    // while 2 and 4 let it through.
    uint16_t statusLevel;
    uint32_t acceptClass8;
    // The expected second half of take(). CXE_OK_NO_FILES marks a message that was opened but then
    // dropped by the reader; the open itself gives 0 in all rows.
    QmRc content;
    // Compared only when the content result is 0, so the zeros in the dropped rows are fillers.
    uint16_t klass;
  } rows[] = {
      {"other status, class 8 refused", {}, 2, 0, CXE_OK_NO_FILES, 0},
      {"other status, class 8 taken", {}, 2, 1, 0, CXE_CLASS_STATUS_OTHER},
      {"no status word of the origin", {100, 2, false}, 2, 1, CXE_OK_NO_FILES, 0},
      {"status level 0 drops it", {}, 0, 1, CXE_OK_NO_FILES, 0},
      {"status level 4 passes it", {}, 4, 1, 0, CXE_CLASS_STATUS_OTHER},
      {"flagged destination type", {0x8064, 0, true}, 2, 0, 0, CXE_CLASS_FLAGGED_DEST},
      {"administration type for another", {200, 0, true}, 2, 0, 0, CXE_CLASS_ADMIN_OTHER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    write_status_message(*g_, r.fixture);
    if (HasFatalFailure()) return;
    // The settings are changed on the running gateway before the take, so the reader has to look
    // at them for each message.
    g_->state()->config.statusLevel = r.statusLevel;
    g_->state()->desc.acceptClass8 = r.acceptClass8;
    // Cleared so that a class left over from the previous row cannot pass for this one's.
    ctx_->msg.msgClass = 0;
    EXPECT_EQ(take(), std::make_pair(QmRc{0}, r.content));
    EXPECT_TRUE(held().empty());  // never cycled through the held queue
    if (r.content == 0) {
      EXPECT_EQ(ctx_->msg.msgClass, r.klass);
      ASSERT_NE(ctx_->msg.message, nullptr);
      // These two classes are decided without the body, so the record exists but is empty. The
      // remaining accepted class must carry the status field.
      if (r.klass == CXE_CLASS_FLAGGED_DEST || r.klass == CXE_CLASS_ADMIN_OTHER)
        EXPECT_EQ(QmfFieldCount(ctx_->msg.message), 0u);  // no body read
      else
        EXPECT_NE(QmfLocateField(CXE_FLD_131_STATUS, ctx_->msg.message), nullptr);
      // Needed only for accepted messages. For a dropped one the reader has already closed the
      // transport message and removed the queue file, as the checks after this block require of
      // both.
      CxeCloseMsgFile(ctx_, nullptr, 1);
    }
    EXPECT_TRUE(queued().empty());  // done, also when dropped
    EXPECT_EQ(ctx_->msg.transportMsg, nullptr);
  }
}

// The record must be present although it has no fields: an administration message is told by its
// class, and code that looks at msg.message still finds a valid pointer.
TEST_F(MsgFile, AnAdministrationMessageForTheGatewayHasAnEmptyRecord) {
  std::string out;
  ASSERT_EQ(g_->host("admin 7777", &out), 0) << out;
  EXPECT_EQ(take(), std::make_pair(QmRc{0}, QmRc{0}));
  EXPECT_EQ(ctx_->msg.msgClass, CXE_CLASS_ADMIN);
  ASSERT_NE(ctx_->msg.message, nullptr);
  EXPECT_EQ(QmfFieldCount(ctx_->msg.message), 0u);
  CxeCloseMsgFile(ctx_, nullptr, 1);
  EXPECT_TRUE(queued().empty());
}

// In this table the copy follows the move flag and the deletion follows the last argument,
// independently of each other. With both off, the call returns 0 and leaves everything as it was.
TEST_F(MsgFile, ProblemFilesByTheBadmsgFlags) {
  struct Row {
    uint32_t send, move;
    int del;
    bool copied, deleted;
  } rows[] = {
      {0, 0, 0, false, false},
      {0, 0, 1, false, true},
      {0, 1, 0, true, false},
      {0, 1, 1, true, true},
      // The demo directory's level-3 administrator gets the mail: no copy
      // unless asked for (AdminMail.ProblemFiles has the rows without one).
      {1, 0, 0, false, false},
      {1, 0, 1, false, true},
      {1, 1, 1, true, true},
  };
  const std::string prob = g_->dir("cxprob");
  // A "BAD" file already there is never touched.
  const std::string taken = prob + "/BAD00001.TMP";
  { std::ofstream(taken) << "earlier"; }
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.send << r.move << r.del);
    g_->state()->options.badMsgSend = r.send;
    g_->state()->options.badMsgMove = r.move;
    // Written anew for each row, because a row with del set removes it. The contents include a
    // NUL, so the string is built with an explicit length.
    const std::string path = g_->dir("problem.tm");
    { std::ofstream(path, std::ios::binary) << std::string("CXTM\0\1 problem bytes", 21) << r.send << r.move; }
    // Read before the call, since the file may be gone afterwards when the copy is compared with
    // it.
    const std::vector<unsigned char> original = read_bytes(path);
    const std::vector<std::string> before = files_in(prob);
    EXPECT_EQ(CxeProblemFile(ctx_, nullptr, nullptr, path.c_str(), r.del), 0);
    std::vector<std::string> after = files_in(prob);
    EXPECT_EQ(after.size(), before.size() + (r.copied ? 1 : 0));
    if (r.copied) {
      // The name of the copy is not returned, so it is found as the one path that was not listed
      // before.
      std::string added;
      for (const std::string& f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) added = f;
      // rfind with position 0 is a prefix test: it gives 0 if the name starts with BAD and npos
      // otherwise.
      EXPECT_EQ(std::filesystem::path(added).filename().string().rfind("BAD", 0), 0u) << added;
      EXPECT_EQ(read_bytes(added), original);
    }
    EXPECT_EQ(std::filesystem::exists(path), !r.deleted);
    // Clears the file in the rows that keep it. Removing a path that does not exist is no error.
    std::filesystem::remove(path);
  }
  EXPECT_EQ(read_bytes(taken), std::vector<unsigned char>({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
}

// The entry is a 240-byte path, a two-byte length with the low byte first, and the extra bytes
// from offset 242. At least one byte is reserved for these: 242 + 5 = 247, while 0 and 1 extra
// bytes both give 243.
TEST_F(MsgFile, HoldEntryBytes) {
  struct Row {
    uint16_t extra;
    uint32_t length;
  } rows[] = {{0, 243}, {5, 247}, {1, 243}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.extra);
    CxeHoldEntry e{};
    std::strcpy(e.path, "/g/cxhold/qfiles/12.345");
    const unsigned char extra[5] = {1, 2, 3, 4, 5};
    e.extraLength = r.extra;
    e.extra = extra;
    // The writer allocates the block; the caller releases it with _QmmmFree.
    void* block = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(cxe_hold_entry_write(&e, &block, &length), 0);
    EXPECT_EQ(length, r.length);
    const auto* b = static_cast<const unsigned char*>(block);
    EXPECT_EQ(b[240] | (b[241] << 8), r.extra);
    CxeHoldEntry back{};
    ASSERT_EQ(cxe_hold_entry_read(block, length, &back), 0);
    EXPECT_STREQ(back.path, e.path);
    EXPECT_EQ(back.extraLength, r.extra);
    if (r.extra) EXPECT_EQ(std::memcmp(back.extra, extra, r.extra), 0);
    // 241 bytes end in the middle of the length, which occupies offsets 240 and 241.
    EXPECT_EQ(cxe_hold_entry_read(block, 241, &back), CXE_ARGUMENT_ERROR);  // too short
    _QmmmFree(block);
  }
  // A path without its NUL in 240 bytes, and extra bytes past the end.
  std::vector<unsigned char> bad(243, 'x');
  CxeHoldEntry out{};
  EXPECT_EQ(cxe_hold_entry_read(bad.data(), 243, &out), CXE_ARGUMENT_ERROR);
  // Now the path is valid and empty, and the length is the fault: 9 extra bytes from offset 242
  // would need 251 bytes, but 243 are given.
  bad[0] = 0;
  bad[240] = 9;
  bad[241] = 0;
  EXPECT_EQ(cxe_hold_entry_read(bad.data(), 243, &out), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(CxeDelayedDelivery(ctx_), 0u);  // no message record
}

// ---- new messages

// A distribution of one destination with one user, built with the packet helpers.
QmdlList* one_destination() {
  QmdlList* dist = nullptr;
  QmdlList* cur = nullptr;
  QmfField* dp = nullptr;
  const std::vector<uint16_t> dom = w("DEMO"), po = w("PO1"), user = w("jsmith");
  EXPECT_EQ(QmfAddFieldNum(&dp, 72, 1, 0, 1, 2), 0);
  EXPECT_EQ(QmfAddFieldCopy(&dp, 52, static_cast<uint16_t>(dom.size() * 2), 5, 0, dom.data()), 0);
  EXPECT_EQ(QmfAddFieldCopy(&dp, 71, static_cast<uint16_t>(po.size() * 2), 5, 0, po.data()), 0);
  void* pkt = nullptr;
  // The fields are packed into a block of their own, so the record can be freed at once. The block
  // in turn is freed after its insertion into the list.
  EXPECT_EQ(QmePutStructFields(QME_PKT_DEST, dp, &pkt), 0);
  QmfFreeField(dp);
  EXPECT_EQ(QmeInsertHostPkt(pkt, &dist, 5, &cur), 0);
  _QmmmFree(pkt);
  QmfField* up = nullptr;
  EXPECT_EQ(QmfAddFieldCopy(&up, 128, static_cast<uint16_t>(user.size() * 2), 5, 0, user.data()), 0);
  EXPECT_EQ(QmfAddFieldNum(&up, 129, 1, 0, 1, 2), 0);
  EXPECT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), 0);
  QmfFreeField(up);
  // cur was set by the insertion of the destination and places the user under it, so the
  // destination has to go in first.
  EXPECT_EQ(QmeInsertItemPkt(pkt, dist, cur), 0);
  _QmmmFree(pkt);
  return dist;
}

// A missing field and one that is not numeric both give 0xFFFFFFFF. Tests for mere presence
// compare against that value.
uint32_t num_of(const QmfField* rec, uint16_t id) {
  const QmfField* f = QmfLocateField(id, rec);
  return f && f->vkind == QMF_NUM ? f->value.u : 0xFFFFFFFFu;
}

TEST_F(MsgFile, CreateWithoutADistributionSendsNothingAndFreesBoth) {
  // Counted before either record exists, so equality at the end means that the call released the
  // body and the envelope completely.
  const long before = cxenv_mem_live_blocks();
  ASSERT_EQ(CxeStartBody(ctx_), 0);
  ASSERT_EQ(CxeEndBody(ctx_), 0);
  // Gives the context an envelope too; otherwise only the freeing of the message record would be
  // tested.
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.envelope, CXE_FLD_LIFE_COUNT, 1, 0, 3, 2), 0);
  EXPECT_EQ(CxeCreateMsgFile(ctx_, nullptr, 1, 1), 0);
  EXPECT_EQ(ctx_->msg.message, nullptr);
  EXPECT_EQ(ctx_->msg.envelope, nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
  EXPECT_TRUE(files_in(g_->dir("qmcsin"), ".tm").empty());
}

TEST_F(MsgFile, CreatedMessageCarriesTheBodyFieldsAndTheViewFile) {
  // The body must be started before the view is added and ended before the message is created. The
  // distribution is what makes the creation put a file into the queue.
  CxeState* s = g_->state();
  s->config.statusLevel = 3;
  // The view contains a NUL and a 0xFF byte, so handling it as text anywhere on the way would show
  // in the final comparison.
  const std::string view = g_->dir("view.vw");
  { std::ofstream(view, std::ios::binary) << std::string("view\0file\xff bytes", 16); }
  ASSERT_EQ(CxeStartBody(ctx_), 0);
  // No view name is given, which must lead to the default "Mail" in field 118.
  ASSERT_EQ(CxeAddViewNameToBody(ctx_, nullptr, nullptr, view.c_str()), 0);
  ASSERT_EQ(CxeEndBody(ctx_), 0);
  // The distribution becomes an object of the message record and is not freed separately here.
  ASSERT_EQ(QmfAddFieldObject(&ctx_->msg.message, QME_PKT_DEST, 1, 0, QmdlObject(one_destination())), 0);
  EXPECT_EQ(CxeCreateMsgFile(ctx_, nullptr, 1, 0), 0);
  EXPECT_EQ(ctx_->msg.message, nullptr);
  const std::vector<std::string> sent = files_in(g_->dir("qmcsin"), ".tm");
  ASSERT_EQ(sent.size(), 1u);

  // Read back as the host reads its input queue.
  MtMsg m = nullptr;
  ASSERT_EQ(mt_FileOpen(sent[0].c_str(), &m, 0, 0, 0, 0), 0);
  QmcomMessage* enc = nullptr;
  ASSERT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m), 0);
  // The reader puts the attachment's data into files here, so the directory is made before the
  // read.
  const std::string work = g_->dir("readback");
  std::filesystem::create_directory(work);
  QmfField* rec = nullptr;
  uint16_t kind = 0;
  ASSERT_EQ(QmeTransReadTransEcl(0, enc, work.c_str(), QME_READ_FORKS, &rec, &kind, 0), 0);
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);
  MtDestInfo dest{};
  ASSERT_EQ(mt_MsgGetDestInfo(m, &dest), 0);
  EXPECT_EQ(CxHostToUtf8(dest.name), "MAILSRV");
  EXPECT_EQ(dest.type, 100);
  // The name is compared before the block that came with it is released.
  _QmmmFree(dest.block);
  (void)mt_MsgClose(m);

  const QmfField* id = QmfLocateField(CXE_FLD_111_MSGID, rec);
  ASSERT_NE(id, nullptr);
  // The length is given, so no terminator is needed: eight hex digits, a dot and three hex digits
  // make exactly 12 characters.
  const std::string text(static_cast<const char*>(id->value.p), 12);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9A-Fa-f]{8}\\.[0-9A-Fa-f]{3}"))) << text;
  EXPECT_EQ(num_of(rec, CXE_FLD_76_CLASS), 1u);
  EXPECT_EQ(num_of(rec, CXE_FLD_103_FLAGS) & CXE_F103_ENDED, CXE_F103_ENDED);
  EXPECT_EQ(num_of(rec, CXE_FLD_103_FLAGS) & CXE_F103_NO_VIEW_FILE, 0u);
  // The level 3 set at the start is expected as 8, which equals 1 << 3, and not as 3.
  EXPECT_EQ(num_of(rec, CXE_FLD_115_STATUS_LEVEL), 8u);
  EXPECT_EQ(num_of(rec, CXE_FLD_45_CREATED), static_cast<uint32_t>(CxClockNowUtc()));
  // The values vary from run to run, so only the presence of the two fields is checked.
  EXPECT_NE(num_of(rec, CXE_FLD_106), 0xFFFFFFFFu);
  EXPECT_NE(num_of(rec, CXE_FLD_109), 0xFFFFFFFFu);
  const QmfField* name = QmfLocateField(CXE_FLD_118_VIEW, rec);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(static_cast<const char*>(name->value.p), "Mail");
  // The search keeps its place in copy and cursor, so the same two variables go to the call for
  // the next attachment below.
  QmfField copy{};
  QmfField* cursor = nullptr;
  const QmfField* att = CxeFindFirstAttachmentField(ctx_, rec, &copy, &cursor);
  ASSERT_NE(att, nullptr);
  EXPECT_EQ(att->id, CXE_FLD_ATT_FILE);
  const auto* a = reinterpret_cast<const CxeAttachment*>(att->value.p);
  EXPECT_EQ(a->kind, 16);
  EXPECT_EQ(CxHostToUtf8(static_cast<const uint16_t*>(a->display_name)), "view.vw");
  ASSERT_NE(a->data_stream, nullptr);
  // The descriptor does not hold the data. It leads to a stream record whose path names the file
  // that was read out.
  const QmfField* p = QmfLocateField(QME_FLD_STREAM_PATH, a->data_stream);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(read_bytes(static_cast<const char*>(p->value.p)), read_bytes(view));
  EXPECT_EQ(CxeFindNextAttachmentField(ctx_, &copy, &cursor), nullptr);
  // Freed last, because the id, the name and the attachment all point into this record.
  QmfFreeField(rec);
}

// The prefilled fields let the test tell the two effects apart: the record must not grow, yet the
// gateway's counter still goes up by one.
TEST_F(MsgFile, BodyFieldsAreAddedOnlyWhenAbsentAndTheCounterAlwaysMoves) {
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.message, CXE_FLD_111_MSGID, 1, 0, 1, 4), 0);
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.message, CXE_FLD_106, 1, 0, 2, 4), 0);
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.message, CXE_FLD_109, 1, 0, 3, 4), 0);
  ASSERT_EQ(QmfAddFieldNum(&ctx_->msg.message, CXE_FLD_103_FLAGS, 1, 0, 0x1000, 4), 0);
  const uint32_t before = g_->state()->stats.set.msgCounter;
  const size_t fields = QmfFieldCount(ctx_->msg.message);
  ASSERT_EQ(CxeStartBody(ctx_), 0);
  EXPECT_EQ(QmfFieldCount(ctx_->msg.message), fields);
  EXPECT_EQ(g_->state()->stats.set.msgCounter, before + 1);
  ASSERT_EQ(CxeEndBody(ctx_), 0);
  // Ending the body adds 0x40 and keeps the bit that was there: 0x1000 | 0x40 = 0x1040. The
  // unreadable view then adds 0x4000000.
  EXPECT_EQ(num_of(ctx_->msg.message, CXE_FLD_103_FLAGS), 0x1040u);
  // Without a view file the flag says so.
  ASSERT_EQ(CxeAddViewNameToBody(ctx_, nullptr, "Custom", "/no/such/view"), 0);
  EXPECT_EQ(num_of(ctx_->msg.message, CXE_FLD_103_FLAGS), 0x4001040u);
  // Neither a name nor a path is an error as long as there is a record; without one the same call
  // is refused.
  EXPECT_EQ(CxeAddViewNameToBody(ctx_, nullptr, nullptr, nullptr), 0);
  QmfFreeField(ctx_->msg.message);
  // The free gets the pointer by value, so the context has to be cleared by hand.
  ctx_->msg.message = nullptr;
  EXPECT_EQ(CxeAddViewNameToBody(ctx_, nullptr, nullptr, nullptr), CXE_ARGUMENT_ERROR);
}

TEST_F(MsgFile, ConcurrentCreatorsDrawDistinctCounterValues) {
  constexpr int THREADS = 8, CALLS = 1000;
  // Sized before the threads start and never resized after that. Each thread appends to its own
  // element, so no lock is needed.
  std::vector<std::vector<uint32_t>> drawn(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own context but all share one state, which leaves the counter as the
      // thing they compete for.
      CxeCtx own{};
      own.state = g_->state();
      for (int i = 0; i < CALLS; ++i) {
        if (CxeStartBody(&own) != 0) break;
        drawn[t].push_back(num_of(own.msg.message, CXE_FLD_109));
        QmfFreeField(own.msg.message);
        // Without this the next call would find field 109 present and keep it, and the same number
        // would be recorded again.
        own.msg.message = nullptr;
      }
    });
  }
  // All threads must have ended before their vectors are read.
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // The set swallows repeats, so one value drawn twice gives fewer than 8000. A thread that broke
  // off early shows in the same way.
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * CALLS));
}

// The level is the highest set bit among bits 1 to 4. 0x1E has all four and gives 4, 6 gives 2,
// and 0x102 gives 1 because bit 8 is ignored. Bit 0 or bit 5 alone gives 0.
TEST(MsgFileFields, ClassFromField76AndAttachmentSizes) {
  struct Row {
    // Wider than the field, so that -1 cannot collide with a 32-bit value.
    int64_t bits;  // -1: no field 76
    uint16_t klass;
  } rows[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {4, 2}, {6, 2}, {8, 3}, {0x1E, 4}, {0x20, 0}, {0x102, 1}};
  for (const Row& r : rows) {
    QmfField* rec = QmfAllocFields(0);
    if (r.bits >= 0) ASSERT_EQ(QmfAddFieldNum(&rec, CXE_FLD_76_CLASS, 1, 0, static_cast<uint32_t>(r.bits), 4), 0);
    // A start value that no row expects: the function must store 0 itself when the field is
    // missing.
    uint16_t klass = 99;
    EXPECT_EQ(read_field76_level(rec, &klass), 0);
    EXPECT_EQ(klass, r.klass) << r.bits;
    QmfFreeField(rec);
  }
  // Sizes of kinds 1, 4, 8 and 1024 count, also inside a nested message.
  QmfField* inner = nullptr;
  QmfField* outer = nullptr;
  // The descriptor is handed over through its head and from then on belongs to the record.
  auto add = [](QmfField** rec, uint16_t id, uint16_t kind, uint32_t size, QmfField* nested = nullptr) {
    CxeAttachment* a = CxeAttachmentNew();
    a->kind = kind;
    a->data_size = size;
    a->nested = nested;
    ASSERT_EQ(QmfAddFieldObject(rec, id, 1, 0, &a->head), 0);
  };
  add(&inner, CXE_FLD_ATT_FILE, 1024, 7);
  add(&outer, CXE_FLD_ATT_FIRST, 4, 100);
  add(&outer, CXE_FLD_ATT_FILE, 1, 20);
  add(&outer, CXE_FLD_ATT_9, 16, 5000);  // a view file does not count
  // Freeing the outer record at the end covers the nested one as well.
  add(&outer, CXE_FLD_ATT_NESTED, 0x2000, 0, inner);
  // Not zero, to show that the function sets the total and does not add to it: 100 + 20 + 7 = 127.
  uint32_t total = 123;
  EXPECT_EQ(att_total_size(nullptr, outer, 0, &total), 0);
  EXPECT_EQ(total, 127u);
  // An attachment field that holds a number instead of a descriptor must end the sum with an error
  // and not be skipped.
  ASSERT_EQ(QmfAddFieldNum(&outer, CXE_FLD_ATT_8, 1, 0, 0, 4), 0);  // no descriptor
  EXPECT_EQ(att_total_size(nullptr, outer, 0, &total), 0x8101);
  QmfFreeField(outer);
}

}  // namespace
