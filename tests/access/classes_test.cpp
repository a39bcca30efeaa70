// Class, member and membership records in a real store.
#include "access/classes.h"

#include <string>
#include <vector>

#include "access/members.h"
#include "access_fixture.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// EXPECT_EQ on two vectors of StoredField compares element by element through this, so a record
// matches only when tags, texts and the order of its fields all agree.
[[maybe_unused]] bool operator==(const StoredField& a, const StoredField& b) {
  return a.tag == b.tag && a.value == b.value;
}

// GoogleTest picks this up to show a field as tag=value, such as 5000=2000, when a comparison
// fails.
[[maybe_unused]] void PrintTo(const StoredField& f, std::ostream* os) { *os << f.tag << "=" << f.value; }

}  // namespace

using AccessClasses = AccessTest;

// Compares the whole field list of each new record, so an added, dropped or reordered field fails
// here as well as a wrong value. The default membership is written with three-blank names and
// 5010, the system one with two-blank names and 5013.
TEST_F(AccessClasses, DefaultAndSystemMembershipsAsStored) {
  // Taken before the first init, so the check at the end covers the texts made by both inits and
  // by both adds.
  const long blocks = cxenv_mem_live_blocks();
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacInitDefaultMembership(&m), QM_OK);
  ASSERT_EQ(CxacAddMembership(db_, &m), QM_OK);
  EXPECT_EQ(
      stored(m.recno),
      (std::vector<StoredField>{
          {5001, "   "}, {5000, "2000"}, {5009, "2"}, {4099, "   "}, {4098, "   "}, {4097, "   "}, {5010, "1"}}));
  // The texts of the default membership have to go before the second init fills the same view, or
  // they would show up as live blocks at the end.
  CxacFreeMembership(&m);
  m.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacInitSystemMembership(&m), QM_OK);
  ASSERT_EQ(CxacAddMembership(db_, &m), QM_OK);
  EXPECT_EQ(stored(m.recno),
            (std::vector<StoredField>{
                {5001, "  "}, {5000, "1"}, {5009, "1"}, {4099, "  "}, {4098, "  "}, {4097, "  "}, {5013, "1"}}));
  CxacFreeMembership(&m);
  EXPECT_EQ(cxenv_mem_live_blocks(), blocks) << "texts left behind";
}

