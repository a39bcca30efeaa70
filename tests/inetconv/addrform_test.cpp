// The local-part escapes against their decoding over every host unit, the
// decoding of hand-written local parts, the address-text appenders, and a
// host user's Internet address under the switches and the directory.
#include "inetconv/addrform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/addr.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "program_fixture.h"
#include "started_program.h"

namespace {

// Appends the closing zero that the host-text functions read up to. The vector owns the units, so
// callers keep it in a variable while they use data().
std::vector<uint16_t> w(const std::u16string& s) {
  std::vector<uint16_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// The buffer starts as zeros and has one unit for each byte of the local part plus one, on the
// rule that decoding never makes text longer. Reading stops at the first zero unit.
std::u16string decode(const std::string& local, int keep_underscore = 0) {
  std::vector<uint16_t> out(local.size() + 1);
  DecodeLocalChars(out.data(), local.c_str(), keep_underscore);
  std::u16string r;
  for (uint16_t c : out) {
    if (!c) break;
    r.push_back(static_cast<char16_t>(c));
  }
  return r;
}

// The capacity counts characters without the closing zero, so the buffer holds one more. It is
// filled with 0xFF beforehand: if the encoder left out the zero, those bytes would turn up in the
// returned text and fail the comparison.
std::string encode(const std::u16string& s, int keep = 0, size_t capacity = 4000, int* rc_r = nullptr) {
  std::vector<uint16_t> in = w(s);
  std::string out(capacity + 1, '\xff');
  const int rc = EncodeLocalChars(out.data(), in.data(), capacity, keep);
  if (rc_r) *rc_r = rc;
  return std::string(out.c_str());
}

TEST(AddrForm, EveryHostUnitComesBackThroughTheEscapes) {
  // Collects all 65535 units for one long round trip. The escapes in the rows below take at most
  // five characters, so 65535 * 5 = 327675 fits the capacity of 400000.
  std::u16string all;
  for (uint32_t u = 1; u <= 0xFFFF; ++u) {
    const std::u16string one(1, static_cast<char16_t>(u));
    // Each unit goes through alone first, so a failure names the exact unit. Zero is left out
    // because it ends a host text.
    const std::string e = encode(one);
    for (char c : e) ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '@' && c != '"' && c != ' ') << u << " " << e;
    ASSERT_EQ(decode(e), one) << u << " " << e;
    all.push_back(static_cast<char16_t>(u));
  }
  // One text with every escape next to every other kind.
  EXPECT_EQ(decode(encode(all, 0, 400000)), all);
  // The "#4" behind U+0100 is the hard spot: a literal "#" must become "#h#", or the digit after
  // it could be read as part of an escape.
  const std::u16string mixed = u"a b#(),/:=\\_\"@;<>[]\u00e9\u1234\u0100#4\u0007z";
  EXPECT_EQ(decode(encode(mixed)), mixed);
}

TEST(AddrForm, EscapesAsWritten) {
  // Three kinds of escape show here. Some characters have a letter, as "/" gives "#s#"; others are
  // three decimal digits between marks, as "@" is 64 and gives "#064#"; U+1234 is four hex digits
  // with no closing mark. A blank becomes "_", so a real "_" needs its own escape, "#u#". With
  // keep set, blank, "@" and U+00E9 pass as single bytes, but U+1234 is still escaped.
  const struct {
    std::u16string text;
    int keep;
    const char* want;
  } rows[] = {
      {u"j.smith", 0, "j.smith"},  {u"j smith/x", 0, "j_smith#s#x"}, {u"#()_,:=\\", 0, "#h##l##r##u##m##c##e##b#"},
      {u"a@b", 0, "a#064#b"},      {u"\"q\"", 0, "#034#q#034#"},     {u"\u00e9", 0, "#233#"},
      {u"x\u1234y", 0, "x#1234y"}, {u"a b@\u00e9", 1, "a b@\xe9"},   {u"\u1234", 1, "#1234"},
  };
  for (const auto& r : rows) EXPECT_EQ(encode(r.text, r.keep), r.want);
  int rc = 0;
  // With a capacity of 4, "ab" uses two characters and "#s#" would need three more, so the text
  // ends at "ab" and the "cd" behind it is dropped as well.
  EXPECT_EQ(encode(u"ab/cd", 0, 4, &rc), "ab");  // an escape is written whole or not at all
  EXPECT_EQ(rc, ADDR_FORM_TOO_LONG);
  // Exactly four characters fill the capacity without an error, since the closing zero is not
  // counted.
  EXPECT_EQ(encode(u"abcd", 0, 4, &rc), "abcd");
  EXPECT_EQ(rc, ADDR_FORM_OK);
}

TEST(AddrForm, DecodingHandWrittenLocalParts) {
  // Three decimal digits between marks keep only the low byte: 999 - 3 * 256 = 231. Four hex
  // digits of either case need no closing mark, so in "#1234#h#" the second "#" opens the next
  // escape. Whatever matches no escape, such as "#12#", "#zz#" or a lone "#", stays as literal
  // text.
  const struct {
    const char* local;
    int keep_underscore;
    std::u16string want;
  } rows[] = {
      {"#m#", 0, u","},
      {"#999#", 0, std::u16string(1, char16_t(231))},
      {"#zz#", 0, u"#zz#"},
      {"#1234#h#", 0, u"\u1234#"},
      {"#1234#l#", 0, u"\u1234("},
      {"#abcd", 0, u"\uabcd"},
      {"#ABCDx", 0, u"\uabcdx"},
      {"#12", 0, u"#12"},
      {"#12#", 0, u"#12#"},
      {"a_b", 0, u"a b"},
      {"a_b", 1, u"a_b"},
      {"#u#", 0, u"_"},
      {"#", 0, u"#"},
  };
  for (const auto& r : rows) EXPECT_EQ(decode(r.local, r.keep_underscore), r.want) << r.local;
  // Takes exactly the four hex digits in either case and answers 0; one character that is no hex
  // digit makes it answer 1.
  uint16_t ch = 0;
  EXPECT_EQ(HexWordToChar("00fF", &ch), 0);
  EXPECT_EQ(ch, 0xFF);
  EXPECT_EQ(HexWordToChar("12g4", &ch), 1);
}

TEST(AddrForm, TheAppenders) {
  char text[300] = "pre.";
  // A list of zero-terminated parts that ends with an empty part: "a.b", "c d", end. Each part is
  // written behind a ":" and one more ":" closes the list, with the blank encoded as "_".
  const std::vector<uint16_t> parts = {'a', '.', 'b', 0, 'c', ' ', 'd', 0, 0};
  EXPECT_EQ(AppendForeignParts(text, parts.data(), 255, 0), ADDR_FORM_OK);
  EXPECT_STREQ(text, "pre.:a.b:c_d:");
  // A null source is reported as missing, which callers can tell apart from a text that does not
  // fit.
  EXPECT_EQ(AppendForeignParts(text, nullptr, 255, 0), ADDR_FORM_MISSING);
  // The whole list would take nine characters, ":a.b:c_d:", against a limit of five.
  char small[16] = "";
  EXPECT_EQ(AppendForeignParts(small, parts.data(), 5, 0), ADDR_FORM_TOO_LONG);

  char host[300] = "user@";
  // Blanks at both ends are dropped, while the "user@" already in the buffer stays in front.
  std::vector<uint16_t> alias = w(u"  mx.example  ");
  EXPECT_EQ(AppendHostWText(host, alias.data(), 255), ADDR_FORM_OK);
  EXPECT_STREQ(host, "user@mx.example");
  // Line ends or other controls never reach an RCPT line or a header.
  char quoted[300] = "";
  // CR and LF each turn into one blank, which gives the two blanks in the middle of the result.
  // The 0x7F at the end also becomes a blank and is then trimmed away.
  std::vector<uint16_t> evil = w(u"a@b.example\r\nRCPT TO:<x@y>\x7f");
  EXPECT_EQ(AppendHostWText(quoted, evil.data(), 255), ADDR_FORM_OK);
  EXPECT_STREQ(quoted, "a@b.example  RCPT TO:<x@y>");
  EXPECT_EQ(AppendHostWText(quoted, nullptr, 255), ADDR_FORM_MISSING);
  // A host line end comes out as CR LF: its blanks are trimmed too.
  char ends[300] = "";
  std::vector<uint16_t> line_end = w(u"jo\u00cc");
  EXPECT_EQ(AppendHostWText(ends, line_end.data(), 255), ADDR_FORM_OK);
  EXPECT_STREQ(ends, "jo");
  // The limit covers the whole text and not just the added part: "abc" already uses three of the
  // five characters, so only "de" is added. Unlike an escape, plain text is cut at the limit and
  // the part that fits stays in the buffer.
  char tight[8] = "abc";
  std::vector<uint16_t> more = w(u"defgh");
  EXPECT_EQ(AppendHostWText(tight, more.data(), 5), ADDR_FORM_TOO_LONG);
  EXPECT_STREQ(tight, "abcde");
  // This appender runs the new text through the local-part escapes, so the blank becomes "_"; the
  // "x" already there is not touched.
  char enc[300] = "x";
  std::vector<uint16_t> u = w(u"j smith");
  EXPECT_EQ(AppendHostWEncoded(enc, u.data(), 255, 0), ADDR_FORM_OK);
  EXPECT_STREQ(enc, "xj_smith");
  EXPECT_EQ(AppendHostWEncoded(enc, nullptr, 255, 0), ADDR_FORM_MISSING);
}

}  // namespace

