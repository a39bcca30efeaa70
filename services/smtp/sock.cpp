// POSIX sockets for the daemon. Every wait is a poll in slices of at most a
// second, so a stop is seen quickly and a time-out is measured on the one
// monotonic clock.
#include "services/smtp/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cxenv1a/clock.h"
#include "engine/threads.h"
#include "services/smtp/daemon.h"

namespace {

// The stop word is held by pointer, not copied, so a value its owner stores later is seen at the
// next check. The pointer is itself atomic because sock_set_stop may swap it while other threads
// are waiting.
std::atomic<std::atomic<uint16_t>*> g_stop{nullptr};

// Either of two sources ends a wait: the watched word, skipped while none is set, or the daemon's
// own stopping flag.
bool stopping() {
  std::atomic<uint16_t>* s = g_stop.load();
  return (s && s->load() != 0) || smtpd_state().stopping.load() != 0;
}

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits for events on fd within the connection's time-out, counted from the
// stamp set at the start of the call.
Wait wait_for(SmtpConn* conn, int fd, short events) {
  // Each turn looks at the stop first and then works out the time left afresh, so slices and
  // interrupted polls never extend the time-out. With timeoutSeconds 3 and 300 ms already used,
  // the polls last at most 1000, 1000 and 700 ms, and the next turn returns TimedOut. A time-out
  // of 0 ends before any poll.
  for (;;) {
    if (stopping()) return Wait::Stopped;
    const int64_t left = static_cast<int64_t>(conn->timeoutSeconds) * 1000 - (CxClockNowMs() - conn->waitStamp);
    if (left <= 0) return Wait::TimedOut;
    pollfd p{fd, events, 0};
    // The minimum is taken in 64 bits, since a long time-out in milliseconds would not fit poll's
    // int.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, SOCK_SLICE_MS)));
    // POLLERR and POLLHUP count as Ready too: the caller's next socket call then reports the
    // actual error or the close. Only a descriptor that is not open fails here.
    if (n > 0) return (p.revents & POLLNVAL) ? Wait::Failed : Wait::Ready;
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// getaddrinfo for IPv4 without AI_ADDRCONFIG: a namespace with only loopback
// would get no address at all with it.
int lookup(const char* host, int flags, addrinfo** res_r) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  // The guard lives until the return, so the whole getaddrinfo call runs under the lock and
  // lookups take turns.
  CxeSemGuard hold(static_cast<CxeSem>(smtpd_state().resolverLock));
  return getaddrinfo(host, nullptr, &hints, res_r);
}

}  // namespace

void sock_set_stop(std::atomic<uint16_t>* stop_code) { g_stop.store(stop_code); }

int SockStartup() { return 0; }

void SockCleanup() {}

int SockListen(uint16_t port, const char* bind_address, int32_t* socket_r) {
  *socket_r = -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // a restart binds again at once
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // A null or empty address keeps INADDR_ANY. Text that is not a dotted quad gives the same result
  // 2 as a failed bind.
  if (bind_address && *bind_address && inet_pton(AF_INET, bind_address, &sa.sin_addr) != 1) {
    close(fd);
    return 2;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return 2;
  }
  if (listen(fd, SOCK_LISTEN_BACKLOG) != 0) {
    close(fd);
    return 3;
  }
  *socket_r = fd;
  return 0;
}

int SockAccept(int32_t listen_socket, int32_t* socket_r, uint32_t* peer_r) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Linux does not pass the listener's non-blocking mode on to accepted sockets, so both flags are
  // asked for again here.
  const int fd = accept4(listen_socket, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // ECONNABORTED means a client gave up before it was taken. The listener itself is still good,
    // so this counts as nothing pending.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return 1;
    return -1;
  }
  *socket_r = fd;
  *peer_r = sa.sin_addr.s_addr;
  return 0;
}

int SockConnect(SmtpConn* conn, const char* host, uint16_t port, CxeCtx*) {
  // The stamp is set before the lookup, so time spent resolving the name comes off the time left
  // for the connect.
  conn->waitStamp = CxClockNowMs();
  conn->socket = -1;
  addrinfo* res = nullptr;
  if (lookup(host, 0, &res) != 0 || !res) return 2;
  // Only the first address is tried. It is copied out because freeaddrinfo releases the list, and
  // the port is filled in afterwards since the lookup was given no service.
  sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  sa.sin_port = htons(port);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      close(fd);
      return 3;
    }
    // Connected once writable with no pending error: a server that does not
    // speak first is connected too.
    if (wait_for(conn, fd, POLLOUT) != Wait::Ready) {
      close(fd);
      return 3;
    }
    // A refused connect makes the socket writable as well, so only SO_ERROR tells success from
    // failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return 3;
    }
  }
  conn->socket = fd;
  return 0;
}

