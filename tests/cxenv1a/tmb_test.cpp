/*
 * Runs the record database against real store files: creating and opening, adds with unique keys,
 * transactions, reads by index, number and cursor, and the dictionaries that describe a store.
 * Records are trees of tagged nodes, added through a handle and then looked up through a reusable
 * request or a cursor, whose answers are compared with the numbers the adds gave. One fixture
 * builds linked message records, the other member and class records. Several tests end with a full
 * check of the file, so an index row that disagrees with its record fails them even when the reads
 * looked right.
 */
#include "cxenv1a/tmb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "tmb_fixture.h"

namespace {

constexpr uint16_t CONT = 32001;

// The correlation records of one outbound message: the message record
// (number from the store), then per copy its recipients at the numbers after
// the reserved one and the foreign id at the reserved number.
struct CorrMessage {
  uint32_t msg = 0;
  uint32_t fid = 0;
  // In the order they were added, which is also rising number order; the index walk is compared
  // with this list directly.
  std::vector<uint32_t> recipients;
};

class TmbCorr : public TmbTest {
 protected:
  // Fields 10, 9, 8 and 19 form the unique key that key_30 looks up, so two records alike in these
  // four clash whatever their other fields hold. Note that f10 comes before f9 in the arguments.
  GedNode* message_record(uint32_t f10, uint32_t f9, const std::string& id, const std::string& dir,
                          uint32_t created) {
    GedNode* r = node(1);
    wtext(r, 4, "example.org");
    num(r, 9, f9);
    num(r, 10, f10);
    GedNode* n = node(8);
    EXPECT_EQ(GedPutNATIVE(n, id.c_str()), QM_OK);
    EXPECT_EQ(GedChildGraft(r, n, GED_GRAFT_LAST_CHILD), QM_OK);
    bytes(r, 19, dir);
    num(r, 12, created);
    return r;
  }

  // In an empty store with three recipients the message gets 1, number 2 is held back, the
  // recipients take 3 to 5 and the foreign id is added last at 2. The next message then gets 6,
  // one above the highest number in use.
  CorrMessage add_message(TmbDb* db, uint32_t f10, const std::string& fgn, int recipients) {
    CorrMessage m;
    TmbTrans* t = nullptr;
    EXPECT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
    EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &m.msg,
                           message_record(f10, 7, "MSG" + std::to_string(f10), "OUT", 1000 + f10), 0),
              QM_OK);
    // Nothing in the store marks the number as reserved. It stays free because the open
    // transaction keeps other writers out and each recipient below names its own number.
    uint32_t reserved = m.msg + 1, next = reserved + 1;
    for (int i = 0; i < recipients; ++i) {
      GedNode* r = node(3);
      bytes(r, 15, "user" + std::to_string(i) + "@example.net");
      num(r, 16, static_cast<uint32_t>(i));
      num(r, 17, 0);
      // This points at a record that does not exist yet; the add must accept that, since the
      // foreign id is written only after the recipients.
      ptr(r, 2, reserved);
      uint32_t n = next++;
      EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &n, r, 0), QM_OK);
      m.recipients.push_back(n);
    }
    GedNode* f = node(2);
    bytes(f, 13, fgn);
    bytes(f, 19, "OUT");
    ptr(f, 1, m.msg);
    // A non-zero number on entry asks for exactly that number, while 0, as for the message record,
    // lets the store choose.
    m.fid = reserved;
    EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &m.fid, f, 0), QM_OK);
    EXPECT_EQ(m.fid, reserved);
    EXPECT_EQ(TmbTransCommit(t), QM_OK);
    return m;
  }

  // Builds the key as loose siblings in the order 10, 9, 8, 19. The 7 and the "MSG" prefix must
  // stay the same as in add_message, or the lookups find nothing.
  GedNode* key_30(uint32_t f10, const std::string& dir) {
    GedNode* n = node(8);
    EXPECT_EQ(GedPutNATIVE(n, ("MSG" + std::to_string(f10)).c_str()), QM_OK);
    return chain({num(nullptr, 10, f10), num(nullptr, 9, 7), n, bytes(nullptr, 19, dir)});
  }
};

