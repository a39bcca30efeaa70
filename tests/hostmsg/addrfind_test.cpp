// Directory lookups over a fixture directory added to the demo host: the
// choice among entries by pick mode, the search steps of CxeAddrFind,
// attributes and forward chains, and the group member walk.
#include "hostmsg/addrfind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"

namespace {

using hostfix::StartedGateway;

// One record a line: its type, then field=value pairs, where quoted values are host text, bare
// ones numbers, and n"..." is native text. The 205 rows sharing a 50073 name form one mix for the
// pick test. The 224 rows "dup" lead to two users, so that alias is ambiguous. "fa" and "fb"
// forward to each other through 50081. Each 220 row is one group member, tied to its group by
// 50035, 50062 and 50073; "empty" has none, and member "d" is named by 50118 instead of 50041.
constexpr const char* FIXTURE = R"(
record 204 50035="DEMO" 50062="PO2" 50168=1
record 204 50035="DEMO" 50062="REMPO" 50168=2
record 201 50035="REMOTE4" 50161=4
record 227 50162="REMOTE4" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="r4"
record 205 50035="DEMO" 50062="PO1" 50073="one-ord" 50075=9
record 205 50073="one-nodomain" 50075=9
record 205 50035="DEMO" 50062="PO1" 50073="ord-rem3" 50075=9
record 205 50035="DEMO" 50062="REMPO" 50073="ord-rem3" 50075=9
record 205 50035="INTERNET" 50062="X" 50073="ord-rem3" 50075=9
record 205 50035="REMOTE4" 50062="X" 50073="ord-rem3" 50075=9
record 205 50035="DEMO" 50062="PO1" 50073="ord2-rem1" 50075=9
record 205 50035="DEMO" 50062="PO2" 50073="ord2-rem1" 50075=9
record 205 50035="DEMO" 50062="REMPO" 50073="ord2-rem1" 50075=9
record 205 50035="DEMO" 50062="TOLVANE" 50073="gw-one" 50075=9
record 205 50035="DEMO" 50062="PO1" 50073="gw-one" 50075=9
record 205 50035="REMOTE4" 50062="X" 50073="gw-two" 50075=9
record 205 50035="DEMO" 50062="TOLVANE" 50073="gw-two" 50075=9
record 205 50035="DEMO" 50062="PO1" 50073="jo" 50075=3 50068="DEMO" 50069="PO1" 50070="jsmith"
record 205 50035="DEMO" 50062="PO2" 50073="jsmith" 50075=3 50068="DEMO" 50069="PO2" 50070="other"
record 224 50035="DEMO" 50062="PO1" 50073="jsmith" 50140="INTERNET" 50077="jo.smith"
record 224 50035="DEMO" 50062="PO1" 50073="mmuster" 50140="INTERNET" 50077="dup"
record 224 50035="DEMO" 50062="PO1" 50073="ops" 50140="INTERNET" 50077="dup"
record 228 50035="DEMO" 50062="*" 50140="INTERNET" 50077="demo-any"
record 228 50035="DEMO" 50062="PO1" 50140="INTERNET" 50077="po1-alias"
record 219 50035="DEMO" 50062="PO1" 50073="x1" 50093="Ex" 50091="Al"
record 219 50035="DEMO" 50062="PO1" 50073="x2" 50093="Ex" 50091="Al"
record 219 50035="DEMO" 50062="PO1" 50073="m1" 50093="Mix" 50091="A" 50092="org"
record 219 50035="DEMO" 50062="PO1" 50073="m2" 50093="Mix" 50091="A"
record 205 50035="DEMO" 50062="PO1" 50073="fa" 50075=6 50081="fb" 50145="+49 1" 59001=n"native-a"
record 205 50035="DEMO" 50062="PO1" 50073="fb" 50075=6 50081="fa"
record 205 50035="DEMO" 50062="PO1" 50073="empty" 50075=2
record 205 50035="DEMO" 50062="PO1" 50073="solo" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="solo" 50039="DEMO" 50040="PO1" 50041="ops" 50042=2
record 205 50035="DEMO" 50062="PO1" 50073="parts" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="parts" 50039="DEMO" 50040="PO1" 50041="a" 50042=1
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="parts" 50039="DEMO" 50040="PO1" 50041="b" 50042=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="parts" 50039="DEMO" 50040="PO1" 50041="c" 50042=4
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="parts" 50039="DEMO" 50040="PO1" 50118="d" 50042=8
)";

