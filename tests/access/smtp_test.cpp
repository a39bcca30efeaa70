// SMTP access: one table of user cases over a real store and directory, the
// relay rules, the default database and failing reads.
#include <sstream>
#include <string>
#include <vector>

#include "access/smtp.h"
#include "access_fixture.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// The second record carries Dom1, PO1 and ann, the three names that add_class and inbound also
// pass, so memberships and checks meet on the same user.
const char* const kDirectory =
    "cxdir 1\n"
    "record 201 50035=\"Dom1\"\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"ann\" 50075=6\n";

// One access class as a row describes it. add_class splits it in two: the precedence goes into
// ann's membership, the rest into the settings record.
struct ClassDef {
  const char* name;
  // The higher number wins: in the second row of the table the class at 100 allows the host, and
  // the prohibition at 50 has no effect.
  uint16_t precedence;
  uint16_t mode;
  std::vector<std::string> allowed;
  std::vector<std::string> prohibited;
  uint16_t limit = 0;  // 0: no size limit
  // The default of 1 keeps this check out of rows about other rules. With 0, a message marked as
  // rule-generated gets 3.
  int rule_allowed = 1;
};

struct Case {
  const char* name;
  std::vector<ClassDef> classes;
  const char* address;
  // Wider than the 16-bit limit on purpose, for the rows with very large sizes. 65536 cut to 16
  // bits is 0, and 4194304 KB is 2^32 bytes, which is 0 in 32 bits. Either would slip under a
  // limit of 100 if the comparison lost the high bits; both must give 2.
  uint32_t size_kb;
  int rule_generated;
  // 0 is allowed, 1 refused by the default mode, 2 too large, 3 rule-generated and refused, 4
  // prohibited. A refusal by address comes before the others: size 500 against a limit of 100
  // still gives 1 or 4 in the two "stays" rows.
  AccessResult expect;
};

// Builds a text list in the form the settings hold: an array of separately allocated texts, with
// the count kept apart. The extra slot means that an empty list still asks for a block of more
// than zero bytes. The caller owns the result.
void** list_of(const std::vector<std::string>& values) {
  auto** list = static_cast<void**>(_QmmmAllocLocked((values.size() + 1) * sizeof(void*)));
  for (size_t i = 0; i < values.size(); ++i) {
    W w(values[i]);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in a
    // function that returns void.
    EXPECT_EQ(CxacCopyText(CXAC_KIND_HOST16, w.p(), &list[i]), QM_OK);
  }
  return list;
}

// Each test starts with a new default database and no cache. The order is then fixed: add or
// change records, call load to build the cache from them, and only then check addresses with
// inbound or the relay call.
class AccessSmtp : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    directory(kDirectory);
    fresh();
  }
  void TearDown() override {
    (void)CxacFreeSmtpCache(&cache_);
    AccessTest::TearDown();
  }
  // A new default database in place of the fixture's store.
  void fresh() {
    (void)CxacFreeSmtpCache(&cache_);
    if (db_) (void)TmbDbClose(db_);
    // Cleared at once, because the ASSERT below can leave this function early, and a later call
    // would then close the same handle a second time.
    db_ = nullptr;
    std::remove(at("CXAC.DB").c_str());
    ASSERT_EQ(CxacCreateDefaultDb(session_, at("CXAC.DB").c_str(), 0, &db_), QM_OK);
  }
  // Stores one class for ann. The direction picks the record: 1 is read by the inbound checks, 0
  // by the outbound test.
  void add_class(const ClassDef& c, uint32_t direction = 1) {
    // The membership and the settings written below are tied together only by the class name, so
    // both must use c.name.
    add_membership(c.name, 6, "Dom1", "PO1", "ann", c.precedence);
    SmtpSettings s{};
    s.kind = CXAC_KIND_HOST16;
    ASSERT_EQ(CxacSmtpSettingsInit(&s, direction, 0), QM_OK);
    // Releases the class part the init left, before its name pointer is overwritten. The kind is
    // set again afterwards so that it agrees with the text copied in.
    CxacFreeClass(&s.klass);
    s.klass.kind = s.kind;
    W name(c.name);
    ASSERT_EQ(CxacCopyText(s.kind, name.p(), &s.klass.name), QM_OK);
    s.is_default = 0;
    s.default_mode = c.mode;
    s.limit_on = c.limit != 0;
    s.limit_kb = c.limit;
    s.rule_allowed = c.rule_allowed;
    s.allowed = list_of(c.allowed);
    s.allowed_count = static_cast<uint16_t>(c.allowed.size());
    s.prohibited = list_of(c.prohibited);
    s.prohibited_count = static_cast<uint16_t>(c.prohibited.size());
    ASSERT_EQ(CxacSmtpSettingsAdd(db_, &s), QM_OK);
    // The name and both lists hang off s and go with it here, once the store has taken the record.
    CxacSmtpSettingsReset(&s);
  }
  // Builds the cache from what is in the store now. It has to run after fresh, which drops the old
  // cache along with the old store.
  void load() {
    (void)CxacFreeSmtpCache(&cache_);
    ASSERT_EQ(CxacLoadSmtpCache(db_, 0, &cache_), QM_OK);
  }
  // Evaluates the classes for one sender address, then applies size and rule flag to the outcome.
  // Both steps answer in one value: a failing evaluation returns its error code, which lies above
  // the results 0 to 4.
  AccessResult inbound(const char* address, uint32_t size, int rule) {
    W d("Dom1"), p("PO1"), u("ann");
    AccessCheck* check = nullptr;
    QmRc rc = CxacEvalSmtpClasses(ab_, db_, cache_, 0, d.p(), p.p(), u.p(), address, 1, 0, 0, &check);
    if (rc) return rc;
    AccessResult result = CxacCheckResult(check, size, rule);
    CxacFreeCheck(&check);
    return result;
  }
  SmtpCache* cache_ = nullptr;
};

}  // namespace

