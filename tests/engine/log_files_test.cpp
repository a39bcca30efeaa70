// The log directory: which names count as log files, the age of a file by
// its MMDD across the year's end, pruning by age and by total size, and the
// next file's name.
#include <sys/stat.h>
#include <utime.h>

#include <set>
#include <string>

#include "engine/log_private.h"
#include "log_fixture.h"

namespace {

using LogFilesTest = LogEnv;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(LogFileName, WhichNamesCount) {
  struct Case {
    const char* name;
    bool counts;
  };
  const Case cases[] = {
      {"1220log.001", true},    {"1220LOG.00A", false},  // callers lower-case first
      {"1220log.fff", true},    {"0101log.1", true},        {"1220xlog.001", true}, {"1220log.", false},
      {"1220log.00g", false},   {"1220log.001.bak", false}, {"122alog.001", false}, {"log.001", false},
      {"1220trace.001", false}, {"1220logs.001", false},    {"1220log001", false},  {"1220log.0x1", false},
  };
  for (const Case& c : cases) {
    int month = 0, day = 0;
    size_t dot = 0;
    EXPECT_EQ(log_file_name(c.name, "log", &month, &day, &dot) == 1, c.counts) << c.name;
  }
}

TEST(LogFileAge, DaysByMonthAndDayAcrossTheYearsEnd) {
  struct Case {
    int year, month0, day;  // today (month 0-based)
    int fileMonth, fileDay;
    int32_t age;
  };
  const Case cases[] = {
      {1998, 0, 2, 12, 31, 2}, {1998, 9, 1, 1, 15, 259},  {1998, 9, 1, 10, 2, 364},
      {1998, 9, 1, 10, 1, 0},  {2000, 2, 1, 2, 28, 2},    {2001, 0, 1, 12, 31, 2},
      {2001, 0, 1, 1, 2, 365}, {2000, 11, 31, 1, 1, 365}, {1998, 5, 1, 13, 1, -1},
  };
  for (const Case& c : cases) {
    QmdDate today{};
    today.year = static_cast<uint16_t>(c.year);
    today.month = static_cast<uint8_t>(c.month0);
    today.day = static_cast<uint8_t>(c.day);
    EXPECT_EQ(log_file_age(c.fileMonth, c.fileDay, today), c.age)
        << c.year << "-" << c.month0 + 1 << "-" << c.day << " file " << c.fileMonth << "/" << c.fileDay;
  }
}

TEST_F(LogFilesTest, AgePruningKeepsExactlyTheFilesWithinTheLimit) {
  // Today is 20 December; the limit is 7 days.
  const char* kept[] = {"1220log.001",   "1213log.002", "1215log.00a", "1220LOG.003", "1219other.log",
                        "0101trace.001", "notes.txt",   "1220log.00g", "1201log"};
  const char* deleted[] = {"1212log.001", "1201log.001", "0615Log.abc", "1221log.001"};
  for (const char* n : kept) TempDir::put(at_log(n), "x");
  for (const char* n : deleted) TempDir::put(at_log(n), "x");
  char path[CXE_PATH_MAX];
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), path, "log", -1, 7), 0);
  std::set<std::string> left = names_in(logDir);
  for (const char* n : kept) EXPECT_TRUE(left.count(n)) << n;
  for (const char* n : deleted) EXPECT_FALSE(left.count(n)) << n;
  // The newest of today is 003 (upper case counts once lowered).
  EXPECT_EQ(std::string(path), at_log("1220log.004"));
}

TEST_F(LogFilesTest, DayLimitZeroKeepsOnlyTodayAndFourHundredIsCapped) {
  TempDir::put(at_log("1220log.001"), "x");
  TempDir::put(at_log("1219log.001"), "x");
  TempDir::put(at_log("0115log.001"), "x");  // 339 days old
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", -1, 400), 0);
  EXPECT_TRUE(TempDir::exists(at_log("0115log.001")));
  TempDir::put(at_log("1224log.001"), "x");  // 361 days old: beyond the cap of 350
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", -1, 400), 0);
  EXPECT_FALSE(TempDir::exists(at_log("1224log.001")));
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", -1, 0), 0);
  EXPECT_EQ(names_in(logDir), std::set<std::string>{"1220log.001"});
}

