// The header step over a received header block.
#include "engine/placeholder.h"
#include "inetconv/headers.h"

QmRc ProcessHeaders(CxeCtx*, PartRecord*) { CXE_PLACEHOLDER("ProcessHeaders"); }
