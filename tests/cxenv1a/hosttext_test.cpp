// Host text: UTF-8 edges, host 8 <-> 16, the walker and the compares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"

namespace {

std::vector<uint16_t> units(std::initializer_list<uint16_t> u) {
  std::vector<uint16_t> v(u);
  v.push_back(0);
  return v;
}

const uint8_t* b8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.c_str()); }

class HostText : public ::testing::Test {
 protected:
  void SetUp() override { CxenvSetNativeLanguage(CX_LANG_US); }
};

TEST_F(HostText, Utf8ToHost16AndBackForAsciiAndLatin) {
  struct Case {
    const char* utf8;
    std::vector<uint16_t> host;
  } cases[] = {
      {"Smith", units({'S', 'm', 'i', 't', 'h'})},
      {"Müller", units({'M', 0x0147, 'l', 'l', 'e', 'r'})},
      {"Ærøskøbing", units({0x0124, 'r', 0x0151, 's', 'k', 0x0151, 'b', 'i', 'n', 'g'})},
      {"ß Á á Ÿ", units({0x0117, ' ', 0x011A, ' ', 0x011B, ' ', 0x014A})},
      {"Œuvre š", units({0x01A6, 'u', 'v', 'r', 'e', ' ', 0x01B1})},
      {"", units({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(CxHostFromUtf8(c.utf8), c.host);
    EXPECT_EQ(CxHostToUtf8(c.host.data()), c.utf8);
  }
}

TEST_F(HostText, Utf8ToHost8UsesExtendedCharacterForm) {
  const std::string h = CxHost8FromUtf8("aé\nb");
  EXPECT_EQ(h, std::string("a\xF0\x29\x01\xF0\xCC"
                           "b",
                           7));
  EXPECT_EQ(CxHost8ToUtf8(h), "aé\nb");
}

TEST_F(HostText, Utf8EdgeSubstitutesWhatHasNoHostCharacter) {
  // Thai has no host character; a broken sequence and an overlong
  // form are single bad bytes; a character beyond the BMP has no host home.
  EXPECT_EQ(CxHostFromUtf8("\xE0\xB8\x81"), units({'?'}));
  EXPECT_EQ(CxHostFromUtf8("a\xC3"), units({'a', '?'}));
  EXPECT_EQ(CxHostFromUtf8("\xC0\xAF"), units({'?', '?'}));
  EXPECT_EQ(CxHostFromUtf8("\xF0\x9F\x98\x80"), units({'?'}));
  // Set 2 is empty: its units print as '*'.
  EXPECT_EQ(CxHostToUtf8(units({0x0205, 'x'}).data()), "*x");
}

TEST_F(HostText, Host16To8To16IsIdentityForEveryUnit) {
  // In chunks: a 16-bit length cannot count the whole range at once.
  for (uint32_t start = 1; start <= 0xFFFF; start += 4096) {
    std::vector<uint16_t> chunk;
    for (uint32_t u = start; u < start + 4096 && u <= 0xFFFF; ++u) chunk.push_back(static_cast<uint16_t>(u));
    chunk.push_back(0);
    std::vector<uint8_t> b(4 * chunk.size() + 1);
    ASSERT_GT(QmWS6toS6(chunk.data(), b.data(), b.size()), 0);
    std::vector<uint16_t> r(2 * b.size());
    const uint16_t bytes = QmS6toWS6(b.data(), r.data(), 2 * r.size());
    ASSERT_EQ(bytes, 2 * (chunk.size() - 1)) << start;
    r.resize(chunk.size());
    EXPECT_EQ(r, chunk) << start;
  }
}

}  // namespace

namespace {

const std::string TAB_FN("\xE0\x11\x0C\x00\x00\x00\x00\x00\x00\x0C\x00\xE0", 12);

TEST(HostWalker, UnitLengthPerFunctionClass) {
  struct Case {
    std::string bytes;
    size_t len;          // HostUnitLen with exactly these bytes visible
    uint16_t func_size;  // QmS6FuncSize
  } cases[] = {
      {"A", 1, 1},
      {"\x80", 1, 1},
      {"\xCC", 1, 1},
      {TAB_FN, 12, 12},
      {std::string("\xD5\x00\x00\x00", 4), 1, 4},  // length 0: clamped, closing byte wrong
      {std::string("\xF0\x00\x01\xF0", 4), 4, 4},  // extended character holding a NUL
      {std::string("\xF2\x05\xF2", 3), 3, 3},      // attribute on
      {std::string("\xF1\x01\x02\xF1", 4), 4, 4},
      {std::string("\xF5\x01\xF5", 3), 3, 3},
      {std::string("\xF0\x41\x01\x41", 4), 1, 1},  // bad closing byte: skip the lead only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(HostUnitLen(p, c.bytes.size()), c.len);
    EXPECT_EQ(QmS6FuncSize(p), c.func_size);
  }
  // Truncated functions wait for more input instead of reading past the end.
  const uint8_t* tab = reinterpret_cast<const uint8_t*>(TAB_FN.data());
  EXPECT_EQ(HostUnitLen(tab, 11), 0u);
  EXPECT_EQ(HostUnitLen(tab, 3), 0u);
  EXPECT_EQ(HostUnitLen(tab, 0), 0u);
}

TEST(HostWalker, NulsInsideFunctionsAreNotTheEnd) {
  const std::string s = "A" + std::string("\xF0\x00\x01\xF0", 4) + TAB_FN + "B";
  EXPECT_EQ(QmS6StrLen(b8(s)), s.size());
  std::vector<uint8_t> dst(64, 0xEE);
  EXPECT_EQ(QmS6StrCopy(dst.data(), b8(s), dst.size()), s.size());
  EXPECT_EQ(std::memcmp(dst.data(), s.data(), s.size() + 1), 0);
  // A copy cut by the room ends at a unit boundary, terminated.
  EXPECT_EQ(QmS6StrCopy(dst.data(), b8(s), 8), 5u);
  EXPECT_EQ(dst[5], 0);
  std::vector<uint16_t> w(32);
  EXPECT_EQ(QmS6toWS6(b8(s), w.data(), 2 * w.size()), 8);
  EXPECT_EQ(w[0], 'A');
  EXPECT_EQ(w[1], 0x0100);
  EXPECT_EQ(w[2], 0x0009);  // the tab function
  EXPECT_EQ(w[3], 'B');
}

TEST(HostWalker, MalformedTextEndsEveryWalker) {
  // Exact-size buffers: a walker that reads past its length fails under ASan.
  const std::string inputs[] = {
      std::string("\xD0", 1),
      std::string("\xD0\x01\x00", 3),
      std::string("\xE0\x11\xFF\xFF", 4),
      std::string("\xF0\x41", 2),
      std::string("a\xF3\x01", 3),
      std::string("\xD7\x00\x00\x00\xD7\x00\x00\x00", 8),
      std::string("\xFF\xFF\xFF\xFF", 4),
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    std::vector<uint8_t> buf(in.begin(), in.end());
    (void)CxHost8ToUtf8(buf.data(), buf.size());
    size_t pos = 0, steps = 0;
    while (pos < buf.size() && ++steps < 100) {
      const size_t n = HostUnitLen(buf.data() + pos, buf.size() - pos);
      if (n == 0) break;
      pos += n;
    }
    EXPECT_LT(steps, 100u);
    char out[64];
    uint16_t len = static_cast<uint16_t>(buf.size()), room = sizeof out;
    ASSERT_EQ(Qmxlt6ToNative(buf.data(), &len, out, &room), QM_OK);
    EXPECT_LE(len, buf.size());
    EXPECT_LT(room, sizeof out);
  }
}

TEST_F(HostText, NativeToHostRulesAndRoom) {
  struct Case {
    std::string native;
    std::string host;
  } cases[] = {
      {"a\r\nb\nc\rd",
       "a\xCC"
       "b\xCC"
       "cd"},
      {"t\tx\fy", "t\tx\xC8y"},
      {"\xE9", std::string("\xF0\x29\x01\xF0", 4)},  // é
      {"\x85", "?"},                                 // C1: no host character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    uint8_t out[64];
    uint16_t len = CX_LEN_TO_NUL, room = sizeof out;
    ASSERT_EQ(QmxltNativeTo6(c.native.c_str(), &len, out, &room), QM_OK);
    EXPECT_EQ(len, c.native.size() + 1);  // the NUL is consumed
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), c.host);
    EXPECT_EQ(out[room], 0);
  }
  // Out of room: stops before a character that does not fit, terminated, 0.
  uint8_t out[6];
  uint16_t len = 3, room = sizeof out;
  ASSERT_EQ(QmxltNativeTo6("a\xE9\xE9", &len, out, &room), QM_OK);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(room, 5);
  EXPECT_EQ(out[5], 0);
}

TEST_F(HostText, HostToNativeRules) {
  const std::string host = std::string(
                               "a\xCC"
                               "b\x80"
                               "c\x82\xC8",
                               7) +
                           TAB_FN + std::string("\xF0\x00\x02\xF0\xF0\x29\x01\xF0", 8);
  char out[64];
  uint16_t len = static_cast<uint16_t>(host.size()), room = sizeof out;
  ASSERT_EQ(Qmxlt6ToNative(b8(host), &len, out, &room), QM_OK);
  EXPECT_EQ(std::string(out, room), "a\r\nb c-\f\t*\xE9");
  // Host 16-bit: the room bounds the output, cut at a character boundary.
  const std::vector<uint16_t> w = units({'x', 0x00CC, 'y'});
  uint16_t wlen = CX_LEN_TO_NUL, wroom = 3;
  ASSERT_EQ(QmxltW6ToNative(w.data(), &wlen, out, &wroom), QM_OK);
  EXPECT_EQ(std::string(out, wroom), "x");
  EXPECT_EQ(wlen, 2);
}

TEST_F(HostText, DoubleByteNativeText) {
  CxenvSetNativeLanguage(26);
  // 亜, half-width ｱ, a lone lead byte at the end.
  const char native[] = "\x88\x9F\xB1\x88";
  uint8_t out[32];
  uint16_t len = 4, room = sizeof out;
  ASSERT_EQ(QmxltNativeTo6(native, &len, out, &room), QM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), std::string("\xF0\x5E\x2B\xF0\xF0\x10\x0B\xF0?", 9));
  char back[32];
  uint16_t blen = room, broom = sizeof back;
  ASSERT_EQ(Qmxlt6ToNative(out, &blen, back, &broom), QM_OK);
  EXPECT_EQ(std::string(back, broom), "\x88\x9F\xB1?");
  // A language named by the call wins over the process one.
  CxenvSetNativeLanguage(CX_LANG_US);
  len = 2;
  room = sizeof out;
  ASSERT_EQ(QmxltLangTo6("\xB0\xA1", &len, out, &room, 27), QM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), room), std::string("\xF0\x5E\x5A\xF0", 4));
}