TEST_F(LogFilesTest, AFileUntouchedForAYearIsOlderThanAnyLimit) {
  // Its MMDD says today, but it was last written more than a year ago.
  TempDir::put(at_log("1220log.001"), "x");
  TempDir::put(at_log("1220log.002"), "x");
  utimbuf old{};
  old.actime = old.modtime = static_cast<time_t>(LOG_TEST_START - 366 * LOG_TEST_DAY);
  ASSERT_EQ(::utime(at_log("1220log.001").c_str(), &old), 0);
  char path[CXE_PATH_MAX];
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), path, "log", -1, 7), 0);
  EXPECT_EQ(names_in(logDir), std::set<std::string>{"1220log.002"});
  EXPECT_EQ(std::string(path), at_log("1220log.003"));
}

TEST_F(LogFilesTest, SizePruningDeletesOldestFirstUntilTheTotalFits) {
  // 2 KB each; ages 6, 5, 4 ... 0; the limit 5 KB keeps the two newest.
  const char* files[] = {"1214log.001", "1215log.001", "1216log.002", "1216log.001",
                         "1218log.001", "1219log.001", "1220log.001"};
  for (const char* n : files) TempDir::put(at_log(n), std::string(2048, 'x'));
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", 5, 7), 0);
  EXPECT_EQ(names_in(logDir), (std::set<std::string>{"1219log.001", "1220log.001"}));
  // Of one day the lower sequence is older: with room for 9 KB, 1216log.002 stays.
  for (const char* n : files) TempDir::put(at_log(n), std::string(2048, 'x'));
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", 9, 7), 0);
  EXPECT_EQ(names_in(logDir), (std::set<std::string>{"1216log.002", "1218log.001", "1219log.001", "1220log.001"}));
}

TEST_F(LogFilesTest, SizePruningGoesPastTenFilesAndNoLimitDeletesNothing) {
  for (int d = 1; d <= 14; ++d) {
    char n[32];
    std::snprintf(n, sizeof n, "12%02dlog.001", d + 6);
    TempDir::put(at_log(n), std::string(1024, 'x'));
  }
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", -1, 350), 0);
  EXPECT_EQ(names_in(logDir).size(), 14u);
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), nullptr, "log", 2, 350), 0);
  EXPECT_EQ(names_in(logDir), (std::set<std::string>{"1219log.001", "1220log.001"}));
}

TEST_F(LogFilesTest, TheKeptFilesSurviveBothLimits) {
  // The run started with 1214log.001 (past the day limit of 3 too) and has
  // 1220log.002 open; a fast run of roll-overs must not prune either.
  const char* files[] = {"1214log.001", "1215log.001", "1219log.001", "1220log.001", "1220log.002"};
  for (const char* n : files) TempDir::put(at_log(n), std::string(2048, 'x'));
  const std::string start = at_log("1214LOG.001"), open_now = at_log("1220log.002");
  const char* const keep[2] = {start.c_str(), open_now.c_str()};
  char path[CXE_PATH_MAX];
  ASSERT_EQ(log_files_keep(logDir.c_str(), path, "log", 3, 3, keep), 0);
  EXPECT_EQ(names_in(logDir), (std::set<std::string>{"1214log.001", "1220log.002"}));
  EXPECT_EQ(std::string(path), at_log("1220log.003"));
}

TEST_F(LogFilesTest, NamingStartsAtOneAndFailsAfterFff) {
  char path[CXE_PATH_MAX];
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), path, "log", -1, 7), 0);
  EXPECT_EQ(std::string(path), at_log("1220log.001"));
  TempDir::put(at_log("1220log.ffe"), "x");
  ASSERT_EQ(CxeLogFiles(logDir.c_str(), path, "log", -1, 7), 0);
  EXPECT_EQ(std::string(path), at_log("1220log.fff"));
  TempDir::put(at_log("1220log.fff"), "x");
  EXPECT_EQ(CxeLogFiles(logDir.c_str(), path, "log", -1, 7), 0x8200);
}

TEST_F(LogFilesTest, MissingDirectoryIsTheWalksCode) {
  char path[CXE_PATH_MAX];
  EXPECT_NE(CxeLogFiles((dir / "absent").c_str(), path, "log", -1, 7), 0);
}

}  // namespace
