// The character-set table: name look-up with aliases and the ISO-8859-1
// substitute, MIME names into bounded buffers, the two language maps, and
// every MIME name known to the system's iconv.
#include "inetconv/charset_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "cxenv1a/qmmem.h"

namespace {

// The substitute counts only when the name resolves to ISO-8859-1: "ISO-8859-1" with Windows-1251
// gives Windows-1251, while "ISO-8859-2" keeps its own id and a null name stays CHARSET_NONE.
// Passing CHARSET_NONE as substitute turns the exchange off, so "iso-8859-1" then gives ISO-8859-1
// itself.
TEST(CharsetTable, NamesToIds) {
  struct Case {
    const char* name;
    CharsetId substitute;
    CharsetId want;
  } cases[] = {
      {"iso-8859-1", CHARSET_NONE, CHARSET_ISO_8859_1},
      {"ks_c_5601", CHARSET_NONE, CHARSET_EUC_KR},
      {"KSC5601", CHARSET_NONE, CHARSET_EUC_KR},
      {"cn-gb", CHARSET_NONE, CHARSET_GB2312},
      {"CN-Big5", CHARSET_NONE, CHARSET_BIG5},
      {"windows-1251", CHARSET_NONE, CHARSET_WINDOWS_1251},
      {"Shift_JIS", CHARSET_NONE, CHARSET_SHIFT_JIS},
      {"ISO-8859-10", CHARSET_NONE, CHARSET_NONE},
      {nullptr, CHARSET_NONE, CHARSET_NONE},
      {nullptr, CHARSET_WINDOWS_1251, CHARSET_NONE},
      {"", CHARSET_NONE, CHARSET_NONE},
      // Whole names only: a prefix or a longer name is no match.
      {"ISO-8859", CHARSET_NONE, CHARSET_NONE},
      {"ISO-2022-CN-EXTRA", CHARSET_NONE, CHARSET_NONE},
      {"ISO-2022-CN-EXT", CHARSET_NONE, CHARSET_ISO_2022_CN_EXT},
      // Case folding is ASCII only: a Latin-1 byte does not fold.
      {"\xC9UC-KR", CHARSET_NONE, CHARSET_NONE},
      {"ISO-8859-1", CHARSET_WINDOWS_1251, CHARSET_WINDOWS_1251},
      {"iso-8859-1", CHARSET_WINDOWS_1251, CHARSET_WINDOWS_1251},
      {"ISO-8859-2", CHARSET_WINDOWS_1251, CHARSET_ISO_8859_2},
      {"ISO-8859-1", CHARSET_ISO_8859_1, CHARSET_ISO_8859_1},
      // A substitute without a row stands for no known set.
      {"ISO-8859-1", static_cast<CharsetId>(30), CHARSET_NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharsetIdFromName(c.name, c.substitute), c.want)
        << (c.name ? c.name : "(null)") << " substitute " << c.substitute;
  }
}

// The size must cover the name and its terminator. "ISO-8859-1" has ten characters, so size 10
// fails and size 11 succeeds. A failure returns 1 and leaves an empty string, not a shortened
// name, which would be a different and possibly valid charset name.
TEST(CharsetTable, MimeNamesIntoBuffers) {
  struct Case {
    CharsetId id;
    size_t size;
    int want_rc;
    const char* want;
  } cases[] = {
      {CHARSET_GB2312, 64, 0, "GB2312"},
      {CHARSET_BIG5, 64, 0, "BIG5"},
      {CHARSET_EUC_KR, 64, 0, "EUC-KR"},
      {CHARSET_WINDOWS_1251, 64, 0, "Windows-1251"},
      {CHARSET_NONE, 64, 1, ""},
      {static_cast<CharsetId>(99), 64, 1, ""},
      {CHARSET_ISO_8859_1, 5, 1, ""},
      {CHARSET_ISO_8859_1, 10, 1, ""},
      {CHARSET_ISO_8859_1, 11, 0, "ISO-8859-1"},
  };
  for (const Case& c : cases) {
    // One byte more than the largest size in the table, so that buf[c.size] is a valid guard byte
    // in each row.
    char buf[65];
    // The fill makes an untouched byte differ from a written terminator; the guard check below
    // depends on it.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CharsetNameOf(buf, c.size, c.id), c.want_rc) << c.id << " in " << c.size;
    EXPECT_STREQ(buf, c.want) << c.id << " in " << c.size;
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer for " << c.id;
  }
  // A zero-size buffer is left untouched.
  char one = 'x';
  // With size 0 there is no room even for the terminator, so the call reports failure without the
  // empty string that the failing rows above get.
  EXPECT_EQ(CharsetNameOf(&one, 0, CHARSET_US_ASCII), 1);
  EXPECT_EQ(one, 'x');

  // The duplicate belongs to the caller and goes back through _QmmmFree. An id without a name
  // yields null instead of an empty string.
  char* dup = CharsetNameDup(CHARSET_SHIFT_JIS);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "SHIFT_JIS");
  _QmmmFree(dup);
  EXPECT_EQ(CharsetNameDup(CHARSET_NONE), nullptr);
}

