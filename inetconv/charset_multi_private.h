// The BIG5 / CNS 11643 correspondence behind CnsToBig5 and Big5ToCns, and
// the helpers the multi-byte decoders share.
#pragma once
#include <cstddef>
#include <cstdint>

// Codes big5 .. big5 + count - 1 (linear BIG5 index: lead * 157 + trail
// offset) correspond to cns .. cns + count - 1 (linear CNS index: row * 94 +
// column, both from 0x21) of one plane.
struct CnsRange {
  uint32_t big5;
  uint8_t plane;
  uint16_t cns;
  uint16_t count;
};

extern const CnsRange cns_ranges[];
extern const size_t cns_range_count;
extern const CnsRange cns_singles[];
extern const size_t cns_single_count;

// A JIS X 0208 row and column (high bits ignored) as their Shift_JIS code:
// the arithmetic of EucToNative for Japanese, kept inline for the decoders.
inline uint16_t jis_to_sjis(unsigned char first, unsigned char second) {
  const unsigned row = first & 0x7F;
  const unsigned col = second & 0x7F;
  const unsigned lead = (row + 1) / 2 + (row < 0x5F ? 112 : 176);
  const unsigned trail = row % 2 == 0 ? col + 126 : col + (col < 0x60 ? 31 : 32);
  return static_cast<uint16_t>(((lead & 0xFF) << 8) | (trail & 0xFF));
}
