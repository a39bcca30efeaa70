// The IMAP4rev1 server on the TCP listener service: sessions, mailbox names,
// the selected mailbox and its commands.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Starts the IMAP4 server when its switch is set: 0 or a failure, which the
// start-up logs before it goes on. Answers 0x82FE until the service is built.
[[nodiscard]] QmRc InitImap4(CxeCtx* ctx);
// Stops the IMAP4 server and waits until its threads have ended.
void ShutdownImap4(CxeCtx* ctx);
