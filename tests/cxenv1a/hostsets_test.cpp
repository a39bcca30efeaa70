// The host character table and the native code pages, held against a hand
// list of the fixed host characters and against iconv as the oracle.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"

namespace {

// Decodes native bytes with iconv: the single BMP code point, or 0.
uint16_t iconv_decode(const char* codepage, const unsigned char* in, size_t n) {
  iconv_t cd = iconv_open("UTF-16LE", codepage);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0xFFFF;
  char ib[2], ob[8];
  std::memcpy(ib, in, n);
  char *ip = ib, *op = ob;
  size_t il = n, ol = sizeof ob;
  const size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0 || sizeof ob - ol != 2) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(ob[0]) | (static_cast<unsigned char>(ob[1]) << 8));
}

std::u16string u16(const char* utf8) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8);
  while (*s) {
    uint32_t c;
    if (*s < 0x80) {
      c = *s++;
    } else if (*s < 0xE0) {
      c = ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
      s += 2;
    } else {
      c = ((s[0] & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
      s += 3;
    }
    out += static_cast<char16_t>(c);
  }
  return out;
}

struct PinRow {
  unsigned set;
  unsigned first;     // index of the first character
  const char* chars;  // consecutive indexes from `first`; '~' skips one
};

// Fixed host characters, written out by hand from the base code-page tables
// and the single-byte conversion rows (not read from the generated table).
const PinRow PINS[] = {
    {1, 2, "˜"},
    {1, 4, "\u00AD"},
    {1, 6, "´¨"},
    {1, 17, "¸"},
    {1, 19, "ˆ"},
    {1, 21, "¯"},
    {1, 23, "ß"},
    {1, 26, "ÁáÂâÄäÀàÅåÆæÇçÉéÊêËëÈèÍíÎîÏïÌìÑñÓóÔôÖöÒòÚúÛûÜüÙùŸÿÃã"},
    {1, 80, "ØøÕõÝýÐðÞþ"},
    {1, 166, "Œœ"},
    {1, 174, "Ś"},
    {1, 176, "Šš"},
    {4, 0, "•○■·~¶§¡¿«»£¥₧ƒªº½¼¢²ⁿ®©¤¾³~’‘~”“–—‹›"},
    {4, 39, "†‡™"},
    {4, 56, "…"},
    {4, 62, "‚„"},
    {4, 75, "‰"},
    {4, 78, "¹"},
    {5, 0, "♥♦♣♠♂♀☼☺☻♪♫▬⌂‼~↨⌐∟◘◙"},
    {6, 1, "±≤≥"},
    {6, 8, "÷"},
    {6, 13, "≈≡~∩"},
    {6, 19, "∞¬→←↑↓↔↕►◄▲▼∙"},
    {6, 36, "°"},
    {6, 39, "×"},
    {7, 0, "⌠⌡"},
    {7, 4, "√"},
    {8, 1, "α"},
    {8, 6, "Γ"},
    {8, 9, "δ"},
    {8, 11, "ε"},
    {8, 16, "Θ"},
    {8, 25, "μ"},
    {8, 33, "π"},
    {8, 36, "Σσ"},
    {8, 41, "τ"},
    {8, 44, "Φφ"},
    {8, 50, "Ω"},
    {8, 83, "΄"},
    {8, 85, "΅"},
    {8, 162, "ΐ"},
    {8, 183, "ΰ"},
    {13, 38, "،؛؟"},
};

class HostSets : public ::testing::Test {
 protected:
  void SetUp() override { CxenvSetNativeLanguage(CX_LANG_US); }
};

TEST_F(HostSets, EveryFixedCharacterHolds) {
  for (const PinRow& r : PINS) {
    const std::u16string s = u16(r.chars);
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == u'~') continue;
      const uint16_t host = static_cast<uint16_t>((r.set << 8) | (r.first + k));
      SCOPED_TRACE(testing::Message() << "host " << std::hex << host);
      EXPECT_EQ(CxHostCharToUnicode(host), s[k]);
      EXPECT_EQ(CxHostCharFromUnicode(s[k]), host);
    }
  }
}

