// The pulse: housekeeping only on the main thread, the stop answer on every
// thread, the pulse file as an independent reader decodes it, and the signals
// that set the stop code in a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/result.h"
#include "gateway_fixture.h"
#include "tests/cxenv1a/temp_dir.h"

namespace {

// Atomic because the worker test must also catch a call that comes from a thread other than the
// test's own.
std::atomic<int> g_refresh{0}, g_status{0}, g_value1{0};
// SetUp does not reset these two, so a test that checks the values in the file has to set both
// first.
int32_t g_value1_answer = 0, g_value2_answer = 0;

void count_refresh(CxeCtx*) { g_refresh.fetch_add(1); }
void count_status(CxeCtx*) { g_status.fetch_add(1); }
int32_t pulse_value1(CxeCtx*) {
  g_value1.fetch_add(1);
  return g_value1_answer;
}
int32_t pulse_value2(CxeCtx*) { return g_value2_answer; }

class PulseTest : public ::testing::Test {
 protected:
  // Points the four slots at the counting functions and sets every due time to 0. With the clock
  // held at 1700000000 each timed step is then due on the first pulse.
  void SetUp() override {
    ASSERT_TRUE(gw_.ready);
    g_refresh = g_status = g_value1 = 0;
    CxClockSetManual(1700000000);
    CxeDescriptor& d = gw_.state()->desc;
    d.ScreenRefresh = count_refresh;
    d.ScreenStatus = count_status;
    d.PulseValue1 = pulse_value1;
    d.PulseValue2 = pulse_value2;
    pulse_ = dir_ / "pulse.tmp";
    // The state gets a bare pointer into pulse_, so the string must not be reassigned while a
    // pulse may use it.
    gw_.state()->tick.pulsePath = pulse_.data();
    gw_.state()->tick.nextPulse = 0;
    gw_.state()->console.nextRefresh = 0;
    gw_.state()->nextSnmpCheck = 0;
    gw_.state()->stats.set.snmpCheckMinutes = 10;
  }
  // The clock calls take no context, so a manual clock left on would carry over into later tests.
  void TearDown() override { CxClockSetReal(); }