// ---- the forms of a host user's address, without directory questions ----

namespace {

// Makes a zero-terminated copy in host memory for a field of a CxeAddr. The callers never free it
// themselves: they hand it to the record and end with CxeAddrFree, so one copy must not be put
// into two fields.
uint16_t* h16(const std::u16string& s) {
  auto* p = static_cast<uint16_t*>(_QmmmAlloc((s.size() + 1) * sizeof(uint16_t)));
  for (size_t i = 0; i < s.size(); ++i) p[i] = s[i];
  p[s.size()] = 0;
  return p;
}

// Each line of the text is an addr-spec that python's address parser takes
// whole, with the same host part.
void expect_parsed_back(const std::string& lines) {
  // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/addrforms-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  // Latin-1 maps every byte to one character, so no byte can fail to decode. The host part is
  // compared behind the last "@", because a quoted local part may hold one too. A parse error or a
  // failed assert ends python with a nonzero status.
  const std::string cmd =
      std::string("/usr/bin/python3 -c \"import sys\nfrom email.headerregistry import Address\n") +
      "for l in open(sys.argv[1], encoding='latin-1').read().splitlines():\n" + "    a = Address(addr_spec=l)\n" +
      "    assert a.addr_spec.split('@')[-1] == l.split('@')[-1], l\n\" " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << lines;
  unlink(path);
}

// One switch setting and the address it should give. form() copies the four numbers into the agent
// record and does not read want, so callers that compare the result themselves pass nullptr there.
struct Form {
  uint16_t aql;
  uint16_t aqor;
  uint16_t qup;
  uint16_t fnsl;
  const char* want;
};

class SendAddrForms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.ready);
    // Fixes the gateway domain, so the expected addresses do not depend on the program's own
    // setup.
    std::snprintf(program_.agent()->internetDomain, AGENT_DOMAIN_ROOM, "%s", "gw.example");
  }
  // j.smith (John Smith) at po1 in dom1 under the switches.
  QmRc form(const Form& f, std::string* out_r, const std::u16string& user = u"j.smith", uint16_t flags = 0,
            bool names = true) {
    // The agent record outlives the call, so all four switches are written each time; otherwise a
    // row would inherit settings from the one before.
    AgentRecord* a = program_.agent();
    a->senderQualification = f.aql;
    a->addressOnRight = f.aqor;
    a->quotedNameForms = f.qup;
    a->nameForms = f.fnsl;
    CxeAddr addr;
    CxeAddrInit(&addr);
    addr.domain = h16(u"dom1");
    addr.postOffice = h16(u"po1");
    addr.userId = h16(user);
    addr.addrFlags = flags;
    // The name forms are built from these two attributes, given name first: "John" and "Smith"
    // give John_Smith or "John Smith".
    if (names) {
      addr.attributes[0] = h16(u"John");
      addr.attributes[1] = h16(u"Smith");
    }
    // Room for 255 characters and the closing zero. The buffer is copied out whatever the result
    // code, so the transform has to leave a terminated text even when it fails.
    char out[256];
    const QmRc rc = TransformSendAddrToSmtp(program_.ctx, &addr, out);
    *out_r = out;
    CxeAddrFree(&addr);
    return rc;
  }
  ProgramState program_;
};

