// Recipient addresses over a demo host with gateway aliases, a linked domain
// with and without foreign id and "fdmime"/"fd822" entries: host users,
// addresses spelled in user ids and foreign parts, the splitting of foreign
// parts, the lookup again in the directory, the limits, and the postmaster
// taken from a level-3 administrator's gateway alias.
#include "inetconv/recipaddr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/addr.h"
#include "started_program.h"

namespace {

// What this test adds to the demo directory.
constexpr const char* FIXTURE = R"(
record 201 50035="BARE" 50161=4
record 227 50162="BARE" 50035="DEMO" 50121=3 50062="TOLVANE"
record 201 50035="NOKIND" 50161=4
record 227 50162="NOKIND" 50035="DEMO"
record 204 50035="DEMO" 50062="PO2" 50168=1
record 205 50035="DEMO" 50062="PO2" 50073="kim" 50075=6
record 228 50035="DEMO" 50062="PO2" 50140="INTERNET" 50077="po2.example"
record 224 50035="DEMO" 50062="PO1" 50073="mmuster" 50140="INTERNET" 50077="max@example.org"
)";

uint16_t* h16(const std::string& s) {
  std::vector<uint16_t> v = CxHostFromUtf8(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * sizeof(uint16_t)));
  std::copy(v.begin(), v.end(), p);
  return p;
}

// A foreign-part list, null for none.
uint16_t* parts_of(const std::vector<std::string>& parts) {
  if (parts.empty()) return nullptr;
  std::vector<uint16_t> v;
  for (const std::string& p : parts) {
    std::vector<uint16_t> t = CxHostFromUtf8(p);  // with its terminator
    v.insert(v.end(), t.begin(), t.end());
  }
  v.push_back(0);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * sizeof(uint16_t)));
  std::copy(v.begin(), v.end(), p);
  return p;
}

std::string text(const uint16_t* t) { return t ? CxHostToUtf8(t) : "-"; }

std::vector<std::string> parts_text(const uint16_t* list) {
  std::vector<std::string> out;
  for (const uint16_t* p = list; p && *p; p = ws6_list_next(p)) out.push_back(CxHostToUtf8(p));
  return out;
}

void set(uint16_t** field, const char* value) {
  _QmmmFree(*field);
  *field = value ? h16(value) : nullptr;
}

class RecipAddr : public StartedProgramSuite<RecipAddr> {
 protected:
  static void SetUpTestSuite() {
    start_suite("/tmp/recipaddr-XXXXXX", {ALIAS_TYPE_EDIT}, FIXTURE, {"/fdmime=MIMEDOM.MPO", "/fd822=PLAIN"});
  }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    CxeAddrInit(&a_);
  }
  void TearDown() override { CxeAddrFree(&a_); }
  void who(uint8_t deliver, const char* d, const char* p, const char* u,
           const std::vector<std::string>& parts = {}) {
    CxeAddrFree(&a_);
    CxeAddrInit(&a_);
    a_.deliver = deliver;
    set(&a_.domain, d);
    set(&a_.postOffice, p);
    set(&a_.userId, u);
    a_.foreignParts = parts_of(parts);
  }
  CxeCtx* ctx() { return program_->ctx; }

  CxeAddr a_;
};

