// The TCP listener and its connection threads.
#include "services/tcp/tcp_service.h"

#include <new>

#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

namespace {

constexpr uint32_t TCP_LISTENER_STACK = 16384;
constexpr uint32_t TCP_CONNECTION_STACK = 32767;
constexpr size_t TCP_PEER_TEXT = 512;
constexpr uint32_t TCP_BIND_DELAY_MS = 1000;
constexpr uint32_t TCP_FULL_WAIT_MS = 1000;

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// What a connection thread is given: the thread value is 32 bits, too small
// for a handle, so the copied connection handle travels with its record.
struct TcpConnBlock {
  TcpService* service;
  SvTcpEndpoint* conn;
};

void count_change(TcpService* s, int32_t delta) {
  CxeSemGuard hold(s->semaphore);
  s->activeCount->fetch_add(delta);
}

// The listener's own resources, released in the order the tear-down needs:
// the running flag is the last word of the record the listener touches
// before freeing it, so a shutdown that sees 0 sees a finished listener.
struct ListenerHold {
  TcpService* service;
  void* contextBlock = nullptr;
  QmHandle contextHandle = nullptr;
  SvTcpLayer* layer = nullptr;
  SvTcpEndpoint* listener = nullptr;

  explicit ListenerHold(TcpService* s) : service(s) {}
  ~ListenerHold() {
    svTcpClientClose(&listener);
    svTcpUnload(&layer);
    // The last connection thread lowers the count under the semaphore and
    // only then lets go of it: one hold here waits out that release.
    if (service->semaphore) {
      CxeSemGuard last(service->semaphore);
    }
    CxeSemDestroy(&service->semaphore);
    std::atomic<int32_t>* running = service->running;
    QmHandle record = service;
    service->~TcpService();
    _QmmemFree(&record);
    _QmmemFree(&contextHandle);
    running->store(0);
  }
  ListenerHold(const ListenerHold&) = delete;
  ListenerHold& operator=(const ListenerHold&) = delete;
};

void log_cannot_listen(CxeCtx* ctx, const TcpService* s, uint16_t port, QmRc rc) {
  // Level 3, where the other start failures are: level 1 is hidden at the
  // default log level, and a service that does not listen must be seen.
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_TCP_LISTENER_FAILED), s->name, static_cast<uint32_t>(port), rc);
}

void accept_one(CxeCtx* ctx, TcpService* s, SvTcpEndpoint* listener) {
  SvTcpEndpoint* conn = nullptr;
  if (svTcpSrvrOpen(listener, s->acceptValue, s->idleLimit, &conn) != 0) return;
  const TcpConnBlock copy{s, conn};
  void* block = nullptr;
  QmHandle handle = nullptr;
  if (CxeMemCopyAlloc(&block, &handle, &copy, sizeof copy) != 0) {
    svTcpClientClose(&conn);
    return;
  }
  count_change(s, 1);
  if (QmRc rc = CxeThrdStart(ctx, TcpServiceConnection, block, 0, CXE_KIND_SERVICE, TCP_CONNECTION_STACK)) {
    count_change(s, -1);
    // Entry 586 is the SMTP daemon's too; the next client is taken as usual.
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_THREAD_START_FAILED), rc);
    svTcpClientClose(&conn);
    _QmmemFree(&handle);
  }
}

}  // namespace

QmRc TcpServiceStart(CxeCtx* ctx, const char* name, uint16_t default_port, uint16_t idle_limit,
                     uint16_t accept_value, uint16_t max_connections, TcpConnHandler handler,
                     uint32_t log_listening, uint32_t log_connect, uint32_t log_disconnect,
                     std::atomic<int32_t>* active_count, std::atomic<int32_t>* running, uint32_t load_arg) {
  QmHandle handle = nullptr;
  void* address = nullptr;
  if (QmRc rc = _QmmemAllocLocked(sizeof(TcpService), &handle, &address)) return rc;
  auto* s = new (address)
      TcpService{name,        default_port,   accept_value, idle_limit, max_connections, handler, log_listening,
                 log_connect, log_disconnect, active_count, running,    load_arg,        nullptr};
  // Set before the thread exists, so a shutdown right after the start waits
  // for the listener rather than passing it by.
  running->store(1);
  const QmRc rc = CxeThrdStart(ctx, TcpServiceListener, s, 0, CXE_KIND_SERVICE, TCP_LISTENER_STACK);
  if (rc) {
    running->store(0);
    s->~TcpService();
    _QmmemFree(&handle);
  }
  return rc;
}

QmRc TcpServiceListener(CxeCtx* ctx, void* record, uint32_t) {
  auto* s = static_cast<TcpService*>(record);
  ListenerHold hold(s);
  s->running->store(1);
  uint16_t port = s->defaultPort;
  CxeCtx* self = ctx;
  QmRc rc = CxeMemCopyAlloc(&hold.contextBlock, &hold.contextHandle, &self, sizeof self);
  if (rc == 0) rc = svTcpLoad(s->loadArg, hold.contextBlock, &hold.layer);
  if (rc == 0) rc = CxeSemCreate(&s->semaphore);
  if (rc) {
    log_cannot_listen(ctx, s, port, rc);
    return rc;
  }
  uint16_t listed = 0;
  if (svTcpServiceID(hold.layer, s->name, &listed) == 0) port = listed;
  CxeSleep(TCP_BIND_DELAY_MS);
  if ((rc = svTcpSrvrBind(hold.layer, port, &hold.listener, 0)) != 0) {
    log_cannot_listen(ctx, s, port, rc);
    return rc;
  }
  (void)CxeLogMsg(ctx, 3, text(ctx, s->logListening));
  while (CxePulse(ctx) || s->activeCount->load() > 0) {
    if (s->activeCount->load() >= s->maxConnections) {
      CxeSleep(TCP_FULL_WAIT_MS);
      continue;
    }
    accept_one(ctx, s, hold.listener);
  }
  return 0;
}

QmRc TcpServiceConnection(CxeCtx* ctx, void* conn_block, uint32_t) {
  QmHandle handle = conn_block;
  const TcpConnBlock b = *static_cast<TcpConnBlock*>(conn_block);
  SvTcpEndpoint* conn = b.conn;
  auto* peer = static_cast<char*>(_QmmmAlloc(TCP_PEER_TEXT));
  if (peer) {
    if (svTcpConnectInfoPeer(conn, peer, TCP_PEER_TEXT, 0) != 0) peer[0] = '\0';
    (void)CxeLogMsg(ctx, 3, text(ctx, b.service->logConnect), static_cast<const char*>(peer));
  }
  (void)svTcpSetConnRetryFunc(conn, TcpServiceRetry, ctx);  // a live connection always takes it
  b.service->handler(ctx, conn);
  svTcpClientClose(&conn);
  // The peer text read before the close: a closed connection has none.
  if (peer) {
    (void)CxeLogMsg(ctx, 3, text(ctx, b.service->logDisconnect), static_cast<const char*>(peer));
    _QmmmFree(peer);
  }
  count_change(b.service, -1);
  _QmmemFree(&handle);
  return 0;
}

void TcpServiceRetry(void* context, uint32_t* answer_r) {
  auto* ctx = static_cast<CxeCtx*>(context);
  *answer_r = ctx->state->stopCode.load() != 0 ? CX_GENERAL_ERROR : 0;
}
