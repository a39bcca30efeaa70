// The deferred copy made when a message is closed: a host message from
// `cxhost send` with one destination deferred whole and one walked user by
// user (three users, the second deferred). After the close the held-queue
// directory holds one copy and the deferred-delivery queue one entry; the
// copy, read back with `cxhost dump`, takes the deferred user again and no
// other. A refused entry or a failed write leaves no copy and tells the
// senders.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "corr_fixture.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/threads.h"
#include "hostmsg/addr.h"
#include "hostmsg/delay.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/status.h"

namespace {

using corrfix::CorrCase;

QmdlList* list_in(const QmfField* rec, uint16_t id) {
  const QmfField* f = QmfLocateField(id, rec);
  if (!f) return nullptr;
  if (f->vkind == QMF_REF) return static_cast<QmdlList*>(f->value.p);
  return f->vkind == QMF_OBJECT ? QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p)) : nullptr;
}

class DeferredCopy : public CorrCase {
 protected:
  // Takes a message to bob (destination 1) and carol (destination 2) and
  // gives destination 2 two more users, dave and erin.
  void take() {
    ASSERT_FALSE(g_->send("--to carol@example.com").empty());
    ASSERT_EQ(CxeOpenMsgFile(ctx_), 0);
    ASSERT_EQ(CxeOpenMsgContent(ctx_), 0);
    QmdlList* dests = list_in(ctx_->msg.message, QME_PKT_DEST);
    ASSERT_NE(dests, nullptr);
    QmdlList* users = nullptr;
    for (void* e = QmdlGet(dests, QMDL_FIRST); e && !users; e = users ? nullptr : QmdlGet(dests, QMDL_NEXT)) {
      QmfField* rec = nullptr;
      ASSERT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &rec), 0);
      _QmmmFree(e);
      const QmfField* no = QmfLocateField(72, rec);
      if (no && no->value.u == 2) users = list_in(rec, QME_PKT_USER);
      QmfFreeField(rec, 0x100);
    }
    ASSERT_NE(users, nullptr);
    uint32_t n = 2;
    for (const char* name : {"dave@example.com", "erin@example.com"}) {
      QmfField* up = nullptr;
      const std::vector<uint16_t> t = CxHostFromUtf8(name);
      ASSERT_EQ(QmfAddFieldCopy(&up, 128, static_cast<uint16_t>(t.size() * 2), 5, 0, t.data()), 0);
      ASSERT_EQ(QmfAddFieldNum(&up, 129, 1, 0, n++, 2), 0);
      ASSERT_EQ(QmfAddFieldNum(&up, 44, 1, 0, 1, 2), 0);
      ASSERT_EQ(QmfAddFieldNum(&up, 42057, 1, 0, 6, 2), 0);
      void* pkt = nullptr;
      ASSERT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), 0);
      QmfFreeField(up);
      ASSERT_EQ(QmeInsertItemPkt(pkt, nullptr, users), 0);
      _QmmmFree(pkt);
    }
  }
  // Sets the envelope state of recipient `index`.
  void set_state(uint16_t index, uint16_t state) {
    QmdlList* list = nullptr;
    for (void* e = recip_list_first(ctx_, &list); e; e = recip_list_next(list)) {
      auto* u = static_cast<uint16_t*>(e);
      if (u[0] == index) {
        u[1] = state;
        ASSERT_EQ(QmdlReplace(list, e, _QmmmSize(e)), 0);
      }
      _QmmmFree(e);
    }
  }
  // Walks destination 2 user by user, deferring the users listed.
  void walk_dest2(const std::vector<uint16_t>& defer) {
    CxeAddr c;
    CxeAddrInit(&c);
    std::vector<uint16_t> met;
    for (QmRc d = CxeSelFirstDest(ctx_, CXE_SEL_ALL, 7, 0, nullptr, &c); d == 0; d = CxeSelNextDest(&c)) {
      if (c.destNumber != 2) continue;
      for (QmRc u = CxeGetFirstUser(&c); u == 0; u = CxeGetNextUser(&c)) met.push_back(c.userNumber);
    }
    CxeAddrFree(&c);
    EXPECT_EQ(met, (std::vector<uint16_t>{1, 2, 3}));
    for (uint16_t u : met) {
      bool deferred = false;
      for (uint16_t x : defer) deferred = deferred || x == u;
      EXPECT_EQ(deferred ? CxeDeferUser(ctx_, 2, u) : mark_user(ctx_, 2, u, 1), 0);
    }
  }
  std::vector<std::string> held() const { return hostfix::files_in(g_->dir("cxhold/qfiles")); }
  std::vector<std::string> sent() const { return hostfix::files_in(g_->dir("qmcsin")); }
  std::string dump(const std::string& file) const {
    std::string out;
    EXPECT_EQ(hostfix::run(hostfix::StartedGateway::cxhost() + " dump " + file, &out), 0);
    return out;
  }
  // The lengths of the queued entries (taken and marked done).
  std::vector<uint32_t> entries() {
    std::vector<uint32_t> lengths;
    auto q = static_cast<QmdstQueue>(ctx_->state->threads.deferQueue);
    void* entry = nullptr;
    uint32_t length = 0;
    while (QmdstDfrGet(q, INT64_C(1) << 40, 1, &entry, &length) == 0) {
      lengths.push_back(length);
      EXPECT_EQ(QmdstDfrMarkProcessed(q, QmdstDfrEntryId(entry)), 0);
      _QmmmFree(entry);
    }
    return lengths;
  }
};

