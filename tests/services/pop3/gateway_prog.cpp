// The tolvane program for the POP3 server's process tests, with one change:
// every tick writes the POP3 status letters 'A' to 'L' into the file
// POP3_PROG_REPORT whenever they change, one line "A=N B=N ... L=N", so a
// test reads the service's own counts after a run of real clients.
#include <string>

#include "engine/descriptor.h"
#include "engine/main.h"
#include "inetconv/entry.h"
#include "services/pop3/pop3.h"
#include "status_report.h"

namespace {

std::string g_last;

void report_stats(CxeCtx*) { status_report("POP3_PROG_REPORT", 'A', 'L', Pop3GetStat, &g_last); }

}  // namespace

int main(int argc, char** argv) {
  CxeDescriptor desc;
  cx_describe(&desc);
  desc.Tick1 = report_stats;
  CxeMain(argc, argv, &desc);
}
