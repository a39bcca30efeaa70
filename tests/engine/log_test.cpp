// The log line writer and the log's files under the manual clock: where a
// line goes by level, the console before the log is open, roll-over by day
// and by size, continuing today's newest file after a restart, a roll-over
// that fails, and the configuration summary.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/qmdate.h"
#include "engine/format.h"
#include "engine/keys.h"
#include "engine/result.h"
#include "log_fixture.h"

namespace {

using LogTest = LogEnv;

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST_F(LogTest, LevelsDecideWindowAndFile) {
  struct Case {
    uint16_t fileLevel, screenLevel, level;
    bool inFile, onScreen;
  };
  const Case cases[] = {
      {2, 2, 1, false, false}, {2, 2, 2, true, true},  {4, 0, 1, false, true},
      {4, 0, 4, true, true},   {0, 5, 0, true, false}, {2, 2, 5, true, true},
  };
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    st->log.fileLogLevel = c.fileLevel;
    st->log.screenLogLevel = c.screenLevel;
    std::string text = "case " + std::to_string(n++);
    size_t shownBefore = console().size();
    EXPECT_EQ(CxeLogMsg(&ctx, c.level, "case %d0", n - 1), 0);
    ASSERT_EQ(CxeLogWinFlush(&st->log.logWindow), 0);
    EXPECT_EQ(has(bare(file(current_name())), text), c.inFile);
    // Without a terminal a shown line is a plain console line.
    EXPECT_EQ(console().find(text, shownBefore) != std::string::npos, c.onScreen);
  }
}

TEST_F(LogTest, LineIsThreadNumberInTwoColumnsAndText) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  ctx.threadNo = 7;
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "value %d0 of %s1", 42, "x"), 0);
  ctx.threadNo = 12;
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "second"), 0);
  std::vector<std::string> t = texts(file("1220log.001"));
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t[t.size() - 2], "7  value 42 of x");
  EXPECT_EQ(t.back(), "12 second");
  std::string bytes = file("1220log.001");
  EXPECT_EQ(bytes.substr(0, CXE_LOGWIN_FILE_STAMP), "12-20-98 10:00:00 ");
  EXPECT_EQ(bytes.substr(bytes.size() - CXE_LOGWIN_MARKER_LEN), CXE_LOGWIN_MARKER);
}

// The line against the formatter itself: the text formatted alone, then
// "%2k0 %s1" with the thread number, both cut at the formatter's line.
TEST_F(LogTest, LineMatchesTheFormatterForEveryThreadWidthAndAtTheCut) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  const std::string longText(700, 'x');
  const uint16_t threads[] = {0, 9, 10, 99, 100, 12345, 65535};
  for (uint16_t thread : threads) {
    for (const std::string& text : {std::string("short %d0"), longText}) {
      SCOPED_TRACE(std::to_string(thread) + " " + std::to_string(text.size()));
      ctx.threadNo = thread;
      char alone[CXE_FORMAT_LINE], want[CXE_FORMAT_LINE];
      ASSERT_EQ(CxeSprintf(alone, text.c_str(), 5), 0);
      ASSERT_EQ(CxeSprintf(want, "%2k0 %s1", thread, static_cast<const char*>(alone)), 0);
      size_t before = console().size();
      EXPECT_EQ(CxeLogMsg(&ctx, 4, text.c_str(), 5), 0);
      // The plain console line is the whole line after its 9-character time.
      std::string shown = console().substr(before);
      ASSERT_GT(shown.size(), CXE_LOGWIN_SCREEN_STAMP);
      EXPECT_EQ(shown.substr(CXE_LOGWIN_SCREEN_STAMP), std::string(want) + "\n");
      EXPECT_EQ(texts(file(current_name())).back(), want);
    }
  }
}

