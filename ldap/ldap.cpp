// Placeholder bodies until the LDAP server is built.
#include "ldap/ldap.h"

#include "engine/placeholder.h"

QmRc InitLdap(CxeCtx*) { CXE_PLACEHOLDER("InitLdap"); }

void ShutdownLdap(CxeCtx*) { CXE_PLACEHOLDER_VOID("ShutdownLdap"); }
