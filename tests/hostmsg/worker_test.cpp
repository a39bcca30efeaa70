// The outbound worker in-process on a message taken from the host queue,
// when every directory read fails after the start-up: the walk answers the
// read's code, no envelope element is given up, and the worker defers the
// message into the held queue instead of answering "cannot be served".
#include <gtest/gtest.h>

#include "engine/main.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"

namespace {

using hostfix::files_in;
using hostfix::StartedGateway;

QmRc walk_answer = 0;

QmRc walk_all(CxeCtx* ctx) {
  CxeAddr c;
  CxeAddrInit(&c);
  QmRc rc = CxeSelFirstDest(ctx, CXE_SEL_ALL, 7, 0, nullptr, &c);
  while (rc == 0) {
    for (rc = CxeGetFirstUser(&c); rc == 0; rc = CxeGetNextUser(&c)) {
    }
    if (rc == CXE_NO_MORE) rc = CxeSelNextDest(&c);
  }
  CxeAddrFree(&c);
  walk_answer = rc == CXE_NO_MORE ? QmRc{0} : rc;
  return walk_answer;
}

TEST(OutboundWorker, ADirectoryFailureDefersTheMessage) {
  StartedGateway g("worker");
  ASSERT_TRUE(g.ready);
  CxeCtx* ctx = g.ctx;
  ASSERT_FALSE(g.send().empty());
  ASSERT_EQ(CxeOpenMsgFile(ctx), 0);
  ASSERT_EQ(CxeOpenMsgContent(ctx), 0);
  cxenv_fail_set("QmdsEntryReadNoIterPrim:0:0x8101");
  CxeAddr c;
  CxeAddrInit(&c);
  EXPECT_EQ(CxeSelFirstDest(ctx, CXE_SEL_ALL, 7, 0, nullptr, &c), 0x8101);
  CxeAddrFree(&c);
  QmdlList* list = nullptr;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    EXPECT_NE(static_cast<uint16_t*>(e)[1], CXE_RECIP_UNDELIVERABLE);
    _QmmmFree(e);
  }
  CxeState* s = g.state();
  s->desc.findRequests = 0;
  s->desc.ConvFromQmm = walk_all;
  EXPECT_EQ(CxeOutboundWorker(ctx, nullptr, 0), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(ctx->msg.transportMsg, nullptr);
  EXPECT_TRUE(files_in(g.dir("qmcsout"), ".tm").empty());
  EXPECT_EQ(files_in(g.dir("cxhold/qfiles")).size(), 1u);
  EXPECT_EQ(walk_answer, 0x8101);  // the conversion failed with the read's code, and was deferred
}

}  // namespace
