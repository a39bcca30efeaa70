// Status reports and pass-through copies before the outbound conversion.
#include "inetconv/hoststatus.h"

#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru.h"
#include "tolvane_strings.h"

QmRc HandleStatusMessage(CxeCtx* ctx) {
  if (ctx->msg.msgClass != CXE_CLASS_STATUS) return CXE_NOT_STATUS;
  // The report's own reader comes with the status messages; the report is
  // about mail, not mail itself, so finishing it loses nothing.
  (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_STATUS_NOT_SENT), "", "");
  return 0;
}

QmRc SendPassthruMessages(CxeCtx* ctx, const char*, AccessCheck*, uint32_t) {
  // Until the pass-through copies are written, every group is answered as
  // without SMTP: given up for the host to report.
  CxePassIter it;
  pass_iter_init(&it);
  QmRc rc = CxeGetFirstPass(ctx, &it);
  while (rc == 0) {
    const QmRc r = CxeRetPassStatus(ctx, 0, CXE_STATUS_GIVEN_UP);
    if (r && r != QM_NOT_YET) {
      rc = r;
      break;
    }
    rc = CxeGetNextPass(&it);
  }
  pass_iter_free(&it);
  // The grouping itself not built yet: no group to answer.
  return rc == CXE_NO_MORE || rc == CX_NO_MORE || rc == QM_NOT_YET ? 0 : rc;
}
