// The stage pipeline: the pump's walk through the records and its end of
// input, hold-back across buffer bounds, stalls and overflows that must be
// reported, closing calls, and the feed, read and write drivers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/stage_helpers.h"
#include "engine/stages.h"

namespace {

// Records every call a stage gets: its state and the lengths it was given.
struct Call {
  // The state at entry, before the stage changes anything, so a test can tell the first call, the
  // flush and the closing call apart.
  uint16_t state;
  uint16_t available;
  uint16_t room;
};

// Passed as the stage's data pointer. It must outlive the chain it is built into, because freeing
// a chain can still make a closing call that writes here.
struct Recorder {
  std::vector<Call> calls;
  QmRc fail_with = 0;  // answered from the first call on
};

// Copies what fits, remembering each call.
QmRc copy_stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                CxeStage* stage) {
  auto* rec = static_cast<Recorder*>(stage->data);
  // The call is recorded before the failure check, so refused calls and the closing call are
  // counted as well.
  rec->calls.push_back({stage->state, *available, *room});
  if (rec->fail_with) return rec->fail_with;
  // On entry the two lengths are what is offered and what fits; on return available holds the
  // bytes left unconsumed and room the bytes written. The closing call is expected to bring zero
  // for both, so n is 0 and the copy is skipped without a check for the closed state.
  uint16_t n = std::min(*available, *room);
  if (n) std::memcpy(dst, src, n);
  *available = static_cast<uint16_t>(*available - n);
  *room = n;
  return 0;
}

// Host text made readable: ASCII as it is, an extended character F0 idx set
// F0 as "{set.idx}". An extended character cut by the buffer bound is left
// unconsumed until the rest arrives; cut by the end of input it is an error.
QmRc ext_char_stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                    CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  // Bytes taken and bytes written are counted apart because an extended character grows: 4 bytes
  // in can become 6 out.
  size_t i = 0, w = 0;
  while (i < *available) {
    char piece[16];
    size_t unit = 1, n = 1;
    if (src[i] == 0xF0) {
      // Fewer than the 4 bytes of a whole character remain. While more input may come, the loop
      // stops with i in front of the character, so its first bytes are offered again together with
      // the rest.
      if (*available - i < 4) {
        if (stage->state == CXE_STAGE_INPUT_ENDED) return CXE_ARGUMENT_ERROR;
        break;
      }
      unit = 4;
      // The set is the third byte and the index the second, so F0 41 01 F0 becomes "{1.65}". The
      // longest form, "{255.255}", is 9 characters and fits piece with its terminator. The fourth
      // byte is consumed without being compared.
      n = static_cast<size_t>(std::snprintf(piece, sizeof piece, "{%u.%u}", src[i + 2], src[i + 1]));
    } else {
      piece[0] = static_cast<char>(src[i]);
    }
    // A unit is written whole or not at all. Since i has not moved yet, the same character is
    // formatted again in the next call, when the output has been taken.
    if (w + n > *room) break;
    std::memcpy(dst + w, piece, n);
    w += n;
    i += unit;
  }
  *available = static_cast<uint16_t>(*available - i);
  *room = static_cast<uint16_t>(w);
  return 0;
}

// Appends "END" when its input ends; without room for it asks to be called
// again once its output was taken.
QmRc trailer_stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  // The flag lives outside the record so that it survives from call to call; it keeps "END" from
  // being written twice.
  auto* done = static_cast<bool*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  uint16_t n = std::min(*available, *room);
  std::memcpy(dst, src, n);
  *available = static_cast<uint16_t>(*available - n);
  uint16_t w = n;
  // The trailer has to follow the last data byte, so it waits until the input has ended and this
  // call has also consumed everything offered.
  if (stage->state == CXE_STAGE_INPUT_ENDED && *available == 0 && !*done) {
    if (*room - w >= 3) {
      std::memcpy(dst + w, "END", 3);
      w = static_cast<uint16_t>(w + 3);
      *done = true;
    } else {
      // Putting the state back to running is how a stage asks for another call. "END" can then be
      // written only in a call that arrives with the input-ended state again.
      stage->state = CXE_STAGE_RUNNING;
    }
  }
  *room = w;
  return 0;
}

