// Rendering of host items for mailbox clients: the context's current message
// as RFC 822 / MIME text, by the outbound composition in rendering mode (no
// envelope, no queueing, no accounting).
#pragma once
#include "cxenv1a/codes.h"

struct CxeCtx;
struct MailItem;

// The context's current message (the item read from the store) as the
// item's rendering: its rendered size and either its work file (a name in the
// work directory, above 8 KB) or its memory text. A stored whole received
// message is handed back unchanged. 0, or the failure with all three cleared.
[[nodiscard]] QmRc SMTPConvertMessage(CxeCtx* ctx, MailItem* item);
