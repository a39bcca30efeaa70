// The correlation store in process: creating it, every operation's neutral
// answer when correlation is off, an outbound host message sent with
// `cxhost send` recorded and found again from its Internet id, hostile ids
// kept byte for byte, the day-end clean-up's cutoff, and many threads at
// once. Rows are counted with python3's sqlite3, not with the code tested.
#include "hostmsg/correlation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corr_fixture.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/ged.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/tmb.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "hostmsg/msgfile.h"

namespace {

using corrfix::CorrCase;
using corrfix::count_of;
using corrfix::py_count;
using corrfix::py_sql;
using corrfix::set_message;

std::string bytes_of(const unsigned char* p, uint16_t n) {
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// The recipients of a foreign-id record: "dest/user/address/user id" each.
std::vector<std::string> recipients_of(CxeCtx* ctx, uint32_t fgn) {
  std::vector<std::string> out;
  GedPool* pool = nullptr;
  TmbRops* rops = nullptr;
  GedNode* cur = nullptr;
  uint16_t dest = 0, user = 0, len = 0;
  uint16_t* id = nullptr;
  unsigned char* addr = nullptr;
  QmRc rc = CxeCorrGetFirstAddr(ctx, fgn, &pool, &rops, &cur, &dest, &user, &id, &addr, &len);
  while (rc == 0) {
    out.push_back(std::to_string(dest) + "/" + std::to_string(user) + "/" + bytes_of(addr, len) + "/" +
                  (id ? CxHostToUtf8(id) : std::string("-")));
    _QmmmFree(id);
    _QmmmFree(addr);
    rc = CxeCorrGetNextAddr(ctx, &rops, &cur, &dest, &user, &id, &addr, &len);
  }
  EXPECT_EQ(rc, CXE_NO_MORE);
  TmbRopsFree(&rops);
  GedPoolFree(&pool);
  return out;
}

std::string identity_text16(const CxeMsgIdentity* id, uint16_t off) {
  const void* t = cxe_identity_text(id, off);
  return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : std::string("-");
}

std::string field_text16(const QmfField* rec, uint16_t fid) {
  const QmfField* f = QmfLocateField(fid, rec);
  return f && f->value.p ? CxHostToUtf8(static_cast<const uint16_t*>(f->value.p)) : std::string("-");
}

using CorrStore = CorrCase;

TEST_F(CorrStore, IsCreatedWithTheBlockSizeAndNotWithoutItsDictionary) {
  ASSERT_TRUE(std::filesystem::exists(db_));
  EXPECT_EQ(py_sql(db_, "PRAGMA page_size"), "2048");  // the descriptor's default
  ASSERT_EQ(CxeCorrQuit(ctx_), 0);
  std::filesystem::remove(db_);
  ctx_->state->desc.corrBlockSize = 4096;
  ASSERT_EQ(CxeCorrInit(ctx_), 0);
  EXPECT_EQ(py_sql(db_, "PRAGMA page_size"), "4096");
  EXPECT_EQ(py_sql(db_, "SELECT count(*) FROM meta WHERE k='dictionary'"), "1");

  ASSERT_EQ(CxeCorrQuit(ctx_), 0);
  std::filesystem::remove(db_);
  std::filesystem::remove(g_->gateway() + "/cxcorr.dc");
  EXPECT_EQ(CxeCorrInit(ctx_), CXE_DB_OPEN_ERROR);
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_EQ(logged("\"cxcorr.dc\" is missing", 1), 1u);
  EXPECT_EQ(logged("Unable to open or create the correlation database", 1), 1u);
  // Every operation now finds no store and answers as if correlation were off.
  uint32_t n = 1;
  EXPECT_EQ(CxeCorrGetHighDrn(ctx_, &n), CXE_NOT_FOUND);
  EXPECT_EQ(CxeCorrDbCheck(ctx_), 0);
}

// Every operation with correlation off: its neutral answer and no file.
TEST_F(CorrStore, OffAnswersNeutrallyAndMakesNoFile) {
  ASSERT_EQ(CxeCorrQuit(ctx_), 0);
  std::filesystem::remove(db_);
  ctx_->state->config.correlationOn = 0;
  set_message(ctx_, 1, 2, "OFF.1");
  CxeCorrHandle unused{};
  CxeCorrHandle* h = &unused;  // never touched while off
  CxeCorrHandle* held = h;
  CxeCorrFgnWalk* walk = nullptr;
  uint32_t num = 7;
  unsigned char* t = nullptr;
  uint16_t len = 0, d = 0, u = 0;
  CxeMsgIdentity* ident = nullptr;
  GedPool* pool = nullptr;
  TmbRops* rops = nullptr;
  GedNode* cur = nullptr;
  struct Row {
    const char* op;
    QmRc got, want;
  };
  const Row rows[] = {
      {"Init", CxeCorrInit(ctx_), 0},
      {"DbCheck", CxeCorrDbCheck(ctx_), 0},
      {"Cleanup", CxeCorrCleanup(ctx_), 0},
      {"OutBeg", CxeCorrOutBeg(ctx_, &held), 0},
      {"OutAddRecip", CxeCorrOutAddRecip(ctx_, h, 1, 1, "a", 1), 0},
      {"OutAddPassAddr", CxeCorrOutAddPassAddr(ctx_, h, "a", 1), 0},
      {"OutAddFgnMsgId", CxeCorrOutAddFgnMsgId(ctx_, h, "i", 1), 0},
      {"InBeg", CxeCorrInBeg(ctx_, &held), 0},
      {"InAddRecip", CxeCorrInAddRecip(ctx_, h, 1, 1, "a", 1), 0},
      {"InAddFgnMsgId", CxeCorrInAddFgnMsgId(ctx_, h, "i", 1, "b", 1, "c", 1), 0},
      {"FgnDrnFromQmMsg", CxeCorrFgnDrnFromQmMsg(ctx_, "OUT", &num), CXE_NOT_FOUND},
      {"QmoDrnFromQmMsg", CxeCorrQmoDrnFromQmMsg(ctx_, "OUT", &num, nullptr), CXE_NOT_FOUND},
      {"GetHighDrn", CxeCorrGetHighDrn(ctx_, &num), CXE_NOT_FOUND},
      {"InfoFromInfo", CxeCorrInfoFromInfo(ctx_, 1, &t, &len, nullptr, nullptr, nullptr, nullptr), CXE_NOT_FOUND},
      {"QmoFromFgId", CxeCorrQmoFromFgId(ctx_, "OUT", "i", 1, &ident), CXE_NOT_FOUND},
      {"GetFirstAddr", CxeCorrGetFirstAddr(ctx_, 1, &pool, &rops, &cur, &d, &u, nullptr, &t, &len), CXE_NO_MORE},
      {"GetNextAddr", CxeCorrGetNextAddr(ctx_, &rops, &cur, &d, &u, nullptr, &t, &len), CXE_NO_MORE},
      {"GetFgnFromQmBeg", CxeCorrGetFgnFromQmBeg(ctx_, &walk), 0},
      {"GetFgnFirstMsgId", CxeCorrGetFgnFirstMsgId(ctx_, walk, &t, &len), CXE_NO_MORE},
      {"GetFgnNextMsgId", CxeCorrGetFgnNextMsgId(ctx_, walk, &t, &len), CXE_NO_MORE},
      {"GetFgnDel", CxeCorrGetFgnDel(ctx_, walk), 0},
      {"GetFgnEnd", CxeCorrGetFgnEnd(ctx_, &walk), 0},
      {"OutEnd", CxeCorrOutEnd(ctx_, &held, 1), 0},
      {"InEnd", CxeCorrInEnd(ctx_, &held, 1), 0},
      {"DelForeignMsgRec", CxeCorrDelForeignMsgRec(ctx_, 1), 0},
      {"DelQmoMore", CxeCorrDelQmoMore(ctx_, 1), 0},
      {"Quit", CxeCorrQuit(ctx_), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.op;
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(walk, nullptr);
  EXPECT_EQ(ident, nullptr);
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(pool, nullptr);
  EXPECT_FALSE(std::filesystem::exists(db_));
}

// An outbound host message from the host queue: twelve recipients (one the
// message does not list) across the walk's batches of ten, a second copy,
// a second conversion, and an inbound duplicate.
TEST_F(CorrStore, OutboundMessageIsFoundAgainFromItsInternetId) {
  std::string extra;
  for (int i = 2; i <= 11; ++i) extra += " --to u" + std::to_string(i) + "@example.com";
  ASSERT_FALSE(g_->send(extra).empty());
  ASSERT_EQ(CxeOpenMsgFile(ctx_), 0);
  ASSERT_EQ(CxeOpenMsgContent(ctx_), 0);
  const QmfField* m = ctx_->msg.message;
  ASSERT_NE(QmfLocateField(106, m), nullptr);
  ASSERT_NE(QmfLocateField(109, m), nullptr);
  const QmfField* f111 = QmfLocateField(111, m);
  ASSERT_NE(f111, nullptr);

  CxeCorrHandle* h = nullptr;
  ASSERT_EQ(CxeCorrOutBeg(ctx_, &h), 0);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> want;
  for (uint16_t user = 1; user <= 12; ++user) {
    // The host writes a destination per recipient, each with its user 1;
    // 99 is no destination of the message.
    const uint16_t number = user == 12 ? 99 : user;
    const std::string a = "rcpt" + std::to_string(number) + "@example.net";
    ASSERT_EQ(CxeCorrOutAddRecip(ctx_, h, number, 1, a.data(), static_cast<uint16_t>(a.size())), 0);
    // An Internet recipient's user name is its address in double quotes.
    const std::string id = number == 1    ? "\"bob@example.com\""
                           : number == 99 ? "-"
                                          : "\"u" + std::to_string(number) + "@example.com\"";
    want.push_back(std::to_string(number) + "/1/" + a + "/" + id);
  }
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(ctx_, h, "<first@gw>", 10), 0);
  ASSERT_EQ(CxeCorrOutAddRecip(ctx_, h, 2, 1, "late@example.net", 16), 0);
  ASSERT_EQ(CxeCorrOutAddRecip(ctx_, h, 3, 1, "", 0), 0);  // no address: stored without one
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(ctx_, h, "<second@gw>", 11), 0);
  ASSERT_EQ(CxeCorrOutEnd(ctx_, &h, 1), 0);
  EXPECT_EQ(h, nullptr);
  uint32_t msg_record = 0;
  ASSERT_EQ(CxeCorrQmoDrnFromQmMsg(ctx_, "OUT", &msg_record, nullptr), 0);
  EXPECT_EQ(py_count(db_), 1 + 2 + 14);
  EXPECT_EQ(py_count(db_, "tag=3"), 14);

  CxeMsgIdentity* id = nullptr;
  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<first@gw>", 10, &id), 0);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->number106, QmfLocateField(106, m)->value.u & 0xFFFF);
  EXPECT_EQ(id->number109, QmfLocateField(109, m)->value.u & 0xFFFF);
  EXPECT_STREQ(static_cast<const char*>(cxe_identity_text(id, id->msgIdOffset)),
               static_cast<const char*>(f111->value.p));
  EXPECT_EQ(identity_text16(id, id->domainOffset), field_text16(ctx_->msg.envelope, 107));
  EXPECT_EQ(identity_text16(id, id->postOfficeOffset), field_text16(ctx_->msg.envelope, 110));
  EXPECT_EQ(identity_text16(id, id->userIdOffset), field_text16(m, 114));
  EXPECT_EQ(id->ruleFlagsPresent, QmfLocateField(32, m) ? 1u : 0u);
  EXPECT_EQ(recipients_of(ctx_, id->corrRecord), want);
  const uint32_t first = id->corrRecord;
  EXPECT_EQ(first, msg_record + 1);  // the reserved number
  _QmmmFree(id);

  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<second@gw>", 11, &id), 0);
  EXPECT_EQ(recipients_of(ctx_, id->corrRecord),
            (std::vector<std::string>{"2/1/late@example.net/\"u2@example.com\"", "3/1//\"u3@example.com\""}));
  _QmmmFree(id);
  EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "IN", "<first@gw>", 10, &id), CXE_NOT_FOUND);
  EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<first@gw", 9, &id), CXE_NOT_FOUND);
  uint32_t found = 0;
  ASSERT_EQ(CxeCorrFgnDrnFromQmMsg(ctx_, "OUT", &found), 0);
  EXPECT_EQ(found, first);

