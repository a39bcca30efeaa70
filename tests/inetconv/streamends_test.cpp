// The pipeline ends and the two text stages: the file source's read failure
// reaching the pump, the memory source, the sink into an output stream and
// its failure, the text measurer's rows, and the header filter against
// python3's email parser at every split.
#include "inetconv/streamends.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/temp_dir.h"  // tests/cxenv1a
#include "inetconv/b64qp.h"
#include "inetconv/stage_run.h"
#include "inetconv/textstream.h"

namespace {

using stagerun::run_pieces;
using stagerun::shown;

// Source at the input end, the sink at record 0, one copy stage between
// when `middle` is given: pumped to the end.
QmRc pump_to_end(CxeStageHandler sink, void* sink_data, CxeStageHandler source, void* source_data,
                 CxeStageHandler middle = nullptr, void* middle_data = nullptr, uint16_t size = 4096) {
  // The records run against the flow of data: the sink comes first and the source last, with c
  // moved on by each add.
  CxeStage chain[4];
  CxeStage* c = chain;
  CxeStageAdd(&c, sink, sink_data, size);
  if (middle) CxeStageAdd(&c, middle, middle_data, size);
  CxeStageAdd(&c, source, source_data, 0);
  CxeStage* cur = nullptr;
  // A failed allocation skips the pump and its code is returned. The chain is freed on both paths,
  // and the result of freeing never hides the earlier one.
  QmRc rc = CxeStagesAlloc(chain, &cur);
  if (!rc) rc = CxeStagesPump(chain, &cur);
  (void)CxeStagesFree(chain);  // always 0
  return rc;
}

TextStats measure(const std::string& text, QmRc* rc_r) {
  TextStats t{};
  // The source only points into text, which must outlive the pump. The stage size of 1000 is far
  // below the 70000 bytes of the long rows, so line lengths and totals have to carry over from one
  // buffer to the next.
  MemorySource m{reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), 0};
  *rc_r = pump_to_end(TextStatsSink, &t, MemorySourceStage, &m, nullptr, nullptr, 1000);
  return t;
}

TEST(TextStats, Rows) {
  // Holds the result expected for one text; percent is the share of bytes that are seven-bit.
  struct Row {
    std::string text;
    QmRc rc;
    uint32_t bytes, seven, longest;
    uint16_t percent;
  };
  const std::string longline(70000, 'w');
  // The CR counts towards a line's length and the LF does not: "ab" with CR LF gives 3. One high
  // byte in 10 leaves 9 seven-bit bytes, or 90 percent. A NUL ends the measuring with its own
  // code: the 5 bytes before it stay counted, while percent remains 0. The explicit lengths keep
  // that NUL inside the strings.
  const std::vector<Row> rows = {
      {"ab\r\nab", 0, 6, 6, 3, 100},
      {"abcd\xe9xyz\r\n", 0, 10, 9, 9, 90},
      {std::string(200, 'x'), 0, 200, 200, 200, 100},  // the last line needs no LF to count
      {longline, 0, 70000, 70000, 70000, 100},         // longer than 16 bits
      {"short\n" + longline + "\nend", 0, 70010, 70010, 70000, 100},
      {std::string("ab\ncd\0ef", 8), INET_TEXT_HAS_NUL, 5, 5, 2, 0},
      {std::string("\0", 1), INET_TEXT_HAS_NUL, 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    QmRc rc;
    const TextStats t = measure(row.text, &rc);
    EXPECT_EQ(rc, row.rc) << shown(row.text.substr(0, 20));
    EXPECT_EQ(t.bytes, row.bytes) << shown(row.text.substr(0, 20));
    EXPECT_EQ(t.sevenBit, row.seven) << shown(row.text.substr(0, 20));
    EXPECT_EQ(t.longestLine, row.longest) << shown(row.text.substr(0, 20));
    EXPECT_EQ(t.percent, row.percent) << shown(row.text.substr(0, 20));
  }
}

class FileEnds : public ::testing::Test {
 protected:
  TempDir dir;
  QmioFile file{};
  void TearDown() override {
    // The injected failure is switched off first, so that it touches neither the close below nor a
    // later test.
    cxenv_fail_set(nullptr);
    // A case may have closed the file already.
    if (file.open) (void)QmioClose(&file);
  }
};

// A read that fails is the pump's answer, not a short text.
TEST_F(FileEnds, FileSourceReadFailureStopsThePipeline) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(5);
  const std::string data = stagerun::random_bytes(rng, 10000);
  TempDir::put(dir / "in", data);
  ASSERT_EQ(QmioOpen((dir / "in").c_str(), 0x001, &file), 0);
  uint16_t breaks = 1;
  TextStats t{};
  EXPECT_EQ(pump_to_end(TextStatsSink, &t, FileSourceStage, &file, Base64EncodeStage, &breaks), 0);
  // The expected length comes from the python3 encoder, so encoder and measurer are not checked
  // against themselves.
  EXPECT_EQ(t.bytes, stagerun::oracle("b64enc", {data})[0].size()) << "the whole file went through";
  // The first pass left the file at its end; without the rewind the second would have nothing to
  // read.
  ASSERT_EQ(QmioSeek(&file, 0, QMIO_FROM_START), 0);
  cxenv_fail_set("QmioRead:2:0x8200");
  // The injected code must come out unchanged through the encoder in the middle. An answer of 0
  // would mean that the failed read had passed for the end of the file.
  EXPECT_EQ(pump_to_end(TextStatsSink, &t, FileSourceStage, &file, Base64EncodeStage, &breaks), 0x8200);
}

