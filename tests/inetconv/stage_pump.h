// One stage handler on a chain of its own, fed in given pieces with the end
// announced only after the last; the tests and the fuzz targets share it.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/stages.h"

namespace stagepump {

struct Run {
  QmRc rc = 0;
  std::string out;
};

// Pumps `input` through one handler (input buffer in_size, output buffer
// out_size); `pieces` are the lengths given to the pump one after another
// (what remains after them goes as one more piece). The caller takes the
// output at record 0 and stops when the chain is drained.
inline Run run_pieces(CxeStageHandler handler, void* data, const std::string& input,
                      const std::vector<size_t>& pieces, uint16_t in_size = 4096, uint16_t out_size = 4096) {
  Run r;
  CxeStage chain[3];
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, out_size);
  CxeStageAdd(&c, handler, data, in_size);
  CxeStageAdd(&c, nullptr, nullptr, 0);
  CxeStage* cur = nullptr;
  if ((r.rc = CxeStagesAlloc(chain, &cur)) != 0) return r;
  CxeStage* term = CxeStageLast(chain);
  size_t pos = 0, piece = 0, piece_left = pieces.empty() ? input.size() : pieces[0];
  for (int guard = 0; guard < 10000000; ++guard) {
    r.rc = CxeStagesPump(chain, &cur);
    if (r.rc) break;
    if (cur == chain) {
      if (chain->fill == 0) break;
      r.out.append(reinterpret_cast<char*>(chain->buffer + chain->position), chain->fill);
      chain->position = static_cast<uint16_t>(chain->position + chain->fill);
      chain->fill = 0;
      continue;
    }
    if (cur != term || term->state == CXE_STAGE_DRAINED) break;
    while (piece_left == 0 && pos < input.size()) {
      ++piece;
      piece_left = piece < pieces.size() ? pieces[piece] : input.size() - pos;
    }
    if (pos == input.size()) {
      term->state = CXE_STAGE_DRAINED;
      continue;
    }
    CxeStage* last = term - 1;
    size_t room = last->bufferSize - last->fill;
    size_t n = std::min({room, piece_left, input.size() - pos});
    std::memcpy(last->buffer + last->fill, input.data() + pos, n);
    last->fill = static_cast<uint16_t>(last->fill + n);
    pos += n;
    piece_left -= n;
  }
  (void)CxeStagesFree(chain);  // always 0
  return r;
}

inline Run run_whole(CxeStageHandler handler, void* data, const std::string& input, uint16_t in_size = 4096,
                     uint16_t out_size = 4096) {
  return run_pieces(handler, data, input, {}, in_size, out_size);
}

}  // namespace stagepump
