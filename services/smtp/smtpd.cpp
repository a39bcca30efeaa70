// Placeholder bodies until the SMTP daemon is built.
#include "services/smtp/smtp.h"

#include "engine/placeholder.h"

QmRc InitSmtpDaemon(CxeCtx*) { CXE_PLACEHOLDER("InitSmtpDaemon"); }

void ShutdownSmtpDaemon(CxeCtx*) { CXE_PLACEHOLDER_VOID("ShutdownSmtpDaemon"); }

void SmtpKickSender() { CXE_PLACEHOLDER_VOID("SmtpKickSender"); }

QmRc SendQueueAdd(CxeCtx*, const SendQueueEntry*) { CXE_PLACEHOLDER("SendQueueAdd"); }