TEST_F(AccessSmtp, UserCases) {
  const std::vector<std::string> none;
  // Where classes of different precedence disagree, these rows follow the higher one. Within one
  // level a single class that allows is enough: y@b is prohibited by a but not by b, both at 10,
  // so it gets 0, while x@a is on both lists and gets 4. An address on both lists of one level is
  // allowed.
  const Case cases[] = {
      {"no class: the default database allows", {}, "x@y.org", 5000, 1, 0},
      {"domain allowed at 100 wins over the host prohibited at 50",
       {{"wide", 100, 1, {"*.example.com"}, none}, {"narrow", 50, 0, none, {"h.example.com"}}},
       "u@h.example.com",
       1,
       0,
       0},
      {"equal precedence: the allowing class decides",
       {{"closed", 10, 1, none, none}, {"open", 10, 0, none, none}},
       "x@y",
       1,
       0,
       0},
      {"equal precedence, the other order",
       {{"open", 10, 0, none, none}, {"closed", 10, 1, none, none}},
       "x@y",
       1,
       0,
       0},
      {"prohibited by both classes of a level",
       {{"a", 10, 0, none, {"x@a", "y@b"}}, {"b", 10, 0, none, {"x@a"}}},
       "x@a",
       1,
       0,
       4},
      {"prohibited by one class of the level only",
       {{"a", 10, 0, none, {"x@a", "y@b"}}, {"b", 10, 0, none, {"x@a"}}},
       "y@b",
       1,
       0,
       0},
      {"both lists at one level", {{"a", 10, 1, {"u@h"}, {"u@h"}}}, "u@h", 1, 0, 0},
      {"prohibited at 5, allowed at 3",
       {{"five", 5, 0, none, {"u@h"}}, {"three", 3, 0, {"u@h"}, none}},
       "u@h",
       1,
       0,
       4},
      {"size 99 below 100", {{"a", 10, 0, none, none, 100}}, "u@h", 99, 0, 0},
      {"size 100 at 100", {{"a", 10, 0, none, none, 100}}, "u@h", 100, 0, 2},
      {"size 65536 KB", {{"a", 10, 0, none, none, 100}}, "u@h", 65536, 0, 2},
      {"size 4194304 KB", {{"a", 10, 0, none, none, 100}}, "u@h", 4194304, 0, 2},
      {"default refusal stays 1", {{"a", 10, 1, none, none, 100, 0}}, "u@h", 500, 1, 1},
      {"prohibition stays 4", {{"a", 10, 0, none, {"u@h"}, 100, 0}}, "u@h", 500, 1, 4},
      {"rule-generated refused", {{"a", 10, 0, none, none, 0, 0}}, "u@h", 1, 1, 3},
      {"rule-generated allowed by a class of equal precedence",
       {{"a", 10, 0, none, none, 0, 0}, {"b", 10, 0, none, none, 0, 1}},
       "u@h",
       1,
       1,
       0},
      {"rule-generated: a lower class does not count",
       {{"a", 10, 0, none, none, 0, 0}, {"b", 5, 0, none, none, 0, 1}},
       "u@h",
       1,
       1,
       3},
      {"a host below the pattern's domain", {{"a", 10, 1, {"*.example.com"}, none}}, "u@h.example.com", 1, 0, 0},
      {"the pattern's domain inside the mailbox",
       {{"a", 10, 1, {"*.example.com"}, none}},
       "x.example.com@evil.org",
       1,
       0,
       1},
      {"a pattern that sorts away from the address",
       {{"a", 10, 1, {"aaa@aaa", "zzz@zzz", "*.example.com", "mmm@mmm"}, none}},
       "u@h.example.com",
       1,
       0,
       0},
      {"the domain itself is not below it", {{"a", 10, 1, {"*.example.com"}, none}}, "u@example.com", 1, 0, 1},
      {"an address pattern", {{"a", 10, 1, {"U@H.example"}, none}}, "u@h.example", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each row, since the classes of the row before would otherwise still belong
    // to ann.
    fresh();
    for (const ClassDef& def : c.classes) add_class(def);
    load();
    // Counted after load, so the blocks of the cache are in both numbers and only what the
    // evaluation leaves behind can make them differ.
    long before = cxenv_mem_live_blocks();
    EXPECT_EQ(inbound(c.address, c.size_kb, c.rule_generated), c.expect);
    EXPECT_EQ(cxenv_mem_live_blocks(), before);
  }
}

TEST_F(AccessSmtp, OutboundMatchesEachRecipientAgainstTheSendersLists) {
  std::vector<std::string> none;
  add_class({"out", 10, 1, {"*.example.com", "friend@x.org"}, {"bad@x.org"}, 100}, 0);
  load();
  W d("Dom1"), p("PO1"), u("ann");
  AccessCheck* check = nullptr;
  // Gathers the sender's classes without an address. Each recipient is then set and matched on
  // this one check, so the classes are evaluated only once.
  ASSERT_EQ(CxacEvalSmtpClasses(ab_, db_, cache_, 6, d.p(), p.p(), u.p(), nullptr, 0, 1, 0, &check), QM_OK);
  struct Row {
    const char* recipient;
    uint32_t size;
    AccessResult expect;
  } rows[] = {{"a@h.example.com", 1, 0},
              {"friend@x.org", 1, 0},
              {"other@x.org", 1, 1},
              {"bad@x.org", 1, 4},
              {"friend@x.org", 100, 2}};
  for (const Row& r : rows) {
    ASSERT_EQ(CxacSetCheckAddress(check, r.recipient), QM_OK);
    ASSERT_EQ(CxacMatchAddress(check), QM_OK);
    EXPECT_EQ(CxacCheckResult(check, r.size, 0), r.expect) << r.recipient;
  }
  CxacFreeCheck(&check);
}

// Tests the default database first, then puts sender and recipient pairs into the system's
// outbound settings and checks again with a new cache.
TEST_F(AccessSmtp, RelayRules) {
  load();
  EXPECT_EQ(CxacCheckRelayRules(cache_, "a@b", "c@d", 1), 1u);  // no open relay
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 0, 1), QM_OK);
  // Fills s from the stored record, so that the modify further down changes only the limit and the
  // pairs.
  ASSERT_EQ(CxacSmtpSettingsRead(db_, &s), QM_OK);
  s.limit_on = 1;
  s.limit_kb = 100;
  // The list that was read must be released before its pointer is replaced; the same goes for the
  // prohibited pairs below.
  CxacFreePairList(&s.allowed_pairs, &s.allowed_pair_count);
  s.allowed_pairs = static_cast<SmtpPair*>(_QmmmAllocLocked(3 * sizeof(SmtpPair)));
  W any("   "), org("*.example.org"), boss("boss@corp"), com("*.example.com"), bad("*.bad.example");
  ASSERT_EQ(CxacCopyText(s.kind, any.p(), &s.allowed_pairs[0].sender), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, org.p(), &s.allowed_pairs[0].recipient), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, boss.p(), &s.allowed_pairs[1].sender), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, com.p(), &s.allowed_pairs[1].recipient), QM_OK);
  s.allowed_pair_count = 2;
  CxacFreePairList(&s.prohibited_pairs, &s.prohibited_pair_count);
  s.prohibited_pairs = static_cast<SmtpPair*>(_QmmmAllocLocked(2 * sizeof(SmtpPair)));
  ASSERT_EQ(CxacCopyText(s.kind, bad.p(), &s.prohibited_pairs[0].sender), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, any.p(), &s.prohibited_pairs[0].recipient), QM_OK);
  s.prohibited_pair_count = 1;
  ASSERT_EQ(CxacSmtpSettingsModify(db_, &s), QM_OK);
  CxacSmtpSettingsReset(&s);
  // The relay check gets only the cache, not the store, so the modified record has no effect until
  // it is loaded again.
  load();
  // The relay limit is inclusive, unlike the limit of a user class: size 100 at a limit of 100
  // passes here and 101 gives 2, whereas UserCases expects 2 at 100 already.
  struct Row {
    const char* sender;
    const char* recipient;
    uint32_t size;
    AccessResult expect;
  } rows[] = {
      {"anyone@x", "u@x.example.org", 1, 0},        {"anyone@x", "u@x.example.org", 100, 0},
      {"anyone@x", "u@x.example.org", 101, 2},      {"anyone@x", "u@x.example.org", 4194304, 2},
      {"boss@corp", "u@h.example.com", 1, 0},       {"other@corp", "u@h.example.com", 1, 1},
      {"anyone@x", "u@y.example.net", 1, 1},        {"a@h.bad.example", "u@z.example", 1, 4},
      {"a@h.bad.example", "u@x.example.org", 1, 0},  // the allowed pairs come first
  };
  for (const Row& r : rows)
    EXPECT_EQ(CxacCheckRelayRules(cache_, r.sender, r.recipient, r.size), r.expect)
        << r.sender << " " << r.recipient << " " << r.size;
}

