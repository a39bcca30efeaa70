// Status messages: statuses of outbound users returned to the host sender.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

[[nodiscard]] QmRc CxeRetUserStatus(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status_bits,
                                    const char* text, uint32_t extra);
