// The local-part escapes, their decoding and the address-text appenders.
#include "inetconv/addrform.h"

#include <cstring>
#include <vector>

#include "inetconv/charset_multi.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/charset_table.h"

namespace {

constexpr char SPECIALS[] = "#(),/:=\\_";

char letter_of(uint16_t ch) {
  const char* at = ch && ch < 0x80 ? std::strchr(SPECIALS, static_cast<char>(ch)) : nullptr;
  if (!at) return 0;
  static constexpr char BY_SPECIAL[] = {'h', 'l', 'r', 'm', 's', 'c', 'e', 'b', 'u'};
  return BY_SPECIAL[at - SPECIALS];
}

uint16_t special_of(char letter) {
  switch (letter) {
    case 'b':
      return '\\';
    case 'c':
      return ':';
    case 'e':
      return '=';
    case 'h':
      return '#';
    case 'l':
      return '(';
    case 'm':
      return ',';
    case 'r':
      return ')';
    case 's':
      return '/';
    case 'u':
      return '_';
    default:
      return 0;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_decimal(uint16_t ch) {
  return ch < 0x20 || ch >= 0x7F || std::strchr("\";<>@[]", static_cast<char>(ch)) != nullptr;
}

}  // namespace

int EncodeLocalChars(char* out, const uint16_t* text, size_t capacity, int keep) {
  static const char HEX[] = "0123456789ABCDEF";
  size_t used = 0;
  int rc = ADDR_FORM_OK;
  for (; text && *text; ++text) {
    const uint16_t ch = *text;
    char piece[8];
    size_t n = 0;
    if (ch > 0xFF) {
      piece[n++] = '#';
      for (int shift = 12; shift >= 0; shift -= 4) piece[n++] = HEX[(ch >> shift) & 0xF];
    } else if (keep) {
      piece[n++] = static_cast<char>(ch);
    } else if (ch == ' ') {
      piece[n++] = '_';
    } else if (char letter = letter_of(ch)) {
      piece[n++] = '#';
      piece[n++] = letter;
      piece[n++] = '#';
    } else if (needs_decimal(ch)) {
      piece[n++] = '#';
      piece[n++] = static_cast<char>('0' + ch / 100);
      piece[n++] = static_cast<char>('0' + ch / 10 % 10);
      piece[n++] = static_cast<char>('0' + ch % 10);
      piece[n++] = '#';
    } else {
      piece[n++] = static_cast<char>(ch);
    }
    if (used + n > capacity) {
      rc = ADDR_FORM_TOO_LONG;
      break;
    }
    std::memcpy(out + used, piece, n);
    used += n;
  }
  out[used] = 0;
  return rc;
}

void DecodeLocalChars(uint16_t* out, const char* p, int keep_underscore) {
  size_t n = 0;
  while (p && *p) {
    if (p[0] == '#') {
      if (p[1] && special_of(p[1]) && p[2] == '#') {
        out[n++] = special_of(p[1]);
        p += 3;
        continue;
      }
      if (is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && p[4] == '#') {
        out[n++] = static_cast<uint16_t>(((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0')) % 256);
        p += 5;
        continue;
      }
      // The fifth character counts the "#" as the first.
      uint16_t ch = 0;
      if (p[1] && p[2] && p[3] && p[4] != '#' && HexWordToChar(p + 1, &ch) == 0) {
        out[n++] = ch;
        p += 5;
        continue;
      }
    }
    if (p[0] == '_' && !keep_underscore) {
      out[n++] = ' ';
    } else {
      out[n++] = static_cast<unsigned char>(p[0]);
    }
    ++p;
  }
  out[n] = 0;
}

int HexWordToChar(const char* four, uint16_t* out) {
  uint16_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(four[i]);
    if (d < 0) return 1;
    v = static_cast<uint16_t>(v << 4 | d);
  }
  *out = v;
  return 0;
}

int AppendHostWEncoded(char* text, const uint16_t* host, size_t capacity, int keep) {
  if (!host) return ADDR_FORM_MISSING;
  const size_t len = std::strlen(text);
  if (len > capacity) return ADDR_FORM_TOO_LONG;
  return EncodeLocalChars(text + len, host, capacity - len, keep);
}

int AppendForeignParts(char* text, const uint16_t* parts, size_t capacity, int keep) {
  if (!parts) return ADDR_FORM_MISSING;
  size_t len = std::strlen(text);
  for (const uint16_t* part = parts; *part; ++len) {
    if (len + 1 > capacity) return ADDR_FORM_TOO_LONG;
    text[len] = ':';
    text[len + 1] = 0;
    if (int rc = AppendHostWEncoded(text, part, capacity, keep)) return rc;
    len = std::strlen(text) - 1;
    while (*part) ++part;
    ++part;
  }
  if (len + 1 > capacity) return ADDR_FORM_TOO_LONG;
  text[len] = ':';
  text[len + 1] = 0;
  return ADDR_FORM_OK;
}

int AppendHostWText(char* text, uint16_t* host, size_t capacity) {
  if (!host) return ADDR_FORM_MISSING;
  HostWKeepSingle(host);
  for (uint16_t* u = host; *u; ++u)
    if (*u < 0x20 || *u == 0x7F) *u = ' ';  // so that the trim takes them too
  HostWTrimBlanks(host);
  const size_t len = std::strlen(text);
  if (len > capacity) return ADDR_FORM_TOO_LONG;
  // Six bytes a unit cover every shift sequence the converter may write.
  size_t units = 0;
  while (host[units]) ++units;
  std::vector<unsigned char> out(units * 6 + 16);
  CharsetState state;
  CharsetOutInit(&state, CHARSET_NONE, nullptr, CHARSET_NONE);
  state.outputCharset = 0;
  uint16_t room = static_cast<uint16_t>(out.size() > 0xFFFF ? 0xFFFF : out.size());
  if (HostWToIso2022(&state, host, 0xFFFF, out.data(), &room)) return ADDR_FORM_MISSING;
  int rc = ADDR_FORM_OK;
  size_t n = room;
  if (len + n > capacity) {
    n = capacity - len;
    rc = ADDR_FORM_TOO_LONG;
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = out[i];
    text[len + i] = (c < 0x20 && c != 0x1B) || c == 0x7F ? ' ' : static_cast<char>(c);
  }
  text[len + n] = 0;
  return rc;
}
