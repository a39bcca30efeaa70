// The positional formatter: every directive letter, widths and alignment,
// literal '%' forms, the ten-directive limit and cutting at the buffer size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/format.h"
#include "engine/result.h"

namespace {

// Runs the positional formatter and compares its text with fixed strings and, where the two agree,
// with snprintf. A directive is a percent sign, an optional sign and width, a letter, and a digit
// naming the argument, so arguments can be used in any order. The fmt helper serves the cases that
// must succeed within 512 bytes; tests of error codes and small buffers call CxeSprintf directly.
// Truncation is no error: the call still answers 0 and the text stays terminated.
template <class... T>
std::string fmt(const char* format, const T&... a) {
  char out[512];
  QmRc rc = CxeSprintf(std::span<char>(out), format, a...);
  EXPECT_EQ(rc, 0) << format;
  return out;
}

// A plus sign aligns right, while a minus or no sign aligns left. Width is a minimum for numbers,
// so 12345 in width 2 stays whole, but text is also cut to it: width 3 keeps "abc" of "abcdef" on
// the left and "def" on the right. Right-aligned hex is padded with zeros, decimals with spaces.
TEST(Format, EdgeCasesOfTheDirectives) {
  // The third character has no counterpart in the output and is dropped before the width applies,
  // so width 2 aligned right gives "bc".
  const uint16_t h[] = {'a', 'b', 0x1263, 0};
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%2k0 %s1", 7, "abc"), "7  abc"},
      {fmt("%2k0 %s1", 12, "abc"), "12 abc"},
      {fmt("%+4x0", 0x1F), "001F"},
      {fmt("%4x0", 0x1F), "1F  "},
      {fmt("%-4x0", 0x1F), "1F  "},
      {fmt("%+4d0", -5), "  -5"},
      {fmt("%4d0", -5), "-5  "},
      {fmt("%2d0", 12345), "12345"},
      {fmt("%+3s0", "abcdef"), "def"},
      {fmt("%3s0", "abcdef"), "abc"},
      {fmt("%+5s0", "ab"), "   ab"},
      {fmt("%5s0", "ab"), "ab   "},
      {fmt("%0s0|", "ab"), "|"},
      {fmt("%s1-%s0", "first", "second"), "second-first"},
      {fmt("a%n0b%q1c%d2", 1, 2, 3), "abc3"},
      {fmt("%t0", 3723), "01:02:03"},
      {fmt("%+10t0", 3723 + 86400 * 3), "  01:02:03"},
      {fmt("%10t0|", 3723), "01:02:03  |"},
      {fmt("%z0 %j1 %c2 %b3", 0x1AB, 300, 'Q', 0xFF), "AB 44 Q -1"},
      {fmt("%x0 %k1 %w2", 0x12345, 70000, 0xFFFE), "2345 4464 -2"},
      {fmt("%y0 %m1 %r2 %d3", 0xDEADBEEFu, 4000000000u, 0x8209, -2147483647 - 1),
       "DEADBEEF 4000000000 33289 -2147483648"},
      {fmt("%x0", 0), "0"},
      {fmt("%p0", CxeText16{h}), "abc"},
      {fmt("%+2p0", CxeText16{h}), "bc"},
      {fmt("%s0", static_cast<const char*>(nullptr)), ""},
      {fmt("100%", 1), "100%"},
      {fmt("%d", 1), "%d"},
      {fmt("%v0", 1), "%v0"},
      {fmt("%%d0", 9), "%9"},
      {fmt("%+x", 1), "%+x"},
      {fmt("%5", 1), "%5"},
      {fmt("no directive"), "no directive"},
      {fmt("%c0", 0), ""},
  };
  // The letters z, j and b keep 8 bits, so 300 prints as 44 and 0xFF as -1; x, k and w keep 16, so
  // 70000 prints as 4464. Time drops whole days: 3723 seconds plus three days is still 01:02:03.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, WidthsAgreeWithSnprintf) {
  struct Case {
    const char* ours;
    const char* libc;
    int value;
  } cases[] = {
      {"%6d0", "%-6d", -42},    {"%+6d0", "%6d", -42},   {"%+6k0", "%6d", 42},   {"%6k0", "%-6d", 42},
      {"%+6x0", "%06X", 0xBEE}, {"%6x0", "%-6X", 0xBEE}, {"%1d0", "%1d", 12345}, {"%+1m0", "%1u", 7},
  };
  // The alignment signs are opposite: a plus here matches snprintf's default, and no sign matches
  // its minus.
  for (const auto& c : cases) {
    char ours[64], libc[64];
    ASSERT_EQ(CxeSprintf(std::span<char>(ours), c.ours, c.value), 0);
    std::snprintf(libc, sizeof libc, c.libc, c.value);
    EXPECT_STREQ(ours, libc) << c.ours;
  }
  const char* texts[] = {"", "ab", "abcdef"};
  for (const char* t : texts) {
    char ours[64], libc[64];
    ASSERT_EQ(CxeSprintf(std::span<char>(ours), "%+5s0", t), 0);
    std::snprintf(libc, sizeof libc, "%5.5s", t);
    // Right alignment keeps the last characters where snprintf keeps the first.
    if (std::strlen(t) <= 5) {
      EXPECT_STREQ(ours, libc) << t;
    }
    ASSERT_EQ(CxeSprintf(std::span<char>(ours), "%5s0", t), 0);
    std::snprintf(libc, sizeof libc, "%-5.5s", t);
    EXPECT_STREQ(ours, libc) << t;
  }
}

