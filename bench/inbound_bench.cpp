// The received-message processing of one receive file into one host
// message, over a `cxhost init` host whose gateway directory lies on a tmpfs
// (/dev/shm): a 5 KB plain message and a 3-part MIME message (quoted-
// printable text, a base64 attachment, a message/rfc822 part), each for
// jsmith@demo.example. Every iteration converts the file and puts the host
// message into the host's input queue, emptied outside the timed part. On
// the real clock. bench/inbound_peer.py times python3's email parsing and
// decoding of the same messages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "cxenv1a/qmio.h"
#include "engine/result.h"
#include "inetconv/agent.h"
#include "inetconv/inprocess.h"
#include "inetconv/received.h"

namespace {

const char ENVELOPE[] = "MAIL FROM:<bo@other.example>\r\nRCPT TO:<jsmith@demo.example>\r\n";

// The same texts as bench/inbound_peer.py.
std::string plain_message() {
  std::string t = "From: Bo <bo@other.example>\r\nTo: jsmith@demo.example\r\nSubject: Report\r\n\r\n";
  for (int i = 0; t.size() < 5000; ++i)
    t += "Line " + std::to_string(i) + " of the quarterly report, with the figures for the northern region.\r\n";
  return t;
}

std::string mime_message() {
  std::string qp, b64;
  for (int i = 0; i < 40; ++i) qp += "Gr=C3=BC=C3=9Fe, line " + std::to_string(i) + " of the text part.\r\n";
  for (int i = 0; i < 40; ++i)
    b64 += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
  return "From: Bo <bo@other.example>\r\nTo: jsmith@demo.example\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         qp +
         "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         b64 +
         "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@y.example\r\nSubject: inner\r\n\r\ninner text\r\n"
         "--b--\r\n";
}

// The demo host on a tmpfs and the gateway started on it.
struct Gateway {
  InProcessGateway gw;
  std::string root, gateway, inDir;
  bool ready = false;

  Gateway() {
    gateway = MakeBenchHost("inbound-bench", &root);
    if (gateway.empty()) return;
    const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    inDir = gateway + "/qmcsin";
    ready = gw.start(bin + "/bench_inbound", gateway, {}) == 0;
  }
  ~Gateway() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  // The host messages made so far (one folder per priority).
  void clear_queue() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(inDir))
      if (e.is_regular_file()) std::filesystem::remove(e.path());
  }
};

void convert(benchmark::State& state, const std::string& message) {
  static Gateway g;
  if (!g.ready) {
    state.SkipWithError("the bench gateway did not start");
    return;
  }
  const std::string path = g.root + "/received.txt";
  const std::string text = ENVELOPE + message;
  std::ofstream(path, std::ios::binary) << text;
  AgentThreadBlock* t = agent_thread(g.gw.ctx);
  int64_t n = 0;
  for (auto _ : state) {
    QmioFile f{};
    if (_QmioOpen(path.c_str(), 0x102, &f, 0) != 0) {
      state.SkipWithError("the receive file cannot be opened");
      break;
    }
    t->receivedSize = static_cast<uint32_t>(text.size());
    const QmRc rc = ProcessSmtpFile(g.gw.ctx, &f);
    (void)QmioClose(&f);  // read only
    if (rc != 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    if (++n % 256 == 0) {
      state.PauseTiming();
      g.clear_queue();
      state.ResumeTiming();
    }
  }
  g.clear_queue();
  state.SetItemsProcessed(n);
}

void BM_InboundPlain5K(benchmark::State& state) { convert(state, plain_message()); }
void BM_InboundThreeParts(benchmark::State& state) { convert(state, mime_message()); }
BENCHMARK(BM_InboundPlain5K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InboundThreeParts)->Unit(benchmark::kMicrosecond);

}  // namespace
