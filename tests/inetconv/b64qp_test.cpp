// Base64 and quoted-printable stages held against python3's base64, binascii
// and quopri, fed at every split point of short inputs and in random pieces
// of long ones; the error rows of the decoder, the room limits of the
// encoder, and the edge cases of quoted-printable as one table each way.
#include "inetconv/b64qp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/result.h"
#include "inetconv/stage_run.h"

namespace {

using stagerun::run_pieces;
using stagerun::run_whole;
using stagerun::shown;

uint16_t BREAKS = 1, NO_BREAKS = 0;

// Every split of `input` into two pieces gives `want` (and result rc).
void expect_every_split(CxeStageHandler h, void* data, const std::string& input, const std::string& want,
                        QmRc rc = 0) {
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    auto r = run_pieces(h, data, input, {cut});
    ASSERT_EQ(r.rc, rc) << "cut " << cut << " of " << shown(input);
    ASSERT_EQ(r.out, want) << "cut " << cut << " of " << shown(input);
  }
}

TEST(Base64, Rfc4648VectorsWithAndWithoutLineBreaks) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : rows) {
    expect_every_split(Base64EncodeStage, &BREAKS, plain, coded.empty() ? "" : coded + "\r\n");
    expect_every_split(Base64EncodeStage, &NO_BREAKS, plain, coded);
    expect_every_split(Base64DecodeStage, nullptr, coded, plain);
  }
}

TEST(Base64, FullLinesAndTheLastLine) {
  // 57 bytes fill one line of 76 characters; the 58th starts a second line.
  auto one = run_whole(Base64EncodeStage, &BREAKS, std::string(57, 'x'));
  EXPECT_EQ(one.out.size(), 78u);
  EXPECT_EQ(one.out.substr(76), "\r\n");
  auto two = run_whole(Base64EncodeStage, &BREAKS, std::string(58, 'x'));
  EXPECT_EQ(two.out.substr(78), "eA==\r\n");
  // Without breaks the lines run on in one run of characters.
  auto run = run_whole(Base64EncodeStage, &NO_BREAKS, std::string(58, 'x'));
  EXPECT_EQ(run.out.size(), 80u);
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

// Oracle: base64.encodebytes with CR LF, at every split for short inputs and
// random pieces for long ones; our decoder and binascii read it back.
TEST(Base64, RandomInputsEncodeAsPythonAndDecodeBack) {
  std::mt19937 rng(4648);
  std::vector<std::string> inputs;
  for (size_t n : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 171, 1000, 4095, 4096, 4097, 10000})
    inputs.push_back(stagerun::random_bytes(rng, n));
  for (int k = 0; k < 12; ++k) inputs.push_back(stagerun::random_bytes(rng, rng() % 10001));
  const auto want = stagerun::oracle("b64enc", inputs);
  std::vector<std::string> ours;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string& in = inputs[k];
    if (in.size() <= 200) {
      expect_every_split(Base64EncodeStage, &BREAKS, in, want[k]);
      expect_every_split(Base64DecodeStage, nullptr, want[k], in);
    }
    for (int trial = 0; trial < 3; ++trial) {
      auto enc = run_pieces(Base64EncodeStage, &BREAKS, in, stagerun::random_pieces(rng, in.size(), 700));
      ASSERT_EQ(enc.rc, 0);
      ASSERT_EQ(enc.out, want[k]) << "size " << in.size();
      auto dec = run_pieces(Base64DecodeStage, nullptr, enc.out, stagerun::random_pieces(rng, enc.out.size(), 700),
                            4096, 512);
      ASSERT_EQ(dec.rc, 0);
      ASSERT_EQ(dec.out, in) << "size " << in.size();
    }
    ours.push_back(run_whole(Base64EncodeStage, &NO_BREAKS, in).out);
  }
  const auto back = stagerun::oracle("b64dec", ours);
  for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(back[k], inputs[k]) << k;
}

// Decoder rows: white space anywhere, padding, and the errors, each coming
// after what was decoded before it, whatever the split.
TEST(Base64, DecoderRows) {
  struct Row {
    const char* in;
    std::string out;
    QmRc rc;
  };
  const std::vector<Row> rows = {
      {"Zm9v\r\nYm Fy", "foobar", 0},
      {"Z\tm\r\n9 v", "foo", 0},
      {"QU==", "A", 0},
      {"QUI=", "AB", 0},
      {"Zm9v=YmFy", "foobar", 0},  // a lone "=" between groups
      {"QU==Zm9v", "Afoo", 0},
      {"  \r\n", "", 0},
      {"QU", "", CX_ATTACHMENT_CONVERT_ERROR},
      {"Zm9vQU", "foo", CX_ATTACHMENT_CONVERT_ERROR},
      {"Zm9vQ===", "foo", CX_ATTACHMENT_CONVERT_ERROR},
      {"Zm9v\x80", "foo", CX_ATTACHMENT_CONVERT_ERROR},
      {"Zm9vYm\xff", "foo", CX_ATTACHMENT_CONVERT_ERROR},
      {"Zm9v*Zm9v", "foo", CX_ATTACHMENT_CONVERT_ERROR},
  };
  for (const auto& row : rows) expect_every_split(Base64DecodeStage, nullptr, row.in, row.out, row.rc);
}

