// Multi-byte charsets into host text: round trips of one sentence per script
// through the system's iconv and back through the charset-stage table at
// every small piece size, the decoders' edge cases, the end of the input
// inside a unit, and BIG5 / CNS 11643 against iconv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "charset_oracle.h"
#include "charset_test_util.h"
#include "cxenv1a/hosttext.h"
#include "engine/charmap.h"
#include "engine/dbcs.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_stages.h"

namespace {

using charset_test::seq;
using charset_test::through_stage;
using charset_test::utf8_of_host;

const char* JA = "日本語の文章です。ひらがな、カタカナ、漢字。東京で会いましょう。";
const char* JA_HALF = "半角のｶﾀｶﾅとﾊﾟﾋﾟﾌﾟ。";
const char* KO = "한국어 문장입니다. 서울에서 만나요.";
const char* SC = "简体中文的句子。我们在北京见面。";
const char* TC = "繁體中文的句子。我們在臺北見面。乂";  // the last one is of CNS plane 2

std::string body(CharsetId id, const std::string& bytes, size_t piece, CharsetId dbchar = CHARSET_NONE) {
  CharsetStageRecord rec;
  const CharsetStageRow row = CharsetStageFor(id, false, nullptr, dbchar, &rec);
  QmRc rc = 0;
  std::string out = through_stage(row.handler, row.data, bytes, piece, &rc);
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(MultiByte, RoundTripsThroughIconv) {
  struct Case {
    const char* iconv;
    CharsetId id;
    std::string text;
  } cases[] = {
      {"ISO-2022-JP", CHARSET_ISO_2022_JP, JA},
      {"ISO-2022-JP-3", CHARSET_ISO_2022_JP, std::string(JA) + JA_HALF},
      {"EUC-JP", CHARSET_EUC_JP, std::string(JA) + JA_HALF},
      {"CP932", CHARSET_SHIFT_JIS, std::string(JA) + JA_HALF},
      {"ISO-2022-KR", CHARSET_ISO_2022_KR, std::string(KO) + "\n" + KO},
      {"EUC-KR", CHARSET_EUC_KR, KO},
      {"ISO-2022-CN", CHARSET_ISO_2022_CN, std::string(SC) + "\n" + TC},
      {"ISO-2022-CN-EXT", CHARSET_ISO_2022_CN_EXT, std::string(TC) + "\n" + SC},
      {"EUC-CN", CHARSET_EUC_CN, SC},
      {"GB2312", CHARSET_GB2312, SC},
      {"BIG5", CHARSET_BIG5, TC},
      {"EUC-TW", CHARSET_EUC_TW, TC},
  };
  for (const Case& c : cases) {
    const auto bytes = oracle::iconv_convert("UTF-8", c.iconv, c.text + "\n");
    ASSERT_TRUE(bytes) << c.iconv;
    for (size_t piece : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
      EXPECT_EQ(utf8_of_host(body(c.id, *bytes, piece)), c.text + "\n") << c.iconv << " piece " << piece;
    }
  }
}

std::string iso(CharsetState* st, const std::string& in, uint16_t* consumed = nullptr, bool ended = false,
                uint16_t room = 4000) {
  std::string out(room, '\0');
  uint16_t count = static_cast<uint16_t>(in.size());
  EXPECT_EQ(Iso2022ToHost(st, reinterpret_cast<const unsigned char*>(in.data()), &count,
                          reinterpret_cast<unsigned char*>(out.data()), &room, ended),
            0);
  if (consumed) *consumed = count;
  out.resize(room);
  return out;
}

std::string euc(CharsetId id, const std::string& in) {
  CharsetState st;
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  st.currentCharset = id;
  st.language = CharsetLanguage(id);
  std::string out(4000, '\0');
  uint16_t count = static_cast<uint16_t>(in.size());
  uint16_t room = 4000;
  EXPECT_EQ(EucToHost(&st, reinterpret_cast<const unsigned char*>(in.data()), &count,
                      reinterpret_cast<unsigned char*>(out.data()), &room, true),
            0);
  out.resize(room);
  return out;
}

uint16_t host_of(const char* utf8) { return CxHostFromUtf8(utf8)[0]; }

TEST(MultiByte, DecoderEdgeCases) {
  CharsetState st;
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  const uint16_t a = host_of("亜");
  EXPECT_EQ(HostCharClass(a, 0), HOST_CLASS_JAPANESE);
  EXPECT_EQ(iso(&st, "\x1b$B0!\x1b(Bx"), seq(a) + "x");
  EXPECT_EQ(st.mode, CS_MODE_ASCII);

  // The escape split from its pair, and a call that ends after ESC alone.
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  uint16_t used = 0;
  EXPECT_EQ(iso(&st, "\x1b", &used), "");
  EXPECT_EQ(used, 0);
  EXPECT_EQ(iso(&st, "\x1b$B0", &used), "");
  EXPECT_EQ(used, 3);
  EXPECT_EQ(iso(&st, "0!\x1b(B", &used), seq(a));
  EXPECT_EQ(used, 5);

  // ISO-2022-KR designates once a text; ISO-2022-CN once a line.
  const uint16_t ga = host_of("가");
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  EXPECT_EQ(iso(&st, "\x1b$)C\x0e\x30\x21\x0f\n\x0e\x30\x21\x0f"), seq(ga) + "\xCC" + seq(ga));
  const uint16_t ah = host_of("啊");
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  // After the line end nothing is designated: SO selects nothing, and SI is text.
  EXPECT_EQ(iso(&st, "\x1b$)A\x0e\x30\x21\x0f\n\x0e\x30\x21\x0f"), seq(ah) + "\xCC" + "0!\x0f");

  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  EXPECT_EQ(iso(&st, "\x1bx\r\n\f\t"),
            std::string("\x1bx\xCC\xC7") + std::string(reinterpret_cast<const char*>(HOST_TAB_FUNCTION), 12));

  // Half-width katakana by ESC ( I.
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  EXPECT_EQ(iso(&st, "\x1b(I\x31\x1b(B"), seq(host_char(11, 0x10)));

  // 8-bit double-byte text in a 7-bit label, read in the substitute's page.
  CharsetStateInit(&st, nullptr, CHARSET_SHIFT_JIS);
  EXPECT_EQ(iso(&st, "\x88\x9F"), seq(a));
  EXPECT_EQ(iso(&st, "\xB1"), seq(host_char(11, 0x10)));

  EXPECT_EQ(euc(CHARSET_EUC_JP, "\x8E\xB1"), seq(host_char(11, 0x10)));
  EXPECT_EQ(euc(CHARSET_EUC_KR, "\xB0\xA1"), seq(ga));
  EXPECT_EQ(HostCharClass(ga, 0), HOST_CLASS_KOREAN);
  EXPECT_EQ(euc(CHARSET_EUC_CN, "\x8E"), "?");
  EXPECT_EQ(euc(CHARSET_EUC_JP, "\x8F\xB0\xA1x"), "?x");  // JIS X 0212
  // CR is dropped as in the other decoders: received text has CR LF line
  // ends, and a CR kept would stand at the end of every host line.
  EXPECT_EQ(euc(CHARSET_EUC_KR, "a\f\n\r"), "a\xC7\xCC");
  EXPECT_EQ(euc(CHARSET_EUC_JP, "\xC6\xFC\r\n"), euc(CHARSET_EUC_JP, "\xC6\xFC\n"));
  EXPECT_EQ(euc(CHARSET_EUC_KR,
                "\xB0"
                "a"),
            "?a");  // half a pair keeps the byte after it

  CharsetState nat;
  CharsetStateInit(&nat, nullptr, CHARSET_NONE);
  nat.language = HOST_LANG_JP;
  std::string out(64, '\0');
  const std::string in = "\x88\x9F\f\xB1\x80";
  uint16_t count = static_cast<uint16_t>(in.size());
  uint16_t room = 64;
  ASSERT_EQ(NativeToHost(&nat, reinterpret_cast<const unsigned char*>(in.data()), &count,
                         reinterpret_cast<unsigned char*>(out.data()), &room),
            0);
  EXPECT_EQ(out.substr(0, room), seq(a) + "\xC8" + seq(host_char(11, 0x10)));
  EXPECT_EQ(count, 4);  // the last byte waits for its partner
}

// A text that ends inside a unit ends the pipeline, written as far as it goes.
TEST(MultiByte, EndOfInputInsideAUnit) {
  struct Case {
    CharsetId id;
    std::string bytes;
    std::string want;
  } cases[] = {
      {CHARSET_ISO_2022_JP, "ab\x1b", "ab\x1b"},
      {CHARSET_ISO_2022_JP, "ab\x1b$", "ab\x1b$"},
      {CHARSET_ISO_2022_JP, "ab\x1b$B0", "ab?"},
      {CHARSET_ISO_2022_CN_EXT, "\x1b$*H\x1bN!", "?"},
      {CHARSET_SHIFT_JIS, "ab\x88", "ab?"},
      {CHARSET_EUC_KR, "ab\xB0", "ab?"},
      {CHARSET_EUC_TW, "ab\x8E\xA2", "ab?"},
      {CHARSET_EUC_JP, "ab\x8E", "ab?"},
      // DEL is a control byte kept as it is, not the end of a run that
      // never moves.
      {CHARSET_EUC_KR,
       "a\x7F"
       "b",
       "a\x7F"
       "b"},
      {CHARSET_EUC_JP, "\xC6\xFC\x7F", seq(host_of("日")) + "\x7F"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {0, 1, 2}) EXPECT_EQ(body(c.id, c.bytes, piece), c.want) << c.id << " " << piece;
  }
}

// Runs of pairs and of ASCII, shifts and escape sequences cut by the
// 4096-byte buffers at every offset around the bound, in the input and in
// the room: each text reads back as iconv wrote it.
TEST(MultiByte, RunsAndSequencesAcrossBufferBounds) {
  struct Case {
    const char* iconv;
    CharsetId id;
    std::string text;
  } cases[] = {
      {"ISO-2022-JP", CHARSET_ISO_2022_JP, std::string(JA) + " ab " + JA},
      {"ISO-2022-KR", CHARSET_ISO_2022_KR, std::string(KO) + "\n" + KO},
      {"ISO-2022-CN", CHARSET_ISO_2022_CN, std::string(SC) + " x\n" + TC + " " + SC},
      {"CP932", CHARSET_SHIFT_JIS, std::string(JA) + JA_HALF + " a " + JA},
      {"GB2312", CHARSET_GB2312, std::string(SC) + " a " + SC},
      {"BIG5", CHARSET_BIG5, std::string(TC) + " a " + TC},
      {"EUC-JP", CHARSET_EUC_JP, std::string(JA) + JA_HALF + " a " + JA},
      {"EUC-KR", CHARSET_EUC_KR, std::string(KO) + " a " + KO},
      {"EUC-CN", CHARSET_EUC_CN, std::string(SC) + " a " + SC},
  };
  for (const Case& c : cases) {
    std::string many;
    for (int k = 0; k < 60; ++k) many += c.text + "\n";
    // A short lead moves the units over the room's bound (host text is
    // longer than its charset), a long one over the input's bound.
    for (size_t base : {0, 4070}) {
      for (size_t lead = base; lead <= base + 30; ++lead) {
        const std::string text = std::string(lead, 'x') + many;
        const auto bytes = oracle::iconv_convert("UTF-8", c.iconv, text);
        ASSERT_TRUE(bytes) << c.iconv;
        for (size_t piece : {0, 4093, 4097}) {
          EXPECT_EQ(utf8_of_host(body(c.id, *bytes, piece)), text) << c.iconv << " lead " << lead << " " << piece;
        }
      }
    }
  }
}

// US-ASCII through the gateway's character map: runs of printable bytes go
// through the map at once, and must give what the map gives byte by byte,
// whatever the piece size and with host forms longer than their byte.
TEST(MultiByte, AsciiRunsThroughTheCharacterMapAsByteByByte) {
  // A map that changes printable bytes, and one that keeps them (copied at
  // once) but not the rest.
  CxeCharMap changing{}, keeping{};
  for (int b = 0; b < 256; ++b) changing.reverse[b] = keeping.reverse[b] = static_cast<uint16_t>(b);
  changing.reverse['a'] = 'A';
  changing.reverse['q'] = CXE_CHARMAP_DEFAULT;  // mapped to nothing
  changing.reverse['w'] = 0x0123;               // a host character beyond 8 bits
  keeping.reverse[0xE9] = 0x0123;
  std::string text;
  for (int k = 0; text.size() < 9000; ++k)
    text += "the quick brown fox jumps over a lazy dog " + std::to_string(k) + " ";
  for (const CxeCharMap* map : {&changing, &keeping}) {
    std::string expected;
    for (unsigned char b : text) {
      unsigned char out[16];
      uint16_t room = sizeof out;
      CxeCharMapNativeToHost(map, b, out, &room);
      expected.append(reinterpret_cast<const char*>(out), room);
    }
    ASSERT_EQ(expected == text, map == &keeping);
    for (size_t piece : {0, 1, 7, 4093, 4097}) {
      CharsetStageRecord rec;
      const CharsetStageRow row = CharsetStageFor(CHARSET_US_ASCII, false, map, CHARSET_NONE, &rec);
      QmRc rc = 0;
      EXPECT_EQ(through_stage(row.handler, row.data, text, piece, &rc), expected)
          << "piece " << piece << (map == &keeping ? " (printable kept)" : "");
      EXPECT_EQ(rc, 0);
    }
  }
}

TEST(MultiByte, Big5AndCnsAgreeWithIconv) {
  int planes[4] = {};
  int none = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail > 0x7E && trail < 0xA1) continue;
      const uint16_t big5 = static_cast<uint16_t>((lead << 8) | trail);
      const std::string b{static_cast<char>(lead), static_cast<char>(trail)};
      const auto e = oracle::iconv_convert("BIG5", "EUC-TW", b);
      int32_t plane = -1;
      const uint16_t cns = Big5ToCns(big5, &plane);
      if (!e) {
        EXPECT_EQ(cns, 0) << std::hex << big5;
        ++none;
        continue;
      }
      int32_t want_plane = 1;
      uint16_t want = 0;
      const auto* u = reinterpret_cast<const unsigned char*>(e->data());
      if (e->size() == 2) {
        want = static_cast<uint16_t>(((u[0] & 0x7F) << 8) | (u[1] & 0x7F));
      } else {
        ASSERT_EQ(e->size(), 4u);
        want_plane = u[1] - 0xA0;
        want = static_cast<uint16_t>(((u[2] & 0x7F) << 8) | (u[3] & 0x7F));
      }
      ASSERT_EQ(cns, want) << std::hex << big5;
      ASSERT_EQ(plane, want_plane) << std::hex << big5;
      ++planes[plane];
      // Back again wherever iconv goes back to this very code.
      const auto back = oracle::iconv_convert("EUC-TW", "BIG5", *e);
      if (back && *back == b) {
        EXPECT_EQ(CnsToBig5(cns, plane), big5) << std::hex << big5;
      }
    }
  }
  EXPECT_GT(planes[1], 5000);
  EXPECT_GT(planes[2], 7000);
  EXPECT_EQ(planes[3], 8);  // 0xC255 and 0xF9D6-0xF9DC
  EXPECT_GT(none, 0);
  EXPECT_EQ(CnsToBig5(0x2121, 7), 0);
}

