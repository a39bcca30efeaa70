// The SMTP daemon: the listener, its sender threads and one receiver thread
// per connection, over the spool tree of the gateway program's home.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Starts the SMTP daemon when its switch is set: 0 or a failure, which the
// start-up logs before it goes on. Answers 0x82FE until the service is built.
[[nodiscard]] QmRc InitSmtpDaemon(CxeCtx* ctx);
// Stops the SMTP daemon and waits until its threads have ended.
void ShutdownSmtpDaemon(CxeCtx* ctx);