TEST_F(RecipAddr, EachKindOfRecipientGetsItsAddress) {
  const std::string long_user(300, 'u'), long_host(260, 'h');
  const struct {
    uint8_t deliver;
    const char* domain;
    const char* po;
    const char* user;
    std::vector<std::string> parts;
    const char* userAlias;
    const char* poAlias;
    QmRc rc;
    const char* want;
  } rows[] = {
      // Host users get their own Internet address.
      {0, "DEMO", "PO1", "jsmith", {}, nullptr, nullptr, 0, "jsmith@demo.example"},
      {0, "DEMO", "PO2", "kim", {}, nullptr, "po2.example", 0, "kim@po2.example"},
      // The gateway's own domain and post office: the foreign part is split
      // into a domain and post office, tested again, and found nowhere.
      {1, "DEMO", "TOLVANE", "jo", {"mail.example.com"}, nullptr, nullptr, 0, "jo@mail.example.com"},
      {1,
       "DEMO",
       "TOLVANE",
       "jo",
       {"DEMO.TOLVANE", "mail.example.com"},
       nullptr,
       nullptr,
       0,
       "jo@mail.example.com"},
      {1, "DEMO", "TOLVANE", "jo", {}, nullptr, nullptr, 0, "jo@demo.example"},
      // A linked domain: two foreign parts, one, none, with a post office.
      {1, "INTERNET", nullptr, "jo", {"host.example", "dept"}, nullptr, nullptr, 0, "dept.jo@host.example"},
      {1, "INTERNET", nullptr, "jo", {"far.example"}, nullptr, nullptr, 0, "jo@far.example"},
      {1, "INTERNET", nullptr, "jo@far.example", {}, nullptr, nullptr, 0, "jo@far.example"},
      {1, "BARE", "X", "jo", {"dept"}, nullptr, nullptr, 0, "dept.jo@X"},
      {0, "INTERNET", nullptr, "jo@far.example", {}, nullptr, nullptr, 0, "jo@far.example"},
      // Not linked: looked up again; a host user found is that user's address.
      {1, "FARDOM", "FARPO", "jo", {}, nullptr, nullptr, 0, "jo@FARDOM.FARPO"},
      {1, "NOKIND", "P", "jo", {}, nullptr, nullptr, 0, "jo@NOKIND.P"},  // a link entry without its kind
      {1, "DEMO", "PO1", "mmuster", {}, nullptr, nullptr, 0, "max@example.org"},
      // An "fdmime" entry splits like the gateway's own; without parts its
      // post office is dropped.
      {1, "MIMEDOM", "MPO", "jo", {"mail.example.com"}, nullptr, nullptr, 0, "jo@mail.example.com"},
      {1, "MIMEDOM", "MPO", "j smith", {}, nullptr, nullptr, 0, "j_smith@demo.example"},
      // Limits: a local part or host that does not fit is no address.
      {1, "INTERNET", nullptr, long_user.c_str(), {}, nullptr, nullptr, CX_UNDELIVERABLE, nullptr},
      {1, "MIMEDOM", "MPO", long_user.c_str(), {}, nullptr, nullptr, CX_UNDELIVERABLE, nullptr},
      {1, "INTERNET", nullptr, "jo", {long_host}, nullptr, nullptr, CX_UNDELIVERABLE, nullptr},
      // An alias never carries a line break into a command or header.
      {1, "INTERNET", nullptr, "jo", {}, "jo\r\nQUIT", nullptr, 0, "jo  QUIT@demo.example"},
      // Nothing to name the user by.
      {1, "INTERNET", nullptr, nullptr, {}, nullptr, nullptr, QM_NO_MEMORY, nullptr},
      {1, "INTERNET", nullptr, "jo", {}, "\r\n", nullptr, QM_NO_MEMORY, nullptr},
  };
  for (const auto& r : rows) {
    const std::string label = std::string(r.domain) + "/" + (r.po ? r.po : "-") + "/" + (r.user ? r.user : "-");
    who(r.deliver, r.domain, r.po, r.user, r.parts);
    set(&a_.userForeignName, r.userAlias);
    set(&a_.poForeignName, r.poAlias);
    char out[256];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(TransformRecpAddrToSmtp(ctx(), &a_, out), r.rc) << label;
    EXPECT_LE(std::strlen(out), 255u) << label;
    if (r.want) EXPECT_STREQ(out, r.want) << label;
  }
}

// A directory that cannot be read is no answer: the message is to be tried
// again, not sent to an address built as if the domain had no link.
TEST_F(RecipAddr, AFailedDirectoryReadIsTheResult) {
  const struct {
    uint8_t deliver;
    const char* domain;
    const char* po;
    const char* user;
  } rows[] = {
      {0, "INTERNET", nullptr, "jo@far.example"},  // is the domain linked?
      {1, "FARDOM", "FARPO", "jo"},                // is it a host user after all?
  };
  for (const auto& r : rows) {
    who(r.deliver, r.domain, r.po, r.user);
    cxenv_fail_set("QmdsEntryReadNoIterPrim:0:0x5810");
    char out[256] = "x";
    const QmRc rc = TransformRecpAddrToSmtp(ctx(), &a_, out);
    cxenv_fail_set(nullptr);
    EXPECT_NE(rc, 0) << r.domain;
    EXPECT_NE(rc, CX_UNDELIVERABLE) << r.domain;
    EXPECT_STREQ(out, "") << r.domain;
  }
}

