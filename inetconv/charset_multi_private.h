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