// Receiving is tried before waiting, so bytes that have already arrived are returned without a
// poll. One stamp covers the call, and a false wake-up does not restart the time-out.
int SockRecv(SmtpConn* conn, void* buffer, uint32_t size) {
  conn->waitStamp = CxClockNowMs();
  for (;;) {
    const ssize_t n = recv(conn->socket, buffer, size, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (wait_for(conn, conn->socket, POLLIN) != Wait::Ready) return -1;
  }
}

int SockSendAll(SmtpConn* conn, const void* data, uint32_t length) {
  // One time-out covers the whole block, not each part: a peer that drains it slowly can run out
  // of time although bytes are still moving.
  conn->waitStamp = CxClockNowMs();
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t done = 0;
  while (done < length) {
    // Checked here as well because a peer that reads quickly may never make the loop reach
    // wait_for.
    if (stopping()) return -1;
    const ssize_t n = send(conn->socket, p + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (wait_for(conn, conn->socket, POLLOUT) != Wait::Ready) return -1;
  }
  return static_cast<int>(length);
}

int SockClose(int32_t socket) {
  if (socket < 0) return -1;
  // Never retried: after a failed close the number may already belong to
  // another thread's new descriptor.
  return close(socket) == 0 ? 0 : -1;
}

void SockHostName(char* buffer, size_t size) {
  if (!size) return;
  if (gethostname(buffer, size) != 0) buffer[0] = 0;
  // gethostname may leave a name cut to size without its NUL.
  buffer[size - 1] = 0;
}

int64_t SockInetAddr(const char* text) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return -1;
  return a.s_addr;
}

int sock_official_name(const char* host, char* out, size_t room) {
  out[0] = 0;
  addrinfo* res = nullptr;
  if (!host || !*host || lookup(host, AI_CANONNAME, &res) != 0 || !res) return -1;
  const char* name = res->ai_canonname ? res->ai_canonname : host;
  // Longer names are cut to fit. room must be at least 1, as the NUL is written in any case.
  const size_t n = std::min(std::strlen(name), room - 1);
  std::memcpy(out, name, n);
  out[n] = 0;
  freeaddrinfo(res);
  return 0;
}

// With capacity 4, the line "AB\r\n" comes out as "AB\r" with result 0, and the LF alone follows
// with result 1 once the caller starts again at length 0.
int sock_line_take(SockLineBuffer* b, char* out, uint32_t capacity, uint32_t* length_io) {
  uint32_t len = *length_io;
  while (b->at < b->have) {
    if (len + 1 >= capacity) {
      out[len] = 0;
      *length_io = len;
      return 0;
    }
    const unsigned char c = b->data[b->at++];
    out[len++] = static_cast<char>(c);
    if (c == '\n') {
      out[len] = 0;
      *length_io = len;
      return 1;
    }
  }
  // The buffer may run dry just as out fills up. Returning 0 here keeps the caller from waiting
  // for more bytes when there is no place to put them.
  if (len + 1 >= capacity) {
    out[len] = 0;
    *length_io = len;
    return 0;
  }
  out[len] = 0;
  *length_io = len;
  return 2;
}

// The caller writes at most *room_r bytes at the returned address and then adds their number to
// have.
unsigned char* sock_line_room(SockLineBuffer* b, uint32_t* room_r) {
  if (b->at > 0) {
    std::memmove(b->data, b->data + b->at, b->have - b->at);
    b->have -= b->at;
    b->at = 0;
  }
  *room_r = SOCK_READER_BUFFER - b->have;
  return b->data + b->have;
}

void SockReaderInit(SockReader* reader, SmtpConn* conn) {
  reader->conn = conn;
  reader->buffer.at = reader->buffer.have = 0;
}

int SockReadLine(SockReader* reader, char* out, uint32_t capacity, uint32_t* length_r) {
  *length_r = 0;
  if (capacity == 0) return -1;
  for (;;) {
    const int r = sock_line_take(&reader->buffer, out, capacity, length_r);
    if (r != 2) return r;
    uint32_t room = 0;
    // Result 2 means that everything held was handed out, so the room is the full 512 bytes and
    // never 0, which SockRecv would report as a failure.
    unsigned char* at = sock_line_room(&reader->buffer, &room);
    const int n = SockRecv(reader->conn, at, room);
    if (n <= 0) return -1;
    reader->buffer.have += static_cast<uint32_t>(n);
  }
}
