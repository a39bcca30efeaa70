// Encoded words of received header values: the RFC 2047 examples, charsets
// of the table, words that stay text, limits, short rooms and the 16-bit
// form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset_oracle.h"
#include "charset_test_util.h"
#include "inetconv/headerwords.h"

namespace {

using charset_test::utf8_of_host;

struct Options {
  CharsetId latin1 = CHARSET_NONE;
  CharsetId dbchar = CHARSET_NONE;
};

// A header value, a line at a time as the header step hands it over.
std::string decode(const std::vector<std::string>& pieces, Options opt = {}, QmRc* rc_r = nullptr,
                   uint16_t room = 2000) {
  WordDecodeState ws{};
  ws.init = 1;
  ws.iso88591Substitute = opt.latin1;
  ws.defaultCharset = opt.dbchar;
  std::string host;
  for (const std::string& piece : pieces) {
    size_t pos = 0;
    for (int guard = 0; pos < piece.size() && guard < 1000; ++guard) {
      std::string out(room, '\0');
      uint16_t len = static_cast<uint16_t>(piece.size() - pos);
      uint16_t r = room;
      const QmRc rc = DecodeHeaderText(&ws, reinterpret_cast<const unsigned char*>(piece.data() + pos), &len,
                                       reinterpret_cast<unsigned char*>(out.data()), &r);
      if (rc_r) *rc_r = rc;
      if (rc) return host;
      EXPECT_EQ(out[r], '\0');
      host.append(out, 0, r);
      pos += len;
    }
    EXPECT_EQ(pos, piece.size()) << "stalled";
  }
  return utf8_of_host(host);
}

TEST(HeaderWords, Rfc2047Examples) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"(=?ISO-8859-1?Q?a?=)"}, "(a)"},
      {{"(=?ISO-8859-1?Q?a?= b)"}, "(a b)"},
      {{"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)"}, "(ab)"},
      {{"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)"}, "(ab)"},
      {{"(=?ISO-8859-1?Q?a?=", "    =?ISO-8859-1?Q?b?=)"}, "(ab)"},
      {{"(=?ISO-8859-1?Q?a_b?=)"}, "(a b)"},
      {{"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)"}, "(a b)"},
      {{"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?=",
        " =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?="},
       "If you can read this you understand the example."},
      {{"Keld =?ISO-8859-1?Q?J=F8rn?= Simonsen"}, "Keld Jørn Simonsen"},
      {{"=?iso-8859-1?q?=E9t=E9?="}, "été"},
      // A word folded before plain text keeps the blank (regression).
      {{"=?ISO-8859-1?Q?Gr=FC=DFe?=", " aus K\xF6ln"}, "Grüße aus Köln"},
      {{"=?ISO-8859-1?Q?Gr=FC=DFe?=", " =?ISO-8859-1?Q?_aus?="}, "Grüße aus"},
      // Words that stay text.
      {{"=?ISO-8859-10?Q?a?= b"}, "=?ISO-8859-10?Q?a?= b"},
      {{"=?ISO-8859-1?X?a?= b"}, "=?ISO-8859-1?X?a?= b"},
      {{"=?ISO-8859-1?Q?a b?="}, "=?ISO-8859-1?Q?a b?="},
      {{"x =? y"}, "x =? y"},
      {{"=?UTF-8?B?w6k=?="}, "=?UTF-8?B?w6k=?="},
      {{"=?KOI8-R?B?8NLJ18XU?="}, "Привет"},
      {{"=?GB2312?B?1tDOxA==?="}, "中文"},  // read in GB2312 with no default set (regression)
      {{"=?BIG5?B?pKSk5Q==?="}, "中文"},
      {{"=?SHIFT_JIS?B?k/qWe4zq?="}, "日本語"},
      {{"=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="}, "日本語"},
      {{"=?EUC-KR?B?x9Gxub7u?="}, "한국어"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.pieces), c.want) << c.pieces[0];
}

TEST(HeaderWords, OptionsAndLimits) {
  // "ISO88591Is" = Windows-1251: ISO-8859-1 words read as Cyrillic.
  Options cyr{CHARSET_WINDOWS_1251, CHARSET_NONE};
  EXPECT_EQ(decode({"=?ISO-8859-1?Q?=CF=F0=E8=E2=E5=F2?="}, cyr), "Привет");
  EXPECT_EQ(decode({"=?ISO-8859-2?Q?=B3?="}, cyr), "ł");
  // Unlabelled 8-bit text after a word is read in the "DBChar822" default.
  Options sjis{CHARSET_NONE, CHARSET_SHIFT_JIS};
  EXPECT_EQ(decode({"=?US-ASCII?Q?a?= \x88\x9F"}, sjis), "a 亜");
  EXPECT_EQ(decode({"\x93\xFA\x96\x7B"}, sjis), "日本");

  // 88 characters between "=?" and "?=" decode; 89 stay text.
  const std::string head = "=?ISO-8859-1?Q?";  // 13 inside so far
  const std::string w88 = head + std::string(88 - 13, 'a') + "?=";
  const std::string w89 = head + std::string(89 - 13, 'a') + "?=";
  EXPECT_EQ(decode({w88}), std::string(75, 'a'));
  EXPECT_EQ(decode({w89}), w89);

  QmRc rc = 0;
  decode({"x =?ISO-8859-1?B?!!!!?="}, {}, &rc);
  EXPECT_EQ(rc, 0x6144);
  decode({"x =?ISO-8859-1?B?QQ?="}, {}, &rc);
  EXPECT_EQ(rc, 0x6144);
}

// With little room the call ends early and the next one goes on: the text
// joined from every room equals the text from one large room. A room below
// one word's host text still moves on (the word is cut, never stalls); a
// room must hold a TAB's 12 bytes and the NUL.
TEST(HeaderWords, ShortRoomContinues) {
  const std::vector<std::string> value = {
      "Re: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?= =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\tplain text \xE9",
      " =?KOI8-R?B?8NLJ18XU?= end"};
  const std::string whole = decode(value);
  for (uint16_t room : {40, 41, 47, 64, 100}) EXPECT_EQ(decode(value, {}, nullptr, room), whole) << room;
  for (uint16_t room : {13, 14, 20}) EXPECT_FALSE(decode(value, {}, nullptr, room).empty()) << room;
}

TEST(HeaderWords, WideDisplayNames) {
  // A display name that fills its 16-bit room whole (regression): six
  // characters and the 0 unit in 14 bytes.
  const std::string name = "=?ISO-8859-1?Q?J=F8rgen?=";
  WordDecodeState ws{};
  ws.init = 1;
  ws.iso88591Substitute = CHARSET_NONE;
  ws.defaultCharset = CHARSET_NONE;
  std::vector<uint16_t> out(7, 0xFFFF);
  uint16_t len = static_cast<uint16_t>(name.size());
  uint16_t room = 14;
  ASSERT_EQ(DecodeHeaderTextW(&ws, reinterpret_cast<const unsigned char*>(name.data()), &len, out.data(), &room),
            0);
  EXPECT_EQ(len, name.size());
  EXPECT_EQ(room, 12);
  EXPECT_EQ(CxHostToUtf8(out.data()), "Jørgen");
}

}  // namespace