TEST_F(TmbCorr, CreateNeedsTheDictionaryAndNeverReplacesAFile) {
  TmbDb* db = nullptr;
  auto params = corr_params();
  // The failed open that follows shows that a create refused for its dictionary leaves no file
  // behind.
  EXPECT_EQ(TmbDbCreate(session_, at("cxcorr.db").c_str(), 0, 0, at("nothere.dc").c_str(), 0, params.data(), &db),
            QM_DB_NO_DICT);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(TmbDbOpen(session_, at("cxcorr.db").c_str(), 0, 0, &db, 0), QM_NOT_FOUND);

  TmbDb* first = create_corr();
  ASSERT_NE(first, nullptr);
  uint32_t recno = 0;
  ASSERT_EQ(TmbRecordAdd(first, 0, CONT, &recno, message_record(1, 1, "A", "IN", 5), 0), QM_OK);
  // A store that is only in use must not be swapped for an empty one.
  EXPECT_EQ(TmbDbCreate(session_, at("cxcorr.db").c_str(), 0, 0, at("cxcorr.dc").c_str(), 0, params.data(), &db),
            QM_EXISTS);
  { std::ofstream(at("junk.db")) << "not a store"; }
  // Create refuses because the file exists, whatever it holds; only the open looks inside and
  // reports damage.
  EXPECT_EQ(TmbDbCreate(session_, at("junk.db").c_str(), 0, 0, at("cxcorr.dc").c_str(), 0, params.data(), &db),
            QM_EXISTS);
  EXPECT_EQ(TmbDbOpen(session_, at("junk.db").c_str(), 0, 0, &db, 0), QM_DB_DAMAGED);
  TmbDb* again = open("cxcorr.db");
  ASSERT_NE(again, nullptr);
  // The record was added through the first handle without an explicit transaction, and the second
  // handle must already see it.
  EXPECT_EQ(all_recnos(again), std::vector<uint32_t>{1});
  uint32_t block = 0;
  ASSERT_EQ(TmbDbGetConfig(again, 1, &block), QM_OK);
  EXPECT_EQ(block, 2048u);
}

