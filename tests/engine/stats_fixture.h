// A gateway (state, main context, phase-1 semaphores) under the manual clock
// at a fixed, minute-aligned time, for the statistics and configuration
// tests; and a runner for the python helpers beside the tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "engine/gateway_fixture.h"

class GatewayTest : public ::testing::Test {
 protected:
  // 2026-01-05 10:00:00 UTC, a minute boundary.
  static constexpr int64_t T0 = 1767607200;

  void SetUp() override {
    CxClockSetManual(T0);
    gw = std::make_unique<TestGateway>();
    ASSERT_TRUE(gw->ready);
    ctx = gw->ctx;
    st = ctx->state;
    Configure(&st->desc);
  }
  void TearDown() override {
    gw.reset();
    CxClockSetReal();
  }
  // Fixtures put their slots and sizes into the state's descriptor here.
  virtual void Configure(CxeDescriptor*) {}

  std::unique_ptr<TestGateway> gw;
  CxeCtx* ctx = nullptr;
  CxeState* st = nullptr;
};

// Runs tests/engine/<script> with the arguments: its "name value" lines,
// repeated "item" lines numbered item0, item1 ... in their order.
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
    if (key == "item") key += std::to_string(items++);
    out[key] = value;
  }
  int status = pclose(p);
  if (status_r) *status_r = status;
  return out;
}
