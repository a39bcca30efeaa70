// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/console.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"













void CxeShowLabelLines(CxeCtx* ctx, int32_t column, int32_t row) {
  CXE_PLACEHOLDER_VOID("CxeShowLabelLines");
}

void CxeScreenTitle(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenTitle");
}

void CxeScreenRepaint(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenRepaint");
}

void CxeScreenRefresh(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenRefresh");
}

void CxeScreenStats(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenStats");
}

void CxeScreenUptime(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenUptime");
}

void CxeScreenStatus(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenStatus");
}

void CxeScreenExitPrompt(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenExitPrompt");
}

void CxeScreenSignalStop(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenSignalStop");
}