// The pointer from w(...).data() lives only as long as the vector. A temporary is good for the one
// call it is written in; anything used again needs a named vector.
std::vector<uint16_t> w(const std::string& s) { return CxHostFromUtf8(s); }
// A null pointer reads as "-", so the tables can tell a field that was not set from one holding
// empty text.
std::string text(const void* t) { return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : "-"; }
// Strings put into a CxeAddr must be _QmmmAlloc blocks, because CxeAddrFree releases them. A
// pointer into a vector would be freed twice.
uint16_t* owned(const std::string& s) {
  std::vector<uint16_t> v = w(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}

class AddrFind : public hostfix::HostCase {
 protected:
  void SetUp() override { start("addrfind", FIXTURE); }
};

// Each row gives a mix of entries, a mode, and the result, status and post office to expect. Mode
// 0 accepts a lone entry only. Mode 1 settles several by a single ordinary one: "ord-rem3" yields
// PO1, but "ord2-rem1" has PO1 and PO2 and stays ambiguous. Mode 2 turns that round, so
// "ord2-rem1" yields REMPO. Mode 6 makes the same choice but examines a lone entry too, which is
// why "one-ord" is not found there.
TEST_F(AddrFind, PickModesOverEntryMixes) {
  struct Row {
    const char* name;
    uint16_t mode;
    QmRc result, status;
    const char* po;  // of the choice
  } rows[] = {
      {"one-nodomain", 0, 0, CXE_MATCH_ONE, "-"},
      {"ord-rem3", 0, CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-"},
      {"one-nodomain", 1, 0, CXE_MATCH_ONE, "-"},  // taken unexamined
      {"one-nodomain", 2, 0, CXE_MATCH_ONE, "-"},
      {"one-nodomain", 4, CXE_NOT_FOUND, CXE_NOT_FOUND, "-"},  // examined
      {"one-nodomain", 6, CXE_NOT_FOUND, CXE_NOT_FOUND, "-"},
      {"ord-rem3", 1, 0, CXE_MATCH_PREFERRED, "PO1"},
      {"ord2-rem1", 1, CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-"},
      {"ord-rem3", 2, CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-"},
      {"ord2-rem1", 2, 0, CXE_MATCH_PREFERRED, "REMPO"},
      {"gw-one", 4, 0, CXE_MATCH_ONE, "TOLVANE"},
      {"gw-two", 4, CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-"},
      {"ord2-rem1", 6, 0, CXE_MATCH_ONE, "REMPO"},
      {"ord-rem3", 6, CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-"},
      {"one-ord", 6, CXE_NOT_FOUND, CXE_NOT_FOUND, "-"},
      {"one-ord", 3, CXE_ARGUMENT_ERROR, CXE_ARGUMENT_ERROR, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.name << " mode " << r.mode);
    CxeDirList list;
    // The condition on 50075 compares the number 9 and has no text; the one on 50073 compares
    // text. Together they leave just the 205 rows of the named mix.
    ASSERT_EQ(cxe_dir_read(ctx_, 205, 249, {{50075, nullptr, 9}, {50073, w(r.name).data(), 0}}, &list), 0);
    // Reset for each row, so a choice left over from the row before cannot pass. A null post
    // office does not by itself mean failure: "one-nodomain" has no 50062 and reads "-" on success
    // as well, so result and status are checked apart from it.
    const uint16_t *d = nullptr, *p = nullptr, *u = nullptr;
    QmRc status = 0;
    EXPECT_EQ(pick_dir_match(ctx_, list, r.mode, &d, &p, &u, 50035, 50062, 50073, &status), r.result);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text(p), r.po);
  }
}

// Status and result are separate answers. With "dup" as the only step the result is not found, yet
// the status still says ambiguous; with more steps allowed the search goes on, finds user "ops",
// and the status becomes that of the later match. The "jsmith" row finds a real user although the
// fixture also has a nickname of that name in PO2 leading to "other".
TEST_F(AddrFind, SearchStepsAndTheirStatuses) {
  const std::vector<uint16_t> inet = w("INTERNET");
  struct Row {
    const char* what;
    uint32_t search, attr;
    const char *domain, *po, *user, *userAlias, *poAlias;
    QmRc result, status;
    const char *gotDomain, *gotPo, *gotUser;
  } rows[] = {
      {"ambiguous alias, then nothing", CXE_FIND_USER_ALIAS, 0x70000, nullptr, nullptr, nullptr, "dup", nullptr,
       CXE_NOT_FOUND, CXE_MATCH_AMBIGUOUS, "-", "-", "-"},
      {"ambiguous alias, then the user", CXE_FIND_USER_ALIAS | CXE_FIND_USER | CXE_FIND_PO | CXE_FIND_DOMAIN,
       0x70000, "DEMO", "PO1", "ops", "dup", nullptr, 0, CXE_MATCH_ONE, "DEMO", "PO1", "ops"},
      {"the user alias", CXE_FIND_USER_ALIAS, 0x70000, nullptr, nullptr, nullptr, "jo.smith", nullptr, 0,
       CXE_MATCH_ONE, "DEMO", "PO1", "jsmith"},
      {"domain only narrows", CXE_FIND_DOMAIN, 0x70000, "DEMO", "PO1", "jsmith", nullptr, nullptr, 0,
       CXE_MATCH_ONE, "DEMO", "-", "-"},
      {"a nickname stands for its target", CXE_FIND_USER, 0x70000, nullptr, nullptr, "jo", nullptr, nullptr, 0,
       CXE_MATCH_ONE, "DEMO", "PO1", "jsmith"},
      {"a user before a nickname of that name", CXE_FIND_USER, 0x70000, nullptr, nullptr, "jsmith", nullptr,
       nullptr, 0, CXE_MATCH_ONE, "DEMO", "PO1", "jsmith"},
      {"a post-office alias", CXE_FIND_PO_ALIAS, 0x70000, nullptr, nullptr, nullptr, nullptr, "po1-alias", 0,
       CXE_MATCH_ONE, "DEMO", "PO1", "-"},
      {"unknown user", CXE_FIND_USER, 0x70000, "DEMO", "PO1", "nobody", nullptr, nullptr, CXE_NOT_FOUND,
       CXE_NOT_FOUND, "-", "-", "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    CxeAddr a;
    CxeAddrInit(&a);
    if (r.domain) a.domain = owned(r.domain);
    if (r.po) a.postOffice = owned(r.po);
    if (r.user) a.userId = owned(r.user);
    if (r.userAlias) a.userForeignName = owned(r.userAlias);
    if (r.poAlias) a.poForeignName = owned(r.poAlias);
    uint8_t klass = 0;
    QmRc status = 0;
    const QmRc rc = CxeAddrFind(ctx_, r.search, r.attr, 0, &klass, inet.data(), &a, &status);
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(status, r.status);
    // The address is compared on success only, so the "-" entries of the failing rows are not
    // checked. In the "domain only narrows" row a post office and user go in and must come out
    // null, since no requested step confirmed them.
    if (rc == 0) {
      EXPECT_EQ(text(a.domain), r.gotDomain);
      EXPECT_EQ(text(a.postOffice), r.gotPo);
      EXPECT_EQ(text(a.userId), r.gotUser);
    }
    if (r.search == CXE_FIND_DOMAIN) EXPECT_EQ(klass, 1);
    // Freed on both outcomes, since the strings put in above belong to the address whether or not
    // the search succeeds.
    CxeAddrFree(&a);
  }
}

// An entry is exact when it has no name part beyond those asked for. "m1" also carries
// 50092="org", so asking for "Mix", "A" leaves "m2" as the one exact match. "x1" and "x2" are
// equally exact, and that tie ends as not found, not as ambiguous.
TEST_F(AddrFind, X400MatchesExactAndInexact) {
  struct Row {
    const char *surname, *given;
    QmRc result, status;
    const char* user;
  } rows[] = {
      {"Ex", "Al", CXE_NOT_FOUND, CXE_NOT_FOUND, "-"},  // two exact matches
      {"Mix", "A", 0, CXE_MATCH_ONE, "m2"},             // the exact one among inexact
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.surname);
    CxeAddr a;
    CxeAddrInit(&a);
    // Attributes 18 and 19 are matched against fields 50093 and 50091 of the 219 records.
    a.attributes[18] = owned(r.surname);
    a.attributes[19] = owned(r.given);
    QmRc status = 0;
    EXPECT_EQ(CxeAddrFind(ctx_, CXE_FIND_X400, 0x70000, 0, nullptr, nullptr, &a, &status), r.result);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(text(a.userId), r.user);
    CxeAddrFree(&a);
  }
}

TEST_F(AddrFind, AttributesAliasesAndTheForwardLoop) {
  const std::vector<uint16_t> inet = w("INTERNET"), demo = w("DEMO"), po1 = w("PO1"), fa = w("fa");
  for (uint32_t hub : {0u, 1u}) {
    SCOPED_TRACE(hub);
    // Without a post office only the record with 50062="*" can answer, and it counts in hub mode
    // alone; the call returns 0 either way. The loop leaves the option at 1, so the full request
    // below also runs in hub mode and must still prefer PO1's own alias to "demo-any".
    g_->state()->options.hubMode = hub;
    CxeAddr a;
    CxeAddrInit(&a);
    EXPECT_EQ(CxeGetAddrAttr(ctx_, CXE_ATTR_PO_ALIAS, inet.data(), demo.data(), nullptr, nullptr, &a), 0);
    EXPECT_EQ(text(a.poForeignName), hub ? "demo-any" : "-");
    CxeAddrFree(&a);
  }
  CxeAddr a;
  CxeAddrInit(&a);
  const uint32_t all = CXE_ATTR_DOMAIN | CXE_ATTR_PO | CXE_ATTR_USER | CXE_ATTR_FORWARD | CXE_ATTR_FAX |
                       CXE_ATTR_LINK | CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS;
  EXPECT_EQ(CxeGetAddrAttr(ctx_, all, inet.data(), demo.data(), po1.data(), fa.data(), &a), 0);
  EXPECT_EQ(text(a.userId), "fa");
  EXPECT_EQ(text(a.poForeignName), "po1-alias");
  EXPECT_EQ(text(a.attributes[5]), "+49 1");
  ASSERT_NE(a.attributes[7], nullptr);
  // Field 59001 is native text, one byte a character, so it is compared as a plain C string and
  // must not go through text(), which reads 16-bit units.
  EXPECT_STREQ(static_cast<const char*>(a.attributes[7]), "native-a");
  // "fa" forwards to "fb" and "fb" back to "fa", so only the depth limit ends the chain. The first
  // three levels read "fb", "fa", "fb"; without the limit the lookup would not come to an end.
  int depth = 0;
  std::string chain;
  for (CxeAddr* f = cxe_addr_forward(&a); f; f = cxe_addr_forward(f)) {
    ++depth;
    chain += text(f->userId);
    EXPECT_EQ(text(f->domain), "DEMO");
  }
  EXPECT_EQ(depth, CXE_FORWARD_DEPTH_MAX);
  EXPECT_EQ(chain.substr(0, 6), "fbfafb");
  CxeAddrFree(&a);
}

TEST_F(AddrFind, GroupMemberWalks) {
  const std::vector<uint16_t> demo = w("DEMO"), po1 = w("PO1");
  CxeGroupWalk* walk = nullptr;
  uint16_t *d = nullptr, *p = nullptr, *u = nullptr;
  uint16_t part = 0;
  QmRc status = 0;
  // A group that exists but has no members answers not found and leaves no walk behind, so there
  // is nothing to free.
  EXPECT_EQ(CxeGetFirstGroupMember(ctx_, demo.data(), po1.data(), w("empty").data(), 1, &walk, &d, &p, &u, &part,
                                   &status),
            CXE_NOT_FOUND);
  EXPECT_EQ(walk, nullptr);
  ASSERT_EQ(CxeGetFirstGroupMember(ctx_, demo.data(), po1.data(), w("solo").data(), 1, &walk, &d, &p, &u, &part,
                                   &status),
            0);
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(text(u), "ops");
  EXPECT_EQ(part, 2);
  // The names handed out belong to the caller and are freed after each member, apart from the walk
  // itself.
  for (uint16_t* x : {d, p, u}) _QmmmFree(x);
  // Reaching the end frees the walk and clears the pointer, so a walk run to its end needs no
  // cxe_group_walk_free.
  EXPECT_EQ(CxeGetNextGroupMember(ctx_, &walk, &d, &p, &u, &part), CXE_NO_MORE);
  EXPECT_EQ(walk, nullptr);

  std::vector<std::pair<std::string, uint16_t>> members;
  // Domain and post office may be null, which finds the group by name alone, and outputs that are
  // not wanted may be null too.
  ASSERT_EQ(CxeGetFirstGroupMember(ctx_, nullptr, nullptr, w("parts").data(), 1, &walk, nullptr, nullptr, &u,
                                   &part, nullptr),
            0);
  // The first call has already delivered a member, so the body runs before the next one is asked
  // for. Each name is freed before the following call overwrites u.
  do {
    members.emplace_back(text(u), part);
    _QmmmFree(u);
  } while (CxeGetNextGroupMember(ctx_, &walk, nullptr, nullptr, &u, &part) == 0);
  EXPECT_EQ(members, (std::vector<std::pair<std::string, uint16_t>>{{"a", 1}, {"b", 2}, {"c", 4}, {"d", 8}}));
  // A walk left early is freed by its caller.
  ASSERT_EQ(CxeGetFirstGroupMember(ctx_, nullptr, nullptr, w("parts").data(), 1, &walk, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            0);
  cxe_group_walk_free(&walk);
  EXPECT_EQ(walk, nullptr);
}

// A read error must reach the caller as itself in both result and status. Reported as not found,
// it would make a valid address look unknown whenever the directory fails.
TEST_F(AddrFind, ADirectoryThatCannotBeReadIsNoUnknownAddress) {
  CxeAddr a;
  CxeAddrInit(&a);
  a.userId = owned("jsmith");
  cxenv_fail_set("QmdsEntryReadNoIterPrim:0:0x820A");
  QmRc status = 0;
  EXPECT_EQ(CxeAddrFind(ctx_, CXE_FIND_USER, 0x70000, 0, nullptr, nullptr, &a, &status), 0x820A);
  EXPECT_EQ(status, 0x820A);
  // The injected failure is cleared before anything else reads the directory. The checks above are
  // EXPECTs, so this line is reached even when they fail.
  cxenv_fail_set(nullptr);
  CxeAddrFree(&a);
}

}  // namespace