// A flushing stage that asks for another call for ever without moving a byte.
QmRc never_done_stage(const unsigned char*, uint16_t*, unsigned char*, uint16_t* room, CxeStage* stage) {
  *room = 0;
  // The request is repeated at each flush while room stays 0 and available is left as it was, so
  // the pump sees no progress at all.
  if (stage->state == CXE_STAGE_INPUT_ENDED) stage->state = CXE_STAGE_RUNNING;
  return 0;
}

// Consumes nothing until its input ends: holds back everything.
QmRc hoard_stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                 CxeStage* stage) {
  // The closing call also takes this branch, so it never reaches the recorder. Leaving available
  // untouched is what holds the bytes back.
  if (stage->state != CXE_STAGE_INPUT_ENDED) {
    *room = 0;
    return 0;
  }
  return copy_stage(src, available, dst, room, stage);
}

// record 0 (16 bytes, no sink) <- a copying stage (16 bytes) <- a memory source.
void build_copy_chain(CxeStage (&chain)[3], Recorder* rec, MemSource* src) {
  // CxeStageAdd moves c on to the next free record, so the calls run from the output end to the
  // input end, and chain itself still points at record 0.
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, 16);
  CxeStageAdd(&c, copy_stage, rec, 16);
  CxeStageAdd(&c, mem_source, src, 0);
}

// Takes a chain that is built but not allocated. The length goes in as the room and comes back as
// the bytes produced, and the text is returned on an error too, so a test can look at partial
// output.
std::string read_all(CxeStage* chain, QmRc* rc, uint16_t room = 4096) {
  std::vector<unsigned char> out(room);
  uint16_t r = room;
  *rc = CxeStagesRead(chain, out.data(), &r);
  return std::string(reinterpret_cast<char*>(out.data()), r);
}

// Compares the count of live memory blocks before and after each test, so a test that leaves a
// chain's buffers behind fails even when its own checks pass. The failure plan is cleared first so
// that it cannot reach the next test.
class StagesTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = cxenv_mem_live_blocks(); }
  void TearDown() override {
    cxenv_fail_set(nullptr);
    EXPECT_EQ(cxenv_mem_live_blocks(), live_) << "a buffer outlived its chain";
  }
  long live_ = 0;
};

TEST_F(StagesTest, BuildingTheChain) {
  CxeStage chain[4];
  // The records start as garbage, so the null checks below prove that CxeStageAdd sets these
  // fields itself instead of relying on zeroed memory.
  std::memset(chain, 0xA5, sizeof chain);
  Recorder rec;
  MemSource src{"x"};
  int unused = 0;
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, &unused, 64);  // data without a handler is ignored
  CxeStageAdd(&c, copy_stage, &rec, 32);
  CxeStageAdd(&c, mem_source, nullptr, 0);
  EXPECT_EQ(c, chain + 3);
  EXPECT_EQ(chain[0].data, nullptr);
  EXPECT_EQ(chain[0].buffer, nullptr);
  EXPECT_EQ(CxeStageLast(chain), chain + 2);
  EXPECT_EQ(CxeStageSetData(chain, mem_source, &src), 0);  // only the terminator has it
  EXPECT_EQ(chain[2].data, &src);
  // Records are looked up by their handler, and trailer_stage is in none of them.
  EXPECT_EQ(CxeStageSetData(chain, trailer_stage, &src), CXE_STAGE_NOT_FOUND);

  CxeStage* cur = nullptr;
  ASSERT_EQ(CxeStagesAlloc(chain, &cur), 0);
  EXPECT_EQ(cur, chain + 2) << "a source at the terminator: the pump starts there";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain[i].state, CXE_STAGE_NEW);
  EXPECT_NE(chain[1].buffer, nullptr);
  EXPECT_EQ(CxeStagesFree(chain), 0);
  EXPECT_EQ(chain[0].buffer, nullptr);

  // With no handler at the terminator there is nobody to pull input from, which changes the record
  // the pump starts with.
  chain[2].handler = nullptr;
  ASSERT_EQ(CxeStagesAlloc(chain, &cur), 0);  // a chain may be allocated again
  EXPECT_EQ(cur, chain + 1) << "no source: the caller fills the last sized record";
  EXPECT_EQ(CxeStagesFree(chain), 0);
}

