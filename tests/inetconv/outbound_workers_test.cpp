// Outbound workers at once: 200 host messages queued by cxhost are taken one
// after the other as the tick loop takes them, each handed to an outbound
// worker thread while fewer than 4 run, so up to 4 conversions share the
// gateway's state, its record stores and the "send" directory. Afterwards
// every recipient is in exactly one send file, the host queue is empty and
// every destination has its status. Run under the thread sanitizer by
// `make tsan`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "engine/files.h"
#include "engine/main.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "hold_sending.h"
#include "hostmsg/msgfile.h"
#include "started_program.h"

namespace {

namespace fs = std::filesystem;

constexpr int MESSAGES = 200;
constexpr int WORKERS = 4;

std::string slurp(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

std::string recipient(int i) { return "u" + std::to_string(i) + "@host" + std::to_string(i % 7) + ".example"; }

// One row: the host's directory edits and whether accounting lines are written.
struct Row {
  const char* label;
  std::vector<std::pair<std::string, std::string>> edits;
  bool accounting;
};

void convert_at_once(const Row& row) {
  SCOPED_TRACE(row.label);
  DemoHost host;
  ASSERT_TRUE(make_edited_demo_host("/tmp/outbound-workers-XXXXXX", row.edits, HOLD_SENDING_RECORDS, &host));
  // The daemon listens on a port of its own, on loopback only.
  setenv("CXENV_TCP_PORT_SMTP", "0", 1);
  setenv("CXENV_TCP_BIND", "127.0.0.1", 1);
  const std::string cxhost = std::string(TOLVANE_BIN_DIR) + "/cxhost -d " + host.root + "/host";
  // Queued 8 at a time: the host's counter is locked, so the ids differ.
  {
    std::ofstream list(host.root + "/to.txt");
    for (int i = 0; i < MESSAGES; ++i) list << recipient(i) << "\n";
  }
  ASSERT_EQ(std::system(("xargs -P 8 -I{} " + cxhost +
                         " send --from jsmith --to {} --subject 'Report {}' --body 'Text for {}.' < " + host.root +
                         "/to.txt > /dev/null")
                            .c_str()),
            0);

  StartedProgram program;
  ASSERT_EQ(program.start(host.gateway, {"/smtp", "/mime"}), 0);
  CxeCtx* ctx = program.ctx;
  CxeState* s = ctx->state;
  ASSERT_EQ(CxeCountQueueFiles(ctx, 1), MESSAGES);
  int taken = 0, most = 0;
  for (;;) {
    const int running = s->threads.outWorkers.load();
    most = std::max(most, running);
    if (running >= WORKERS) {
      CxClockSleepMs(1);
      continue;
    }
    const QmRc opened = CxeOpenMsgFile(ctx);
    if (opened == CXE_NO_FILES) break;
    ASSERT_EQ(opened, 0);
    ASSERT_EQ(CxeOpenMsgContent(ctx), 0);
    ASSERT_EQ(CxeThrdStart(ctx, CxeOutboundWorker, nullptr, 0, CXE_KIND_OUTBOUND, 0x7FFF), 0);
    ++taken;
  }
  // The gateway's service threads run on; the workers' count falls to 0
  // inside the last worker's final hold of the thread pool.
  while (s->threads.outWorkers.load() > 0) CxClockSleepMs(1);
  { CxeSemGuard hold(s->threads.threadPool.sem); }
  EXPECT_EQ(taken, MESSAGES);
  EXPECT_GT(most, 1) << "the workers never overlapped";
  EXPECT_EQ(CxeCountQueueFiles(ctx, 1), 0);

  // Every recipient in exactly one send file, which names it alone.
  std::map<std::string, int> seen;
  for (const auto& e : fs::directory_iterator(host.gateway + "/send")) {
    const std::string text = slurp(e.path());
    EXPECT_NE(text.find("\r\n.\r\nQUIT\r\n"), std::string::npos) << e.path();
    size_t at = text.find("RCPT TO:<");
    ASSERT_NE(at, std::string::npos) << e.path();
    const std::string rcpt = text.substr(at + 9, text.find('>', at) - at - 9);
    EXPECT_EQ(text.find("RCPT TO:<", at + 1), std::string::npos) << e.path();
    EXPECT_NE(text.find("To: " + rcpt + "\r\n"), std::string::npos) << e.path();
    ++seen[rcpt];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(MESSAGES));
  for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(seen[recipient(i)], 1) << recipient(i);

  // Each message's destination has its status "sent".
  ASSERT_EQ(std::system((cxhost + " drain > /dev/null").c_str()), 0);
  int statuses = 0;
  for (const auto& e : fs::recursive_directory_iterator(host.root + "/host/drain")) {
    if (!e.is_regular_file()) continue;
    const std::string text = slurp(e.path());
    if (text.find("field 131 type 4: ") == std::string::npos) continue;
    EXPECT_NE(text.find("field 131 type 4: 4202496"), std::string::npos) << e.path();
    ++statuses;
  }
  EXPECT_EQ(statuses, MESSAGES);

  // One accounting line per recipient, none torn by another worker's.
  if (row.accounting) {
    std::stringstream lines(slurp(host.gateway + "/000.prc/acct"));
    std::map<std::string, int> accounted;
    for (std::string line; std::getline(lines, line);) {
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.back(), '\r');
      EXPECT_EQ(std::count(line.begin(), line.end(), ','), 20) << line;
      const size_t at = line.find(",u");
      if (at != std::string::npos) ++accounted[line.substr(at + 1, line.find(',', at + 1) - at - 1)];
    }
    EXPECT_EQ(accounted.size(), static_cast<size_t>(MESSAGES));
    for (int i = 0; i < MESSAGES; ++i) EXPECT_EQ(accounted[recipient(i)], 1) << recipient(i);
  }
  (void)std::system(("rm -rf " + host.root).c_str());  // this test's own folder
}

TEST(OutboundWorkers, FourWorkersConvertTwoHundredQueuedMessagesEachOnce) {
  // With the correlation store the workers take turns at its write
  // transaction; without it they convert side by side all the way and
  // share the accounting file instead.
  const Row rows[] = {
      {"correlation on", {}, false},
      {"correlation off, accounting on", {{" 50123=0 50124=1 ", " 50123=1 50124=0 "}}, true},
  };
  for (const Row& row : rows) convert_at_once(row);
}

}  // namespace