// Goes from view to tree and back without touching the store. The flags of the view that is read
// can come from three places: a flag field in the record, the class name, and the member names.
TEST_F(AccessClasses, ReadDerivesTheFlags) {
  struct Row {
    const char* name;
    const char* klass;
    const char* member;  // all three member names
    int field_default, field_system;
    // membership, class part, member part
    int is_default[3];
    // Same order as is_default. A flag field marks all three parts, while a blank name marks only
    // its own part: three blanks as the class give {0, 1, 0}, and two blanks in class and member
    // give {0, 1, 1} here, with the membership itself left unmarked.
    int is_system[3];
  } rows[] = {
      {"5010 present", "gold", "x", 1, 0, {1, 1, 1}, {0, 0, 0}},
      {"class of three blanks", "   ", "x", 0, 0, {0, 1, 0}, {0, 0, 0}},
      {"member of three blanks", "gold", "   ", 0, 0, {0, 0, 1}, {0, 0, 0}},
      {"two-blank names", "  ", "  ", 0, 0, {0, 0, 0}, {0, 1, 1}},
      {"5013 present", "gold", "x", 0, 1, {0, 0, 0}, {1, 1, 1}},
      {"plain", "gold", "x", 0, 0, {0, 0, 0}, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    W k(r.klass), n(r.member);
    AccessMembership in{};
    in.kind = CXAC_KIND_HOST16;
    in.klass.name = k.v();
    // All three names point at the same text, so this view is not handed to CxacFreeMembership;
    // only the one that was read is.
    in.member.domain = in.member.post_office = in.member.user = n.v();
    in.member.precedence = 10;
    // Type 6 stays the same even in the rows with a blank user, a key that CxacValidateMember
    // refuses. Building the tree and reading it still answer QM_OK, so neither of them can be
    // relied on to check the key.
    in.member.type = 6;
    in.is_default = r.field_default;
    in.is_system = r.field_system;
    GedPool* pool = nullptr;
    ASSERT_EQ(GedPoolInit(&pool, 512), QM_OK);
    GedNode* tree = nullptr;
    ASSERT_EQ(CxacMembershipTree(pool, &in, &tree), QM_OK);
    AccessMembership out{};
    out.kind = CXAC_KIND_HOST16;
    ASSERT_EQ(CxacReadMembership(tree, &out), QM_OK);
    EXPECT_EQ(ascii_of(out.klass.name), r.klass);
    EXPECT_EQ(ascii_of(out.member.user), r.member);
    EXPECT_EQ(out.member.precedence, 10);
    EXPECT_EQ(out.member.type, 6);
    EXPECT_EQ(out.klass.kind, CXAC_KIND_HOST16);
    int d[3] = {int(out.is_default), int(out.klass.is_default), int(out.member.is_default)};
    int s[3] = {int(out.is_system), int(out.klass.is_system), int(out.member.is_system)};
    EXPECT_EQ(std::vector<int>(d, d + 3), std::vector<int>(r.is_default, r.is_default + 3));
    EXPECT_EQ(std::vector<int>(s, s + 3), std::vector<int>(r.is_system, r.is_system + 3));
    // The view is compared and freed first, and the pool holding the tree it was read from goes
    // last.
    CxacFreeMembership(&out);
    GedPoolFree(&pool);
  }
}

// The key is spelled GOLD and dom1 while the record has gold and Dom1, so a match also shows that
// the search ignores case in those names.
TEST_F(AccessClasses, FindFillsInPrecedenceAndType) {
  add_membership("gold", 6, "Dom1", "PO1", "ann", 300);
  // The two records differ only in user and precedence. Ann's comes first, so a search that
  // stopped at the class or the post office would return the wrong number and 300 instead of 250.
  uint32_t recno = add_membership("gold", 6, "Dom1", "PO1", "bob", 250);
  W k("GOLD"), d("dom1"), p("PO1"), u("bob");
  AccessMembership key{};
  key.kind = CXAC_KIND_HOST16;
  key.klass.name = k.v();
  key.member.domain = d.v();
  key.member.post_office = p.v();
  key.member.user = u.v();
  // Precedence 0 passes the check for type 0 and asks for both.
  ASSERT_EQ(CxacFindMembership(db_, &key), QM_OK);
  EXPECT_EQ(key.recno, recno);
  EXPECT_EQ(key.member.precedence, 250);
  EXPECT_EQ(key.member.type, 6);
  EXPECT_EQ(ascii_of(key.member.user), "bob");  // the key's own texts stay
  // Clearing the number makes the next call search by names again. A precedence other than 0 is
  // now part of the key: 999 matches neither record and runs to the end, while 250 finds bob's
  // again.
  key.recno = 0;
  key.member.precedence = 999;
  EXPECT_TRUE(cxac_is_end(CxacFindMembership(db_, &key)));
  key.member.precedence = 250;
  ASSERT_EQ(CxacFindMembership(db_, &key), QM_OK);
  EXPECT_EQ(key.recno, recno);
  EXPECT_EQ(key.member.precedence, 250);
}

// With a record number set, no names are needed. The texts in the view afterwards were made by the
// call, so it ends with CxacFreeMembership, unlike the search by key, which leaves the caller's
// texts in place.
TEST_F(AccessClasses, FindByRecordNumberReplacesTheView) {
  uint32_t recno = add_membership("gold", 6, "Dom1", "PO1", "ann", 300);
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  m.recno = recno;
  ASSERT_EQ(CxacFindMembership(db_, &m), QM_OK);
  EXPECT_EQ(ascii_of(m.klass.name), "gold");
  EXPECT_EQ(ascii_of(m.member.user), "ann");
  EXPECT_EQ(m.member.precedence, 300);
  CxacFreeMembership(&m);
}

TEST_F(AccessClasses, ModifyWithoutRecordNumberWritesNothing) {
  uint32_t recno = add_membership("gold", 6, "Dom1", "PO1", "ann", 300);
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  m.recno = recno;
  ASSERT_EQ(CxacFindMembership(db_, &m), QM_OK);
  m.member.precedence = 5;
  // The number is the only link from the view to its record, so it is put aside before being
  // cleared.
  uint32_t kept = m.recno;
  m.recno = 0;
  // A record number of 0 still answers QM_OK, so a caller cannot tell from the result that nothing
  // was written; the stored value has to be looked at.
  EXPECT_EQ(CxacModifyMembership(db_, &m), QM_OK);
  // Index 1 is field 5000, the precedence, which follows the class name in the record. It still
  // reads 300 although the view already holds 5.
  EXPECT_EQ(stored(kept)[1].value, "300");
  m.recno = kept;
  EXPECT_EQ(CxacModifyMembership(db_, &m), QM_OK);
  EXPECT_EQ(stored(kept)[1].value, "5");
  CxacFreeMembership(&m);

  AccessMember member{};
  member.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacInitDefaultMember(&member), QM_OK);
  // This member was set up but never added, so it has no record number. Equal counts before and
  // after show that modify does not turn into an add.
  auto before = record_counts();
  EXPECT_EQ(CxacModifyMember(db_, &member), QM_OK);
  EXPECT_EQ(record_counts(), before);
  CxacFreeMember(&member);
}

