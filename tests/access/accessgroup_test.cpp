// The access-group file read from a file the test writes, with the
// vocabulary of a fixture strings table and the gateway's pattern slots.
#include "access/accessgroup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"  // tests/cxenv1a
#include "engine/result.h"
#include "engine/strings.h"
#include "hostmsg/addr.h"
#include "inetconv/route.h"
#include "tests/access/accessgroup_fixture.h"
#include "tests/engine/gateway_fixture.h"

namespace {

// Writes an access file into a temporary home directory, starts the reader on it through the
// gateway context, and checks which group applies to a user and what that group permits. Set-up
// puts the test's strings, home path and pattern functions into the gateway state; tear-down shuts
// the reader down and then compares live memory blocks with the count taken at the start. A test
// must therefore release each record and list it obtains before it ends, or it fails even when its
// answers were right.
class AccessGroupTest : public ::testing::Test {
 protected:
  // The block count is taken last, so allocations made while preparing the gateway do not count as
  // left over.
  void SetUp() override {
    ASSERT_TRUE(gw_.ready);
    saved_strings_ = gw_.state()->strings;
    gw_.state()->strings = strings_.table();
    saved_home_ = gw_.state()->paths.homeDir;
    std::snprintf(home_, sizeof home_, "%s", dir_.path().c_str());
    // homeDir keeps a pointer, not a copy, which is why the path lives in a member that lasts as
    // long as the test.
    gw_.state()->paths.homeDir = home_;
    gw_.state()->desc.ParseAddrPattern = CxParseAddrPattern;
    gw_.state()->desc.MatchAddrPattern = CxMatchAddrPattern;
    blocks_ = cxenv_mem_live_blocks();
  }
  // The reader is shut down before blocks are counted, because its groups are still allocated
  // until then. Clearing the failure plan keeps it from reaching the next test.
  void TearDown() override {
    (void)CxeacQuit(gw_.ctx);  // always 0 with a ctx
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks_) << "blocks left over";
    // The saved pointers go back before the members are destroyed; strings_ is destroyed before
    // gw_, whose state would otherwise still point at it.
    gw_.state()->strings = saved_strings_;
    gw_.state()->paths.homeDir = saved_home_;
  }
  void write_file(const std::string& bytes) {
    // Binary mode keeps the mixed line ends byte for byte, and the unnamed stream is closed by the
    // end of the statement, so the file is complete when the reader opens it.
    std::ofstream(dir_.path() + "/access.cfg", std::ios::binary) << bytes;
  }
  CxeCtx* ctx() { return gw_.ctx; }

  TestGateway gw_;
  AccessStrings strings_{CXE_LANG_US};
  TempDir dir_;
  char home_[QMIO_PATH_MAX] = {};
  CxeStringTable* saved_strings_ = nullptr;
  char* saved_home_ = nullptr;
  long blocks_ = 0;
};

// A user record the test owns: domain, post office and access attribute.
struct User {
  CxeAddr a;
  // The attribute is copied into a block of its own because CxeAddrFree releases the record; a
  // null or empty one leaves slot 7 as CxeAddrInit set it.
  User(const char* domain, const char* po, const char* attribute) {
    CxeAddrInit(&a);
    a.domain = native_to_ws6_dup(domain);
    a.postOffice = native_to_ws6_dup(po);
    if (attribute && *attribute) {
      char* block = static_cast<char*>(_QmmmAlloc(std::strlen(attribute) + 1));
      std::strcpy(block, attribute);
      a.attributes[7] = block;
    }
  }
  ~User() { CxeAddrFree(&a); }
};

// The text must not be longer than length, or the unsigned subtraction wraps to a huge count. For
// example, "size = 700" has 10 characters and gets 1013 spaces to reach 1023.
std::string padded(const std::string& text, size_t length) {
  return text + std::string(length - text.size(), ' ');
}

// Mixes the line ends CR LF, LF CR and plain LF, and uses several words for one setting: maxsize,
// limit and size, or allow and permit.
std::string fixture_file() {
  std::string f;
  f += "; the access file of the tests\r\n";
  f += "maxsize = 5000\r\n";  // before the first header: the outbound default
  f += "[outbound default]\n\r";
  f += "  deny = *.spam.example\n\r";
  f += "[inbound default]\n";
  f += "limit = 100\n";
  f += "[outbound ACME]\r\n";
  f += "none\r\n";
  f += "[outbound ACME/PO1]\n";
  f += "maxsize = 2000\n";
  f += "allow = *.partner.example\n";
  f += "[staff group]\n";
  f += "full\n";
  f += "[interns group]\n";
  f += "permit = partner.example\n";
  f += "rule-generated = no\n";
  f += "maxsize = 100\n";
  f += "[outbound LONG]\n";
  // 1023 characters are one line; the 1024th starts the next one.
  f += padded("deny = *.long.example", 1023) + "\n";
  // No line end follows the 1023 characters, so "none" has to be split off by length alone. The
  // LONG cases expect level 0, which comes about only if it is read as a line of its own.
  f += padded("size = 700", 1023) + "none\n";
  f += "[outbound SAFE]\n";
  f += padded("# a comment of 1023 characters", 1023) + "\n";
  f += "access-file = off\n";
  // Comes after the off line and leaves the file switched on, as the accessOn check in the test
  // confirms.
  f += "access-file = on\n";
  return f;
}

