// The socket line reader's core over any bytes fed in any cuts: what it hands
// out, joined, is exactly what went in; a whole line ends at its first LF; a
// piece without an LF fills the capacity; every output is NUL-ended.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/smtp/sock.h"

namespace {

// Command and reply lines are short; longer input repeats what this covers.
constexpr size_t LINE_FUZZ_MAX = 8192;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > LINE_FUZZ_MAX) return 0;
  // First byte: the caller's capacity; second: the seed of the cut sizes.
  const uint32_t capacity = 2 + data[0] % 600;
  uint32_t seed = data[1];
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
  SockLineBuffer b{};
  std::string out(capacity, '\0'), joined;
  uint32_t len = 0;
  size_t pos = 0;
  for (;;) {
    const int r = sock_line_take(&b, out.data(), capacity, &len);
    if (len >= capacity || out[len] != 0) std::abort();
    if (r == 1) {
      if (len == 0 || out[len - 1] != '\n' || std::memchr(out.data(), '\n', len - 1)) std::abort();
    } else if (r == 0) {
      if (len != capacity - 1 || std::memchr(out.data(), '\n', len)) std::abort();
    } else if (r != 2) {
      std::abort();
    }
    if (r != 2) {
      joined.append(out.data(), len);
      len = 0;
      continue;
    }
    if (pos >= input.size()) break;
    uint32_t room = 0;
    unsigned char* at = sock_line_room(&b, &room);
    if (room == 0 || room > SOCK_READER_BUFFER) std::abort();
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 97;
    n = std::min({n, input.size() - pos, static_cast<size_t>(room)});
    std::memcpy(at, input.data() + pos, n);
    b.have += static_cast<uint32_t>(n);
    pos += n;
  }
  joined.append(out.data(), len);
  if (joined != input) std::abort();
  return 0;
}
