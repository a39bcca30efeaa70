// Placeholder bodies until the network login is built.
#include "services/mailbox/mailbox.h"

#include "engine/placeholder.h"

QmRc InitNetLogin(CxeCtx*) { CXE_PLACEHOLDER("InitNetLogin"); }

void ShutdownNetLogin(CxeCtx*) { CXE_PLACEHOLDER_VOID("ShutdownNetLogin"); }
