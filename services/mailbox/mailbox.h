// The mailbox session layer shared by POP3 and IMAP4: the gateway's network
// login to the host message store, sessions, items and their renderings.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Logs the gateway in to the host message store for the mailbox services: 0
// or a failure (the start-up goes on). Answers 0x82FE until it is built.
[[nodiscard]] QmRc InitNetLogin(CxeCtx* ctx);
// Ends the network login.
void ShutdownNetLogin(CxeCtx* ctx);