TEST_F(HostSets, BoxDrawingsAndHalfWidthKatakanaAreComplete) {
  for (unsigned i = 0; i < 48; ++i) {
    const unsigned char b = static_cast<unsigned char>(176 + i);
    EXPECT_EQ(CxHostCharToUnicode(static_cast<uint16_t>(0x0300 | i)), iconv_decode("CP437", &b, 1)) << i;
  }
  EXPECT_EQ(CxHostCharToUnicode(0x0330), 0);
  for (unsigned i = 0; i < 63; ++i) {
    const unsigned char b = static_cast<unsigned char>(0xA1 + i);
    EXPECT_EQ(CxHostCharToUnicode(static_cast<uint16_t>(0x0B00 | i)), iconv_decode("CP932", &b, 1)) << i;
  }
  EXPECT_EQ(CxHostCharToUnicode(0x0B3F), 0);
}

TEST_F(HostSets, SymbolSetsHoldExactlyThePinnedIsoSymbols) {
  // The outbound lists of sets 4 and 6 have 24 and 6 entries: only that many
  // of their characters may occur in ISO-8859-1..9.
  std::set<uint16_t> iso;
  for (int part = 1; part <= 9; ++part) {
    const std::string name = "ISO-8859-" + std::to_string(part);
    for (unsigned b = 0xA0; b < 0x100; ++b) {
      const unsigned char c = static_cast<unsigned char>(b);
      if (const uint16_t u = iconv_decode(name.c_str(), &c, 1)) iso.insert(u);
    }
  }
  for (auto [set, expected] : {std::pair{4u, 24}, std::pair{6u, 6}}) {
    std::set<uint16_t> found;
    for (unsigned i = 0; i < 256; ++i) {
      const uint16_t u = CxHostCharToUnicode(static_cast<uint16_t>((set << 8) | i));
      if (u && iso.count(u)) found.insert(u);
    }
    EXPECT_EQ(static_cast<int>(found.size()), expected) << "set " << set;
  }
}

TEST_F(HostSets, DoubleHomesDecodeAndPickTheCanonicalHome) {
  struct Case {
    uint16_t cp, canonical, other, other_decodes;
  } cases[] = {
      {0x00B0, 0x0624, 0x010E, 0x02DA},  // degree; the ring above borrows its place
      {0x00B7, 0x0403, 0x0620, 0x00B7},  // middle dot
      {0x00AD, 0x0104, 0x044D, 0x00AD},  // soft hyphen
      {0x00A8, 0x0107, 0x0854, 0x00A8},  // diaeresis
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CxHostCharFromUnicode(c.cp), c.canonical) << std::hex << c.cp;
    EXPECT_EQ(CxHostCharToUnicode(c.canonical), c.cp);
    EXPECT_EQ(CxHostCharToUnicode(c.other), c.other_decodes);
  }
  EXPECT_EQ(CxHostCharFromUnicode(0x00B5), 0x0819);  // micro sign -> Greek mu
}

TEST_F(HostSets, SingleByteNativeRoundTripsEveryByte) {
  // Bytes that may not come back: the terminator, C1 controls, bytes the
  // page leaves undefined, and the few symbols with no host home.
  const std::set<uint16_t> no_home = {0x00A6, 0x20AC, 0x20AF, 0x037A, 0x2015, 0x2017, 0x200E, 0x200F, 0x00A0};
  // A language for each part that native text can be in (no language uses part 3).
  const int lang_of_part[10] = {0, 14, 30, 0, 35, 34, 2, 20, 21, 39};
  for (int part = 1; part <= 9; ++part) {
    if (part == 3) continue;
    CxenvSetNativeLanguage(lang_of_part[part]);
    ASSERT_EQ(CxenvSingleBytePart(lang_of_part[part]), part);
    const std::string name = "ISO-8859-" + std::to_string(part);
    int round_trips = 0;
    for (unsigned b = 1; b < 0x100; ++b) {
      const unsigned char c = static_cast<unsigned char>(b);
      const uint16_t u = iconv_decode(name.c_str(), &c, 1);
      const uint16_t host = QmCh6Getqm(static_cast<uint16_t>(b));
      SCOPED_TRACE(testing::Message() << name << " byte " << std::hex << b);
      if (b >= 0x80 && b < 0xA0) {
        EXPECT_EQ(host, 0);
        continue;
      }
      if (u == 0 || no_home.count(u)) continue;
      ASSERT_NE(host, 0);
      EXPECT_EQ(CxHostCharToUnicode(host) == u || (u == 0xB5 && host == 0x0819), true);
      EXPECT_EQ(QmCh6Getnative(host), b);
      ++round_trips;
    }
    EXPECT_GT(round_trips, 90) << name;
  }
}

