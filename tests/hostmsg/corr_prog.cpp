// A second process on a gateway's correlation store: starts the gateway's
// services in process on an existing gateway directory, then
//   correlate N   records N outbound and N inbound messages (three
//                 recipients and one foreign id each) and prints "ok"
//   busy          records one outbound message while another process holds
//                 the store, then runs the clean-up; prints
//                 "beg RC clock S cpu MS wall MS cleanup RC"
// and stops; the log takes every level. Exit status 0, 1 when the start-up
// failed, 3 when the store's check did.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/correlation.h"

namespace {

void set_message(CxeCtx* ctx, uint16_t n106, uint16_t n109, const std::string& id) {
  QmfFreeField(ctx->msg.message);
  QmfFreeField(ctx->msg.envelope);
  ctx->msg.message = ctx->msg.envelope = nullptr;
  QmfField* m = nullptr;
  QmfField* e = nullptr;
  std::vector<uint16_t> dom = CxHostFromUtf8("DEMO");
  if (QmfAddFieldNum(&m, 106, 1, 0, n106, 2) || QmfAddFieldNum(&m, 109, 1, 0, n109, 2) ||
      QmfAddFieldCopy(&m, 111, static_cast<uint16_t>(id.size() + 1), 1, 0, id.c_str()) ||
      QmfAddFieldCopy(&e, 107, static_cast<uint16_t>(dom.size() * 2), 5, 0, dom.data()))
    std::abort();  // a test helper out of memory
  ctx->msg.message = m;
  ctx->msg.envelope = e;
}

QmRc correlate(CxeCtx* ctx, bool outbound, const std::string& fid) {
  CxeCorrHandle* h = nullptr;
  QmRc rc = outbound ? CxeCorrOutBeg(ctx, &h) : CxeCorrInBeg(ctx, &h);
  if (rc || !h) return rc ? rc : QmRc{CXE_GENERAL_ERROR};
  for (uint16_t u = 1; u <= 3 && rc == 0; ++u) {
    const std::string a = "r" + std::to_string(u) + "@example.com";
    rc = outbound ? CxeCorrOutAddRecip(ctx, h, 1, u, a.data(), static_cast<uint16_t>(a.size()))
                  : CxeCorrInAddRecip(ctx, h, 1, u, a.data(), static_cast<uint16_t>(a.size()));
  }
  const auto n = static_cast<uint16_t>(fid.size());
  if (rc == 0)
    rc = outbound ? CxeCorrOutAddFgnMsgId(ctx, h, fid.data(), n)
                  : CxeCorrInAddFgnMsgId(ctx, h, fid.data(), n, "t2", 2, "t3", 2);
  QmRc end = outbound ? CxeCorrOutEnd(ctx, &h, rc == 0) : CxeCorrInEnd(ctx, &h, rc == 0);
  return rc ? rc : end;
}

int64_t cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int work(CxeCtx* ctx, int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "correlate" && argc > 3) {
    const int n = std::atoi(argv[3]);
    const std::string tag = std::to_string(CxClockNowUtc());
    for (int i = 0; i < n; ++i) {
      set_message(ctx, 7, static_cast<uint16_t>(i), "P" + tag + "." + std::to_string(i));
      if (QmRc rc = correlate(ctx, true, "<out." + tag + "." + std::to_string(i) + "@x>")) {
        std::printf("out %04X\n", rc);
        return 2;
      }
      if (QmRc rc = correlate(ctx, false, "<in." + tag + "." + std::to_string(i) + "@x>")) {
        std::printf("in %04X\n", rc);
        return 2;
      }
    }
    std::printf("ok\n");
    return 0;
  }
  if (mode == "busy") {
    set_message(ctx, 9, 9, "BUSY.1");
    const int64_t clock0 = CxClockNowUtc(), cpu0 = cpu_ms(), wall0 = wall_ms();
    // The store is written at the commit: that is where the wait is.
    CxeCorrHandle* h = nullptr;
    QmRc beg = CxeCorrOutBeg(ctx, &h);
    if (beg == 0) beg = CxeCorrOutAddFgnMsgId(ctx, h, "<busy@x>", 8);
    const QmRc end = CxeCorrOutEnd(ctx, &h, beg == 0);
    if (beg == 0) beg = end;
    const int64_t clock1 = CxClockNowUtc(), cpu1 = cpu_ms(), wall1 = wall_ms();
    ctx->state->config.correlationDays = 0;
    const QmRc cleanup = CxeCorrCleanup(ctx);
    std::printf("beg %04X clock %lld cpu %lld wall %lld cleanup %04X\n", beg,
                static_cast<long long>(clock1 - clock0), static_cast<long long>(cpu1 - cpu0),
                static_cast<long long>(wall1 - wall0), cleanup);
    return 0;
  }
  std::fprintf(stderr, "usage: corr_prog correlate GATEWAY N | busy GATEWAY\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return work(nullptr, argc, argv), 1;
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle handle = nullptr;
  CxeStringTable strings{};
  if (CxeDescDefaults(&desc) || ctx_create(&ctx, &desc) || state_create(ctx, &handle, &desc)) return 1;
  CxeState* s = ctx->state;
  std::string home = std::string("/home=") + argv[2];
  char* args[] = {argv[0], home.data(), nullptr};
  if (CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", 2, args, &strings))
    return 1;
  s->strings = &strings;
  if (CxeCollectOptions(ctx, 2, args) || CxeStartUp(ctx)) return 1;
  s->log.fileLogLevel = 0;  // every line, "waiting" ones too, without the trace
  // The checks an engine main runs before its loop.
  int status = CxeCorrDbCheck(ctx) ? 3 : work(ctx, argc, argv);
  QmfFreeField(ctx->msg.message);
  QmfFreeField(ctx->msg.envelope);
  ctx->msg.message = ctx->msg.envelope = nullptr;
  (void)CxeShutDown(ctx, CXE_STOP_NORMAL);  // the status says what the test needs
  // The engine main's order: options, state, context, then the strings.
  _QmmmFree(s->options.optionText);
  _QmmmFree(s->options.optionSource);
  s->options.optionText = s->options.optionSource = nullptr;
  (void)state_destroy(ctx, &handle);  // always 0
  (void)ctx_destroy(&ctx, &desc);     // always 0
  CxeFreeStrings(&strings);
  std::fflush(stdout);
  return status;
}
