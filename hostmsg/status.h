// Status messages and recipient statuses: statuses of outbound users and of
// whole messages returned to the host sender, the deferred recipients of a
// message, and the masks of the status levels.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// The status bits a status level lets through: a level applies its own mask
// and every mask after it; level 4 and above keep every bit.
uint32_t cxe_status_level_filter(uint16_t level, uint32_t bits);

[[nodiscard]] QmRc CxeRetUserStatus(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status_bits,
                                    const char* text, uint32_t extra);
// Returns a host status for one envelope recipient (by its index).
[[nodiscard]] QmRc CxeRetHostStatus(CxeCtx* ctx, uint16_t recipient_index, uint32_t status_bits, const char* text);
// Returns the status to every open recipient of the current message.
[[nodiscard]] QmRc CxeRetMsgStatus(CxeCtx* ctx, uint32_t status_bits, const char* text);
// Moves the deferred recipients of the current message into a deferred copy.
[[nodiscard]] QmRc CxeCheckQmMsg(CxeCtx* ctx);
