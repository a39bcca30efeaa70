// Charset detection over host text, and full-width katakana across pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "charset_test_util.h"
#include "cxenv1a/hosttext.h"
#include "engine/stages.h"
#include "inetconv/charset_detect.h"

namespace {

using charset_test::through_stage;
using charset_test::utf8_of_host;

std::string host_text(const std::string& utf8, int lang) {
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(lang);
  std::string h = CxHost8FromUtf8(utf8);
  CxenvSetNativeLanguage(saved);
  return h;
}

// The sink over the text in two calls, the second after the input ended.
DetectState detect(const std::string& host, int32_t mime = 0) {
  DetectState ds{};
  ds.katakanaFlag = mime;
  CxeStage stage{};
  stage.data = &ds;
  stage.state = CXE_STAGE_NEW;
  const size_t half = host.size() / 2;
  uint16_t count = static_cast<uint16_t>(half);
  EXPECT_EQ(
      CharsetDetectSink(reinterpret_cast<const unsigned char*>(host.data()), &count, nullptr, nullptr, &stage), 0);
  const size_t taken = half - count;
  stage.state = CXE_STAGE_INPUT_ENDED;
  std::string rest = host.substr(taken) + std::string(1, '\0');
  count = static_cast<uint16_t>(rest.size());
  EXPECT_EQ(
      CharsetDetectSink(reinterpret_cast<const unsigned char*>(rest.data()), &count, nullptr, nullptr, &stage), 0);
  EXPECT_EQ(count, 0);
  return ds;
}

TEST(CharsetDetect, Decisions) {
  struct Case {
    std::string host;
    int32_t mime;
    int32_t want;
    int percentage;  // -1: not checked
  } cases[] = {
      {host_text("plain ASCII text", 14), 0, CHARSET_US_ASCII, 100},
      {host_text("", 14), 0, CHARSET_US_ASCII, 100},
      {host_text("caf\u00e9 au lait, merci!", 14), 0, CHARSET_ISO_8859_1, 95},
      {host_text("Za\u0142\u00f3\u017c", 14), 0, CHARSET_ISO_8859_2, -1},
      {host_text("\u03b1\u03b2\u03b3 abc", 14), 0, CHARSET_ISO_8859_7, -1},
      {host_text("\u043f\u0440\u0438\u0432\u0435\u0442", 14), 0, CHARSET_ISO_8859_5, -1},
      {host_text("da\u011f", 14), 0, CHARSET_ISO_8859_9, -1},
      {host_text("\u05e9\u05dc\u05d5\u05dd", 14), 0, CHARSET_ISO_8859_8, -1},
      {host_text("\u0645\u0631\u062d\u0628\u0627", 14), 0, CHARSET_ISO_8859_6, -1},
      {host_text("한국어", 27) + host_text("日本", 26), 0, CHARSET_ISO_2022_KR, -1},
      {host_text("한국", 27) + host_text("日本", 26), 0, CHARSET_ISO_2022_JP, -1},
      {host_text("简体中文", 6) + host_text("日本", 26) + host_text("한", 27), 0, CHARSET_ISO_2022_CN, -1},
      // Half-width katakana count as Japanese only with MIME.
      {host_text("ｶﾀｶﾅ", 26), 1, CHARSET_ISO_2022_JP, 0},
      {host_text("ｶﾀｶﾅ", 26), 0, CHARSET_ISO_8859_1, 0},
  };
  for (const Case& c : cases) {
    const DetectState ds = detect(c.host, c.mime);
    EXPECT_EQ(ds.result, c.want) << utf8_of_host(c.host);
    if (c.percentage >= 0) EXPECT_EQ(ds.percentage, c.percentage) << utf8_of_host(c.host);
  }
}

// The counts of one call over a whole text against calls over windows of at
// most seven bytes (each resumed where the last stopped), so that runs of
// 7-bit bytes, 8-bit functions, host characters and a NUL fall at every
// position of the eight-byte steps.
TEST(CharsetDetect, CountsAreTheSameInAnyWindows) {
  const std::string pieces[] = {"",
                                "a",
                                "plain",
                                "0123456789abcdefghij",
                                std::string(1, '\x85'),
                                std::string(1, '\xCF'),
                                host_text("\u00e9", 14),
                                host_text("\u0142", 14),
                                host_text("\u65e5", 26),
                                "\x7F\x01"};
  uint32_t seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int k = 0; k < 12; ++k) {
      seed = seed * 1103515245u + 12345u;
      text += pieces[(seed >> 16) % std::size(pieces)];
    }
    seed = seed * 1103515245u + 12345u;
    if (round % 3 == 0 && !text.empty()) text[(seed >> 16) % text.size()] = 0;  // a NUL ends the count
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    DetectState whole{}, windows{};
    CharsetDetectReset(&whole);
    CharsetDetectReset(&windows);
    uint16_t count = static_cast<uint16_t>(text.size());
    CharsetDetectCount(&whole, bytes, &count);
    size_t at = 0;
    for (size_t room = 7; at < text.size();) {
      uint16_t n = static_cast<uint16_t>(std::min(room, text.size() - at));
      CharsetDetectCount(&windows, bytes + at, &n);
      if (n == 0 && text[at] == 0) break;
      if (n == 0 && at + room >= text.size()) break;  // a function cut off by the end
      room = n == 0 ? room + 1 : 7;
      at += n;
    }
    EXPECT_EQ(count, at) << round;
    EXPECT_EQ(std::memcmp(&whole, &windows, sizeof whole), 0) << round;
  }
}

TEST(HanToZenkaku, AcrossPiecesAndAtTheEnd) {
  const std::string half = host_text("ｶﾞｷﾞ ﾊﾟ ｱ", 26);
  for (size_t piece : {0, 1, 2, 3, 4, 5, 7}) {
    EXPECT_EQ(utf8_of_host(through_stage(HanToZenkakuStage, nullptr, half, piece)), "ガギ パ ア") << piece;
  }
  // A lone katakana at the end of the last piece converts without a next one.
  EXPECT_EQ(utf8_of_host(through_stage(HanToZenkakuStage, nullptr, host_text("ｶ", 26), 0)), "カ");
}

}  // namespace