  // Converted again: the message's record is reused and the new copy takes
  // the number the store gives next.
  uint32_t high = 0;
  ASSERT_EQ(CxeCorrGetHighDrn(ctx_, &high), 0);
  ASSERT_EQ(CxeCorrOutBeg(ctx_, &h), 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(CxeCorrOutAddRecip(ctx_, h, 1, 1, "again@example.net", 17), 0);
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(ctx_, h, "<third@gw>", 10), 0);
  ASSERT_EQ(CxeCorrOutEnd(ctx_, &h, 1), 0);
  uint32_t again = 0;
  ASSERT_EQ(CxeCorrQmoDrnFromQmMsg(ctx_, "OUT", &again, nullptr), 0);
  EXPECT_EQ(again, msg_record);
  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<third@gw>", 10, &id), 0);
  EXPECT_EQ(id->corrRecord, high);
  _QmmmFree(id);
  EXPECT_EQ(py_count(db_, "tag=1"), 1);

  // The walk over the message's foreign ids, deleting the second.
  CxeCorrFgnWalk* walk = nullptr;
  ASSERT_EQ(CxeCorrGetFgnFromQmBeg(ctx_, &walk), 0);
  std::vector<std::string> ids;
  unsigned char* t = nullptr;
  uint16_t len = 0;
  for (QmRc rc = CxeCorrGetFgnFirstMsgId(ctx_, walk, &t, &len); rc == 0;
       rc = CxeCorrGetFgnNextMsgId(ctx_, walk, &t, &len)) {
    ids.push_back(bytes_of(t, len));
    if (ids.back() == "<second@gw>") EXPECT_EQ(CxeCorrGetFgnDel(ctx_, walk), 0);
    _QmmmFree(t);
  }
  ASSERT_EQ(CxeCorrGetFgnEnd(ctx_, &walk), 0);
  EXPECT_EQ(ids, (std::vector<std::string>{"<first@gw>", "<second@gw>", "<third@gw>"}));
  EXPECT_EQ(py_count(db_, "tag=2"), 2);
  EXPECT_EQ(py_count(db_, "tag=3"), 13);