// The encoder never writes past its room: with breaks a line needs 78 bytes,
// without 76 (77 left after one line once wrote one byte too many).
TEST(Base64, RoomOf77Then78) {
  const std::string in(114, 'q');
  for (uint16_t breaks : {uint16_t{1}, uint16_t{0}}) {
    const unsigned line = breaks ? 78 : 76;
    for (unsigned cap : {line - 1, line, 2 * line - 1, 2 * line}) {
      std::vector<unsigned char> out(cap + 16, 0xAA);
      CxeStage st{};
      st.state = CXE_STAGE_RUNNING;
      st.data = &breaks;
      uint16_t avail = static_cast<uint16_t>(in.size()), room = static_cast<uint16_t>(cap);
      ASSERT_EQ(
          Base64EncodeStage(reinterpret_cast<const unsigned char*>(in.data()), &avail, out.data(), &room, &st), 0);
      EXPECT_EQ(room, cap / line * line) << "room " << cap;
      EXPECT_EQ(avail, in.size() - cap / line * 57) << "room " << cap;
      for (size_t k = cap; k < out.size(); ++k) ASSERT_EQ(out[k], 0xAA) << "wrote past room " << cap;
    }
  }
  // Through the pipeline an output buffer of exactly one line is enough.
  std::mt19937 rng(78);
  const std::string data = stagerun::random_bytes(rng, 3000);
  const auto want = stagerun::oracle("b64enc", {data});
  EXPECT_EQ(run_whole(Base64EncodeStage, &BREAKS, data, 4096, 78).out, want[0]);
}

QpEncodeWords QP_PLAIN{0, 0}, QP_SPECIALS{1, 0}, QP_FINAL{0, 1};

TEST(QuotedPrintable, EncoderEdgeCases) {
  struct Row {
    std::string in;
    QpEncodeWords* words;
    std::string out;
  };
  const std::string x70(70, 'x'), y10(10, 'y');
  const std::vector<Row> rows = {
      {"a \r\n", &QP_PLAIN, "a=20\r\n"},
      {"a\t\r\nb", &QP_PLAIN, "a=09\r\nb"},
      {"a=b", &QP_PLAIN, "a=3Db"},
      {"a\nb", &QP_PLAIN, "a=0Ab"},
      {"a\rb", &QP_PLAIN, "a=0Db"},
      {"a\r", &QP_PLAIN, "a\r\n"},
      {"a b", &QP_PLAIN, "a b"},
      {"caf\xe9\x01", &QP_PLAIN, "caf=E9=01"},
      {"end ", &QP_PLAIN, "end=20"},
      {"end \r", &QP_PLAIN, "end=20\r\n"},
      {"line", &QP_FINAL, "line\r\n"},
      {"line\r\n", &QP_FINAL, "line\r\n"},
      {"", &QP_FINAL, ""},
      {std::string(200, 'L'), &QP_PLAIN,
       std::string(75, 'L') + "=\r\n" + std::string(75, 'L') + "=\r\n" + std::string(50, 'L')},
      {x70 + " " + y10, &QP_PLAIN, x70 + " =\r\n" + y10},
      {std::string(74, 'z') + "=", &QP_PLAIN, std::string(74, 'z') + "=\r\n=3D"},
      {"'`", &QP_SPECIALS, "=27`"},
      {"'`", &QP_PLAIN, "'`"},
      {"!\"#$'@[\\]^{|}~", &QP_SPECIALS, "=21=22=23=24=27=40=5B=5C=5D=5E=7B=7C=7D=7E"},
      {"!\"#$'@[\\]^{|}~`", &QP_PLAIN, "!\"#$'@[\\]^{|}~`"},
  };
  for (const auto& row : rows) expect_every_split(QpEncodeStage, row.words, row.in, row.out);
}

TEST(QuotedPrintable, DecoderEdgeCases) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"=4a=4A", "JJ"},
      {"a=\r\nb", "ab"},
      {"a= \t\r\nb", "ab"},
      {"=G1", "=G1"},
      {"=4", "=4"},
      {"a  \r\nb", "a\r\nb"},
      {"a \t\nb", "a\nb"},
      {"a b", "a b"},
      {"tail  ", "tail  "},
      {"a=", "a="},
      {"a= b", "a= b"},
      {"=\r", "=\r"},
      {"x=3D=20y\r\n", "x= y\r\n"},
  };
  for (const auto& [in, out] : rows) expect_every_split(QpDecodeStage, nullptr, in, out);
}

