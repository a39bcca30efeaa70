// Server bytes through the reply reader's core, fed in pieces the first
// byte chooses: every final line is at most 127 bytes plus its line end and
// ends with LF, and the class is a digit's value.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "services/smtp/client.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t chunk;
  SockLineBuffer buffer;
};

int next_line(void* user, char* out, uint32_t capacity, uint32_t* length_r) {
  auto* f = static_cast<Feed*>(user);
  *length_r = 0;
  for (;;) {
    const int r = sock_line_take(&f->buffer, out, capacity, length_r);
    if (r != 2) return r;
    uint32_t room = 0;
    unsigned char* at = sock_line_room(&f->buffer, &room);
    const size_t n = std::min({static_cast<size_t>(room), f->chunk, f->size - f->at});
    if (n == 0) return -1;
    std::memcpy(at, f->data + f->at, n);
    f->at += n;
    f->buffer.have += static_cast<uint32_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Feed f{data + 1, size - 1, 0, static_cast<size_t>(data[0] % 64) + 1, SockLineBuffer{}};
  for (;;) {
    SmtpReplyLine line{};
    const int cls = smtp_reply_scan(next_line, &f, &line);
    if (cls < 0) break;
    assert(cls <= 9);
    assert(line.length >= 1 && line.length <= SMTP_REPLY_LINE_MAX + 2);
    assert(line.text[line.length - 1] == '\n');
  }
  return 0;
}