  // Inbound: a second record for the same message is refused and adds nothing.
  ASSERT_EQ(CxeCorrInBeg(ctx_, &h), 0);
  ASSERT_EQ(CxeCorrInAddFgnMsgId(ctx_, h, "<in@x>", 6, "", 0, "", 0), 0);
  ASSERT_EQ(CxeCorrInEnd(ctx_, &h, 1), 0);
  const int rows = py_count(db_);
  EXPECT_EQ(CxeCorrInBeg(ctx_, &h), QM_DB_DUPKEY);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CxeCorrInAddRecip(ctx_, h, 1, 1, "x", 1), 0);
  EXPECT_EQ(CxeCorrInEnd(ctx_, &h, 1), 0);
  EXPECT_EQ(py_count(db_), rows);
  EXPECT_EQ(logged("already in the correlation database; it is not correlated again", 1), 1u);
  CxeCloseMsgFile(ctx_, nullptr, 1);
}

// Foreign ids and texts with quotes, a semicolon, NUL bytes and SQL words
// come back byte for byte, and only an exact id finds its record.
TEST_F(CorrStore, HostileIdsAreKeptByteForByte) {
  const std::string ids[] = {
      std::string("<a'b\"c;DROP TABLE rec;--@x>"),
      std::string("x\0y\0\0z", 6),
      std::string("' OR 1=1 --"),
      std::string("\0", 1),
      std::string("%s%n\\x00\xff\xfe"),
  };
  int n = 0;
  for (const std::string& fid : ids) {
    SCOPED_TRACE(n);
    set_message(ctx_, 3, static_cast<uint16_t>(100 + n), "HOSTILE." + std::to_string(n));
    ++n;
    const std::string text2 = fid + "-2", text3 = std::string("3\0;'", 4) + fid;
    CxeCorrHandle* h = nullptr;
    ASSERT_EQ(CxeCorrInBeg(ctx_, &h), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx_, h, 1, 1, fid.data(), static_cast<uint16_t>(fid.size())), 0);
    ASSERT_EQ(CxeCorrInAddFgnMsgId(ctx_, h, fid.data(), static_cast<uint16_t>(fid.size()), text2.data(),
                                   static_cast<uint16_t>(text2.size()), text3.data(),
                                   static_cast<uint16_t>(text3.size())),
              0);
    ASSERT_EQ(CxeCorrInEnd(ctx_, &h, 1), 0);
    CxeMsgIdentity* id = nullptr;
    ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "IN", fid.data(), static_cast<uint16_t>(fid.size()), &id), 0);
    unsigned char *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
    uint16_t l1 = 0, l2 = 0, l3 = 0;
    ASSERT_EQ(CxeCorrInfoFromInfo(ctx_, id->corrRecord, &t1, &l1, &t2, &l2, &t3, &l3), 0);
    EXPECT_EQ(bytes_of(t1, l1), fid);
    EXPECT_EQ(bytes_of(t2, l2), text2);
    EXPECT_EQ(bytes_of(t3, l3), text3);
    // A null text variable skips its pair.
    unsigned char* only = nullptr;
    uint16_t only_len = 0;
    ASSERT_EQ(CxeCorrInfoFromInfo(ctx_, id->corrRecord, nullptr, nullptr, &only, &only_len, nullptr, nullptr), 0);
    EXPECT_EQ(bytes_of(only, only_len), text2);
    EXPECT_EQ(recipients_of(ctx_, id->corrRecord), (std::vector<std::string>{"1/1/" + fid + "/-"}));
    _QmmmFree(t1);
    _QmmmFree(t2);
    _QmmmFree(t3);
    _QmmmFree(only);
    _QmmmFree(id);
    const std::string longer = fid + "x";
    EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "IN", longer.data(), static_cast<uint16_t>(longer.size()), &id),
              CXE_NOT_FOUND);
  }
  EXPECT_EQ(py_count(db_, "tag=2"), 5);
  EXPECT_EQ(py_sql(db_, "SELECT count(*) FROM sqlite_master WHERE name='rec'"), "1");
}

