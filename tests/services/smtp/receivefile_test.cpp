// Receive files in process over a "receive" directory of the test's own:
// the name rule, the names of one clock second, the faults of every step of
// the durable commit (by the stand-in's fault injection, with what the
// session answers and what stays on disk), and many sessions committing at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/program_fixture.h"
#include "services/smtp/daemon.h"
#include "services/smtp/receiver.h"

namespace fs = std::filesystem;

namespace {

// Monday 2026-01-05 10:00:00 UTC.
constexpr int64_t T0 = 1767607200;

class ReceiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/receive-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root = tmpl;
    dir = root + "/receive";
    fs::create_directory(dir);
    CxClockSetManual(T0);
  }
  void TearDown() override {
    cxenv_fail_set(nullptr);
    CxClockSetReal();
    fs::remove_all(root);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A file of one message, committed: 0 or the commit's error.
  QmRc store(const std::string& text) {
    auto rf = std::make_unique<ReceiveFile>();
    if (QmRc rc = ReceiveFileCreate(dir.c_str(), rf.get())) return rc;
    if (QmRc rc = receive_file_write(rf.get(), text.data(), text.size())) {
      (void)ReceiveFileClose(rf.get(), 1);
      return rc;
    }
    return ReceiveFileClose(rf.get(), 0);
  }
  std::string root, dir;
};

TEST_F(ReceiveFiles, NamesAreTheSecondsBackwardsAndAHexCounter) {
  char name[RECEIVE_NAME_LENGTH + 1];
  receive_file_name(0x12345678, 0, name);
  EXPECT_STREQ(name, "87654321.000");
  receive_file_name(0xABCDEF01, 0xfff, name);
  EXPECT_STREQ(name, "10fedcba.fff");
  receive_file_name(1, RECEIVE_COUNTER_CYCLE + 0x2a, name);
  EXPECT_STREQ(name, "10000000.02a");
}

TEST_F(ReceiveFiles, OneSecondHoldsTheCounterCycleAndNoMore) {
  // 4096 names in one second, then every name is taken: the create fails
  // (the session answers 451) and no existing file is touched.
  for (uint32_t i = 0; i < RECEIVE_COUNTER_CYCLE; ++i) ASSERT_EQ(store("m" + std::to_string(i) + "\r\n"), 0) << i;
  std::vector<std::string> before = names();
  ASSERT_EQ(before.size(), RECEIVE_COUNTER_CYCLE);
  ASSERT_EQ(std::set<std::string>(before.begin(), before.end()).size(), RECEIVE_COUNTER_CYCLE);
  auto rf = std::make_unique<ReceiveFile>();
  EXPECT_NE(ReceiveFileCreate(dir.c_str(), rf.get()), 0);
  EXPECT_FALSE(rf->open);
  EXPECT_EQ(names(), before);
  EXPECT_EQ(read(before[5]), "m" + std::to_string(std::stoul(before[5].substr(9), nullptr, 16)) + "\r\n");
  // The next second has room again.
  CxClockAdvance(1);
  EXPECT_EQ(store("next\r\n"), 0);
}

TEST_F(ReceiveFiles, EachStepOfTheCommitFailsCleanly) {
  struct Row {
    const char* plan;
    bool created;    // the create succeeds
    bool stored;     // the close answers 0
    bool finalLeft;  // a file under its final name remains
  };
  const Row rows[] = {
      {"QmioOpen:1:0x8200", false, false, false},  {"QmioWrite:1:0x8206", true, false, false},
      {"QmioFlush:1:0x8200", true, false, false},  {"QmioMove:1:0x8200", true, false, false},
      {"QmioSyncDir:1:0x8200", true, false, true}, {"", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plan);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    cxenv_fail_set(row.plan);
    auto rf = std::make_unique<ReceiveFile>();
    const QmRc created = ReceiveFileCreate(dir.c_str(), rf.get());
    EXPECT_EQ(created == 0, row.created);
    if (created) {
      EXPECT_TRUE(names().empty());
      continue;
    }
    const std::string text = "MAIL FROM:<a@b>\r\n";
    QmRc rc = receive_file_write(rf.get(), text.data(), text.size());
    EXPECT_EQ(rc, 0);  // buffered: a write error shows at the close
    rc = ReceiveFileClose(rf.get(), 0);
    EXPECT_EQ(rc == 0, row.stored) << std::hex << rc;
    const std::vector<std::string> left = names();
    if (row.finalLeft) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_NE(left[0][0], 'x');
      EXPECT_EQ(read(left[0]), text);
    } else {
      EXPECT_TRUE(left.empty()) << left[0];  // never an "x" file left behind
    }
  }
}