TEST_F(FileEnds, OutputStreamSinkWritesTheFileAndReportsAFailedStream) {
  std::mt19937 rng(34);
  const std::string data = stagerun::random_bytes(rng, 30000);
  MemorySource m{reinterpret_cast<const unsigned char*>(data.data()), static_cast<uint32_t>(data.size()), 0};
  ASSERT_EQ(QmioOpen((dir / "out").c_str(), 0x20E, &file), 0);
  OutputStream s{};
  ASSERT_EQ(OutputStreamInit(&s, &file, nullptr, nullptr, nullptr), 0);
  // The write position is set after the init and before the first byte arrives.
  s.current = s.buffer;
  EXPECT_EQ(pump_to_end(OutputStreamSink, &s, MemorySourceStage, &m), 0);
  // The stream is finished while the file is still open, and the file is closed before its content
  // is compared.
  OutputStreamFinish(&s, nullptr, nullptr);
  ASSERT_EQ(QmioClose(&file), 0);
  EXPECT_EQ(TempDir::get(dir / "out"), data);

  // An open that fails at the first flush: the sink answers 34 from then on.
  OutputStream bad{};
  // The lambda captures nothing, so it can be passed as a plain function pointer.
  auto failing_open = [](void*, void*) -> QmRc { return 0x8209; };
  ASSERT_EQ(OutputStreamInit(&bad, &file, failing_open, nullptr, nullptr), 0);
  bad.current = bad.buffer;
  // The same source is used a second time without a reset, since it goes back to its start on the
  // first call of a run.
  EXPECT_EQ(pump_to_end(OutputStreamSink, &bad, MemorySourceStage, &m), INET_STREAM_FAILED);
  // The pump returns the stream's general failure code, while the cause from the open function is
  // kept in the stream.
  EXPECT_EQ(bad.error, 0x8209);
  OutputStreamFinish(&bad, nullptr, nullptr);
}

TEST(MemorySource, RestartsAndReportsAMissingText) {
  const std::string text = "restart me";
  // The position starts at a stale 7. If it were kept, only 3 of the 10 bytes would be counted.
  MemorySource m{reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()), 7};
  TextStats t{};
  EXPECT_EQ(pump_to_end(TextStatsSink, &t, MemorySourceStage, &m), 0);
  EXPECT_EQ(t.bytes, text.size()) << "the position starts at 0 on the first call";
  // A null text with a length is reported as an error, not treated as empty.
  MemorySource missing{nullptr, 10, 0};
  EXPECT_EQ(pump_to_end(TextStatsSink, &t, MemorySourceStage, &missing), QM_NO_MEMORY);
}

