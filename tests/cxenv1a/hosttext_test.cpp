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
  EXPECT_EQ(h, std::string("a\xF0\x29\x01\xF0\xCC" "b", 7));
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
