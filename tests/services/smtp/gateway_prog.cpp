// The tolvane program for the SMTP daemon's process tests, with two changes:
// the inbound passes keep the engine's defaults (files in "result" and
// "receive" stay for the test to read; GATEWAY_PROG_INBOUND=1 keeps the
// program's pass of "receive"), and every tick writes the eleven status
// objects into the file GATEWAY_PROG_REPORT whenever they change, one line
// "0=N 1=N ...".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/descriptor.h"
#include "engine/main.h"
#include "inetconv/entry.h"
#include "services/smtp/smtp.h"

namespace {

std::string g_last;

void report_stats(CxeCtx*) {
  const char* path = std::getenv("GATEWAY_PROG_REPORT");
  if (!path) return;
  std::string line;
  for (char c = '0'; c <= ':'; ++c) {
    int32_t v = 0;
    (void)SmtpGetStat(c, &v);  // always 0 for these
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
  CxeDescriptor defaults;
  (void)CxeDescDefaults(&defaults);  // always 0
  if (const char* v = std::getenv("GATEWAY_PROG_INBOUND"); !v || std::strcmp(v, "1") != 0) {
    desc.ConvToQmmCheck = defaults.ConvToQmmCheck;
    desc.ConvToQmm = defaults.ConvToQmm;
  }
  desc.Tick1 = report_stats;
  CxeMain(argc, argv, &desc);
}
