// Character stepping and searching over native text of the double-byte code
// pages. The byte ranges and the code arithmetic are the host library's core,
// so the engine and the host's translation calls always agree.
#include "engine/dbcs.h"

#include <cstring>

#include "cxenv1a/dbcs.h"

namespace {

// Bytes of the character at p (1 or 2; 0 at the NUL).
size_t dbcs_char_size(const char* p, int32_t type) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] == 0) return 0;
  if (u[1] != 0 && CxDbcsIsLead(u[0], type) && CxDbcsIsTrail(u[1], type)) return 2;
  return 1;
}

// 1 when the character at p is `character` (low byte first, then the high
// byte for a character above 255).
bool dbcs_char_is(const char* p, size_t size, uint16_t character) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (u[0] != (character & 0xFF)) return false;
  if (character <= 0xFF) return true;
  return size == 2 && u[1] == (character >> 8);
}

}  // namespace

int CxeDbcsIsLead(unsigned char byte, int32_t type) { return CxDbcsIsLead(byte, type); }

int CxeDbcsIsTrail(unsigned char byte, int32_t type) { return CxDbcsIsTrail(byte, type); }

int CxeDbcsIsDouble(uint16_t value, int32_t type) {
  return CxDbcsIsLead(static_cast<uint8_t>(value & 0xFF), type) &&
                 CxDbcsIsTrail(static_cast<uint8_t>(value >> 8), type)
             ? 1
             : 0;
}

int CxeDbcsIsKana(unsigned char byte) { return byte >= 0xA1 && byte <= 0xDF ? 1 : 0; }

const char* CxeDbcsNextChar(const char* text, int32_t type) {
  if (!text) return text;
  return text + dbcs_char_size(text, type);
}

const char* CxeDbcsPrevChar(const char* start, const char* position, int32_t type) {
  if (!start || !position || position <= start) return start;
  const char* prev = start;
  for (const char* p = start; p < position;) {
    const char* next = CxeDbcsNextChar(p, type);
    if (next == p) break;  // the NUL came before the position
    prev = p;
    p = next;
  }
  return prev;
}

const char* CxeDbcsStrChr(const char* text, uint16_t character, int32_t type) {
  if (!text) return nullptr;
  const char* p = text;
  for (size_t size; (size = dbcs_char_size(p, type)) != 0; p += size) {
    if (character != 0 && dbcs_char_is(p, size, character)) return p;
  }
  return character == 0 ? p : nullptr;
}

const char* CxeDbcsStrRChr(const char* text, uint16_t character, int32_t type) {
  if (!text) return nullptr;
  if (character == 0) return CxeDbcsStrChr(text, 0, type);
  const char* last = nullptr;
  for (const char* hit = CxeDbcsStrChr(text, character, type); hit;
       hit = CxeDbcsStrChr(CxeDbcsNextChar(hit, type), character, type)) {
    last = hit;
  }
  return last;
}

const char* CxeDbcsStrStr(const char* text, const char* sub, int32_t type) {
  if (!text || !sub || *sub == '\0') return nullptr;
  size_t sub_len = std::strlen(sub);
  for (const char* p = text; *p != '\0'; p = CxeDbcsNextChar(p, type)) {
    // Compare character by character so a match never starts or ends inside
    // a two-byte character of the text.
    const char* a = p;
    const char* b = sub;
    while (*b != '\0') {
      size_t sa = dbcs_char_size(a, type);
      size_t sb = dbcs_char_size(b, type);
      if (sa == 0 || sa != sb || std::memcmp(a, b, sa) != 0) break;
      a += sa;
      b += sb;
    }
    if (*b == '\0' && static_cast<size_t>(b - sub) == sub_len) return p;
  }
  return nullptr;
}

uint32_t CxeDbcsStrLen(const char* text, int32_t type) {
  if (!text) return 0;
  uint32_t n = 0;
  for (size_t size; (size = dbcs_char_size(text, type)) != 0; text += size) ++n;
  return n;
}

uint16_t CxeDbcsNativeToHost(uint16_t native, int32_t type) { return CxDbcsNativeToHost(native, type); }

uint16_t CxeDbcsHostToNative(uint16_t host, int32_t type) { return CxDbcsHostToNative(host, type); }
