// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/trace.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeTraceWrite(CxeCtx* ctx, const char* tag, const char* name, const char* mark, int32_t depth, CxeArgs args) {
  CXE_PLACEHOLDER("CxeTraceWrite");
}

void CxeTraceEnterArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  CXE_PLACEHOLDER_VOID("CxeTraceEnterArgs");
}

void CxeTraceExitArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  CXE_PLACEHOLDER_VOID("CxeTraceExitArgs");
}

void CxeTracePointArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args) {
  CXE_PLACEHOLDER_VOID("CxeTracePointArgs");
}

void CxeHexDump(CxeCtx* ctx, const void* address, size_t length) {
  CXE_PLACEHOLDER_VOID("CxeHexDump");
}

void CxeTraceReset(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeTraceReset");
}

void CxeTraceOff(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeTraceOff");
}
