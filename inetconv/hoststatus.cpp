// Status reports and pass-through copies before the outbound conversion.
#include "inetconv/hoststatus.h"

#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

QmRc HandleStatusMessage(CxeCtx* ctx) {
  if (ctx->msg.msgClass != CXE_CLASS_STATUS) return CXE_NOT_STATUS;
  // The report's own reader comes with the status messages; the report is
  // about mail, not mail itself, so finishing it loses nothing.
  (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_STATUS_NOT_SENT), "", "");
  return 0;
}

QmRc SendPassthruMessages(CxeCtx*, const char*, AccessCheck*, uint32_t) { return 0; }
