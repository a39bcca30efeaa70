// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/startup.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeStartUp(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeStartUp");
}

QmRc CxeStartServices(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeStartServices");
}

QmRc CxeShutDown(CxeCtx* ctx, QmRc loop_result) {
  CXE_PLACEHOLDER("CxeShutDown");
}

QmRc CxeStopServices(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeStopServices");
}

QmRc CxeGetDbSession(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeGetDbSession");
}

QmRc CxeOpenAddressBook(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeOpenAddressBook");
}

QmRc CxeGetTransportSession(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeGetTransportSession");
}

QmRc CxeReleaseDbSessions(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeReleaseDbSessions");
}