TEST_F(TmbCorr, MessageWithTwelveRecipientsReadsBackByEveryIndex) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  // The first message fills numbers 1 to 5. The second then gets 6, its foreign id 7 and its
  // recipients 8 to 19.
  CorrMessage other = add_message(db, 1, "<other@x>", 3);
  CorrMessage m = add_message(db, 2, "<id-1@example.net>", 12);
  EXPECT_EQ(m.msg, other.fid + 3 + 1);  // the store numbers after the highest

  TmbRops* rq = nullptr;
  ASSERT_EQ(TmbRopsInit(&rq, 512), QM_OK);
  // Index 30: host message id and direction -> the message record.
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_MODE, TMB_MODE_KEY), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_KEY, key_30(2, "OUT")), QM_OK);
  // QM_DB_LAST means that nothing follows this answer, not that the answer is empty. A caller has
  // to look at the hits as well, as the inbound lookup below shows with the same code and no hits.
  ASSERT_EQ(TmbIxRefList(db, 0, 30, rq), QM_DB_LAST);
  GedNode* ref = TmbRopsAnswer(rq);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(GedTag(ref), TMB_REFLIST_TAG);
  EXPECT_EQ(GedSib(ref), nullptr);
  // A reference list is a single node whose value is an array of record numbers closed by a 0, so
  // a zero in second place means one hit.
  auto* nums = static_cast<const uint32_t*>(GedValPtr(ref));
  EXPECT_EQ(nums[0], m.msg);
  EXPECT_EQ(nums[1], 0u);
  // The same message inbound has no record.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_KEY, key_30(2, "IN")), QM_OK);
  EXPECT_EQ(TmbIxRefList(db, 0, 30, rq), QM_DB_LAST);
  EXPECT_EQ(TmbRopsHits(rq), 0u);

  // Index 31: the foreign id -> its record, whose field 1 leads to the message.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_COUNT, 1), QM_OK);
  ASSERT_EQ(
      TmbRopsSet(rq, TMB_ROPS_KEY, chain({bytes(nullptr, 13, "<id-1@example.net>"), bytes(nullptr, 19, "OUT")})),
      QM_OK);
  // The batch limit is 1 and one record matches, yet the answer is QM_DB_LAST and not QM_OK: a
  // batch that is exactly full must still report that nothing is left.
  ASSERT_EQ(TmbIxRead(db, 0, 31, rq), QM_DB_LAST);
  ASSERT_EQ(TmbRopsHits(rq), 1u);
  GedNode* fgn = TmbRopsAnswer(rq);
  EXPECT_EQ(GedGetDrn(fgn), m.fid);
  uint32_t back = 0;
  ASSERT_EQ(GedGetRecPtr(GedFindChild(fgn, 1), &back), QM_OK);
  EXPECT_EQ(back, m.msg);
  // ... and the message record by number.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_MODE, TMB_MODE_RECNO), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_RECNO, back), QM_OK);
  ASSERT_EQ(TmbRecRead(db, 0, CONT, rq), QM_DB_LAST);
  ASSERT_EQ(TmbRopsHits(rq), 1u);
  EXPECT_EQ(wtext_of(TmbRopsAnswer(rq), 4), "example.org");

  // Index 32: the foreign ids of the message.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_COUNT, 20), QM_OK);
  // The read before this one went by number and no mode is set here, so after a reset with 0 a key
  // lookup has to work without naming its mode.
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_KEY, ptr(nullptr, 1, m.msg)), QM_OK);
  ASSERT_EQ(TmbIxRefList(db, 0, 32, rq), QM_DB_LAST);
  nums = static_cast<const uint32_t*>(GedValPtr(TmbRopsAnswer(rq)));
  EXPECT_EQ(nums[0], m.fid);
  EXPECT_EQ(nums[1], 0u);

  // Index 33: the twelve recipients in batches of ten.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_COUNT, 10), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_KEY, ptr(nullptr, 2, m.fid)), QM_OK);
  std::vector<uint32_t> seen;
  std::vector<QmRc> answers;
  // Twelve recipients come as 10 with QM_OK and then 2 with QM_DB_LAST. The limit of three rounds
  // makes a store that never reports the end fail the comparison below instead of looping for
  // good.
  for (int round = 0; round < 3; ++round) {
    QmRc rc = TmbIxRead(db, 0, 33, rq);
    answers.push_back(rc);
    for (GedNode* r = TmbRopsAnswer(rq); r; r = GedSib(r)) {
      EXPECT_EQ(GedTag(r), 3);
      seen.push_back(GedGetDrn(r));
    }
    if (rc == QM_DB_LAST) break;
    ASSERT_EQ(rc, QM_OK);
    // The reset comes after the answer nodes have been read. With 1 the key and count need not be
    // set again, and the continue mode picks up after the tenth recipient.
    ASSERT_EQ(TmbRopsReset(&rq, 1), QM_OK);
    ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_MODE, TMB_MODE_CONTINUE), QM_OK);
  }
  EXPECT_EQ(answers, (std::vector<QmRc>{QM_OK, QM_DB_LAST}));
  EXPECT_EQ(seen, m.recipients);
  // The same walk as reference lists.
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_MODE, TMB_MODE_KEY), QM_OK);
  ASSERT_EQ(TmbIxRefList(db, 0, 33, rq), QM_OK);
  EXPECT_EQ(TmbRopsHits(rq), 10u);
  nums = static_cast<const uint32_t*>(GedValPtr(TmbRopsAnswer(rq)));
  EXPECT_EQ(nums[10], 0u);
  EXPECT_EQ(nums[9], m.recipients[9]);

  // The clean-up's container walk: message records with their field 12 only.
  ASSERT_EQ(TmbRopsReset(&rq, 0), QM_OK);
  // The template's tag selects the records and its children select the fields to return. The store
  // holds 19 records, and a count of 20 covers them all, but just the two with tag 1 may come
  // back, each with field 12 alone.
  GedNode* tmpl = node(1);
  (void)GedChildGraft(tmpl, node(12), GED_GRAFT_LAST_CHILD);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_TEMPLATE, tmpl), QM_OK);
  // No earlier read is being continued: after the full reset this mode walks the container from
  // its start.
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_MODE, TMB_MODE_CONTINUE), QM_OK);
  ASSERT_EQ(TmbRopsSet(rq, TMB_ROPS_COUNT, 20), QM_OK);
  ASSERT_EQ(TmbRecRead(db, 0, CONT, rq), QM_DB_LAST);
  ASSERT_EQ(TmbRopsHits(rq), 2u);
  GedNode* first = TmbRopsAnswer(rq);
  EXPECT_EQ(GedGetDrn(first), other.msg);
  EXPECT_EQ(GedGetDrn(GedSib(first)), m.msg);
  EXPECT_EQ(GedTag(GedChild(first)), 12);
  EXPECT_EQ(GedSib(GedChild(first)), nullptr);
  // add_message stores 1000 plus f10 in this field, so the second message gives 1002.
  EXPECT_EQ(GedGetWUDWORD(GedChild(GedSib(first))), 1002u);
  // Callers' tests make the answers the stand-in never gives by injection;
  // they come without hits.
  cxenv_fail_set("TmbRecRead:1:0xC006");
  EXPECT_EQ(TmbRecRead(db, 0, CONT, rq), QM_DB_NO_HITS2);
  EXPECT_EQ(TmbRopsHits(rq), 0u);
  EXPECT_EQ(TmbRopsAnswer(rq), nullptr);
  cxenv_fail_set(nullptr);
  TmbRopsFree(&rq);
  EXPECT_EQ(rq, nullptr);
}

