// Accounting: the accounting file of the process directory, mailed to the
// level-2 administrators at day end.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// The day-end mailing: 0 or a failure.
[[nodiscard]] QmRc CxeSendAcctFile(CxeCtx* ctx);
// The accounting semaphore, made when accounting is on: 0 or a failure.
[[nodiscard]] QmRc CxeAcctInit(CxeCtx* ctx);
// Destroys it.
void CxeAcctQuit(CxeCtx* ctx);
// The inbound accounting line of one delivered user of a message the
// gateway created (direction 'I'): 0 or a failure.
[[nodiscard]] QmRc CxeAddAcctDestIn(CxeCtx* ctx, const QmfField* record, const uint16_t* domain,
                                    const uint16_t* post_office, const uint16_t* user, char direction);
// The outbound accounting line of the current destination (the thread
// block's accounting record, direction 'O'): 0 or a failure.
[[nodiscard]] QmRc CxeAddAcctDest(CxeCtx* ctx, void* record, char direction);
