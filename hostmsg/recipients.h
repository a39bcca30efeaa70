// Outbound recipient selection: walks the destinations of the current
// message and the users of each, by kind and type.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// 0 with the cursor on the first destination; CXE_NO_MORE; CXE_ARGUMENT_ERROR.
[[nodiscard]] QmRc CxeSelFirstDest(CxeCtx* ctx, uint8_t kind_filter, uint32_t type_mask, uint32_t flags,
                                   const void* alias_type, CxeAddr* cursor);
[[nodiscard]] QmRc CxeSelNextDest(CxeAddr* cursor);
[[nodiscard]] QmRc CxeGetFirstUser(CxeAddr* cursor);
[[nodiscard]] QmRc CxeGetNextUser(CxeAddr* cursor);
