// Placeholder bodies until the IMAP4 server is built.
#include "services/imap4/imap4.h"

#include "engine/placeholder.h"

QmRc InitImap4(CxeCtx*) { CXE_PLACEHOLDER("InitImap4"); }

void ShutdownImap4(CxeCtx*) { CXE_PLACEHOLDER_VOID("ShutdownImap4"); }
