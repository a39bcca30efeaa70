// Administration tasks from the host's administration service and command
// files exchanged with peer gateway processes.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Executes the administration tasks of the current message: 0, the
// re-configuration's start result, or the problem-file result.
[[nodiscard]] QmRc CxeCmdMgr(CxeCtx* ctx);
// Executes one peer command.
[[nodiscard]] QmRc CxePeerCmdMgr(CxeCtx* ctx, uint16_t* command_word);
// 1 when a peer command file was read (left for the caller to delete after
// CxePeerCmdMgr), else 0.
int poll_peer_command(CxeCtx* ctx, uint16_t* command_word, char* path);
