// The outbound conversion of one host message into one send file, over a
// `cxhost init` host whose gateway directory lies on a tmpfs (/dev/shm), with
// smtp and MIME on and the correlation store on: a 5 KB message (mostly
// ASCII, a few 8-bit characters, one Internet recipient, no attachment) is
// taken once as the context's current message; every iteration converts it
// and publishes its send file, which is removed outside the timed part. On
// the real clock. The same run on 4 outbound workers (each holding its own
// copy of the message, started as the tick loop starts them) is timed on the
// wall clock beside it. bench/outbound_peer.py times python3's email building
// and writing the same message.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hold_sending.h"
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

// Outbound workers that each hold one taken message and convert it `rounds`
// times whenever the bench asks, until told to stop.
struct Workers {
  std::mutex m;
  std::condition_variable cv;
  uint64_t round = 0;  // raised by the bench for each run
  uint32_t rounds = 0;
  bool stop = false;
  int running = 0;  // workers still in the current run
  std::atomic<int> failures{0};

  static QmRc task(CxeCtx* ctx, void* object, uint32_t) {
    auto* w = static_cast<Workers*>(object);
    uint64_t seen = 0;
    for (;;) {
      uint32_t n = 0;
      {
        std::unique_lock<std::mutex> lock(w->m);
        w->cv.wait(lock, [&] { return w->stop || w->round != seen; });
        if (w->stop) break;
        seen = w->round;
        n = w->rounds;
      }
      for (uint32_t i = 0; i < n; ++i)
        if (CxConvFromQmm(ctx) != 0) w->failures.fetch_add(1);
      std::lock_guard<std::mutex> lock(w->m);
      if (--w->running == 0) w->cv.notify_all();
    }
    CxeCloseMsgFile(ctx, nullptr, 0);  // the message stays queued; the host goes with the bench
    return 0;
  }
  // One run of `n` conversions on every worker; the wall-clock seconds.
  double run(int workers, uint32_t n) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m);
    rounds = n;
    running = workers;
    ++round;
    cv.notify_all();
    cv.wait(lock, [&] { return running == 0; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void end() {
    {
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
  }
};

constexpr int WORKERS = 4;

struct Gateway {
  InProcessGateway gw;
  CxeCtx* ctx = nullptr;
  std::string root, gateway, sendDir;
  bool ready = false;
  Workers workers;
  int started = 0;

  Gateway() {
    gateway = MakeBenchHost("outbound-bench", &root);
    // The send files stay where they are written: no SMTP sender takes one
    // (nor looks up a mail exchanger) while the conversions are timed.
    if (gateway.empty() || !hold_sending(root)) return;
    setenv("CXENV_TCP_PORT_SMTP", "0", 1);
    setenv("CXENV_TCP_BIND", "127.0.0.1", 1);
    const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string body = root + "/body.txt";
    if (FILE* f = std::fopen(body.c_str(), "w")) {
      std::fputs(body_text().c_str(), f);
      std::fclose(f);
    }
    // One message for the one-thread row and one for each worker.
    for (int i = 0; i <= WORKERS; ++i)
      if (std::system((bin + "/cxhost -d " + root +
                       "/host send --from jsmith --to bob@example.org --subject Report " + "--body-file " + body +
                       " > /dev/null")
                          .c_str()) != 0)
        return;
    sendDir = gateway + "/send";
    if (gw.start(bin + "/bench_outbound", gateway, {"/smtp", "/mime"})) return;
    ctx = gw.ctx;
    for (; started < WORKERS; ++started) {
      if (CxeOpenMsgFile(ctx) != 0 || CxeOpenMsgContent(ctx) != 0) return;
      if (CxeThrdStart(ctx, Workers::task, &workers, 0, CXE_KIND_OUTBOUND, 0x7FFF) != 0) return;
    }
    ready = CxeOpenMsgFile(ctx) == 0 && CxeOpenMsgContent(ctx) == 0;
  }
  ~Gateway() {
    workers.end();
    // The gateway's own service threads end with its shutdown; the
    // workers' count falls inside their last hold of the thread pool.
    while (started && ctx->state->threads.outWorkers.load() > 0) CxClockSleepMs(1);
    if (started) {
      CxeSemGuard hold(ctx->state->threads.threadPool.sem);
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  void clear_send() {
    for (const auto& e : std::filesystem::directory_iterator(sendDir)) std::filesystem::remove(e.path());
  }
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

void BM_OutboundOneSendFile(benchmark::State& state) {
  static Gateway& g = gateway();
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

// Each iteration: every worker converts its message 64 times at once; the
// time is the wall clock from the start until the last worker is done.
void BM_OutboundFourWorkers(benchmark::State& state) {
  static Gateway& g = gateway();
  constexpr uint32_t PER_WORKER = 64;
  if (!g.ready) {
    state.SkipWithError("the bench gateway did not start");
    return;
  }
  int64_t files = 0;
  for (auto _ : state) {
    state.SetIterationTime(g.workers.run(WORKERS, PER_WORKER));
    files += WORKERS * PER_WORKER;
    g.clear_send();
    if (g.workers.failures.load() != 0) {
      state.SkipWithError("a worker's conversion failed");
      break;
    }
  }
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_OutboundFourWorkers)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
