// Domain links and destination identification: domain and post-office
// types from the directory, the gateway's links to other domains, and the
// destination kind of a recipient element.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Destination-kind bits.
enum : uint8_t {
  DEST_VIA_GATEWAY = 0x01,
  DEST_IN_HOST = 0x02,
  DEST_UNREACHABLE = 0x04,
  DEST_RETURN_PATH = 0x08,
  DEST_QUOTED = 0x10,
  DEST_TYPE5 = 0x20,
};

// Classifies a recipient element (normalised in place): *kind is the wanted
// mask in and the destination kind out; the outputs (each may be null) are
// new blocks the caller frees. 0 or a directory failure.
[[nodiscard]] QmRc g_ident_dest(CxeCtx* ctx, void* element, uint8_t* kind, uint16_t** first, uint16_t** second,
                                uint16_t** third);