// Log lines of several threads at once: every one reaches the console, and
// the console shows them in the log file's order (the console line of a
// thread may be written by another thread, after logSem is given back).
TEST_F(LogTest, ConsoleLinesOfManyThreadsKeepTheLogFilesOrder) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  constexpr int THREADS = 6, LINES = 300;  // below the size that rolls the file over
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t)
    workers.emplace_back([this, t] {
      CxeCtx mine = ctx;
      mine.threadNo = t + 1;
      for (int i = 0; i < LINES; ++i) (void)CxeLogMsg(&mine, 4, "worker %d0 line %d1", t, i);
    });
  for (std::thread& w : workers) w.join();
  std::vector<std::string> logged;
  for (const std::string& t : bare(file(current_name())))
    if (t.rfind("worker ", 0) == 0) logged.push_back(t);
  std::vector<std::string> shown;
  std::istringstream in(console());
  for (std::string line; std::getline(in, line);) {
    std::string text = line.size() > CXE_LOGWIN_SCREEN_STAMP + 3 ? line.substr(CXE_LOGWIN_SCREEN_STAMP + 3) : "";
    if (text.rfind("worker ", 0) == 0) shown.push_back(text);
  }
  ASSERT_EQ(logged.size(), static_cast<size_t>(THREADS * LINES));
  EXPECT_EQ(shown, logged);
}

TEST_F(LogTest, BeforeTheLogOpensLinesGoToTheConsoleWithoutWaiting) {
  int64_t before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(nullptr, 4, "no context %d0", 1), 0);
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "with context %d0", 2), 0);
  EXPECT_EQ(console(), "\nno context 1\n\nwith context 2\n");
  // No terminal: nobody is asked for a key and no time passes.
  EXPECT_EQ(CxClockNowUtc(), before);
}

// An operator's terminal at start-up: the line asks for a key and waits at
// most 60 seconds; a key ends the wait at once.
TEST_F(LogTest, StartUpLineOnATerminalWaitsForAKeyAtMostAMinute) {
  int keys[2];
  ASSERT_EQ(::pipe(keys), 0);
  cxe_con_attach(consoleFd, keys[0], 1);
  int64_t before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "first"), 0);
  int64_t waited = CxClockNowUtc() - before;
  EXPECT_GE(waited, 60);
  EXPECT_LE(waited, 61);
  std::string out = console();
  EXPECT_NE(out.find(entry(STR_PRESS_KEY)), std::string::npos);
  EXPECT_NE(out.find(entry(STR_NO_KEY_PRESSED)), std::string::npos);

  ASSERT_EQ(::write(keys[1], "y", 1), 1);
  before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "second"), 0);
  EXPECT_LE(CxClockNowUtc() - before, 1);

  // Once the log has been open, a line that falls back to the console
  // (the file failed) never waits.
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  CxeLogWinClose(&st->log.logWindow);
  st->log.logOpen = 0;
  before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "after"), 0);
  EXPECT_EQ(CxClockNowUtc(), before);

  // Nor after the shutdown closed the log and freed its path.
  _QmmmFree(st->log.logPath);
  st->log.logPath = nullptr;
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "after the shutdown"), 0);
  EXPECT_EQ(CxClockNowUtc(), before);
  EXPECT_NE(console().find("after the shutdown"), std::string::npos);
  ::close(keys[0]);
  ::close(keys[1]);
}

// On a real terminal the wait reads one key as it is typed: no Enter, no
// echo; the terminal's mode is the user's again afterwards.
TEST_F(LogTest, TheKeyWaitOnATerminalTakesOneKeyWithoutEnter) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  cxe_con_attach(consoleFd, tty, 1);
  ASSERT_EQ(::write(master, "y", 1), 1);  // a key without its Enter
  int64_t before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "first"), 0);
  EXPECT_LE(CxClockNowUtc() - before, 1) << "the key ended the wait at once";
  EXPECT_EQ(console().find(entry(STR_NO_KEY_PRESSED)), std::string::npos);
  termios after{};
  ASSERT_EQ(tcgetattr(tty, &after), 0);
  EXPECT_TRUE(after.c_lflag & ICANON) << "line mode is back";
  EXPECT_TRUE(after.c_lflag & ECHO) << "and echo";
  cxe_con_attach(consoleFd, -1, 0);
  ::close(tty);
  ::close(master);
}

TEST_F(LogTest, DayChangeRollsToTheNewDaysFirstFile) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(current_name(), "1220log.001");
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "on the 20th"), 0);
  CxClockAdvance(LOG_TEST_DAY);
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(current_name(), "1221log.001");
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "on the 21st"), 0);
  std::vector<std::string> old = bare(file("1220log.001"));
  ASSERT_FALSE(old.empty());
  EXPECT_TRUE(has(old, "on the 20th"));
  EXPECT_EQ(old.back(), entry(STR_LOG_CLOSED));
  EXPECT_EQ(bare(file("1221log.001")), std::vector<std::string>{"on the 21st"});
  EXPECT_EQ(file("1221log.001").substr(0, 9), "12-21-98 ");
}