TEST_F(TmbCorr, DuplicateKeyOnTheUniqueIndexWritesNothing) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  CorrMessage m = add_message(db, 5, "<a@b>", 2);
  std::vector<uint32_t> before = all_recnos(db);

  uint32_t recno = 0;
  // Field 12 is 1 here and 1005 in the stored record, but the four key fields are equal, and these
  // alone decide.
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &recno, message_record(5, 7, "MSG5", "OUT", 1), 0), QM_DB_DUPKEY);
  EXPECT_EQ(recno, 0u);
  // Inside a transaction the clash leaves the transaction's other work alone.
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  uint32_t kept = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &kept, message_record(6, 7, "MSG6", "OUT", 1), 0), QM_OK);
  uint32_t dup = 0;
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &dup, message_record(5, 7, "MSG5", "OUT", 1), 0), QM_DB_DUPKEY);
  ASSERT_EQ(TmbTransCommit(t), QM_OK);
  std::vector<uint32_t> after = all_recnos(db);
  // The kept record has the highest number, so putting it at the end matches the order in which
  // the cursor returns records.
  before.push_back(kept);
  EXPECT_EQ(after, before);
  // A number already taken is refused too.
  uint32_t taken = m.fid;
  // The key of this record is new, so the taken number is the only possible reason for the
  // refusal.
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &taken, message_record(9, 7, "MSG9", "OUT", 1), 0), QM_DB_RECNO_TAKEN);
  EXPECT_EQ(TmbDbCheck(at("cxcorr.db").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), QM_OK);
}

TEST_F(TmbCorr, AbortLeavesNoRecordAndNoIndexRow) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  uint32_t recno = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &recno, message_record(3, 7, "MSG3", "OUT", 1), 0), QM_OK);
  uint32_t probe = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &probe, message_record(4, 7, "MSG4", "OUT", 1), 0), QM_OK);
  // Adding and deleting the same record inside the transaction gives the abort both kinds of
  // change to undo.
  ASSERT_EQ(TmbRecordDelete(db, 0, CONT, probe, 0), QM_OK);
  ASSERT_EQ(TmbTransAbort(t), QM_OK);
  EXPECT_EQ(TmbTransAbort(t), QM_NO_MEMORY);  // nothing open any more
  EXPECT_TRUE(all_recnos(db).empty());
  // The aborted key is free again and the numbering starts over.
  recno = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &recno, message_record(3, 7, "MSG3", "OUT", 1), 0), QM_OK);
  EXPECT_EQ(recno, 1u);
  EXPECT_EQ(TmbDbCheck(at("cxcorr.db").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), QM_OK);
  // Closing a handle with a transaction open drops the transaction.
  TmbDb* other = open("cxcorr.db");
  ASSERT_EQ(TmbStoreTransBegin(other, 0, 1, 1, &t), QM_OK);
  uint32_t lost = 0;
  ASSERT_EQ(TmbRecordAdd(other, 0, CONT, &lost, message_record(8, 7, "MSG8", "OUT", 1), 0), QM_OK);
  ASSERT_EQ(TmbDbClose(other), QM_OK);
  // The handle was the last one opened, so this takes it off the list and teardown does not close
  // it a second time.
  dbs_.pop_back();
  EXPECT_EQ(all_recnos(db), std::vector<uint32_t>{1});
}

