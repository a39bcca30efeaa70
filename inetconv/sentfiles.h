// The result pass of sent files: what the SMTP sender recorded for each send
// file moved to "result" becomes delivery reports, deferrals and notices.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Processes the results waiting in "result": 0 (its answer is not used).
[[nodiscard]] QmRc checkForSentFiles(CxeCtx* ctx);
