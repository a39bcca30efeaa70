// The host texts that the address mapping makes from parts of an Internet
// address.
#include <cstring>
#include <vector>

#include "cxenv1a/qmmem.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "inetconv/addrform.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_table.h"
#include "inetconv/usermap.h"

namespace {

// Turns pieces of an Internet address into new 16-bit host texts. Sizes are counted in units
// rather than bytes, and each function allocates for its worst case before it writes, so the copy
// loops need no bounds checks of their own. ForeignPartToHost works on the result of
// LocalPartToHost and frees that block itself, while TextToHost and QuoteHostText stand alone.
uint16_t* alloc_units(size_t units) { return static_cast<uint16_t*>(_QmmmAlloc(units * sizeof(uint16_t))); }

}  // namespace

uint16_t* LocalPartToHost(const char* text, int quoted) {
  if (!text) return nullptr;
  // A short text still gets USERMAP_HOST_ROOM units: 10 bytes give a block of 256 units, 300 bytes
  // one of 301.
  const size_t n = std::strlen(text);
  // The decoded text is never longer than the escaped one.
  uint16_t* out = alloc_units(n + 1 > USERMAP_HOST_ROOM ? n + 1 : USERMAP_HOST_ROOM);
  if (!out) return nullptr;
  DecodeLocalChars(out, text, quoted);
  return out;
}

uint16_t* ForeignPartToHost(const char* text, int quoted) {
  uint16_t* decoded = LocalPartToHost(text, quoted);
  if (!decoded) return nullptr;
  const uint16_t n = ws6_len(decoded);
  // Every piece gets its end and the list one more.
  uint16_t* list = alloc_units(static_cast<size_t>(n) + 2);
  if (!list) {
    _QmmmFree(decoded);
    return nullptr;
  }
  size_t k = 0;
  bool in_quotes = false;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t c = decoded[i];
    // Inside quotes a backslash and the unit after it are copied as a pair, so an escaped quote
    // does not end the quoted stretch and expose a later ':' as a separator.
    if (in_quotes && c == '\\' && i + 1 < n) {
      list[k++] = c;
      list[k++] = decoded[++i];
      continue;
    }
    if (c == '"') in_quotes = !in_quotes;
    if (c == ':' && !in_quotes) {
      list[k++] = 0;
      continue;
    }
    list[k++] = c;
  }
  // With a:b the loop leaves a, 0, b; these two zeros end the last piece and the list, 5 units for
  // n = 3.
  list[k++] = 0;
  list[k] = 0;
  _QmmmFree(decoded);
  return list;
}

uint16_t* TextToHost(CxeCtx* ctx, const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text);
  if (n > UINT16_MAX / 12 - 1) return nullptr;
  // A byte may become up to 12 host bytes, each one unit.
  const size_t room_units = n * 12 + 1;
  uint16_t* out = alloc_units(room_units);
  if (!out) return nullptr;
  CharsetState state;
  CharsetStateInit(&state, ctx && ctx->state ? ctx->state->charMap : nullptr, CHARSET_NONE);
  if (Iso2022ToHostW(&state, reinterpret_cast<const unsigned char*>(text), static_cast<uint16_t>(n), out,
                     static_cast<uint16_t>(room_units * sizeof(uint16_t))) != 0) {
    _QmmmFree(out);
    return nullptr;
  }
  return out;
}

uint16_t* QuoteHostText(const uint16_t* text) {
  if (!text) return nullptr;
  const uint16_t n = ws6_len(text);
  // Worst case: every unit needs a backslash, plus two quotes and the end.
  uint16_t* out = alloc_units(static_cast<size_t>(n) * 2 + 3);
  if (!out) return nullptr;
  size_t k = 0;
  out[k++] = '"';
  for (uint16_t i = 0; i < n; ++i) {
    if (text[i] == '"' || text[i] == '\\') out[k++] = '\\';
    out[k++] = text[i];
  }
  out[k++] = '"';
  out[k] = 0;
  return out;
}
