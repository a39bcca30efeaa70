// The character-map stages in the pipeline: host functions and extended
// characters split by every buffer bound and every input piece size give the
// same output as one large buffer; a function cut off by the end of input,
// or longer than the stage's buffer, is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap.h"
#include "engine/charmap_helpers.h"
#include "engine/result.h"
#include "engine/stage_helpers.h"
#include "engine/stages.h"

namespace {

// Builds chains of stage records around a character map stage, feeds them text in pieces and
// compares what comes out. The fixture loads one map in SetUp, which the stages point to until
// TearDown frees it. build lays out the records for writing, whole gives the unsplit result and
// pump_pieces the split ones. Both conversion tests check whole against the expected text first,
// so a later difference comes from the splitting.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Bytes 2 and 3 hold the length of the whole function, low byte first: 0x0C, 0 is 12, the size of
// this string. OTHER_FN has 6 there.
const std::string TAB_FN = bytes({0xE0, 0x11, 0x0C, 0, 0, 0, 0, 0, 0, 0x0C, 0x00, 0xE0});
// In host text the character comes before its set, the reverse of "1,26" in a map file.
const std::string EXT_A = bytes({0xF0, 0x1A, 0x01, 0xF0});  // set 1 character 26
const std::string EXT_UNMAPPED = bytes({0xF0, 0x09, 0x09, 0xF0});
const std::string BOLD_ON = bytes({0xF2, 0x0C, 0xF2}), BOLD_OFF = bytes({0xF3, 0x0C, 0xF3});
const std::string OTHER_FN = bytes({0xD5, 0x01, 0x06, 0x00, 0x77, 0x78});  // variable length, no mapping

class MapStages : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counted before the map is loaded, so TearDown has to free the map before it compares.
    live_ = cxenv_mem_live_blocks();
    std::string to_native =
        "[Default] '?'\n[Hard eol] 13,10\n[Tab] 9\n[Bold on] \"<b>\"\n[Bold off] \"</b>\"\n"
        "1,26 0xC1\n";
    std::string to_host = "10 [Hard eol]\n9 [Tab]\n0xC1 1,26\n";
    // Printable ASCII maps to itself both ways; 0x01 stays out and can serve as the unmapped byte.
    for (int c = 0x20; c < 0x7F; ++c) {
      to_native += "0," + std::to_string(c) + " " + std::to_string(c) + "\n";
      to_host += std::to_string(c) + " 0," + std::to_string(c) + "\n";
    }
    files_.write(to_native, to_host);
    std::vector<Report> reports;
    ASSERT_EQ(files_.parse(&map_, &reports), 0);
  }
  void TearDown() override {
    (void)CxeCharMapFree(&map_);
    EXPECT_EQ(cxenv_mem_live_blocks(), live_) << "a buffer outlived its chain";
  }

  // record 0 <- one map stage <- the caller's input.
  void build(CxeStage* chain, CxeStageHandler stage, uint16_t out_size, uint16_t stage_size) {
    CxeStage* c = chain;
    // CxeStageAdd moves c on by a record each time. Text enters at the last record and leaves
    // through record 0, whose buffer takes the map stage's output.
    CxeStageAdd(&c, nullptr, nullptr, out_size);
    CxeStageAdd(&c, stage, &map_, stage_size);
    CxeStageAdd(&c, nullptr, nullptr, 0);
  }

  // The output of one large buffer, the reference for the split runs.
  std::string whole(CxeStageHandler stage, const std::string& input) {
    CxeStage chain[3];
    build(chain, stage, 4096, 4096);
    std::vector<unsigned char> out(4096);
    uint16_t len = static_cast<uint16_t>(input.size()), room = 4096;
    EXPECT_EQ(CxeStagesWrite(chain, reinterpret_cast<const unsigned char*>(input.data()), &len, out.data(), &room),
              0);
    return std::string(reinterpret_cast<char*>(out.data()), room);
  }

  MapFiles files_;
  CxeCharMap map_{};
  long live_ = 0;
};

