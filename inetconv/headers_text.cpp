// Growing host texts of the header step: native text appended as host text,
// header values with their encoded words decoded, raw header text, and the
// display name of an address.
#include <algorithm>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/charset_multi.h"
#include "inetconv/headers.h"
#include "inetconv/headerwords.h"

namespace {

// A converter's output of one call: room for the worst case of a piece.
constexpr uint32_t PIECE = 1024;

uint32_t block_length(void* const* block) { return *block ? QmS6StrLen(static_cast<const uint8_t*>(*block)) : 0; }

// Makes room for `more` bytes and a NUL behind `used`; 0 or 0x8101.
QmRc grow(void** block, uint32_t used, uint32_t more) {
  const uint64_t want = uint64_t{used} + more + 1;
  if (want > HOST_TEXT_BLOCK_MAX) return QM_NO_MEMORY;
  if (*block && _QmmmSize(*block) >= want) return 0;
  void* bigger = _QmmmRealloc(*block, static_cast<size_t>(want));
  if (!bigger) return QM_NO_MEMORY;
  if (!*block) static_cast<char*>(bigger)[0] = 0;
  *block = bigger;
  return 0;
}

}  // namespace

QmRc AppendRawText(void** block, const char* text, uint32_t length) {
  const uint32_t used = *block ? static_cast<uint32_t>(std::strlen(static_cast<char*>(*block))) : 0;
  if (QmRc rc = grow(block, used, length)) return rc;
  char* b = static_cast<char*>(*block);
  if (length) std::memcpy(b + used, text, length);
  b[used + length] = 0;
  return 0;
}

namespace {

// Appends the text converted piece by piece: convert(bytes, &count, out,
// &room, last piece) has the converters' counts. A failure cuts the block
// back to what it held.
template <typename Convert>
QmRc append_converted(void** block, const char* text, uint32_t length, Convert&& convert) {
  const bool fresh = *block == nullptr;
  const uint32_t start = block_length(block);
  uint32_t used = start;
  QmRc rc = grow(block, used, 0);
  for (uint32_t at = 0; !rc && at < length;) {
    const uint32_t piece = std::min(length - at, PIECE);
    rc = grow(block, used, piece * 12);
    if (rc) break;
    auto* out = static_cast<unsigned char*>(*block) + used;
    uint16_t count = static_cast<uint16_t>(piece), room = static_cast<uint16_t>(piece * 12 + 1);
    rc = convert(reinterpret_cast<const unsigned char*>(text + at), &count, out, &room, at + piece == length);
    if (!rc && count == 0) break;  // nothing taken: the rest cannot be converted
    at += count;
    used += room;
  }
  if (rc) {
    if (fresh) {
      _QmmmFree(*block);
      *block = nullptr;
    } else {
      static_cast<unsigned char*>(*block)[start] = 0;
    }
    return rc;
  }
  static_cast<unsigned char*>(*block)[used] = 0;
  return 0;
}

}  // namespace

QmRc AppendHostText(void** block, const char* text, uint32_t length, const CxeCharMap* map) {
  CharsetState st;
  CharsetStateInit(&st, map, CHARSET_NONE);
  return append_converted(block, text, length,
                          [&](const unsigned char* in, uint16_t* count, unsigned char* out, uint16_t* room,
                              bool last) { return NativeToHost(&st, in, count, out, room, last); });
}

QmRc DecodeHeaderWords(WordDecodeState* ws, void** block, const char* text, uint32_t length) {
  return append_converted(block, text, length,
                          [&](const unsigned char* in, uint16_t* count, unsigned char* out, uint16_t* room, bool) {
                            return DecodeHeaderText(ws, in, count, out, room);
                          });
}

uint16_t* DecodeDisplayName(WordDecodeState* ws, const char* text) {
  if (!text) return nullptr;
  const size_t n = std::min<size_t>(std::strlen(text), PIECE);
  const size_t room = n * 12 + 2;
  auto* out = static_cast<uint16_t*>(_QmmmAlloc(room));
  if (!out) return nullptr;
  uint16_t count = static_cast<uint16_t>(n), made = static_cast<uint16_t>(room);
  if (DecodeHeaderTextW(ws, reinterpret_cast<const unsigned char*>(text), &count, out, &made) != 0) {
    _QmmmFree(out);
    return nullptr;
  }
  out[made / 2] = 0;
  return out;
}
