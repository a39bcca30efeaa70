// The set file: what the engine writes, read by an independent struct
// reader; what the engine takes from files an independent writer built,
// damaged and foreign ones included; and the gateway program's items and
// statistics block through the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"
#include "engine/result.h"
#include "engine/stats.h"
#include "engine/stats_fixture.h"

namespace {

// What the statistics slots saw; the slots are plain functions.
struct SlotLog {
  std::vector<std::pair<uint16_t, std::string>> loaded;  // tag, value bytes
  int frees = 0;
  void* freedBlock = nullptr;
  bool appendItem = false;
  uint16_t roomSeen = 0;
};
SlotLog g_slots;

void on_load(void* block, uint16_t tag, uint16_t length, const void* value) {
  // Without a block nothing is recorded, so a load that passes null shows up as a missing item in
  // the tests.
  if (!block) return;
  g_slots.loaded.emplace_back(tag, std::string(static_cast<const char*>(value), length));
}

// The program's part of the set file: the slot writes at pos and lowers room by the bytes it used,
// here 6. The room offered is noted even when nothing is appended.
void on_save(void*, unsigned char* pos, uint16_t* room) {
  g_slots.roomSeen = *room;
  if (!g_slots.appendItem) return;
  const unsigned char item[] = {0x01, 0x90, 0x02, 0x00, 0x07, 0x00};  // tag 0x9001, 2 bytes
  std::memcpy(pos, item, sizeof item);
  *room = static_cast<uint16_t>(*room - sizeof item);
}

void on_free(void* block) {
  ++g_slots.frees;
  g_slots.freedBlock = block;
}

class SetFileTest : public GatewayTest {
 protected:
  void Configure(CxeDescriptor* d) override {
    // g_slots outlives the fixture, so what an earlier test recorded is cleared here.
    g_slots = SlotLog{};
    d->statsBlockSize = 48;
    d->StatsLoad = on_load;
    d->StatsSave = on_save;
    d->StatsFree = on_free;
  }
  void SetUp() override {
    GatewayTest::SetUp();
    path = dir / "set";
    // A bare pointer into path, which is why TearDown sets it back to null before the string is
    // destroyed.
    st->paths.setPath = path.data();
    ASSERT_EQ(CxeStatsInit(ctx), 0);
  }
  void TearDown() override {
    // Comes before the base TearDown because it needs the context. A test that has already freed
    // the statistics does no harm, since a second call finds nothing to free.
    CxeStatsFree(ctx);
    st->paths.setPath = nullptr;
    GatewayTest::TearDown();
  }
  std::map<std::string, std::string> read() { return run_helper("stats_files.py", "read-set " + path); }
  void write(const std::string& variant) {
    // Starts at -1 so that a helper which never reports a status fails the check.
    int status = -1;
    run_helper("stats_files.py", "write-set " + path + " " + variant, &status);
    ASSERT_EQ(status, 0);
  }
  TempDir dir;
  std::string path;
};

TEST_F(SetFileTest, InitGivesDefaultsAndAClearedStatisticsBlock) {
  EXPECT_EQ(st->stats.set.snmpCheckMinutes, 10u);
  EXPECT_EQ(st->stats.set.uniqueCounter, 0u);
  ASSERT_NE(st->agentStats, nullptr);
  EXPECT_EQ(_QmmmSize(st->agentStats), 48u);
  const auto* b = static_cast<const unsigned char*>(st->agentStats);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(b[i], 0) << i;
  void* block = st->agentStats;
  // Taken after init, so that the free can be seen to release exactly one block.
  const long live = cxenv_mem_live_blocks();
  CxeStatsFree(ctx);
  EXPECT_EQ(g_slots.frees, 1);
  EXPECT_EQ(g_slots.freedBlock, block);
  EXPECT_EQ(st->agentStats, nullptr);
  EXPECT_EQ(st->agentStatsHandle, nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), live - 1);
  CxeStatsFree(ctx);
  EXPECT_EQ(g_slots.frees, 1) << "nothing left to free";
}

