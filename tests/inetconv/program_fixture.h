// An engine state and main context shaped by this program's descriptor (its
// global, per-thread and statistics blocks), without a start-up, for tests
// of the program's routines that only need its records. The state's
// semaphores are made as the start-up makes them, so routines that several
// threads call share their locks as in the gateway.
#pragma once
#include <gtest/gtest.h>

#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"

struct ProgramState {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;

  ProgramState() {
    cx_describe(&desc);
    if (ctx_create(&ctx, &desc)) return;
    if (state_create(ctx, &stateHandle, &desc)) return;
    if (cxe_threads_sems_create(ctx->state)) return;
    ready = true;
  }
  ~ProgramState() {
    if (ctx && ctx->state) {
      cxe_threads_sems_destroy(ctx->state);
      (void)state_destroy(ctx, &stateHandle);  // always 0
    }
    if (ctx) (void)ctx_destroy(&ctx, &desc);  // always 0
  }
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  AgentRecord* agent() const { return agent_record(ctx); }
  bool ready = false;
};
