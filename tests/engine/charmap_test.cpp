// Character maps: the two files' grammar (one table of fixture pairs and
// what each builds), the error reports with file and line, missing files
// and read errors, and the conversions in both directions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap.h"
#include "engine/charmap_helpers.h"
#include "engine/charmap_private.h"
#include "engine/result.h"

namespace {

// Loads character maps from small fixture files and checks the tables they build, the reports bad
// files give and the text the maps convert. CharMapTest compares the live memory blocks before and
// after a test; SampleMap adds one loaded map for the conversion tests. entry_of and value_of look
// into a map's tables, while to_native and to_host run text through it. The lengths and rooms
// these two pass by pointer go in as what is available and come back as what was used. The last
// test compares the maps the host tool writes with the host library's own conversions.
const CxeCharMapEntry* entry_of(const CxeCharMap& m, uint16_t code) {
  for (uint16_t i = 0; i < m.entryCount; ++i)
    if (m.entries[i].hostCode == code) return &m.entries[i];
  return nullptr;
}

std::string value_of(const CxeCharMapEntry* e) {
  if (!e) return "<none>";
  // A value of up to 4 bytes lies in the entry itself, a longer one behind a pointer: "\r\n" is
  // read from bytes, "long value" from ptr.
  const unsigned char* b = e->length > 4 ? e->value.ptr : e->value.bytes;
  return std::string(reinterpret_cast<const char*>(b), e->length);
}

std::string to_native(const CxeCharMap& m, const std::string& host, uint16_t room = 256) {
  std::vector<unsigned char> out(room);
  // The room includes the closing NUL. The consumed length is not checked, so a text that does not
  // fit shows up only as a shorter result.
  uint16_t len = static_cast<uint16_t>(host.size()), r = room;
  EXPECT_EQ(CxeCharMapHostToNative(&m, reinterpret_cast<const unsigned char*>(host.data()), &len, out.data(), &r),
            0);
  return std::string(reinterpret_cast<char*>(out.data()), r);
}

std::string to_host(const CxeCharMap& m, const std::string& native, uint16_t room = 256) {
  std::vector<unsigned char> out(room);
  uint16_t len = static_cast<uint16_t>(native.size()), r = room;
  EXPECT_EQ(
      CxeCharMapNativeTextToHost(&m, reinterpret_cast<const unsigned char*>(native.data()), &len, out.data(), &r),
      0);
  return std::string(reinterpret_cast<char*>(out.data()), r);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

class CharMapTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = cxenv_mem_live_blocks(); }
  void TearDown() override {
    // A test may end early with a fault still set; clearing it here keeps it away from the tests
    // that follow.
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), live_) << "a map block outlived its map";
  }
  long live_ = 0;
};

