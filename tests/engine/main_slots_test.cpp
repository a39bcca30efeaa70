// The engine's slot defaults as the inbound pass and the outbound worker see
// them, and the descriptor words that steer the worker past a slot.
#include <gtest/gtest.h>

#include "engine/main.h"
#include "engine/result.h"
#include "engine/state.h"
#include "gateway_fixture.h"

namespace {

int conv_from_calls = 0;
int conv_done_calls = 0;

QmRc count_conv_from(CxeCtx*) {
  ++conv_from_calls;
  return 0;
}
QmRc count_conv_done(CxeCtx*) {
  ++conv_done_calls;
  return 0;
}

TEST(MainSlots, UnchangedSlotsFindNothingInEveryInboundPass) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeState* s = gw.state();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(CxeInboundPass(gw.ctx), CXE_NO_FILES) << pass;
    EXPECT_EQ(s->status.load(), CXE_STATUS_READY);
  }
  // And the first host-link retry of such a program asks for a restart.
  EXPECT_EQ(s->desc.HostLinkRetry(gw.ctx), CXE_STOP_RESTART);
}

TEST(MainSlots, ConvertOutboundDecidesWhetherConvFromQmmRuns) {
  struct Case {
    uint32_t convertOutbound;
    int convFromCalls;
  };
  for (const Case c : {Case{1, 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.convertOutbound);
    TestGateway gw;
    ASSERT_TRUE(gw.ready);
    CxeState* s = gw.state();
    s->desc.convertOutbound = c.convertOutbound;
    s->desc.findRequests = 0;
    s->desc.ConvFromQmm = count_conv_from;
    s->desc.ConvFromQmmDone = count_conv_done;
    conv_from_calls = conv_done_calls = 0;
    EXPECT_EQ(CxeOutboundWorker(gw.ctx, nullptr, 0), 0);
    EXPECT_EQ(conv_from_calls, c.convFromCalls);
    EXPECT_EQ(conv_done_calls, 1);  // the closing slot runs either way
  }
}

}  // namespace
