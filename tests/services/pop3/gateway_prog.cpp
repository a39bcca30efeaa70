// The tolvane program for the POP3 server's process tests, with one change:
// every tick writes the POP3 status letters 'A' to 'L' into the file
// POP3_PROG_REPORT whenever they change, one line "A=N B=N ... L=N", so a
// test reads the service's own counts after a run of real clients.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/descriptor.h"
#include "engine/main.h"
#include "inetconv/entry.h"
#include "services/pop3/pop3.h"

namespace {

std::string g_last;

void report_stats(CxeCtx*) {
  const char* path = std::getenv("POP3_PROG_REPORT");
  if (!path) return;
  std::string line;
  for (char c = 'A'; c <= 'L'; ++c) {
    int32_t v = 0;
    if (Pop3GetStat(c, &v) != 0) v = -1;  // never for these letters
    line += std::string(line.empty() ? "" : " ") + c + "=" + std::to_string(v);
  }
  if (line == g_last) return;
  g_last = line;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CxeDescriptor desc;
  cx_describe(&desc);
  desc.Tick1 = report_stats;
  CxeMain(argc, argv, &desc);
}
