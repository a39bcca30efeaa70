// The line stages: uuencoding read back by sharutils uudecode and
// binascii.a2b_uu, dot-stuffing against smtplib.quotedata, list folding read
// by python3's email, word wrap of host text kept whole at every split, and
// the line-end and filter stages as tables of cases.
#include "inetconv/linestages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "inetconv/stage_run.h"

namespace {

using stagerun::run_pieces;
using stagerun::run_whole;
using stagerun::shown;

// Repeats the run once per cut position, with both ends of the input included, so a stage that
// forgets half a line end or half a function between calls fails here. The same data pointer goes
// into all the runs without a reset; a stage that counts in its data needs a loop of its own with
// fresh state, as the first FoldList test has.
void expect_every_split(CxeStageHandler h, void* data, const std::string& input, const std::string& want) {
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    auto r = run_pieces(h, data, input, {cut});
    ASSERT_EQ(r.rc, 0) << "cut " << cut << " of " << shown(input);
    ASSERT_EQ(r.out, want) << "cut " << cut << " of " << shown(input);
  }
}

// The mode is octal and comes out as the 644 of the begin line. Name and mode together fix that
// line at 20 characters plus CR LF, and the offset 22 used in the tests rests on this.
UuencodeHeader uu_header(bool dot_stuff) {
  UuencodeHeader h{};
  h.mode = 0644;
  std::snprintf(h.name, sizeof h.name, "%s", "report.bin");
  h.dotStuff = dot_stuff ? 1 : 0;
  return h;
}

// An empty input never reaches a stage through the pump; the stage's own
// answer to its end is the begin line and the trailer.
std::string uu_encode_empty(UuencodeHeader* h) {
  // The stage is called by hand in the two states that matter here: a new stage, then one whose
  // input has ended.
  CxeStage st{};
  st.data = h;
  st.state = CXE_STAGE_NEW;
  unsigned char out[256] = {};
  // avail stays 0, so the output buffer can double as the input pointer. room goes in as the space
  // available and comes back as the bytes written, which is why it is set again before the second
  // call.
  uint16_t avail = 0, room = sizeof out;
  EXPECT_EQ(UuencodeStage(out, &avail, out, &room, &st), 0);
  std::string first(reinterpret_cast<char*>(out), room);
  st.state = CXE_STAGE_INPUT_ENDED;
  room = sizeof out;
  EXPECT_EQ(UuencodeStage(out, &avail, out, &room, &st), 0);
  return first + std::string(reinterpret_cast<char*>(out), room);
}

TEST(Uuencode, DecodesWithUudecodeAndBinascii) {
  std::mt19937 rng(644);
  std::vector<std::string> inputs, encoded;
  // The sizes sit on the edges of the format: nothing, a single byte, 14 bytes (the length
  // character is then a dot), exactly one full line of 45, and one byte more.
  for (size_t n : {0, 1, 14, 45, 46, 1000, 100000}) inputs.push_back(stagerun::random_bytes(rng, n));
  for (const auto& in : inputs) {
    auto h = uu_header(false);
    std::string enc;
    if (in.empty()) {
      enc = uu_encode_empty(&h);
    } else {
      enc = run_pieces(UuencodeStage, &h, in, stagerun::random_pieces(rng, in.size(), 3000)).out;
      // Trying all cuts encodes the input size + 1 times, so this is kept to the short inputs; the
      // long ones get random pieces instead.
      if (in.size() <= 46) expect_every_split(UuencodeStage, &h, in, enc);
    }
    ASSERT_EQ(enc.substr(0, 20), "begin 644 report.bin") << shown(enc.substr(0, 30));
    ASSERT_EQ(enc.substr(enc.size() - 8), "`\r\nend\r\n");
    encoded.push_back(enc);
  }
  EXPECT_EQ(encoded[0], "begin 644 report.bin\r\n`\r\nend\r\n");
  // The length character is 32 plus the byte count: 32 + 45 = 77, an "M". It stands at offset 22,
  // right after the begin line and its CR LF.
  EXPECT_EQ(encoded[3].substr(22, 1), "M") << "45 bytes make one full line";
  // A full line takes 1 length character, 60 for the 45 bytes and 2 for CR LF, 63 in all. The
  // second line therefore starts at 22 + 63 = 85, and its length character is 32 + 1 = 33, an "!".
  EXPECT_EQ(encoded[4].substr(22 + 63, 1), "!") << "the 46th byte makes a line of one";
  const auto by_lines = stagerun::oracle("uu_lines", encoded);
  const auto by_uudecode = stagerun::oracle("uudecode", encoded);
  for (size_t k = 0; k < inputs.size(); ++k) {
    EXPECT_EQ(by_lines[k], inputs[k]) << inputs[k].size();
    EXPECT_EQ(by_uudecode[k], inputs[k]) << inputs[k].size();
  }
}

