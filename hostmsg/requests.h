// Requests that host users mail to the gateway itself (help, assist,
// preferences, shutdown), answered by mail. A request is a message whose
// first recipient is a user at the gateway's own post office whose name
// starts with a request keyword (any case).
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// 0 when the message is no request; CX_OK_NO_FILES when it was one and was
// dealt with (consumed, status 0x80 to its sender, also when its reply
// slot gave none); another code of the request's handling.
[[nodiscard]] QmRc CxeFindRequests(CxeCtx* ctx);
// Builds a help (kind 1) or assist (kind 2) reply to the sender of the
// current message, lets slot SendHelp or SendAssist fill it and sends it:
// 0, CXE_OK_NO_FILES when the slot failed (nothing sent), or a failure.
[[nodiscard]] QmRc CxeSendHelp(CxeCtx* ctx, int argc, char** argv, int kind);
// Sets the stop time: the start of an appointment still to come, else now. 0.
[[nodiscard]] QmRc CxeShutDownReqst(CxeCtx* ctx);
// Engine defaults of the request slots.
QmRc CxSendHelp(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level);
QmRc CxSendAssist(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level);
QmRc CxSetPrefs(CxeCtx* ctx, int argc, char** argv, uint16_t level);
// Appends the closing text (files attached or none) to the host text block.
QmRc CxHelpMessageText(CxeCtx* ctx, int argc, char** argv, uint16_t level, int files_attached, void** text);
