// TCP service layer: IPv4 listeners and connections on non-blocking sockets.
// Every wait is a poll of at most one second, so a read or write that makes
// no progress asks the retry routine each second and ends at the idle limit;
// a peer that keeps moving bytes, however slowly, is never cut.
#include "cxenv1a/svtcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"

// Both values are stored at load; the calls that take a layer do not read them.
struct SvTcpLayer {
  void* context;
  uint32_t loadArg;
};

// Serves listeners and connections alike. The listener flag keeps svTcpRead and svTcpWrite off a
// listening socket, and the endpoint owns fd until svTcpClientClose.
struct SvTcpEndpoint {
  int fd;
  bool listener;
  uint32_t idleMs;  // 0: no idle limit
  SvTcpRetryFunc retry;
  void* retryContext;
  uint32_t value;
  char peer[32];  // "a.b.c.d:port"
};

namespace {

constexpr int TCP_BACKLOG = 64;
constexpr int64_t TCP_SLICE_MS = 1000;
constexpr int64_t TCP_ACCEPT_STEP_MS = 100;

// Types made here are released with _QmmmFree, which runs no destructor, so they must not have
// members that need one.
template <class T>
T* tcp_new() {
  void* block = _QmmmAllocLocked(sizeof(T));
  return block ? new (block) T{} : nullptr;
}

void address_text(const sockaddr_in& a, char* text, size_t size) {
  char ip[INET_ADDRSTRLEN] = "?";
  (void)inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);  // an AF_INET address always fits
  std::snprintf(text, size, "%s:%u", ip, static_cast<unsigned>(ntohs(a.sin_port)));
}

// A setting that is a whole number from lo to hi: 1 with it, 0 when unset,
// -1 (and a line on standard error) when it is something else.
int setting_number(const char* name, long lo, long hi, long* value_r) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  // strtol reports overflow only through errno and never clears it, so an older error would
  // otherwise be mistaken for one here.
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  // *end catches trailing text: "80x" stops at the x and is refused.
  if (errno || *end || n < lo || n > hi) {
    std::fprintf(stderr, "%s=\"%s\" is not a number %ld to %ld; it is ignored.\n", name, v, lo, hi);
    return -1;
  }
  *value_r = n;
  return 1;
}

// The setting can only tighten the limit, and 0 counts as unlimited. With a cap of 30, a limit of
// 0 becomes 30000 ms while a limit of 10 stays at 10000 ms. The cap's upper bound of 2147483 keeps
// its milliseconds inside 32 bits.
uint32_t idle_ms_for(uint32_t idle_limit) {
  long cap = 0;
  if (setting_number("CXENV_TCP_IDLE_MAX", 1, 0x7FFFFFFF / 1000, &cap) == 1 &&
      (idle_limit == 0 || static_cast<uint32_t>(cap) < idle_limit))
    idle_limit = static_cast<uint32_t>(cap);
  return idle_limit * 1000U;
}

bool peer_gone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNABORTED || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH;
}

// One wait for the socket to become ready. 1 ready, 0 after the slice
// without readiness, or a code to end with (idle limit, retry gave up).
QmRc wait_slice(SvTcpEndpoint* c, short events, int64_t last_progress_ms, bool* ready_r) {
  *ready_r = false;
  int64_t slice = TCP_SLICE_MS;
  // Shortens the last wait so that the limit is met on time: with idleMs 2500 and 2000 ms gone,
  // the poll lasts 500 ms instead of 1000.
  if (c->idleMs) {
    const int64_t left = static_cast<int64_t>(c->idleMs) - (CxClockNowMs() - last_progress_ms);
    if (left <= 0) return QM_TCP_IDLE;
    if (left < slice) slice = left;
  }
  pollfd p{c->fd, events, 0};
  const int n = poll(&p, 1, static_cast<int>(slice));
  // poll also reports errors and hang-ups this way; the caller's next recv or send then finds out
  // which it is.
  if (n > 0) {
    *ready_r = true;
    return 0;
  }
  // An interrupted poll is treated like an empty slice, so the retry routine may be asked before
  // the second is over.
  if (n < 0 && errno != EINTR) return QM_TCP_PEER_CLOSED;
  if (c->retry) {
    uint32_t answer = 0;
    c->retry(c->retryContext, &answer);
    if (answer) return QM_TCP_GAVE_UP;
  }
  // Measured again because the poll and the retry routine have both used up time since the first
  // test.
  if (c->idleMs && CxClockNowMs() - last_progress_ms >= static_cast<int64_t>(c->idleMs)) return QM_TCP_IDLE;
  return 0;
}

}  // namespace