// Text of lines of 0 to 120 characters with blanks, TABs, "=" and 8-bit bytes.
std::string random_text(std::mt19937& rng, size_t lines) {
  static const char pool[] = "abcdefghij KLMNOP\t=.,!'`~\xe9\xfc\x80";
  std::string s;
  for (size_t l = 0; l < lines; ++l) {
    size_t n = rng() % 121;
    for (size_t k = 0; k < n; ++k) s += pool[rng() % (sizeof pool - 1)];
    if (rng() % 4 == 0) s += ' ';
    s += (rng() % 10 == 0) ? "\n" : "\r\n";
  }
  return s;
}

// What every encoding must hold: lines of at most 76 characters of allowed
// bytes, no blank before a line end or at the end.
void expect_well_formed(const std::string& enc) {
  size_t start = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n", start);
    const std::string line = enc.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ASSERT_LE(line.size(), 76u) << shown(line);
    for (unsigned char c : line) {
      ASSERT_TRUE((c >= 33 && c <= 126) || c == ' ' || c == '\t') << shown(line);
    }
    ASSERT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << shown(line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

TEST(QuotedPrintable, OurEncodingDecodesWithPython) {
  std::mt19937 rng(2045);
  std::vector<std::string> inputs;
  for (int k = 0; k < 8; ++k) inputs.push_back(random_text(rng, 1 + rng() % 60));
  for (size_t n : {0, 1, 75, 76, 77, 300, 5000}) inputs.push_back(stagerun::random_bytes(rng, n));
  inputs.push_back(std::string(300, ' '));
  inputs.push_back(std::string(300, '='));
  std::vector<std::string> encoded;
  for (const auto& in : inputs) {
    for (QpEncodeWords* w : {&QP_PLAIN, &QP_SPECIALS}) {
      const std::string whole = run_whole(QpEncodeStage, w, in).out;
      expect_well_formed(whole);
      encoded.push_back(whole);
      if (in.size() <= 160) expect_every_split(QpEncodeStage, w, in, whole);
      auto piecewise = run_pieces(QpEncodeStage, w, in, stagerun::random_pieces(rng, in.size(), 300), 1024, 200);
      ASSERT_EQ(piecewise.out, whole);
      ASSERT_EQ(run_whole(QpDecodeStage, nullptr, whole).out, in);
    }
  }
  const auto back = stagerun::oracle("qpdec", encoded);
  for (size_t k = 0; k < encoded.size(); ++k) EXPECT_EQ(back[k], inputs[k / 2]) << k;
}

TEST(QuotedPrintable, PythonEncodingDecodesWithOurs) {
  std::mt19937 rng(1521);
  std::vector<std::string> inputs;
  for (int k = 0; k < 8; ++k) {
    std::string t = random_text(rng, 1 + rng() % 40);
    std::string lf;
    for (char c : t)
      if (c != '\r') lf += c;
    inputs.push_back(lf);
  }
  inputs.push_back(stagerun::random_bytes(rng, 2000));
  const auto enc = stagerun::oracle("qpenc", inputs);
  auto crlf = [](const std::string& s) {
    std::string o;
    for (char c : s) o += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return o;
  };
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string coded = crlf(enc[k]);
    auto dec = run_pieces(QpDecodeStage, nullptr, coded, stagerun::random_pieces(rng, coded.size(), 90), 512, 64);
    EXPECT_EQ(dec.out, crlf(inputs[k])) << k;
    if (coded.size() <= 200) expect_every_split(QpDecodeStage, nullptr, coded, crlf(inputs[k]));
  }
}

// Before the end of the input a call hands on whole lines only.
TEST(QuotedPrintable, OnlyWholeLinesLeaveACall) {
  std::mt19937 rng(76);
  const std::string text = random_text(rng, 30) + std::string(400, 'w');
  for (size_t len = 0; len <= text.size(); len += 7) {
    std::vector<unsigned char> out(4096);
    CxeStage st{};
    st.state = CXE_STAGE_RUNNING;
    st.data = &QP_PLAIN;
    uint16_t avail = static_cast<uint16_t>(len), room = 4096;
    ASSERT_EQ(QpEncodeStage(reinterpret_cast<const unsigned char*>(text.data()), &avail, out.data(), &room, &st),
              0);
    const std::string got(reinterpret_cast<char*>(out.data()), room);
    if (!got.empty()) {
      ASSERT_EQ(got.substr(got.size() - 2), "\r\n") << len;
    }
  }
}

}  // namespace
