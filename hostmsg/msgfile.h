// Host message files: taking the next outbound message (deferred queue
// first, then the host queue), reading its content, and ending it (done,
// left in place, or written into a file).
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// 0 taken; CXE_NO_FILES nothing queued; CXE_OK_NO_FILES a deferred entry whose
// file is gone was dropped; CXE_HOST_LINK_DOWN, CXE_OUT_OF_MEMORY or a
// file-layer code on failure.
[[nodiscard]] QmRc CxeOpenMsgFile(CxeCtx* ctx);
// 0 ready (class set); CXE_OK_NO_FILES handled here; CXE_NO_FILES or an error.
[[nodiscard]] QmRc CxeOpenMsgContent(CxeCtx* ctx);
// Mode 1 done, 0 leave in place; a path writes the message into that file.
void CxeCloseMsgFile(CxeCtx* ctx, const char* path, int mode);
// The total size in bytes of the current message's attachments.
uint32_t att_total_size(CxeCtx* ctx);
