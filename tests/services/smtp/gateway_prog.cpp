// The tolvane program for the SMTP daemon's process tests, with three changes:
// the inbound passes keep the engine's defaults (files in "result" and
// "receive" stay for the test to read; GATEWAY_PROG_INBOUND=1 keeps the
// program's pass of "receive"), and every tick writes the eleven status
// objects into the file GATEWAY_PROG_REPORT whenever they change, one line
// "0=N 1=N ..."; and send files named in GATEWAY_PROG_ANNOUNCE are announced
// to the send queue as the conversion side does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/clock.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "inetconv/entry.h"
#include "services/smtp/smtp.h"
#include "status_report.h"

namespace {

std::string g_last;

void report_stats(CxeCtx*) { status_report("GATEWAY_PROG_REPORT", '0', ':', SmtpGetStat, &g_last); }

// The conversion side's announcement of completed send files, for a test
// that places files in "send" while the daemon runs: the file
// GATEWAY_PROG_ANNOUNCE lists their names, one a line; it is removed once
// they are announced.
void announce_files(CxeCtx* ctx) {
  const char* list = std::getenv("GATEWAY_PROG_ANNOUNCE");
  if (!list) return;
  FILE* f = std::fopen(list, "r");
  if (!f) return;
  char line[64];
  while (std::fgets(line, sizeof line, f)) {
    SendQueueEntry e{};
    std::snprintf(e.name, sizeof e.name, "%.*s", static_cast<int>(std::strcspn(line, "\r\n")), line);
    if (!e.name[0]) continue;
    e.time = static_cast<uint32_t>(CxClockNowUtc());
    (void)SendQueueAdd(ctx, &e);  // 0 with the program's record
  }
  std::fclose(f);
  std::remove(list);
  SmtpKickSender();
}

void tick(CxeCtx* ctx) {
  announce_files(ctx);
  report_stats(ctx);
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
  desc.Tick1 = tick;
  CxeMain(argc, argv, &desc);
}