TEST_F(StagesTest, AllocationFailureLeavesNothing) {
  CxeStage chain[4];
  Recorder rec;
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, 64);
  CxeStageAdd(&c, copy_stage, &rec, 32);
  CxeStageAdd(&c, copy_stage, &rec, 32);
  CxeStageAdd(&c, nullptr, nullptr, 0);
  cxenv_fail_set("_QmmmAlloc:3:0x8101");
  // The start record is not wanted here, so its pointer may be null. No CxeStagesFree follows the
  // failure: the allocation has to release what it already made, and the fixture's count would
  // show a leftover buffer.
  EXPECT_EQ(CxeStagesAlloc(chain, nullptr), QM_NO_MEMORY);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chain[i].buffer, nullptr);
}

TEST_F(StagesTest, SourceOnlyChainHandsOutEachPiece) {
  CxeStage chain[2];
  // Ten bytes at 4 a call arrive as 4, 4 and 2.
  MemSource src{"abcdefghij", 0, 4};
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, 16);
  CxeStageAdd(&c, mem_source, &src, 0);
  CxeStage* cur = nullptr;
  ASSERT_EQ(CxeStagesAlloc(chain, &cur), 0);
  std::vector<std::string> pieces;
  for (;;) {
    ASSERT_EQ(CxeStagesPump(chain, &cur), 0);
    // A pump that returns without an error and leaves record 0 empty means the end of the stream.
    if (chain[0].fill == 0) break;
    EXPECT_EQ(cur, chain);
    pieces.emplace_back(reinterpret_cast<char*>(chain[0].buffer + chain[0].position), chain[0].fill);
    // The caller takes the output by moving position past it and setting fill to 0. Without this
    // the next round would find the same bytes again.
    chain[0].position = static_cast<uint16_t>(chain[0].position + chain[0].fill);
    chain[0].fill = 0;
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(chain[1].state, CXE_STAGE_DRAINED);
  EXPECT_EQ(CxeStagesFree(chain), 0);
}

TEST_F(StagesTest, EmptySourceEndsWithoutCallingAnyone) {
  CxeStage chain[3];
  Recorder rec;
  MemSource src{""};
  build_copy_chain(chain, &rec, &src);
  QmRc rc;
  EXPECT_EQ(read_all(chain, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(rec.calls.empty()) << "neither a flush call nor a closing call for a stage never started";
}

TEST_F(StagesTest, TransformFlushesOnceAfterTheEnd) {
  CxeStage chain[3];
  Recorder rec;
  MemSource src{"hello"};
  build_copy_chain(chain, &rec, &src);
  CxeStage* cur = nullptr;
  ASSERT_EQ(CxeStagesAlloc(chain, &cur), 0);
  std::string out;
  // The loop is bounded so that a pump that never reports the end fails the checks below instead
  // of hanging the test.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(CxeStagesPump(chain, &cur), 0);
    if (chain[0].fill == 0) break;
    out.append(reinterpret_cast<char*>(chain[0].buffer + chain[0].position), chain[0].fill);
    chain[0].position = static_cast<uint16_t>(chain[0].position + chain[0].fill);
    chain[0].fill = 0;
  }
  EXPECT_EQ(out, "hello");
  // One call carries the five bytes, and one more, with nothing available, gives the stage its
  // chance to flush.
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].state, CXE_STAGE_NEW);
  EXPECT_EQ(rec.calls[1].state, CXE_STAGE_INPUT_ENDED);
  EXPECT_EQ(rec.calls[1].available, 0);
  EXPECT_EQ(chain[1].state, CXE_STAGE_DRAINED);
  EXPECT_EQ(chain[0].state, CXE_STAGE_INPUT_ENDED) << "the last pump marks record 0 and finds it empty";
  EXPECT_EQ(CxeStagesFree(chain), 0);
  EXPECT_EQ(rec.calls.size(), 2u) << "a drained stage gets no closing call";
}