TEST_F(SendAddrForms, TheSwitchesChooseTheForm) {
  // The first number picks how much goes in front of the user: nothing, the post office, or domain
  // and post office. The second moves those parts behind the "@" in reverse order, so dom1.po1
  // becomes po1.dom1. The third quotes the local part where names or qualifiers are in it, and a 2
  // in the fourth asks for the person's names.
  const Form rows[] = {
      {0, 0, 0, 0, "j.smith@gw.example"},
      {1, 0, 0, 0, "po1.j.smith@gw.example"},
      {2, 0, 0, 0, "dom1.po1.j.smith@gw.example"},
      {0, 1, 0, 0, "j.smith@gw.example"},
      {1, 1, 0, 0, "j.smith@po1.gw.example"},
      {2, 1, 0, 0, "j.smith@po1.dom1.gw.example"},
      {0, 0, 0, 2, "John_Smith@gw.example"},
      {0, 0, 1, 2, "\"John Smith\"@gw.example"},
      {1, 0, 0, 2, "po1.j.smith@gw.example"},  // names only for the user-only form
      {2, 0, 1, 0, "\"dom1.po1.j.smith\"@gw.example"},
      {0, 1, 1, 2, "\"John Smith\"@gw.example"},
  };
  // Gathers the addresses so that python is started once for the whole test.
  std::string all;
  for (const Form& f : rows) {
    std::string out;
    EXPECT_EQ(form(f, &out), 0) << f.want;
    EXPECT_EQ(out, f.want);
    all += out + "\n";
  }
  for (const char* user : {"j smith/x", "a@b;c<d>", "#()_,:=\\", "a\"q\"b", "\u00e9\u1234"}) {
    for (uint16_t aql = 0; aql < 3; ++aql) {
      // The three bits stand for three switches: bit 0 addressOnRight, bit 1 quotedNameForms, bit
      // 2 nameForms as 0 or 2. For example, bits 6 gives 0, 1 and 2.
      for (uint16_t bits = 0; bits < 8; ++bits) {
        std::string out;
        const std::u16string u(user, user + std::strlen(user));
        // These ids are there to test the syntax of what comes out, so a setting that answers an
        // error is passed over and adds nothing to the list.
        if (form({aql, uint16_t(bits & 1), uint16_t(bits >> 1 & 1), uint16_t(bits & 4 ? 2 : 0), nullptr}, &out, u))
          continue;
        EXPECT_LE(out.size(), 255u);
        all += out + "\n";
      }
    }
  }
  // Every form is an address an Internet mail parser takes as it is.
  expect_parsed_back(all);
}

