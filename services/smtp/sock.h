// The daemon's socket layer: non-blocking TCP sockets whose waits are
// bounded by the connection's time-out and end within a second of the stop
// code, and a line reader over a 512-byte receive buffer. The reader's core
// works on bytes only (fed by the caller), so it is tested without a socket.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "services/smtp/smtp.h"

struct CxeCtx;

// Bytes of the line reader's receive buffer.
constexpr uint32_t SOCK_READER_BUFFER = 512;
// Connections the kernel completes before the listener takes them. Five
// (the number other systems' listeners give) drops the handshakes of a
// sixth client connecting at the same moment, which then waits a second
// (then three, seven...) for its SYN to be sent again.
constexpr int SOCK_LISTEN_BACKLOG = 128;
// Longest poll slice: a stop is seen within this time.
constexpr int SOCK_SLICE_MS = 1000;

// The stop-code word every wait watches (null: none); the daemon sets the
// gateway's, tests their own.
void sock_set_stop(std::atomic<uint16_t>* stop_code);

// Platform start and end of the socket library: nothing to do here; 0.
[[nodiscard]] int SockStartup();
void SockCleanup();
// A listening TCP socket on bind_address:port (null = every address),
// non-blocking, backlog SOCK_LISTEN_BACKLOG: 0; 1 no socket; 2 bind failed; 3 listen failed
// (the socket is closed).
[[nodiscard]] int SockListen(uint16_t port, const char* bind_address, int32_t* socket_r);
// 0 with a new non-blocking socket and the peer's IPv4 address (network
// order); 1 nothing pending; -1 error.
[[nodiscard]] int SockAccept(int32_t listen_socket, int32_t* socket_r, uint32_t* peer_r);
// Connects conn to host:port within conn's time-out: 0 connected (conn's
// socket set); 1 no socket; 2 the name does not resolve; 3 time-out, refused,
// failed, or the gateway stops. The lookup runs under the resolver lock.
[[nodiscard]] int SockConnect(SmtpConn* conn, const char* host, uint16_t port, CxeCtx* ctx);
// Bytes received (more than 0); -1 when the peer closed, on an error, on
// time-out or when the gateway stops.
[[nodiscard]] int SockRecv(SmtpConn* conn, void* buffer, uint32_t size);
// length when all was sent; -1 on error, time-out or stop (never SIGPIPE).
[[nodiscard]] int SockSendAll(SmtpConn* conn, const void* data, uint32_t length);
// Closes once (never retried): 0, or -1.
int SockClose(int32_t socket);
// The local host name; empty on error.
void SockHostName(char* buffer, size_t size);
// The address of a strict dotted quad (network order), or -1 for any other text.
[[nodiscard]] int64_t SockInetAddr(const char* text);
// The official (canonical) name of host into out (room bytes): 0, or -1 when
// it does not resolve. Runs under the resolver lock.
[[nodiscard]] int sock_official_name(const char* host, char* out, size_t room);

// The line reader's core: bytes in, lines out.
struct SockLineBuffer {
  unsigned char data[SOCK_READER_BUFFER];
  uint32_t at;    // next byte to hand out
  uint32_t have;  // bytes held
};
// Copies from the buffer into out: 1 a whole line (its LF kept) was copied;
// 0 capacity - 1 bytes were copied without an LF; 2 the buffer ran dry first
// (the part copied so far stays in out, *length_io tells how much). out is
// NUL-ended; *length_io carries the bytes copied so far between calls.
[[nodiscard]] int sock_line_take(SockLineBuffer* b, char* out, uint32_t capacity, uint32_t* length_io);
// Room to feed (data + have .. end), after moving what is held to the front.
unsigned char* sock_line_room(SockLineBuffer* b, uint32_t* room_r);

struct SockReader {
  SmtpConn* conn;
  SockLineBuffer buffer;
};
void SockReaderInit(SockReader* reader, SmtpConn* conn);
// 1 a line (LF kept); 0 capacity - 1 bytes without an LF (the rest follows
// at the next call); -1 receiving failed. *length_r = bytes copied.
[[nodiscard]] int SockReadLine(SockReader* reader, char* out, uint32_t capacity, uint32_t* length_r);