TEST_F(StagesTest, ErrorStopsThePumpAndFreeClosesTheStage) {
  CxeStage chain[3];
  Recorder rec;
  rec.fail_with = 0x6144;
  MemSource src{"data"};
  build_copy_chain(chain, &rec, &src);
  CxeStage* cur = nullptr;
  ASSERT_EQ(CxeStagesAlloc(chain, &cur), 0);
  EXPECT_EQ(CxeStagesPump(chain, &cur), 0x6144) << "a handler's result comes back unchanged";
  // copy_stage fails before it changes its lengths, so all 4 bytes of "data" still count as
  // unconsumed.
  EXPECT_EQ(chain[1].fill, 4) << "the records keep what they held";
  EXPECT_EQ(CxeStagesFree(chain), 0);
  ASSERT_EQ(rec.calls.size(), 2u);
  // The recorder still answers with the failure in this closing call, yet CxeStagesFree returned
  // 0: a closing call's result does not come through.
  EXPECT_EQ(rec.calls[1].state, CXE_STAGE_CLOSED);
  EXPECT_EQ(rec.calls[1].available, 0);
  EXPECT_EQ(rec.calls[1].room, 0);
}

// The same output whatever the piece size and the buffer sizes: an extended
// character cut by a buffer bound is completed with the next buffer.
TEST_F(StagesTest, SplitExtendedCharacterIsHeldBack) {
  std::string text = "ab";
  for (int k = 0; k < 6; ++k) {
    // Index and set both grow with k, from 0x41 (65) and 1, so each character gives a different
    // text and a lost or swapped one shows. The k letters after it shift the next character
    // against the buffer bounds.
    text += std::string("\xF0") + static_cast<char>(0x41 + k) + static_cast<char>(1 + k) + "\xF0";
    text += std::string(static_cast<size_t>(k), 'x');
  }
  text += "\xF0\x42\x02\xF0";  // the last bytes of the input
  const std::string want = "ab{1.65}{2.66}x{3.67}xx{4.68}xxx{5.69}xxxx{6.70}xxxxx{2.66}";
  // 4 is the smallest size that can work, as a stage that needs a whole character must be able to
  // see all 4 bytes in its buffer at once.
  for (uint16_t buf : {4, 5, 6, 7, 9, 64}) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, text.size()}) {
      CxeStage chain[3];
      CxeStage* c = chain;
      CxeStageAdd(&c, nullptr, nullptr, 16);
      CxeStageAdd(&c, ext_char_stage, nullptr, buf);
      CxeStageAdd(&c, nullptr, nullptr, 0);
      PumpRun r = pump_pieces(chain, text, piece);
      EXPECT_EQ(r.rc, 0) << "buffer " << buf << " piece " << piece;
      EXPECT_EQ(r.out, want) << "buffer " << buf << " piece " << piece;
    }
    // From a source, one byte a call.
    CxeStage chain[3];
    MemSource src{text, 0, 1};
    CxeStage* c = chain;
    CxeStageAdd(&c, nullptr, nullptr, 16);
    CxeStageAdd(&c, ext_char_stage, nullptr, buf);
    CxeStageAdd(&c, mem_source, &src, 0);
    QmRc rc;
    EXPECT_EQ(read_all(chain, &rc), want) << "buffer " << buf;
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(StagesTest, ExtendedCharacterCutByTheEndIsAnError) {
  for (size_t cut = 1; cut < 4; ++cut) {
    CxeStage chain[3];
    // The length keeps "ok" and the first 1, 2 or 3 bytes of the character. Coming one byte a
    // call, they are held back until the end of input turns them into an error.
    MemSource src{std::string("ok\xF0\x41\x01\xF0", 2 + cut), 0, 1};
    CxeStage* c = chain;
    CxeStageAdd(&c, nullptr, nullptr, 16);
    CxeStageAdd(&c, ext_char_stage, nullptr, 8);
    CxeStageAdd(&c, mem_source, &src, 0);
    QmRc rc;
    read_all(chain, &rc);
    EXPECT_EQ(rc, CXE_ARGUMENT_ERROR) << cut << " bytes of the character";
  }
}

