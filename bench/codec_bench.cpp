// The four content-transfer codecs through the stage pipeline as the
// message chains run them (4096-byte buffers, a memory source, a sink that
// takes everything) over 64 MiB: random bytes for base64, and for
// quoted-printable a text of lines of 40 to 120 characters with about 5 %
// 8-bit bytes and now and then a trailing blank or an "=".
// CODEC_BENCH_DUMP=DIR writes the two inputs (DIR/random.bin, DIR/text.txt)
// and their encodings (DIR/b64.txt, DIR/qp.txt), so bench/codec_peer.py can
// time other codecs on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "bench/bench_chain.h"
#include "engine/stages.h"
#include "inetconv/b64qp.h"
#include "inetconv/streamends.h"
#include "tests/inetconv/stage_pump.h"

namespace {

constexpr size_t INPUT_BYTES = size_t{64} << 20;
constexpr uint16_t BUFFER = 4096;

const std::string& random_input() {
  static const std::string s = [] {
    std::mt19937_64 rng(64);
    std::string r(INPUT_BYTES, '\0');
    for (size_t i = 0; i + 8 <= r.size(); i += 8) {
      const uint64_t v = rng();
      for (int k = 0; k < 8; ++k) r[i + k] = static_cast<char>(v >> (8 * k));
    }
    return r;
  }();
  return s;
}

const std::string& text_input() {
  static const std::string s = [] {
    std::mt19937 rng(2045);
    static const char letters[] = "etaoinshrdlucmfwypvbgkqjxz ETAOINSHRDLU,.;:-()0123456789";
    std::string t;
    t.reserve(INPUT_BYTES + 256);
    while (t.size() < INPUT_BYTES) {
      const unsigned len = 40 + rng() % 81;
      for (unsigned k = 0; k < len; ++k) {
        const unsigned r = rng() % 1000;
        if (r < 50)
          t += static_cast<char>(0xC0 + rng() % 64);  // 8-bit letters
        else if (r < 52)
          t += '=';
        else
          t += letters[rng() % (sizeof letters - 1)];
      }
      if (rng() % 16 == 0) t += ' ';
      t += "\r\n";
    }
    t.resize(INPUT_BYTES);
    return t;
  }();
  return s;
}

// Encoded forms, made once through the stages themselves.
const std::string& encoded(CxeStageHandler h, void* data, const std::string& in) {
  static std::string b64, qp;
  std::string& slot = h == Base64EncodeStage ? b64 : qp;
  if (slot.empty()) slot = stagepump::run_whole(h, data, in).out;
  return slot;
}

using benchchain::run_chain;

uint16_t LINE_BREAKS = 1;
QpEncodeWords QP_WORDS{0, 1};

void run_bench(benchmark::State& state, CxeStageHandler codec, void* data, const std::string& in) {
  for (auto _ : state) {
    const size_t out = run_chain(codec, data, in);
    if (out == 0) {
      state.SkipWithError("pipeline failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Base64Encode(benchmark::State& state) {
  run_bench(state, Base64EncodeStage, &LINE_BREAKS, random_input());
}
void BM_Base64Decode(benchmark::State& state) {
  run_bench(state, Base64DecodeStage, nullptr, encoded(Base64EncodeStage, &LINE_BREAKS, random_input()));
}
void BM_QpEncode(benchmark::State& state) { run_bench(state, QpEncodeStage, &QP_WORDS, text_input()); }
void BM_QpDecode(benchmark::State& state) {
  run_bench(state, QpDecodeStage, nullptr, encoded(QpEncodeStage, &QP_WORDS, text_input()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QpDecode)->Unit(benchmark::kMillisecond);

void dump_inputs() {
  const char* dir = std::getenv("CODEC_BENCH_DUMP");
  if (!dir || !*dir) return;
  const std::pair<const char*, const std::string*> files[] = {
      {"/random.bin", &random_input()},
      {"/text.txt", &text_input()},
      {"/b64.txt", &encoded(Base64EncodeStage, &LINE_BREAKS, random_input())},
      {"/qp.txt", &encoded(QpEncodeStage, &QP_WORDS, text_input())},
  };
  for (auto [name, text] : files) {
    FILE* f = std::fopen((std::string(dir) + name).c_str(), "wb");
    if (!f) continue;
    std::fwrite(text->data(), 1, text->size(), f);
    std::fclose(f);
  }
}

// Before the benchmarks run, whatever main they have.
[[maybe_unused]] const bool inputs_dumped = (dump_inputs(), true);

}  // namespace
