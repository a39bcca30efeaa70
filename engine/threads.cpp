// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/threads.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeThrdStart(CxeCtx* ctx, CxeWorkerTask task, void* object, uint32_t value, int32_t kind, uint32_t stack_size) {
  CXE_PLACEHOLDER("CxeThrdStart");
}

void CxeThrdMain(void* start_block, void* start_handle) {
  CXE_PLACEHOLDER_VOID("CxeThrdMain");
}

void CxeThrdEnd(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeThrdEnd");
}

QmRc CxePoolCreate(CxePool* pool) {
  CXE_PLACEHOLDER("CxePoolCreate");
}

QmRc CxePoolDestroy(CxePool* pool) {
  CXE_PLACEHOLDER("CxePoolDestroy");
}

QmRc CxePoolPut(CxePool* pool, const void* item, uint32_t length) {
  CXE_PLACEHOLDER("CxePoolPut");
}

QmRc CxePoolGet(CxePool* pool, void* item_r, uint32_t length) {
  CXE_PLACEHOLDER("CxePoolGet");
}

QmRc CxePoolPush(CxePoolNode** head, const void* item, uint32_t length) {
  CXE_PLACEHOLDER("CxePoolPush");
}

QmRc CxePoolPop(CxePoolNode** head, void* item_r, uint32_t length) {
  CXE_PLACEHOLDER("CxePoolPop");
}

void CxeInstallSignals(std::atomic<uint16_t>* stop_code) {
  CXE_PLACEHOLDER_VOID("CxeInstallSignals");
}

void CxeSignalHandler(int signal_number) {
  CXE_PLACEHOLDER_VOID("CxeSignalHandler");
}

int CxePulse(CxeCtx* ctx) {
  CXE_PLACEHOLDER_ANSWER("CxePulse", (ctx && ctx->state && ctx->state->stopCode.load() == 0) ? 1 : 0);
}