// Lengths are 16-bit: an id and an address of 65535 bytes are kept whole.
TEST_F(CorrStore, IdsAndAddressesAtTheLengthLimit) {
  std::string big(0xFFFF, 'i');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i & 0xFF);  // NULs among them
  set_message(ctx_, 2, 2, "BIG.1");
  ASSERT_EQ(corrfix::correlate_out(ctx_, big, {big}), 0);
  CxeMsgIdentity* id = nullptr;
  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", big.data(), 0xFFFF, &id), 0);
  unsigned char* t = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(CxeCorrInfoFromInfo(ctx_, id->corrRecord, &t, &len, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(len, 0xFFFF);
  EXPECT_EQ(bytes_of(t, len), big);
  EXPECT_EQ(recipients_of(ctx_, id->corrRecord), (std::vector<std::string>{"1/1/" + big + "/-"}));
  _QmmmFree(t);
  _QmmmFree(id);
  // One byte less is another id.
  EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", big.data(), 0xFFFE, &id), CXE_NOT_FOUND);
}

// The clean-up's cutoff: one second older than now - days goes with its
// foreign ids and recipients, exactly the cutoff stays; day counts whose
// span reaches before 1970 delete nothing.
TEST_F(CorrStore, CleanupDeletesOnlyRecordsOlderThanTheCutoff) {
  const int64_t t0 = 1767607200;
  CxClockSetManual(t0);
  set_message(ctx_, 1, 1, "OLD.1");
  ASSERT_EQ(corrfix::correlate_out(ctx_, "<old@x>", {"a@x", "b@x"}), 0);
  CxClockSetManual(t0 + 1);
  set_message(ctx_, 1, 2, "CUT.1");
  ASSERT_EQ(corrfix::correlate_out(ctx_, "<cut@x>", {"c@x"}), 0);
  ASSERT_EQ(py_count(db_), 2 + 2 + 3);
  struct Case {
    uint16_t days;
    int64_t now;
    int rows_after;
  };
  const Case cases[] = {
      {30000, t0 + 10, 7},     // a span past 1970 must not wrap into "all"
      {65535, t0 + 10, 7},     // the largest day count
      {1, t0 + 1 + 86400, 3},  // the older message goes, the one at the cutoff stays
      {0, t0 + 1, 3},          // now is the cutoff: nothing older is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    CxClockSetManual(c.now);
    ctx_->state->config.correlationDays = c.days;
    EXPECT_EQ(CxeCorrCleanup(ctx_), 0);
    EXPECT_EQ(py_count(db_), c.rows_after);
  }
  CxeMsgIdentity* id = nullptr;
  EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<old@x>", 7, &id), CXE_NOT_FOUND);
  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<cut@x>", 7, &id), 0);
  _QmmmFree(id);
  EXPECT_EQ(logged("Removing old entries from the correlation database.", 4), 4u);
  EXPECT_EQ(logged("Old entries were removed from the correlation database.", 4), 4u);
  CxClockSetReal();
}

// Eight threads, each on its own context and store handle, correlating a
// hundred messages at once: every record is there afterwards.
// Two messages open at once in one thread (two contexts on one state): the
// store is not held between a message's first and last call, so the second
// begins at once; each end writes only its own message, a dropped one
// nothing.
TEST_F(CorrStore, MessagesOpenAtOnceAreWrittenEachAtItsEnd) {
  CxeState* s = ctx_->state;
  CxeCtx* other = nullptr;
  ASSERT_EQ(ctx_create(&other, &s->desc), 0);
  other->state = s;
  other->threadNo = 1;
  CxeCorrHandle *a = nullptr, *b = nullptr, *c = nullptr;
  set_message(ctx_, 1, 1, "OPEN.A");
  ASSERT_EQ(CxeCorrOutBeg(ctx_, &a), 0);
  set_message(other, 1, 2, "OPEN.B");
  ASSERT_EQ(CxeCorrOutBeg(other, &b), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(CxeCorrOutAddRecip(ctx_, a, 1, 1, "ra@x", 4), 0);
  ASSERT_EQ(CxeCorrOutAddRecip(other, b, 1, 1, "rb@x", 4), 0);
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(other, b, "<b@open>", 8), 0);
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(ctx_, a, "<a@open>", 8), 0);
  EXPECT_EQ(py_count(db_), 0);  // nothing before an end
  ASSERT_EQ(CxeCorrOutEnd(other, &b, 1), 0);
  EXPECT_EQ(py_count(db_), 3);
  set_message(other, 1, 3, "OPEN.C");
  ASSERT_EQ(CxeCorrOutBeg(other, &c), 0);
  ASSERT_EQ(CxeCorrOutAddRecip(other, c, 1, 1, "rc@x", 4), 0);
  ASSERT_EQ(CxeCorrOutAddFgnMsgId(other, c, "<c@open>", 8), 0);
  ASSERT_EQ(CxeCorrOutEnd(ctx_, &a, 1), 0);
  ASSERT_EQ(CxeCorrOutEnd(other, &c, 0), 0);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(py_count(db_), 6);
  for (const char* fid : {"<a@open>", "<b@open>"}) {
    CxeMsgIdentity* id = nullptr;
    ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", fid, 8, &id), 0) << fid;
    EXPECT_STREQ(static_cast<const char*>(cxe_identity_text(id, id->msgIdOffset)),
                 fid[1] == 'a' ? "OPEN.A" : "OPEN.B");
    EXPECT_EQ(recipients_of(ctx_, id->corrRecord),
              (std::vector<std::string>{std::string("1/1/r") + fid[1] + "@x/-"}));
    _QmmmFree(id);
  }
  CxeMsgIdentity* id = nullptr;
  EXPECT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<c@open>", 8, &id), CXE_NOT_FOUND);
  corrfix::clear_message(other);
  EXPECT_EQ(cxe_release_own_db_triple(other), 0);
  (void)ctx_destroy(&other, &s->desc);  // always 0
}

