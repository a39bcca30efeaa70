// The one TCP listener that the POP3, IMAP4 and LDAP servers share: it binds
// the service's port, accepts clients up to the service's limit, runs each
// dialogue in a thread with a context of its own, logs connects and
// disconnects, and stays until the last connection has ended.
#pragma once
#include <atomic>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/svtcp.h"
#include "engine/threads.h"

struct CxeCtx;

// One protocol dialogue on an accepted connection, in its connection thread;
// it returns when the dialogue is over and never closes the connection.
using TcpConnHandler = void (*)(CxeCtx* ctx, SvTcpEndpoint* conn);

// One service, owned and freed by its listener thread. The count and the
// flag belong to the service module, so its shutdown and status can read
// them after the record is gone.
struct TcpService {
  const char* name;  // looked up in the services list; the caller's constant
  uint16_t defaultPort;
  uint16_t acceptValue;  // accept wait in 100 ms steps
  uint16_t idleLimit;    // seconds without progress before a client is cut
  uint16_t maxConnections;
  TcpConnHandler handler;
  uint32_t logListening;   // strings entries, logged at level 3
  uint32_t logConnect;     // argument: the peer text
  uint32_t logDisconnect;  // argument: the peer text
  std::atomic<int32_t>* activeCount;
  std::atomic<int32_t>* running;  // 1 from the start until the listener has torn down
  uint32_t loadArg;
  CxeSem semaphore;  // guards every change of the active count
};

// Fills a record and starts its listener thread. 0 when the thread runs;
// otherwise 0x8101 or the thread-start result, with the record freed and the
// running flag back to 0. The flag is 1 before the thread starts, so a stop
// that comes at once still waits for the listener.
[[nodiscard]] QmRc TcpServiceStart(CxeCtx* ctx, const char* name, uint16_t default_port, uint16_t idle_limit,
                                   uint16_t accept_value, uint16_t max_connections, TcpConnHandler handler,
                                   uint32_t log_listening, uint32_t log_connect, uint32_t log_disconnect,
                                   std::atomic<int32_t>* active_count, std::atomic<int32_t>* running,
                                   uint32_t load_arg);
// Thread tasks: the listener (object the record) and one connection (object
// a block holding the record and the accepted connection, which it frees).
QmRc TcpServiceListener(CxeCtx* ctx, void* record, uint32_t value);
QmRc TcpServiceConnection(CxeCtx* ctx, void* conn_block, uint32_t value);
// The retry routine given to the layer: 0x61FF (give up) once the gateway's
// stop code is set, else 0. context is the connection thread's CxeCtx.
void TcpServiceRetry(void* context, uint32_t* answer_r);
