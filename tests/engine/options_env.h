// A gateway state with the built strings file for the option tests, and the
// log entries the option code wrote (read from the call trace).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/temp_dir.h"
#include "engine/descriptor.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

// Builds a gateway state from the default descriptor and a loaded strings table, with a temporary
// directory that plays the program's own. SetUp hangs the table on the state and points
// CXENV_TRACE at a file in that directory. A test then feeds arguments through collect(), reads
// the outcome from ctx.state, and takes the entry numbers the option code logged out of the trace
// with logged().
class OptionsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(CxeDescDefaults(&desc), 0);
    ASSERT_EQ(state_create(&ctx, &handle, &desc), 0);
    std::string program = std::string(TOLVANE_BIN_DIR) + "/tolvane";
    char* argv[] = {program.data()};
    char code[3] = "us", variant[5] = "";
    ASSERT_EQ(CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", 1, argv, &table), 0);
    ctx.state->strings = &table;
    trace = dir / "trace";
    setenv("CXENV_TRACE", trace.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CXENV_TRACE");
    CxeOptionsState& o = ctx.state->options;
    // The pointers are read from the state, so these blocks go before state_destroy. The table
    // goes last, because the state points to it until then.
    _QmmmFree(o.optionText);
    _QmmmFree(o.optionSource);
    CxePathsState& p = ctx.state->paths;
    for (char* b : {p.homeDir, p.homeName, p.logDir, p.workDir, p.correlationDir}) _QmmmFree(b);
    (void)state_destroy(&ctx, &handle);
    CxeFreeStrings(&table);
  }
  // Entries logged since the last call, in order.
  std::vector<int> logged() {
    std::vector<int> out;
    std::istringstream in(TempDir::get(trace));
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("CxeOptionLog");
      auto e = line.find("entry=");
      // The 6 steps over "entry=", so a line with "entry=12" yields 12.
      if (at != std::string::npos && e != std::string::npos) out.push_back(std::atoi(line.c_str() + e + 6));
    }
    TempDir::put(trace, "");
    return out;
  }
  std::string text() const { return ctx.state->options.optionText ? ctx.state->options.optionText : "<none>"; }
  std::string source() const {
    return ctx.state->options.optionSource ? ctx.state->options.optionSource : "<none>";
  }
  QmRc collect(std::vector<std::string> args) {
    // Start-up files named without a directory are looked up beside argv[0], so tests can put them
    // in dir.
    args.insert(args.begin(), dir / "tolvane");
    // argv points into these strings. As a member they outlive the call, so a test can look at the
    // masked arguments afterwards.
    argv_store = args;
    argv.clear();
    for (auto& a : argv_store) argv.push_back(a.data());
    return CxeCollectOptions(&ctx, static_cast<int>(argv.size()), argv.data());
  }

  TempDir dir;
  CxeDescriptor desc{};
  CxeCtx ctx{};
  QmHandle handle = nullptr;
  CxeStringTable table{};
  std::string trace;
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
};