TEST_F(AccessGroupTest, UsersOfTheFixtureFile) {
  write_file(fixture_file());
  // Makes SMTPGW the gateway's own key, which one case uses in its attribute.
  gw_.state()->config.gatewayAddress = native_to_ws6_dup("SMTPGW");
  ASSERT_EQ(CxeacInit(ctx()), 0);
  EXPECT_EQ(gw_.state()->access.accessOn, 1u);
  // The order matches the ok columns: a spam host, a host below partner.example, partner.example
  // itself, and a host of the long line's domain.
  const char* addresses[4] = {"a@host.spam.example", "b@www.partner.example", "c@partner.example",
                              "d@host.long.example"};
  // The user's attribute is tried first, then the domain with post office, then the domain, then
  // the default of that direction. So acme/po1 finds [outbound ACME/PO1] despite its case, and
  // ACME/PO9 falls back to [outbound ACME], which is none.
  const struct {
    // A key with a direction beats the plain one: with internet-in: staff and internet: interns,
    // inbound gives staff and outbound interns. Several groups combine generously, so interns with
    // staff is full access, and an unknown name is passed over.
    const char* attribute;
    const char* domain;
    const char* po;
    int direction;
    int level;
    uint32_t rule;
    // -1 is what full access reports in place of a size.
    int32_t max;
    // An allow list refuses everything it does not match: *.partner.example accepts b but refuses
    // c, whose host has nothing in front of partner.example.
    int ok[4];
  } cases[] = {
      {"", "DEMO", "PO1", CXEAC_OUT, 1, 1, 5000, {0, 1, 1, 1}},
      {"", "DEMO", "PO1", CXEAC_IN, 1, 1, 100, {1, 1, 1, 1}},
      {"", "ACME", "PO9", CXEAC_OUT, 0, 0, 0, {0, 0, 0, 0}},
      {"", "acme", "po1", CXEAC_OUT, 1, 1, 2000, {0, 1, 0, 0}},
      {"", "ACME", "PO1", CXEAC_IN, 1, 1, 100, {1, 1, 1, 1}},
      {"", "LONG", "PO1", CXEAC_OUT, 0, 0, 0, {0, 0, 0, 0}},
      {"", "SAFE", "PO1", CXEAC_OUT, 2, 1, -1, {1, 1, 1, 1}},
      {"internet-out: interns;", "ACME", "PO1", CXEAC_OUT, 1, 0, 100, {0, 0, 1, 0}},
      {"internet-in: staff; internet: interns;", "ACME", "PO1", CXEAC_OUT, 1, 0, 100, {0, 0, 1, 0}},
      {"internet-in: staff; internet: interns;", "ACME", "PO1", CXEAC_IN, 2, 1, -1, {1, 1, 1, 1}},
      // The gateway's own key wins over the post-office group.
      {"SMTPGW-out: staff; internet: none", "ACME", "PO1", CXEAC_OUT, 2, 1, -1, {1, 1, 1, 1}},
      {"access: maxsize=50, rules=off", "DEMO", "PO1", CXEAC_OUT, 1, 0, 50, {1, 1, 1, 1}},
      {"access: interns, staff, nosuchgroup", "DEMO", "PO1", CXEAC_OUT, 2, 1, -1, {1, 1, 1, 1}},
      {"access: ", "ACME", "PO9", CXEAC_OUT, 0, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " " + c.domain + "/" + c.po + " dir " + std::to_string(c.direction));
    User user(c.domain, c.po, c.attribute);
    UserAccess u{};
    ASSERT_EQ(CxeacGetUserAccess(ctx(), &user.a, &u, c.direction), 0);
    EXPECT_EQ(u.level, c.level);
    EXPECT_EQ(u.ruleGenerated, c.rule);
    EXPECT_EQ(u.maxSize, c.max);
    for (int i = 0; i < 4; ++i) {
      int ok = -1;
      EXPECT_EQ(CxeacCheckAddress(ctx(), addresses[i], &u, &ok), 0);
      EXPECT_EQ(ok, c.ok[i]) << addresses[i];
    }
    // Releasing also clears the list pointers, so the record holds nothing stale.
    ASSERT_EQ(CxeacReleaseUserAccess(ctx(), &u), 0);
    EXPECT_EQ(u.prohibitedLists, nullptr);
    EXPECT_EQ(u.allowedLists, nullptr);
  }
  // Allocated after the block count was taken, so the test has to free it itself before tear-down.
  _QmmmFree(gw_.state()->config.gatewayAddress);
  gw_.state()->config.gatewayAddress = nullptr;
}

