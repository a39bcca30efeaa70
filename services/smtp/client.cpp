// The SMTP client's thread (placeholder until the client is built): it
// lowers its counts and ends at once.
#include "engine/placeholder.h"
#include "services/smtp/daemon.h"

QmRc SmtpSenderThread(CxeCtx*, void*, uint32_t) {
  SmtpDaemonState& d = smtpd_state();
  CXE_PLACEHOLDER_VOID("SmtpSenderThread");
  --d.senders;
  --d.workers;
  return QM_NOT_YET;
}
