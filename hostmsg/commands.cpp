// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/commands.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeCmdMgr(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeCmdMgr", 0); }

QmRc CxePeerCmdMgr(CxeCtx* /*ctx*/, uint16_t* /*command_word*/) { CXE_PLACEHOLDER("CxePeerCmdMgr"); }

int poll_peer_command(CxeCtx* /*ctx*/, uint16_t* /*command_word*/, char* /*path*/) {
  CXE_PLACEHOLDER_ANSWER("poll_peer_command", 0);
}
