// State and contexts with the gateway program's blocks: which hooks run with
// which block, that a failed allocation at any step leaves nothing behind,
// and that later contexts call the slots of the state's copy.
#include <gtest/gtest.h>

#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/result.h"
#include "engine/state.h"

namespace {

// What the hooks saw; the hooks are plain functions, so they record here.
struct HookLog {
  // replacedInit has its own count, apart from ctxInit, so that a test can tell which of the two
  // CtxInit slots a context was created through.
  int ctxInit = 0, ctxTerm = 0, globalInit = 0, globalTerm = 0, replacedInit = 0;
  // Both pointers start at the non-null value 1. A hook that was handed null can then be told from
  // a hook that never ran, which would leave the 1 in place.
  void* lastCtxInit = reinterpret_cast<void*>(1);
  void* lastGlobalInit = reinterpret_cast<void*>(1);
  // The hooks only ever clear this flag, so one non-zero block is remembered until the log is
  // reset. Null blocks leave it true.
  bool blockWasZero = true;
};
HookLog g_hooks;

// A size of 0 gives true, since no byte contradicts it.
bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// The size is asked from the allocator, not taken from the descriptor, so the zero check covers
// the block as it was really allocated. A null block is counted and recorded but not read.
// Returning 0 lets the creation go on.
QmRc on_ctx_init(void* block) {
  ++g_hooks.ctxInit;
  g_hooks.lastCtxInit = block;
  if (block && !all_zero(block, _QmmmSize(block))) g_hooks.blockWasZero = false;
  return 0;
}
QmRc on_ctx_term(void*) {
  ++g_hooks.ctxTerm;
  return 0;
}
QmRc on_global_init(void* block) {
  ++g_hooks.globalInit;
  g_hooks.lastGlobalInit = block;
  if (block && !all_zero(block, _QmmmSize(block))) g_hooks.blockWasZero = false;
  return 0;
}
QmRc on_global_term(void*) {
  ++g_hooks.globalTerm;
  return 0;
}
// Stands in for on_ctx_init in the state's copy of the descriptor; it leaves ctxInit alone, so the
// two slots stay distinguishable.
QmRc on_replaced_init(void*) {
  ++g_hooks.replacedInit;
  return 0;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is a global that outlives the fixture object, so counts from an earlier test would
    // otherwise carry over.
    g_hooks = HookLog{};
    cxenv_fail_set(nullptr);
    live_before_ = cxenv_mem_live_blocks();
    // The defaults come first and the hooks after them, so the defaults cannot overwrite the four
    // slots.
    ASSERT_EQ(CxeDescDefaults(&desc_), 0);
    desc_.CtxInit = on_ctx_init;
    desc_.CtxTerm = on_ctx_term;
    desc_.GlobalInit = on_global_init;
    desc_.GlobalTerm = on_global_term;
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave its failure plan set; clearing it here keeps
    // it from reaching the next test.
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), live_before_) << "blocks leaked";
  }

  // The main thread's context from the descriptor, then the state.
  QmRc create_main(CxeCtx** ctx, QmHandle* state_handle) {
    // If the state cannot be created, the context made just before is destroyed again, so the
    // caller has nothing to clean up after any error. The code returned is the one from the step
    // that failed, not the one from the cleanup.
    QmRc rc = ctx_create(ctx, &desc_);
    if (rc) return rc;
    rc = state_create(*ctx, state_handle, &desc_);
    if (rc) (void)ctx_destroy(ctx, &desc_);  // always 0
    return rc;
  }
  // Takes things down in the reverse order of create_main: state_destroy still needs the context,
  // so the context goes last. Both calls must also null the caller's pointer.
  void destroy_main(CxeCtx** ctx, QmHandle* state_handle) {
    ASSERT_EQ(state_destroy(*ctx, state_handle), 0);
    EXPECT_EQ(*state_handle, nullptr);
    ASSERT_EQ(ctx_destroy(ctx, &desc_), 0);
    EXPECT_EQ(*ctx, nullptr);
  }

  CxeDescriptor desc_{};
  long live_before_ = 0;
};