TEST_F(CorrStore, ThreadsEachWithTheirOwnHandleLoseNothing) {
  constexpr int THREADS = 8, MESSAGES = 100;
  CxeState* s = ctx_->state;
  std::vector<QmRc> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([s, t, &failures] {
      CxeCtx* c = nullptr;
      if (ctx_create(&c, &s->desc) != 0) {
        failures[t] = 1;
        return;
      }
      c->state = s;
      c->threadNo = t + 1;
      for (int i = 0; i < MESSAGES && failures[t] == 0; ++i) {
        set_message(c, static_cast<uint16_t>(t), static_cast<uint16_t>(i),
                    "T" + std::to_string(t) + "." + std::to_string(i));
        const std::string fid = "<" + std::to_string(t) + "." + std::to_string(i) + "@threads>";
        failures[t] = corrfix::correlate_out(c, fid, {"r1@x", "r2@x"});
      }
      corrfix::clear_message(c);
      if (QmRc rc = cxe_release_own_db_triple(c)) failures[t] = rc;
      (void)ctx_destroy(&c, &s->desc);  // always 0
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(py_count(db_, "tag=1"), THREADS * MESSAGES);
  EXPECT_EQ(py_count(db_, "tag=2"), THREADS * MESSAGES);
  EXPECT_EQ(py_count(db_, "tag=3"), THREADS * MESSAGES * 2);
  // Each foreign id leads back to its own message and recipients.
  set_message(ctx_, 0, 0, "unused");
  CxeMsgIdentity* id = nullptr;
  ASSERT_EQ(CxeCorrQmoFromFgId(ctx_, "OUT", "<5.77@threads>", 14, &id), 0);
  EXPECT_STREQ(static_cast<const char*>(cxe_identity_text(id, id->msgIdOffset)), "T5.77");
  EXPECT_EQ(recipients_of(ctx_, id->corrRecord).size(), 2u);
  _QmmmFree(id);
  EXPECT_EQ(TmbDbCheck(db_.c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace
