// Trace: while traceOn is set, engine operations log their entry "{" and
// exit "}" with the module tag, their name and typed arguments, indented by
// the context's depth; "#" marks a point inside an operation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "engine/args.h"

struct CxeCtx;

// The writer behind the trace calls: 0 or the log's result.
QmRc CxeTraceWrite(CxeCtx* ctx, const char* tag, const char* name, const char* mark, int32_t depth, CxeArgs args);

void CxeTraceEnterArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args);
void CxeTraceExitArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args);
void CxeTracePointArgs(CxeCtx* ctx, const char* tag, const char* name, CxeArgs args);

// Arguments are typed with cxe_trc(CXE_TRC_..., value); an operation traces
// its result on exit as cxe_trc(CXE_TRC_RESULT, rc).
template <class... T>
void CxeTraceEnter(CxeCtx* ctx, const char* tag, const char* name, const T&... a) {
  auto args = cxe_args(a...);
  CxeTraceEnterArgs(ctx, tag, name, args);
}
template <class... T>
void CxeTraceExit(CxeCtx* ctx, const char* tag, const char* name, const T&... a) {
  auto args = cxe_args(a...);
  CxeTraceExitArgs(ctx, tag, name, args);
}
template <class... T>
void CxeTracePoint(CxeCtx* ctx, const char* tag, const char* name, const T&... a) {
  auto args = cxe_args(a...);
  CxeTracePointArgs(ctx, tag, name, args);
}

// Brackets one operation: its entry when made, its exit with the result
// handed to operator() when it ends; nothing while tracing is off.
class CxeTraceScope {
 public:
  CxeTraceScope(CxeCtx* ctx, const char* tag, const char* name);
  ~CxeTraceScope();
  QmRc operator()(QmRc rc) {
    rc_ = rc;
    return rc;
  }
  CxeTraceScope(const CxeTraceScope&) = delete;
  CxeTraceScope& operator=(const CxeTraceScope&) = delete;

 private:
  CxeCtx* ctx_;
  const char* tag_;
  const char* name_;
  bool on_;
  QmRc rc_ = 0;
};

// Dump lines of a buffer at level 0, indented by the current depth.
void CxeHexDump(CxeCtx* ctx, const void* address, size_t length);
// traceDepth := 0.
void CxeTraceReset(CxeCtx* ctx);
// Clears traceOn.
void CxeTraceOff(CxeCtx* ctx);