// From a dump: the recipient indexes ("r1") and the user statuses in the
// body's distribution ("2/3=4": destination 2, user 3, status 4).
std::vector<std::string> copy_summary(const std::string& dump) {
  std::vector<std::string> out;
  std::string dest, user;
  size_t at = 0;
  while (at < dump.size()) {
    const size_t end = dump.find('\n', at) == std::string::npos ? dump.size() : dump.find('\n', at);
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    auto value = [&](const char* field) -> const char* {
      const size_t p = line.find(field);
      return p == std::string::npos ? nullptr : line.c_str() + line.find(": ", p) + 2;
    };
    if (const char* v = value("field 3001 type 7")) out.push_back(std::string("r") + v);
    if (const char* v = value("field 72 type 1")) dest = v;
    if (const char* v = value("field 129 type 1")) user = v;
    if (const char* v = value("field 131 type 1")) out.push_back(dest + "/" + user + "=" + v);
  }
  return out;
}

TEST_F(DeferredCopy, CarriesEveryDeferredRecipientOnce) {
  struct Case {
    const char* extra;
    uint32_t entry_length;
  } cases[] = {{"", 242}, {"12345", 247}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra);
    take();
    if (HasFatalFailure()) return;
    if (*k.extra)
      ASSERT_EQ(
          CxeMemCopyAlloc(nullptr, &ctx_->msg.deferExtra, k.extra, static_cast<uint32_t>(std::strlen(k.extra))),
          0);
    walk_dest2({2});
    set_state(1, CXE_RECIP_DEFERRED);
    CxeCloseMsgFile(ctx_, nullptr, 1);
    ASSERT_EQ(held().size(), 1u);
    EXPECT_EQ(entries(), (std::vector<uint32_t>{k.entry_length}));
    // Destination 1 goes whole with its user as it was; of destination 2
    // only dave (user 2) is taken again.
    EXPECT_EQ(copy_summary(dump(held()[0])),
              (std::vector<std::string>{"r1", "r2", "1/1=0", "2/1=4", "2/2=0", "2/3=4"}))
        << dump(held()[0]);
    EXPECT_TRUE(sent().empty());
    for (const std::string& f : held()) std::remove(f.c_str());
  }
}

TEST_F(DeferredCopy, NothingDeferredMakesNoCopy) {
  // A marked destination without a deferred user, and a status message
  // with a deferred recipient.
  take();
  ASSERT_FALSE(HasFatalFailure());
  walk_dest2({});
  CxeCloseMsgFile(ctx_, nullptr, 1);
  take();
  ASSERT_FALSE(HasFatalFailure());
  set_state(1, CXE_RECIP_DEFERRED);
  ctx_->msg.msgClass = CXE_CLASS_STATUS;
  EXPECT_EQ(CxeCheckQmMsg(ctx_), 0);
  CxeCloseMsgFile(ctx_, nullptr, 0);
  EXPECT_TRUE(held().empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(CxeCheckQmMsg(nullptr), CXE_ARGUMENT_ERROR);
}

TEST_F(DeferredCopy, AFailureTellsTheSendersAndKeepsNoCopy) {
  // The entry refused, the copy's write failed, a recipient record refused.
  for (const char* plan :
       {"QmdstDfrPut:1:0x8209", "mt_MsgToFileMsgClose:1:0x8206", "mt_MsgAddRecipientQMF:1:0x8101"}) {
    SCOPED_TRACE(plan);
    for (const std::string& f : sent()) std::remove(f.c_str());
    take();
    if (HasFatalFailure()) return;
    walk_dest2({2});
    set_state(1, CXE_RECIP_DEFERRED);
    cxenv_fail_set(plan);
    EXPECT_NE(CxeCheckQmMsg(ctx_), 0);
    cxenv_fail_set(nullptr);
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(entries().empty());
    // The deferred recipient 1 and the marked recipient 2 hear of it.
    const std::vector<std::string> files = sent();
    EXPECT_EQ(files.size(), 2u);
    for (const std::string& f : files) EXPECT_NE(dump(f).find("field 131 type 4: 8388608"), std::string::npos);
    // Finished now: the close below makes no second copy.
    set_state(1, CXE_RECIP_FINISHED);
    set_state(2, CXE_RECIP_FINISHED);
    CxeCloseMsgFile(ctx_, nullptr, 1);
    EXPECT_TRUE(held().empty());
  }
}

}  // namespace