TEST_F(MapStages, HostToNativeSplitAtEveryBound) {
  const std::string host = "Hi" + EXT_A + "\xCC" + TAB_FN + "x" + BOLD_ON + "b" + BOLD_OFF + OTHER_FN +
                           EXT_UNMAPPED + std::string("\0z", 2) + EXT_A;
  // OTHER_FN yields nothing and EXT_UNMAPPED the default '?'. The NUL passes through a stage,
  // while CxeCharMapHostToNative ends its text there.
  const std::string want = "Hi\xC1\r\n\tx<b>b</b>?" + std::string("\0z", 2) + "\xC1";
  ASSERT_EQ(whole(CxeCharMapToNativeStage, host), want);
  // The longest unit, the tab function, is 12 bytes: the least stage buffer.
  for (uint16_t buf = 12; buf <= 20; ++buf) {
    // 4 is the length of "</b>", the longest value in this map.
    for (uint16_t out : {4, 7, 64}) {
      for (size_t piece = 1; piece <= host.size(); ++piece) {
        CxeStage chain[3];
        build(chain, CxeCharMapToNativeStage, out, buf);
        PumpRun r = pump_pieces(chain, host, piece);
        ASSERT_EQ(r.rc, 0) << "buffer " << buf << " out " << out << " piece " << piece;
        ASSERT_EQ(r.out, want) << "buffer " << buf << " out " << out << " piece " << piece;
      }
      CxeStage chain[4];
      // The same conversion, read instead of written: mem_source takes the place of the empty
      // input record.
      MemSource src{host, 0, 1};
      CxeStage* c = chain;
      CxeStageAdd(&c, nullptr, nullptr, out);
      CxeStageAdd(&c, CxeCharMapToNativeStage, &map_, buf);
      CxeStageAdd(&c, mem_source, &src, 0);
      std::vector<unsigned char> got(256);
      uint16_t room = 256;
      ASSERT_EQ(CxeStagesRead(chain, got.data(), &room), 0) << "one byte a call, buffer " << buf;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), room), want);
    }
  }
}

TEST_F(MapStages, NativeToHostAndBackAtEveryBound) {
  // The literal is split after \x01 because the e of "end" is a hex digit and would join the
  // escape.
  const std::string native = std::string("Hi\xC1\nx\t") + std::string("\0", 1) +
                             "\x01"
                             "end\xC1";
  const std::string host = "Hi" + EXT_A +
                           "\xCC"
                           "x" +
                           TAB_FN + std::string("\0", 1) + "end" + EXT_A;
  ASSERT_EQ(whole(CxeCharMapToHostStage, native), host) << "an unmapped byte is dropped";
  // A native unit is one byte, so a stage buffer of 1 is enough; the 12 bytes of record 0 hold the
  // longest host unit, the tab function.
  for (uint16_t buf = 1; buf <= 6; ++buf) {
    for (size_t piece = 1; piece <= native.size(); ++piece) {
      CxeStage chain[3];
      build(chain, CxeCharMapToHostStage, 12, buf);
      PumpRun r = pump_pieces(chain, native, piece);
      ASSERT_EQ(r.rc, 0) << "buffer " << buf << " piece " << piece;
      ASSERT_EQ(r.out, host) << "buffer " << buf << " piece " << piece;

      // Both stages stacked: native to host and back again.
      CxeStage both[4];
      CxeStage* c = both;
      CxeStageAdd(&c, nullptr, nullptr, 5);
      // The stage to native must hold the whole tab function, hence 12 plus buf, 13 to 18 bytes.
      CxeStageAdd(&c, CxeCharMapToNativeStage, &map_, static_cast<uint16_t>(12 + buf));
      CxeStageAdd(&c, CxeCharMapToHostStage, &map_, buf);
      CxeStageAdd(&c, nullptr, nullptr, 0);
      r = pump_pieces(both, native, piece);
      ASSERT_EQ(r.rc, 0) << "stacked, buffer " << buf << " piece " << piece;
      // The way back is not exact: 10 became the hard eol, which maps to 13,10, and the unmapped
      // 0x01 was dropped.
      ASSERT_EQ(r.out, std::string("Hi\xC1\r\nx\t") + std::string("\0", 1) + "end\xC1");
    }
  }
}

TEST_F(MapStages, CutOffOrOversizedFunctionsAreReported) {
  struct Case {
    const char* what;
    std::string host;
    uint16_t buf;
    QmRc want;
  } cases[] = {
      {"an extended character cut by the end", "ab" + EXT_A.substr(0, 3), 16, CXE_ARGUMENT_ERROR},
      {"only the code of an extended character at the end", "ab\xF0", 16, CXE_ARGUMENT_ERROR},
      {"a variable-length function cut by the end", "ab" + TAB_FN.substr(0, 7), 16, CXE_ARGUMENT_ERROR},
      {"a variable-length function of length 0", "ab" + bytes({0xD5, 0x01, 0x00, 0x00}) + "cd", 16,
       CXE_ARGUMENT_ERROR},
      {"a function longer than the stage's buffer", "ab" + TAB_FN, 8, CXE_STAGE_OVERFLOW},
  };
  for (const Case& k : cases) {
    // One byte at a time, in threes or all at once, the same input must give the same error.
    for (size_t piece : {size_t{1}, size_t{3}, k.host.size()}) {
      CxeStage chain[3];
      build(chain, CxeCharMapToNativeStage, 16, k.buf);
      PumpRun r = pump_pieces(chain, k.host, piece);
      EXPECT_EQ(r.rc, k.want) << k.what << ", piece " << piece;
    }
  }
  // A stage without a map refuses rather than dropping the text.
  CxeStage chain[3];
  build(chain, CxeCharMapToNativeStage, 16, 16);
  chain[1].data = nullptr;
  EXPECT_EQ(pump_pieces(chain, "abc", 3).rc, CXE_PARM_ERROR);
}

}  // namespace
