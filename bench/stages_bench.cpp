// The stage pipeline with both character-map stages (host text to native,
// then native back to host) over 1 MiB of host text in 4 KiB pieces.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/charmap.h"
#include "engine/charmap_private.h"
#include "engine/stage_helpers.h"
#include "engine/stages.h"

namespace {

void no_report(void*, uint16_t, const char*, uint32_t) {}

void put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Printable ASCII both ways, tab and bold, one extended character.
bool load_map(CxeCharMap* map) {
  // mkdtemp writes the unique name over the six X characters, so the template must be a writable
  // array and not a pointer to a literal.
  char tmpl[] = "/tmp/stages_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string dir = tmpl;
  std::string to_native = "[Default] '?'\n[Tab] 9\n[Bold on] \"<b>\"\n[Bold off] \"</b>\"\n1,26 0xC1\n";
  std::string to_host = "9 [Tab]\n0xC1 1,26\n";
  // The loop ends at 0x7E and gives the letter A the lines "0,65 65" and "65 0,65", one for each
  // direction.
  for (int c = 0x20; c < 0x7F; ++c) {
    to_native += "0," + std::to_string(c) + " " + std::to_string(c) + "\n";
    to_host += std::to_string(c) + " 0," + std::to_string(c) + "\n";
  }
  put(dir + "/qmtolocl.chr", to_native);
  put(dir + "/locltoqm.chr", to_host);
  QmRc rc = charmap_parse_files(map, (dir + "/qmtolocl.chr").c_str(), (dir + "/locltoqm.chr").c_str(), no_report,
                                nullptr);
  // The files are needed only while they are parsed, and both must go before rmdir, which refuses
  // a directory that is not empty.
  std::remove((dir + "/qmtolocl.chr").c_str());
  std::remove((dir + "/locltoqm.chr").c_str());
  rmdir(dir.c_str());
  return rc == 0;
}

// 1 MiB of words with an extended character, a bold run and a tab function now and then.
std::string host_text() {
  const std::string ext = "\xF0\x1A\x01\xF0";
  // The literal is split before the word because b is a hex digit and would otherwise be read as
  // part of the \xF2 escape.
  const std::string bold =
      "\xF2\x0C\xF2"
      "bold\xF3\x0C\xF3";
  // The explicit length of 12 keeps the zero bytes; read as a plain C string, the text would end
  // after three bytes.
  const std::string tab{"\xE0\x11\x0C\0\0\0\0\0\0\x0C\x00\xE0", 12};
  const std::string line = "Dear colleague, the quarterly figures" + ext + " are attached " + bold + tab +
                           "see the enclosed file for the details. ";
  std::string text;
  while (text.size() < (1u << 20)) text += line;
  text.resize(1u << 20);
  return text;
}

void BM_CharMapStagesRoundTrip(benchmark::State& state) {
  CxeCharMap map{};
  if (!load_map(&map)) {
    state.SkipWithError("character map did not load");
    return;
  }
  const std::string input = host_text();
  for (auto _ : state) {
    CxeStage chain[4];
    CxeStage* c = chain;
    CxeStageAdd(&c, nullptr, nullptr, 4096);
    CxeStageAdd(&c, CxeCharMapToHostStage, &map, 4096);
    CxeStageAdd(&c, CxeCharMapToNativeStage, &map, 4096);
    CxeStageAdd(&c, nullptr, nullptr, 0);
    PumpRun run = pump_pieces(chain, input, 4096);
    // Output shorter than half the input counts as a failure, so a chain that loses text cannot
    // pass as a fast one.
    if (run.rc != 0 || run.out.size() < input.size() / 2) {
      state.SkipWithError("pipeline failed");
      break;
    }
    benchmark::DoNotOptimize(run.out.data());
  }
  // Counts the input once per iteration, 1 MiB, although the text goes through both map stages.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  (void)CxeCharMapFree(&map);
}
BENCHMARK(BM_CharMapStagesRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