TEST_F(CharMapTest, FilesBuildTheTables) {
  struct Case {
    const char* what;
    std::string to_native;
    std::string to_host;
    std::function<void(const CxeCharMap&)> check;
  };
  // Each case gives the text of both files and a check of the loaded map. An empty text is a valid
  // file that maps nothing.
  const Case cases[] = {
      {"set 0 below 128 with one byte fills the direct table", "0,65 'A'\n", "",
       [](const CxeCharMap& m) {
         EXPECT_EQ(m.direct[65], 0x41);
         EXPECT_EQ(m.entryCount, 0);
       }},
      {"another set makes an entry", "1,65 'A'\n", "",
       [](const CxeCharMap& m) {
         // 0xFF is what direct holds for a code without a byte there. The entry's code has the set
         // in its high byte: 1 * 256 + 65 is 0x0141.
         EXPECT_EQ(m.direct[65], 0xFF);
         EXPECT_EQ(value_of(entry_of(m, 0x0141)), "A");
       }},
      {"a bracket name with two bytes; host hard eol becomes CR LF", "[Hard eol] 13,10\n", "",
       [](const CxeCharMap& m) {
         // A one-byte function is keyed by 0x8000 plus its code, so 0xCC is found under 0x80CC.
         EXPECT_EQ(value_of(entry_of(m, 0x80CC)), "\r\n");
         EXPECT_EQ(to_native(m, "\xCC"), "\r\n");
       }},
      {"comma with or without blanks separates numbers; quotes, hex and 0", "0,66 66 , 67,0x44 \"EF\" 0\n", "",
       [](const CxeCharMap& m) { EXPECT_EQ(value_of(entry_of(m, 66)), std::string("BCDEF\0", 6)); }},
      {"twenty bytes fit, in the value block", "2,1 \"abcdefghijklmnopqrst\"\n", "",
       [](const CxeCharMap& m) {
         // Twenty bytes is the limit: the table of bad lines has a value of 21, which is rejected
         // with 245.
         EXPECT_EQ(value_of(entry_of(m, 0x0201)), "abcdefghijklmnopqrst");
         EXPECT_NE(m.valueBlock, nullptr);
       }},
      {"the default value; an extended character and a set 0 byte without mapping get it",
       "[Default] '*'\n0,65 'A'\n", "",
       [](const CxeCharMap& m) {
         EXPECT_EQ(m.defaultLength, 1);
         EXPECT_EQ(m.entryCount, 0);
         // A has a mapping; character 7 of set 1 and the unmapped B each give one '*'. B needs a
         // literal of its own, as it would otherwise join the hex escape.
         EXPECT_EQ(to_native(m,
                             "A\xF0\x07\x01\xF0"
                             "B"),
                   "A**");
       }},
      {"comments, blank lines, leading blanks; the rest of a long line is skipped",
       "; a comment\n\n   0,65 'A'\n0,66 'B'" + std::string(200, ' ') + "junk\n", "",
       [](const CxeCharMap& m) {
         EXPECT_EQ(m.direct[65], 'A');
         // The 200 blanks push the junk beyond the part of the line that is parsed, so it is no
         // error.
         EXPECT_EQ(m.direct[66], 'B');
       }},
      {"names: blanks trimmed, only the first counts",
       "Character set name = Latin One  \nCharacter set name = other\n", "Character set name=Native\n",
       [](const CxeCharMap& m) {
         // The blanks around the name go, the one inside it stays.
         EXPECT_STREQ(m.hostToNativeName, "Latin One");
         EXPECT_STREQ(m.nativeToHostName, "Native");
       }},
      {"reverse: comment, quoted key, attribute; the attribute becomes three host bytes", "",
       "* a comment\n   * indented comment\n\n'A' [Bold on]\n\"B\" 1,200\n0x43 [Hard eol]\n",
       [](const CxeCharMap& m) {
         // reverse is indexed by the native byte and holds one 16-bit host code. An attribute has
         // its function code in the high byte, a character its set: 1 * 256 + 200 is 0x01C8.
         EXPECT_EQ(m.reverse[0x41], 0xF20C);
         EXPECT_EQ(m.reverse[0x42], 0x01C8);
         EXPECT_EQ(to_host(m, "A"), bytes({0xF2, 0x0C, 0xF2}));
         // Host text puts the character before the set, so 0x01C8 is written as C8 01 between the
         // two F0 codes.
         EXPECT_EQ(to_host(m, "B"), bytes({0xF0, 0xC8, 0x01, 0xF0}));
         EXPECT_EQ(to_host(m, "C"), "\xCC");
       }},
      {"an unmapped native byte is dropped", "", "'a' 0,97\n'c' 0,99\n",
       [](const CxeCharMap& m) { EXPECT_EQ(to_host(m, "abc"), "ac"); }},
      {"every line end: CR LF, LF CR, CR and LF alone", "0,65 'A'\r\n0,66 'B'\n\r0,67 'C'\r0,68 'D'\n", "",
       [](const CxeCharMap& m) {
         // CR LF and LF CR each end one line, not two. If a lone CR did not end a line, the D
         // mapping would be lost in the line before it.
         for (int c = 'A'; c <= 'D'; ++c) EXPECT_EQ(m.direct[c], c);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CxeCharMap map;
    std::vector<Report> reports;
    // This MapFiles is a temporary, so both files are gone before the checks run: the map must
    // hold all it needs in memory.
    ASSERT_EQ(MapFiles().load(k.to_native, k.to_host, &map, &reports), 0);
    EXPECT_TRUE(reports.empty());
    ASSERT_NE(map.entries, nullptr) << "a loaded map always has an entry array";
    k.check(map);
    EXPECT_EQ(CxeCharMapFree(&map), 0);
  }
}

TEST_F(CharMapTest, BadLinesAreAllReportedAndTheFileRejected) {
  struct Case {
    const char* what;
    std::string to_native;
    std::string to_host;
    std::vector<Report> want;
  };
  const std::string N = "qmtolocl.chr", H = "locltoqm.chr";
  // The parse goes on after a bad line, so the reports come in line order. In both files 244 is a
  // bad host code and 245 bad native bytes, although the two stand in opposite order on the line.
  // 246 is a name line without its '=', and 247 a name that is too long.
  const Case cases[] = {
      {"host side: each bad line with its number",
       "0,65 'A'\n"
       "41,1 'x'\n"                        // set above 40
       "[Bold] 'x'\n"                      // no such name
       "0,66 66 67\n"                      // two numbers without a comma
       "0,67 \"abcdefghijklmnopqrstu\"\n"  // 21 bytes
       "0,68 256\n"
       "0,69 0x141\n"
       "0,70 0x\n"
       "0,71 07\n"
       "0,72 'ab'\n"
       "0,73 \"open\n"
       "0,74 ?\n"
       "0,75\n"  // no bytes at all
       "Character set name  Latin\n"
       "1, 2 'x'\n"   // a blank inside the pair
       "0,65,66\n"    // no blank between the pair and its bytes
       "0,65\t66\n",  // a tab is a blank: no error
       "",
       {{244, N, 2},
        {244, N, 3},
        {245, N, 4},
        {245, N, 5},
        {245, N, 6},
        {245, N, 7},
        {245, N, 8},
        {245, N, 9},
        {245, N, 10},
        {245, N, 11},
        {245, N, 12},
        {245, N, 13},
        {246, N, 14},
        {244, N, 15},
        {244, N, 16}}},
      {"a name longer than 80 characters",
       "Character set name = " + std::string(81, 'n') + "\n",
       "",
       {{247, N, 1}}},
      {"native side: bad keys and codes, numbered across every kind of line end",
       "",
       "'A' [Bold on]\r\n"
       "'AB' 0,1\n\r"
       "256 0,1\r"
       "'C'\n"
       "'D' 0,1 extra\n"  // every line but blanks and comments must parse whole
       " Character set name = indented\n"
       "'E' 0,69 * not a comment after a code\n"
       "'F' [Bold on]x\n",
       {{245, H, 2}, {245, H, 3}, {244, H, 4}, {244, H, 5}, {245, H, 6}, {244, H, 7}, {244, H, 8}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CxeCharMap map;
    std::vector<Report> reports;
    EXPECT_EQ(MapFiles().load(k.to_native, k.to_host, &map, &reports), CXE_GENERAL_ERROR);
    EXPECT_EQ(reports, k.want);
    // No free follows here, so the block count in TearDown also shows that the loader gave back
    // what it took.
    EXPECT_EQ(map.entries, nullptr) << "a rejected file leaves no blocks";
    EXPECT_EQ(map.valueBlock, nullptr);
  }
}

TEST_F(CharMapTest, AFloodOfBadLinesReportsAFewAndCountsTheRest) {
  std::string flood;
  // Each of these lines fails with 244, for the text after its host code.
  for (int i = 0; i < 200000; ++i) flood += "'A' 0,65 junk\n";
  std::vector<Report> want;
  // The first CHARMAP_BAD_LINES_SHOWN lines are reported one by one. The rest share one last
  // report, whose line field holds their count instead of a line number.
  for (uint32_t line = 1; line <= CHARMAP_BAD_LINES_SHOWN; ++line) want.push_back({244, "locltoqm.chr", line});
  want.push_back({CHARMAP_MORE_BAD_LINES, "locltoqm.chr", 200000 - CHARMAP_BAD_LINES_SHOWN});
  CxeCharMap map;
  std::vector<Report> reports;
  // The second file is full of bad lines but adds no report: once the first file is rejected, the
  // parse ends.
  EXPECT_EQ(MapFiles().load("0,66 66 67\n", flood, &map, &reports), CXE_GENERAL_ERROR);
  EXPECT_EQ(reports, (std::vector<Report>{{245, "qmtolocl.chr", 1}})) << "a file with few bad lines: no summary";
  reports.clear();
  EXPECT_EQ(MapFiles().load("", flood, &map, &reports), CXE_GENERAL_ERROR);
  EXPECT_EQ(reports, want);
}

TEST_F(CharMapTest, MissingFilesAndReadErrors) {
  MapFiles f;
  CxeCharMap map;
  std::vector<Report> reports;
  EXPECT_EQ(f.parse(&map, &reports), CXE_FILE_ERROR);
  EXPECT_EQ(reports, (std::vector<Report>{{250, "qmtolocl.chr", 0}}));

  // write makes both files, so one is removed again to leave a good first file and a missing
  // second.
  f.write("0,65 'A'\n", "");
  std::remove(f.to_host().c_str());
  reports.clear();
  EXPECT_EQ(f.parse(&map, &reports), CXE_FILE_ERROR);
  EXPECT_EQ(reports, (std::vector<Report>{{250, "locltoqm.chr", 0}}));
  EXPECT_EQ(map.entries, nullptr) << "the first file's tables are given back";

  f.write("0,65 'A'\n", "'A' 0,65\n");
  // The fault stays set until TearDown clears it, so this step has to come after the parses that
  // must run without it.
  cxenv_fail_set("QmioRead:1:0x8204");
  reports.clear();
  EXPECT_EQ(f.parse(&map, &reports), CXE_GENERAL_ERROR) << "a read that does not end at the end of file";
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(map.entries, nullptr);
}

// One map for the conversion tests: a bit of everything.
const char* const SAMPLE_TO_NATIVE =
    "Character set name = sample\n"
    "[Default] '?'\n"
    "0,65 'A'\n0,66 'B'\n0,32 ' '\n"
    "1,26 0xC1\n"
    "[Hard eol] 13,10\n"
    "[Tab] 9\n"
    "[Bold on] \"<b>\"\n[Bold off] \"</b>\"\n"
    "2,5 \"long value\"\n";
// The native keys lead to host units of each size: 1 byte for 'A' and the hard eol, 3 for the
// attribute, 4 for the extended character and 12 for the tab.
const char* const SAMPLE_TO_HOST = "'A' 0,65\n'B' 0,66\n0xC1 1,26\n10 [Hard eol]\n9 [Tab]\n'*' [Bold on]\n";

class SampleMap : public CharMapTest {
 protected:
  void SetUp() override {
    // The base counts the live blocks before the map is allocated. TearDown runs in the opposite
    // order, so the map is freed before the counts are compared.
    CharMapTest::SetUp();
    files_.write(SAMPLE_TO_NATIVE, SAMPLE_TO_HOST);
    std::vector<Report> reports;
    ASSERT_EQ(files_.parse(&map_, &reports), 0);
  }
  void TearDown() override {
    (void)CxeCharMapFree(&map_);
    CharMapTest::TearDown();
  }
  MapFiles files_;
  CxeCharMap map_{};
};

const std::string TAB_FN = bytes({0xE0, 0x11, 0x0C, 0, 0, 0, 0, 0, 0, 0x0C, 0x00, 0xE0});

// Functions without a mapping are stepped over by their size: 0x81 by 1 byte, 0xF4 by 3, 0xF1 by 4
// and 0xD5 by the length it carries, here 5. Unmapped characters give the default '?' instead.
TEST_F(SampleMap, HostTextToNative) {
  struct Case {
    const char* what;
    std::string host;
    std::string want;
  } cases[] = {
      {"set 0, a line end, an extended character", "AB\xCC\xF0\x1A\x01\xF0", "AB\r\n\xC1"},
      {"unmapped: set 0 and extended get the default, a one-byte function nothing", "Z\x81\xF0\x09\x09\xF0", "??"},
      {"attributes on and off",
       "\xF2\x0C\xF2"
       "A\xF3\x0C\xF3",
       "<b>A</b>"},
      {"the tab function and another variable-length one", TAB_FN + bytes({0xD5, 0x01, 0x05, 0x00, 0x77}) + "B",
       "\tB"},
      {"a value from the value block", "\xF0\x05\x02\xF0", "long value"},
      {"an unknown fixed-length code is stepped over", bytes({0xF4, 0x01, 0xF4, 0xF1, 0x01, 0x02, 0xF1}) + "A",
       "A"},
      {"the text ends at its NUL", std::string("A\0B", 3), "A"},
  };
  for (const Case& k : cases) EXPECT_EQ(to_native(map_, k.host), k.want) << k.what;
}

TEST_F(SampleMap, ConversionsStopWhereThePieceDoesNotFit) {
  const std::string host =
      "A\xCC"
      "B";
  // With room 3 the line end after A does not fit, since A, CR, LF and the NUL need 4 bytes. A
  // unit is never split: the call stops after A, and the consumed length tells the caller where to
  // go on.
  struct Case {
    uint16_t room;
    uint16_t consumed;
    std::string written;
  } cases[] = {{1, 0, ""}, {2, 1, "A"}, {3, 1, "A"}, {4, 2, "A\r\n"}, {5, 3, "A\r\nB"}};
  for (const Case& k : cases) {
    unsigned char out[8];
    // The filler is not zero, so a NUL found at out[room] was written by the call.
    std::memset(out, 0x55, sizeof out);
    uint16_t len = static_cast<uint16_t>(host.size()), room = k.room;
    ASSERT_EQ(CxeCharMapHostToNative(&map_, reinterpret_cast<const unsigned char*>(host.data()), &len, out, &room),
              0);
    EXPECT_EQ(len, k.consumed) << "room " << k.room;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), k.written) << "room " << k.room;
    EXPECT_EQ(out[room], 0) << "always terminated";
  }
  // A function cut by the end of the text is left for the next call.
  const std::string cut = "A\xF0\x1A\x01";
  uint16_t len = static_cast<uint16_t>(cut.size()), room = 16;
  unsigned char out[16];
  ASSERT_EQ(CxeCharMapHostToNative(&map_, reinterpret_cast<const unsigned char*>(cut.data()), &len, out, &room),
            0);
  // Only A is consumed and the call still succeeds. A stage, which knows when its input ends,
  // reports the same cut as CXE_ARGUMENT_ERROR.
  EXPECT_EQ(len, 1);
  // A variable-length function whose length is inside its own frame can never end.
  const std::string broken = bytes({'A', 0xD5, 0x01, 0x00, 0x00, 'B'});
  // Length 0 has to fail at once: left for the next call like a cut function, it would stop every
  // later call at the same place.
  len = static_cast<uint16_t>(broken.size());
  room = 16;
  EXPECT_EQ(CxeCharMapHostToNative(&map_, reinterpret_cast<const unsigned char*>(broken.data()), &len, out, &room),
            CXE_ARGUMENT_ERROR);
}

TEST_F(SampleMap, NativeToHostRoomRules) {
  // A unit needs its own size plus one byte for the NUL: the extended character's 4 bytes need
  // room 5, the tab function's 12 need 13.
  struct Case {
    unsigned char native;
    uint16_t room;
    std::string want;
  } cases[] = {
      {'A', 1, ""},
      {'A', 2, "A"},
      {10, 2, "\xCC"},
      {0xC1, 4, ""},
      {0xC1, 5, bytes({0xF0, 0x1A, 0x01, 0xF0})},
      {'*', 3, ""},
      {'*', 4, bytes({0xF2, 0x0C, 0xF2})},
      {9, 12, ""},
      {9, 13, TAB_FN},
      {'z', 16, ""},
      {0x01, 16, ""},
  };
  for (const Case& k : cases) {
    unsigned char out[16];
    uint16_t room = k.room;
    // A room that is too small and a byte without a mapping both return 0 and set room to 0, so
    // the result alone does not tell them apart.
    ASSERT_EQ(CxeCharMapNativeToHost(&map_, k.native, out, &room), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), k.want) << int(k.native) << " in " << k.room;
  }
  // To host 16-bit text: the room comes back as its length plus 2.
  uint16_t out16[16];
  // The two lengths use different units: len counts native characters, while room is in bytes, 32
  // for the sixteen elements of out16.
  uint16_t len = 3, room = sizeof out16;
  ASSERT_EQ(CxeCharMapNativeToHostWide(&map_, reinterpret_cast<const unsigned char*>("AB\xC1"), &len,
                                       reinterpret_cast<unsigned char*>(out16), &room),
            0);
  EXPECT_EQ(room, 3 * 2 + 2);
  EXPECT_EQ(out16[0], 'A');
  EXPECT_EQ(out16[2], 0x011A);
  EXPECT_EQ(out16[3], 0);
}

TEST_F(SampleMap, HostCodesToNative) {
  // The closing 0 ends the list. 0x0909 gives nothing here, while the same character written as an
  // 0xF0 sequence in host text gives the default.
  const uint16_t codes[] = {65, 0x80CC, 0x011A, 0x0909, 200, 0xF20C, 0};
  uint16_t size = sizeof codes, room = 64;
  unsigned char out[64];
  ASSERT_EQ(CxeCharMapCodesToNative(&map_, codes, &size, out, &room), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), "A\r\n\xC1?<b>")
      << "above 255 without entry: nothing; 128-255 without entry: the default";
  // size is in bytes: 14 go in and 12 come back, as the closing 0 is not counted.
  EXPECT_EQ(size, 6 * sizeof(uint16_t));

  // A zeroed map has no entry array, whereas loading gives one even when no entry is needed. Both
  // conversions refuse such a map instead of returning empty text.
  CxeCharMap empty{};
  size = sizeof codes;
  room = 64;
  EXPECT_EQ(CxeCharMapCodesToNative(&empty, codes, &size, out, &room), CXE_OUT_OF_MEMORY);
  uint16_t len = 1;
  EXPECT_EQ(CxeCharMapHostToNative(&empty, reinterpret_cast<const unsigned char*>("A"), &len, out, &room),
            CXE_OUT_OF_MEMORY);
}

}  // namespace