// When the file switches itself off, the lookup still succeeds but writes nothing, even though the
// default group says none.
TEST_F(AccessGroupTest, SwitchLineTurnsTheFileOff) {
  write_file("[outbound default]\nnone\naccess-file = false\n");
  ASSERT_EQ(CxeacInit(ctx()), 0);
  EXPECT_EQ(gw_.state()->access.accessOn, 0u);
  // The odd starting values make any write to the record visible.
  UserAccess u{7, 9, 9, nullptr, nullptr};
  User user("DEMO", "PO1", "");
  EXPECT_EQ(CxeacGetUserAccess(ctx(), &user.a, &u, CXEAC_OUT), 0);
  EXPECT_EQ(u.level, 7) << "left as it was";
}

// A missing file is no error: the reader stays on, and each user gets full access, which passes
// addresses and rule-generated messages alike.
TEST_F(AccessGroupTest, NoFileMeansFullAccess) {
  ASSERT_EQ(CxeacInit(ctx()), 0);
  EXPECT_EQ(gw_.state()->access.accessOn, 1u);
  User user("DEMO", "PO1", "");
  UserAccess u{};
  ASSERT_EQ(CxeacGetUserAccess(ctx(), &user.a, &u, CXEAC_OUT), 0);
  EXPECT_EQ(u.level, CXEAC_LEVEL_FULL);
  int ok = -1;
  EXPECT_EQ(CxeacRuleGenOk(ctx(), &u, &ok), 0);
  EXPECT_EQ(ok, 1);
  ok = -1;
  EXPECT_EQ(CxeacCheckAddress(ctx(), "x@y.example", &u, &ok), 0);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(CxeacReleaseUserAccess(ctx(), &u), 0);
}

// Uses the descriptor's default pattern functions, which answer that patterns are not supported.
// Starting still succeeds and drops the deny line, while a direct parse of an allow line passes
// that answer back.
TEST_F(AccessGroupTest, DefaultSlotsSkipPatternsAndAllow) {
  CxeDescriptor defaults;
  ASSERT_EQ(CxeDescDefaults(&defaults), 0);
  gw_.state()->desc.ParseAddrPattern = defaults.ParseAddrPattern;
  gw_.state()->desc.MatchAddrPattern = defaults.MatchAddrPattern;
  write_file("[outbound default]\ndeny = *.spam.example\nmaxsize = 10\n");
  ASSERT_EQ(CxeacInit(ctx()), 0);
  EXPECT_EQ(gw_.state()->access.defaultGroupOut.prohibited, nullptr);
  AccessGroup g{};
  g.level = 2;
  EXPECT_EQ(CxacStrToAccessGroup(ctx(), &g, "allow = x.example"), CXE_AS_TASK_UNSUPPORTED);
  EXPECT_EQ(g.allowed, nullptr);
  UserAccess u{};
  ASSERT_EQ(CxeacGetUserAccess(ctx(), nullptr, &u, CXEAC_OUT), 0);
  // Level 1 rather than full, because maxsize in the same group was still read.
  EXPECT_EQ(u.level, 1);
  // A pattern list the slot cannot match: allowed, with the slot's answer.
  QmlstList* patterns = nullptr;
  ASSERT_EQ(QmlstCreate(&patterns, sizeof(void*)), 0);
  void* item = nullptr;
  ASSERT_EQ(QmlstAppend(patterns, &item), 0);
  // The list hands out its item for filling, and it has to be given back before the list is used
  // further.
  QmlstRelease(patterns, item);
  ASSERT_EQ(QmlstCreate(&u.prohibitedLists, sizeof(QmlstList*)), 0);
  ASSERT_EQ(QmlstAppend(u.prohibitedLists, &item), 0);
  *static_cast<QmlstList**>(item) = patterns;
  QmlstRelease(u.prohibitedLists, item);
  int ok = -1;
  EXPECT_EQ(CxeacCheckAddress(ctx(), "a@host.spam.example", &u, &ok), CXE_AS_TASK_UNSUPPORTED);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(CxeacReleaseUserAccess(ctx(), &u), 0);
  // The user record lists this pattern list without owning it, so releasing the record leaves it
  // alive and it is destroyed here.
  QmlstDestroy(&patterns);
}

