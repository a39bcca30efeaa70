// The week's time slots read from custom records of a demo host's directory
// (written by the test), in a gateway started in process with the manual
// clock: the chain, the default slot, and the thresholds that let held mail
// go out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "demo_host.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "services/smtp/daemon.h"
#include "services/smtp/sendq.h"

namespace fs = std::filesystem;

namespace {

// Monday 2026-01-05 10:00 UTC: 11:00 at the gateway (Europe/Berlin), minute 2100 of the week.
constexpr int64_t T0 = 1767607200;
// Searched for as a substring of the log, so it has to match the wording the queue logs.
constexpr const char* THRESHOLD_SEND = "A threshold of the current time slot was passed";

// Makes the directory record of one sending profile. The arguments become its three thresholds:
// files, kilobytes and minutes of age. The fixed 60, 90 and 15 show up again in the slot that
// ThresholdsLetHeldMailGo expects, the 15 as 900 seconds.
std::string profile(const std::string& name, const std::string& files, const std::string& kb,
                    const std::string& minutes) {
  return "record 230 50012=\"CXSC\" 50035=\"DEMO\" 50062=\"TOLVANE\" 50105=b\"PROFILE\" 50102=items{128:\"" +
         name + "\",130:\"" + files + "\",131:\"" + kb + "\",132:\"" + minutes +
         "\",140:\"60\",141:\"90\",142:\"15\"}\n";
}
// Makes the record of one slot; it is tied to its profile by name, and the case of the letters
// counts. Start and end are minutes of the week, so 0 to 10080 (7 * 24 * 60) is all of it.
std::string slot(const std::string& name, int start, int end) {
  return "record 230 50012=\"CXSC\" 50035=\"DEMO\" 50062=\"TOLVANE\" 50105=b\"TIMESLOT\" 50102=items{160:\"" +
         name + "\",161:\"" + std::to_string(start) + "\",162:\"" + std::to_string(end) + "\"}\n";
}

// Runs a complete gateway inside the test process. A test first appends its records, then calls
// start(), then announces and claims files. Tests that need several gateways call TearDown() and
// SetUp() themselves between them, so both must leave the fixture ready for another round.
class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_demo_host("/tmp/smtp-schedule-XXXXXX", &host_));
    // The daemon's port is taken: it never listens outside the test.
    busy_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back
    // which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(busy_, reinterpret_cast<sockaddr*>(&sa), &len);
    // Set before start(), so that the gateway comes up with the port this socket holds.
    setenv("CXENV_TCP_PORT_SMTP", std::to_string(ntohs(sa.sin_port)).c_str(), 1);
    setenv("CXENV_TCP_BIND", "127.0.0.1", 1);
    CxClockSetManual(T0);
  }
  void TearDown() override {
    // A test that failed before creating its context has nothing to stop. The gateway goes down
    // before its folder is deleted.
    if (ctx_) stop();
    close(busy_);
    CxClockSetReal();
    (void)std::system(("rm -rf " + host_.root).c_str());  // this test's own folder
  }
  // Appends, so the demo host's own records stay. The stream is a temporary and closes at the end
  // of the statement, which puts the text on disk before start() runs.
  void records(const std::string& text) {
    std::ofstream(fs::path(host_.root) / "host" / "cxdir.txt", std::ios::app) << text;
  }
  // Brings the gateway up in order: context, state, string table, options, start-up. A failed
  // assertion leaves only this helper, not the calling test.
  void start() {
    cx_describe(&desc_);
    ASSERT_EQ(ctx_create(&ctx_, &desc_), 0);
    ASSERT_EQ(state_create(ctx_, &handle_, &desc_), 0);
    CxeState* s = ctx_->state;
    args_ = {std::string(TOLVANE_BIN_DIR) + "/services_smtp_tests", "/home=" + host_.gateway, "/smtp",
             "/HN=gw.test", "/loglevel=verbose"};
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    const int argc = static_cast<int>(args_.size());
    ASSERT_EQ(CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", argc, argv_.data(),
                             &strings_),
              0);
    s->strings = &strings_;
    ASSERT_EQ(CxeCollectOptions(ctx_, argc, argv_.data()), 0);
    ASSERT_EQ(CxeStartUp(ctx_), 0);
    // Points into the agent's record, so it is good only until stop(); every start() fetches it
    // again.
    q_ = &agent_record(ctx_)->sendQueue;
    ASSERT_EQ(smtpd_state().running.load(), 1u);
  }
  // Undoes start() in reverse: shutdown first, then the state, the context that carried it, and
  // last the string table.
  void stop() {
    CxeState* s = ctx_->state;
    (void)CxeShutDown(ctx_, CXE_STOP_NORMAL);  // what it released is not checked here
    _QmmmFree(s->options.optionText);
    _QmmmFree(s->options.optionSource);
    // Cleared so that the state's teardown below does not meet pointers to freed memory.
    s->options.optionText = s->options.optionSource = nullptr;
    CxeInstallSignals(nullptr);
    EXPECT_EQ(state_destroy(ctx_, &handle_), 0);
    EXPECT_EQ(ctx_destroy(&ctx_, &desc_), 0);
    CxeFreeStrings(&strings_);
    // Marks the gateway as stopped, so that a later TearDown() does not stop it twice.
    ctx_ = nullptr;
  }
  // Follows the links to the null at the end. The loop has no other limit, so the queue must cut a
  // cycle of slots itself, as the cycle row of ChainsAndFallbacks expects.
  std::vector<std::pair<uint32_t, uint32_t>> chain() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const TimeSlot* t = q_->slotChain; t; t = t->next) out.emplace_back(t->start, t->end);
    return out;
  }
  // The file on disk holds one byte whatever size is announced; the byte threshold is tested
  // through the entry's size alone, with no need to write 102400 bytes.
  void announce(const std::string& name, uint32_t size) {
    std::ofstream(host_.gateway + "/send/" + name) << "x";
    SendQueueEntry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.size = size;
    ASSERT_EQ(SendQueueAdd(ctx_, &e), 0);
  }
  // The gateway's log so far (its lines are written as they are logged).
  std::string log_text() {
    std::string text;
    const fs::path dir = fs::path(host_.gateway) / "000.prc";
    std::error_code ec;
    // With the error code, a log directory that does not exist yet gives an empty text instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().find("log.") == std::string::npos) continue;
      std::ifstream in(e.path());
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }
  // Tries one claim and gives back its result. A successful claim hands over an open file, closed
  // here at once; the file itself stays in "send".
  QmRc claim() {
    char name[16];
    QmioFile f{};
    const QmRc rc = SendQueueClaim(ctx_, name, &f);
    if (!rc) (void)QmioClose(&f);
    return rc;
  }

  DemoHost host_;
  int busy_ = -1;
  CxeDescriptor desc_{};
  CxeCtx* ctx_ = nullptr;
  QmHandle handle_ = nullptr;
  CxeStringTable strings_{};
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  SendQueueState* q_ = nullptr;
};

