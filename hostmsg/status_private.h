// Implementer-only parts of the status messages: the trace bracket and the
// small checks the reading and the creating files share.
#pragma once
#include "cxenv1a/mt.h"
#include "cxenv1a/qmf.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/correlation.h"
#include "tolvane_strings.h"

inline constexpr char STAT_TAG[] = "CxeSMsg";

// Traces the operation's entry and, on leaving, its result.
class StatTrace {
 public:
  StatTrace(CxeCtx* ctx, const char* name) : ctx_(ctx), name_(name), on_(ctx->state->traceOn != 0) {
    if (on_) CxeTraceEnter(ctx_, STAT_TAG, name_);
  }
  ~StatTrace() {
    if (on_) CxeTraceExit(ctx_, STAT_TAG, name_, cxe_trc(CXE_TRC_RESULT, rc_));
  }
  QmRc operator()(QmRc rc) {
    rc_ = rc;
    return rc;
  }
  StatTrace(const StatTrace&) = delete;
  StatTrace& operator=(const StatTrace&) = delete;

 private:
  CxeCtx* ctx_;
  const char* name_;
  bool on_;
  QmRc rc_ = 0;
};

// Entry 169 for an out-of-memory result.
inline void stat_log_memory(CxeCtx* ctx, QmRc rc) {
  if (rc == CXE_OUT_OF_MEMORY) (void)CxeLogMsg(ctx, 4, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
}

// Correlation is on and the context's store is open.
inline bool stat_corr_available(CxeCtx* ctx) {
  return ctx->state->config.correlationOn != 0 && CxeCorrInit(ctx) == 0 && ctx->corrDb != nullptr;
}

// Encodes the record as the body of the transport message (item-kind block
// or null): 0, CXE_OUT_OF_MEMORY without a work directory, or the first
// failing step's code.
[[nodiscard]] QmRc stat_encode_body(CxeCtx* ctx, MtMsg msg, QmfField** rec, unsigned flags,
                                    const void* kind_block);