// Gives some fields distinct values and leaves others at 0, so an item written under the wrong tag
// shows. Values are stored low byte first: 70000 is 0x00011170 and reads 70110100, and 4242 is
// 0x1092 and reads 92100000.
TEST_F(SetFileTest, EngineWritesPrefixItemsAndZeros) {
  CxeSetItems& s = st->stats.set;
  s.setItem8000 = 0x0102;
  s.lastDayEnd = 31;
  s.msgCounter = 0x01020304;
  s.savedColourScheme = 3;
  s.logEndPos = 70000;
  s.uniqueCounter = 4242;
  s.outQueueThreshold = 8;
  s.sizeOutThreshold = 13;
  ASSERT_EQ(CxeSetFileSave(ctx), 0);
  auto got = read();
  ASSERT_EQ(got["size"], "1024");
  EXPECT_EQ(got["mark"], "255");
  EXPECT_EQ(got["magic"], "QMC");
  EXPECT_EQ(got["first"], "26");
  EXPECT_EQ(got["product"], "20");
  EXPECT_EQ(got["type"], "18");
  EXPECT_EQ(got["major"], "4");
  EXPECT_EQ(got["minor"], "1");
  EXPECT_EQ(got["reserved_zero"], "1");
  // There is no 8004 in the list: that tag is left to the program, as the load test below shows.
  const char* want[] = {
      "8000 2 0201",     "8001 1 1f",       "8002 4 04030201", "8003 2 0300",     "8005 4 70110100",
      "8006 4 92100000", "8007 4 0a000000", "8008 4 08000000", "8009 4 00000000", "800a 4 00000000",
      "800b 4 00000000", "800c 4 00000000", "800d 4 0d000000",
  };
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got["item" + std::to_string(i)], want[i]) << i;
  EXPECT_EQ(got.count("item13"), 0u) << "an empty program part";
  // Thirteen items with 4 bytes of tag and length each make 52, and their values 2 + 1 + 4 + 2 + 9
  // * 4 = 45, together 97.
  EXPECT_EQ(got["end"], "123") << "26 + 97 bytes of items";
  EXPECT_EQ(got["zero_after"], "1");
  // The slot is offered 899 bytes: what is left of the 1024 after the engine's items, less 2 bytes
  // held back.
  EXPECT_EQ(g_slots.roomSeen, 1024 - 123 - 2);
}

TEST_F(SetFileTest, ProgramItemsFollowTheEngineItemsAndComeBack) {
  g_slots.appendItem = true;
  st->stats.set.uniqueCounter = 99;
  ASSERT_EQ(CxeSetFileSave(ctx), 0);
  auto got = read();
  EXPECT_EQ(got["item13"], "9001 2 0700");
  // The 6 bytes of the program's item move the end from 123 to 129.
  EXPECT_EQ(got["end"], "129");
  // Puts the counter back to 0, so the 99 seen after the load can only have come from the file.
  ASSERT_EQ(CxeStatsInit(ctx), 0);
  ASSERT_EQ(st->stats.set.uniqueCounter, 0u);
  CxeSetFileLoad(ctx);
  EXPECT_EQ(st->stats.set.uniqueCounter, 99u);
  ASSERT_EQ(g_slots.loaded.size(), 1u);
  EXPECT_EQ(g_slots.loaded[0].first, 0x9001);
  // The length is given because the value contains a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(g_slots.loaded[0].second, std::string("\x07\x00", 2));
}

TEST_F(SetFileTest, LoadAppliesAForeignWritersFile) {
  write("good");
  // The load adds the interval to the check time already there, so the old time is kept for
  // comparison: 25 minutes move it by 1500 seconds.
  const int64_t check = st->nextSnmpCheck;
  CxeSetFileLoad(ctx);
  const CxeSetItems& s = st->stats.set;
  EXPECT_EQ(s.setItem8000, 0x0102);
  EXPECT_EQ(s.lastDayEnd, 17);
  EXPECT_EQ(s.msgCounter, 70000u);
  EXPECT_EQ(s.savedColourScheme, 3);
  EXPECT_EQ(s.logEndPos, 123456);
  EXPECT_EQ(s.uniqueCounter, 4242u);
  EXPECT_EQ(s.snmpCheckMinutes, 25u);
  EXPECT_EQ(st->nextSnmpCheck, check + 25 * 60);
  EXPECT_EQ(s.outQueueThreshold, 8u);
  EXPECT_EQ(s.inQueueThreshold, 9u);
  EXPECT_EQ(s.holdThreshold, 10u);
  EXPECT_EQ(s.probThreshold, 11u);
  EXPECT_EQ(s.sizeInThreshold, 12u);
  EXPECT_EQ(s.sizeOutThreshold, 13u);
  ASSERT_EQ(g_slots.loaded.size(), 2u) << "0x8004 belongs to the program";
  // A tag that the engine does not use itself goes to the slot, even though it lies between the
  // engine's own tags.
  EXPECT_EQ(g_slots.loaded[0], (std::pair<uint16_t, std::string>{0x8004, "abc"}));
  EXPECT_EQ(g_slots.loaded[1].first, 0x9001);
}