TEST_F(SendAddrForms, AliasesAndTheLinksHostPart) {
  AgentRecord* a = program_.agent();
  // The fullest qualification, so that a row where an alias shortens the local part differs
  // visibly from the plain dom1.po1.j.smith.
  a->senderQualification = 2;
  // A user alias holding "@" or "!" is taken as a complete address and gets no host part. Any
  // other user alias is followed by the link's host if there is one, else by the gateway domain. A
  // post office alias becomes the host itself and leaves the bare user id in front, even under
  // qualification 2.
  const struct {
    const char16_t* userAlias;
    const char16_t* poAlias;
    const char16_t* link;
    const char* want;
  } rows[] = {
      {u"Jo.Alias", nullptr, nullptr, "Jo.Alias@gw.example"},
      {u"jo@elsewhere.example", nullptr, nullptr, "jo@elsewhere.example"},
      {u"host!jo", nullptr, nullptr, "host!jo"},
      {u"Jo.Alias", nullptr, u"link.example", "Jo.Alias@link.example"},
      {u"Jo.Alias", u"po.example", nullptr, "Jo.Alias@gw.example"},  // the user alias wins
      {nullptr, u"po.example", nullptr, "j.smith@po.example"},
      {nullptr, nullptr, u"link.example", "dom1.po1.j.smith@link.example"},
      {u" jo\r\nRCPT TO:<x@y>", nullptr, nullptr, "jo  RCPT TO:<x@y>"},
  };
  for (const auto& r : rows) {
    CxeAddr addr;
    CxeAddrInit(&addr);
    addr.domain = h16(u"dom1");
    addr.postOffice = h16(u"po1");
    addr.userId = h16(u"j.smith");
    // Fields without a value stay as CxeAddrInit left them, which is how a row says that there is
    // no such alias.
    if (r.userAlias) addr.userForeignName = h16(r.userAlias);
    if (r.poAlias) addr.poForeignName = h16(r.poAlias);
    if (r.link) addr.linkForeignId = h16(r.link);
    char out[256];
    EXPECT_EQ(TransformSendAddrToSmtp(program_.ctx, &addr, out), 0) << r.want;
    EXPECT_STREQ(out, r.want);
    CxeAddrFree(&addr);
  }
}