TEST_F(HostText, ComparesFoldCaseAndOrderByUnicode) {
  const std::string e_acute_cap = std::string("\xF0\x28\x01\xF0", 4);  // É
  const std::string e_acute = std::string("\xF0\x29\x01\xF0", 4);      // é
  struct Case {
    std::string a, b;
    int sign;
    uint16_t n;
  } cases[] = {
      {"Postmaster", "POSTMASTER", 0, 0},
      {"Caf" + e_acute, "CAF" + e_acute_cap, 0, 0},
      {"abc", "abd", -1, 0},
      {"abc", "ab", 1, 0},
      {"abcX", "ABCy", 0, 3},
      {"Z", e_acute, -1, 0},  // U+005A before U+00E9
      {"a\x80", "a\x81", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(QmS6Cmp_Hdl(b8(c.a), b8(c.b), c.n, c.n ? 2 : 0)), c.sign);
    EXPECT_EQ(sign(QmS6Cmpcoll_N(b8(c.a), b8(c.b), c.n, 7, c.n ? 2 : 0, 2)), c.sign);
    const std::vector<uint16_t> wa = CxHostFromUtf8(CxHost8ToUtf8(c.a));
    const std::vector<uint16_t> wb = CxHostFromUtf8(CxHost8ToUtf8(c.b));
    if (c.a.find('\x80') == std::string::npos) {
      EXPECT_EQ(sign(QmWS6Cmp_Hdl(wa.data(), wb.data(), c.n, 0)), c.sign);
      EXPECT_EQ(sign(QmS6Cmpcoll_N(wa.data(), wb.data(), c.n, 0, 0, 5)), c.sign);
    }
  }
  EXPECT_EQ(QmS6Cmpcoll_N("Caf\xE9", "CAF\xC9", 0, 0, 0, 7), 0);  // native text
}

