// Rendering of host items for mailbox clients: the context's current message
// as RFC 822 / MIME text, by the outbound composition in rendering mode (no
// envelope, no queueing, no accounting).
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;
struct MailItem;

// Sets the item's rendered size and either its work file or its memory text;
// on failure all three are cleared. Answers 0x82FE until the composition's
// rendering mode is built.
[[nodiscard]] QmRc SMTPConvertMessage(CxeCtx* ctx, MailItem* item);