TEST_F(SendAddrForms, EscapesQuotedIdsAndLimits) {
  std::string out;
  EXPECT_EQ(form({0, 0, 0, 0, nullptr}, &out, u"j smith/x"), 0);
  EXPECT_EQ(out, "j_smith#s#x@gw.example");
  EXPECT_EQ(form({0, 0, 0, 0, nullptr}, &out, u"a\u1234b"), 0);
  EXPECT_EQ(out, "a#1234b@gw.example");
  // The quotes around the id mark it as a finished address: they are taken off, and neither the
  // qualifiers of setting 2 nor a domain is added.
  EXPECT_EQ(form({2, 0, 0, 0, nullptr}, &out, u"\"jo@ext.example\""), 0);
  EXPECT_EQ(out, "jo@ext.example");  // as it stands, no gateway domain
  // The id is "a\"b\\c" with its quotes. Each backslash pair gives one character, leaving a"b\c;
  // with no "@" in it the gateway domain follows, but still no qualifiers.
  EXPECT_EQ(form({2, 1, 0, 0, nullptr}, &out, u"\"a\\\"b\\\\c\""), 0);
  EXPECT_EQ(out, "a\"b\\c@gw.example");
  // 300 characters cannot fit into 255, so the address is refused as undeliverable and not cut
  // short; the buffer must still hold a text within its limit.
  EXPECT_EQ(form({0, 0, 0, 0, nullptr}, &out, std::u16string(300, u'u')), CX_UNDELIVERABLE);
  EXPECT_LE(out.size(), 255u);
  // The plain flag keeps the full form whatever the switches say.
  EXPECT_EQ(form({0, 1, 1, 2, nullptr}, &out, u"j.smith", ADDR_FLAG_PLAIN), 0);
  EXPECT_EQ(out, "dom1.po1.j.smith@gw.example");
}

}  // namespace

// ---- the shortest unique form, over a fixture directory ----

namespace {

// The cases differ in what is unique: "uniq" is listed once, "twice" under both post offices, and
// same1 and same2 have different ids but the same two names.
constexpr const char* UNIQUE_FIXTURE = R"(
record 204 50035="DEMO" 50062="PO2" 50168=1
record 205 50035="DEMO" 50062="PO1" 50073="uniq" 50075=6 50091="Una" 50093="Que"
record 205 50035="DEMO" 50062="PO1" 50073="twice" 50075=6
record 205 50035="DEMO" 50062="PO2" 50073="twice" 50075=6
record 205 50035="DEMO" 50062="PO1" 50073="same1" 50075=6 50091="Sam" 50093="Same"
record 205 50035="DEMO" 50062="PO1" 50073="same2" 50075=6 50091="Sam" 50093="Same"
)";

// The edited host folder is made once for the suite, while program_ is a member and so starts anew
// for each test. Switches changed in one test therefore do not reach the next.
class ShortestUniqueForm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DemoHost host;
    ASSERT_TRUE(make_edited_demo_host("/tmp/addrform-XXXXXX", {}, UNIQUE_FIXTURE, &host));
    root_ = host.root;
    gateway_ = host.gateway;
  }
  static void TearDownTestSuite() {
    (void)std::system(("rm -rf " + root_).c_str());  // this test's own folder
  }
  void SetUp() override { ASSERT_EQ(program_.start(gateway_, {"/aql=3"}), 0); }
  QmRc form(const std::u16string& po, const std::u16string& user, bool names, std::string* out_r) {
    CxeAddr addr;
    CxeAddrInit(&addr);
    addr.domain = h16(u"DEMO");
    addr.postOffice = h16(po);
    addr.userId = h16(user);
    if (names) {
      // The names have to match the directory records above, since the lookup decides whether they
      // belong to one user only.
      addr.attributes[0] = h16(user == u"uniq" ? u"Una" : u"Sam");
      addr.attributes[1] = h16(user == u"uniq" ? u"Que" : u"Same");
    }
    char out[256];
    const QmRc rc = TransformSendAddrToSmtp(program_.ctx, &addr, out);
    *out_r = out;
    CxeAddrFree(&addr);
    return rc;
  }

  // Static because SetUpTestSuite runs before a fixture object exists.
  static std::string root_, gateway_;
  StartedProgram program_;
};

std::string ShortestUniqueForm::root_;
std::string ShortestUniqueForm::gateway_;

