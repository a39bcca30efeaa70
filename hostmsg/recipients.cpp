// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/recipients.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeSelFirstDest(CxeCtx* ctx, uint8_t kind_filter, uint32_t type_mask, uint32_t flags, const void* alias_type,
                     CxeAddr* cursor) {
  CXE_PLACEHOLDER_ANSWER("CxeSelFirstDest", CXE_NO_MORE);
}

QmRc CxeSelNextDest(CxeAddr* cursor) { CXE_PLACEHOLDER("CxeSelNextDest"); }

QmRc CxeGetFirstUser(CxeAddr* cursor) { CXE_PLACEHOLDER("CxeGetFirstUser"); }

QmRc CxeGetNextUser(CxeAddr* cursor) { CXE_PLACEHOLDER("CxeGetNextUser"); }