TEST_F(RecipAddr, ForeignPartsSplitAtTheLastDotOutsideQuotes) {
  const struct {
    const char* domain;
    const char* po;
    std::vector<std::string> parts;
    int rc;
    const char* newDomain;
    const char* newPo;
    std::vector<std::string> left;
  } rows[] = {
      {"DEMO", "TOLVANE", {"a.b.c"}, 0, "a.b", "c", {}},
      {"DEMO", "TOLVANE", {"solo"}, 0, "-", "solo", {}},
      {"DEMO", "TOLVANE", {"x.\"dept.y\""}, 0, "x", "\"dept.y\"", {}},
      {"DEMO", "TOLVANE", {"\"a\\\".b\".c"}, 0, "\"a\\\".b\"", "c", {}},
      {"DEMO", "TOLVANE", {"DEMO.TOLVANE", "p.q"}, 1, "p", "q", {}},
      {"DEMO", "TOLVANE", {"a.b", "c.d"}, 1, "a", "b", {"c.d"}},
      {"MIMEDOM", "MPO", {"a.b"}, 0, "a", "b", {}},
      {"DEMO", "PO1", {"a.b"}, 0, "DEMO", "PO1", {"a.b"}},
  };
  for (const auto& r : rows) {
    who(1, r.domain, r.po, "jo", r.parts);
    EXPECT_EQ(SplitForeignParts(ctx(), &a_), r.rc) << r.parts[0];
    EXPECT_EQ(text(a_.domain), r.newDomain) << r.parts[0];
    EXPECT_EQ(text(a_.postOffice), r.newPo) << r.parts[0];
    EXPECT_EQ(parts_text(a_.foreignParts), r.left) << r.parts[0];
  }
}

TEST_F(RecipAddr, ForeignPartHelpersAndTheMimeLists) {
  uint16_t* list = parts_of({"a", "b"});
  EXPECT_EQ(CountForeignParts(nullptr), 0);
  EXPECT_EQ(CountForeignParts(list), 2);
  uint16_t* user = h16("jo");
  EXPECT_EQ(PrependForeignPart(&user, list, 2), 0);
  EXPECT_EQ(text(user), "b.jo");
  EXPECT_EQ(PrependForeignPart(&user, list, 3), 0);
  EXPECT_EQ(text(user), "b.jo");
  uint16_t* none = nullptr;
  EXPECT_EQ(PrependForeignPart(&none, list, 1), 0);
  EXPECT_EQ(none, nullptr);
  _QmmmFree(user);
  _QmmmFree(list);

  const struct {
    const char* domain;
    const char* po;
    int rc;
    uint16_t mime;
  } rows[] = {
      {"MIMEDOM", "MPO", 0, 1},
      {"PLAIN", "nonmime", 0, 0},
      {"MIMEDOM", "X", 1, 9},
      {"MIMEDOM", nullptr, 1, 9},
  };
  for (const auto& r : rows) {
    who(1, r.domain, r.po, "jo");
    uint16_t mime = 9;
    EXPECT_EQ(FindMimeDomain(ctx(), &a_, &mime), r.rc) << r.domain;
    EXPECT_EQ(mime, r.mime) << r.domain;
  }
}

// The postmaster: a level-3 administrator with a gateway alias on the
// gateway's own post office, one without an alias, one on another post
// office.
TEST(PostmasterAddress, ALevelThreeAdministratorsGatewayAliasOnThisSide) {
  const std::string admin = "50154=3 50005=\"DEMO\" 50006=\"PO1\" 50007=\"mmuster\"";
  const struct {
    const char* admin;
    const char* records;
    const char* want;
  } rows[] = {
      {"50154=3 50005=\"DEMO\" 50006=\"TOLVANE\" 50007=\"keeper\"",
       "record 205 50035=\"DEMO\" 50062=\"TOLVANE\" 50073=\"keeper\" 50075=6\n"
       "record 224 50035=\"DEMO\" 50062=\"TOLVANE\" 50073=\"keeper\" 50140=\"INTERNET\" 50077=\"Gate.Keeper\"\n",
       "Gate.Keeper@demo.example"},
      {"50154=3 50005=\"DEMO\" 50006=\"TOLVANE\" 50007=\"keeper\"",
       "record 205 50035=\"DEMO\" 50062=\"TOLVANE\" 50073=\"keeper\" 50075=6\n", "Postmaster@demo.example"},
      {admin.c_str(),
       "record 224 50035=\"DEMO\" 50062=\"PO1\" 50073=\"mmuster\" 50140=\"INTERNET\" 50077=\"max@example.org\"\n",
       "Postmaster@demo.example"},
  };
  for (const auto& r : rows) {
    DemoHost host;
    ASSERT_TRUE(
        make_edited_demo_host("/tmp/postmaster-XXXXXX", {ALIAS_TYPE_EDIT, {admin, r.admin}}, r.records, &host));
    {
      StartedProgram program;
      ASSERT_EQ(program.start(host.gateway, {}), 0) << r.want;
      EXPECT_STREQ(program.agent()->postmaster, r.want);
    }
    (void)std::system(("rm -rf " + host.root).c_str());  // this test's own folder
  }
}

}  // namespace
