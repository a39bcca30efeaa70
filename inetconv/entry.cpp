// The gateway program described to the engine.
#include "inetconv/entry.h"

#include <cstdio>

#include "engine/main.h"
#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "inetconv/inqueue.h"
#include "inetconv/route.h"
#include "inetconv/startup.h"
#include "tolvane_strings.h"

namespace {

// Oldest strings file this program accepts.
constexpr uint32_t STRINGS_MIN_STAMP = 0x33DF5541;
constexpr uint32_t STRINGS_FILE_ID = 5;

QmRc answer_ok_no_files(CxeCtx*) { return CX_OK_NO_FILES; }

// The program's lines of the option help, after the engine's.
void show_help(CxeCtx* ctx) {
  const CxeStringTable* t = ctx->state->strings;
  for (uint32_t e = STR_HELP_AGENT_1; e <= STR_HELP_AGENT_4; ++e) std::printf("%s\n", cxe_string(t, e));
  std::fflush(stdout);
}

}  // namespace

void cx_describe(CxeDescriptor* d) {
  (void)CxeDescDefaults(d);  // always 0
  d->stringsFileName = "tolvane.fil";
  d->stringsFileId = STRINGS_FILE_ID;
  d->stringsMinStamp = STRINGS_MIN_STAMP;
  d->globalBlockSize = sizeof(AgentRecord);
  d->threadBlockSize = sizeof(AgentThreadBlock);
  d->statsBlockSize = sizeof(AgentStats);
  d->countConversions = 0;
  d->findRequests = 1;
  d->useAccessFile = 0;
  d->useCharMaps = 1;
  d->useProcessId = 0;
  d->offerAri = 1;
  // The console pages keep the engine defaults until they are built.
  d->ConvFromQmm = CxConvFromQmm;
  d->ConvFromQmmDone = answer_ok_no_files;
  d->ConvToQmm = CxConvToQmm;
  d->ConvToQmmCheck = answer_ok_no_files;
  d->EveryInit = CxEveryInit;
  d->EveryTerm = CxEveryTerm;
  d->PostEveryTerm = PostEveryTerm;
  d->StatsLoad = StatsLoad;
  d->StatsSave = StatsSave;
  d->ShowHelp = show_help;
  d->ParseAddrPattern = CxParseAddrPattern;
  d->MatchAddrPattern = CxMatchAddrPattern;
}

void CxMain(int argc, char** argv) {
  CxeDescriptor desc;
  cx_describe(&desc);
  CxeMain(argc, argv, &desc);
}