class TmbAccess : public TmbTest {
 protected:
  GedNode* member(uint32_t prec, uint32_t type, const std::string& user, const std::string& po,
                  const std::string& dom) {
    GedNode* r = node(512);
    num(r, 5000, prec);
    num(r, 5009, type);
    wtext(r, 4099, user);
    wtext(r, 4098, po);
    wtext(r, 4097, dom);
    return r;
  }
  // Precedence, type and the last two names are fixed, so the records made here differ only in
  // class and user.
  GedNode* membership(const std::string& cls, const std::string& user) {
    GedNode* r = node(513);
    wtext(r, 5001, cls);
    num(r, 5000, 10);
    num(r, 5009, 1);
    wtext(r, 4099, user);
    wtext(r, 4098, "PO");
    wtext(r, 4097, "DOM");
    return r;
  }
  // Uses EXPECT because a helper that returns a value cannot use ASSERT; a failed add is recorded
  // and the test goes on.
  uint32_t add(TmbDb* db, GedNode* r) {
    uint32_t n = 0;
    EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &n, r, 0), QM_OK);
    return n;
  }
};

// The first pass walks by number only and the second fetches whole records. Each deletes the
// record it stands on before the next step, so a cursor that lost its place would visit fewer than
// 25.
TEST_F(TmbAccess, CursorThatDeletesEachRecordItReturnsVisitsAll) {
  TmbDb* db = create_access();
  ASSERT_NE(db, nullptr);
  std::vector<uint32_t> members;
  for (int i = 0; i < 25; ++i)
    members.push_back(add(db, member(100 - i, 1, "u" + std::to_string(i), "PO", "DOM")));
  // A bystander with another tag: the cursor limited to tag 512 must not count or return it, and
  // it is the only record left at the end.
  uint32_t cls = add(db, node(514));
  for (bool whole : {false, true}) {
    if (whole) {
      // The first pass emptied the store of members, so the second needs 25 new ones. Precedence
      // falls from 100 to 76 in the first set and rises from 0 to 24 in this one, against numbers
      // that rise in both.
      for (int i = 0; i < 25; ++i) members.push_back(add(db, member(i, 1, "w" + std::to_string(i), "PO", "DOM")));
    }
    TmbCursor* c = nullptr;
    ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
    ASSERT_EQ(TmbCursorSetIndex(c, 66, 0), QM_OK);
    ASSERT_EQ(TmbCursorConfig(c, TMB_CUR_TAG, 512u, 0), QM_OK);
    uint32_t count = 0;
    ASSERT_EQ(TmbCursorRecCount(c, &count), QM_OK);
    EXPECT_EQ(count, 25u);
    GedPool* cpool = nullptr;
    ASSERT_EQ(GedPoolInit(&cpool, 2048), QM_OK);
    std::vector<uint32_t> visited;
    QmRc rc;
    for (;;) {
      uint32_t n = 0;
      if (whole) {
        // Each step reuses the memory of the last record, so its number has to be taken from the
        // node before the next round.
        GedPoolReset(cpool);
        GedNode* t = nullptr;
        rc = TmbCursorNext(c, cpool, &t);
        if (rc == QM_OK) n = GedGetDrn(t);
      } else {
        rc = TmbCursorNextDRN(c, &n);
      }
      if (rc != QM_OK) break;
      visited.push_back(n);
      ASSERT_EQ(TmbRecordDelete(db, 0, CONT, n, 0), QM_OK);
    }
    EXPECT_EQ(rc, QM_DB_LAST);
    EXPECT_EQ(visited.size(), 25u);
    GedPoolFree(&cpool);
    TmbCursorFree(c);
  }
  EXPECT_EQ(all_recnos(db), std::vector<uint32_t>{cls});
}

