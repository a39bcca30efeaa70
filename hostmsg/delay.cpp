// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/delay.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

uint32_t CxeDelayedDelivery(CxeCtx* ctx) { CXE_PLACEHOLDER_ANSWER("CxeDelayedDelivery", 0); }

QmRc CxeDeferMessage(CxeCtx* ctx) { CXE_PLACEHOLDER("CxeDeferMessage"); }