TEST(Uuencode, OneTrailerWhateverTheRoom) {
  std::mt19937 rng(90);
  const std::string in = stagerun::random_bytes(rng, 5000);
  auto ref_h = uu_header(false);
  const std::string want = run_whole(UuencodeStage, &ref_h, in).out;
  // 5000 bytes make 111 full lines and one of 5, so over this range of rooms the output fills up
  // at many different points, the trailer among them. The bytes joined from all calls must not
  // depend on where that happens.
  for (uint16_t out_size = 90; out_size <= 200; ++out_size) {
    auto h = uu_header(false);
    auto r = run_whole(UuencodeStage, &h, in, 4096, out_size);
    ASSERT_EQ(r.rc, 0) << out_size;
    ASSERT_EQ(r.out, want) << "room " << out_size;
  }
  // The first match must already be the one that ends the text, 7 characters from its end. Encoded
  // data has no lowercase letters, so it cannot contain "end" by chance.
  EXPECT_EQ(want.find("\r\nend\r\n"), want.size() - 7);
  EXPECT_EQ(want.find("`\r\nend"), want.rfind("`\r\nend"));
}

// 32 + 14 = 46 is the code of ".", so a line of 14 bytes starts with a dot without any dot in the
// data. Taking one dot out of the stuffed text must give the plain text back, which shows that
// nothing else changed.
TEST(Uuencode, DotStuffingDoublesTheDotOfA14ByteLine) {
  const std::string in(14, 'x');
  auto plain = uu_header(false), stuffed = uu_header(true);
  const std::string p = run_whole(UuencodeStage, &plain, in).out;
  const std::string s = run_whole(UuencodeStage, &stuffed, in).out;
  const size_t line = p.find("\r\n") + 2;
  EXPECT_EQ(p.substr(line, 1), ".");
  EXPECT_EQ(s.substr(line, 2), "..");
  EXPECT_EQ(s.substr(0, line) + s.substr(line + 1), p);
}

// Oracle: smtplib.quotedata on CR LF texts, the first line "." included.
TEST(DotStuff, EqualsSmtplibQuotedata) {
  std::mt19937 rng(821);
  std::vector<std::string> inputs = {".\r\n", ".", "..\r\n.\r\n", "a\r\n.b\r\n", "\r\n.\r\n", "x"};
  for (int k = 0; k < 10; ++k) {
    std::string t;
    const size_t lines = 1 + rng() % 300;
    for (size_t l = 0; l < lines; ++l) {
      // Kinds 2 and 3 add no dots. The run of letters may be empty, so kind 0 can yield a line of
      // a single dot, the one that would end an SMTP message if it were not doubled.
      const int kind = static_cast<int>(rng() % 4);
      if (kind == 0) t += ".";
      if (kind == 1) t += "..x";
      t += std::string(rng() % 90, static_cast<char>('a' + rng() % 26));
      t += "\r\n";
    }
    inputs.push_back(t);
  }
  const auto want = stagerun::oracle("dotstuff", inputs);
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (inputs[k].size() <= 300) expect_every_split(DotStuffStage, nullptr, inputs[k], want[k]);
    // Rooms of 3 and 17 bytes stop the stage in the middle of lines, so a dot that needs doubling
    // also meets a nearly full output.
    for (uint16_t out_size : {uint16_t{4096}, uint16_t{3}, uint16_t{17}}) {
      auto r = run_pieces(DotStuffStage, nullptr, inputs[k], stagerun::random_pieces(rng, inputs[k].size(), 200),
                          512, out_size);
      ASSERT_EQ(r.out, want[k]) << k << " out " << out_size;
    }
  }
  // A lone CR does not start a new line for this stage, so the first dot stays single. The
  // expected text is written out by hand because quotedata would turn that CR into CR LF and
  // double the dot after it.
  expect_every_split(DotStuffStage, nullptr, "a\r.b\r\n.c", "a\r.b\r\n..c");
}

