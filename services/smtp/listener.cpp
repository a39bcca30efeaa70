// The listener thread: it listens on the SMTP port, starts a sender while a
// send slot is free and there is reason to, and a receiver for every
// connection while a receive slot is free.
#include <netdb.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>

#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "services/smtp/daemon.h"
#include "services/smtp/sendq.h"
#include "services/smtp/sock.h"
#include "tolvane_strings.h"

namespace {

constexpr uint32_t WORKER_STACK = 8192;
constexpr int TURN_MS = 56;

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// CXENV_TCP_PORT_SMTP when set, else the services list's "smtp", else 25.
uint16_t smtp_port() {
  if (const char* v = std::getenv("CXENV_TCP_PORT_SMTP"); v && *v) {
    char* end = nullptr;
    const long p = std::strtol(v, &end, 10);
    if (!*end && p > 0 && p < 65536) return static_cast<uint16_t>(p);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r("smtp", "tcp", &entry, buf, sizeof buf, &found) == 0 && found)
    return ntohs(static_cast<uint16_t>(found->s_port));
  return 25;
}

// Waits one second, seeing a stop on the way.
bool first_wait(CxeCtx* ctx) {
  for (int waited = 0; waited < 1000; waited += TURN_MS) {
    if (!smtpd_go_on(ctx)) return false;
    (void)QmioTimeDelay(TURN_MS);  // always 0
  }
  return smtpd_go_on(ctx);
}

// Step (a), repeated within the turn while the queue holds more files than
// senders run, so a backlog is drained by every send slot at once.
void start_senders(CxeCtx* ctx, SmtpDaemonState* d, SendQueueState* q) {
  for (;;) {
    if (d->workers.load() >= d->threadLimit || d->senders.load() >= d->sendSlots) return;
    const bool kicked = d->kick.exchange(0) != 0;
    const bool backlog = sendq_count(q) > d->senders.load();
    if (!kicked && !backlog && smtpd_elapsed(&d->pollStamp) <= d->pollSeconds) return;
    d->pollStamp = -1;
    (void)smtpd_elapsed(&d->pollStamp);
    ++d->senders;
    ++d->workers;
    if (QmRc rc = CxeThrdStart(ctx, SmtpSenderThread, nullptr, 0, CXE_KIND_SERVICE, WORKER_STACK)) {
      --d->senders;
      --d->workers;
      (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_THREAD_START_FAILED), rc);
      return;
    }
    if (!backlog) return;
  }
}

// Step (b): every waiting connection while a receive slot is free; one slot
// is always left for a sender.
void accept_all(CxeCtx* ctx, SmtpDaemonState* d, SendQueueState* q, int32_t listen_socket) {
  while (d->workers.load() < d->threadLimit - 1) {
    int32_t s = -1;
    uint32_t peer = 0;
    if (SockAccept(listen_socket, &s, &peer) != 0) return;
    auto* block = static_cast<SmtpAccepted*>(_QmmmAlloc(sizeof(SmtpAccepted)));
    if (!block) {
      (void)SockClose(s);
      continue;
    }
    block->socket = s;
    block->peer = peer;
    ++d->workers;
    q->idleSince = 0;
    if (QmRc rc = CxeThrdStart(ctx, SmtpReceiverThread, block, 0, CXE_KIND_SERVICE, WORKER_STACK)) {
      --d->workers;
      (void)SockClose(s);
      _QmmmFree(block);
      (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_THREAD_START_FAILED), rc);
    }
  }
}

}  // namespace

QmRc SmtpListener(CxeCtx* ctx, void*, uint32_t) {
  SmtpDaemonState* d = &smtpd_state();
  SendQueueState* q = &agent_record(ctx)->sendQueue;
  const uint16_t port = smtp_port();
  int32_t ls = -1;
  if (!first_wait(ctx)) {
    d->listeners = 0;
    return 0;
  }
  if (SockListen(port, std::getenv("CXENV_TCP_BIND"), &ls)) {
    SockCleanup();
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_LISTEN_FAILED), static_cast<int32_t>(port));
    d->listeners = 0;
    return 0;
  }
  d->listenSocket = ls;
  d->kick = 1;
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_LISTENING), static_cast<int32_t>(port));
  int32_t dial_stamp = -1;
  (void)SmtpElapsed(&dial_stamp);
  while (smtpd_go_on(ctx)) {
    start_senders(ctx, d, q);
    accept_all(ctx, d, q, ls);
    if (d->useDialUp && SmtpElapsed(&dial_stamp) > 5) {
      dial_stamp = -1;
      (void)SmtpElapsed(&dial_stamp);
      DialIdleCheck(ctx);
    }
    // The pause waits on the listening socket, so a new connection is taken
    // at once; with every receive slot busy it is a plain pause.
    if (d->workers.load() < d->threadLimit - 1) {
      pollfd p{ls, POLLIN, 0};
      (void)poll(&p, 1, TURN_MS);
    } else {
      (void)QmioTimeDelay(TURN_MS);  // always 0
    }
  }
  if (d->useDialUp) DialHangUp(ctx);
  d->listenSocket = -1;
  (void)SockClose(ls);
  d->listeners = 0;
  return 0;
}