// A group does not inherit from the default: ACME sets just a size, so the default's refusal of
// rule-generated messages does not reach it. Settings in the attribute replace the group in both
// directions, as full and rules=off show.
TEST_F(AccessGroupTest, RuleGeneratedMessagesOfGroupsThatRefuseThem) {
  write_file("[outbound default]\nrule-generated = no\n[outbound ACME]\nmaxsize = 10\n");
  ASSERT_EQ(CxeacInit(ctx()), 0);
  const struct {
    const char* domain;
    const char* attribute;
    // True puts field 32 in the message, which marks it as rule-generated for this check; false
    // puts in field 116, which must not count.
    bool field32;
    int ok;
  } cases[] = {
      {"DEMO", "", true, 0},
      {"DEMO", "", false, 1},
      {"ACME", "", true, 1},
      {"DEMO", "access: full", true, 1},
      {"ACME", "access: rules=off", true, 0},
  };
  for (const auto& c : cases) {
    User user(c.domain, "PO1", c.attribute);
    if (c.field32) ASSERT_EQ(QmfAddFieldNum(&ctx()->msg.message, 32, 0, 0, 1), 0);
    if (!c.field32) ASSERT_EQ(QmfAddFieldNum(&ctx()->msg.message, 116, 0, 0, 1), 0);
    UserAccess u{};
    ASSERT_EQ(CxeacGetUserAccess(ctx(), &user.a, &u, CXEAC_OUT), 0);
    int ok = -1;
    EXPECT_EQ(CxeacRuleGenOk(ctx(), &u, &ok), 0);
    EXPECT_EQ(ok, c.ok) << c.domain << " " << c.attribute << " " << c.field32;
    ASSERT_EQ(CxeacReleaseUserAccess(ctx(), &u), 0);
    // Freed and cleared for each row, or the next row's field would join this message's list.
    QmfFreeField(ctx()->msg.message);
    ctx()->msg.message = nullptr;
  }
  int ok = 0;
  EXPECT_EQ(CxeacRuleGenOk(ctx(), nullptr, &ok), CXE_ARGUMENT_ERROR);
}

// The limit itself is already refused: with maxsize 100 a size of 99 passes and 100 does not. A
// size of 0 passes, and a group of none refuses even 1.
TEST_F(AccessGroupTest, InboundSizeLimitAndTheCallersRecord) {
  write_file("[inbound default]\nmaxsize = 100\n[inbound DEMO]\nnone\n");
  ASSERT_EQ(CxeacInit(ctx()), 0);
  const struct {
    const char* domain;
    uint32_t size;
    int ok;
  } cases[] = {{"OTHER", 99, 1}, {"OTHER", 100, 0}, {"OTHER", 0, 1}, {"DEMO", 1, 0}};
  for (const auto& c : cases) {
    // The record stays the caller's: intact after the call, freed once by it.
    User user(c.domain, "PO1", "internet-out: staff;");
    int ok = -1;
    EXPECT_EQ(CxeacCheckAddressIn(ctx(), &user.a, "x@y.example", c.size, &ok), 0);
    EXPECT_EQ(ok, c.ok) << c.domain << " " << c.size;
    ASSERT_NE(user.a.domain, nullptr);
    ASSERT_NE(user.a.attributes[7], nullptr);
    EXPECT_STREQ(static_cast<const char*>(user.a.attributes[7]), "internet-out: staff;");
  }
  int ok = -1;
  EXPECT_EQ(CxeacCheckAddressIn(ctx(), nullptr, nullptr, 1, &ok), CXE_ARGUMENT_ERROR);
}

TEST_F(AccessGroupTest, ReadErrorStopsTheStart) {
  // At the second line, and at the third with a pattern already read,
  // which must be freed (the block count of the tear-down).
  write_file("[outbound default]\ndeny = *.spam.example\nallow = *.example\n");
  // Each plan gives the call, which occurrence of it fails, and the code it returns; the start
  // must pass that code on unchanged.
  for (const char* plan : {"QmioRead:2:0x8200", "QmioRead:3:0x8200"}) {
    cxenv_fail_set(plan);
    EXPECT_EQ(CxeacInit(ctx()), 0x8200) << plan;
    cxenv_fail_set(nullptr);
    EXPECT_EQ(gw_.state()->access.defaultGroupOut.prohibited, nullptr) << plan;
  }
}

