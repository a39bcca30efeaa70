// A start-up that fails in any of its phases leaves the phase it reached,
// and the shutdown frees exactly what that start-up made; a start-up that
// runs through frees everything too. On a demo host made by `cxhost init`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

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
#include "cxenv1a/qmmem.h"
#include "demo_host.h"
#include "engine/console.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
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
    if (s->startup.phase != LAST_PHASE || s->stopCode.load() != CXE_RECONFIGURING || !s->reconfiguring)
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
    EXPECT_EQ(s->reconfiguring, 0);
  }
};

TEST_F(StartupPhases, ReconfigureWaitsForTheWorkersAndLeaksNothing) {
  QmRc rc = 1;
  int32_t reached = 0;
  run_once(0, &rc, &reached, ReconfigureProbe::run);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReconfigureProbe::reconfigured, 1);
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
  // The screen's output must not fill the pty while nobody reads it.
  std::thread drain([master] {
    char buf[4096];
    while (read(master, buf, sizeof buf) > 0) {
    }
  });
  const std::string home = "/home=" + gateway_;
  const std::string self = std::string(TOLVANE_BIN_DIR) + "/engine_tests";
  EXPECT_EXIT(StuckWorker::run_gateway(self, home, tty),
              ::testing::ExitedWithCode(cxe_exit_status(CXE_GENERAL_ERROR)), "");
  termios after{};
  ASSERT_EQ(tcgetattr(tty, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo is back";
  EXPECT_TRUE(after.c_lflag & ICANON) << "and line mode";
  close(tty);  // the drain's read ends once no side holds the terminal
  drain.join();
  close(master);
}

}  // namespace