TEST_F(AccessSmtp, RelayPairsMatchOnlyHostsBelowTheDomain) {
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 0, 1), QM_OK);
  ASSERT_EQ(CxacSmtpSettingsRead(db_, &s), QM_OK);
  CxacFreePairList(&s.allowed_pairs, &s.allowed_pair_count);
  s.allowed_pairs = static_cast<SmtpPair*>(_QmmmAllocLocked(2 * sizeof(SmtpPair)));
  W any("   "), com("*.example.com");
  ASSERT_EQ(CxacCopyText(s.kind, any.p(), &s.allowed_pairs[0].sender), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, com.p(), &s.allowed_pairs[0].recipient), QM_OK);
  s.allowed_pair_count = 1;
  ASSERT_EQ(CxacSmtpSettingsModify(db_, &s), QM_OK);
  CxacSmtpSettingsReset(&s);
  load();
  EXPECT_EQ(CxacCheckRelayRules(cache_, "a@b", "u@h.example.com", 1), 0u);
  // The domain here is evil.org. The text example.com stands in the mailbox, before the @, and
  // must not open the relay.
  EXPECT_EQ(CxacCheckRelayRules(cache_, "a@b", "x.example.com@evil.org", 1), 1u);
  EXPECT_EQ(CxacCheckRelayRules(cache_, "a@b", "u@example.com", 1), 1u);
}

