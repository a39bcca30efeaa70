// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/main.h"

#include <cstdlib>

#include "cxenv1a/clock.h"
#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

void CxeMain(int argc, char** argv, CxeDescriptor* desc) {
  std::exit(cxe_exit_status(cxe_main_run(argc, argv, desc)));
}

QmRc cxe_main_run(int argc, char** argv, CxeDescriptor* desc) {
  CXE_PLACEHOLDER("cxe_main_run");
}

QmRc CxeOutboundWorker(CxeCtx* ctx, void* object, uint32_t value) {
  CXE_PLACEHOLDER("CxeOutboundWorker");
}

QmRc CxeInboundPass(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeInboundPass");
}

void CxeSleep(uint32_t ms) { CxClockSleepMs(ms); }