TEST_F(StagesTest, StageCalledAgainWhenItAsksForIt) {
  // Record 0 of 4 bytes: the trailer cannot follow the last data at once.
  for (uint16_t out_buf : {3, 4, 5, 16}) {
    CxeStage chain[3];
    // Fresh for each size, or the second chain would write no trailer. If record 0 is emptied
    // between calls, a size of 3 leaves 2 bytes after "g" and 4 leaves 1 after "efg", so "END"
    // needs another call; with 5, "fg" leaves exactly the 3 it needs.
    bool done = false;
    MemSource src{"abcdefg"};
    CxeStage* c = chain;
    CxeStageAdd(&c, nullptr, nullptr, out_buf);
    CxeStageAdd(&c, trailer_stage, &done, 16);
    CxeStageAdd(&c, mem_source, &src, 0);
    QmRc rc;
    EXPECT_EQ(read_all(chain, &rc), "abcdefgEND") << "record 0 of " << out_buf;
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(StagesTest, StallsAreReportedNotLooped) {
  struct Case {
    const char* what;
    CxeStageHandler handler;
    std::string input;
  } cases[] = {
      {"asks for another call without moving a byte", never_done_stage, "abc"},
      {"holds back more than its buffer", hoard_stage, std::string(40, 'h')},
  };
  for (const Case& k : cases) {
    CxeStage chain[3];
    Recorder rec;
    MemSource src{k.input};
    CxeStage* c = chain;
    CxeStageAdd(&c, nullptr, nullptr, 16);
    // The recorder is the data of both handlers, but only hoard_stage could use it, through
    // copy_stage. Its 40 bytes never fit the 16 here, so the end of input it waits for cannot
    // arrive.
    CxeStageAdd(&c, k.handler, &rec, 16);
    CxeStageAdd(&c, mem_source, &src, 0);
    QmRc rc;
    read_all(chain, &rc);
    EXPECT_EQ(rc, CXE_STAGE_OVERFLOW) << k.what;
  }
  // Left unconsumed after the end: the stage cannot drain.
  CxeStage chain[3];
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, 16);
  // Unlike never_done_stage, this one does not ask for another call; it simply leaves available as
  // it was, so the three bytes remain when the input is over.
  CxeStageAdd(
      &c,
      [](const unsigned char*, uint16_t*, unsigned char*, uint16_t* room, CxeStage*) -> QmRc {
        *room = 0;
        return 0;
      },
      nullptr, 16);
  CxeStageAdd(&c, nullptr, nullptr, 0);
  uint16_t in_len = 3, room = 16;
  unsigned char out[16];
  EXPECT_EQ(CxeStagesWrite(chain, reinterpret_cast<const unsigned char*>("abc"), &in_len, out, &room),
            CXE_STAGE_OVERFLOW);
}

struct SinkLog {
  std::string got;
  size_t take = 0xFFFF;  // bytes a call at most
};

QmRc string_sink(const unsigned char* src, uint16_t* length, unsigned char*, uint16_t*, CxeStage* stage) {
  auto* s = static_cast<SinkLog*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  // Whatever is beyond take stays in length as unconsumed, so the sink has to be called again for
  // the rest.
  size_t n = std::min<size_t>(*length, s->take);
  s->got.append(reinterpret_cast<const char*>(src), n);
  *length = static_cast<uint16_t>(*length - n);
  return 0;
}

TEST_F(StagesTest, FeedIntoASink) {
  struct Case {
    bool middle;
    size_t input;
    size_t take;
    QmRc want;
  } cases[] = {
      {true, 32, 0xFFFF, 0},                   // exactly the buffer
      {true, 33, 0xFFFF, CXE_STAGE_OVERFLOW},  // one byte more
      {true, 32, 3, 0},                        // a sink that takes a little at a time
      {false, 20, 0xFFFF, 0},                  // the sink's own buffer takes the input
      {true, 0, 0xFFFF, 0},
  };
  for (const Case& k : cases) {
    CxeStage chain[3];
    Recorder rec;
    SinkLog sink{"", k.take};
    CxeStage* c = chain;
    // With a middle stage the sink's buffer is only 8 bytes, so 32 bytes of input must pass
    // through it in several rounds. Without one, the sink's record is itself the last sized one
    // and needs room for the whole input.
    CxeStageAdd(&c, string_sink, &sink, k.middle ? 8 : 32);
    if (k.middle) CxeStageAdd(&c, copy_stage, &rec, 32);
    CxeStageAdd(&c, nullptr, nullptr, 0);
    std::string in(k.input, 'q');
    EXPECT_EQ(
        CxeStagesFeed(chain, reinterpret_cast<const unsigned char*>(in.data()), static_cast<uint16_t>(in.size())),
        k.want)
        << k.input << " bytes";
    // After an overflow the test makes no claim about how much the sink has already received.
    if (k.want == 0) {
      EXPECT_EQ(sink.got, in);
    }
  }
}

TEST_F(StagesTest, ReadReportsOutputThatDoesNotFit) {
  CxeStage chain[3];
  Recorder rec;
  // The pieces are 6, 6 and 4 bytes, so a room of 10 runs out in the middle of the second one.
  MemSource src{"0123456789abcdef", 0, 6};
  build_copy_chain(chain, &rec, &src);
  QmRc rc;
  EXPECT_EQ(read_all(chain, &rc, 10), "0123456789") << "the room filled with the stream's first bytes";
  EXPECT_EQ(rc, CXE_STAGE_OVERFLOW);
  // The source keeps its own position, so it is rewound before the same chain is read a second
  // time.
  src.pos = 0;
  EXPECT_EQ(read_all(chain, &rc, 16), "0123456789abcdef");
  EXPECT_EQ(rc, 0);
}

TEST_F(StagesTest, WriteThroughAChain) {
  struct Case {
    size_t input;
    uint16_t room;
    QmRc want;
  } cases[] = {
      {24, 64, 0},
      {24, 24, 0},
      {24, 23, CXE_STAGE_OVERFLOW},  // the output does not fit
      {25, 64, CXE_STAGE_OVERFLOW},  // the input does not fit the last stage
  };
  for (const Case& k : cases) {
    CxeStage chain[4];
    Recorder a, b;
    CxeStage* c = chain;
    // Buffers of 5 and 7 bytes make the 24 bytes move in many partial copies, while the 24 of the
    // last sized record limits the input that can be accepted at once.
    CxeStageAdd(&c, nullptr, nullptr, 5);
    CxeStageAdd(&c, copy_stage, &a, 7);
    CxeStageAdd(&c, copy_stage, &b, 24);
    CxeStageAdd(&c, nullptr, nullptr, 0);
    std::string in;
    // At most 25 letters are used, so none repeats, and a lost, doubled or misplaced byte changes
    // the text.
    for (size_t i = 0; i < k.input; ++i) in += static_cast<char>('a' + i % 26);
    uint16_t len = static_cast<uint16_t>(in.size()), room = k.room;
    std::vector<unsigned char> out(k.room);
    QmRc rc = CxeStagesWrite(chain, reinterpret_cast<const unsigned char*>(in.data()), &len, out.data(), &room);
    EXPECT_EQ(rc, k.want) << k.input << " into " << k.room;
    if (k.want == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), room), in);
      EXPECT_EQ(len, 0);
    }
    // This covers the overflow of 24 bytes into 23 as well: what was written must be a true
    // beginning of the input. The case whose input is too long is left out.
    if (k.input <= 24) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), room), in.substr(0, room));
    }
  }
}

}  // namespace