  TempDir dir_;
  TestGateway gw_;
  std::string pulse_;
};

// The reader's fields of a pulse file.
std::map<std::string, std::string> read_pulse(const std::string& path) {
  std::string cmd = std::string("python3 ") + TOLVANE_SOURCE_DIR + "/tests/engine/pulse_read.py " + path;
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty map makes the callers' lookups yield empty strings, so a reader that could not start
  // shows up as failed comparisons.
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Only the first '=' splits the line, so a value may contain one itself. Lines without any are
    // dropped.
    auto eq = s.find('=');
    if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  pclose(p);
  return out;
}

// The handshake between the test and its worker. The pulse answers expected here are 0 and 1, so
// -1 means "not answered yet".
struct Pulsed {
  std::atomic<int> answer{-1};
  std::atomic<int> answerAfterStop{-1};
  std::atomic<bool> stopSet{false};
};

QmRc pulse_worker(CxeCtx* ctx, void* object, uint32_t) {
  auto* p = static_cast<Pulsed*>(object);
  p->answer = CxePulse(ctx);
  // The second pulse has to come after the stop code is stored, or it could still answer 1.
  wait_until([&] { return p->stopSet.load(); });
  p->answerAfterStop = CxePulse(ctx);
  return 0;
}

TEST_F(PulseTest, WorkerPulseOnlyAnswersTheStopTest) {
  TempDir trace_dir;
  const std::string trace = trace_dir / "trace";
  // Every housekeeping step is due, so a worker that did any would show it.
  gw_.state()->desc.useSnmp = 1;
  // Set before the worker starts and removed only after the wait for it, so that its whole run
  // falls inside the trace.
  ASSERT_EQ(setenv("CXENV_TRACE", trace.c_str(), 1), 0);
  Pulsed p;
  ASSERT_EQ(CxeThrdStart(gw_.ctx, pulse_worker, &p, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
  // Setting the stop code before the first answer is in could turn that answer into 0.
  ASSERT_TRUE(wait_until([&] { return p.answer.load() != -1; }));
  gw_.state()->stopCode = CXE_RECONFIGURING;
  p.stopSet = true;
  // The worker holds a pointer to p on this stack, so it must have ended before the answers are
  // read and p goes away.
  cxe_threads_wait_all(gw_.state());
  unsetenv("CXENV_TRACE");
  EXPECT_EQ(p.answer.load(), 1);
  EXPECT_EQ(p.answerAfterStop.load(), 0) << "any stop code ends the loop";
  EXPECT_EQ(g_refresh.load() + g_status.load(), 0) << "no screen slot from a worker";
  EXPECT_EQ(g_value1.load(), 0);
  EXPECT_FALSE(TempDir::exists(pulse_)) << "no pulse file from a worker";
  // With no trace file the text is empty and the name checks below pass trivially. The main
  // thread's part at the end shows that the trace does record such calls.
  const std::string lines = TempDir::exists(trace) ? TempDir::get(trace) : "";
  for (const char* name :
       {"CxeReadKey", "CxeKeyDispatch", "SnmpCheckQueues", "SnmpCheckSpoolDirs", "CxeLogMsg", "pulse.tmp"})
    EXPECT_EQ(lines.find(name), std::string::npos) << name << " reached from a worker";
  // The due times are still the zeros from SetUp; a step that had run would have moved its time
  // forward.
  EXPECT_EQ(gw_.state()->tick.nextPulse, 0);
  EXPECT_EQ(gw_.state()->nextSnmpCheck, 0);
  EXPECT_EQ(gw_.state()->console.nextRefresh, 0);

  // The same trace does see the main thread's housekeeping.
  gw_.state()->desc.useSnmp = 0;
  ASSERT_EQ(setenv("CXENV_TRACE", trace.c_str(), 1), 0);
  // The stop code changes only the answer: the main thread still refreshes the screen and reaches
  // the pulse file on this call.
  EXPECT_EQ(CxePulse(gw_.ctx), 0) << "the stop code is still set";
  unsetenv("CXENV_TRACE");
  EXPECT_NE(TempDir::get(trace).find("pulse.tmp"), std::string::npos);
  EXPECT_EQ(g_refresh.load(), 1);
}

TEST_F(PulseTest, MainPulseDoesTheHousekeepingOnItsTimes) {
  gw_.state()->desc.useSnmp = 0;
  EXPECT_EQ(CxePulse(gw_.ctx), 1);
  EXPECT_EQ(g_refresh.load(), 1);
  // The first call refreshes and leaves the status slot alone; the second, with no refresh due,
  // calls the status slot instead.
  EXPECT_EQ(g_status.load(), 0);
  EXPECT_EQ(TempDir::get(pulse_).size(), CXE_PULSE_FILE_SIZE);
  EXPECT_EQ(gw_.state()->tick.nextPulse, 1700000000 + 60);
  EXPECT_EQ(gw_.state()->console.nextRefresh, 1700000000 + 1);

  // Within the same second: status only; the pulse waits for its minute.
  EXPECT_EQ(CxePulse(gw_.ctx), 1);
  EXPECT_EQ(g_refresh.load(), 1);
  EXPECT_EQ(g_status.load(), 1);
  // Each write of the pulse file asks pulse_value1 once, so this counter also counts the writes.
  EXPECT_EQ(g_value1.load(), 1);
  // The clock now stands at 1700000060, exactly nextPulse, so a time equal to the due time counts
  // as due. The new due time is 60 seconds further on.
  CxClockAdvance(60);
  EXPECT_EQ(CxePulse(gw_.ctx), 1);
  EXPECT_EQ(g_refresh.load(), 2);
  EXPECT_EQ(g_value1.load(), 2) << "rewritten after a minute (pulseAlways 1)";
  EXPECT_EQ(gw_.state()->tick.nextPulse, 1700000000 + 120);

  gw_.state()->stopCode = CXE_STOP_SIGNAL;
  EXPECT_EQ(CxePulse(gw_.ctx), 0);
}

TEST_F(PulseTest, PulseFileDecodesAsWritten) {
  // Covers negative values, mixed signs and both ends of the 32-bit range. The lowest value is
  // written as a subtraction because the literal 0x80000000 would be unsigned.
  struct Case {
    int32_t v1, v2;
    uint16_t host, foreign;
  } cases[] = {{-1, -1, 0, 0}, {123456, -7, 1, 0}, {0x7FFFFFFF, -0x7FFFFFFF - 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v1 << " " << c.v2);
    g_value1_answer = c.v1;
    g_value2_answer = c.v2;
    gw_.state()->hostLinkUp = c.host;
    gw_.state()->foreignLinkUp = c.foreign;
    // Called directly, so no due time is involved. Each case overwrites the file of the one
    // before, which needs pulseAlways at 1.
    cxe_pulse_file_write(gw_.ctx);
    auto f = read_pulse(pulse_);
    // The size agrees with a 26-byte prefix, two 4-byte values and two 2-byte link flags: 26 + 8 +
    // 4 = 38.
    EXPECT_EQ(f["size"], "38");
    EXPECT_EQ(f["mark"], "255");
    EXPECT_EQ(f["letters"], "QMC");
    EXPECT_EQ(f["prefix"], "26");
    EXPECT_EQ(f["product"], "20");
    EXPECT_EQ(f["type"], "19");
    EXPECT_EQ(f["version"], "4.1");
    EXPECT_EQ(f["zero"], "1");
    EXPECT_EQ(f["value1"], std::to_string(c.v1));
    EXPECT_EQ(f["value2"], std::to_string(c.v2));
    EXPECT_EQ(f["host"], std::to_string(c.host));
    EXPECT_EQ(f["foreign"], std::to_string(c.foreign));
  }
}

TEST_F(PulseTest, WithoutPulseAlwaysOnlyAMissingFileIsWritten) {
  gw_.state()->desc.pulseAlways = 0;
  TempDir::put(pulse_, "kept");
  cxe_pulse_file_write(gw_.ctx);
  EXPECT_EQ(TempDir::get(pulse_), "kept");
  // The existing file is noticed before the value slots are asked, so a skipped write costs no
  // slot call.
  EXPECT_EQ(g_value1.load(), 0);
  ASSERT_EQ(::unlink(pulse_.c_str()), 0);
  cxe_pulse_file_write(gw_.ctx);
  EXPECT_EQ(TempDir::get(pulse_).size(), CXE_PULSE_FILE_SIZE);

  // No path: nothing written, nothing broken.
  gw_.state()->tick.pulsePath = nullptr;
  cxe_pulse_file_write(gw_.ctx);
  // Still the single call from the write after the unlink: a null path returns before the slot is
  // asked.
  EXPECT_EQ(g_value1.load(), 1);
  // A directory that is gone: the write fails quietly.
  std::string gone = dir_ / "gone/pulse.tmp";
  gw_.state()->tick.pulsePath = gone.data();
  gw_.state()->desc.pulseAlways = 1;
  cxe_pulse_file_write(gw_.ctx);
  EXPECT_FALSE(TempDir::exists(gone));
}

// The child side of the signal test: installs the handlers, says it is
// ready, waits for the stop code and writes it down.
TEST(SignalChild, DISABLED_WaitForStop) {
  // The DISABLED_ prefix keeps this test out of ordinary runs; the parent test starts it by name
  // and passes the output path in the environment.
  const char* out = std::getenv("TOLVANE_SIGNAL_OUT");
  ASSERT_NE(out, nullptr) << "run by Signals.SetTheStopCode";
  std::atomic<uint16_t> stop{0};
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  // The signals stay blocked except inside sigsuspend, which swaps the mask and sleeps in one
  // step. A signal that arrives between the check of stop and the sleep is therefore held, not
  // lost.
  sigprocmask(SIG_BLOCK, &block, &old);
  CxeInstallSignals(&stop);
  // A write to a pipe nobody reads must not end the process.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  // With the read end closed, write can return EPIPE only if SIGPIPE does not kill the process
  // first.
  const bool pipe_survived = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
  ::close(fds[1]);
  // Written only once the handlers are in and the signals are blocked, because the parent sends
  // its signal as soon as this file exists.
  TempDir::put(std::string(out) + ".ready", "1");
  while (stop.load() == 0) sigsuspend(&old);
  // stop is a local whose address was handed over above, so it is taken back before the test
  // returns.
  CxeInstallSignals(nullptr);
  TempDir::put(out, std::to_string(stop.load()) + (pipe_survived ? " pipe" : " nopipe"));
}

TEST(Signals, SetTheStopCode) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string out = dir / "stop";
    // A fresh process for each signal, so that a stop code set by one cannot pass for the effect
    // of the next.
    pid_t pid = spawn_self("SignalChild.DISABLED_WaitForStop", {"TOLVANE_SIGNAL_OUT=" + out});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return TempDir::exists(out + ".ready"); }));
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by the signal fails WIFEXITED; a failed assertion inside the child gives a
    // nonzero exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the signal set the code, not ended the process";
    EXPECT_EQ(TempDir::get(out), std::to_string(CXE_STOP_SIGNAL) + " pipe");
  }
}

}  // namespace
