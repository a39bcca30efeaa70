// The line reader over an accepted connection: one read of up to 512 bytes
// whenever the buffer is empty; lines lose their CRs and their LF.
#include <cstring>

#include "engine/result.h"
#include "services/mailbox/mailbox.h"

namespace {

// Overwrites the whole buffer from its start, so it must be called only when count is 0, or unread
// bytes would be lost. After a failure count stays 0, so the next call reads again.
QmRc fill(NetLineReader* r) {
  size_t got = 0;
  const QmRc rc = svTcpRead(r->conn, r->buffer, sizeof r->buffer, &got);
  r->position = 0;
  r->count = rc ? 0 : static_cast<uint32_t>(got);
  return rc;
}

}  // namespace

void NetReaderInit(NetLineReader* reader, SvTcpEndpoint* conn) {
  reader->conn = conn;
  reader->count = 0;
  reader->position = 0;
}

// A line may span several fills, since n carries over while the buffer is refilled. A read failure
// partway empties the text already gathered.
QmRc NetReadLine(NetLineReader* reader, char* buffer, size_t size, size_t* length_r) {
  if (length_r) *length_r = 0;
  if (!buffer || size == 0) return CX_PARM_ERROR;
  buffer[0] = '\0';
  size_t n = 0;
  for (;;) {
    if (reader->count == 0) {
      if (QmRc rc = fill(reader)) {
        buffer[0] = '\0';
        if (length_r) *length_r = 0;
        return rc;
      }
    }
    while (reader->count > 0) {
      const char c = reader->buffer[reader->position];
      // Tested before the byte is taken, and CR and LF are exempt. With size 4, "abc\r\n" returns
      // 0 and "abc", while "abcd" returns the error with "d" left for the next call.
      if (c != '\n' && c != '\r' && n == size - 1) {
        buffer[n] = '\0';
        if (length_r) *length_r = n;
        return CX_GENERAL_ERROR;  // the rest of the line stays buffered
      }
      ++reader->position;
      --reader->count;
      if (c == '\n') {
        buffer[n] = '\0';
        if (length_r) *length_r = n;
        return 0;
      }
      if (c != '\r') buffer[n++] = c;
    }
  }
}

QmRc NetReadBytes(NetLineReader* reader, void* buffer, size_t count) {
  auto* out = static_cast<char*>(buffer);
  // With 100 bytes buffered and count 600, 100 are copied here and 500 are read directly, which
  // keeps the stream's order.
  const size_t buffered = count < reader->count ? count : reader->count;
  std::memcpy(out, reader->buffer + reader->position, buffered);
  reader->position += static_cast<uint32_t>(buffered);
  reader->count -= static_cast<uint32_t>(buffered);
  size_t done = buffered;
  while (done < count) {
    size_t got = 0;
    if (QmRc rc = svTcpRead(reader->conn, out + done, count - done, &got)) return rc;
    done += got;
  }
  return 0;
}