TEST_F(LogTest, RestartContinuesTodaysNewestFileAtItsMarker) {
  const std::string older = "12-20-98 08:00:00 0  older" + std::string(CXE_LOGWIN_MARKER);
  const std::string newest = "12-20-98 09:00:00 0  newest" + std::string(CXE_LOGWIN_MARKER);
  TempDir::put(at_log("1220log.001"), older);
  TempDir::put(at_log("1220log.002"), newest);
  TempDir::put(at_log("1219log.005"), "yesterday");
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(current_name(), "1220log.002");
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "after restart"), 0);
  EXPECT_EQ(bare(file("1220log.002")), (std::vector<std::string>{"newest", "after restart"}));
  EXPECT_EQ(file("1220log.001"), older);
  // The next roll-over (by size or the operator) takes the next number.
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(current_name(), "1220log.003");
}

TEST_F(LogTest, SizeRollOverStartsTheNextFileWithItsReason) {
  st->log.fileLogLevel = 2;
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  std::string filler(200, 'x');
  int lines = 0;
  while (current_name() == "1220log.001" && lines < 2000) {
    ASSERT_EQ(CxeLogMsg(&ctx, 4, "%d0 %s1", lines, filler.c_str()), 0);
    ++lines;
  }
  ASSERT_EQ(current_name(), "1220log.002");
  struct stat sb {};
  ASSERT_EQ(::stat(at_log("1220log.001").c_str(), &sb), 0);
  // The old file ends with the first line past the size and its closing line.
  EXPECT_GT(sb.st_size, static_cast<off_t>(CXE_LOG_ROLL_SIZE));
  EXPECT_LT(sb.st_size, static_cast<off_t>(CXE_LOG_ROLL_SIZE + 2 * 512));
  std::vector<std::string> next = bare(file("1220log.002"));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), entry(STR_LOG_CONTINUED));
  // With the file level at most 2 the summary follows.
  ASSERT_GE(next.size(), 2u);
  EXPECT_EQ(next[1], entry(STR_CONFIG_HEAD));
  EXPECT_EQ(st->log.logRollAllowed, 1u);
}

TEST_F(LogTest, RollOversByTheSizeLimitNeverPruneTheFileTheRunStartedWith) {
  TempDir::put(at_log("1220log.001"), "12-20-98 08:00:00 0  before this run" + std::string(CXE_LOGWIN_MARKER));
  st->log.logMax = 256;  // KB: two roll-over files and a little more
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  ASSERT_EQ(current_name(), "1220log.001");
  const std::string filler(200, 'x');
  for (int i = 0; i < 4000 && current_name() < "1220log.006"; ++i)
    ASSERT_EQ(CxeLogMsg(&ctx, 4, "%d0 %s1", i, filler.c_str()), 0);
  ASSERT_EQ(current_name(), "1220log.006");
  EXPECT_TRUE(std::filesystem::exists(at_log("1220log.001"))) << "the run's first file stays";
  EXPECT_FALSE(std::filesystem::exists(at_log("1220log.002"))) << "the limit still prunes the others";
  EXPECT_TRUE(has(bare(file("1220log.001")), "before this run"));
  st->reconfiguring = 1;
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  st->reconfiguring = 0;
  EXPECT_TRUE(std::filesystem::exists(at_log("1220log.001")));
  EXPECT_TRUE(std::filesystem::exists(at_log("1220log.006"))) << "nor the open one while re-configuring";
}

TEST_F(LogTest, FailedRollOverFallsBackToTheConsoleAndRetriesTheFile) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  // The directory goes away: the roll-over cannot walk it.
  std::string moved = dir / "moved";
  ASSERT_EQ(::rename(logDir.c_str(), moved.c_str()), 0);
  EXPECT_NE(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(st->log.logOpen, 0u);
  int64_t before = CxClockNowUtc();
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "while broken"), 0);
  EXPECT_EQ(CxClockNowUtc(), before);  // no wait for a key
  EXPECT_NE(console().find("while broken"), std::string::npos);
  // Back again: the next line reopens the file and goes into it.
  ASSERT_EQ(::rename(moved.c_str(), logDir.c_str()), 0);
  EXPECT_EQ(CxeLogMsg(&ctx, 4, "repaired"), 0);
  EXPECT_EQ(st->log.logOpen, 1u);
  EXPECT_TRUE(has(bare(file(current_name())), "repaired"));
}

