// Double-byte text: lead/trail tests, stepping and searching by characters
// (never splitting a two-byte character) and the code conversions.
#include <gtest/gtest.h>

#include "engine/dbcs.h"
#include "engine/strings.h"

namespace {

// Each pair is checked in both directions. The native code has its lead byte in the high half.
// 0x00B1 has no lead byte: it lies in the kana range 0xA1-0xDF, and type 26 converts it too. A
// result of 0 means no such code, which is also the answer for types that are not double-byte.
TEST(Dbcs, ConversionEdgeCases) {
  struct Case {
    int32_t type;
    uint16_t native, host;
  } cases[] = {
      {26, 0x8140, 0x2400}, {26, 0x889F, 0x2B5E}, {26, 0x00B1, 0x0B10}, {27, 0xB0A1, 0x5A5E},
      {27, 0xB1A1, 0x5B00}, {6, 0xB0A1, 0x8787},  {7, 0xA140, 0xA500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CxeDbcsNativeToHost(c.native, c.type), c.host) << c.type << " " << std::hex << c.native;
    EXPECT_EQ(CxeDbcsHostToNative(c.host, c.type), c.native) << c.type << " " << std::hex << c.host;
  }
  EXPECT_EQ(CxeDbcsNativeToHost(0xB0A0, 6), 0);  // trail below 0xA1
  for (int32_t other : {0, 14, 40}) {
    EXPECT_EQ(CxeDbcsNativeToHost(0x8140, other), 0);
    EXPECT_EQ(CxeDbcsHostToNative(0x2400, other), 0);
  }
}

// Tries all 65536 codes for each of the four types. As each valid code must come back unchanged,
// no two of them can share a host code.
TEST(Dbcs, EveryValidCodeComesBack) {
  for (int32_t type : {6, 7, 26, 27}) {
    int valid = 0;
    // The counter is wider than 16 bits because a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
      uint16_t host = CxeDbcsNativeToHost(static_cast<uint16_t>(code), type);
      if (!host) continue;
      ++valid;
      ASSERT_EQ(CxeDbcsHostToNative(host, type), code) << type << " " << std::hex << code;
    }
    // Without this a converter that always returned 0 would pass, since the loop above skips those
    // codes.
    EXPECT_GT(valid, 5000) << type;
  }
}

// Many bytes can be both lead and trail, such as 0x9F in type 26, so one byte does not tell where
// a character starts. The text has to be walked from its beginning.
TEST(Dbcs, LeadTrailAndKana) {
  struct Case {
    int32_t type;
    unsigned char byte;
    int lead, trail;
  } cases[] = {
      {6, 0x81, 1, 0},  {6, 0xA1, 1, 1},  {6, 0x40, 0, 0},  {7, 0x40, 0, 1},  {7, 0x7F, 0, 0},
      {26, 0x9F, 1, 1}, {26, 0xA0, 0, 1}, {26, 0xE0, 1, 1}, {26, 0xFD, 0, 0}, {26, 0x7F, 0, 0},
      {27, 0xA0, 0, 0}, {27, 0xFE, 1, 1}, {14, 0x81, 0, 0}, {14, 0xA1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CxeDbcsIsLead(c.byte, c.type), c.lead) << c.type << " " << int(c.byte);
    EXPECT_EQ(CxeDbcsIsTrail(c.byte, c.type), c.trail) << c.type << " " << int(c.byte);
  }
  // Here the lead is in the low byte, as when two bytes are read as a little-endian word. The
  // conversions above expect it in the high byte.
  EXPECT_EQ(CxeDbcsIsDouble(0x4081, 26), 1);  // lead 0x81 in the low byte
  EXPECT_EQ(CxeDbcsIsDouble(0x8140, 26), 0);
  EXPECT_EQ(CxeDbcsIsKana(0xA1), 1);
  EXPECT_EQ(CxeDbcsIsKana(0xDF), 1);
  EXPECT_EQ(CxeDbcsIsKana(0xE0), 0);
  EXPECT_EQ(CxeDbcsIsKana(0xA0), 0);
}

TEST(Dbcs, StepsByCharacters) {
  // Shift JIS: 0x95 0x5C is one character whose trail byte is '\'.
  const char sjis[] =
      "a\x95\x5C"
      "b\x81";
  EXPECT_EQ(CxeDbcsNextChar(sjis, 26), sjis + 1);
  EXPECT_EQ(CxeDbcsNextChar(sjis + 1, 26), sjis + 3);
  EXPECT_EQ(CxeDbcsNextChar(sjis + 4, 26), sjis + 5);  // lead before NUL stands alone
  // At the terminator the step stays in place, so a loop has to test for the end itself.
  EXPECT_EQ(CxeDbcsNextChar(sjis + 5, 26), sjis + 5);
  EXPECT_EQ(CxeDbcsNextChar(nullptr, 26), nullptr);
  EXPECT_EQ(CxeDbcsNextChar(sjis + 1, 14), sjis + 2);
  // The start of the text is passed in because stepping back needs it to tell a trail byte from a
  // character of its own. From offset 3 it goes back two bytes in type 26 and one in type 14.
  EXPECT_EQ(CxeDbcsPrevChar(sjis, sjis + 3, 26), sjis + 1);
  EXPECT_EQ(CxeDbcsPrevChar(sjis, sjis + 3, 14), sjis + 2);
  EXPECT_EQ(CxeDbcsPrevChar(sjis, sjis, 26), sjis);
  // The characters are a, the pair, b and the lone lead byte: four in type 26, but five bytes in
  // type 14.
  EXPECT_EQ(CxeDbcsStrLen(sjis, 26), 4u);
  EXPECT_EQ(CxeDbcsStrLen(sjis, 14), 5u);
  EXPECT_EQ(CxeDbcsStrLen("\xB0\xA1\xB1\xA1x", 27), 3u);
  EXPECT_EQ(CxeDbcsStrLen("", 27), 0u);
  EXPECT_EQ(CxeDbcsStrLen(nullptr, 27), 0u);
}

