// The LDAP server over the host directory: connections, request dispatch
// and the read-only directory back end.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Starts the LDAP server when its switch is set: 0 or a failure, which the
// start-up logs before it goes on. Answers 0x82FE until the service is built.
[[nodiscard]] QmRc InitLdap(CxeCtx* ctx);
// Stops the LDAP server and waits until its threads have ended.
void ShutdownLdap(CxeCtx* ctx);