QmRc svTcpLoad(uint32_t load_arg, void* context, SvTcpLayer** layer_r) {
  *layer_r = nullptr;
  if (QmRc rc = cxenv_fail("svTcpLoad")) return rc;
  SvTcpLayer* layer = tcp_new<SvTcpLayer>();
  if (!layer) return QM_NO_MEMORY;
  layer->context = context;
  layer->loadArg = load_arg;
  *layer_r = layer;
  return 0;
}

QmRc svTcpServiceID(SvTcpLayer*, const char* service, uint16_t* port_r) {
  *port_r = 0;
  if (QmRc rc = cxenv_fail("svTcpServiceID")) return rc;
  std::string var = "CXENV_TCP_PORT_";
  // The name is put in upper case, so service "abc" reads CXENV_TCP_PORT_ABC. The cast matters
  // because toupper is undefined for negative char values.
  for (const char* s = service; *s; ++s) var += static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
  long n = 0;
  const int set = setting_number(var.c_str(), 0, 65535, &n);
  if (set == 1) {
    *port_r = static_cast<uint16_t>(n);
    return 0;
  }
  // A setting that is present but invalid ends the lookup instead of falling back to the system's
  // service table.
  if (set < 0) return QM_TCP_NO_SERVICE;
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // A zero return alone is not a hit: a service that does not exist is shown by found staying
  // null.
  if (getservbyname_r(service, "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return QM_TCP_NO_SERVICE;
  *port_r = ntohs(static_cast<uint16_t>(found->s_port));
  return 0;
}

QmRc svTcpSrvrBind(SvTcpLayer*, uint16_t port, SvTcpEndpoint** listener_r, uint32_t) {
  *listener_r = nullptr;
  if (QmRc rc = cxenv_fail("svTcpSrvrBind")) return rc;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const char* bind_to = std::getenv("CXENV_TCP_BIND");
  if (!bind_to || !*bind_to) bind_to = "0.0.0.0";
  if (inet_pton(AF_INET, bind_to, &a.sin_addr) != 1) {
    std::fprintf(stderr, "CXENV_TCP_BIND=\"%s\" is not an IPv4 address.\n", bind_to);
    return QM_TCP_BIND_FAILED;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return QM_TCP_BIND_FAILED;
  const int on = 1;
  // SO_REUSEADDR must be set before bind; it lets a restarted server take its port while old
  // connections are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, TCP_BACKLOG) != 0) {
    close(fd);
    return QM_TCP_BIND_FAILED;
  }
  SvTcpEndpoint* l = tcp_new<SvTcpEndpoint>();
  if (!l) {
    close(fd);
    return QM_NO_MEMORY;
  }
  l->fd = fd;
  l->listener = true;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Asks the system for the address, because port 0 lets it choose one and the real number is
  // known only now.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    address_text(bound, l->peer, sizeof l->peer);
  *listener_r = l;
  return 0;
}

QmRc svTcpSrvrOpen(SvTcpEndpoint* listener, uint32_t accept_value, uint32_t idle_limit, SvTcpEndpoint** conn_r) {
  *conn_r = nullptr;
  // The value counts steps of 100 ms, so 5 waits up to 500 ms, and 0 is taken as 1.
  const int64_t wait_ms = static_cast<int64_t>(accept_value ? accept_value : 1) * TCP_ACCEPT_STEP_MS;
  pollfd p{listener->fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait_ms)) <= 0) return QM_TCP_NO_CLIENT;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // The client may vanish between poll and accept4; as the listener is non-blocking, that returns
  // an error instead of hanging.
  const int fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors leaves the client queued and the listener readable:
    // wait out the accept window rather than spin on it.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) CxClockSleepMs(wait_ms);
    return QM_TCP_NO_CLIENT;
  }
  SvTcpEndpoint* c = tcp_new<SvTcpEndpoint>();
  if (!c) {
    close(fd);
    return QM_TCP_NO_CLIENT;
  }
  // Request and reply: a short last segment must not wait for a delayed ack.
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a plain socket takes it
  c->fd = fd;
  // The environment cap is looked up for each accepted connection, so a change affects later ones
  // only.
  c->idleMs = idle_ms_for(idle_limit);
  address_text(peer, c->peer, sizeof c->peer);
  *conn_r = c;
  return 0;
}

