// The charset converters through the stage pipeline as the body conversion
// runs them (4096-byte buffers, a memory source, a counting sink) over
// 32 MiB of each corpus, beside the system's iconv(3) on the same bytes in
// 4096-byte pieces: BM_In/<charset> and BM_IconvIn/<charset> decode (charset
// to host text, charset to UTF-8), BM_Out/<charset> and BM_IconvOut/<charset>
// encode (host text into the charset, UTF-8 into it), BM_Detect/<charset>
// counts the host text. The corpora are made at set-up from seeded word
// lists of each script and encoded with iconv outside the timing.
// CHARSET_BENCH_DUMP=DIR writes every corpus (DIR/<charset>.bin and
// DIR/<charset>.utf8) so that bench/charset_peer.py times python3's codecs
// on the same text.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_chain.h"
#include "cxenv1a/hosttext.h"
#include "engine/stages.h"
#include "inetconv/charset_detect.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_stages.h"
#include "inetconv/streamends.h"
#include "tests/inetconv/charset_oracle.h"

namespace {

constexpr size_t CORPUS_BYTES = size_t{32} << 20;
constexpr uint16_t BUFFER = 4096;

struct Script {
  const char* name;  // iconv's name
  CharsetId id;
  int lang;  // the process language the host text is made in
  std::vector<std::string> words;
};

const std::vector<Script>& scripts() {
  static const std::vector<Script> s = {
      {"ISO-8859-1", CHARSET_ISO_8859_1, 14, {"der",    "die",   "und",   "nicht",   "mit",    "für",   "über",
                                              "Straße", "schön", "Grüße", "Mädchen", "heute",  "Haus",  "gehen",
                                              "Arbeit", "Stadt", "Zeit",  "immer",   "wieder", "Wasser"}},
      {"ISO-8859-5", CHARSET_ISO_8859_5, 34, {"отчёт", "за", "май", "план", "работа", "город", "время", "вода"}},
      {"KOI8-R", CHARSET_KOI8_R, 34, {"отчёт", "за", "май", "план", "работа", "город", "время", "вода"}},
      {"WINDOWS-1251", CHARSET_WINDOWS_1251, 34, {"отчёт", "за", "май", "—", "«план»", "работа", "город", "…"}},
      {"ISO-8859-7", CHARSET_ISO_8859_7, 20, {"καλημέρα", "κόσμε", "και", "το", "σπίτι", "νερό", "πόλη"}},
      {"ISO-2022-JP",
       CHARSET_ISO_2022_JP,
       26,
       {"日本語", "の", "文章", "です", "ひらがな", "カタカナ", "東京", "会議"}},
      {"CP932", CHARSET_SHIFT_JIS, 26, {"日本語", "の", "文章", "です", "ひらがな", "カタカナ", "東京", "会議"}},
      {"EUC-JP", CHARSET_EUC_JP, 26, {"日本語", "の", "文章", "です", "ひらがな", "カタカナ", "東京", "会議"}},
      {"EUC-KR", CHARSET_EUC_KR, 27, {"한국어", "문장", "입니다", "서울", "에서", "만나요", "회의", "오늘"}},
      {"ISO-2022-KR", CHARSET_ISO_2022_KR, 27, {"한국어", "문장", "입니다", "서울", "에서", "만나요", "회의"}},
      {"GB2312", CHARSET_GB2312, 6, {"中文", "的", "句子", "我们", "在", "北京", "见面", "会议"}},
      {"ISO-2022-CN", CHARSET_ISO_2022_CN, 6, {"中文", "的", "句子", "我们", "在", "北京", "见面", "会议"}},
      {"BIG5", CHARSET_BIG5, 7, {"中文", "的", "句子", "我們", "在", "臺北", "見面", "會議"}},
  };
  return s;
}

struct Corpus {
  std::string utf8, bytes, host;
};

const Corpus& corpus(const Script& s) {
  static std::map<std::string, Corpus> all;
  Corpus& c = all[s.name];
  if (!c.bytes.empty()) return c;
  std::mt19937 rng(static_cast<unsigned>(s.id) * 7919u + 1);
  std::string line;
  while (c.utf8.size() < CORPUS_BYTES) {
    line.clear();
    const unsigned n = 8 + rng() % 10;
    for (unsigned k = 0; k < n; ++k) {
      if (k) line += ' ';
      line += s.words[rng() % s.words.size()];
    }
    c.utf8 += line + ".\n";
  }
  c.bytes = oracle::iconv_convert("UTF-8", s.name, c.utf8).value_or("");
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(s.lang);
  // The host library converts at most 64 KiB a call: a line at a time.
  for (size_t pos = 0; pos < c.utf8.size();) {
    const size_t nl = c.utf8.find('\n', pos);
    const size_t end = nl == std::string::npos ? c.utf8.size() : nl + 1;
    c.host += CxHost8FromUtf8(std::string_view(c.utf8).substr(pos, end - pos));
    pos = end;
  }
  CxenvSetNativeLanguage(saved);
  return c;
}

using benchchain::run_chain;

size_t run_iconv(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(BUFFER * 8);
  size_t total = 0;
  for (size_t pos = 0; pos < in.size();) {
    char* ip = const_cast<char*>(in.data() + pos);
    size_t il = std::min<size_t>(BUFFER, in.size() - pos);
    const size_t given = il;
    char* op = out.data();
    size_t ol = out.size();
    // A unit cut by the piece's end stays for the next piece.
    (void)iconv(cd, &ip, &il, &op, &ol);
    total += out.size() - ol;
    if (il == given) break;  // no progress: a bad byte
    pos += given - il;
  }
  iconv_close(cd);
  return total;
}

void rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void register_all() {
  for (const Script& s : scripts()) {
    benchmark::RegisterBenchmark((std::string("BM_In/") + s.name).c_str(), [&s](benchmark::State& st) {
      const Corpus& c = corpus(s);
      for (auto _ : st) {
        CharsetStageRecord rec;
        const CharsetStageRow row = CharsetStageFor(s.id, false, nullptr, CHARSET_NONE, &rec);
        const size_t n = run_chain(row.handler, row.data, c.bytes);
        if (n == 0) {
          st.SkipWithError("pipeline failed");
          break;
        }
        benchmark::DoNotOptimize(n);
      }
      rate(st, c.bytes.size());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_IconvIn/") + s.name).c_str(), [&s](benchmark::State& st) {
      const Corpus& c = corpus(s);
      for (auto _ : st) benchmark::DoNotOptimize(run_iconv(s.name, "UTF-8", c.bytes));
      rate(st, c.bytes.size());
    })->Unit(benchmark::kMillisecond);
    if (s.id == CHARSET_WINDOWS_1251 || s.id == CHARSET_ISO_8859_7 || s.id == CHARSET_SHIFT_JIS ||
        s.id == CHARSET_GB2312 || s.id == CHARSET_BIG5) {
      continue;  // decoding rows only
    }
    benchmark::RegisterBenchmark((std::string("BM_Out/") + s.name).c_str(), [&s](benchmark::State& st) {
      const Corpus& c = corpus(s);
      for (auto _ : st) {
        size_t n;
        if (s.id <= CHARSET_WINDOWS_1251) {
          HostToSingleByteData d{0, s.id};
          n = run_chain(HostToSingleByteStage, &d, c.host);
        } else {
          CharsetOutStageData d{};
          d.outputCharset = s.id;
          d.substitute = CHARSET_NONE;
          const bool euc = s.id >= CHARSET_EUC_CN && s.id <= CHARSET_EUC_TW;
          n = run_chain(euc ? HostToEucStage : HostToIso2022Stage, &d, c.host);
        }
        if (n == 0) {
          st.SkipWithError("pipeline failed");
          break;
        }
        benchmark::DoNotOptimize(n);
      }
      rate(st, c.bytes.size());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_IconvOut/") + s.name).c_str(), [&s](benchmark::State& st) {
      const Corpus& c = corpus(s);
      for (auto _ : st) benchmark::DoNotOptimize(run_iconv("UTF-8", s.name, c.utf8));
      rate(st, c.bytes.size());
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Detect/") + s.name).c_str(), [&s](benchmark::State& st) {
      const Corpus& c = corpus(s);
      for (auto _ : st) {
        DetectState ds{};
        CharsetDetectReset(&ds);
        for (size_t pos = 0; pos < c.host.size();) {
          uint16_t n = static_cast<uint16_t>(std::min<size_t>(BUFFER, c.host.size() - pos));
          CharsetDetectCount(&ds, reinterpret_cast<const unsigned char*>(c.host.data() + pos), &n);
          if (n == 0) break;
          pos += n;
        }
        CharsetDetectDecide(&ds);
        benchmark::DoNotOptimize(ds.result);
      }
      rate(st, c.host.size());
    })->Unit(benchmark::kMillisecond);
  }
}

void dump_corpora() {
  const char* dir = std::getenv("CHARSET_BENCH_DUMP");
  if (!dir || !*dir) return;
  for (const Script& s : scripts()) {
    const Corpus& c = corpus(s);
    for (auto [ext, text] : {std::pair{".bin", &c.bytes}, std::pair{".utf8", &c.utf8}}) {
      FILE* f = std::fopen((std::string(dir) + "/" + s.name + ext).c_str(), "wb");
      if (!f) continue;
      std::fwrite(text->data(), 1, text->size(), f);
      std::fclose(f);
    }
  }
}

// Before the benchmarks run, whatever main they have.
[[maybe_unused]] const bool registered = (register_all(), dump_corpora(), true);

}  // namespace
