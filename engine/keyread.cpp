// Reading keys from the terminal without blocking: escape sequences of
// VT100/xterm/Linux-console terminals become the extended key codes the
// dispatcher knows. The input is the process's one terminal, so the bytes
// read ahead of a key are kept process-wide under a mutex.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "cxenv1a/hosttext.h"
#include "engine/console.h"
#include "engine/keys.h"
#include "engine/state.h"

namespace {

// How long the rest of an escape sequence may take to arrive.
constexpr int KEY_SEQ_WAIT_MS = 25;

struct FinalKey {
  unsigned char final;
  uint16_t key;
};
// ESC [ X and ESC O X with a letter.
constexpr FinalKey LETTER_KEYS[] = {
    {'A', CXE_KEY_UP},  {'B', CXE_KEY_DOWN}, {'C', CXE_KEY_RIGHT}, {'D', CXE_KEY_LEFT}, {'H', CXE_KEY_HOME},
    {'F', CXE_KEY_END}, {'P', CXE_KEY_F1},   {'Q', CXE_KEY_F2},    {'R', CXE_KEY_F3},   {'S', CXE_KEY_F4},
};
struct NumberKey {
  int number;
  uint16_t key;
};
// ESC [ n ~
constexpr NumberKey TILDE_KEYS[] = {
    {1, CXE_KEY_HOME}, {2, CXE_KEY_INSERT}, {3, CXE_KEY_DELETE}, {4, CXE_KEY_END}, {5, CXE_KEY_PGUP},
    {6, CXE_KEY_PGDN}, {7, CXE_KEY_HOME},   {8, CXE_KEY_END},    {11, CXE_KEY_F1}, {12, CXE_KEY_F2},
    {13, CXE_KEY_F3},  {14, CXE_KEY_F4},    {15, CXE_KEY_F5},    {17, CXE_KEY_F6}, {18, CXE_KEY_F7},
    {19, CXE_KEY_F8},  {20, CXE_KEY_F9},    {21, CXE_KEY_F10},
};

uint16_t letter_key(unsigned char c) {
  for (const auto& k : LETTER_KEYS)
    if (k.final == c) return k.key;
  return 0;
}

uint16_t tilde_key(int n) {
  for (const auto& k : TILDE_KEYS)
    if (k.number == n) return k.key;
  return 0;
}

// The modified forms the dispatcher has codes for.
uint16_t modified_key(uint16_t key, int modifier) {
  if (modifier <= 1) return key;
  if (key == CXE_KEY_F2 && modifier == 2) return CXE_KEY_SHIFT_F2;
  if (key == CXE_KEY_END && modifier == 5) return CXE_KEY_CTRL_END;
  return 0;
}

// A CSI sequence from bytes[2]: parameters, then a final byte.
uint16_t decode_csi(const unsigned char* b, size_t n, bool at_end, size_t* used_r) {
  size_t i = 2;
  if (i < n && b[i] == '[') {  // Linux console: ESC [ [ A..E are F1..F5
    if (i + 1 >= n) {
      *used_r = at_end ? n : 0;
      return 0;
    }
    *used_r = i + 2;
    unsigned char c = b[i + 1];
    return (c >= 'A' && c <= 'E') ? static_cast<uint16_t>(CXE_KEY_F1 + (c - 'A')) : 0;
  }
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool any = false;
  for (; i < n; ++i) {
    unsigned char c = b[i];
    if (i >= CXE_KEY_SEQ_MAX) {
      *used_r = i;
      return 0;
    }
    if (c >= '0' && c <= '9') {
      if (count < 4 && params[count] < 1000) params[count] = params[count] * 10 + (c - '0');
      any = true;
      continue;
    }
    if (c == ';') {
      if (count < 3) ++count;
      continue;
    }
    if (c >= 0x40 && c <= 0x7E) {
      *used_r = i + 1;
      int mod = count >= 1 ? params[1] : 1;
      if (c == '~') return any ? modified_key(tilde_key(params[0]), mod) : 0;
      return modified_key(letter_key(c), mod);
    }
    if (c < 0x20 || c > 0x3F) {  // not part of a sequence: drop what we have
      *used_r = i;
      return 0;
    }
  }
  *used_r = at_end ? n : 0;
  return 0;
}

size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

struct KeyInput {
  std::mutex mu;
  unsigned char pending[64];
  size_t fill = 0;
  std::string native;  // further native bytes of a decoded character
};

KeyInput& key_input() {
  static KeyInput k;
  return k;
}

// Reads what the input holds now, waiting at most wait_ms for the first byte.
void key_fill(KeyInput& k, int fd, int wait_ms) {
  if (k.fill >= sizeof k.pending) return;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;  // clock-ok
  ssize_t got = read(fd, k.pending + k.fill, sizeof k.pending - k.fill);
  if (got > 0) k.fill += static_cast<size_t>(got);
}

}  // namespace

uint16_t cxe_key_decode(const unsigned char* b, size_t n, bool at_end, size_t* used_r, std::string* more_r) {
  *used_r = 0;
  if (n == 0) return 0;
  unsigned char c = b[0];
  if (c == 27) {
    if (n == 1) {
      if (!at_end) return 0;
      *used_r = 1;
      return CXE_KEY_ESC;
    }
    if (b[1] == '[') return decode_csi(b, n, at_end, used_r);
    if (b[1] == 'O') {
      if (n < 3) {
        *used_r = at_end ? n : 0;
        return 0;
      }
      size_t i = 2;
      int mod = 1;
      if (b[i] >= '1' && b[i] <= '9' && n > 3) mod = b[i++] - '0';  // ESC O 2 Q
      *used_r = i + 1;
      return modified_key(letter_key(b[i]), mod);
    }
    *used_r = 1;  // ESC followed by a plain key: the Esc key, the key comes next
    return CXE_KEY_ESC;
  }
  if (c == 127) {
    *used_r = 1;
    return CXE_KEY_BACKSPACE;
  }
  if (c < 0x80) {
    *used_r = 1;
    return c;
  }
  size_t len = utf8_length(c);
  if (len > n) {
    if (!at_end) return 0;
    *used_r = n;
    return 0;
  }
  *used_r = len;
  std::string native = CxConsoleKeysToNative(std::string_view(reinterpret_cast<const char*>(b), len));
  if (native.empty()) return 0;
  if (more_r) more_r->append(native.substr(1));
  return static_cast<unsigned char>(native[0]);
}

uint16_t CxeReadKey() {
  int fd = cxe_con_input();
  KeyInput& k = key_input();
  std::lock_guard<std::mutex> g(k.mu);
  if (!k.native.empty()) {
    uint16_t key = static_cast<unsigned char>(k.native[0]);
    k.native.erase(0, 1);
    return key;
  }
  if (fd < 0) return 0;
  if (k.fill == 0) key_fill(k, fd, 0);
  while (k.fill > 0) {
    size_t used = 0;
    uint16_t key = cxe_key_decode(k.pending, k.fill, false, &used, &k.native);
    if (used == 0) {  // a sequence in pieces: give the rest a moment
      size_t before = k.fill;
      key_fill(k, fd, KEY_SEQ_WAIT_MS);
      if (k.fill == before) key = cxe_key_decode(k.pending, k.fill, true, &used, &k.native);
      if (used == 0) continue;
    }
    std::memmove(k.pending, k.pending + used, k.fill - used);
    k.fill -= used;
    if (key) return key;
  }
  return 0;
}

QmRc CxeKeyModeReset(CxeCtx* ctx) {
  ctx->state->keys.homeCount = 0;
  ctx->state->keys.keyMode = 0;
  return 0;
}