TEST_F(TmbAccess, KeysMatchTheirFieldsTextsWithoutCase) {
  TmbDb* db = create_access("CXAC.DB", 0x12A);
  ASSERT_NE(db, nullptr);
  uint32_t coll = 0;
  ASSERT_EQ(TmbDbGetConfig(db, 3, &coll), QM_OK);
  EXPECT_EQ(coll, 0x2Au);  // the low byte of the selector
  uint32_t a1 = add(db, membership("Staff", "anna"));
  uint32_t a2 = add(db, membership("STAFF", "bert"));
  uint32_t g1 = add(db, membership("Guests", "anna"));
  uint32_t m1 = add(db, member(10, 1, "anna", "PO", "DOM"));
  // The same names with precedence 20. The lookup by precedence 10 below must leave this record
  // out.
  add(db, member(20, 1, "anna", "PO", "DOM"));

  struct Case {
    const char* what;
    uint16_t index;
    std::vector<std::pair<uint16_t, std::string>> texts;
    std::vector<std::pair<uint16_t, uint32_t>> nums;
    std::vector<uint32_t> want;
  };
  // "Staff" matches a1 and a2, and adding the user "bert" narrows this to a2, so every field of
  // the key counts. The last case expects nothing from index 69 although two memberships hold
  // "Staff" in field 5001; the next test finds a record with tag 514 through that index.
  const std::vector<Case> cases = {
      {"class name, any case", 67, {{5001, "staff"}}, {}, {a1, a2}},
      {"member names", 68, {{4099, "ANNA"}, {4098, "po"}, {4097, "dom"}}, {}, {a1, g1}},
      {"whole record on a shorter key", 67, {{5001, "Staff"}, {4099, "bert"}}, {{5000, 10}}, {a2}},
      {"member by precedence", 65, {{4099, "anna"}}, {{5000, 10}, {5009, 1}}, {m1}},
      {"nothing matches", 67, {{5001, "nobody"}}, {}, {}},
      {"field absent from every record", 69, {{5001, "Staff"}}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // No record here has tag 0, yet most cases expect hits, so it is the fields of this key that
    // select the records and not its own tag.
    GedNode* key = node(0);
    for (const auto& [tag, v] : tc.nums) num(key, tag, v);
    for (const auto& [tag, v] : tc.texts) wtext(key, tag, v);
    TmbCursor* c = nullptr;
    ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
    ASSERT_EQ(TmbCursorSetIndex(c, tc.index, 0), QM_OK);
    ASSERT_EQ(TmbCursorConfig(c, TMB_CUR_KEY, key, 0), QM_OK);
    std::vector<uint32_t> got;
    uint32_t n = 0;
    QmRc rc;
    while ((rc = TmbCursorNextDRN(c, &n)) == QM_OK) got.push_back(n);
    EXPECT_EQ(rc, QM_DB_LAST);
    EXPECT_EQ(got, tc.want);
    // Starts at 99 so that a count never written would show. It is asked for after the walk has
    // reached its end and must still give the full number of matches.
    uint32_t count = 99;
    ASSERT_EQ(TmbCursorRecCount(c, &count), QM_OK);
    EXPECT_EQ(count, tc.want.size());
    TmbCursorFree(c);
  }
  // QM_NO_MEMORY is also the answer to unusable arguments, here a null cursor and below an index
  // the store does not have; it does not have to mean a shortage of memory.
  EXPECT_EQ(TmbCursorSetIndex(nullptr, 67, 0), QM_NO_MEMORY);
  TmbCursor* c = nullptr;
  ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
  EXPECT_EQ(TmbCursorSetIndex(c, 99, 0), QM_NO_MEMORY);
  TmbCursorFree(c);
}

TEST_F(TmbAccess, TextKeysFoldCaseBeyondAsciiAndAcrossTextForms) {
  TmbDb* db = create_access();
  ASSERT_NE(db, nullptr);
  // The literal is split because a hex escape takes in every hex digit that follows, and the C of
  // "COLE" is one.
  std::vector<uint16_t> upper = CxHostFromUtf8(
      "\xC3\x89"
      "COLE");  // "ÉCOLE"
  // If the conversion had dropped the accent, the lookups below would prove nothing about case
  // folding beyond ASCII.
  ASSERT_NE(upper[0], 'E');
  GedNode* r = node(514);
  GedNode* f = node(5001);
  ASSERT_EQ(GedPutWDSTR(f, upper.data()), QM_OK);
  ASSERT_EQ(GedChildGraft(r, f, GED_GRAFT_LAST_CHILD), QM_OK);
  uint32_t n = add(db, r);
  add(db, membership("ecole", "x"));
  add(db, membership("ECOLE", "y"));

  std::string lower8 = CxHost8FromUtf8(
      "\xC3\xA9"
      "cole");  // "école" in host 8-bit form
  std::vector<uint16_t> lower16 = CxHostFromUtf8(
      "\xC3\xA9"
      "cole");
  // The stored name is upper case in 16-bit form. It is looked up in lower case, first as 8-bit
  // and then as 16-bit text, so both case and text form have to be evened out before keys are
  // compared.
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    GedNode* key = node(514);
    GedNode* k = node(5001);
    if (form == 0) {
      ASSERT_EQ(GedPutQM60(k, reinterpret_cast<const unsigned char*>(lower8.c_str())), QM_OK);
    } else {
      ASSERT_EQ(GedPutWDSTR(k, lower16.data()), QM_OK);
    }
    ASSERT_EQ(GedChildGraft(key, k, GED_GRAFT_LAST_CHILD), QM_OK);
    TmbCursor* c = nullptr;
    ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
    ASSERT_EQ(TmbCursorSetIndex(c, 69, 0), QM_OK);
    ASSERT_EQ(TmbCursorConfig(c, TMB_CUR_KEY, key, 0), QM_OK);
    uint32_t got = 0;
    ASSERT_EQ(TmbCursorNextDRN(c, &got), QM_OK);
    EXPECT_EQ(got, n);
    EXPECT_EQ(TmbCursorNextDRN(c, &got), QM_DB_LAST);  // "ECOLE" is another name
    TmbCursorFree(c);
  }
}

