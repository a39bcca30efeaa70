// Requests that host users mail to the gateway itself (help, assist,
// preferences), answered by mail.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// 0 when the message is no request.
[[nodiscard]] QmRc CxeFindRequests(CxeCtx* ctx);
// Engine defaults of the request slots.
QmRc CxSendHelp(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level);
QmRc CxSendAssist(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level);
QmRc CxSetPrefs(CxeCtx* ctx, int argc, char** argv, uint16_t level);
