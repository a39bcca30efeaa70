// Gateway states for tests of engine modules: TestGateway (state, main
// context and the phase-1 semaphores) and GatewayTest (a fixture with the
// manual clock at a fixed, minute-aligned time); a way to run the test
// program again as a child process for one named case; and a runner for the
// python helpers beside the tests.
#pragma once
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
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

// Polls until pred() holds or about `limit_ms` of real time went by.
template <class Pred>
bool wait_until(Pred pred, int64_t limit_ms = 10000) {
  for (int64_t waited = 0; waited < limit_ms; waited += 5) {
    if (pred()) return true;
    CxClockSleepMs(5);
  }
  return pred();
}

class GatewayTest : public ::testing::Test {
 protected:
  // 2026-01-05 10:00:00 UTC, a minute boundary.
  static constexpr int64_t T0 = 1767607200;

  void SetUp() override {
    CxClockSetManual(T0);
    ASSERT_EQ(CxeDescDefaults(&desc), 0);
    Configure(&desc);
    ASSERT_EQ(ctx_create(&ctx, &desc), 0);
    ASSERT_EQ(state_create(ctx, &stateHandle, &desc), 0);
    st = ctx->state;
  }
  void TearDown() override {
    cxenv_fail_set(nullptr);
    CxeDescriptor copy = st->desc;
    (void)state_destroy(ctx, &stateHandle);
    (void)ctx_destroy(&ctx, &copy);
    CxClockSetReal();
  }
  // Fixtures put their slots and sizes into the descriptor here.
  virtual void Configure(CxeDescriptor*) {}

  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  CxeState* st = nullptr;
  QmHandle stateHandle = nullptr;
};

// Runs tests/engine/<script> with the arguments; its "name value" lines.
inline std::map<std::string, std::string> run_helper(const std::string& script, const std::string& args,
                                                     int* status_r = nullptr) {
  std::map<std::string, std::string> out;
  std::string cmd = std::string("python3 ") + TOLVANE_SOURCE_DIR + "/tests/engine/" + script + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[4096];
  int items = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t blank = s.find(' ');
    std::string key = s.substr(0, blank);
    std::string value = blank == std::string::npos ? "" : s.substr(blank + 1);
    // Repeated keys (items) are numbered in the order they came.
    if (key == "item") key += std::to_string(items++);
    out[key] = value;
  }
  int status = pclose(p);
  if (status_r) *status_r = status;
  return out;
}
