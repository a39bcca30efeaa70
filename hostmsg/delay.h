// Delayed delivery: the delivery time a sender asked for, and putting the
// current message aside into the held-queue directory with a due time.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// The message's delivery time (GMT seconds), 0 when it has none.
uint32_t CxeDelayedDelivery(CxeCtx* ctx);
// Defers the current message for deferSeconds with deferExtra: 0 or a failure.
[[nodiscard]] QmRc CxeDeferMessage(CxeCtx* ctx);
