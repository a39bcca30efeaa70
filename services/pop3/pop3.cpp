// Placeholder bodies until the POP3 server is built.
#include "services/pop3/pop3.h"

#include "engine/placeholder.h"

QmRc InitPop3(CxeCtx*) { CXE_PLACEHOLDER("InitPop3"); }

void ShutdownPop3(CxeCtx*) { CXE_PLACEHOLDER_VOID("ShutdownPop3"); }
