// The received-message processing: one received file, read from its start,
// becomes host mail for its recipients.
#pragma once
#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"

struct CxeCtx;

// 0 delivered; CX_UNDELIVERABLE some recipients got a notice (the thread
// block's notice text says why); any other code: the file is a problem file.
[[nodiscard]] QmRc ProcessSmtpFile(CxeCtx* ctx, QmioFile* file);
