// Placeholder body until the composition renders for mailbox clients.
#include "inetconv/render.h"

#include "engine/placeholder.h"
#include "services/mailbox/mailbox.h"

QmRc SMTPConvertMessage(CxeCtx*, MailItem* item) {
  item->renderedSize = 0;
  item->workFile[0] = '\0';
  item->memoryText = nullptr;
  CXE_PLACEHOLDER("SMTPConvertMessage");
}
