// console-probe LOGFILE RESULTFILE [RUN_MS]: shows the status screen over a
// log window on LOGFILE and hands every key to the dispatcher, the way the
// tick loop does, until a stop code is set (F7 and yes, or SIGTERM, which
// shows the signal-stop screen) or RUN_MS milliseconds have passed. Then
// the console is restored and RESULTFILE gets one line:
//   stop=XXXX level=N trace=N scheme=N mode=N
// The log gets numbered lines first, some with "error" in various cases.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/kcx.h"
#include "engine/console.h"
#include "engine/descriptor.h"
#include "engine/keys.h"
#include "engine/logwin.h"
#include "engine/result.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

std::atomic<int> g_signalled{0};
void on_term(int) { g_signalled.store(1); }

std::vector<uint16_t> host16(const char* ascii) {
  std::vector<uint16_t> w;
  for (const char* p = ascii; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
  w.push_back(0);
  return w;
}

int fail(const char* what, QmRc rc) {
  std::fprintf(stderr, "console-probe: %s failed (%04X)\n", what, rc);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: console-probe LOGFILE RESULTFILE [RUN_MS]\n");
    return 2;
  }
  const int64_t run_ms = argc > 3 ? std::atoll(argv[3]) : 0;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_term;
  (void)sigaction(SIGTERM, &action, nullptr);

  CxeDescriptor desc{};
  (void)CxeDescDefaults(&desc);  // always 0
  desc.useProcessId = 1;
  CxeCtx* ctx = nullptr;
  QmHandle state_handle = nullptr;
  if (QmRc rc = ctx_create(&ctx, &desc)) return fail("context", rc);
  if (QmRc rc = state_create(ctx, &state_handle, &desc)) return fail("state", rc);
  CxeState* st = ctx->state;
  CxeStringTable strings{};
  char code[3] = "us", variant[5] = "";
  if (QmRc rc = CxeLoadStrings(code, variant, STR_FILE_ID, 0, "tolvane.fil", argc, argv, &strings))
    return fail("strings", rc);
  st->strings = &strings;
  KcxMSem sem = nullptr;
  if (QmRc rc = KcxMSemCreate(&sem)) return fail("semaphore", rc);
  st->log.logSem = sem;

  auto domain = host16("corp"), po = host16("hq"), description = host16("Probe of the status screen");
  st->config.gatewayDomain = domain.data();
  st->config.gatewayPo = po.data();
  st->config.gatewayDescription = description.data();
  st->hostLinkUp = 1;
  st->foreignLinkUp = 1;
  st->log.fileLogLevel = 4;
  st->log.screenLogLevel = 4;
  st->console.colourScheme = 0;
  st->stats.statsWindowSpan = 900;
  st->stats.counters.statsStart = CxClockNowUtc();
  st->stats.counters.events[CXE_EVT_MSG_OUT - 3].counter = 42;
  st->stats.counters.events[CXE_EVT_MSG_IN - 3].counter = 17;

  (void)CxeConInit(&st->console.consoleRows, &st->console.consoleCols);  // always 0
  CxeConSetScheme(0);
  const int32_t rows = st->console.consoleRows, cols = st->console.consoleCols;
  if (QmRc rc = CxeLogWinOpen(&st->log.logWindow, 1, CXE_LOG_WINDOW_TOP, cols < 80 ? cols : 80, rows - 2, argv[1],
                              UINT32_MAX, 0, CXE_LOGWIN_STAMPS | CXE_LOGWIN_LINE_PER_CALL | CXE_LOGWIN_WRAP, 0))
    return fail("log window", rc);
  st->log.logOpen = 1;
  for (int i = 0; i < 60; ++i) {
    char text[64];
    const char* tag = i % 9 == 4 ? (i % 2 ? " ERROR in a step" : " an Error") : "";
    std::snprintf(text, sizeof text, "line %03d%s", i, tag);
    (void)CxeLogWinLine(&st->log.logWindow, text, 4, 0, 0, 1);  // a failing file shows in the test
  }
  st->status = CXE_STATUS_READY;
  st->console.screenOn = 1;
  (void)CxeKeyModeReset(ctx);  // always 0
  st->desc.ScreenTitle(ctx);

  const int64_t start = CxClockNowMs();
  int64_t next_refresh = 0;
  while (st->stopCode.load() == 0) {
    if (g_signalled.load()) st->stopCode = CXE_STOP_SIGNAL;
    if (run_ms && CxClockNowMs() - start >= run_ms) st->stopCode = CXE_STOP_NORMAL;
    if (st->stopCode.load()) break;
    if (uint16_t key = CxeReadKey()) (void)CxeKeyDispatch(ctx, key);  // always 0
    const int64_t now = CxClockNowUtc();
    if (now >= next_refresh) {
      st->desc.ScreenRefresh(ctx);
      next_refresh = now + 1;
    } else {
      st->desc.ScreenStatus(ctx);
    }
    CxClockSleepMs(20);
  }
  if (st->stopCode.load() == CXE_STOP_SIGNAL) {
    st->desc.ScreenSignalStop(ctx);
    CxClockSleepMs(1500);  // long enough for a test to see it
  }
  CxeLogWinClose(&st->log.logWindow);
  (void)CxeConRestore();  // always 0

  if (FILE* out = std::fopen(argv[2], "w")) {
    std::fprintf(out, "stop=%04X level=%u trace=%u scheme=%u mode=%d\n", st->stopCode.load(), st->log.fileLogLevel,
                 st->traceOn, st->stats.set.savedColourScheme, st->keys.keyMode);
    std::fclose(out);
  }
  st->strings = nullptr;
  st->log.logSem = nullptr;
  KcxMSemDestroy(sem);
  CxeFreeStrings(&strings);
  (void)state_destroy(ctx, &state_handle);  // always 0
  (void)ctx_destroy(&ctx, &desc);           // always 0
  return 0;
}
