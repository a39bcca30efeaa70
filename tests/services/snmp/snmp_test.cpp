// The sub-agent while it is not registered: it starts nothing, and its queue
// checks count the four watched queues into the state and do nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/gateway_fixture.h"
#include "engine/state.h"
#include "services/snmp/snmp.h"

namespace {

void put_files(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    FILE* f = std::fopen((dir / ("m" + std::to_string(i))).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
}

TEST(SnmpUnregistered, StartsNoThreadAndLeavesTick2) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  CxeState* s = gw.state();
  const auto tick2 = s->desc.Tick2;
  EXPECT_NE(SnmpStart(gw.ctx), 0);
  EXPECT_EQ(s->threads.threadNumbers.load(), 0);
  EXPECT_EQ(s->desc.Tick2, tick2);
  // Traps and the stop have nothing to send or end.
  SnmpTrapStarted(gw.ctx);
  SnmpTrapHostLinkDown(gw.ctx);
  SnmpStop(gw.ctx);
  EXPECT_EQ(s->threads.threadNumbers.load(), 0);
}

TEST(SnmpUnregistered, QueueCheckCountsTheFourQueues) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  char tmpl[] = "/tmp/snmp-queues-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path home = tmpl;
  for (int p = 0; p < 8; ++p) {
    put_files(home / "qmcsout/GW1" / std::to_string(p), p == 3 ? 4 : 0);
    put_files(home / "qmcsin" / std::to_string(p), p == 0 ? 2 : 0);
  }
  put_files(home / "cxhold/qfiles", 3);
  put_files(home / "cxprob", 1);
  std::string home_text = home.string();
  uint16_t id[] = {'G', 'W', '1', 0};
  CxeState* s = gw.state();
  s->paths.homeDir = home_text.data();
  s->config.gatewayId = id;
  SnmpCheckQueues(gw.ctx);
  EXPECT_EQ(s->queueCounts[0], 4);
  EXPECT_EQ(s->queueCounts[1], 2);
  EXPECT_EQ(s->queueCounts[2], 3);
  EXPECT_EQ(s->queueCounts[3], 1);
  // A queue that cannot be walked counts -1, the others still count.
  std::filesystem::remove_all(home / "cxprob");
  SnmpCheckQueues(gw.ctx);
  EXPECT_EQ(s->queueCounts[3], -1);
  EXPECT_EQ(s->queueCounts[2], 3);
  s->paths.homeDir = nullptr;
  s->config.gatewayId = nullptr;
  std::filesystem::remove_all(home);
}

}  // namespace