namespace {

// The default maps the host tool writes convert exactly as the host
// library does without maps, byte for byte and host unit for host unit.
TEST_F(CharMapTest, DefaultMapsAgreeWithTheHostLibrary) {
  // mkdtemp fills in the X's inside tmpl, so tmpl still names the outer folder for the last rmdir.
  char tmpl[] = "/tmp/charmap_default.XXXXXX";
  const std::string dir = std::string(mkdtemp(tmpl)) + "/cxchars";
  const std::string cmd = std::string(TOLVANE_BIN_DIR) + "/cxhost charmaps " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  CxeCharMap map;
  std::vector<Report> reports;
  ASSERT_EQ(charmap_parse_files(&map, (dir + "/qmtolocl.chr").c_str(), (dir + "/locltoqm.chr").c_str(),
                                record_report, &reports),
            0);
  EXPECT_TRUE(reports.empty());
  EXPECT_STREQ(map.hostToNativeName, "ISO-8859-1");
  EXPECT_NE(std::system(cmd.c_str()), 0) << "existing maps are never replaced";

  const int before = CxenvNativeLanguage();
  // The library's answers are taken with the language set to US; the value saved above is put back
  // after the last comparison.
  CxenvSetNativeLanguage(CX_LANG_US);
  for (int b = 1; b < 256; ++b) {
    if (b == '\r') continue;  // alone it is dropped; with LF it ends the line at the LF
    const std::string native(1, static_cast<char>(b));
    uint8_t want[16];
    uint16_t len = 1, room = sizeof want;
    ASSERT_EQ(QmxltNativeTo6(native.data(), &len, want, &room), 0);
    EXPECT_EQ(to_host(map, native), std::string(reinterpret_cast<char*>(want), room)) << "native " << b;
  }
  // Codes below 0x80 all enter the list; a higher one enters only if it has a bracket name, as
  // 0xCC does under 0x80CC.
  std::vector<std::string> units;
  // One-byte functions the map files have no name for cannot be mapped.
  for (int c = 1; c < 0xD0; ++c)
    if (c < 0x80 || charmap_bracket_name(static_cast<uint16_t>(0x8000 | c)))
      units.emplace_back(1, static_cast<char>(c));
  // 40 sets of 256 characters make 10240 units. Set 41 would be pointless here, since the parser
  // rejects it.
  for (int set = 1; set <= 40; ++set)
    for (int ch = 0; ch < 256; ++ch) units.push_back(bytes({0xF0, ch, set, 0xF0}));
  for (int a = 0; a < 18; ++a) {
    units.push_back(bytes({0xF2, a, 0xF2}));
    units.push_back(bytes({0xF3, a, 0xF3}));
  }
  units.push_back(bytes({0xE0, 0x11, 0x0C, 0, 0, 0, 0, 0, 0, 0x0C, 0x00, 0xE0}));
  for (const std::string& u : units) {
    char want[32];
    uint16_t len = static_cast<uint16_t>(u.size()), room = sizeof want;
    ASSERT_EQ(Qmxlt6ToNative(reinterpret_cast<const uint8_t*>(u.data()), &len, want, &room), 0);
    // Units without a mapping are compared too, so the map's default has to match what the library
    // writes for them.
    EXPECT_EQ(to_native(map, u), std::string(want, room)) << "host unit " << testing::PrintToString(u);
  }
  CxenvSetNativeLanguage(before);
  EXPECT_EQ(CxeCharMapFree(&map), 0);
  // rmdir takes only empty folders: the files go first, then cxchars, then the folder around it.
  std::remove((dir + "/qmtolocl.chr").c_str());
  std::remove((dir + "/locltoqm.chr").c_str());
  rmdir(dir.c_str());
  rmdir(tmpl);
}

}  // namespace
