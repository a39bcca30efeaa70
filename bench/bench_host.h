// A demo host made by cxhost on a tmpfs, for the benchmarks that run the
// gateway in process: the host costs no disk time, so the figure is the code's.
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

// Makes a host under a fresh /dev/shm directory named after `prefix`; sets
// `root` to that directory and answers the host's gateway directory (the last
// line cxhost init prints), or "" when the host could not be made.
inline std::string MakeBenchHost(const std::string& prefix, std::string* root) {
  std::string tmpl = "/dev/shm/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  *root = tmpl;
  setenv("CXHOST_DEMO_PASSWORD", "demo-pass", 1);
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  FILE* p = popen((bin + "/cxhost init " + *root + "/host").c_str(), "r");
  if (!p) return {};
  std::string gateway;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    gateway = line;
    while (!gateway.empty() && (gateway.back() == '\n' || gateway.back() == '\r')) gateway.pop_back();
  }
  if (pclose(p) != 0) return {};
  return gateway;
}