TEST_F(ReceiveFiles, SixteenSessionsCommitTogether) {
  CxClockSetReal();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (store("thread " + std::to_string(t) + " message " + std::to_string(i) + "\r\n")) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> all = names();
  ASSERT_EQ(all.size(), 16u * 200u);
  std::set<std::string> texts;
  for (const std::string& n : all) {
    EXPECT_NE(n[0], 'x');
    texts.insert(read(n));
  }
  EXPECT_EQ(texts.size(), all.size());
}

// The session in process over a socket pair, for the replies to storage
// faults that a real process cannot be made to meet at one exact step.
class ReceiverSession : public ReceiveFiles {
 protected:
  void SetUp() override {
    ReceiveFiles::SetUp();
    ASSERT_TRUE(program.ready);
    SmtpDaemonState& d = smtpd_state();
    std::snprintf(d.spoolRoot, sizeof d.spoolRoot, "%s", root.c_str());
    std::snprintf(d.hostName, sizeof d.hostName, "gw.test");
    d.receiveTimeout = 5;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = fds[0];
    auto* block = static_cast<SmtpAccepted*>(_QmmmAlloc(sizeof(SmtpAccepted)));
    block->socket = fds[1];
    block->peer = htonl(0x7F000001);
    ++d.workers;
    server = std::thread([this, block] { (void)SmtpReceiverThread(program.ctx, block, 0); });
    EXPECT_EQ(line(), "220 gw.test Tolvane 5.2 Ready\r\n");
  }
  void TearDown() override {
    close(client);
    server.join();
    EXPECT_EQ(smtpd_state().workers.load(), 0);
    ReceiveFiles::TearDown();
  }
  std::string line() {
    std::string out;
    char c = 0;
    while (read_byte(&c)) {
      out += c;
      if (c == '\n') break;
    }
    return out;
  }
  bool read_byte(char* c) { return ::read(client, c, 1) == 1; }
  std::string cmd(const std::string& text) {
    EXPECT_EQ(write(client, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return line();
  }
  std::string message(const std::string& body) {
    EXPECT_EQ(cmd("MAIL FROM:<a@b>\r\n"), "250 Ok\r\n");
    EXPECT_EQ(cmd("RCPT TO:<c@d>\r\n"), "250 Ok\r\n");
    EXPECT_EQ(cmd("DATA\r\n").substr(0, 4), "354 ");
    return cmd(body + ".\r\n");
  }
  ProgramState program;
  int client = -1;
  std::thread server;
};

TEST_F(ReceiverSession, StorageFaultsGetTheirReplies) {
  cxenv_fail_set("QmioOpen:1:0x8200");
  EXPECT_EQ(cmd("MAIL FROM:<a@b>\r\n"), "451 Local error in processing\r\n");
  cxenv_fail_set("QmioFlush:1:0x8200");
  EXPECT_EQ(message("data sync\r\n"), "451 Local error in processing\r\n");
  EXPECT_TRUE(names().empty());
  cxenv_fail_set("QmioMove:1:0x8200");
  EXPECT_EQ(message("rename\r\n"), "451 Local error in processing\r\n");
  EXPECT_TRUE(names().empty());
  cxenv_fail_set("QmioSyncDir:1:0x8200");
  EXPECT_EQ(message("dir sync\r\n"), "451 Local error in processing\r\n");
  ASSERT_EQ(names().size(), 1u);  // kept under its final name: a resend is a duplicate
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  // A write failure: the rest is read to its end, 452, and the next
  // transaction of the session stores its message in the same file.
  cxenv_fail_set("QmioWrite:1:0x8206");
  const std::string big(40000, 'b');
  EXPECT_EQ(message(big + "\r\nmore\r\n"), "452 Insufficient system storage\r\n");
  EXPECT_EQ(message("second\r\n"), "250 Ok\r\n");
  const std::vector<std::string> left = names();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0][0], 'x');
  const std::string text = read(left[0]);
  EXPECT_EQ(text.substr(0, 32), "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n");
  EXPECT_EQ(text.substr(text.size() - 8), "second\r\n");
  EXPECT_EQ(text.find(big), std::string::npos);
  EXPECT_EQ(cmd("QUIT\r\n"), "221 gw.test Closing transmission channel\r\n");
}

}  // namespace
