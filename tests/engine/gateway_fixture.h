// A gateway state and its main context for tests of engine modules, with the
// manual clock set at a fixed, minute-aligned time; and a runner for the
// python helpers beside the tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "engine/descriptor.h"
#include "engine/state.h"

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
