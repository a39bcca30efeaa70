// The SMTP server's thread (placeholder until the server is built): it
// refuses the connection with 421, then reads and drops what the client sends
// until it closes, the receive time-out passes or the gateway stops.
#include <cstdio>

#include "cxenv1a/qmmem.h"
#include "engine/placeholder.h"
#include "services/smtp/daemon.h"
#include "services/smtp/sock.h"

QmRc SmtpReceiverThread(CxeCtx*, void* object, uint32_t) {
  SmtpDaemonState& d = smtpd_state();
  auto* accepted = static_cast<SmtpAccepted*>(object);
  CXE_PLACEHOLDER_VOID("SmtpReceiverThread");
  SmtpConn conn{accepted->socket, d.receiveTimeout, 0};
  _QmmmFree(accepted);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "421 %s not accepting mail\r\n", d.hostName);
  if (SockSendAll(&conn, line, static_cast<uint32_t>(n)) > 0) {
    char drop[512];
    while (SockRecv(&conn, drop, sizeof drop) > 0) {
    }
  }
  (void)SockClose(conn.socket);
  --d.workers;
  return QM_NOT_YET;
}