TEST_F(StateTest, BlockSizesDecideWhatHooksSee) {
  // Covers neither block, both blocks, each block alone, and the smallest size that still gives a
  // block.
  struct Case {
    uint16_t global, thread;
  } cases[] = {{0, 0}, {1546, 479}, {0, 479}, {1546, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "global " << c.global << " thread " << c.thread);
    // The counts below are exact values for one case, so each case starts from a fresh log.
    g_hooks = HookLog{};
    desc_.globalBlockSize = c.global;
    desc_.threadBlockSize = c.thread;
    CxeCtx* ctx = nullptr;
    QmHandle sh = nullptr;
    ASSERT_EQ(create_main(&ctx, &sh), 0);
    ASSERT_NE(ctx->state, nullptr);
    EXPECT_EQ(ctx->state->desc.globalBlockSize, c.global);
    // A size of 0 must give a null pointer, not an empty block.
    EXPECT_EQ(ctx->agentCtx != nullptr, c.thread != 0);
    EXPECT_EQ(ctx->state->agentGlobal != nullptr, c.global != 0);
    if (c.thread) {
      EXPECT_EQ(_QmmmSize(ctx->agentCtx), c.thread);
    }
    if (c.global) {
      EXPECT_EQ(_QmmmSize(ctx->state->agentGlobal), c.global);
    }
    // The init hooks run once even when the size is 0, and then receive null. The term hooks
    // differ: they are skipped when there is no block. These checks stand before the worker is
    // created, because its CtxInit call changes ctxInit and lastCtxInit.
    EXPECT_EQ(g_hooks.ctxInit, 1);
    EXPECT_EQ(g_hooks.globalInit, 1);
    EXPECT_EQ(g_hooks.lastCtxInit, ctx->agentCtx);
    EXPECT_EQ(g_hooks.lastGlobalInit, ctx->state->agentGlobal);
    EXPECT_TRUE(g_hooks.blockWasZero);

    // A worker's context from the state's copy.
    CxeCtx* worker = nullptr;
    ASSERT_EQ(ctx_create(&worker, &ctx->state->desc), 0);
    EXPECT_EQ(worker->agentCtx != nullptr, c.thread != 0);
    EXPECT_EQ(worker->state, nullptr) << "the caller sets state";
    ASSERT_EQ(ctx_destroy(&worker, &ctx->state->desc), 0);
    EXPECT_EQ(worker, nullptr);

    destroy_main(&ctx, &sh);
    // With a thread block CtxTerm runs twice, once for the worker and once for the main context,
    // so it can be checked only after both are gone.
    EXPECT_EQ(g_hooks.ctxTerm, c.thread ? 2 : 0) << "CtxTerm only for blocks that exist";
    EXPECT_EQ(g_hooks.globalTerm, c.global ? 1 : 0) << "GlobalTerm only for a block that exists";
  }
}

TEST_F(StateTest, StateDefaults) {
  CxeCtx* ctx = nullptr;
  QmHandle sh = nullptr;
  ASSERT_EQ(create_main(&ctx, &sh), 0);
  const CxeState& s = *ctx->state;
  EXPECT_EQ(s.tick.stopTime, 0x7FFFFFFF);
  EXPECT_EQ(s.console.consoleRows, 25);
  EXPECT_EQ(s.console.consoleCols, 80);
  EXPECT_EQ(s.status.load(), 0u);
  EXPECT_EQ(s.console.display, 1u);
  EXPECT_EQ(s.options.badMsgMove, 1u);
  EXPECT_EQ(s.log.logRollAllowed, 1u);
  EXPECT_EQ(s.stopCode.load(), 0);
  // The equality below would also hold if both times were left at 0; this check rules that out.
  EXPECT_NE(s.tick.nextPulse, 0);
  EXPECT_EQ(s.tick.nextPulse, s.nextSnmpCheck);
  EXPECT_EQ(ctx->threadNo, 0);
  EXPECT_EQ(ctx->workerKind, 0);
  destroy_main(&ctx, &sh);
}