// The store starts with eight records. Gold owns six of them: the class, two memberships and three
// settings. The other two, a membership and a settings record of silver, must outlive every delete
// of gold.
class AccessDeleteClass : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    W gold("gold");
    klass_.kind = CXAC_KIND_HOST16;
    ASSERT_EQ(CxacCopyText(CXAC_KIND_HOST16, gold.p(), &klass_.name), QM_OK);
    ASSERT_EQ(CxacAddClass(db_, &klass_), QM_OK);
    add_membership("gold", 6, "Dom1", "PO1", "ann", 300);
    // Type 3 stands for a whole domain, so post office and user are three blanks; other text there
    // would make the key invalid.
    add_membership("gold", 3, "Dom1", "   ", "   ", 50);
    add_membership("silver", 6, "Dom1", "PO1", "ann", 200);
    for (const char* protocol : {"SmtpIn", "SmtpOut", "Pop3"}) settings("gold", protocol);
    settings("silver", "Pop3");
  }
  // The class name was copied into klass_ in SetUp, so it is released here before the base fixture
  // is torn down.
  void TearDown() override {
    CxacFreeClass(&klass_);
    AccessTest::TearDown();
  }
  // Writes a record with just a class and a protocol, straight through TmbRecordAdd. Those two
  // fields are enough for CxacDeleteClass to recognise the settings of a class.
  void settings(const char* klass, const char* protocol) {
    GedPool* pool = nullptr;
    ASSERT_EQ(GedPoolInit(&pool, 512), QM_OK);
    GedNode* root = nullptr;
    ASSERT_EQ(CxacRecordRoot(pool, CXAC_REC_SETTINGS, &root), QM_OK);
    GedNode* prev = root;
    W k(klass), p(protocol);
    ASSERT_EQ(CxacPutText(pool, CXAC_F_CLASS, CXAC_KIND_HOST16, k.p(), &prev), QM_OK);
    ASSERT_EQ(CxacPutText(pool, CXAC_F_PROTOCOL, CXAC_KIND_HOST16, p.p(), &prev), QM_OK);
    uint32_t recno = 0;
    ASSERT_EQ(TmbRecordAdd(db_, 0, CXAC_CONTAINER, &recno, root, 0), QM_OK);
    GedPoolFree(&pool);
  }
  AccessClass klass_{};
};

TEST_F(AccessDeleteClass, TakesMembershipsAndSettingsAlong) {
  ASSERT_EQ(CxacDeleteClass(db_, &klass_), QM_OK);
  // The map has no entry for a type without records, so the missing class entry means the class
  // record went too.
  EXPECT_EQ(record_counts(), (std::map<uint16_t, int>{{CXAC_REC_MEMBERSHIP, 1}, {CXAC_REC_SETTINGS, 1}}));
}

// Deleting gold takes six record deletes, so the plans strike near the start, in the middle and at
// the very last one, and once while the cursor is still walking. Each time the error code must
// come back unchanged and the deletes already done must be undone.
TEST_F(AccessDeleteClass, FailureMidwayLeavesEveryRecord) {
  auto before = record_counts();
  klass_.recno = 0;  // found by its name first
  for (const char* plan : {"TmbRecordDelete:2:0x8205", "TmbRecordDelete:4:0x8205", "TmbRecordDelete:6:0x8205",
                           "TmbCursorNextDRN:3:0x8205"}) {
    SCOPED_TRACE(plan);
    cxenv_fail_set(plan);
    EXPECT_EQ(CxacDeleteClass(db_, &klass_), 0x8205);
    // Lifted before counting, so that the plan cannot interfere with the reads that record_counts
    // makes.
    cxenv_fail_set(nullptr);
    EXPECT_EQ(record_counts(), before);
  }
}

