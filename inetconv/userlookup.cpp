// Placeholder body until the inbound user mapping is built.
#include "inetconv/userlookup.h"

#include "engine/placeholder.h"

QmRc LookupInternetUser(CxeCtx*, CxeAddr*, const char*, const char**) { CXE_PLACEHOLDER("LookupInternetUser"); }