// Pins the default database exactly: which records there are, their order, and the order and text
// of their fields.
TEST_F(AccessSmtp, DefaultDatabaseRecords) {
  std::vector<std::string> got;
  TmbCursor* c = nullptr;
  ASSERT_EQ(TmbCursorInit(db_, 0, CXAC_CONTAINER, &c), QM_OK);
  uint32_t recno = 0;
  std::vector<uint32_t> recnos;
  while (TmbCursorNextDRN(c, &recno) == QM_OK) recnos.push_back(recno);
  TmbCursorFree(c);
  // The numbers were collected first and the cursor freed, so the records are read with no walk
  // still open.
  for (uint32_t r : recnos) {
    std::ostringstream line;
    for (const StoredField& f : stored(r)) line << f.tag << "=" << f.value << " ";
    got.push_back(line.str());
  }
  // Blank values count by their length. Each field ends with one space, so four spaces after a tag
  // are a text of three blanks, and three spaces a text of two. The records with field 5010 have
  // three blanks, those with 5013 two.
  const std::vector<std::string> expect = {
      "5000=2000 5009=2 4099=    4098=    4097=    5010=1 ",
      "5001=    5010=1 ",
      "5001=    5000=2000 5009=2 4099=    4098=    4097=    5010=1 ",
      "5000=1 5009=1 4099=   4098=   4097=   5013=1 ",
      "5001=   5013=1 ",
      "5001=   5000=1 5009=1 4099=   4098=   4097=   5013=1 ",
      "5001=    4096=SmtpIn 32800=0 32806=1 32802=0 32801=0 32803=1 5010=1 ",
      "5001=    4096=SmtpOut 32800=0 32806=0 32802=0 32801=0 32803=1 5010=1 ",
      "5001=   4096=SmtpOut 32800=1 32806=0 32802=0 32801=0 32803=1 5013=1 ",
      "5001=    4096=Pop3 32800=0 32801=0 32802=0 5010=1 32803=0 32804=0 32805=1 32806=0 "
      "32807=1 32808=30 32809=100 ",
      "5001=    4096=IMAP4 32800=0 5010=1 ",
      "5001=    4096=LDAP 32800=0 32801=0 32802=0 32803=0 32804=0 32805=100 32806=120 "
      "32807=5 5010=1 50091=0 50093=0 50095=0 ",
      "5001=   4096=LDAP 32800=1 32801=1 32802=1 32803=1 32804=1 32805=100 32806=120 32807=5 "
      "5013=1 50091=1 50093=1 50095=1 ",
      "5008=1 ",
  };
  EXPECT_EQ(got, expect);
}

