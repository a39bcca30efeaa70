// Stages and drivers the pipeline tests share: a memory source that hands
// out a fixed number of bytes a call, and a caller-driven pump loop that
// supplies input in pieces and holds the end back until asked once more.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/stages.h"

struct MemSource {
  std::string data;
  size_t pos = 0;
  size_t chunk = 0xFFFF;  // bytes a call at most
};

inline QmRc mem_source(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  auto* s = static_cast<MemSource*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  size_t n = std::min({static_cast<size_t>(*room), s->chunk, s->data.size() - s->pos});
  std::memcpy(dst, s->data.data() + s->pos, n);
  s->pos += n;
  *room = static_cast<uint16_t>(n);
  return 0;
}

struct PumpRun {
  QmRc rc = 0;
  std::string out;
};

// Drives an allocated-by-us chain without a source or sink: input goes in
// `piece` bytes at a time; the end is announced only when the pump asks for
// input after the last piece. The chain is freed at the end.
inline PumpRun pump_pieces(CxeStage* chain, const std::string& input, size_t piece) {
  PumpRun r;
  CxeStage* cur = nullptr;
  if ((r.rc = CxeStagesAlloc(chain, &cur)) != 0) return r;
  CxeStage* term = CxeStageLast(chain);
  size_t pos = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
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
    CxeStage* last = term - 1;
    size_t room = last->bufferSize - last->fill;
    size_t n = std::min({room, piece, input.size() - pos});
    if (n == 0 && pos == input.size()) {
      term->state = CXE_STAGE_DRAINED;
      continue;
    }
    std::memcpy(last->buffer + last->fill, input.data() + pos, n);
    last->fill = static_cast<uint16_t>(last->fill + n);
    pos += n;
  }
  (void)CxeStagesFree(chain);  // always 0
  return r;
}