TEST(MultiByte, NamesIntoHostWideText) {
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(34);
  const auto koi = oracle::iconv_convert("UTF-8", "KOI8-R", "Отчёт за май.doc");
  ASSERT_TRUE(koi);
  for (const std::string& name : std::vector<std::string>{*koi, "a\tb.txt", *koi + "\t" + *koi}) {
    CharsetState st;
    CharsetStateInit(&st, nullptr, CHARSET_NONE);
    std::vector<uint16_t> got(512, 0xFFFF);
    ASSERT_EQ(Iso2022ToHostW(&st, reinterpret_cast<const unsigned char*>(name.data()),
                             static_cast<uint16_t>(name.size()), got.data(), 1024),
              0)
        << name;
    // Every 8-bit byte is the native code page's character, as the host
    // library itself reads it.
    for (size_t i = 0, u = 0; i < name.size(); ++i, ++u) {
      const unsigned char b = static_cast<unsigned char>(name[i]);
      if (b == '\t') continue;  // the tab function's own unit
      EXPECT_EQ(got[u], b < 0x80 ? b : QmCh6Getqm(b)) << i;
    }
    // One unit a byte: the whole name, never cut.
    EXPECT_EQ(ws6Units(got.data()), name.size()) << name;
  }
  // Too little room is an error, not a cut name.
  CharsetState st;
  CharsetStateInit(&st, nullptr, CHARSET_NONE);
  std::vector<uint16_t> small(4);
  EXPECT_EQ(Iso2022ToHostW(&st, reinterpret_cast<const unsigned char*>(koi->data()),
                           static_cast<uint16_t>(koi->size()), small.data(), 8),
            QM_NO_MEMORY);
  CxenvSetNativeLanguage(saved);
}

}  // namespace