TEST(LineEnds, CrlfStageRows) {
  // CR LF and LF CR each count as one line end, while two equal characters count as two. In
  // "a\r\n\rb" the first pair is used up, so the last CR is a line end of its own. The cut between
  // the two characters of a pair must not yield a second line end.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\n\rb", "a\r\nb"},
      {"a\r\rb", "a\r\n\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"\r", "\r\n"},
      {"\n", "\r\n"},
      {"a\r\n\rb", "a\r\n\r\nb"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) expect_every_split(CrlfStage, nullptr, in, out);
}

// column is where the output line already stands when the stage starts: 4 leaves space for a "To:
// " written earlier. The separator ends an item in the input and is replaced in the output by a
// blank or a fold.
FoldListState fold_state(uint32_t column, bool final_eol) {
  FoldListState f{};
  f.column = column;
  f.finalLineEnd = final_eol ? 1 : 0;
  f.separator = '\r';
  return f;
}

TEST(FoldList, ItemsFoldBeforeColumn70) {
  const std::string a(30, 'a'), b(30, 'b'), c(30, 'c');
  const std::string in = a + "\r" + b + "\r" + c + "\r";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    // From column 4 the first item ends at 34 and the second, after a blank, at 65. The third
    // would reach 96, so CR LF and a TAB replace the blank before it. The state is built anew for
    // each cut so that no run starts from another's column.
    auto f = fold_state(4, true);
    auto r = run_pieces(FoldListStage, &f, in, {cut});
    ASSERT_EQ(r.out, a + " " + b + "\r\n\t" + c + "\r\n") << cut;
  }
  auto at_zero = fold_state(0, false);
  EXPECT_EQ(run_whole(FoldListStage, &at_zero, "x\ry").out, "x y") << "the last item needs no separator";
}

// What a mail reader makes of the folded To field: the item list.
TEST(FoldList, PythonEmailUnfoldsToTheItems) {
  std::mt19937 rng(2822);
  std::vector<std::string> inputs, items_text;
  for (int k = 0; k < 10; ++k) {
    const size_t count = 1 + rng() % 30;
    std::string in, want;
    for (size_t i = 0; i < count; ++i) {
      std::string addr =
          "user" + std::to_string(rng() % 100000) + "@" + std::string(1 + rng() % 40, 'h') + ".example";
      in += addr + (i + 1 < count ? ",\r" : "\r");
      want += (i ? "\n" : "") + addr;
    }
    auto f = fold_state(4, false);
    auto r = run_pieces(FoldListStage, &f, in, stagerun::random_pieces(rng, in.size(), 50), 4096, 120);
    inputs.push_back(r.out);
    items_text.push_back(want);
    size_t start = 0;
    // Measures the lines that a fold ends. The first is counted 4 columns longer because the field
    // name before it is not part of the output.
    for (size_t e; (e = r.out.find("\r\n", start)) != std::string::npos; start = e + 2)
      EXPECT_LE(e - start + (start ? 0 : 4), 70u + 48u) << "a line past the fold column by more than one item";
  }
  const auto got = stagerun::oracle("to_addresses", inputs);
  for (size_t k = 0; k < inputs.size(); ++k) EXPECT_EQ(got[k], items_text[k]) << shown(inputs[k]);
}

