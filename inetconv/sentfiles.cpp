// The result pass of sent files (placeholder until it is built).
#include "inetconv/sentfiles.h"

#include "engine/placeholder.h"

QmRc checkForSentFiles(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("checkForSentFiles", 0); }
