// The positional formatter on a typical log line.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/format.h"

namespace {

void BM_FormatLogLine(benchmark::State& state) {
  char out[CXE_FORMAT_LINE];
  // The number after each letter is the zero-based argument position, so %d4 takes bytes and %d6
  // the final 1.
  const char* format = "Message %s0 from <%s1> to <%s2> sent to %s3 (%d4 bytes, %d5 recipients, try %d6)";
  const uint32_t bytes = 48213;
  for (auto _ : state) {
    QmRc rc = CxeSprintf(std::span<char>(out), format, "6b3078d48f17", "jsmith@demo.example", "bob@example.com",
                         "mx1.example.com", bytes, 3, 1);
    // Both sinks keep the optimizer from dropping the call as unused work.
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatLogLine);

}  // namespace
