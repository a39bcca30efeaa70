// A start-up that fails in any of its phases leaves the phase it reached,
// and the shutdown frees exactly what that start-up made; a start-up that
// runs through frees everything too. On a demo host made by `cxhost init`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmmem.h"
#include "demo_host.h"
#include "engine/console.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"

namespace {

constexpr QmRc INJECTED = 0x8F77;
constexpr int32_t LAST_PHASE = 55;

class StartupPhases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DemoHost host;
    ASSERT_TRUE(make_demo_host("/tmp/startup-phases-XXXXXX", &host));
    root_ = host.root;
    gateway_ = host.gateway;
  }
  static void TearDownTestSuite() {
    cxenv_fail_set(nullptr);
    (void)std::system(("rm -rf " + root_).c_str());  // a temporary folder of this test only
  }

  // One start-up (failing in `phase` unless it is 0) and its shutdown: the
  // result and the phase reached; the live memory blocks must not change.
  void run_once(int32_t phase, QmRc* result_r, int32_t* reached_r, void (*started)(CxeCtx*) = nullptr) {
    char plan[40];
    std::snprintf(plan, sizeof plan, "CxePhase%d:1:0x%X", phase, INJECTED);
    cxenv_fail_set(phase ? plan : nullptr);
    const long before = cxenv_mem_live_blocks();
    CxeDescriptor desc;
    ASSERT_EQ(CxeDescDefaults(&desc), 0);
    CxeCtx* ctx = nullptr;
    QmHandle handle = nullptr;
    ASSERT_EQ(ctx_create(&ctx, &desc), 0);
    ASSERT_EQ(state_create(ctx, &handle, &desc), 0);
    CxeState* s = ctx->state;
    std::string home = "/home=" + gateway_;
    std::string self = std::string(TOLVANE_BIN_DIR) + "/engine_tests";  // the strings file lies beside it
    char* argv[] = {self.data(), home.data(), nullptr};
    CxeStringTable strings{};
    ASSERT_EQ(CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", 2, argv, &strings),
              0);
    s->strings = &strings;
    *result_r = CxeCollectOptions(ctx, 2, argv);
    if (*result_r == 0) *result_r = CxeStartUp(ctx);
    *reached_r = s->startup.phase;
    if (*result_r == 0 && started) started(ctx);
    (void)CxeShutDown(ctx, *result_r == 0 ? static_cast<QmRc>(CXE_STOP_NORMAL)
                                          : *result_r);  // what it released is not the point
    EXPECT_EQ(s->startup.phase, 0);
    _QmmmFree(s->options.optionText);
    _QmmmFree(s->options.optionSource);
    s->options.optionText = s->options.optionSource = nullptr;
    CxeInstallSignals(nullptr);
    EXPECT_EQ(state_destroy(ctx, &handle), 0);
    EXPECT_EQ(ctx_destroy(&ctx, &desc), 0);
    CxeFreeStrings(&strings);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), before) << "phase " << phase;
  }

  // A full start-up, `started` on it, and the shutdown: the start's result.
  QmRc run_started(void (*started)(CxeCtx*)) {
    QmRc rc = 1;
    int32_t reached = 0;
    run_once(0, &rc, &reached, started);
    return rc;
  }

  static std::string root_;
  static std::string gateway_;
};

std::string StartupPhases::root_;
std::string StartupPhases::gateway_;

TEST_F(StartupPhases, FullStartAndShutdownFreeEverything) {
  QmRc rc = 1;
  int32_t reached = 0;
  run_once(0, &rc, &reached);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(reached, LAST_PHASE);
}

TEST_F(StartupPhases, EachFailingPhaseStopsThereAndIsUndone) {
  std::set<int32_t> failed;
  for (int32_t phase = 1; phase <= LAST_PHASE; ++phase) {
    SCOPED_TRACE(phase);
    QmRc rc = 0;
    int32_t reached = 0;
    run_once(phase, &rc, &reached);
    if (HasFatalFailure()) return;
    // Phases without a step of their own have no point to fail at.
    if (rc == 0) continue;
    EXPECT_EQ(rc, INJECTED);
    EXPECT_EQ(reached, phase);
    failed.insert(phase);
  }
  // The phases with work of their own each fail where they stand.
  for (int32_t phase : {1, 3, 4, 6, 7, 9, 10, 11, 12, 20, 25, 26, 28, 29, 33, 45, 46, 48, 55})
    EXPECT_TRUE(failed.count(phase)) << phase;
}