TEST(Format, TenDirectivesAndThenAPercentLeaveTheFormatUnchanged) {
  char out[128];
  const char* ten = "%d0%d1%d2%d3%d4%d5%d6%d7%d8%d9";
  EXPECT_EQ(CxeSprintf(std::span<char>(out), ten, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9), 0);
  EXPECT_STREQ(out, "0123456789");
  // The last percent sign is followed by nothing, yet it counts as an eleventh. The call then
  // returns the error with the whole format copied as it stands, so not even the first ten are
  // replaced.
  std::string eleven = std::string(ten) + " 100%";
  EXPECT_EQ(CxeSprintf(std::span<char>(out), eleven.c_str(), 0, 1, 2, 3, 4, 5, 6, 7, 8, 9), CXE_FORMAT_TOO_MANY);
  EXPECT_EQ(std::string(out), eleven);
}

TEST(Format, OutputIsCutAtItsSizeNeverOverflowed) {
  struct Case {
    size_t size;
    const char* format;
    const char* want;
  } cases[] = {
      {1, "%s1", ""}, {4, "%s1", "abc"}, {4, "x%+9k0", "x  "}, {6, "%2k0 %s1", "7  ab"}, {3, "literal", "li"},
  };
  for (const auto& c : cases) {
    // The array is larger than any size in the table, so the '#' just behind the given span shows
    // an overrun. The size includes the terminator: size 4 leaves three characters, and "x%+9k0"
    // loses its 7 behind the padding.
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(CxeSprintf(std::span<char>(out, c.size), c.format, 7, "abcdef"), 0);
    EXPECT_STREQ(out, c.want) << c.format;
    EXPECT_EQ(out[c.size], '#') << "wrote past the buffer for " << c.format;
  }
  // A huge width fills only what the buffer holds.
  char big[512];
  EXPECT_EQ(CxeSprintf(std::span<char>(big), "%99999s0", "a"), 0);
  EXPECT_EQ(std::strlen(big), 511u);
}

// An argument that is absent or of the wrong kind reads as 0 for a number and as empty for text;
// the number 5 given to an s directive is not taken for a pointer.
TEST(Format, MissingArgumentsPrintNothingOfTheirKind) {
  EXPECT_EQ(fmt("[%s0][%d1]", "x"), "[x][0]");
  EXPECT_EQ(fmt("[%s0]", 5), "[]");
}

TEST(Format, CopyText) {
  char out[4];
  EXPECT_EQ(CxeCopyText("abcdef", std::span<char>(out)), 0);
  EXPECT_STREQ(out, "abc");
  // An empty span has no room even for the terminator, so this is an error, while cutting "abcdef"
  // to "abc" is not.
  EXPECT_EQ(CxeCopyText("x", std::span<char>()), QM_NO_MEMORY);
  // A null source counts as empty text and must still overwrite the "abc" left from the first
  // call.
  EXPECT_EQ(CxeCopyText(nullptr, std::span<char>(out)), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