TEST_F(TmbAccess, FieldListsModifyAndRetrieve) {
  TmbDb* db = create_access();
  ASSERT_NE(db, nullptr);
  uint32_t n = add(db, membership("Staff", "anna"));
  // The field list is copied: the caller's pool may be reset right away.
  GedPool* scratch = nullptr;
  ASSERT_EQ(GedPoolInit(&scratch, 256), QM_OK);
  // The list names 4099 before 5001, the reverse of the record, so the check on the tags shows
  // that the list selects fields but does not set their order.
  GedNode* f1 = GedNodeCreate(scratch, 4099);
  GedNode* f2 = GedNodeCreate(scratch, 5001);
  ASSERT_EQ(GedSibGraft(f1, f2, GED_GRAFT_NEXT_SIB), QM_OK);
  TmbCursor* c = nullptr;
  ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
  ASSERT_EQ(TmbCursorSetIndex(c, 67, 0), QM_OK);
  ASSERT_EQ(TmbCursorConfig(c, TMB_CUR_FIELDS, f1, 1), QM_OK);
  GedPoolReset(scratch);
  GedNode* t = nullptr;
  ASSERT_EQ(TmbCursorNext(c, pool_, &t), QM_OK);
  std::vector<uint16_t> tags;
  for (GedNode* f = GedChild(t); f; f = GedSib(f)) tags.push_back(GedTag(f));
  EXPECT_EQ(tags, (std::vector<uint16_t>{5001, 4099}));  // the record's order
  EXPECT_EQ(GedGetDrn(t), n);
  EXPECT_EQ(TmbCursorNext(c, pool_, &t), QM_DB_LAST);
  TmbCursorFree(c);
  GedPoolFree(&scratch);

  // A modify moves the record's index rows with it.
  ASSERT_EQ(TmbRecordModify(db, 0, CONT, n, membership("Guests", "anna"), 0), QM_OK);
  // A single loose node asks for one field; the class name in 5001 must then be missing from the
  // answer.
  GedNode* only = node(4099);
  GedNode* got = nullptr;
  ASSERT_EQ(TmbRecordRetrieve(db, 0, CONT, n, only, pool_, &got), QM_OK);
  EXPECT_EQ(GedGetDrn(got), n);
  EXPECT_EQ(wtext_of(got, 4099), "anna");
  EXPECT_EQ(GedFindChild(got, 5001), nullptr);
  for (const char* cls : {"Staff", "guests"}) {
    GedNode* key = node(513);
    wtext(key, 5001, cls);
    ASSERT_EQ(TmbCursorInit(db, 0, CONT, &c), QM_OK);
    ASSERT_EQ(TmbCursorSetIndex(c, 67, 0), QM_OK);
    ASSERT_EQ(TmbCursorConfig(c, TMB_CUR_KEY, key, 0), QM_OK);
    uint32_t count = 0;
    ASSERT_EQ(TmbCursorRecCount(c, &count), QM_OK);
    // A row left under the old class would count 1 for "Staff". The new class is stored as
    // "Guests" and asked for in lower case.
    EXPECT_EQ(count, std::string(cls) == "Staff" ? 0u : 1u) << cls;
    TmbCursorFree(c);
  }
  EXPECT_EQ(TmbDbCheck(at("CXAC.DB").c_str(), 0, 0, nullptr, nullptr, nullptr, nullptr), QM_OK);
  // Calls on a missing number.
  EXPECT_EQ(TmbRecordModify(db, 0, CONT, 999, membership("x", "y"), 0), QM_DB_LAST);
  EXPECT_EQ(TmbRecordDelete(db, 0, CONT, 999, 0), QM_DB_LAST);
  EXPECT_EQ(TmbRecordRetrieve(db, 0, CONT, 999, nullptr, pool_, &got), QM_DB_LAST);
  EXPECT_EQ(TmbRecordDelete(db, 0, 1, n, 0), QM_NO_MEMORY);  // not the store's container
}

