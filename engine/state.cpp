// Creation and release of the state and the contexts with the gateway
// program's blocks. Both live in zeroed locked blocks; the records are
// constructed in place so their atomics are real objects.
#include "engine/state.h"

#include <new>

#include "cxenv1a/clock.h"
#include "engine/result.h"

namespace {

// Frees a block of the locked allocator and clears its handle and address.
void state_free_block(void** address, QmHandle* handle) {
  _QmmemFree(handle);
  if (address) *address = nullptr;
}

}  // namespace

QmRc state_create(CxeCtx* ctx, QmHandle* handle_r, const CxeDescriptor* desc) {
  *handle_r = nullptr;
  QmHandle handle = nullptr;
  void* block = nullptr;
  if (_QmmemCallocLocked(sizeof(CxeState), &handle, &block)) return CXE_OUT_OF_MEMORY;
  auto* state = new (block) CxeState{};
  state->desc = *desc;
  if (desc->globalBlockSize) {
    if (_QmmemCallocLocked(desc->globalBlockSize, &state->agentGlobalHandle, &state->agentGlobal)) {
      state->~CxeState();
      _QmmemFree(&handle);
      return CXE_OUT_OF_MEMORY;
    }
  }
  ctx->state = state;
  *handle_r = handle;
  (void)state_set_defaults(state);  // always 0
  return 0;
}

QmRc state_set_defaults(CxeState* state) {
  const int64_t now = CxClockNowUtc();
  state->tick.stopTime = 0x7FFFFFFF;
  state->tick.nextPulse = now;
  state->nextSnmpCheck = now;
  state->console.consoleRows = 25;
  state->console.consoleCols = 80;
  state->status = CXE_STATUS_INIT;
  state->console.display = 1;
  state->options.badMsgMove = 1;
  state->log.logRollAllowed = 1;
  state->threads.maxOutWorkers = 4;
  state->threads.maxInWorkers = 4;
  // The block hook's answer is not looked at: a program reports its own
  // trouble later, through the start-up slots.
  (void)state->desc.GlobalInit(state->agentGlobal);
  return 0;
}

QmRc state_destroy(CxeCtx* ctx, QmHandle* handle) {
  CxeState* state = ctx->state;
  if (state) {
    CxeOptionsState& o = state->options;
    for (char** view : {&o.mailView, &o.apptView, &o.taskView, &o.noteView, &o.phoneView}) {
      _QmmmFree(*view);
      *view = nullptr;
    }
    if (state->agentGlobal) {
      (void)state->desc.GlobalTerm(state->agentGlobal);  // result not looked at
      state_free_block(&state->agentGlobal, &state->agentGlobalHandle);
    }
    state->~CxeState();
  }
  _QmmemFree(handle);
  ctx->state = nullptr;
  return 0;
}

QmRc ctx_create(CxeCtx** ctx_r, const CxeDescriptor* record) {
  *ctx_r = nullptr;
  QmHandle handle = nullptr;
  void* block = nullptr;
  if (_QmmemCallocLocked(sizeof(CxeCtx), &handle, &block)) return CXE_OUT_OF_MEMORY;
  auto* ctx = new (block) CxeCtx{};
  ctx->ctxHandle = handle;
  if (record->threadBlockSize) {
    if (_QmmemCallocLocked(record->threadBlockSize, &ctx->agentCtxHandle, &ctx->agentCtx)) {
      ctx->~CxeCtx();
      _QmmemFree(&handle);
      return CXE_OUT_OF_MEMORY;
    }
  }
  (void)ctx_agent_init(ctx, record);  // always 0
  *ctx_r = ctx;
  return 0;
}

QmRc ctx_agent_init(CxeCtx* ctx, const CxeDescriptor* record) {
  (void)record->CtxInit(ctx->agentCtx);  // result not looked at
  return 0;
}

QmRc ctx_destroy(CxeCtx** ctx_io, const CxeDescriptor* record) {
  CxeCtx* ctx = *ctx_io;
  if (!ctx) return 0;
  if (ctx->agentCtx) {
    (void)record->CtxTerm(ctx->agentCtx);  // result not looked at
    state_free_block(&ctx->agentCtx, &ctx->agentCtxHandle);
  }
  QmHandle handle = ctx->ctxHandle;
  ctx->~CxeCtx();
  _QmmemFree(&handle);
  *ctx_io = nullptr;
  return 0;
}
