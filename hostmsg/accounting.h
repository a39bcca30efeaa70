// Accounting: the accounting file of the process directory, mailed to the
// level-2 administrators at day end.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// The day-end mailing: 0 or a failure.
[[nodiscard]] QmRc CxeSendAcctFile(CxeCtx* ctx);
// The accounting semaphore, made when accounting is on: 0 or a failure.
[[nodiscard]] QmRc CxeAcctInit(CxeCtx* ctx);
// Destroys it.
void CxeAcctQuit(CxeCtx* ctx);