TEST_F(AccessGroupTest, DoubleByteNamesStayWhole) {
  // CP932: U+8868 is 0x95 0x5C, whose trail byte is a backslash; a field
  // end set that holds "\" must not cut the name there.
  AccessStrings jp(26);
  gw_.state()->strings = jp.table();
  char line[64];
  std::snprintf(line, sizeof line, "[\x95\x5C\x8E\x9A group]");
  char field[64];
  // The trail byte of the first character equals the backslash in the delimiter set, so a scan by
  // single bytes would stop after half a character.
  CxeacDelimField(line, "1[\\ ]", field, sizeof field, 26);
  EXPECT_STREQ(field, "\x95\x5C\x8E\x9A");
  const char* cursor = "\x95\x5C,\x8E\x9A";
  char token[16];
  ASSERT_EQ(CxeacNextToken(&cursor, "\\,", token, sizeof token, 26), 1);
  EXPECT_STREQ(token, "\x95\x5C");
  char value[16];
  EXPECT_EQ(CxeacFindListEntry("\x95\x5C:v1;k:v2;", "\x95\x5C", value, sizeof value, ':', ';', 26), 1);
  EXPECT_STREQ(value, "v1");
  // jp is a local object, so the state must point at the fixture's table again before jp is
  // destroyed and the tear-down runs.
  gw_.state()->strings = strings_.table();
}

// CR LF and LF CR each count as one line end, while two LFs leave an empty line between them. The
// last line is delivered without any line end, and the call after it returns null with QM_EOF.
TEST(AccessGroupText, ReadLineEnds) {
  TempDir dir;
  const std::string path = dir.path() + "/lines";
  std::ofstream(path, std::ios::binary) << "one\r\ntwo\n\rthree\n\nfour";
  QmioFile f{};
  ASSERT_EQ(QmioOpen(path.c_str(), 0x21, &f), 0);
  std::vector<std::string> lines;
  char buffer[8];
  QmRc rc = 0;
  while (char* l = CxeacReadLine(buffer, sizeof buffer, &f, &rc)) lines.emplace_back(l);
  EXPECT_EQ(rc, QM_EOF);
  (void)QmioClose(&f);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "", "four"}));
}

// Checks the three text helpers on plain single-byte text, with blanks, empty parts and missing
// delimiters.
TEST(AccessGroupText, FieldsTokensAndItems) {
  const struct {
    const char* line;
    // After the leading 1, the next character opens the field and the ones behind it end it. With
    // "1=;#" the line "maxsize =  12 ; note" gives 12, with the blanks trimmed.
    const char* delims;
    const char* field;
    // The line is cut at the character that ended the field, so it has to be a writable copy. When
    // the opening character is missing, the field is empty and the line stays whole.
    const char* rest;
  } fields[] = {
      {"[outbound default]", "1[ ]", "outbound", "[outbound"},
      {"[outbound   ACME/PO1 ]", "1 ]", "ACME/PO1", "[outbound   ACME/PO1 "},
      {"[outbound ACME/PO1]", "1/]", "PO1", "[outbound ACME/PO1"},
      {"maxsize =  12 ; note", "1=;#", "12", "maxsize =  12 "},
      {"maxsize 12", "1=;#", "", "maxsize 12"},
      {"x", "", "", "x"},
  };
  for (const auto& c : fields) {
    char line[64];
    std::strcpy(line, c.line);
    char field[64];
    CxeacDelimField(line, c.delims, field, sizeof field, 0);
    EXPECT_STREQ(field, c.field) << c.line;
    EXPECT_STREQ(line, c.rest) << c.line;
  }
  const char* cursor = " , a b ,,c,  ";
  std::vector<std::string> tokens;
  // Four bytes just hold "a b" and its terminator; blanks inside a token are kept, and empty
  // tokens are skipped.
  char token[4];
  while (CxeacNextToken(&cursor, ",", token, sizeof token, 0)) tokens.emplace_back(token);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a b", "c"}));
  char value[8];
  // Keys match without regard to case, and blanks around key and value are dropped; an entry at
  // the end is found without a closing separator.
  EXPECT_EQ(CxeacFindListEntry(" A : one ; b:two;", "a", value, sizeof value, ':', ';', 0), 1);
  EXPECT_STREQ(value, "one");
  EXPECT_EQ(CxeacFindListEntry("a:one;B :two", "b", value, sizeof value, ':', ';', 0), 1);
  EXPECT_STREQ(value, "two");
  EXPECT_EQ(CxeacFindListEntry("a:one;b:two", "c", value, sizeof value, ':', ';', 0), 0);
}

}  // namespace
