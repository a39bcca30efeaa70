// The decoders of received text over arbitrary bytes: the single-byte,
// ISO-2022, EUC and native converters, ISO-2022 into native text, and header
// values with encoded words. The first bytes choose the converter, the
// charset, the piece size and the room; every output must stay within its
// room, be NUL-ended, and walk as host text without a malformed unit.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_single.h"
#include "inetconv/headerwords.h"

namespace {

void check_host(const unsigned char* out, uint16_t n, uint16_t room) {
  if (n >= room || out[n] != 0) std::abort();
  for (size_t i = 0; i < n;) {
    const size_t len = HostUnitLen(out + i, n - i);
    if (len == 0) std::abort();  // a unit cut off by the converter
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned which = data[0] % 6;
  const CharsetId id = static_cast<CharsetId>((data[0] >> 3) % 24);
  const size_t piece = 1 + data[1] % 64;
  const uint16_t room = static_cast<uint16_t>(13 + data[2] % 200);
  const unsigned char* in = data + 3;
  const size_t n = size - 3 < 4096 ? size - 3 : 4096;

  CharsetState st;
  CharsetStateInit(&st, nullptr, (data[1] & 0x80) ? CHARSET_SHIFT_JIS : CHARSET_NONE);
  st.currentCharset = id;
  st.language = CharsetLanguage(id);
  SingleByteMap map{id, nullptr};
  sb_map_init(&map);
  WordDecodeState ws{};
  ws.init = 1;
  ws.iso88591Substitute = (data[2] & 0x80) ? CHARSET_WINDOWS_1251 : CHARSET_NONE;
  ws.defaultCharset = (data[1] & 0x40) ? CHARSET_BIG5 : CHARSET_NONE;

  std::vector<unsigned char> out(room + 16);
  size_t pos = 0;
  size_t carried = 0;  // bytes a call left for the next
  for (int guard = 0; pos < n && guard < 100000; ++guard) {
    const size_t take = std::min(n - pos, carried + piece);
    const bool ended = pos + take == n;
    uint16_t count = static_cast<uint16_t>(take);
    uint16_t r = room;
    switch (which) {
      case 0: {
        uint16_t sb_room = static_cast<uint16_t>(room - 1);
        (void)SingleByteToHost(&map, in + pos, &count, out.data(), &sb_room);
        out[sb_room] = 0;
        r = sb_room;
        break;
      }
      case 1:
        (void)Iso2022ToHost(&st, in + pos, &count, out.data(), &r, ended);
        break;
      case 2:
        (void)EucToHost(&st, in + pos, &count, out.data(), &r, ended);
        break;
      case 3:
        (void)NativeToHost(&st, in + pos, &count, out.data(), &r, ended);
        break;
      case 4:
        (void)Iso2022ToNative(&st, in + pos, &count, out.data(), &r, ended);
        if (r >= room || out[r] != 0) std::abort();
        break;
      default:
        if (DecodeHeaderText(&ws, in + pos, &count, out.data(), &r) != 0) return 0;
        break;
    }
    if (which != 4) check_host(out.data(), r, room);
    if (count == 0 && ended && r == 0) break;  // a room that can never take the next unit
    pos += count;
    carried = take - count;
  }
  return 0;
}