TEST(Dbcs, SearchesNeverMatchInsideACharacter) {
  // A path whose directory name ends in a two-byte character with trail '\'
  // and a '/' that really separates.
  const char path[] = "dir\x95\x5C/file\x95\x5C";
  // The byte at offset 4 is a backslash by value, but in type 26 it is the trail of the pair that
  // starts at 3. In type 14 it is a character and is found.
  EXPECT_EQ(CxeDbcsStrChr(path, '\\', 26), nullptr);
  EXPECT_EQ(CxeDbcsStrChr(path, '\\', 14), path + 4);
  EXPECT_EQ(CxeDbcsStrChr(path, '/', 26), path + 5);
  // A two-byte character is passed with its lead in the low byte, so 0x5C95 matches the bytes 95
  // 5C.
  EXPECT_EQ(CxeDbcsStrChr(path, 0x5C95, 26), path + 3);
  EXPECT_EQ(CxeDbcsStrRChr(path, 0x5C95, 26), path + 10);
  // Searching for 0 finds the terminator, as strchr does.
  EXPECT_EQ(CxeDbcsStrChr(path, 0, 26), path + sizeof path - 1);
  EXPECT_EQ(CxeDbcsStrRChr(path, 0, 26), path + sizeof path - 1);
  EXPECT_EQ(CxeDbcsStrRChr(path, '\\', 26), nullptr);
  EXPECT_EQ(CxeDbcsStrChr(nullptr, 'a', 26), nullptr);

  // The literals are split because a hex escape would otherwise swallow a following c or d. An
  // empty search text gives no match here, unlike strstr, which returns the start.
  struct Case {
    const char* text;
    const char* sub;
    int32_t type;
    int at;  // -1: none
  } cases[] = {
      {"ab\x95\x5C"
       "cd",
       "\x5C"
       "c",
       26, -1},  // would start on a trail byte
      {"ab\x95\x5C"
       "cd",
       "\x5C"
       "c",
       14, 3},
      {"ab\x95\x5C"
       "cd",
       "\x95\x5C", 26, 2},
      {"abc\x95", "c\x95\x5C", 26, -1},  // matches the end only in part
      {"abc", "", 26, -1},
      {"abcabc", "ca", 14, 2},
  };
  for (const auto& c : cases) {
    const char* got = CxeDbcsStrStr(c.text, c.sub, c.type);
    EXPECT_EQ(got ? static_cast<int>(got - c.text) : -1, c.at) << c.text << " / " << c.sub;
  }
  EXPECT_EQ(CxeDbcsStrStr(nullptr, "a", 26), nullptr);
  EXPECT_EQ(CxeDbcsStrStr("a", nullptr, 26), nullptr);
}

TEST(Languages, NumbersCodesAndDoubleByte) {
  EXPECT_EQ(CxeLanguageNumber("de"), 10);
  EXPECT_EQ(CxeLanguageNumber("DE"), 10);
  EXPECT_EQ(CxeLanguageNumber("tr"), 39);
  EXPECT_EQ(CxeLanguageNumber("xx"), CXE_LANG_NONE);
  EXPECT_EQ(CxeLanguageNumber(nullptr), CXE_LANG_NONE);
  EXPECT_EQ(CxeLanguageNumber("d"), CXE_LANG_NONE);
  char code[3] = "zz";
  // A number without a code leaves the buffer untouched, so the earlier "zz" must survive.
  CxeLanguageCode(CXE_LANG_NONE, code);
  EXPECT_STREQ(code, "zz");
  CxeLanguageCode(33, code);
  EXPECT_STREQ(code, "us");
  CxeLanguageCode(35, code);
  EXPECT_STREQ(code, "sl");
  // A null buffer is accepted; the call just has to return.
  CxeLanguageCode(26, nullptr);
  int rows = 0;
  // The table ends with a row numbered CXE_LANG_NONE. A new language goes before that row and
  // changes the count of 37.
  for (const CxeLanguageRow* r = CxeLanguageTable; r->number != CXE_LANG_NONE; ++r) ++rows;
  EXPECT_EQ(rows, 37);
  for (int32_t n = 0; n <= 40; ++n) EXPECT_EQ(CxeIsDbcsLanguage(n), n == 6 || n == 7 || n == 26 || n == 27) << n;
}

}  // namespace
