// Host text into ISO-2022 and EUC: one sentence per script out through the
// stages at every small piece size and back through the system's iconv, the
// writers' edge cases, and the codes outside their sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset_oracle.h"
#include "charset_test_util.h"
#include "cxenv1a/hosttext.h"
#include "engine/dbcs.h"
#include "inetconv/charset_out.h"

namespace {

using charset_test::through_stage;

const char* JA = "日本語の文章です。ひらがな、カタカナ、漢字。東京で会いましょう。";
const char* KO = "한국어 문장입니다. 서울에서 만나요.";
const char* SC = "简体中文的句子。我们在北京见面。";
const char* TC = "繁體中文的句子。我們在臺北見面。乂";  // the last one is of CNS plane 2

// Host text of UTF-8 made in a process of `lang` (the stand-in gives unified
// Han characters to the process's double-byte language first).
std::string host_text(const std::string& utf8, int lang) {
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(lang);
  std::string h = CxHost8FromUtf8(utf8);
  CxenvSetNativeLanguage(saved);
  return h;
}

std::string out_stage(CharsetId id, const std::string& host, size_t piece) {
  CharsetOutStageData d{};
  d.outputCharset = id;
  d.substitute = CHARSET_NONE;
  QmRc rc = 0;
  const bool euc = id >= CHARSET_EUC_CN && id <= CHARSET_EUC_TW;
  std::string out = through_stage(euc ? HostToEucStage : HostToIso2022Stage, &d, host, piece, &rc);
  EXPECT_EQ(rc, 0);
  return out;
}

bool seven_bit(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A text in language `lang`, and the name iconv knows its charset by.
struct IconvCase {
  CharsetId id;
  const char* iconv;
  std::string text;
  int lang;
};

TEST(CharsetOut, RoundTripsThroughIconv) {
  const IconvCase cases[] = {
      {CHARSET_ISO_2022_JP, "ISO-2022-JP", JA, 26},
      {CHARSET_ISO_2022_KR, "ISO-2022-KR", std::string(KO) + "\n" + KO, 27},
      {CHARSET_ISO_2022_CN, "ISO-2022-CN", std::string(SC) + "\n" + SC, 6},
      {CHARSET_ISO_2022_CN, "ISO-2022-CN", std::string(TC) + "\n" + TC, 7},
      {CHARSET_ISO_2022_CN_EXT, "ISO-2022-CN-EXT", TC, 7},
      {CHARSET_EUC_CN, "EUC-CN", SC, 6},
      {CHARSET_EUC_JP, "EUC-JP", std::string(JA) + "ｶﾀｶﾅ", 26},
      {CHARSET_EUC_KR, "EUC-KR", KO, 27},
      {CHARSET_EUC_TW, "EUC-TW", TC, 7},
  };
  for (const IconvCase& c : cases) {
    const std::string host = host_text(c.text + "\n", c.lang);
    for (size_t piece : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
      const std::string bytes = out_stage(c.id, host, piece);
      if (c.id <= CHARSET_ISO_2022_CN_EXT) {
        EXPECT_TRUE(seven_bit(bytes)) << c.iconv;
      }
      const auto back = oracle::iconv_convert(c.iconv, "UTF-8", bytes);
      ASSERT_TRUE(back) << c.iconv << " piece " << piece;
      std::string want = c.text + "\r\n";
      for (size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 2) {
        if (at == 0 || want[at - 1] != '\r') want.insert(at, "\r");
      }
      EXPECT_EQ(*back, want) << c.iconv << " piece " << piece;
    }
  }
}

// Runs of pairs between blanks, their shifts and the line's designation
// cut by the 4096-byte buffers at every offset around the bound, in the
// input and in the room: the bytes do not depend on where the cuts fall,
// and iconv reads the text back.
TEST(CharsetOut, RunsAndShiftsAcrossBufferBounds) {
  const IconvCase cases[] = {
      {CHARSET_ISO_2022_JP, "ISO-2022-JP", "日本語 の 文章 です a", 26},
      {CHARSET_ISO_2022_KR, "ISO-2022-KR", "한국어 문장 입니다 a", 27},
      {CHARSET_ISO_2022_CN, "ISO-2022-CN", "中文 的 句子 a", 6},
      {CHARSET_ISO_2022_CN_EXT, "ISO-2022-CN-EXT", "繁體 中文 乂 我們 a", 7},
  };
  for (const IconvCase& c : cases) {
    std::string many;
    for (int k = 0; k < 200; ++k) many += c.text + "\n";
    // A short lead moves the units over the room's bound, a long one over
    // the input's bound (host text is longer than its charset).
    for (size_t base : {0, 4070}) {
      for (size_t lead = base; lead <= base + 30; ++lead) {
        const std::string text = std::string(lead, 'x') + many;
        const std::string host = host_text(text, c.lang);
        const std::string whole = out_stage(c.id, host, 0);
        std::string want;
        for (char ch : text) want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(oracle::iconv_convert(c.iconv, "UTF-8", whole).value_or("(none)"), want)
            << c.iconv << " lead " << lead;
        for (size_t piece : {4093, 4097}) {
          EXPECT_EQ(out_stage(c.id, host, piece), whole) << c.iconv << " lead " << lead << " piece " << piece;
        }
      }
    }
  }
}

TEST(CharsetOut, WriterEdgeCases) {
  struct Case {
    CharsetId id;
    std::string utf8;
    int lang;
    std::string want;
  } cases[] = {
      // Two Japanese characters between ASCII words; the text ends in ASCII.
      {CHARSET_ISO_2022_JP, "a 日本 b", 26, "a \x1b$BF|K\\\x1b(B b"},
      {CHARSET_ISO_2022_JP, "日本", 26, "\x1b$BF|K\\\x1b(B"},
      {CHARSET_ISO_2022_KR, "가 가", 27, "\x1b$)C\x0e\x30\x21\x0f \x0e\x30\x21\x0f"},
      {CHARSET_ISO_2022_JP, "é æ Œ", 26, "e ae OE"},
      {CHARSET_EUC_JP, "亜", 26, "\xB0\xA1"},
      {CHARSET_EUC_KR, "’", 27, "'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_stage(c.id, host_text(c.utf8, c.lang), 0), c.want) << c.utf8;
  }
  // Traditional then simplified (made in their own processes): CNS plane 1
  // designated, then GB2312 before its SO run; after the line end again.
  const std::string mixed = host_text("體", 7) + host_text("体\n体", 6);
  const std::string cn = out_stage(CHARSET_ISO_2022_CN, mixed, 0);
  EXPECT_EQ(cn, "\x1b$)G\x0e|U\x1b$)ALe\x0f\r\n\x1b$)A\x0eLe\x0f") << cn;
  // Text without a charset (no MIME) takes each script's own sequences.
  const std::string none = out_stage(CHARSET_NONE, host_text("日", 26) + host_text("가", 27) + "x", 0);
  EXPECT_EQ(none, "\x1b$BF|\x1b(B\x1b$)C\x0e\x30\x21\x0fx") << none;
  // A CNS plane-2 character: ESC $*H once a line, ESC N before each.
  const std::string two = host_text("乂乂\n乂", 7);
  const std::string p2 = out_stage(CHARSET_ISO_2022_CN, two, 0);
  EXPECT_EQ(p2, "\x1b$*H\x1bN!!\x1bN!!\r\n\x1b$*H\x1bN!!") << p2;
}

TEST(CharsetOut, CodesOutsideTheSetsAreStars) {
  // A character of the Japanese code page's user-defined area has no JIS code.
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(26);
  uint8_t host[16];
  uint16_t len = 2, room = sizeof host;
  ASSERT_EQ(QmxltNativeTo6("\xF0\x40", &len, host, &room), 0);
  CxenvSetNativeLanguage(saved);
  const std::string text = "a" + std::string(reinterpret_cast<char*>(host), room) + "b" + host_text("日本", 26);
  const std::string out = out_stage(CHARSET_ISO_2022_JP, text, 0);
  EXPECT_EQ(out.substr(0, 3), "a*b");
  EXPECT_TRUE(oracle::iconv_convert("ISO-2022-JP", "UTF-8", out)) << out;
  EXPECT_EQ(out_stage(CHARSET_EUC_JP, text, 0).substr(0, 3), "a*b");

  // Korean in EUC-KR from a process of another language.
  const std::string ko = host_text(KO, 27);
  CxenvSetNativeLanguage(14);
  const auto back = oracle::iconv_convert("EUC-KR", "UTF-8", out_stage(CHARSET_EUC_KR, ko, 0));
  CxenvSetNativeLanguage(saved);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, KO);
}

std::string native_stage(CharsetId id, int lang, const std::string& native, size_t piece) {
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(lang);
  CharsetOutStageData d{};
  d.outputCharset = id;
  QmRc rc = 0;
  std::string out = through_stage(NativeToIso2022Stage, &d, native, piece, &rc);
  EXPECT_EQ(rc, 0);
  CxenvSetNativeLanguage(saved);
  return out;
}

TEST(CharsetOut, NativeTextIntoIso2022) {
  struct Case {
    CharsetId id;
    int lang;
    const char* codepage;
    const char* iconv;
    std::string text;
  } cases[] = {
      {CHARSET_ISO_2022_JP, 26, "CP932", "ISO-2022-JP", JA},
      {CHARSET_ISO_2022_KR, 27, "EUC-KR", "ISO-2022-KR", KO},
      {CHARSET_ISO_2022_CN, 6, "GB2312", "ISO-2022-CN", SC},
      {CHARSET_ISO_2022_CN_EXT, 7, "CP950", "ISO-2022-CN-EXT", TC},
  };
  for (const Case& c : cases) {
    const auto native = oracle::iconv_convert("UTF-8", c.codepage, c.text + "\n" + c.text);
    ASSERT_TRUE(native);
    for (size_t piece : {0, 1, 2, 3}) {
      const std::string out = native_stage(c.id, c.lang, *native, piece);
      EXPECT_TRUE(seven_bit(out));
      const auto back = oracle::iconv_convert(c.iconv, "UTF-8", out);
      ASSERT_TRUE(back) << c.iconv << " " << out;
      EXPECT_EQ(*back, c.text + "\n" + c.text) << c.iconv << " piece " << piece;
    }
  }
  // GB2312 native text designates before its first SO of each line.
  const auto gb = oracle::iconv_convert("UTF-8", "GB2312", "体\n体");
  EXPECT_EQ(native_stage(CHARSET_ISO_2022_CN, 6, *gb, 0), "\x1b$)A\x0eLe\x0f\n\x1b$)A\x0eLe\x0f");
}

// The writers take a double-byte character's code from the double-byte
// arithmetic before the host library's tables: both must agree wherever the
// arithmetic answers.
TEST(CharsetOut, DoubleByteArithmeticAgreesWithTheHostLibrary) {
  int agreed = 0;
  for (int lang : {6, 7, 26, 27}) {
    for (int h = 0x0B00; h < 0xE000; ++h) {
      const uint16_t fast = CxeDbcsHostToNative(static_cast<uint16_t>(h), lang);
      if (!fast) continue;
      ASSERT_EQ(fast, Qmxlt6ToLangChar(static_cast<uint16_t>(h), lang)) << lang << " " << std::hex << h;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 50000);
}

TEST(CharsetOut, WideNames) {
  std::vector<uint16_t> w = CxHostFromUtf8("名前 日本");
  CharsetState st;
  CharsetOutInit(&st, CHARSET_NONE, nullptr, CHARSET_NONE);
  st.outputCharset = 0;
  unsigned char out[64];
  uint16_t room = sizeof out;
  ASSERT_EQ(HostWToIso2022(&st, w.data(), 0xFFFF, out, &room), 0);
  const std::string s(reinterpret_cast<char*>(out), room);
  EXPECT_TRUE(seven_bit(s));
  const auto back = oracle::iconv_convert("ISO-2022-JP", "UTF-8", s);
  ASSERT_TRUE(back) << s;
  EXPECT_EQ(*back, "名前 日本");
}

}  // namespace
