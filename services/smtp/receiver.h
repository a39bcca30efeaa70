// The SMTP server: one receiver thread per accepted connection speaks a
// minimal SMTP dialogue (HELO, MAIL, RCPT, DATA, RSET, NOOP, VRFY, QUIT) and
// stores each accepted message as a receive file in the spool root's
// "receive" directory, durably, before it answers "250 Ok".
//
// Receive file: the MAIL line and each RCPT line as the client sent them
// (with their line ends), the trace lines the server adds, then the message
// lines as received with ".." unstuffed. Name: eight lower-case hexadecimal
// digits of the GMT seconds, least significant first, ".", three lower-case
// hexadecimal counter digits; "x" in place of the first character while it
// is written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"

struct CxeCtx;

constexpr uint32_t RECEIVE_NAME_LENGTH = 12;
// Names tried by one create, with successive counter values.
constexpr int RECEIVE_CREATE_ATTEMPTS = 9;
// The counter's cycle: 000 .. fff.
constexpr uint32_t RECEIVE_COUNTER_CYCLE = 4096;
// Exclusive create, read and write.
constexpr uint16_t RECEIVE_CREATE_MODE = 318;
// Bytes a session gathers before a write.
constexpr uint32_t RECEIVE_WRITE_BUFFER = 32 * 1024;
// The longest HELO name kept.
constexpr uint32_t SMTP_HELO_MAX = 63;
// Room of the trace lines.
constexpr size_t SMTP_TRACE_ROOM = 1024;

// A session's receive file with its write buffer.
struct ReceiveFile {
  QmioFile file;
  bool open;
  char temp[QMIO_PATH_MAX];       // the "x" name, as created
  char finalPath[QMIO_PATH_MAX];  // the name it takes when committed
  uint32_t used;                  // bytes waiting in the buffer
  unsigned char buffer[RECEIVE_WRITE_BUFFER];
};

// The final name of the GMT seconds and a counter value: 12 characters and a NUL.
void receive_file_name(uint32_t gmt_seconds, uint32_t counter, char* name_r);
// Creates a new receive file in dir under a fresh "x" name (at most 9
// names, each taken only when neither its "x" form nor its final form
// exists). 0, or the file layer's error (QM_EXISTS when every name was taken).
[[nodiscard]] QmRc ReceiveFileCreate(const char* dir, ReceiveFile* rf);
// Buffers bytes for the file; 0, or the file layer's error of a write.
[[nodiscard]] QmRc receive_file_write(ReceiveFile* rf, const void* data, size_t length);
// Empties the open file for a new transaction. 0 or the file layer's error.
[[nodiscard]] QmRc receive_file_restart(ReceiveFile* rf);
// Closes the file. discard 1 deletes it. discard 0 commits it: its data on
// disk, the final name (never replacing), the directory entry on disk; the
// commits of sessions that arrive together share their syncs. 0 once all of
// it is durable; otherwise an error: after a failed data sync or rename
// nothing is left under either name, after a failed directory sync the file
// keeps its final name.
[[nodiscard]] QmRc ReceiveFileClose(ReceiveFile* rf, int discard);

// The trace lines for a message from peer (IPv4, network order) with its
// host name (empty: none) and the HELO name (empty: none), at the current
// time in the gateway's time zone, into out (SMTP_TRACE_ROOM bytes,
// NUL-ended). Answers the length.
size_t SmtpReceivedHeader(CxeCtx* ctx, uint32_t peer, const char* peer_name, const char* helo, char* out);
