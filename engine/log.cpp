// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/log.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeLogMsgArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogMsgArgs");
}

QmRc CxeLogMsgNoLockArgs(CxeCtx* ctx, uint16_t level, const char* text, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogMsgNoLockArgs");
}

QmRc CxeLogOpen(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeLogOpen");
}

QmRc CxeLogOpenLocked(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeLogOpenLocked");
}

void CxeLogConfig(CxeCtx* ctx, uint16_t level) {
  CXE_PLACEHOLDER_VOID("CxeLogConfig");
}

void CxeLogConfigLocked(CxeCtx* ctx, uint16_t level) {
  CXE_PLACEHOLDER_VOID("CxeLogConfigLocked");
}

void CxeLogDateLine(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeLogDateLine");
}

QmRc CxeLogFiles(const char* log_dir, char* path_r, const char* base_name, int32_t size_limit_kb, int32_t age_limit_days) {
  CXE_PLACEHOLDER("CxeLogFiles");
}

QmRc CxeAppendTextfArgs(void** handle, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeAppendTextfArgs");
}