// The stage takes its width through an untyped pointer, so the number needs an address. The Wrap
// tests share this variable and rely on its staying 10.
uint16_t WIDTH10 = 10;

std::string host(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(Wrap, Rows) {
  const std::string eol(1, static_cast<char>(CX_HOST_HARD_EOL));
  const std::string ext = host({0xF0, 'a', 3, 0xF0});  // one character of set 3
  // A break replaces the blank with a hard line end, one byte for one, and a word without blanks
  // is left whole even past the width. The four bytes of ext count as one column: 8 + 2 gives
  // exactly 10 and stays, a third makes 11 and moves the break to the blank.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"abcdefgh ijklmnop", "abcdefgh" + eol + "ijklmnop"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},
      {"aaaa bbbb cccc dddd", "aaaa bbbb" + eol + "cccc dddd"},
      {"abcdefgh" + host({0xBA}) + "ijkl", "abcdefgh" + eol + "ijkl"},  // a soft space
      {"ab" + host({0xCD}) + "cd", "ab cd"},                            // a soft hyphen shows as a blank
      {"abcdefgh" + eol + "ij klmnop", "abcdefgh" + eol + "ij klmnop"},
      {"abcdefg " + ext + ext, "abcdefg " + ext + ext},  // ten columns
      {"abcdefg " + ext + ext + ext, "abcdefg" + eol + ext + ext + ext},
  };
  for (const auto& [in, out] : rows) expect_every_split(WrapStage, &WIDTH10, in, out);
  // Width 0 turns wrapping off and the text passes through unchanged.
  uint16_t off = 0;
  expect_every_split(WrapStage, &off, "abcdefgh ijklmnop", "abcdefgh ijklmnop");
  // After a wrap the new line is measured from its start: the tab function
  // moves "bb" to column 8, so "c de" still fits 12 columns.
  uint16_t width12 = 12;
  const std::string tab = host({0xE0, 0, 4, 0, 0xE0});
  expect_every_split(WrapStage, &width12, "aaaaaa bb" + tab + "c de", "aaaaaa" + eol + "bb" + tab + "c de");
}

// Random host text with functions of every form: the same at every split,
// each function whole and in place, only blanks changed.
TEST(Wrap, MultiByteFunctionsStayWholeAtEverySplit) {
  std::mt19937 rng(512);
  // The 7 is a two-byte length, low byte first, and counts the whole function with both 0xD4
  // bytes.
  const std::string var = host({0xD4, 0xAA, 7, 0, 1, 2, 0xD4});  // a variable-length function of 7
  const std::string ext = host({0xF0, 'q', 5, 0xF0});
  const std::string fixed = host({0xF3, 9, 0xF3});
  const std::string tab = host({0xE0, 0, 4, 0, 0xE0});
  // No function here contains a blank or 0xBA, so a changed byte inside one fails the check below.
  // 0xCD is left out because the stage turns it into a blank, which that check does not allow.
  const std::vector<std::string> parts = {"word", " ", "ab",         var,          ext,
                                          fixed,  tab, host({0xBA}), host({0xCC}), "x"};
  for (int k = 0; k < 20; ++k) {
    std::string text;
    const size_t n = 5 + rng() % 40;
    for (size_t i = 0; i < n; ++i) text += parts[rng() % parts.size()];
    const std::string whole = run_whole(WrapStage, &WIDTH10, text).out;
    // Replacements are one byte for one, so equal sizes let the loop compare input and output at
    // the same index.
    ASSERT_EQ(whole.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (whole[i] == text[i]) continue;
      ASSERT_TRUE(whole[i] == ' ' || whole[i] == static_cast<char>(CX_HOST_HARD_EOL)) << i;
      ASSERT_TRUE(text[i] == ' ' || static_cast<unsigned char>(text[i]) == 0xBA) << i;
    }
    expect_every_split(WrapStage, &WIDTH10, text, whole);
  }
}

