// The strings loader against files written by an independent python struct
// writer: languages, variants, the language switch, stamps and bad files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

namespace {

// Given both to the python writer and to the loader as the lowest stamp it accepts, so the two
// sides agree.
constexpr uint32_t STAMP = 0x33DF5541;

// Writes the test files into a temporary directory for each test and loads them through one table,
// with the live block count compared at the end.
class Strings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::string cmd = std::string("python3 ") + TOLVANE_SOURCE_DIR + "/tests/engine/strings_files.py " +
                      dir.path() + " " + std::to_string(STAMP);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The loader looks for the strings file in the directory of argv[0]. Only the path matters,
    // and here it leads to the temporary directory.
    program = dir / "tolvane";
    live = cxenv_mem_live_blocks();
  }
  void TearDown() override {
    CxeFreeStrings(&table);
    EXPECT_EQ(cxenv_mem_live_blocks(), live);
  }
  // The code and variant are copied into the fixture's buffers because the loader writes its
  // choice back into them, where the tests read it.
  QmRc load(const char* file, std::vector<std::string> args, const char* code_in = "", const char* variant_in = "",
            uint32_t min_stamp = STAMP) {
    std::snprintf(code, sizeof code, "%s", code_in);
    std::snprintf(variant, sizeof variant, "%s", variant_in);
    // The program name goes in before the pointers are taken, since inserting moves the strings
    // and would leave earlier pointers dangling.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // A test may load several times, and the blocks of the previous load would otherwise leak.
    CxeFreeStrings(&table);
    return CxeLoadStrings(code, variant, 5, min_stamp, file, static_cast<int>(argv.size()), argv.data(), &table);
  }
  std::string text(uint32_t n) { return cxe_string(&table, n); }

  TempDir dir;
  std::string program;
  long live = 0;
  char code[3] = "";
  char variant[5] = "";
  CxeStringTable table{};
};

TEST_F(Strings, BaseBlockOfTheChosenLanguage) {
  ASSERT_EQ(load("good.fil", {}, "us"), 0);
  EXPECT_EQ(table.entryCount, 4u);
  EXPECT_EQ(text(0), "zero");
  EXPECT_EQ(text(3), "three");
  EXPECT_EQ(table.entries[1].length, 4u);  // the NUL counts
  EXPECT_EQ(text(4), "");                  // beyond the count: empty, never garbage
  EXPECT_EQ(text(100000), "");
  EXPECT_EQ(table.language, 14);
  EXPECT_EQ(table.dbcs, 0u);
  EXPECT_EQ(table.codePage, 28591u);
}

TEST_F(Strings, LanguageSwitches) {
  // Either / or - starts the switch, - or = follows the letter, and case does not matter. The
  // first two letters are the language and the rest, at most four, the variant. The code comes
  // back as typed, so DE stays in capitals. Variant xy has no text of its own for entry 1, so the
  // base text "one" remains.
  struct Case {
    std::vector<std::string> args;
    const char* code;
    const char* variant;
    const char* entry1;
    int32_t language;
  } cases[] = {
      {{"/l-de"}, "de", "", "eins", 10},
      {{"-L=DE"}, "DE", "", "eins", 10},
      {{"/L-usab"}, "us", "ab", "ONE-AB", 14},
      {{"/l-usxy"}, "us", "xy", "one", 14},
      {{"/l-de12345"}, "us", "", "one", 14},             // five letters: ignored
      {{"/l-de", "-l=usab"}, "us", "ab", "ONE-AB", 14},  // the later one wins
      {{"/l-de", "/l-"}, "us", "", "one", 14},           // an empty later one cancels
      {{"/l-xx"}, "xx", "", "", CXE_LANG_NONE},
      {{"/x-de", "l-de"}, "us", "", "one", 14},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(load("good.fil", c.args, "us"), 0) << c.args[0];
    EXPECT_STREQ(code, c.code) << c.args[0];
    EXPECT_STREQ(variant, c.variant) << c.args[0];
    EXPECT_EQ(text(1), c.entry1) << c.args[0];
    EXPECT_EQ(table.language, c.language) << c.args[0];
  }
}

TEST_F(Strings, VariantsReplaceSingleEntries) {
  ASSERT_EQ(load("good.fil", {"/l-usab"}), 0);
  // The base block has four entries and the variant seven, so the table grows to the longer of the
  // two.
  EXPECT_EQ(table.entryCount, 7u);  // the variant is longer than the base
  EXPECT_EQ(text(0), "zero");       // offset 0: the base text stays
  EXPECT_EQ(text(1), "ONE-AB");
  EXPECT_EQ(text(2), "two");
  EXPECT_EQ(text(4), "FOUR-AB");
  // Neither block has a text for this entry; the pointer stays null and cxe_string turns it into
  // an empty string.
  EXPECT_EQ(table.entries[5].text, nullptr);
  EXPECT_EQ(text(6), "");
  ASSERT_EQ(load("good.fil", {"/l-usxy"}), 0);
  EXPECT_EQ(table.entryCount, 4u);  // a shorter variant leaves the rest
  EXPECT_EQ(text(2), "TWO-XY");
  EXPECT_EQ(text(3), "three");
}