// Re-configuration while workers still run: the services stay up (phase 55)
// under the stop code CXE_RECONFIGURING until the last worker has ended.
struct ReconfigureProbe {
  static inline CxeState* state = nullptr;
  static inline int sleeps = 0;
  static inline int reconfigured = 0;
  static inline bool heldWhileWorking = true;
  static void idle(uint32_t) {
    CxeState* s = state;
    ++sleeps;
    if (s->startup.phase != LAST_PHASE || s->stopCode.load() != CXE_RECONFIGURING || !s->reconfiguring.load())
      heldWhileWorking = false;
    // The outbound worker ends first, the inbound one two steps later.
    if (sleeps == 2) s->threads.outWorkers = 0;
    if (sleeps == 4) s->threads.inWorkers = 0;
  }
  static QmRc done(CxeCtx*) {
    ++reconfigured;
    return 0;
  }
  static void run(CxeCtx* ctx) {
    CxeState* s = ctx->state;
    state = s;
    s->desc.IdleSleep = idle;
    s->desc.Reconfigured = done;
    s->threads.outWorkers = 1;
    s->threads.inWorkers = 1;
    EXPECT_EQ(cxe_reconfigure(ctx, 1), 0);
    EXPECT_EQ(sleeps, 4) << "the services were stopped before the workers ended";
    EXPECT_TRUE(heldWhileWorking);
    EXPECT_EQ(reconfigured, 1);
    EXPECT_EQ(s->startup.phase, LAST_PHASE);
    EXPECT_EQ(s->stopCode.load(), 0);
    EXPECT_EQ(s->reconfiguring.load(), 0u);
  }
};

TEST_F(StartupPhases, ReconfigureWaitsForTheWorkersAndLeaksNothing) {
  EXPECT_EQ(run_started(ReconfigureProbe::run), 0);
  EXPECT_EQ(ReconfigureProbe::reconfigured, 1);
}

// Log text of every log file below the gateway directory.
std::string gateway_logs(const std::string& gateway) {
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(gateway)) {
    if (entry.path().filename().string().find("log.") == std::string::npos) continue;
    std::ifstream f(entry.path());
    std::stringstream text;
    text << f.rdbuf();
    logs += text.str();
  }
  return logs;
}

// Real outbound workers that end one at a time when released, or never.
struct HeldWorkers {
  static inline std::atomic<int> released{0};
  static inline std::atomic<int> running{0};
  static QmRc work(CxeCtx* ctx, void*, uint32_t index) {
    running.fetch_add(1);
    // Stop codes do not end these: only the test does.
    // A spin, not a sleep: the manual clock is the waiting side's to move.
    while (released.load() <= static_cast<int>(index)) std::this_thread::yield();
    (void)CxeGetTransportSession(ctx);  // given back at the thread's end
    running.fetch_sub(1);
    return 0;
  }
  static void start(CxeCtx* ctx, int n) {
    released = 0;
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(CxeThrdStart(ctx, work, nullptr, static_cast<uint32_t>(i), CXE_KIND_OUTBOUND, 0x7FFF), 0);
    while (running.load() < n) std::this_thread::yield();
  }
  static void end_all(CxeState* s) {
    released = 1000;
    cxe_threads_wait_all(s);
  }
};

// The wait is bounded: a worker that never ends makes the re-configuration
// give up after 60 seconds of the one clock, with its number in the log; the
// services were not touched and the stop code is given back.
struct ReconfigureStuck {
  static inline CxeState* state = nullptr;
  static inline int sleeps = 0;
  static void idle(uint32_t) {
    ++sleeps;
    CxClockAdvance(1);
    if (sleeps != 3) return;
    HeldWorkers::released = 1;  // the first of two ends; the second never does
    while (state->threads.outWorkers.load() > 1) std::this_thread::yield();
  }
  static void run(CxeCtx* ctx) {
    CxeState* s = ctx->state;
    state = s;
    CxClockSetManual(1798000000);
    HeldWorkers::start(ctx, 2);
    s->desc.IdleSleep = idle;
    EXPECT_EQ(cxe_reconfigure(ctx, 1), CXE_GENERAL_ERROR);
    EXPECT_GE(sleeps, 60);
    EXPECT_LE(sleeps, 62);
    EXPECT_EQ(s->stopCode.load(), 0);
    EXPECT_EQ(s->reconfiguring.load(), 0u);
    EXPECT_EQ(s->startup.phase, LAST_PHASE) << "the services were never stopped";
    HeldWorkers::end_all(s);
    CxClockSetReal();
  }
};