// Real header blocks; the names kept must be python3 email's names of the
// block less the masked groups, whatever the split; no body byte is copied.
TEST(HeaderFilter, KeepsWhatPythonSeesLessTheMaskedGroups) {
  const std::vector<std::string> blocks = {
      "Received: from relay.example.net by mx.example.org;\r\n\tSun, 27 Dec 2026 05:00:00 +0000\r\n"
      "From: Ann Example <ann@example.net>\r\n"
      "To: bob@example.org,\r\n carol@example.org\r\n"
      "Subject: quarterly\r\n numbers\r\n"
      "X-Cc: not-an-address-field\r\n"
      "Cc: dave@example.org\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n"
      "content-transfer-encoding: 7bit\r\n"
      "Message-ID: <1@example.net>\r\n"
      "\r\n"
      "From: a body line that looks like a field\r\n--b1--\r\n",
      "Subject: only\r\n\r\nbody\r\n",
      "REPLY-TO: x@y\r\nErrors-To: e@y\r\nSender: s@y\r\nBcc: b@y\r\nApparently-To: a@y\r\n"
      "Content-ID: <c>\r\nContent-Description: d\r\nContent-Disposition: inline\r\nEncoding: 1 text\r\n"
      "Date: Sun, 27 Dec 2026 05:00:00 +0000\r\n\r\n",
  };
  // A name outside the table gets group 0, which no mask matches, so a field such as X-Cc must be
  // kept. The comparison is exact: the oracle's names have to be spelled as in the table.
  auto group_of = [](const std::string& name) -> uint32_t {
    for (unsigned e = 0; e < HEADER_FILTER_ENTRIES; ++e)
      if (name == HeaderFilterTable[e].name) return HeaderFilterTable[e].group;
    return 0;
  };
  auto split_names = [](const std::string& s) {
    std::vector<std::string> v;
    size_t start = 0;
    // An empty string gives no names at all, rather than one empty name.
    while (start <= s.size() && !s.empty()) {
      size_t e = s.find('\n', start);
      v.push_back(s.substr(start, e == std::string::npos ? std::string::npos : e - start));
      if (e == std::string::npos) break;
      start = e + 1;
    }
    return v;
  };
  // Each oracle call starts python3, so the blocks go through it together, once here and once per
  // mask below.
  const auto original = stagerun::oracle("header_names", blocks);
  // Each group alone, then both together.
  for (uint32_t mask : {1u, 2u, 3u}) {
    std::vector<std::string> outputs;
    for (const auto& block : blocks) {
      // The state carries the filter's place from piece to piece, so each run needs a fresh one.
      HeaderFilterState f{mask, 0, 0};
      const std::string whole = stagerun::run_whole(HeaderFilterStage, &f, block).out;
      ASSERT_EQ(whole.find("body"), std::string::npos);
      ASSERT_EQ(whole.find("\r\n\r\n"), std::string::npos) << "the empty line is left out";
      // The cut falls at each position, both ends included: inside a name, between CR and LF, and
      // just before a folded line. The output must not depend on it.
      for (size_t cut = 0; cut <= block.size(); ++cut) {
        HeaderFilterState g{mask, 0, 0};
        ASSERT_EQ(run_pieces(HeaderFilterStage, &g, block, {cut}).out, whole) << "mask " << mask << " cut " << cut;
      }
      HeaderFilterState small{mask, 0, 0};
      ASSERT_EQ(stagerun::run_pieces(HeaderFilterStage, &small, block, {}, 4096, 7).out, whole);
      // The filter leaves out the empty line, so it is added back to give the parser a complete
      // header block.
      outputs.push_back(whole + "\r\n");
    }
    const auto kept = stagerun::oracle("header_names", outputs);
    for (size_t k = 0; k < blocks.size(); ++k) {
      // Built in the original order, so the comparison also catches fields that were swapped or
      // doubled.
      std::vector<std::string> want;
      for (const auto& name : split_names(original[k]))
        if (!(group_of(name) & mask)) want.push_back(name);
      EXPECT_EQ(split_names(kept[k]), want) << "mask " << mask << " block " << k;
    }
  }
}

TEST(HeaderFilter, SubjectOnlyUnderMask2) {
  const std::string block =
      "From: a@b\r\nSubject: hello\r\nTo: c@d,\r\n e@f\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  // A folded line shares the fate of its field: " e@f" goes with To here and stays with it under
  // the other mask. Subject is in neither group.
  HeaderFilterState f{HEADER_GROUP_ADDRESS, 0, 0};
  EXPECT_EQ(stagerun::run_whole(HeaderFilterStage, &f, block).out,
            "Subject: hello\r\nContent-Type: text/plain\r\n");
  HeaderFilterState g{HEADER_GROUP_MIME, 0, 0};
  EXPECT_EQ(stagerun::run_whole(HeaderFilterStage, &g, block).out,
            "From: a@b\r\nSubject: hello\r\nTo: c@d,\r\n e@f\r\n");
  HeaderFilterState h{HEADER_GROUP_ADDRESS, 0, 0};
  // A last line without a line end is still passed on when the input ends.
  EXPECT_EQ(stagerun::run_whole(HeaderFilterStage, &h, "Subject: no end").out, "Subject: no end");
}

}  // namespace