// Ids run without a gap from 0 to just below CHARSET_NONE, so a new id needs a table row with a
// name that fits 32 bytes. The look-up passes CHARSET_NONE as substitute, or ISO-8859-1 would not
// come back as itself.
TEST(CharsetTable, EveryIdRoundTripsThroughItsMimeName) {
  for (uint16_t id = 0; id < CHARSET_NONE; ++id) {
    char buf[32];
    ASSERT_EQ(CharsetNameOf(buf, sizeof buf, static_cast<CharsetId>(id)), 0) << id;
    EXPECT_EQ(CharsetIdFromName(buf, CHARSET_NONE), id) << buf;
  }
  // CHARSET_TABLE_ROWS counts the closing row too: the last row has a null name and CHARSET_NONE.
  EXPECT_EQ(CharsetTable[CHARSET_TABLE_ROWS - 1].name, nullptr);
  EXPECT_EQ(CharsetTable[CHARSET_TABLE_ROWS - 1].id, CHARSET_NONE);
}

// The two maps are not inverses. EUC-KR gives language 27, but 27 gives back ISO-2022-KR; GB2312
// gives 6, and 6 gives ISO-2022-CN, which itself maps to 40.
TEST(CharsetTable, LanguageMaps) {
  struct Lang {
    CharsetId id;
    uint16_t want;
  } to_lang[] = {
      {CHARSET_US_ASCII, 14},    {CHARSET_ISO_8859_1, 40},
      {CHARSET_ISO_8859_4, 40},  {CHARSET_ISO_8859_5, 34},
      {CHARSET_ISO_8859_6, 40},  {CHARSET_ISO_8859_7, 20},
      {CHARSET_ISO_8859_8, 21},  {CHARSET_ISO_8859_9, 39},
      {CHARSET_KOI8_R, 34},      {CHARSET_WINDOWS_1251, 34},
      {CHARSET_ISO_2022_JP, 26}, {CHARSET_ISO_2022_KR, 27},
      {CHARSET_ISO_2022_CN, 40}, {CHARSET_ISO_2022_CN_EXT, 40},
      {CHARSET_EUC_CN, 6},       {CHARSET_EUC_JP, 26},
      {CHARSET_EUC_KR, 27},      {CHARSET_EUC_TW, 7},
      {CHARSET_GB2312, 6},       {CHARSET_BIG5, 7},
      {CHARSET_SHIFT_JIS, 26},   {CHARSET_NONE, 40},
  };
  for (const Lang& c : to_lang) EXPECT_EQ(CharsetLanguage(c.id), c.want) << c.id;

  // Language numbers such as 41 and 0xFFFF must still give an answer, US-ASCII, as 40 does.
  struct Charset {
    uint16_t language;
    CharsetId want;
  } to_charset[] = {
      {26, CHARSET_ISO_2022_JP}, {41, CHARSET_US_ASCII},   {40, CHARSET_US_ASCII},    {0xFFFF, CHARSET_US_ASCII},
      {12, CHARSET_US_ASCII},    {14, CHARSET_US_ASCII},   {1, CHARSET_ISO_8859_2},   {8, CHARSET_ISO_8859_2},
      {33, CHARSET_ISO_8859_2},  {2, CHARSET_ISO_8859_6},  {6, CHARSET_ISO_2022_CN},  {7, CHARSET_ISO_2022_CN},
      {20, CHARSET_ISO_8859_7},  {21, CHARSET_ISO_8859_8}, {27, CHARSET_ISO_2022_KR}, {34, CHARSET_ISO_8859_5},
      {35, CHARSET_ISO_8859_4},  {38, CHARSET_ISO_8859_4}, {39, CHARSET_ISO_8859_9},  {0, CHARSET_ISO_8859_1},
      {4, CHARSET_ISO_8859_1},   {13, CHARSET_ISO_8859_1}, {31, CHARSET_ISO_8859_1},
  };
  for (const Charset& c : to_charset) EXPECT_EQ(LanguageCharset(c.language), c.want) << c.language;
}

// The names are written into outbound headers, so a receiving system must
// know them; the system's iconv is the independent list.
TEST(CharsetTable, MimeNamesAreKnownToIconv) {
  FILE* p = popen("iconv -l", "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> known;
  std::string word;
  // The character is held in an int so that EOF stays distinct from every byte value.
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch == ',' || ch == ' ' || ch == '\n') {
      // Some iconv programs list names with a "//" suffix: "UTF-8//" is stored as "UTF-8".
      // Separators in a row leave an empty word, which is skipped.
      if (word.size() > 2 && word.compare(word.size() - 2, 2, "//") == 0) word.resize(word.size() - 2);
      if (!word.empty()) known.insert(word);
      word.clear();
    } else {
      word += static_cast<char>(std::toupper(ch));
    }
  }
  ASSERT_EQ(pclose(p), 0);
  // A listing this short means that iconv's output was not split as expected; stopping here avoids
  // a misleading failure for each name below.
  ASSERT_GT(known.size(), 100u);
  for (uint16_t id = 0; id < CHARSET_NONE; ++id) {
    char buf[32];
    ASSERT_EQ(CharsetNameOf(buf, sizeof buf, static_cast<CharsetId>(id)), 0);
    std::string upper(buf);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(known.count(upper)) << buf << " is unknown to iconv";
  }
}

}  // namespace