struct DbcsPage {
  int lang;
  const char* iconv_name;
  int decodable_at_least;
};

TEST_F(HostSets, DoubleByteCodesMatchTheArithmeticAndIconv) {
  const DbcsPage pages[] = {{26, "CP932", 9000}, {6, "GBK", 10000}, {7, "CP950", 13000}, {27, "EUC-KR", 8000}};
  for (const DbcsPage& p : pages) {
    CxenvSetNativeLanguage(p.lang);
    int decodable = 0;
    for (unsigned l = 0x81; l <= 0xFE; ++l) {
      if (!CxDbcsIsLead(static_cast<uint8_t>(l), p.lang)) continue;
      for (unsigned t = 0x40; t <= 0xFE; ++t) {
        if (!CxDbcsIsTrail(static_cast<uint8_t>(t), p.lang)) continue;
        const uint16_t native = static_cast<uint16_t>((l << 8) | t);
        const uint16_t host = CxDbcsNativeToHost(native, p.lang);
        ASSERT_NE(host, 0) << std::hex << native;
        ASSERT_EQ(CxDbcsHostToNative(host, p.lang), native);
        ASSERT_EQ(QmCh6Getqm(native), host);
        const unsigned char in[2] = {static_cast<unsigned char>(l), static_cast<unsigned char>(t)};
        const uint16_t u = iconv_decode(p.iconv_name, in, 2);
        ASSERT_EQ(CxHostCharToUnicode(host, p.lang), u) << p.iconv_name << " " << std::hex << native;
        if (u) ++decodable;
      }
    }
    EXPECT_GE(decodable, p.decodable_at_least) << p.iconv_name;
    // Every host code the arithmetic accepts lies in the image: no host code
    // produces a native code that does not lead back to it.
    for (uint32_t h = 0x0100; h <= 0xFFFF; ++h) {
      const uint16_t n = CxDbcsHostToNative(static_cast<uint16_t>(h), p.lang);
      if (n) {
        ASSERT_EQ(CxDbcsNativeToHost(n, p.lang), h) << p.iconv_name << " " << std::hex << h;
      }
    }
  }
}

TEST(HostDbcs, FixedCodesAndOtherTypes) {
  struct Case {
    int type;
    uint16_t native, host;
  } cases[] = {
      {26, 0x8140, 0x2400}, {26, 0x889F, 0x2B5E}, {26, 0x00B1, 0x0B10}, {27, 0xB0A1, 0x5A5E}, {27, 0xB1A1, 0x5B00},
      {6, 0xB0A1, 0x8787},  {7, 0xA140, 0xA500},  {26, 0xF040, 0x2BBC}, {6, 0x81A1, 0x2BBC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CxDbcsNativeToHost(c.native, c.type), c.host) << std::hex << c.native;
    EXPECT_EQ(CxDbcsHostToNative(c.host, c.type), c.native) << std::hex << c.host;
  }
  EXPECT_EQ(CxDbcsNativeToHost(0xB040, 6), 0);   // trail below A1
  EXPECT_EQ(CxDbcsHostToNative(0x0B3F, 26), 0);  // beyond the katakana row
  for (int type : {0, 14, 40}) {
    EXPECT_EQ(CxDbcsIsLead(0x88, type), 0);
    EXPECT_EQ(CxDbcsNativeToHost(0x889F, type), 0);
    EXPECT_EQ(CxDbcsHostToNative(0x2B5E, type), 0);
  }
}

TEST(HostDbcs, SharedExtensionAreaDecodesInTheLanguageInContext) {
  EXPECT_EQ(CxHostCharToUnicode(0x2BBC, 26), 0xE000);  // CP932 F040, user area
  EXPECT_EQ(CxHostCharToUnicode(0x2BBC, 6), 0x4EED);   // GBK 81A1
  CxenvSetNativeLanguage(6);
  EXPECT_EQ(CxHostCharToUnicode(0x2BBC), 0x4EED);
  CxenvSetNativeLanguage(27);
  EXPECT_EQ(CxHostCharToUnicode(0x2BBC), 0xE000);  // Korean has no such area: Japanese
  // Another language's character has no native code in the process page.
  EXPECT_EQ(QmCh6Getnative(0x2B5E), 0);
  EXPECT_EQ(QmCh6Getnative(0x5A5E), 0xB0A1);
  CxenvSetNativeLanguage(CX_LANG_US);
}

}  // namespace