TEST_F(ShortestUniqueForm, TheDirectoryDecidesHowMuchTheLocalPartCarries) {
  AgentRecord* a = program_.agent();
  // Makes sure the /aql=3 from the start reached the agent record; the rows below mean nothing
  // under another setting.
  ASSERT_EQ(a->senderQualification, 3);
  // The local part grows until the directory finds it unique. "uniq" stands alone; "twice" exists
  // in two post offices and needs PO1 in front; "nobody" has no record here and gets all three
  // parts. Sam Same fits two users, so the names are given up, and the id same1 is enough.
  const struct {
    uint16_t fnsl;
    const char16_t* po;
    const char16_t* user;
    bool names;
    const char* want;
  } rows[] = {
      {0, u"PO1", u"uniq", false, "uniq@demo.example"},
      {0, u"PO1", u"twice", false, "PO1.twice@demo.example"},
      {2, u"PO1", u"uniq", true, "Una_Que@demo.example"},
      {2, u"PO1", u"same1", true, "same1@demo.example"},  // the names are not unique: the user id
      {0, u"PO9", u"nobody", false, "DEMO.PO9.nobody@demo.example"},
  };
  for (const auto& r : rows) {
    a->nameForms = r.fnsl;
    std::string out;
    EXPECT_EQ(form(r.po, r.user, r.names, &out), 0) << r.want;
    EXPECT_EQ(out, r.want);
  }
}

// Every switch setting over the fixture's users, aliases and hard cases:
// each address fits and is one that python's parser takes back.
TEST_F(ShortestUniqueForm, EverySwitchSettingGivesAnInternetAddress) {
  AgentRecord* a = program_.agent();
  // Twelve users under 4 * 8 settings make 384 addresses, all checked by a single python run.
  const struct {
    const char16_t* po;
    const char16_t* user;
    bool names;
    const char16_t* userAlias;
    const char16_t* poAlias;
    const char16_t* link;
  } users[] = {
      {u"PO1", u"uniq", true, nullptr, nullptr, nullptr},
      {u"PO1", u"twice", false, nullptr, nullptr, nullptr},
      {u"PO2", u"twice", false, nullptr, nullptr, nullptr},
      {u"PO1", u"same1", true, nullptr, nullptr, nullptr},
      {u"PO9", u"nobody", false, nullptr, nullptr, nullptr},
      {u"PO1", u"j smith/x", false, nullptr, nullptr, nullptr},
      {u"PO1", u"a\u1234b", false, nullptr, nullptr, nullptr},
      {u"PO1", u"\"jo@ext.example\"", false, nullptr, nullptr, nullptr},
      {u"PO1", u"uniq", true, u"una@ext.example", nullptr, nullptr},
      {u"PO1", u"uniq", true, u"Una.Alias", nullptr, u"link.example"},
      {u"PO1", u"twice", false, nullptr, u"po.example", nullptr},
      {u"PO2", u"twice", false, nullptr, nullptr, u"link.example"},
  };
  std::string all;
  for (uint16_t aql = 0; aql <= 3; ++aql) {
    for (uint16_t bits = 0; bits < 8; ++bits) {
      a->senderQualification = aql;
      a->addressOnRight = bits & 1;
      a->quotedNameForms = bits >> 1 & 1;
      a->nameForms = bits & 4 ? 2 : 0;
      for (const auto& u : users) {
        CxeAddr addr;
        CxeAddrInit(&addr);
        addr.domain = h16(u"DEMO");
        addr.postOffice = h16(u.po);
        addr.userId = h16(u.user);
        if (u.names) {
          // Compared as strings, because comparing the two pointers would compare addresses and
          // not the text.
          addr.attributes[0] = h16(std::u16string(u.user) == u"uniq" ? u"Una" : u"Sam");
          addr.attributes[1] = h16(std::u16string(u.user) == u"uniq" ? u"Que" : u"Same");
        }
        if (u.userAlias) addr.userForeignName = h16(u.userAlias);
        if (u.poAlias) addr.poForeignName = h16(u.poAlias);
        if (u.link) addr.linkForeignId = h16(u.link);
        char out[256];
        // No setting may refuse one of these users, unlike the loop in the earlier fixture, which
        // skips errors.
        EXPECT_EQ(TransformSendAddrToSmtp(program_.ctx, &addr, out), 0) << aql << " " << bits;
        EXPECT_LE(std::strlen(out), 255u);
        all += std::string(out) + "\n";
        CxeAddrFree(&addr);
      }
    }
  }
  expect_parsed_back(all);
  // The unique form is the one that asks the directory, so the overlong id is tried under it. The
  // other three switches keep the values of the last round, all of them on.
  a->senderQualification = 3;
  std::string out;
  EXPECT_EQ(form(u"PO1", std::u16string(300, u'u'), false, &out), CX_UNDELIVERABLE);
  EXPECT_LE(out.size(), 255u);
}

}  // namespace