QmRc svTcpConnectInfoPeer(SvTcpEndpoint* conn, char* text, size_t size, uint32_t) {
  if (!text || !size) return QM_NO_MEMORY;
  // Text is written even for a null connection, so the caller gets a terminated string along with
  // the error.
  std::snprintf(text, size, "%s", conn ? conn->peer : "");
  return conn ? QmRc{0} : QmRc{QM_NO_MEMORY};
}

QmRc svTcpSetConnRetryFunc(SvTcpEndpoint* conn, SvTcpRetryFunc retry, void* context) {
  if (!conn) return QM_NO_MEMORY;
  conn->retry = retry;
  conn->retryContext = context;
  return 0;
}

// Returns with the first bytes that arrive, which may be fewer than length. The idle time
// therefore runs from the start of the call and needs no reset.
QmRc svTcpRead(SvTcpEndpoint* conn, void* buffer, size_t length, size_t* count_r) {
  *count_r = 0;
  if (!conn || conn->listener) return QM_NO_MEMORY;
  // recv with length 0 may return 0, which the loop below would take for a closed connection.
  if (length == 0) return 0;
  const int64_t since = CxClockNowMs();
  for (;;) {
    const ssize_t n = recv(conn->fd, buffer, length, 0);
    if (n > 0) {
      *count_r = static_cast<size_t>(n);
      return 0;
    }
    if (n == 0) return QM_TCP_PEER_CLOSED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return QM_TCP_PEER_CLOSED;
    bool ready = false;
    if (QmRc rc = wait_slice(conn, POLLIN, since, &ready)) return rc;
  }
}

// Loops until everything is sent. On an error *count_r still tells how many bytes the socket
// accepted.
QmRc svTcpWrite(SvTcpEndpoint* conn, const void* buffer, size_t length, size_t* count_r) {
  *count_r = 0;
  if (!conn || conn->listener) return QM_NO_MEMORY;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  int64_t progress = CxClockNowMs();
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process.
    const ssize_t n = send(conn->fd, bytes + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      *count_r = done;
      // Each accepted piece restarts the idle time: with a 5 second limit and bytes moved at
      // second 4, the call may wait until second 9.
      progress = CxClockNowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return peer_gone(errno) ? QmRc{QM_TCP_PEER_CLOSED} : QmRc{QM_IO_ERROR};
    bool ready = false;
    if (QmRc rc = wait_slice(conn, POLLOUT, progress, &ready)) return rc;
  }
  return 0;
}

void svTcpClientClose(SvTcpEndpoint** endpoint) {
  if (!endpoint || !*endpoint) return;
  // The descriptor is stored in the block, so it has to be closed before the block is freed.
  close((*endpoint)->fd);
  _QmmmFree(*endpoint);
  *endpoint = nullptr;
}

void svTcpUnload(SvTcpLayer** layer) {
  if (!layer || !*layer) return;
  _QmmmFree(*layer);
  *layer = nullptr;
}

QmRc svTcpListenerPort(SvTcpEndpoint* listener, uint16_t* port_r) {
  *port_r = 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads the port from the socket, so the answer is also right after binding to port 0.
  if (!listener || getsockname(listener->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return QM_NO_MEMORY;
  *port_r = ntohs(a.sin_port);
  return 0;
}

QmRc svTcpConnSetValue(SvTcpEndpoint* conn, uint32_t value) {
  if (!conn) return QM_NO_MEMORY;
  conn->value = value;
  return 0;
}