TEST_F(LogTest, OpenWithoutLogDirectoryIsOutOfMemory) {
  _QmmmFree(st->paths.logDir);
  st->paths.logDir = nullptr;
  EXPECT_EQ(CxeLogOpenLocked(&ctx), CXE_OUT_OF_MEMORY);
  EXPECT_NE(console().find(entry(STR_NO_DIRECTORY)), std::string::npos);
}

TEST_F(LogTest, ReconfiguringOnlyPrunes) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  st->log.logDays = 1;
  TempDir::put(at_log("1201log.001"), "old");
  st->reconfiguring = 1;
  EXPECT_EQ(CxeLogOpenLocked(&ctx), 0);
  EXPECT_EQ(current_name(), "1220log.001");
  EXPECT_EQ(st->log.logOpen, 1u);
  EXPECT_FALSE(TempDir::exists(at_log("1201log.001")));
}

TEST_F(LogTest, DateLineHasSixFields) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  st->log.fileLogLevel = 1;
  CxClockAdvance(3 * 3600 + 4 * 60 + 5);
  CxeLogDateLine(&ctx);
  EXPECT_TRUE(has(bare(file(current_name())), "Date 1998-12-20 13:04:05"));
}

TEST_F(LogTest, SummaryShowsLevelsLimitsAndMaskedOptions) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  std::string options = "/home=/gw /password=topsecret /st=4 " + std::string(120, 'o');
  st->options.optionText = static_cast<char*>(_QmmmAllocLocked(options.size() + 1));
  std::memcpy(st->options.optionText, options.c_str(), options.size() + 1);
  st->config.statusLevel = 7;
  st->log.logMax = -1;
  CxeLogConfigLocked(&ctx, 4);
  std::string log = file(current_name());
  std::vector<std::string> lines = bare(log);
  EXPECT_TRUE(has(lines, entry(STR_CONFIG_HEAD)));
  EXPECT_TRUE(has(lines, entry(STR_CONFIG_LOG_NO_MAX)));
  EXPECT_NE(log.find(entry(STR_STATUS_LEVEL_OTHER)), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_NE(log.find("/password=*********"), std::string::npos);
  // The option text wraps: further lines are four blanks and 53 characters.
  size_t wrapped = std::count_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("    ", 0) == 0 && l.size() == 57; });
  EXPECT_GE(wrapped, 2u);
  EXPECT_EQ(st->log.logRollAllowed, 1u);
  _QmmmFree(st->options.optionText);
  st->options.optionText = nullptr;
  st->log.logMax = 2048;
  CxeLogConfigLocked(&ctx, 4);
  EXPECT_NE(file(current_name()).find("2048 KB"), std::string::npos);
}

TEST_F(LogTest, SummaryZoneOffsetsReadAsHoursAndMinutes) {
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  struct Case {
    const char* zone;
    const char* offset;
  } cases[] = {{"Asia/Kolkata", "5:30"},
               {"America/St_Johns", "-3:30"},
               {"America/New_York", "-5:00"},
               {"Pacific/Marquesas", "-9:30"},
               {"UTC", "0:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    QmdateZone zone = nullptr;
    ASSERT_EQ(QmdateZoneByName(c.zone, &zone), 0);
    st->config.timeZone = zone;
    CxeLogConfigLocked(&ctx, 4);
    std::vector<std::string> lines = bare(file(current_name()));
    EXPECT_TRUE(has(lines, std::string("    offset:              ") + c.offset));
    st->config.timeZone = nullptr;
    _QmmemFree(&zone);
  }
}

TEST_F(LogTest, AppendTextfGrowsTheBlockInOneCall) {
  void* block = nullptr;
  std::string piece(400, 'a');
  for (int i = 0; i < 5; ++i) ASSERT_EQ(CxeAppendTextf(&block, "%s0", piece.c_str()), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::strlen(static_cast<char*>(block)), 2000u);
  EXPECT_GT(_QmmmSize(block), 2000u);
  _QmmmFree(block);
}

}  // namespace