TEST_F(Strings, CallerCodeAndVariantWithoutArguments) {
  std::snprintf(code, sizeof code, "us");
  std::snprintf(variant, sizeof variant, "ab");
  ASSERT_EQ(CxeLoadStrings(code, variant, 5, STAMP, "good.fil", 0, nullptr, &table), QM_NOT_FOUND);
  // Without arguments the program's own directory is used: the test binary's,
  // where no such file is. With a path the given directory counts.
  ASSERT_EQ(load("good.fil", {}, "de"), 0);
  EXPECT_EQ(text(0), "null");
}

TEST_F(Strings, StampIdAndDamagedFiles) {
  EXPECT_EQ(load("good.fil", {}, "us", "", STAMP), 0);
  EXPECT_EQ(load("stamplow.fil", {}, "us", "", STAMP), 0xFFFF);
  // The same file is accepted once the minimum is lowered by one, so a stamp equal to the minimum
  // is good enough.
  EXPECT_EQ(load("stamplow.fil", {}, "us", "", STAMP - 1), 0);
  struct Case {
    const char* file;
    QmRc rc;
  } cases[] = {
      {"badid.fil", 0xFFFF},  {"noend.fil", 0xFFFF}, {"short.fil", 0xFFFF},        {"nonul.fil", 0xFFFF},
      {"beyond.fil", 0xFFFF}, {"cut.fil", 0xFFFF},   {"absent.fil", QM_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.file, {}, "us"), c.rc) << c.file;
    // A failed load must leave an empty table, not a half-filled one, so lookups give empty texts
    // and freeing it is still possible.
    EXPECT_EQ(table.entries, nullptr) << c.file;
    EXPECT_EQ(table.entryCount, 0u) << c.file;
    EXPECT_EQ(table.baseHandle, nullptr) << c.file;
    EXPECT_EQ(text(0), "") << c.file;
  }
  EXPECT_EQ(load("good.fil", {}, "fr"), 0xFFFF);  // no block for the language
}

TEST_F(Strings, HostLanguageWhenNoCodeIsGiven) {
  setenv("CXENV_LANG", "1", 1);
  QmRc rc = load("good.fil", {});
  // Removed before the assertion, so that a failure cannot leave the variable set for later tests.
  unsetenv("CXENV_LANG");
  ASSERT_EQ(rc, 0);
  // The loader fills the empty code buffer with the language it found. The table keeps the host's
  // number 1, whereas naming us in the call gives 14.
  EXPECT_STREQ(code, "us");
  EXPECT_EQ(table.language, 1);
  EXPECT_EQ(text(2), "two");
}

TEST_F(Strings, LongPathIsRefused) {
  // The name alone has 240 characters and the directory is put in front of it. The path must be
  // refused as too long, not reported as a missing file.
  std::string name(240, 'n');
  EXPECT_EQ(load(name.c_str(), {}, "us"), QM_BAD_PATH);
}

TEST_F(Strings, FreeTwiceIsHarmless) {
  ASSERT_EQ(load("good.fil", {"/l-usab"}), 0);
  CxeFreeStrings(&table);
  // The first call clears the pointers, so the second finds nothing to free. TearDown then frees
  // the same table once more.
  CxeFreeStrings(&table);
  EXPECT_EQ(table.entries, nullptr);
  EXPECT_EQ(table.variantHandle, nullptr);
}

TEST(StringsFile, TheBuiltFileLoadsWithTheEngineTexts) {
  // Used only for its directory, where the built strings file lies.
  std::string program = std::string(TOLVANE_BIN_DIR) + "/tolvane";
  std::vector<char*> argv = {program.data()};
  char code[3] = "us", variant[5] = "";
  CxeStringTable table{};
  ASSERT_EQ(CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", 1, argv.data(), &table), 0);
  EXPECT_STREQ(cxe_string(&table, STR_DEFAULT_STARTUP_FILE), "tolvane.opt");
  EXPECT_STREQ(cxe_string(&table, STR_LEVEL_WORD_4), "minimal");
  // Entries count from 0, so the count must be greater than the index for that text to be inside
  // the table.
  EXPECT_GT(table.entryCount, static_cast<uint32_t>(STR_BAD_WORKER_COUNT));
  CxeFreeStrings(&table);
}

}  // namespace
