// The status-level masks and the statuses of recipients, outbound users and
// whole messages returned to the host sender.
#include "hostmsg/status.h"

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"

namespace {

// Level N applies masks N to 3.
constexpr uint32_t LEVEL_MASKS[4] = {0xF57FFFFF, 0xFFBFFF7F, 0xEFFEBFFF, 0xFBFF7FDF};

}  // namespace

uint32_t cxe_status_level_filter(uint16_t level, uint32_t bits) {
  for (uint16_t i = level; i < 4; ++i) bits &= LEVEL_MASKS[i];
  return bits;
}

namespace {

constexpr char TAG[] = "CXEADLIB";

// Traces one recipient-status operation with its result.
QmRc traced(CxeCtx* ctx, const char* name, QmRc rc) {
  if (ctx->state->traceOn) CxeTraceExit(ctx, TAG, name, cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
void enter(CxeCtx* ctx, const char* name) {
  if (ctx->state->traceOn) CxeTraceEnter(ctx, TAG, name);
}

// A host status for each recipient element the filter takes, in list order;
// the first failure ends the walk.
template <class Take>
QmRc status_to_elements(CxeCtx* ctx, uint32_t bits, const char* text, Take take) {
  QmdlList* list = nullptr;
  QmRc rc = 0;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    const auto* elem = static_cast<const CxeRecipElem*>(e);
    if (rc == 0 && take(elem->state)) rc = CxeRetHostStatus(ctx, elem->index, bits, text);
    _QmmmFree(e);
    if (rc) break;
  }
  return rc;
}

}  // namespace

QmRc CxeRetUserStatus(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status_bits, const char* text,
                      uint32_t extra) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  enter(ctx, "CxeRetUserStatus");
  // A user the walk cannot name still gets the status, without an id.
  uint16_t* user_id = nullptr;
  if (CxeFindOutUserId(ctx, destination, user, &user_id) != 0) user_id = nullptr;
  const QmRc rc = CxeStatReturn(ctx, destination, user, &user_id, status_bits, text, extra);
  _QmmmFree(user_id);
  return traced(ctx, "CxeRetUserStatus", rc);
}

QmRc CxeRetHostStatus(CxeCtx* ctx, uint16_t recipient_index, uint32_t status_bits, const char* text) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  enter(ctx, "CxeRetHostStatus");
  return traced(ctx, "CxeRetHostStatus", CxeStatReturn(ctx, recipient_index, 0, nullptr, status_bits, text, 0));
}

QmRc CxeRetMsgStatus(CxeCtx* ctx, uint32_t status_bits, const char* text) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  const uint16_t cls = ctx->msg.msgClass;
  if (cls == CXE_CLASS_STATUS || cls == CXE_CLASS_STATUS_OTHER || cls == CXE_CLASS_ADMIN_OTHER ||
      cls == CXE_CLASS_ADMIN)
    return 0;
  enter(ctx, "CxeRetMsgStatus");
  const QmRc rc = status_to_elements(ctx, status_bits, text, [](uint16_t state) {
    return state == CXE_RECIP_OPEN || state == CXE_RECIP_DEFERRED || state == CXE_RECIP_MARKED;
  });
  return traced(ctx, "CxeRetMsgStatus", rc);
}

QmRc CxeRetAllStatus(CxeCtx* ctx, uint32_t status_bits, const char* text) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  enter(ctx, "CxeRetAllStatus");
  const QmRc rc = status_to_elements(ctx, status_bits, text, [](uint16_t) { return true; });
  return traced(ctx, "CxeRetAllStatus", rc);
}
