// The local-part escapes against their decoding over every host unit, the
// decoding of hand-written local parts, and the address-text appenders.
#include "inetconv/addrform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"

namespace {

std::vector<uint16_t> w(const std::u16string& s) {
  std::vector<uint16_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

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

std::string encode(const std::u16string& s, int keep = 0, size_t capacity = 4000, int* rc_r = nullptr) {
  std::vector<uint16_t> in = w(s);
  std::string out(capacity + 1, '\xff');
  const int rc = EncodeLocalChars(out.data(), in.data(), capacity, keep);
  if (rc_r) *rc_r = rc;
  return std::string(out.c_str());
}

TEST(AddrForm, EveryHostUnitComesBackThroughTheEscapes) {
  std::u16string all;
  for (uint32_t u = 1; u <= 0xFFFF; ++u) {
    const std::u16string one(1, static_cast<char16_t>(u));
    const std::string e = encode(one);
    for (char c : e) ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '@' && c != '"' && c != ' ') << u << " " << e;
    ASSERT_EQ(decode(e), one) << u << " " << e;
    all.push_back(static_cast<char16_t>(u));
  }
  // One text with every escape next to every other kind.
  EXPECT_EQ(decode(encode(all, 0, 400000)), all);
  const std::u16string mixed = u"a b#(),/:=\\_\"@;<>[]\u00e9\u1234\u0100#4\u0007z";
  EXPECT_EQ(decode(encode(mixed)), mixed);
}

TEST(AddrForm, EscapesAsWritten) {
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
  EXPECT_EQ(encode(u"ab/cd", 0, 4, &rc), "ab");  // an escape is written whole or not at all
  EXPECT_EQ(rc, ADDR_FORM_TOO_LONG);
  EXPECT_EQ(encode(u"abcd", 0, 4, &rc), "abcd");
  EXPECT_EQ(rc, ADDR_FORM_OK);
}

TEST(AddrForm, DecodingHandWrittenLocalParts) {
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
  uint16_t ch = 0;
  EXPECT_EQ(HexWordToChar("00fF", &ch), 0);
  EXPECT_EQ(ch, 0xFF);
  EXPECT_EQ(HexWordToChar("12g4", &ch), 1);
}

TEST(AddrForm, TheAppenders) {
  char text[300] = "pre.";
  const std::vector<uint16_t> parts = {'a', '.', 'b', 0, 'c', ' ', 'd', 0, 0};
  EXPECT_EQ(AppendForeignParts(text, parts.data(), 255, 0), ADDR_FORM_OK);
  EXPECT_STREQ(text, "pre.:a.b:c_d:");
  EXPECT_EQ(AppendForeignParts(text, nullptr, 255, 0), ADDR_FORM_MISSING);
  char small[16] = "";
  EXPECT_EQ(AppendForeignParts(small, parts.data(), 5, 0), ADDR_FORM_TOO_LONG);

  char host[300] = "user@";
  std::vector<uint16_t> alias = w(u"  mx.example  ");
  EXPECT_EQ(AppendHostWText(host, alias.data(), 255), ADDR_FORM_OK);
  EXPECT_STREQ(host, "user@mx.example");
  // Line ends or other controls never reach an RCPT line or a header.
  char quoted[300] = "";
  std::vector<uint16_t> evil = w(u"a@b.example\r\nRCPT TO:<x@y>\x7f");
  EXPECT_EQ(AppendHostWText(quoted, evil.data(), 255), ADDR_FORM_OK);
  EXPECT_STREQ(quoted, "a@b.example  RCPT TO:<x@y>");
  EXPECT_EQ(AppendHostWText(quoted, nullptr, 255), ADDR_FORM_MISSING);
  char tight[8] = "abc";
  std::vector<uint16_t> more = w(u"defgh");
  EXPECT_EQ(AppendHostWText(tight, more.data(), 5), ADDR_FORM_TOO_LONG);
  EXPECT_STREQ(tight, "abcde");
  char enc[300] = "x";
  std::vector<uint16_t> u = w(u"j smith");
  EXPECT_EQ(AppendHostWEncoded(enc, u.data(), 255, 0), ADDR_FORM_OK);
  EXPECT_STREQ(enc, "xj_smith");
  EXPECT_EQ(AppendHostWEncoded(enc, nullptr, 255, 0), ADDR_FORM_MISSING);
}

}  // namespace