TEST_F(SetFileTest, UnusableFilesLeaveTheDefaults) {
  for (const char* variant : {"minor2", "type19", "short"}) {
    SCOPED_TRACE(variant);
    // Defaults are restored in every round, so that values taken from one bad file cannot be
    // mistaken for those of the next.
    ASSERT_EQ(CxeStatsInit(ctx), 0);
    g_slots.loaded.clear();
    write(variant);
    CxeSetFileLoad(ctx);
    EXPECT_EQ(st->stats.set.uniqueCounter, 0u);
    EXPECT_EQ(st->stats.set.snmpCheckMinutes, 10u);
    EXPECT_TRUE(g_slots.loaded.empty());
  }
  // The engine writes minor version 1 itself; a lower one is accepted, while the 2 tried above is
  // refused.
  write("minor0");
  CxeSetFileLoad(ctx);
  EXPECT_EQ(st->stats.set.uniqueCounter, 4242u) << "minor version 0 is read";
}

// The 0 in the file is raised to 1 before the next check time is worked out, which therefore moves
// by 60 seconds.
TEST_F(SetFileTest, ZeroCheckIntervalBecomesOneMinute) {
  write("snmp0");
  const int64_t check = st->nextSnmpCheck;
  CxeSetFileLoad(ctx);
  EXPECT_EQ(st->stats.set.snmpCheckMinutes, 1u);
  EXPECT_EQ(st->nextSnmpCheck, check + 60);
}

TEST_F(SetFileTest, DamagedItemsAreHarmless) {
  write("damaged");
  CxeSetFileLoad(ctx);
  EXPECT_EQ(st->stats.set.msgCounter, 0u) << "an engine item of the wrong width is not taken";
  // The wrong width costs only that one item; the walk goes on and still finds this counter.
  EXPECT_EQ(st->stats.set.uniqueCounter, 77u);
  EXPECT_TRUE(g_slots.loaded.empty()) << "an item running past the file ends the walk";
  // First-item offsets at and beyond the end of the file.
  for (uint32_t first : {1022u, 1023u, 1024u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    std::string bytes = TempDir::get(path);
    // The offset of the first item is stored in bytes 4 to 7, low byte first: 1022 is written as
    // FE 03 00 00.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(first >> (8 * i));
    // The last two bytes are made nonzero so that they cannot end the walk as an empty tag. The
    // reader has to stop by checking the room left, and for 0xFFFFFFFE a 32-bit sum of offset and
    // 2 would wrap to 0.
    bytes[1022] = bytes[1023] = '\x01';
    TempDir::put(path, bytes);
    ASSERT_EQ(CxeStatsInit(ctx), 0);
    CxeSetFileLoad(ctx);
    EXPECT_EQ(st->stats.set.uniqueCounter, 0u) << first;
    EXPECT_TRUE(g_slots.loaded.empty()) << first;
  }
}

TEST_F(SetFileTest, MissingFileOrPathAndFailedWrites) {
  CxeSetFileLoad(ctx);  // no file yet
  EXPECT_EQ(st->stats.set.snmpCheckMinutes, 10u);
  st->paths.setPath = nullptr;
  EXPECT_EQ(CxeSetFileSave(ctx), 0) << "nothing to write without a path";
  EXPECT_FALSE(TempDir::exists(path));
  std::string lost = dir / "gone/set";
  st->paths.setPath = lost.data();
  EXPECT_NE(CxeSetFileSave(ctx), 0) << "a failed write is reported";
  // lost is a local and is gone before TearDown runs, so the state must not keep pointing at it.
  st->paths.setPath = path.data();
}

TEST_F(SetFileTest, ConcurrentSavesNeverTearTheFile) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([this] {
      for (int i = 0; i < 10; ++i) {
        // The field is a plain integer that all four threads raise, so the atomic view is needed
        // for no step to be lost: 4 * 10 gives the 40 checked below.
        std::atomic_ref<uint32_t>(st->stats.set.uniqueCounter).fetch_add(1);
        EXPECT_EQ(CxeSetFileSave(ctx), 0);
      }
    });
  for (auto& t : savers) t.join();
  // One more save after the joins puts the final count into the file, whichever thread's save came
  // last.
  ASSERT_EQ(CxeSetFileSave(ctx), 0);
  ASSERT_EQ(CxeStatsInit(ctx), 0);
  CxeSetFileLoad(ctx);
  EXPECT_EQ(st->stats.set.uniqueCounter, 40u);
  EXPECT_EQ(TempDir::get(path).size(), 1024u);
}

}  // namespace
