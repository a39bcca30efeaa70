// A demo host made by `cxhost init` in a new temporary folder, for tests that
// start the gateway in process on a real host directory.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

struct DemoHost {
  std::string root;     // the temporary folder
  std::string gateway;  // the demo gateway's directory
};

// Creates the folder from a mkdtemp pattern ("/tmp/NAME-XXXXXX") and the host
// in its "host" below it; false when either failed.
inline bool make_demo_host(const char* pattern, DemoHost* host_r) {
  std::string tmpl = pattern;
  if (!mkdtemp(tmpl.data())) return false;
  host_r->root = tmpl;
  setenv("CXHOST_DEMO_PASSWORD", "demo-pass", 1);
  const std::string cmd = std::string(TOLVANE_BIN_DIR) + "/cxhost init " + host_r->root + "/host";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return false;
  char line[512];
  // The last line printed is the gateway directory.
  while (std::fgets(line, sizeof line, p)) {
    host_r->gateway = line;
    while (!host_r->gateway.empty() && (host_r->gateway.back() == '\n' || host_r->gateway.back() == '\r'))
      host_r->gateway.pop_back();
  }
  return pclose(p) == 0 && !host_r->gateway.empty();
}
