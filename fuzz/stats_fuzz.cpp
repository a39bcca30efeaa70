// The set file and a peer's stat file, both read from disk at start-up: the
// same bytes are loaded as a set file (items applied to the state) and as a
// stat record (counters weighted by the record's age).
#include "cxenv1a/qmio.h"
#include "engine/stats.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CxeCtx* ctx = [] {
    CxeCtx* c = fuzz::gateway().ctx;
    static std::string set = fuzz::path("set");
    c->state->paths.setPath = set.data();
    return c;
  }();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string path = fuzz::put("set", bytes);
  if (CxeStatsInit(ctx) != 0) return 0;
  CxeSetFileLoad(ctx);
  QmioFile file{};
  if (_QmioOpen(path.c_str(), 0x21, &file) == 0) {
    CxeCounters peer{};
    (void)CxeCountLoad(ctx, &file, &peer);
    (void)QmioClose(&file);
  }
  CxeStatsFree(ctx);
  return 0;
}
