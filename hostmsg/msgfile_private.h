// Shared by the message-file, delay and problem-file modules.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Removes, or hands back for a later pass, the deferred-queue entry `id`
// (nothing for 0).
void cxe_hold_mark(CxeCtx* ctx, uint64_t id);
void cxe_hold_release(CxeCtx* ctx, uint64_t id);
// Writes the open transport message into a new unique file of `dir`
// without closing it, taking the next name while a name is taken: 0 with
// the path in path_r (240 bytes), or the failure.
[[nodiscard]] QmRc cxe_msg_write_unique(CxeCtx* ctx, const char* dir, void* msg, char* path_r);
