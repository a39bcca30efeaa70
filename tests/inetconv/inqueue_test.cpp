// The inbound queue in process over a temporary "receive" directory: which
// names it takes and in what order, the 100 it keeps, names in progress,
// and an empty directory.
#include "inetconv/inqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/result.h"
#include "inetconv/program_fixture.h"

namespace fs = std::filesystem;

namespace {

// The queue's order computed another way: the time digits read backwards
// (most significant first), then the counter.
std::string key(const std::string& name) { return std::string(name.rbegin() + 4, name.rend()) + name.substr(8); }

class InQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program.ready);
    char tmpl[] = "/tmp/inqueue-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    ASSERT_EQ(InboundQueueOpen(&q, dir.c_str()), 0);
  }
  void TearDown() override {
    (void)InboundQueueClose(&q);
    fs::remove_all(dir);
  }
  void file(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }
  std::vector<std::string> take_all() {
    std::vector<std::string> out;
    char path[QMIO_PATH_MAX];
    while (InboundQueueTake(&q, path) == 0) out.push_back(fs::path(path).filename().string());
    return out;
  }
  ProgramState program;
  InboundQueue q{};
  std::string dir;
};

TEST_F(InQueue, TheHundredOldestFirstAndTheRestLater) {
  std::mt19937 rng(11);
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) {
    char n[16];
    // Times spread over a few seconds, so equal time digits meet their counters.
    const uint32_t t = 0x6a000000u + rng() % 40;
    std::snprintf(n, sizeof n, "%x%x%x%x%x%x%x%x.%03x", t & 15, t >> 4 & 15, t >> 8 & 15, t >> 12 & 15,
                  t >> 16 & 15, t >> 20 & 15, t >> 24 & 15, t >> 28 & 15, static_cast<unsigned>(i * 7 % 4096));
    names.push_back(n);
    file(n);
  }
  for (const char* junk : {"x0000000a.001", "00000000.00", "00000000.0011", "0000000g.001", "0000-000.001"})
    file(junk);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return key(a) < key(b); });
  EXPECT_EQ(InboundQueueScan(&q), 150);
  const std::vector<std::string> first = take_all();
  EXPECT_EQ(first, std::vector<std::string>(names.begin(), names.begin() + 100));
  for (const std::string& n : first) fs::remove(dir + "/" + n);
  (void)InboundQueueScan(&q);
  EXPECT_EQ(take_all(), std::vector<std::string>(names.begin() + 100, names.end()));
  for (const char* junk : {"x0000000a.001", "00000000.00", "00000000.0011", "0000000g.001", "0000-000.001"})
    EXPECT_FALSE(inbound_name_qualifies(junk)) << junk;
}

TEST_F(InQueue, NamesInProgressAreNotTakenAgain) {
  // 100 old files whose workers never finish (they could not be opened)
  // must not keep newer mail from being taken.
  for (int i = 0; i < 100; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "00000001.%03x", i);
    file(n);
  }
  file("00000002.000");
  (void)InboundQueueScan(&q);
  EXPECT_EQ(take_all().size(), 100u);
  (void)InboundQueueScan(&q);
  EXPECT_EQ(take_all(), std::vector<std::string>{"00000002.000"});
  // Done: the name may be taken again by a later scan.
  char path[QMIO_PATH_MAX];
  std::snprintf(path, sizeof path, "%s/00000002.000", dir.c_str());
  EXPECT_EQ(InboundQueueDone(&q, path), 0);
  (void)InboundQueueScan(&q);
  EXPECT_EQ(take_all(), std::vector<std::string>{"00000002.000"});
}

TEST_F(InQueue, AnEmptyDirectoryStartsNoWorker) {
  InboundQueue none{};
  EXPECT_EQ(InboundQueueDone(&none, "/x/00000000.000"), -1);
  EXPECT_EQ(InboundQueueScan(&q), 0);
  char path[QMIO_PATH_MAX];
  EXPECT_EQ(InboundQueueTake(&q, path), -1);
  AgentRecord* a = program.agent();
  a->inboundQueue = &q;
  EXPECT_EQ(CxConvToQmm(program.ctx), CX_NO_FILES);
  a->inboundQueue = nullptr;
  EXPECT_EQ(CxConvToQmm(program.ctx), CX_NO_FILES);
}

// A host message held back beside its receive file by a process that was
// killed: with the receive file still there it is dropped (the file is
// converted again); alone it is queued, and kept while it cannot be.
TEST_F(InQueue, HeldMessagesAreDroppedBesideTheirReceiveFileAndKeptAlone) {
  file("00000004.001");
  file("00000004.001.hm");
  file("00000004.002.hm");
  inbound_queue_recover(program.ctx, dir.c_str());
  EXPECT_TRUE(fs::exists(dir + "/00000004.001"));
  EXPECT_FALSE(fs::exists(dir + "/00000004.001.hm"));
  EXPECT_TRUE(fs::exists(dir + "/00000004.002.hm")) << "no host here to queue it: it must stay";
}

}  // namespace
