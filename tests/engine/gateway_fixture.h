// A gateway state with its main context and the phase-1 semaphores, for
// tests of the engine's runtime routines, and a way to run the test program
// again as a child process for one named case.
#pragma once
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "engine/threads.h"

extern char** environ;

struct TestGateway {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;

  TestGateway() {
    cxenv_fail_set(nullptr);
    if (CxeDescDefaults(&desc)) return;
    if (ctx_create(&ctx, &desc)) return;
    if (state_create(ctx, &stateHandle, &desc)) return;
    if (cxe_threads_sems_create(ctx->state)) return;
    ready = true;
  }
  ~TestGateway() {
    cxenv_fail_set(nullptr);
    if (ctx && ctx->state) {
      cxe_threads_wait_all(ctx->state);
      for (CxePool* pool : {&ctx->state->threads.transportPool, &ctx->state->threads.dbPool}) {
        while (CxePoolGet(pool, nullptr, 0) == 0) {
        }
        (void)CxePoolDestroy(pool);  // always 0
      }
      cxe_threads_sems_destroy(ctx->state);
      (void)state_destroy(ctx, &stateHandle);  // always 0
    }
    if (ctx) (void)ctx_destroy(&ctx, &desc);  // always 0
  }
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  CxeState* state() const { return ctx->state; }
  bool ready = false;
};

// Runs this test program again with only `test_name` and the extra
// environment entries ("NAME=value"): the child's process id, or -1.
inline pid_t spawn_self(const std::string& test_name, const std::vector<std::string>& env_extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& e : env_extra) env.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  // Child cases are disabled so that only their parent runs them.
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Polls until pred() holds or `limit_ms` of real time went by. The step is
// the one clock's (a manual clock moves on with it), the limit is real time:
// under the manual clock a step takes no time, and a slow thread start (as
// under a sanitizer) would outlast any count of steps.
template <class Pred>
bool wait_until(Pred pred, int64_t limit_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    CxClockSleepMs(5);
    std::this_thread::yield();
  }
  return pred();
}