TEST_F(HostText, UpperAndSearchStepByUnits) {
  std::string s("mail \xF0\x29\x01\xF0t \xF0\x01\x08\xF0", 15);  // é, α
  QmS6StrUpper(reinterpret_cast<uint8_t*>(s.data()));
  EXPECT_EQ(s, std::string("MAIL \xF0\x28\x01\xF0T \xF0\x00\x08\xF0", 15));
  // The needle's bytes occur inside a function but never at a unit start.
  const std::string hay = std::string("\xF0\x41\x01\xF0", 4) + "xAy";
  const uint8_t* hit = QmS6StrSearch(b8(hay), b8("a"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit - b8(hay), 5);
  EXPECT_EQ(QmS6StrSearch(b8(hay), b8("")), nullptr);
  EXPECT_EQ(QmS6StrSearch(b8("ab"), b8("abc")), nullptr);
}

TEST(HostLists, ElementListAndByteLengths) {
  const uint16_t list[] = {'a', 'b', 0, 'c', 0, 0};
  EXPECT_EQ(Qmes6StrLen(list), 10);
  EXPECT_EQ(QmWS6StrLen(list), 4);
  EXPECT_EQ(ws6Units(list), 2u);
  uint16_t dst[3];
  EXPECT_EQ(QmWS6StrCopy(dst, list, sizeof dst), 4);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(QmWS6StrCopy(dst, list, 4), 2);  // room for one unit and the terminator
}

TEST(HostNumbers, DigitsAndPadding) {
  char out[40];
  EXPECT_EQ(QmstrWordToStr(2026, out, 10, 0), 4);
  EXPECT_STREQ(out, "2026");
  EXPECT_EQ(QmstrWordToStr(-5, out, 10, 0), 2);
  EXPECT_STREQ(out, "-5");
  EXPECT_EQ(QmstrUWordToStr(0xAB, out, 16, 3), 3);
  EXPECT_STREQ(out, "0AB");
  EXPECT_EQ(QmstrUDWordToStr(0xDEADBEEF, out, 16, 8), 8);
  EXPECT_STREQ(out, "DEADBEEF");
  EXPECT_EQ(QmstrUDWordToStr(1, out, 2, 99), 32);  // width is capped
}

TEST(HostChu, OneCharacterBothWays) {
  CxenvSetNativeLanguage(CX_LANG_US);
  uint32_t cp = 0;
  EXPECT_EQ(QmChUConvert(CX_CHU_HOST16, 0x0129, CX_CHU_CODEPOINT, &cp, 32, 2), QM_OK);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(QmChUConvert(CX_CHU_HOST16, 0x0205, CX_CHU_CODEPOINT, &cp, 32, 2), CX_CHU_SUBSTITUTED);
  EXPECT_EQ(cp, static_cast<uint32_t>('*'));
  uint16_t h = 0;
  EXPECT_EQ(QmChUConvert(CX_CHU_CODEPOINT, 0x4E9C, CX_CHU_HOST16, &h, 2, 4), QM_OK);
  EXPECT_EQ(h, 0x2B5E);
  EXPECT_EQ(QmChUConvert(CX_CHU_CODEPOINT, 0x1F600, CX_CHU_HOST16, &h, 2, 4), CX_CHU_SUBSTITUTED);
  EXPECT_EQ(h, '?');
  EXPECT_EQ(QmChUConvert(CX_CHU_CODEPOINT, 'a', CX_CHU_HOST16, &h, 1, 4), CX_CHU_BAD_ARGUMENT);
}

TEST(HostConsole, ControlsNeverReachTheTerminalRaw) {
  CxenvSetNativeLanguage(CX_LANG_US);
  std::string out;
  EXPECT_EQ(CxConsoleFromNative("\x1B[2Jok\x07\x85\xE9\n\x7F", false, &out), 11u);
  EXPECT_EQ(out, "?[2Jok\x07?é\n?");
}

TEST(HostConsole, DoubleBytePairsKeepTheirColumns) {
  CxenvSetNativeLanguage(26);
  std::string out;
  // A pair split by an internal flush waits for its trail byte.
  EXPECT_EQ(CxConsoleFromNative("a\x88", true, &out), 1u);
  EXPECT_EQ(CxConsoleFromNative("\x88\x9F", true, &out), 2u);
  EXPECT_EQ(out, "a亜");
  out.clear();
  // Greek alpha of the Japanese page is narrow: a blank keeps two columns;
  // a lead byte left at the end of a call is one blank.
  EXPECT_EQ(CxConsoleFromNative("\x83\xBF|\x88", false, &out), 4u);
  EXPECT_EQ(out, "α | ");
  EXPECT_EQ(CxConsoleKeysToNative("亜ｱa"),
            "\x88\x9F\xB1"
            "a");
  CxenvSetNativeLanguage(CX_LANG_US);
}

}  // namespace