TEST_F(StartupPhases, ReconfigureGivesUpOnAWorkerThatNeverEnds) {
  EXPECT_EQ(run_started(ReconfigureStuck::run), 0);
  const std::string logs = gateway_logs(gateway_);
  EXPECT_NE(logs.find("Worker threads 2 did not end within 60 seconds; the re-conf"), std::string::npos)
      << logs.substr(logs.size() > 3000 ? logs.size() - 3000 : 0);
}

// A terminate signal during the wait is kept: the re-configuration stops
// waiting and leaves the signal's stop code for the tick loop.
struct ReconfigureSignalled {
  static inline int sleeps = 0;
  static void idle(uint32_t) {
    if (++sleeps == 2) raise(SIGTERM);
  }
  static void run(CxeCtx* ctx) {
    CxeState* s = ctx->state;
    HeldWorkers::start(ctx, 1);
    s->desc.IdleSleep = idle;
    EXPECT_EQ(cxe_reconfigure(ctx, 1), 0);
    EXPECT_EQ(s->stopCode.load(), CXE_STOP_SIGNAL) << "the stop request is not overwritten";
    EXPECT_EQ(s->reconfiguring.load(), 0u);
    EXPECT_EQ(s->startup.phase, LAST_PHASE);
    // A stop already there is kept too: nothing is re-configured.
    EXPECT_EQ(cxe_reconfigure(ctx, 1), 0);
    EXPECT_EQ(s->stopCode.load(), CXE_STOP_SIGNAL);
    EXPECT_EQ(sleeps, 2);
    HeldWorkers::end_all(s);
  }
};

TEST_F(StartupPhases, ReconfigureKeepsAStopRequestThatArrivesDuringTheWait) {
  EXPECT_EQ(run_started(ReconfigureSignalled::run), 0);
}

// The start of a re-configuration fails before the log: the log window it
// kept is closed by the shutdown (the run's live blocks come back even).
struct ReconfigureFailsEarly {
  static void run(CxeCtx* ctx) {
    CxeState* s = ctx->state;
    char plan[40];
    std::snprintf(plan, sizeof plan, "CxePhase29:1:0x%X", INJECTED);
    cxenv_fail_set(plan);
    EXPECT_EQ(cxe_reconfigure(ctx, 1), INJECTED);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(s->startup.phase, 29);
    EXPECT_EQ(s->log.logOpen, 1u) << "kept by the re-configuration";
    EXPECT_EQ(s->stopCode.load(), 0);
  }
};

TEST_F(StartupPhases, AReconfigurationThatFailsBeforeTheLogLeavesNothingOpen) {
  EXPECT_EQ(run_started(ReconfigureFailsEarly::run), 0);
}

// The sub-agent's path (the stop code stays 0): workers start, take pooled
// sessions, count and end while the services stop and start again; no
// worker may put into or wait on a pool being destroyed, a session taken
// before the pools were emptied is closed by its worker, and nothing leaks.
// (The workers stay off the configuration, which this path frees under them.)
struct ReconfigureWhileWorking {
  static inline std::atomic<int> ended{0};
  static QmRc work(CxeCtx* ctx, void*, uint32_t) {
    CxePool& pool = ctx->state->threads.transportPool;
    for (int i = 0; i < 20; ++i) {
      void* session = nullptr;
      uint32_t generation = 0;
      if (!ctx->transportSession && cxe_pool_take(&pool, &session, sizeof session, &generation) == 0 && session) {
        ctx->transportSession = session;
        ctx->transportGeneration = generation;
      }
      if (ctx->transportSession && i % 3 == 0) {
        // Given back early now and then, so sessions move between threads.
        session = ctx->transportSession;
        ctx->transportSession = nullptr;
        if (cxe_pool_give(&pool, &session, sizeof session, ctx->transportGeneration) != 0)
          (void)mt_SessionClose(static_cast<MtSession*>(session));
      }
      (void)CxeGetDbSession(ctx);
      CxeCountAdd(ctx, CXE_EVT_MSG_OUT, 1);
      CxClockSleepMs(1);
    }
    ended.fetch_add(1);
    return 0;
  }
  // Sessions for the workers, opened by the main thread and pooled.
  static void fill_pool(CxeCtx* ctx, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(CxeGetTransportSession(ctx), 0);
      void* session = ctx->transportSession;
      ctx->transportSession = nullptr;
      ASSERT_EQ(CxePoolPut(&ctx->state->threads.transportPool, &session, sizeof session), 0);
    }
  }
  static void run(CxeCtx* ctx) {
    CxeState* s = ctx->state;
    for (int round = 0; round < 3; ++round) {
      fill_pool(ctx, 6);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(CxeThrdStart(ctx, work, nullptr, 0, CXE_KIND_SERVICE, 0x7FFF), 0);
      CxClockSleepMs(3);
      EXPECT_EQ(cxe_reconfigure(ctx, 0), 0);
      EXPECT_EQ(s->stopCode.load(), 0);
      EXPECT_EQ(s->startup.phase, LAST_PHASE);
    }
    cxe_threads_wait_all(s);
    EXPECT_EQ(ended.load(), 24);
  }
};

