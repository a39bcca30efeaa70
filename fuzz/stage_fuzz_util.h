// Shared by the fuzz targets of the stage handlers: the input's first bytes
// choose the buffer sizes and the pieces it is fed in; every handler must give
// the same answer however its input is cut.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/inetconv/stage_pump.h"

namespace fuzzstage {

struct Plan {
  uint16_t in_size;
  uint16_t out_size;
  std::vector<size_t> pieces;
  std::string text;
};

// Four bytes of set-up, then the text: an output buffer of 100 to 611 bytes
// and pieces of 1 to 64 bytes from a seeded generator. The input buffer stays
// at 4096, so no line of a fuzz input is cut by it.
inline Plan plan(const uint8_t* data, size_t size) {
  Plan p{4096, 512, {}, {}};
  if (size < 4) {
    p.text.assign(reinterpret_cast<const char*>(data), size);
    return p;
  }
  p.out_size = static_cast<uint16_t>(100 + ((data[2] << 1) | (data[3] & 1)));
  p.text.assign(reinterpret_cast<const char*>(data + 4), size - 4);
  uint32_t seed = data[3] * 2654435761u + 1;
  for (size_t at = 0; at < p.text.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 64;
    p.pieces.push_back(n);
    at += n;
  }
  return p;
}

// Runs the handler whole and in the plan's pieces and buffers; aborts when
// the two differ. `fresh` resets the handler data before each run.
template <typename Reset>
stagepump::Run same_either_way(CxeStageHandler h, void* data, const Plan& p, Reset fresh) {
  fresh();
  stagepump::Run whole = stagepump::run_whole(h, data, p.text);
  fresh();
  stagepump::Run cut = stagepump::run_pieces(h, data, p.text, p.pieces, p.in_size, p.out_size);
  if (whole.rc != cut.rc) std::abort();
  if (whole.rc == 0 && whole.out != cut.out) std::abort();
  return whole;
}

}  // namespace fuzzstage
