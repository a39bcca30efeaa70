// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/status.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeRetUserStatus(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status_bits, const char* text,
                      uint32_t extra) {
  CXE_PLACEHOLDER("CxeRetUserStatus");
}