TEST_F(Schedule, WithoutRecordsTheDefaultSlotSendsAtOnce) {
  start();
  // The default slot spans every possible minute, so there is a current slot even without any
  // records.
  ASSERT_EQ(chain(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0xFFFFFFFF}}));
  EXPECT_EQ(q_->slotChain->idleSeconds, 120u);
  EXPECT_EQ(q_->slotChain->dialGapSeconds, 120u);
  EXPECT_EQ(q_->holdActive.load(), 0u);
  announce("s1", 10);
  EXPECT_EQ(claim(), 0);
}

TEST_F(Schedule, ChainsAndFallbacks) {
  struct Row {
    const char* what;
    std::string text;
    std::vector<std::pair<uint32_t, uint32_t>> chain;
    uint32_t hold;
  };
  // The clock stands at minute 2100. In the first row the slot at 4000 is left out because the
  // chain goes on where the last slot ended, at 4320. In the last row the slot ends at minute 60,
  // so the default takes over.
  const std::vector<Row> rows = {
      {"two slots chain, one beside them is left out",
       profile("Night", "10", "100", "30") + slot("Night", 0, 4320) + slot("Night", 4320, 10080) +
           slot("Night", 4000, 5000),
       {{0, 4320}, {4320, 10080}},
       1},
      {"a threshold of 0 never holds", profile("Day", "10", "0", "30") + slot("Day", 0, 10080), {{0, 10080}}, 0},
      {"a profile named in other letters",
       profile("Night", "10", "100", "30") + slot("night", 0, 10080),
       {{0, 0xFFFFFFFF}},
       0},
      {"a cycle ends the chain",
       profile("P", "1", "1", "1") + slot("P", 0, 5000) + slot("P", 5000, 0),
       {{0, 5000}, {5000, 0}},
       1},
      {"no slot for this minute", profile("P", "1", "1", "1") + slot("P", 0, 60), {{0, 0xFFFFFFFF}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The framework has already run SetUp() once, so each row discards the present host and makes
    // a new one; the last row's host is left to the framework's own TearDown().
    TearDown();
    SetUp();
    records(row.text);
    start();
    EXPECT_EQ(chain(), row.chain);
    EXPECT_EQ(q_->holdActive.load(), row.hold);
  }
}

TEST_F(Schedule, ThresholdsLetHeldMailGo) {
  // The slot covers the whole week, so moving the clock further down cannot leave it.
  const std::string night = profile("Night", "10", "100", "30") + slot("Night", 0, 10080);
  // The record's units converted: 100 KB is 102400 bytes, 30 minutes are 1800 seconds.
  const TimeSlot want{0, 10080, nullptr, 10, 102400, 1800, 900, 90, 60};
  // The eleventh file.
  records(night);
  start();
  const TimeSlot& t = *q_->slotChain;
  EXPECT_EQ(std::vector<uint32_t>(
                {t.fileCount, t.bytes, t.ageSeconds, t.redialSeconds, t.idleSeconds, t.dialGapSeconds}),
            std::vector<uint32_t>({want.fileCount, want.bytes, want.ageSeconds, want.redialSeconds,
                                   want.idleSeconds, want.dialGapSeconds}));
  // Ten files only equal the count threshold, and their 1000 bytes are far below the other, so the
  // mail stays held.
  for (int i = 0; i < 10; ++i) announce("s" + std::to_string(i), 100);
  EXPECT_EQ(claim(), SENDQ_NOTHING);
  EXPECT_EQ(sendq_count(q_), 0);  // held mail starts no senders
  EXPECT_EQ(log_text().find(THRESHOLD_SEND), std::string::npos);
  announce("s10", 100);
  EXPECT_EQ(q_->sendState.load(), SENDQ_SEND_NOW);
  EXPECT_NE(log_text().find(THRESHOLD_SEND), std::string::npos);
  // Once a threshold is passed the whole queue is due, the ten held files as well as the eleventh.
  EXPECT_EQ(sendq_count(q_), 11);
  EXPECT_EQ(claim(), 0);
  // The bytes above 102400.
  TearDown();
  SetUp();
  records(night);
  start();
  // Exactly the threshold still holds; the single byte announced next makes 102401 and releases
  // both files.
  announce("a1", 102400);
  EXPECT_EQ(q_->sendState.load(), SENDQ_HOLD);
  announce("a2", 1);
  EXPECT_EQ(q_->sendState.load(), SENDQ_SEND_NOW);
  // The oldest file more than 30 minutes old: at the next announcement, and at a sender's start.
  for (bool at_sender : {false, true}) {
    TearDown();
    SetUp();
    records(night);
    start();
    announce("b1", 10);
    // One second more than the 1800 allowed. With so few small files, age is the only threshold
    // that can be passed here.
    CxClockAdvance(1801);
    if (at_sender)
      SendQueueSlotCheck(ctx_);
    else
      announce("b2", 10);
    EXPECT_EQ(q_->sendState.load(), SENDQ_SEND_NOW) << at_sender;
    // The two ways log different lines: the check at a sender's start names the age, the
    // announcement names the threshold.
    EXPECT_NE(log_text().find(at_sender ? "The oldest queued file is 1801 seconds old" : THRESHOLD_SEND),
              std::string::npos)
        << log_text();
    EXPECT_EQ(claim(), 0);
  }
}

}  // namespace