// Malformed host text: a frame shorter than four bytes, a function cut off
// by the end, a bad closing byte. The stage ends, never past its input.
TEST(Wrap, MalformedHostTextEnds) {
  // The rows are shorter than the width of 10, so no wrapping interferes and the output must equal
  // the input byte for byte, even when the cut falls inside the broken function.
  const std::vector<std::string> rows = {
      host({'a', 0xD4, 0xAA, 2, 0, 0xD4, 'b'}),  // claims 2 bytes
      host({'a', 'b', 0xD4, 0xAA, 40, 0}),       // cut off
      host({'a', 0xF0, 'x', 3, 'y', 'b', 'c'}),  // bad closing byte
      host({0xD4}),
      host({'a', ' ', 0xF3, 9}),
  };
  for (const auto& in : rows) {
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      auto r = run_pieces(WrapStage, &WIDTH10, in, {cut});
      ASSERT_EQ(r.rc, 0) << shown(in);
      ASSERT_EQ(r.out, in) << shown(in) << " cut " << cut;
    }
  }
}

TEST(Filters, Rows) {
  struct Row {
    CxeStageHandler h;
    std::string in, out;
  };
  // The NUL row gives its length because the literal would otherwise end at the first NUL. For the
  // dot stage, a line of a single dot ends the text and what follows is dropped, after a bare LF
  // as well; a dot inside a line stays.
  const std::vector<Row> rows = {
      {StripCrStage, "a\r\nb\r\nc", "a\nb\nc"},
      {StripCrStage, "\r\r\n\r", "\n"},
      {StripNulStage, std::string("a\0b\0\0c", 6), "abc"},
      {SevenBitStage, "caf\xe9 \x80\x7f", "caf? ?\x7f"},
      {DotUnstuffStage, "..a\r\n.b\r\n..\r\n", ".a\r\n.b\r\n.\r\n"},
      {DotUnstuffStage, "x\r\n.\r\nafter\r\n", "x\r\n"},
      {DotUnstuffStage, "x\n.\n", "x\n"},
      {DotUnstuffStage, "a.\r\n..", "a.\r\n."},
  };
  for (const auto& row : rows) expect_every_split(row.h, nullptr, row.in, row.out);
}

TEST(Filters, StripCrHandsOnOneLineACall) {
  const std::string text = "one\r\ntwo\r\nthree";
  CxeStage st{};
  st.state = CXE_STAGE_RUNNING;
  unsigned char out[64];
  std::vector<std::string> calls;
  size_t at = 0;
  for (int k = 0; k < 5; ++k) {
    uint16_t avail = static_cast<uint16_t>(text.size() - at), room = sizeof out;
    // The third call finds "three" without a line end and hands on nothing, since more input could
    // follow. Once the input is marked as ended, the fourth call gives the rest out and the fifth
    // has nothing left.
    if (k == 3) st.state = CXE_STAGE_INPUT_ENDED;
    ASSERT_EQ(StripCrStage(reinterpret_cast<const unsigned char*>(text.data()) + at, &avail, out, &room, &st), 0);
    calls.emplace_back(reinterpret_cast<char*>(out), room);
    // avail comes back as the number of bytes not yet taken, so the next call starts that far from
    // the end.
    at = text.size() - avail;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"one\n", "two\n", "", "three", ""}));
  // A line that fills the input buffer goes on in pieces rather than stalling.
  const std::string longline(5000, 'z');
  EXPECT_EQ(run_whole(StripCrStage, nullptr, longline + "\r\n", 4096, 4096).out, longline + "\n");
}

}  // namespace
