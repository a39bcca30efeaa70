// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/commands.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeCmdMgr(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeCmdMgr", 0); }
