// The send queue in process over a "send" directory of the test's own: the
// ring's order across growth and wrap, refused announcements found again by
// rescans, the oldest files kept when the ring is full, and claims from
// several threads while rescans run.
#include "services/smtp/sendq.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/program_fixture.h"
#include "services/smtp/daemon.h"

namespace fs = std::filesystem;

namespace {

class SendQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program.ready);
    char tmpl[] = "/tmp/sendq-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    q = &program.agent()->sendQueue;
    sendq_clear(q);
    std::snprintf(q->sendDirectory, sizeof q->sendDirectory, "%s", dir.c_str());
    smtpd_state().running = 1;
  }
  void TearDown() override {
    SendQueueFree(q);
    smtpd_state().running = 0;
    fs::remove_all(dir);
  }
  void file(const std::string& name, int64_t mtime = 0, size_t size = 10) {
    std::ofstream(dir + "/" + name) << std::string(size, 'x');
    if (mtime) {
      utimbuf t{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
      utime((dir + "/" + name).c_str(), &t);
    }
  }
  void announce(const std::string& name, uint32_t size = 10) {
    SendQueueEntry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.size = size;
    ASSERT_EQ(SendQueueAdd(program.ctx, &e), 0);
  }
  // Claims until nothing is left, removing each file as a sender would.
  std::vector<std::string> claim_all() {
    std::vector<std::string> out;
    for (;;) {
      char name[16];
      QmioFile f{};
      if (SendQueueClaim(program.ctx, name, &f)) return out;
      (void)QmioClose(&f);
      fs::remove(dir + "/" + name);
      sendq_claim_done(program.ctx, name);
      out.push_back(name);
    }
  }
  ProgramState program;
  std::string dir;
  SendQueueState* q = nullptr;
};

TEST_F(SendQueue, GrowthKeepsTheOrderAcrossTheWrap) {
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  for (const char* n : {"s1", "s2", "s3", "s4", "s5", "s6"}) file(n);
  announce("s1");
  announce("s2");
  SendQueueEntry e{};
  ASSERT_EQ(SendQueueTake(program.ctx, q, &e), 0);
  EXPECT_STREQ(e.name, "s1");
  announce("s3");  // wraps to the start of the block
  announce("s4");  // full with the read index in the middle: grows
  announce("s5");
  announce("s6");
  EXPECT_EQ(q->ring.capacity, 6u);
  std::vector<std::string> got;
  while (SendQueueTake(program.ctx, q, &e) == 0) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"s2", "s3", "s4", "s5", "s6"}));
  EXPECT_EQ(q->ring.capacity, 2u);  // an empty ring shrinks back
}

TEST_F(SendQueue, ARefusedAnnouncementIsFoundByTheNextRescan) {
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  for (int i = 1; i <= 9; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "s%03d", i);
    file(n);
    announce(n);
  }
  EXPECT_EQ(q->ring.count, 8);
  EXPECT_EQ(q->ring.rescan, 1u);
  const std::vector<std::string> got = claim_all();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got.back(), "s009");
}

TEST_F(SendQueue, AFullRingAtStartKeepsTheOldestFiles) {
  const int64_t base = 1700000000;
  // Names and times in opposite orders: the times decide.
  for (int i = 1; i <= 12; ++i) {
    char n[8];
    std::snprintf(n, sizeof n, "s%03d", i);
    file(n, base - i * 60);
  }
  file("x001", base - 100000);
  file("Sbig", base - 50000);
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  ASSERT_EQ(q->ring.count, 8);
  EXPECT_EQ(q->ring.rescan, 1u);
  std::vector<std::string> first;
  for (int i = 0; i < 8; ++i) first.push_back(q->ring.entries[(q->ring.read + i) % q->ring.capacity].name);
  EXPECT_EQ(first, (std::vector<std::string>{"Sbig", "s012", "s011", "s010", "s009", "s008", "s007", "s006"}));
  const std::vector<std::string> got = claim_all();
  ASSERT_EQ(got.size(), 13u);  // the x-name is never queued
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 13u);
  EXPECT_TRUE(fs::exists(dir + "/x001"));
}

TEST_F(SendQueue, AClaimedFileThatIsGoneIsDropped) {
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  file("s1");
  file("s2");
  announce("s1");
  announce("s2");
  fs::remove(dir + "/s1");
  EXPECT_EQ(claim_all(), (std::vector<std::string>{"s2"}));
}

TEST_F(SendQueue, FourClaimersWhileRescansRunClaimEachNameOnce) {
  for (int i = 0; i < 40; ++i) file("s" + std::to_string(100 + i));
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  std::mutex m;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int idle = 0; idle < 3;) {
        char name[16];
        QmioFile f{};
        if (SendQueueClaim(program.ctx, name, &f)) {
          ++idle;
          std::this_thread::yield();
          continue;
        }
        idle = 0;
        {
          std::lock_guard<std::mutex> g(m);
          ++seen[name];
        }
        // The sender holds the file for a while; meanwhile rescans run.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        (void)QmioClose(&f);
        fs::remove(dir + "/" + name);
        sendq_claim_done(program.ctx, name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 40u);
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

TEST_F(SendQueue, AnnouncementsWhileTheDaemonStopsAndStarts) {
  // Conversion workers announce while a re-configuration frees and makes
  // the queue again: no announcement may use a destroyed lock.
  ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      SendQueueEntry e{};
      std::snprintf(e.name, sizeof e.name, "s1");
      while (!done.load()) EXPECT_EQ(SendQueueAdd(program.ctx, &e), 0);
    });
  }
  for (int i = 0; i < 200; ++i) {
    smtpd_state().running = 0;
    SendQueueFree(q);
    q->queueLock = nullptr;
    ASSERT_EQ(SendQueueInit(program.ctx, 2, 8, 2), 0);
    smtpd_state().running = 1;
  }
  done = true;
  for (auto& t : workers) t.join();
}

}  // namespace