TEST_F(StartupPhases, ReconfigureWithoutAStopCodeWhileWorkersStartAndEnd) {
  EXPECT_EQ(run_started(ReconfigureWhileWorking::run), 0);
}

// A worker that never ends holds the end of the process for at most 60
// seconds (of the one clock); then the process ends at once with a failure
// and the worker's number in the log, without the shutdown's frees.
struct StuckWorker {
  static QmRc work(CxeCtx*, void*, uint32_t) {
    for (;;) pause();  // ignores the pulse on purpose
  }
  static QmRc always(CxeCtx*) { return 0; }
  static QmRc start(CxeCtx* ctx) { return CxeThrdStart(ctx, work, nullptr, 0, CXE_KIND_INBOUND, 0x7FFF); }
  // The whole gateway for one pass, in the death test's child.
  static void run_gateway(std::string self, std::string home, int tty = -1) {
    CxClockSetManual(1798000000);  // the wait moves the manual clock, so no real minute passes
    if (tty >= 0) cxe_con_attach(tty, tty, 1);
    CxeDescriptor desc;
    (void)CxeDescDefaults(&desc);
    desc.stringsFileName = "tolvane.fil";
    desc.stringsFileId = 5;
    desc.stringsMinStamp = 0x33DF5541;
    desc.ConvToQmmCheck = always;
    desc.ConvToQmm = start;
    std::string single = "/single";
    char* argv[] = {self.data(), home.data(), single.data(), nullptr};
    (void)cxe_main_run(3, argv, &desc);
    std::_Exit(0);  // a return means the wait gave up nothing
  }
};

TEST_F(StartupPhases, AWorkerThatNeverEndsEndsTheProcessAfterSixtySeconds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string home = "/home=" + gateway_;
  const std::string self = std::string(TOLVANE_BIN_DIR) + "/engine_tests";
  EXPECT_EXIT(StuckWorker::run_gateway(self, home), ::testing::ExitedWithCode(cxe_exit_status(CXE_GENERAL_ERROR)),
              "");
  std::string logs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(gateway_)) {
    if (entry.path().filename().string().find("log.") == std::string::npos) continue;
    std::ifstream f(entry.path());
    std::stringstream text;
    text << f.rdbuf();
    logs += text.str();
  }
  EXPECT_NE(logs.find("Worker threads 1 did not end within 60 seconds"), std::string::npos) << logs;
}

TEST_F(StartupPhases, TheEndThatGivesUpOnAWorkerGivesTheTerminalBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(tty, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  // Nobody reads the pty while the child runs: its screen output must not
  // block on a full buffer (the console drops what it cannot write), and a
  // thread to drain it would not survive the fork under the sanitizers.
  ASSERT_EQ(fcntl(tty, F_SETFL, fcntl(tty, F_GETFL) | O_NONBLOCK), 0);
  const std::string home = "/home=" + gateway_;
  const std::string self = std::string(TOLVANE_BIN_DIR) + "/engine_tests";
  EXPECT_EXIT(StuckWorker::run_gateway(self, home, tty),
              ::testing::ExitedWithCode(cxe_exit_status(CXE_GENERAL_ERROR)), "");
  termios after{};
  ASSERT_EQ(tcgetattr(tty, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back";
  EXPECT_TRUE(after.c_lflag & ICANON) << "and line mode";
  close(tty);
  close(master);
}

}  // namespace