TEST_F(AccessDeleteClass, WalksAndTheirClose) {
  AccessCursor* walk = nullptr;
  ASSERT_EQ(CxacOpenClassMemberships(db_, &klass_, &walk), QM_OK);
  uint32_t count = 0;
  // Counting must leave the walk where it was: the loop below still gets both memberships.
  ASSERT_EQ(CxacCountMemberships(walk, &count), QM_OK);
  EXPECT_EQ(count, 2u);
  std::vector<std::string> users;
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  while (CxacNextMembership(walk, &m) == QM_OK) {
    users.push_back(ascii_of(m.member.user));
    // Each step fills the view with new texts, so they are released before the next one.
    CxacFreeMembership(&m);
  }
  EXPECT_EQ(users.size(), 2u);
  ASSERT_EQ(CxacCloseMemberships(&walk), QM_OK);
  EXPECT_EQ(walk, nullptr);
  // Closing sets the caller's pointer to null, so this second close passes an empty cursor and
  // gets 0x8101. Passing no pointer at all is a parameter error instead.
  EXPECT_EQ(CxacCloseMemberships(&walk), 0x8101);
  EXPECT_EQ(CxacCloseMemberships(nullptr), CX_PARM_ERROR);
  // A null cursor counts as a walk that is already over, so a loop on CxacNextMembership simply
  // ends.
  EXPECT_EQ(CxacNextMembership(nullptr, &m), CXAC_NO_MORE);
  EXPECT_EQ(CxacCountMemberships(nullptr, &count), CXAC_NO_MORE);

  ASSERT_EQ(CxacOpenClasses(db_, &walk), QM_OK);
  AccessClass c{};
  c.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacNextClass(walk, &c), QM_OK);
  EXPECT_EQ(ascii_of(c.name), "gold");
  CxacFreeClass(&c);
  // Silver appears in memberships and settings but has no class record, so the walk over classes
  // ends after gold.
  EXPECT_EQ(CxacNextClass(walk, &c), CXAC_NO_MORE);
  ASSERT_EQ(CxacCloseClasses(&walk), QM_OK);
}

TEST_F(AccessClasses, MemberDeleteAndPrecedence) {
  W d("Dom1"), p("PO1"), u("ann");
  AccessMember member{};
  member.kind = CXAC_KIND_HOST16;
  member.type = 6;
  member.precedence = 400;
  member.domain = d.v();
  member.post_office = p.v();
  member.user = u.v();
  ASSERT_EQ(CxacAddMember(db_, &member), QM_OK);
  add_membership("gold", 6, "Dom1", "PO1", "ann", 300);
  add_membership("silver", 6, "Dom1", "PO1", "ann", 200);
  add_membership("silver", 6, "Dom1", "PO1", "bob", 200);
  // Copies the member's 400 into its memberships, replacing 300 and 200. The walk below expects
  // exactly those two; bob shares the post office but not the name.
  ASSERT_EQ(CxacSetMemberPrecedence(db_, &member), QM_OK);
  AccessCursor* walk = nullptr;
  ASSERT_EQ(CxacOpenMemberMemberships(db_, &member, &walk), QM_OK);
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  int seen = 0;
  while (CxacNextMembership(walk, &m) == QM_OK) {
    EXPECT_EQ(m.member.precedence, 400);
    ++seen;
    CxacFreeMembership(&m);
  }
  EXPECT_EQ(seen, 2);
  ASSERT_EQ(CxacCloseMemberships(&walk), QM_OK);
  // Without a number the member is found by its names. Its own record and ann's two memberships
  // go, which leaves bob's as the single record.
  member.recno = 0;
  ASSERT_EQ(CxacDeleteMember(db_, &member), QM_OK);
  EXPECT_EQ(record_counts(), (std::map<uint16_t, int>{{CXAC_REC_MEMBERSHIP, 1}}));
  // A key that does not fit its type is refused before any read.
  member.type = 3;
  // Type 3 wants blanks for post office and user, but the member still carries PO1 and ann. The
  // cursor stays null, so there is nothing to close.
  EXPECT_EQ(CxacOpenMemberMemberships(db_, &member, &walk), CX_PARM_ERROR);
  EXPECT_EQ(walk, nullptr);
}
