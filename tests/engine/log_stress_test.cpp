// Eight threads logging at once through the log semaphore, across size
// roll-overs: every line arrives whole, once, in its thread's order.
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace {

using LogStressTest = LogEnv;

constexpr int THREADS = 8;
constexpr int LINES = 400;

TEST_F(LogStressTest, EightThreadsNeverInterleaveOrTearLines) {
  st->log.fileLogLevel = 4;  // no summary after a roll-over: only the threads' lines
  st->log.screenLogLevel = 5;
  ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
  const std::string filler(300, 'f');
  std::vector<CxeCtx> ctxs(THREADS, ctx);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    ctxs[t].threadNo = t + 1;
    threads.emplace_back([&, t] {
      for (int i = 0; i < LINES; ++i)
        (void)CxeLogMsg(&ctxs[t], 4, "line %d0 of %d1 %s2", i, t + 1, filler.c_str());
    });
  }
  for (auto& th : threads) th.join();
  CxeLogWinClose(&st->log.logWindow);
  st->log.logOpen = 0;

  std::map<int, int> next;  // thread -> next line number expected
  int rollLines = 0;
  // The files in the order they were begun.
  for (int seq = 1; seq < 100; ++seq) {
    char name[32];
    std::snprintf(name, sizeof name, "1220log.%03x", seq);
    if (!TempDir::exists(at_log(name))) break;
    std::string bytes = file(name);
    ASSERT_EQ(bytes.substr(bytes.size() - CXE_LOGWIN_MARKER_LEN), CXE_LOGWIN_MARKER) << name;
    for (const std::string& text : texts(bytes)) {
      int thread = 0, line = 0, of = 0;
      char rest[400] = "";
      if (std::sscanf(text.c_str(), "%d line %d of %d %399s", &thread, &line, &of, rest) == 4) {
        ASSERT_EQ(thread, of) << text;
        ASSERT_EQ(std::string(rest), filler) << text;
        ASSERT_EQ(line, next[thread]) << text;
        ++next[thread];
      } else {
        // The closing and opening lines of a roll-over.
        std::string reason = text.substr(3);
        ASSERT_TRUE(reason == entry(STR_LOG_CLOSED) || reason == entry(STR_LOG_CONTINUED)) << text;
        ++rollLines;
      }
    }
  }
  for (int t = 1; t <= THREADS; ++t) EXPECT_EQ(next[t], LINES) << "thread " << t;
  // 8 x 400 lines of about 360 bytes fill several 128 KB files.
  EXPECT_GE(rollLines, 2 * 4);
}

}  // namespace