TEST_F(StateTest, ViewNamesAreFreedWithTheState) {
  CxeCtx* ctx = nullptr;
  QmHandle sh = nullptr;
  ASSERT_EQ(create_main(&ctx, &sh), 0);
  // The names come from the counted allocator and the test never frees them, so only state_destroy
  // can bring the live count back to where it was.
  ctx->state->options.mailView = static_cast<char*>(_QmmmAllocLocked(65));
  ctx->state->options.phoneView = static_cast<char*>(_QmmmAllocLocked(65));
  destroy_main(&ctx, &sh);  // TearDown checks that nothing is left
}

// Every allocation of the main context and the state, failed in turn.
TEST_F(StateTest, AllocationFailureAtEachStepLeavesNothing) {
  desc_.globalBlockSize = 64;
  desc_.threadBlockSize = 32;
  // With both block sizes set, the context, the state and their two blocks give four allocations.
  // Each round lets the earlier ones succeed, so the cleanup has one more thing to undo every
  // time.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(testing::Message() << "allocation " << step);
    g_hooks = HookLog{};
    // The plan names the function, the number of the call that fails and a code; step 2 gives
    // "_QmmemCallocLocked:2:0x8101".
    std::string plan = "_QmmemCallocLocked:" + std::to_string(step) + ":0x8101";
    cxenv_fail_set(plan.c_str());
    // Starts as a non-null value, so finding null afterwards proves that the failing call cleared
    // it. The state handle is not checked, because create_main returns before state_create when
    // the context itself fails.
    CxeCtx* ctx = reinterpret_cast<CxeCtx*>(1);
    QmHandle sh = reinterpret_cast<QmHandle>(1);
    EXPECT_EQ(create_main(&ctx, &sh), CXE_OUT_OF_MEMORY);
    EXPECT_EQ(ctx, nullptr);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), live_before_);
    // GlobalTerm must not run for a state that was never completed. CtxTerm is not checked here:
    // it may rightly run when the context was finished and only the state failed.
    EXPECT_EQ(g_hooks.globalTerm, 0);
  }
}

TEST_F(StateTest, WorkerContextFailureClearsThePointer) {
  desc_.threadBlockSize = 479;
  CxeCtx* ctx = nullptr;
  QmHandle sh = nullptr;
  ASSERT_EQ(create_main(&ctx, &sh), 0);
  for (int step = 1; step <= 2; ++step) {
    SCOPED_TRACE(testing::Message() << "allocation " << step);
    std::string plan = "_QmmemCallocLocked:" + std::to_string(step) + ":0x8101";
    // Counted with the main context and the state already alive, so the check below sees only what
    // the failed worker left behind. The two steps are the context and its 479-byte block.
    long live = cxenv_mem_live_blocks();
    cxenv_fail_set(plan.c_str());
    CxeCtx* worker = reinterpret_cast<CxeCtx*>(1);
    EXPECT_EQ(ctx_create(&worker, &ctx->state->desc), CXE_OUT_OF_MEMORY);
    EXPECT_EQ(worker, nullptr);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), live);
  }
  destroy_main(&ctx, &sh);
}

TEST_F(StateTest, LaterContextsCallTheStateCopy) {
  desc_.threadBlockSize = 16;
  CxeCtx* ctx = nullptr;
  QmHandle sh = nullptr;
  ASSERT_EQ(create_main(&ctx, &sh), 0);
  // Changed only after create_main, so the main context has already gone through the program's own
  // slot, and only contexts created from the copy meet the new one.
  ctx->state->desc.CtxInit = on_replaced_init;  // as the sub-agent replaces Tick2

  CxeCtx* worker = nullptr;
  ASSERT_EQ(ctx_create(&worker, &ctx->state->desc), 0);
  EXPECT_EQ(g_hooks.replacedInit, 1);
  EXPECT_EQ(g_hooks.ctxInit, 1) << "only the main context used the program's own slot";
  ASSERT_EQ(ctx_destroy(&worker, &ctx->state->desc), 0);
  EXPECT_EQ(desc_.CtxInit, on_ctx_init) << "the program's record is untouched";
  destroy_main(&ctx, &sh);
}

}  // namespace
