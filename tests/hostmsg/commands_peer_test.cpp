// Peer command files: reading them in number order, refusing short and
// unknown ones, writing them into every peer with a free name, and the
// statistics summed over the peers' stat files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "host_fixture.h"
#include "hostmsg/commands.h"

namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& bytes) {
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the next call reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}
// Low byte first: 6026 is 0x178A and becomes 8A 17. The braces build the string from two
// characters, so a zero byte is kept and the length is always two.
std::string word_bytes(uint16_t w) { return std::string{char(w & 0xFF), char(w >> 8)}; }

class PeerCommands : public hostfix::HostCase {
 protected:
  void SetUp() override { start("peer", nullptr); }
  std::string cmd() const { return ctx_->state->paths.cmdPath; }
  // What the poll sees: the word, or 0 with the file gone, or -1 left.
  template <typename F>
  static std::string logged(F call) {
    // The log lines are checked through stdout. Each capture must be ended by the matching Get
    // call before another one starts.
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PeerCommands, PollTakesFilesInNumberOrderAndDropsBadOnes) {
  struct Row {
    const char* name;
    std::string bytes;
    int want;            // poll's answer
    uint16_t word;       // its word when 1
    bool deleted;        // the file is gone after the poll
    const char* logged;  // a part of the log line, or ""
  };
  // The one-byte file is too short for a two-byte word and 4711 is a full word but unknown; both
  // are logged, deleted and answered with 0. The accepted words leave their file in place.
  const Row rows[] = {
      {"5", "\x01", 0, 0, true, "could not be written or read"},
      {"6", word_bytes(4711), 0, 0, true, "The command 4711 is not known"},
      {"7", word_bytes(6026), 1, 6026, false, ""},
      {"8", word_bytes(6102), 1, 6102, false, ""},
      {"9", word_bytes(6103), 1, 6103, false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = cmd() + "/" + r.name;
    write_file(path, r.bytes);
    uint16_t word = 0;
    char got[240] = {0};
    int answer = -1;
    const std::string log = logged([&] { answer = poll_peer_command(ctx_, &word, got); });
    EXPECT_EQ(answer, r.want);
    if (r.want == 1) {
      EXPECT_EQ(word, r.word);
      EXPECT_EQ(std::string(got), path);
    }
    EXPECT_EQ(!fs::exists(path), r.deleted);
    if (*r.logged) EXPECT_NE(log.find(r.logged), std::string::npos) << log;
    // An accepted file outlives the poll, so it has to go before the next row: a leftover "7"
    // would be found ahead of "8". For a file the poll already deleted this does nothing.
    fs::remove(path);
  }
  // "9" before "10", "10" before "100".
  write_file(cmd() + "/100", word_bytes(6026));
  write_file(cmd() + "/10", word_bytes(6026));
  write_file(cmd() + "/9", word_bytes(6026));
  // Sorted as text the names would come out as 10, 100, 9, so this order shows that they are
  // compared as numbers.
  for (const char* name : {"9", "10", "100"}) {
    uint16_t word = 0;
    char got[240] = {0};
    ASSERT_EQ(poll_peer_command(ctx_, &word, got), 1);
    EXPECT_EQ(std::string(got), cmd() + "/" + name);
    // Removes the file by the path the poll returned; otherwise the next poll would find the same
    // lowest number again.
    fs::remove(got);
  }
  uint16_t word = 0;
  char got[240] = {0};
  EXPECT_EQ(poll_peer_command(ctx_, &word, got), 0);
}

TEST_F(PeerCommands, SendWritesEveryPeerWithTheNextFreeName) {
  const std::string home = ctx_->state->paths.homeDir;
  for (const char* peer : {"001.prc", "002.PRC"}) fs::create_directories(home + "/" + peer + "/cmd");
  fs::create_directories(home + "/abcd.prc/cmd");  // no process directory
  // A reference, so the assignment below sets the live counter that the send takes its file names
  // from.
  uint32_t& counter = ctx_->state->stats.set.uniqueCounter;
  counter = 41;
  write_file(home + "/001.prc/cmd/41", "xx");  // taken: the next value is used
  send_peer_command(ctx_, 6026);
  EXPECT_EQ(hostfix::read_bytes(home + "/001.prc/cmd/42"), std::vector<unsigned char>({0x8A, 0x17}));
  // The counter runs on across peers: 41 is taken and 42 used in the first, so the second gets 43
  // although 41 and 42 are free there.
  EXPECT_EQ(hostfix::read_bytes(home + "/002.PRC/cmd/43"), std::vector<unsigned char>({0x8A, 0x17}));
  EXPECT_TRUE(fs::is_empty(home + "/abcd.prc/cmd"));
  EXPECT_TRUE(fs::is_empty(cmd())) << "never to itself";
}

TEST_F(PeerCommands, PeerStatisticsAreSummedAndAResetClearsOnlyThisProcess) {
  const std::string home = ctx_->state->paths.homeDir;
  CxeCountAdd(ctx_, CXE_EVT_MSG_OUT, 5);
  CxeCountAdd(ctx_, CXE_EVT_PASS_IN, 2);
  CxeCountAdd(ctx_, CXE_EVT_BYTES_IN, 700);
  // The counts must be on disk first, because the peers' stat files below are copies of this one.
  ASSERT_EQ(CxeCountSave(ctx_), 0);
  for (const char* peer : {"001.prc", "002.prc"}) {
    fs::create_directories(home + "/" + peer + "/cmd");
    fs::copy_file(ctx_->state->paths.statPath, home + "/" + peer + "/stat");
  }
  fs::create_directories(home + "/003.prc/cmd");  // no stat file: logged and skipped
  CxePeerStats totals{};
  const std::string log = logged([&] { sum_peer_stats(ctx_, &totals); });
  EXPECT_NE(log.find("The statistics of a peer process could not be read"), std::string::npos) << log;
  // Two peers hold the same copy, so each sum is twice the count added above: 2 x 5 here, then 2 x
  // 2 and 2 x 700.
  EXPECT_EQ(totals.sums[CXE_PS_C3], 10);
  EXPECT_EQ(totals.sums[CXE_PS_C8], 4);
  EXPECT_EQ(totals.sums[CXE_PS_C2], 1400);
  EXPECT_EQ(totals.sums[CXE_PS_C4], 0);
  EXPECT_LE(totals.earliestStart, ctx_->state->stats.counters.statsStart + 1);
  EXPECT_LT(totals.earliestStart, INT32_MAX) << "a peer was read";

  uint16_t word = CXE_CMD_RESET_STATS;
  ASSERT_EQ(CxePeerCmdMgr(ctx_, &word), 0);
  CxeCountView view{};
  cxe_count_read(ctx_, &view);
  EXPECT_EQ(view.counter[CXE_EVT_MSG_OUT], 0u);
  // The same totals are passed in again, still filled from the first call. A result of 10 rather
  // than 20 shows that the sums start afresh on each call.
  sum_peer_stats(ctx_, &totals);
  EXPECT_EQ(totals.sums[CXE_PS_C3], 10) << "the peers keep theirs";
}

}  // namespace
