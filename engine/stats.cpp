// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/stats.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

void CxeCountAdd(CxeCtx* ctx, uint16_t event, uint32_t amount) {
  CXE_PLACEHOLDER_VOID("CxeCountAdd");
}

void CxeCountSet(CxeCtx* ctx, uint16_t event, uint32_t value) {
  CXE_PLACEHOLDER_VOID("CxeCountSet");
}

void CxeCountAddTime(CxeCtx* ctx, uint16_t event) {
  CXE_PLACEHOLDER_VOID("CxeCountAddTime");
}

void CxeCountReset(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeCountReset");
}

QmRc CxeCountSave(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeCountSave");
}

QmRc CxeCountLoad(CxeCtx* ctx, void* stat_file, CxeCounters* counters) {
  CXE_PLACEHOLDER("CxeCountLoad");
}

QmRc CxeStatWindowInit(CxeStatWindow* window, uint32_t span_seconds, uint32_t step_seconds) {
  CXE_PLACEHOLDER("CxeStatWindowInit");
}

QmRc CxeStatWindowReset(CxeStatWindow* window) {
  CXE_PLACEHOLDER("CxeStatWindowReset");
}

QmRc CxeStatWindowAdd(CxeStatWindow* window, uint32_t amount) {
  CXE_PLACEHOLDER("CxeStatWindowAdd");
}

void CxeStatWindowFree(CxeStatWindow* window) {
  CXE_PLACEHOLDER_VOID("CxeStatWindowFree");
}

QmRc CxeStatsInit(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeStatsInit");
}

void CxeSetFileLoad(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeSetFileLoad");
}

QmRc CxeSetFileSave(CxeCtx* ctx) {
  CXE_PLACEHOLDER("CxeSetFileSave");
}

void CxeStatsFree(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeStatsFree");
}
