// A gateway state for the log tests: the built strings file, a log
// directory in a private temporary directory, the log semaphore, the manual
// clock at 20 December 1998 10:00 UTC and the console captured in a file
// (no terminal unless a test attaches one).
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"
#include "engine/console.h"
#include "engine/descriptor.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

// Builds a fresh engine state for each log test and gives the tests readers for what the engine
// wrote. SetUp fixes the zone and clock, creates the state, then fills in strings, log directory,
// semaphore and limits; opening the log is left to the test. Tests act through ctx and st, then
// check the log files or the captured console. TearDown releases these and puts the real clock
// back.
constexpr int64_t LOG_TEST_START = 914148000;  // 1998-12-20 10:00:00 UTC
constexpr int64_t LOG_TEST_DAY = 86400;

class LogEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    CxClockSetManual(LOG_TEST_START);
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(CxeDescDefaults(&desc), 0);
    ASSERT_EQ(state_create(&ctx, &handle, &desc), 0);
    st = ctx.state;
    std::string program = std::string(TOLVANE_BIN_DIR) + "/tolvane";
    char* argv[] = {program.data()};
    char code[3] = "us", variant[5] = "";
    ASSERT_EQ(CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", 1, argv, &table), 0);
    st->strings = &table;
    logDir = dir / "log";
    ASSERT_EQ(::mkdir(logDir.c_str(), 0755), 0);
    // Comes from the _Qmmm allocator because TearDown, and a test that removes the directory,
    // release it with _QmmmFree.
    st->paths.logDir = static_cast<char*>(_QmmmAllocLocked(CXE_PATH_MAX));
    std::snprintf(st->paths.logDir, CXE_PATH_MAX, "%s", logDir.c_str());
    KcxMSem sem = nullptr;
    ASSERT_EQ(KcxMSemCreate(&sem), 0);
    st->log.logSem = sem;
    st->log.fileLogLevel = 2;
    st->log.screenLogLevel = 2;
    // -1 means no size limit, so only the age limit below prunes: on 20 December 1213log.002 stays
    // and 1212log.001 goes.
    st->log.logMax = -1;
    st->log.logDays = 7;
    consoleFile = dir / "console";
    consoleFd = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(consoleFd, 0);
    cxe_con_attach(consoleFd, -1, 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so st is still null if the
    // state was never created.
    if (st) {
      if (st->log.logOpen) CxeLogWinClose(&st->log.logWindow);
      _QmmmFree(st->log.logPath);
      _QmmmFree(st->paths.logDir);
      st->log.logPath = st->paths.logDir = nullptr;
      KcxMSemDestroy(static_cast<KcxMSem>(st->log.logSem));
      (void)state_destroy(&ctx, &handle);
    }
    CxeFreeStrings(&table);
    // Point the console back at standard output before its capture descriptor is closed.
    cxe_con_attach(1, -1, 0);
    if (consoleFd >= 0) ::close(consoleFd);
    CxClockSetReal();
  }

  std::string at_log(const std::string& name) const { return logDir + "/" + name; }
  std::string file(const std::string& name) const { return TempDir::get(at_log(name)); }
  std::string console() const { return TempDir::get(consoleFile); }
  const char* entry(uint32_t n) const { return cxe_string(&table, n); }
  std::string current() const { return st->log.logPath ? st->log.logPath : "<none>"; }
  std::string current_name() const {
    std::string p = current();
    return p.substr(p.rfind('/') + 1);
  }

  // The texts of a log file in order: stamps, the thread column and the
  // end marker taken off, continuation lines joined to their line.
  static std::vector<std::string> texts(const std::string& bytes) {
    std::vector<std::string> out;
    size_t marker = bytes.find(CXE_LOGWIN_MARKER);
    // With no marker the whole file is the body; with one, whatever follows it is ignored.
    std::string body = bytes.substr(0, marker);
    size_t at = 0;
    while (at <= body.size()) {
      size_t end = body.find("\r\n", at);
      std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // A continuation line has 18 blanks where the stamp "12-20-98 10:00:00 " would be; the first
      // line can't continue anything.
      bool continued = !out.empty() && line.rfind(std::string(CXE_LOGWIN_FILE_STAMP, ' '), 0) == 0;
      if (continued)
        out.back() += line.substr(CXE_LOGWIN_FILE_STAMP);
      else if (line.size() >= CXE_LOGWIN_FILE_STAMP)
        out.push_back(line.substr(CXE_LOGWIN_FILE_STAMP));
      if (end == std::string::npos) break;
      at = end + 2;
    }
    return out;
  }
  // The same with the thread column ("%2k0 ") taken off as well.
  static std::vector<std::string> bare(const std::string& bytes) {
    std::vector<std::string> out;
    // "7  value" and "12 second" both lose three characters, leaving "value" and "second".
    for (const std::string& t : texts(bytes)) out.push_back(t.size() >= 3 ? t.substr(3) : t);
    return out;
  }

  TempDir dir;
  CxeDescriptor desc{};
  CxeCtx ctx{};
  // Borrowed from ctx.state; state_destroy ends its life.
  CxeState* st = nullptr;
  QmHandle handle = nullptr;
  CxeStringTable table{};
  std::string logDir;
  std::string consoleFile;
  int consoleFd = -1;
};
