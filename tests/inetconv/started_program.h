// The gateway program started in process on a demo host whose directory a
// test has edited: records added to "cxdir.txt" and texts in it replaced,
// then the engine's start-up with the program's switches, and the shutdown
// that frees it all again.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "demo_host.h"
#include "engine/files.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "inetconv/inprocess.h"

// A demo host under a new folder of the pattern, its directory file with
// each (from, to) replaced once and the records appended; false when any
// step failed (a replacement whose text is missing too).
inline bool make_edited_demo_host(const char* pattern,
                                  const std::vector<std::pair<std::string, std::string>>& edits,
                                  const std::string& records, DemoHost* host_r) {
  if (!make_demo_host(pattern, host_r)) return false;
  const std::string path = host_r->root + "/host/cxdir.txt";
  std::stringstream in;
  in << std::ifstream(path).rdbuf();
  std::string text = in.str();
  for (const auto& [from, to] : edits) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
  }
  std::ofstream out(path, std::ios::trunc);
  out << text << records;
  return static_cast<bool>(out.flush());
}

struct StartedProgram : InProcessGateway {
  // The start-up's result, with the switches after "/home=".
  QmRc start(const std::string& gateway, const std::vector<std::string>& switches) {
    return InProcessGateway::start(std::string(TOLVANE_BIN_DIR) + "/inetconv_tests", gateway, switches);
  }
  AgentRecord* agent() const { return agent_record(ctx); }
};

// The names in the gateway's work directory, each followed by a blank.
inline std::string work_file_names(CxeCtx* ctx) {
  char dir[QMIO_PATH_MAX];
  std::string names;
  if (CxeGetWorkDir(ctx, dir) != 0) return "<no work directory>";
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
    closedir(d);
  }
  return names;
}

// The gateway's alias type, set in the demo directory.
inline const std::pair<std::string, std::string> ALIAS_TYPE_EDIT = {" 50063=\"demo\"",
                                                                    " 50063=\"demo\" 50140=\"INTERNET\""};

// A test suite sharing one program started on an edited demo host; `Suite`
// (the deriving class) gives each suite its own program. The derived
// SetUpTestSuite calls start_suite; a case's SetUp calls this one first.
template <class Suite>
class StartedProgramSuite : public ::testing::Test {
 protected:
  // host_commands: cxhost commands run on the host before the start-up.
  static void start_suite(const char* pattern, const std::vector<std::pair<std::string, std::string>>& edits,
                          const std::string& records, const std::vector<std::string>& switches,
                          const std::vector<std::string>& host_commands = {}) {
    DemoHost host;
    ASSERT_TRUE(make_edited_demo_host(pattern, edits, records, &host));
    root_ = host.root;
    for (const std::string& c : host_commands) {
      const std::string cmd = std::string(TOLVANE_BIN_DIR) + "/cxhost -d " + root_ + "/host " + c + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << c;
    }
    program_ = new StartedProgram;
    ASSERT_EQ(program_->start(host.gateway, switches), 0);
  }
  static void TearDownTestSuite() {
    delete program_;
    program_ = nullptr;
    (void)std::system(("rm -rf " + root_).c_str());  // this test's own folder
  }
  void SetUp() override {
    ASSERT_NE(program_, nullptr);
    ASSERT_TRUE(program_->started);
  }
  static inline std::string root_;
  static inline StartedProgram* program_ = nullptr;
};
