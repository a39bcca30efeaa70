// The correlation database "cxcorr.db": host and Internet message identities.
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;

// Checks the store and rebuilds it when damaged.
void CxeCorrDbCheck(CxeCtx* ctx);
// Deletes records older than correlationDays.
void CxeCorrCleanup(CxeCtx* ctx);
// Closes the context's store and clears corrDb: 0 or the close result.
[[nodiscard]] QmRc CxeCorrQuit(CxeCtx* ctx);
// Opens the correlation store for the main thread at start-up: 0 or a
// failure that stops the start-up.
[[nodiscard]] QmRc CxeCorrInit(CxeCtx* ctx);
