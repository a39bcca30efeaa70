// One stage between a memory source and a counting sink, with the 4096-byte
// buffers the message chains use: what the pipeline benchmarks time.
#pragma once
#include <cstddef>
#include <string>

#include "engine/stages.h"
#include "inetconv/streamends.h"

namespace benchchain {

inline QmRc count_sink(const unsigned char*, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  *static_cast<size_t*>(stage->data) += *count;
  *count = 0;
  return 0;
}

// Source, stage, sink: answers the bytes that reached the sink, or 0 on a failure.
inline size_t run_chain(CxeStageHandler stage_handler, void* data, const std::string& in, uint16_t buffer = 4096) {
  size_t out = 0;
  MemorySource m{reinterpret_cast<const unsigned char*>(in.data()), static_cast<uint32_t>(in.size()), 0};
  CxeStage chain[3];
  CxeStage* c = chain;
  CxeStageAdd(&c, count_sink, &out, buffer);
  CxeStageAdd(&c, stage_handler, data, buffer);
  CxeStageAdd(&c, MemorySourceStage, &m, 0);
  CxeStage* cur = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cur);
  if (!rc) rc = CxeStagesPump(chain, &cur);
  (void)CxeStagesFree(chain);  // always 0
  return rc ? 0 : out;
}

}  // namespace benchchain