TEST_F(AccessSmtp, FailedSettingsReadFailsTheCheck) {
  add_class({"strict", 100, 0, {}, {"u@h"}});
  load();
  // Member walks: the user's record and its end, the post office and the
  // domain (nothing there); the fifth read is the class's settings.
  cxenv_fail_set("TmbCursorNext:5:0x8205");
  AccessResult r = inbound("u@h", 1, 0);
  // The plan is cleared before the results are looked at, so the second check below runs
  // undisturbed. Its 4 shows that the failure was not kept in the cache.
  cxenv_fail_set(nullptr);
  EXPECT_GT(r, 4u);
  EXPECT_EQ(r, 0x8205u);
  EXPECT_EQ(inbound("u@h", 1, 0), 4u);
}

// A missing system record must fail the whole load and leave neither a cache nor memory behind.
// The call is made directly, because load asserts success.
TEST_F(AccessSmtp, CacheWithoutTheSystemSmtpOutFails) {
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 0, 1), QM_OK);
  ASSERT_EQ(CxacSmtpSettingsDelete(db_, &s), QM_OK);
  CxacSmtpSettingsReset(&s);
  long before = cxenv_mem_live_blocks();
  EXPECT_TRUE(cxac_is_end(CxacLoadSmtpCache(db_, 0, &cache_)));
  EXPECT_EQ(cache_, nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

// A key puts the domain before the mailbox, joined by "!", so a domain pattern can be compared
// without the mailbox. For patterns the star is dropped and a missing dot added: *example.com and
// *.example.com give the same key.
TEST(AccessKeys, PatternsAndKeys) {
  struct Row {
    const char* text;
    const char* key;
  } keys[] = {{"u@h.example.com", "h.example.com!u"},
              {"*.example.com", ".example.com"},
              {"*example.com", ".example.com"},
              {"x.example.com@evil.org", "evil.org!x.example.com"}};
  for (const Row& r : keys) {
    char* key = nullptr;
    ASSERT_EQ(CxacAddressKey(CXAC_KIND_NATIVE, r.text, &key), QM_OK);
    EXPECT_STREQ(key, r.key);
    _QmmmFree(key);
  }
  // A pattern with a leading dot must match the end of the domain, dot included: h.example.com
  // fits .example.com, but example.com and hexample.com do not. Without the dot the whole domain
  // must be equal. Letter case is ignored, and the last row shows that a "!" inside a quoted
  // mailbox does not make its text a domain.
  struct Match {
    const char* key;
    const char* pattern;
    int match;
  } matches[] = {
      {"h.example.com!u", ".example.com", 1},  {"a.b.example.com!u", ".example.com", 1},
      {"example.com!u", ".example.com", 0},    {"evil.org!x.example.com", ".example.com", 0},
      {"hexample.com!u", ".example.com", 0},   {"gw!h.example.com!u", ".example.com", 1},
      {"h.example.com!u", "h.example.com", 1}, {"h.example.com!u", "h.example", 0},
      {"H.EXAMPLE.COM!u", ".example.com", 1},  {"evil.org!\"x.example.com!\"", ".example.com", 0},
  };
  for (const Match& m : matches)
    EXPECT_EQ(CxacPatternMatch(0, m.key, m.pattern), m.match) << m.key << " ~ " << m.pattern;
}
