// The membership walk over the store and a directory written by the test.
#include "access/members.h"

#include <string>
#include <vector>

#include "access_fixture.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Ann belongs to two lists, staff and sales, through the two 220 records. Only staff is given a
// membership in the store, so the walk also has to get past a list that no class mentions.
const char* const kDirectory =
    "cxdir 1\n"
    "record 201 50035=\"Dom1\"\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"ann\" 50075=6\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"staff\" 50075=2\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"sales\" 50075=2\n"
    "record 220 50075=2 50035=\"Dom1\" 50062=\"PO1\" 50073=\"staff\" 50039=\"Dom1\" "
    "50040=\"PO1\" 50041=\"ann\" 50042=1\n"
    "record 220 50075=2 50035=\"Dom1\" 50062=\"PO1\" 50073=\"sales\" 50039=\"Dom1\" "
    "50040=\"PO1\" 50041=\"ann\" 50042=1\n";

// Both vectors grow by one entry per call, so the same index in each describes the same call.
struct Seen {
  std::vector<int> precedences;  // -1 for the default call
  std::vector<std::string> classes;
  int stop_after = 0;  // answer 1 at this call (1-based), 0 never
};

// A null membership marks the closing call for the default class. The entry is added before the
// comparison, so the size is the number of the current call: with stop_after 1 the first call
// answers 1, and with 0 the two are never equal.
QmRc record_call(TmbDb*, const AccessMembership* m, const void*, void* state) {
  auto* seen = static_cast<Seen*>(state);
  seen->precedences.push_back(m ? m->member.precedence : -1);
  seen->classes.push_back(m ? ascii_of(m->klass.name) : "default");
  return static_cast<int>(seen->precedences.size()) == seen->stop_after ? 1 : 0;
}

}  // namespace

class AccessWalk : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    directory(kDirectory);
    add_membership("lists", 5, "Dom1", "PO1", "staff", 300);
    add_membership("user", 6, "Dom1", "PO1", "ann", 200);
    add_membership("po", 4, "Dom1", "PO1", "   ", 100);
    add_membership("domain", 3, "Dom1", "   ", "   ", 50);
    // Bob and PO2 do not concern ann, and their precedences are the highest in the store. If
    // either were matched by mistake, 900 or 800 would head the list.
    add_membership("other", 6, "Dom1", "PO1", "bob", 900);
    add_membership("otherpo", 4, "Dom1", "PO2", "   ", 800);
  }
  QmRc walk(uint16_t type, const char* domain, const char* po, const char* user, Seen* seen) {
    W d(domain), p(po), u(user);
    long before = cxenv_mem_live_blocks();
    QmRc rc = CxacWalkMemberships(ab_, db_, type, d.p(), p.p(), u.p(), nullptr, record_call, seen);
    // Checked on every use of the helper, so walks that are stopped early or refused must clean up
    // as well.
    EXPECT_EQ(cxenv_mem_live_blocks(), before) << "blocks left by the walk";
    return rc;
  }
};

// Type 0 leaves the member type to be worked out from the names, and with all three given it
// behaves like type 6. The order is by falling precedence, not by kind of member: the list's 300
// comes before the user's own 200.
TEST_F(AccessWalk, PrecedenceOrderThenTheDefault) {
  for (uint16_t type : {uint16_t{0}, uint16_t{6}}) {
    Seen seen;
    ASSERT_EQ(walk(type, "Dom1", "PO1", "ann", &seen), QM_OK);
    EXPECT_EQ(seen.precedences, (std::vector<int>{300, 200, 100, 50, -1})) << type;
    EXPECT_EQ(seen.classes, (std::vector<std::string>{"lists", "user", "po", "domain", "default"}));
  }
}

// The callback's 1 is not passed on as an error: the walk answers QM_OK, and the default call is
// dropped too.
TEST_F(AccessWalk, ANonZeroAnswerStopsTheWalk) {
  Seen seen;
  seen.stop_after = 1;
  ASSERT_EQ(walk(0, "Dom1", "PO1", "ann", &seen), QM_OK);
  EXPECT_EQ(seen.precedences, (std::vector<int>{300}));
}

// The first blank name decides how far the key reaches, and what follows it is ignored: a blank
// domain leaves only the default call although PO1 and ann are given. PO9 does not match the post
// office membership of PO1, so zed gets just the domain's 50.
TEST_F(AccessWalk, MissingNamesNarrowTheMemberType) {
  struct Row {
    const char* domain;
    const char* po;
    const char* user;
    std::vector<int> expect;
  } rows[] = {
      {"   ", "PO1", "ann", {-1}},            // all users: the default class alone
      {"Dom1", "   ", "ann", {50, -1}},       // a domain
      {"Dom1", "PO1", "   ", {100, 50, -1}},  // a post office
      {"Dom1", "PO9", "zed", {50, -1}},       // a user in no class and no list
  };
  for (const Row& r : rows) {
    Seen seen;
    ASSERT_EQ(walk(0, r.domain, r.po, r.user, &seen), QM_OK);
    EXPECT_EQ(seen.precedences, r.expect) << r.domain << "/" << r.po << "/" << r.user;
  }
}

// An explicit type is not narrowed. The same names with type 0 are taken as a post office and give
// 100, 50 and the default, but here they are refused, and even the default call is left out.
TEST_F(AccessWalk, AnInvalidUserKeyEndsBeforeAnyCall) {
  Seen seen;
  EXPECT_EQ(walk(6, "Dom1", "PO1", "   ", &seen), CX_PARM_ERROR);
  EXPECT_TRUE(seen.precedences.empty());
}

TEST(AccessMemberKey, ValidateByType) {
  W b3("   "), b2("  "), x("x");
  struct Row {
    uint16_t type;
    const W* d;
    const W* p;
    const W* u;
    // Matters for type 1, where two-blank names pass only when the flag is set as well.
    int system;
    bool valid;
  } rows[] = {
      {0, nullptr, nullptr, nullptr, 0, true},
      {1, &b2, &b2, &b2, 1, true},
      {1, &b2, &b2, &b2, 0, false},
      {2, &b3, &b3, &b3, 0, true},
      {2, &x, &b3, &b3, 0, false},
      {3, &x, &b3, &b3, 0, true},
      {3, &x, &x, &b3, 0, false},
      {4, &x, &x, &b3, 0, true},
      {4, &b3, &x, &b3, 0, false},
      {5, &x, &x, &x, 0, true},
      {5, &x, &b3, &x, 0, false},
      {6, &x, &x, &x, 0, true},
      {6, &x, &x, &b3, 0, false},
      {7, &x, &x, &x, 0, false},
  };
  for (const Row& r : rows) {
    AccessMember m{};
    m.kind = CXAC_KIND_HOST16;
    m.type = r.type;
    m.is_system = r.system;
    // Only the type 0 row has null names, which shows that this type passes without any key.
    m.domain = r.d ? r.d->v() : nullptr;
    m.post_office = r.p ? r.p->v() : nullptr;
    m.user = r.u ? r.u->v() : nullptr;
    EXPECT_EQ(CxacValidateMember(&m) == 0, r.valid) << r.type;
  }
  EXPECT_EQ(CxacValidateMember(nullptr), CX_PARM_ERROR);
}
