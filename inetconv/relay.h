// Relay of received messages: recipients on other hosts get the message
// re-sent to the Internet in send files.
#pragma once
#include "cxenv1a/codes.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;
struct LineReader;

// Send files for the batch's deliverable recipients (to host when given),
// the message copied from the reader over the receive file. Not built yet:
// 0x82FE.
[[nodiscard]] QmRc RouteMessage(CxeCtx* ctx, const char* sender, const char* host, LineReader* reader,
                                QmdlList* batch);
