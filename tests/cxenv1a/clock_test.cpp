/*
 * Drives the clock in three ways: by hand, by a wake that ends an idle sleep, and through a file
 * named in the environment. For the last, the test starts its own binary again as a child that
 * runs only the disabled ReportTime test. Parent and child share two files: the parent writes the
 * clock file, and the child appends each new time to the output file. The clock mode belongs to
 * the process, so the manual test puts the real clock back.
 */
#include "cxenv1a/clock.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  CxClockSetManual(1'000'000);
  EXPECT_EQ(CxClockNowUtc(), 1'000'000);
  int64_t ms = CxClockNowMs();
  CxClockSleepMs(1500);
  EXPECT_EQ(CxClockNowMs(), ms + 1500);
  CxClockAdvance(3600);
  // The sleep added 1.5 seconds and the advance 3600; in whole seconds that makes 3601.
  EXPECT_EQ(CxClockNowUtc(), 1'000'000 + 3601);
  CxClockSetReal();
  EXPECT_GT(CxClockNowUtc(), 1'700'000'000);
}

// The tick loop's idle sleep ends when work is handed over: a wake from
// another thread cuts a long sleep short, and a wake given before the sleep
// ends it at once. Ten minutes would outlast the test's time-out.
TEST(Clock, AWakeEndsTheIdleSleep) {
  CxClockSetReal();
  CxClockWakeIdle();
  CxClockIdleSleepMs(600'000);
  std::thread waker([] {
    CxClockSleepMs(20);
    CxClockWakeIdle();
  });
  CxClockIdleSleepMs(600'000);
  waker.join();
  SUCCEED();
}

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Writes a second file and renames it over the first, so a reader finds the old number or the new
// one, never half of it. The inner block closes the stream before the rename.
void write_clock_file(const std::string& path, long long secs) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << secs << "\n";
  }
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

std::vector<long long> read_values(const std::string& path) {
  std::vector<long long> v;
  std::ifstream f(path);
  long long x;
  while (f >> x) v.push_back(x);
  return v;
}

}  // namespace

// Run only as the child of the test below: reports each new clock value.
TEST(ClockChild, DISABLED_ReportTime) {
  const char* out = std::getenv("CLOCK_CHILD_OUT");
  ASSERT_NE(out, nullptr);
  long long last = -1;
  for (int i = 0; i < 1000; ++i) {
    long long now = CxClockNowUtc();
    if (now != last) {
      // Opened and closed for each value, so the parent can read it at once.
      FILE* f = std::fopen(out, "a");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "%lld\n", now);
      std::fclose(f);
      last = now;
    }
    if (now >= 2'000'000'000) return;
    CxClockSleepMs(10);
  }
}

TEST(Clock, ClockFileMovesTheTimeOfARunningChild) {
  char dir[] = "/tmp/clock_child_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string clock = std::string(dir) + "/clock", out = std::string(dir) + "/out";
  write_clock_file(clock, 1'500'000'000);

  std::vector<std::string> env_s;
  // An inherited setting is left out, so the child finds just the one added below.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "CXENV_CLOCK_FILE=", 17) != 0) env_s.emplace_back(*e);
  env_s.push_back("CXENV_CLOCK_FILE=" + clock);
  env_s.push_back("CLOCK_CHILD_OUT=" + out);
  std::vector<char*> envp;
  // These pointers go into the strings of env_s, which must not grow from here on.
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=ClockChild.DISABLED_ReportTime";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

  // Waits for the first report, so the child has surely seen the old time before the file changes.
  for (int i = 0; i < 1000 && read_values(out).empty(); ++i) CxClockSleepMs(10);
  std::vector<long long> v = read_values(out);
  ASSERT_FALSE(v.empty()) << "child reported nothing";
  EXPECT_GE(v.front(), 1'500'000'000);
  EXPECT_LE(v.front(), 1'500'000'002);

  write_clock_file(clock, 2'000'000'000);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 1000 && (got = waitpid(pid, &status, WNOHANG)) == 0; ++i) CxClockSleepMs(10);
  if (got == 0) {
    // The child is killed and reaped first, because FAIL leaves the test at once.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "child never saw the new time";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  v = read_values(out);
  ASSERT_GE(v.size(), 2u);
  EXPECT_GE(v.back(), 2'000'000'000);
  EXPECT_LE(v.back(), 2'000'000'002);
  std::remove(clock.c_str());
  std::remove(out.c_str());
  rmdir(dir);
}