TEST_F(TmbTest, UnusableDictionariesAreRefused) {
  // Sixteen key fields are the most a dictionary may give one index. This text sits right at that
  // limit, and the case that adds a seventeenth goes one past it.
  std::string many_keys = "store t 1\ncontainer 5\nindex 1 records 1 key";
  for (int i = 1; i <= 16; ++i) many_keys += " " + std::to_string(i) + ":num";
  struct Case {
    const char* what;
    std::string text;
    QmRc want;
  };
  // Most refused texts differ from a usable one in a single point. The oversized one only adds
  // comment characters to a valid dictionary, so its size alone must cause the refusal. With 4
  // parameter bytes the last offset is 3, so a collation at 4 lies just outside.
  const std::vector<Case> cases = {
      {"empty", "", QM_DB_NO_DICT},
      {"comments only", "# nothing\n\n", QM_DB_NO_DICT},
      {"other version", "store t 2\ncontainer 5\n", QM_DB_NO_DICT},
      {"no container", "store t 1\nindex 1 records 1\n", QM_DB_NO_DICT},
      {"bad key type", "store t 1\ncontainer 5\nindex 1 records 1 key 3:float\n", QM_DB_NO_DICT},
      {"index twice", "store t 1\ncontainer 5\nindex 1 records 1\nindex 1 records 2\n", QM_DB_NO_DICT},
      {"unknown directive", "store t 1\ncontainer 5\nfield 3 num\n", QM_DB_NO_DICT},
      {"collation outside params", "store t 1\ncontainer 5\nparams 4 collation 4\n", QM_DB_NO_DICT},
      {"sixteen key fields", many_keys + "\n", QM_OK},
      {"seventeen key fields", many_keys + " 17:num\n", QM_DB_NO_DICT},
      {"too large", "store t 1\ncontainer 5\n" + std::string(TMB_MAX_DICT_BYTES, '#'), QM_DB_NO_DICT},
      {"minimal, comments and CRLF", "# x\r\nstore t 1 # y\r\ncontainer 5\r\n", QM_OK},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string dict = at("t" + std::to_string(i) + ".dc");
    // The counter moves on here, after both names have used it, so each case gets a new pair of
    // files and no create meets the store of an earlier case.
    std::string store = at("t" + std::to_string(i++) + ".db");
    { std::ofstream(dict, std::ios::binary) << tc.text; }
    TmbDb* db = nullptr;
    EXPECT_EQ(TmbDbCreate(session_, store.c_str(), 0, 0, dict.c_str(), 0, nullptr, &db), tc.want);
    EXPECT_EQ(std::ifstream(store).good(), tc.want == QM_OK);  // nothing left on refusal
    if (db) dbs_.push_back(db);
  }
}

TEST_F(TmbTest, InstallCopiesTheShippedDictionaries) {
  std::string sub = at("gw");
  // The directory does not exist yet, and installing must fail instead of creating it.
  EXPECT_EQ(cxenv_install_dictionaries(sub.c_str()), QM_NOT_FOUND);
  std::filesystem::create_directory(sub);
  { std::ofstream(sub + "/cxcorr.dc") << "old"; }
  ASSERT_EQ(cxenv_install_dictionaries(sub.c_str()), QM_OK);
  std::ifstream in(sub + "/cxcorr.dc");
  std::string first;
  std::getline(in, first);
  // The old content does not begin with "#", so this shows that an existing dictionary is
  // overwritten and not kept.
  EXPECT_EQ(first.rfind("#", 0), 0u);
  EXPECT_TRUE(std::ifstream(sub + "/CXAC.DC").good());
  setenv("CXENV_DATA_DIR", at("nowhere").c_str(), 1);
  EXPECT_EQ(cxenv_install_dictionaries(sub.c_str()), QM_NOT_FOUND);
  // The variable belongs to the whole process, and SetUp installs dictionaries for every test, so
  // leaving it set would make later tests fail.
  unsetenv("CXENV_DATA_DIR");
}

}  // namespace
