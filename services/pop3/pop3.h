// The POP3 server on the TCP listener service: one thread per client over
// the mailbox session layer.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Starts the POP3 server when its switch is set: 0 or a failure, which the
// start-up logs before it goes on. Answers 0x82FE until the service is built.
[[nodiscard]] QmRc InitPop3(CxeCtx* ctx);
// Stops the POP3 server and waits until its threads have ended.
void ShutdownPop3(CxeCtx* ctx);
