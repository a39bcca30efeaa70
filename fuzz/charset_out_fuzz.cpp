// The outbound writers over arbitrary host text, malformed and cut-off
// functions included: ISO-2022, EUC, single-byte, detection, full-width
// katakana and header words. The first bytes choose the writer, the charset,
// the piece size and the room; every output must stay within its room.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/stages.h"
#include "inetconv/charset_detect.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/headerwords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned which = data[0] % 6;
  const CharsetId id = static_cast<CharsetId>((data[0] >> 3) % 24);
  const size_t piece = 1 + data[1] % 64;
  const uint16_t room = static_cast<uint16_t>(8 + data[2] % 200);
  const unsigned char* in = data + 3;
  const size_t n = size - 3 < 4096 ? size - 3 : 4096;

  if (which == 5) {
    // Header words through their stage, the field ended by the input.
    WordEncodeState ws{};
    ws.charset = id;
    ws.sevenBitPercentage = static_cast<uint16_t>(data[1] % 101);
    ws.forceB = data[2] & 1;
    ws.column = static_cast<uint16_t>(data[2] % 40);
    CxeStage chain[3] = {};
    CxeStage* cur = chain;
    CxeStageAdd(&cur, nullptr, nullptr, 4096);
    CxeStageAdd(&cur, HeaderWordEncodeStage, &ws, 4096);
    std::vector<unsigned char> out(16384);
    uint16_t len = static_cast<uint16_t>(n);
    uint16_t r = static_cast<uint16_t>(out.size());
    (void)CxeStagesWrite(chain, in, &len, out.data(), &r);
    return 0;
  }
  CharsetState st;
  CharsetOutInit(&st, id, nullptr, CHARSET_NONE);
  DetectState ds{};
  CharsetDetectReset(&ds);
  const HostToSingleByteData single{data[1] & 1u, id};
  std::vector<unsigned char> out(room + 16, 0xEE);
  size_t pos = 0, carried = 0;
  for (int guard = 0; pos < n && guard < 100000; ++guard) {
    const size_t take = std::min(n - pos, carried + piece);
    const bool ended = pos + take == n;
    uint16_t count = static_cast<uint16_t>(take);
    uint16_t r = room;
    switch (which) {
      case 0:
        (void)HostToIso2022(&st, in + pos, &count, out.data(), &r);
        break;
      case 1:
        (void)HostToEuc(&st, in + pos, &count, out.data(), &r);
        break;
      case 2:
        (void)HostToSingleByte(&single, in + pos, &count, out.data(), &r);
        break;
      case 3:
        CharsetDetectCount(&ds, in + pos, &count);
        r = 0;
        break;
      default:
        (void)HanToZenkakuText(in + pos, &count, out.data(), &r, ended);
        break;
    }
    if (which != 3 && (r >= room || out[r] != 0)) std::abort();
    if (out[room] != 0xEE) std::abort();  // written past the room
    if (count == 0) {
      // A NUL ends host text; otherwise the room cannot take the next unit.
      if (in[pos] == 0 || ended || r == 0) break;
    }
    pos += count;
    carried = take - count;
  }
  CharsetDetectDecide(&ds);
  return 0;
}