namespace {

TEST(MultiByte, AttachmentNamesIntoNativeText) {
  const int saved = CxenvNativeLanguage();
  CxenvSetNativeLanguage(26);  // a Japanese gateway keeps names in CP932
  const std::string name = "会議の資料.txt";
  const auto jis = oracle::iconv_convert("UTF-8", "ISO-2022-JP", name);
  const auto sjis = oracle::iconv_convert("UTF-8", "CP932", name);
  ASSERT_TRUE(jis && sjis);
  char out[80];
  for (const CharsetId cs : {CHARSET_ISO_2022_JP, CHARSET_US_ASCII}) {
    ASSERT_TRUE(charset_name_to_native(nullptr, cs, jis->c_str(), out, sizeof out)) << cs;
    EXPECT_EQ(std::string(out), *sjis) << cs;
  }
  // 8-bit bytes in the default charset of a Japanese strings file.
  ASSERT_TRUE(charset_name_to_native(nullptr, CHARSET_ISO_2022_JP, sjis->c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), *sjis);
  ASSERT_TRUE(charset_iso2022_to_native(nullptr, jis->c_str(), out, sizeof out));
  EXPECT_EQ(std::string(out), *sjis);
  // Plain names stay; a name that does not fit is left to the caller.
  ASSERT_TRUE(charset_name_to_native(nullptr, CHARSET_US_ASCII, "report.pdf", out, sizeof out));
  EXPECT_STREQ(out, "report.pdf");
  EXPECT_FALSE(charset_iso2022_to_native(nullptr, jis->c_str(), out, 4));
  CxenvSetNativeLanguage(saved);
}

}  // namespace
