// The outbound conversion of one host message into one send file, over a
// `cxhost init` host whose gateway directory lies on a tmpfs (/dev/shm), with
// smtp and MIME on and the correlation store on: a 5 KB message (mostly
// ASCII, a few 8-bit characters, one Internet recipient, no attachment) is
// taken once as the context's current message; every iteration converts it
// and publishes its send file, which is removed outside the timed part. On
// the real clock. bench/outbound_peer.py times python3's email building and
// writing the same message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "inetconv/inprocess.h"

namespace {

std::string body_text() {
  std::string t;
  for (int i = 0; t.size() < 5000; ++i)
    t += "Line " + std::to_string(i) + " of the quarterly report, with the figures for the " +
         (i % 9 == 0 ? "Grüße aus Köln " : "northern region ") + "and a short remark.\n";
  return t;
}

struct Gateway {
  InProcessGateway gw;
  CxeCtx* ctx = nullptr;
  std::string root, gateway, sendDir;
  bool ready = false;

  Gateway() {
    gateway = MakeBenchHost("outbound-bench", &root);
    if (gateway.empty()) return;
    const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string body = root + "/body.txt";
    if (FILE* f = std::fopen(body.c_str(), "w")) {
      std::fputs(body_text().c_str(), f);
      std::fclose(f);
    }
    if (std::system((bin + "/cxhost -d " + root +
                     "/host send --from jsmith --to bob@example.org --subject Report " + "--body-file " + body +
                     " > /dev/null")
                        .c_str()) != 0)
      return;
    sendDir = gateway + "/send";
    if (gw.start(bin + "/bench_outbound", gateway, {"/smtp", "/mime"})) return;
    ctx = gw.ctx;
    ready = CxeOpenMsgFile(ctx) == 0 && CxeOpenMsgContent(ctx) == 0;
  }
  ~Gateway() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  void clear_send() {
    for (const auto& e : std::filesystem::directory_iterator(sendDir)) std::filesystem::remove(e.path());
  }
};

void BM_OutboundOneSendFile(benchmark::State& state) {
  static Gateway g;
  if (!g.ready) {
    state.SkipWithError("the bench gateway did not start");
    return;
  }
  int64_t files = 0;
  for (auto _ : state) {
    if (CxConvFromQmm(g.ctx) != 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    ++files;
    if (files % 256 == 0) {
      state.PauseTiming();
      g.clear_send();
      state.ResumeTiming();
    }
  }
  g.clear_send();
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_OutboundOneSendFile)->Unit(benchmark::kMicrosecond);

}  // namespace
