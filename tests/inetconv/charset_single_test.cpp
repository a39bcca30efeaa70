// Single-byte charsets: every byte in and every host character out against
// the system's iconv, the converters' edge cases, the stages in a pipeline,
// and the generated tables against their generator.
#include "inetconv/charset_single.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "charset_oracle.h"
#include "charset_test_util.h"
#include "cxenv1a/hosttext.h"
#include "engine/stages.h"

namespace {

const char* iconv_name(CharsetId id) {
  static const char* names[] = {"US-ASCII",   "ISO-8859-1", "ISO-8859-2", "ISO-8859-3",
                                "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7",
                                "ISO-8859-8", "ISO-8859-9", "KOI8-R",     "WINDOWS-1251"};
  return names[id];
}

std::string to_host(CharsetId id, const std::string& in, uint16_t room = 4000) {
  SingleByteMap map{id, nullptr};
  sb_map_init(&map);
  std::string out(room, '\0');
  uint16_t count = static_cast<uint16_t>(in.size());
  EXPECT_EQ(SingleByteToHost(&map, reinterpret_cast<const unsigned char*>(in.data()), &count,
                             reinterpret_cast<unsigned char*>(out.data()), &room),
            0);
  out.resize(room);
  return out;
}

using charset_test::seq;

// The host lacks a character when none of its tabled sets holds it.
bool host_lacks(uint32_t cp) {
  const uint16_t h = CxHostCharFromUnicode(cp);
  return h == 0 || (h >> 8) > 13;
}

// A character outside the sets that the stand-in gives as a set-0 byte
// (the no-break space as a blank).
bool host_set0(uint32_t cp) {
  const uint16_t h = CxHostCharFromUnicode(cp);
  return h != 0 && (h >> 8) == 0;
}

TEST(SingleByte, EveryByteInMatchesIconv) {
  const std::string tab(reinterpret_cast<const char*>(HOST_TAB_FUNCTION), sizeof HOST_TAB_FUNCTION);
  for (int id = 1; id <= 11; ++id) {
    for (int b = 0; b < 256; ++b) {
      const std::string got = to_host(static_cast<CharsetId>(id), std::string(1, static_cast<char>(b)));
      const uint32_t cp = oracle::byte_to_unicode(iconv_name(static_cast<CharsetId>(id)), b);
      std::string want;
      const bool c1 = b >= 0x80 && b < 0xA0 && id <= 9;
      if (b == '\t') {
        want = tab;
      } else if (b == '\n') {
        want = "\xCC";
      } else if (b == '\f') {
        want = "\xC8";
      } else if (b < 0x20) {
        want = "";  // CR and the other control bytes are dropped
      } else if (b < 0x80) {
        want = std::string(1, static_cast<char>(b));
      } else if (cp == 0x2015) {
        want = "-";  // the horizontal bar: only a double-byte set holds it
      } else if (!c1 && cp != 0 && host_set0(cp) && !(id == 6 && b == 0xC1)) {
        want = std::string(1, static_cast<char>(CxHostCharFromUnicode(cp)));
      } else if (c1 || cp == 0 || host_lacks(cp) || (id == 6 && b == 0xC1)) {
        want = "*";
      } else {
        const uint16_t h = CxHostCharFromUnicode(cp);
        want = (h >> 8) ? seq(h) : std::string(1, static_cast<char>(h));
      }
      EXPECT_EQ(got, want) << iconv_name(static_cast<CharsetId>(id)) << " byte " << b;
      // Whatever was written reads back as the charset's character.
      if (got.size() == 4 && cp) {
        const uint16_t h =
            static_cast<uint16_t>((static_cast<unsigned char>(got[2]) << 8) | static_cast<unsigned char>(got[1]));
        EXPECT_EQ(CxHostCharToUnicode(h), cp == 0xB5 ? 0x3BC : cp) << id << " byte " << b;
      }
    }
  }
}

TEST(SingleByte, UpperControlRangeOfKoi8rAndWindows1251AreCharacters) {
  // Box drawings, dashes and quotes were once all '*'.
  for (int b = 0x80; b < 0xA0; ++b) {
    const std::string k = to_host(CHARSET_KOI8_R, std::string(1, static_cast<char>(b)));
    EXPECT_TRUE(k.size() == 4 || (b == 0x9A && k == " ")) << b;  // 0x9A: no-break space
    const std::string w = to_host(CHARSET_WINDOWS_1251, std::string(1, static_cast<char>(b)));
    if (b == 0x88 || b == 0x98) {
      EXPECT_EQ(w, "*") << b;  // the euro sign and the undefined byte
    } else {
      EXPECT_EQ(w.size(), 4u) << b;
    }
  }
}

// Every host character of the mapped sets, out into ids 1-10: iconv's byte
// for its character, or '*' where the table keeps the character at another
// byte of the parts (one byte per host character).
TEST(SingleByte, EveryHostCharacterOutMatchesIconv) {
  struct Allowed {
    int id;
    uint16_t host;
  };
  // Characters that stand at another byte in this charset than the one the
  // table gives them (the byte most ISO-8859 parts share, or their
  // language's part), and the aliases that decode to a character but are
  // never written for it.
  const std::vector<Allowed> one_byte_rule = {
#include "charset_single_allowed.inc"
  };
  auto allowed = [&](int id, uint16_t h) {
    for (const Allowed& a : one_byte_rule) {
      if (a.id == id && a.host == h) return true;
    }
    return false;
  };
  int checked = 0;
  for (int set : {1, 4, 6, 8, 9, 10, 13}) {
    for (int c = 0; c < 256; ++c) {
      const uint16_t h = host_char(set, c);
      const uint32_t cp = CxHostCharToUnicode(h);
      if (cp == 0) continue;
      for (int id = 1; id <= 10; ++id) {
        const int b = oracle::unicode_to_byte(iconv_name(static_cast<CharsetId>(id)), cp);
        const unsigned char want = b >= 0x80 ? static_cast<unsigned char>(b) : '*';
        const unsigned char got = HostCharToSingleByte(static_cast<CharsetId>(id), h);
        if (got == '*' && want != '*' && allowed(id, h)) continue;
        EXPECT_EQ(got, want) << iconv_name(static_cast<CharsetId>(id)) << " host " << set << "/" << c;
        ++checked;
      }
      EXPECT_EQ(HostCharToSingleByte(CHARSET_WINDOWS_1251, h), '*');
    }
  }
  EXPECT_GT(checked, 3000);
}

}  // namespace

namespace {

std::string from_host(CharsetId id, const std::string& host, uint32_t soft_blank = 0, uint16_t room = 4000,
                      uint16_t* consumed = nullptr) {
  const HostToSingleByteData data{soft_blank, id};
  std::string out(room, '\x7F');
  uint16_t count = static_cast<uint16_t>(host.size());
  EXPECT_EQ(HostToSingleByte(&data, reinterpret_cast<const unsigned char*>(host.data()), &count,
                             reinterpret_cast<unsigned char*>(out.data()), &room),
            0);
  EXPECT_EQ(out[room], '\0');  // closing NUL inside the room
  if (consumed) *consumed = count;
  out.resize(room);
  return out;
}

const std::string TAB_FN(reinterpret_cast<const char*>(HOST_TAB_FUNCTION), sizeof HOST_TAB_FUNCTION);

TEST(SingleByte, EdgeCases) {
  const uint16_t e_acute = CxHostCharFromUnicode(0xE9);
  struct In {
    CharsetId id;
    std::string bytes;
    std::string want;
  } ins[] = {
      {CHARSET_ISO_8859_1, "caf\xE9", "caf" + seq(e_acute)},
      {CHARSET_ISO_8859_2, "\x85", "*"},
      {CHARSET_ISO_8859_9, "\x9F", "*"},
      {CHARSET_KOI8_R, "\xC1", seq(CxHostCharFromUnicode(0x0430))},
      {CHARSET_KOI8_R, "\x85", seq(CxHostCharFromUnicode(0x2518))},  // box drawing, not '*'
      {CHARSET_WINDOWS_1251, "\x97\x93\x94",
       seq(CxHostCharFromUnicode(0x2014)) + seq(CxHostCharFromUnicode(0x201C)) +
           seq(CxHostCharFromUnicode(0x201D))},
      {CHARSET_ISO_8859_1, "a\r\nb",
       "a\xCC"
       "b"},
      {CHARSET_ISO_8859_1, "a\fb\x01\x1B",
       "a\xC8"
       "b"},
      {CHARSET_ISO_8859_1, "\t", TAB_FN},
      {CHARSET_ISO_8859_6, "\xA4\xAC\xAD\xBB\xBF\xA0",
       seq(host_char(4, 0x18)) + seq(host_char(13, 0x26)) + seq(host_char(1, 4)) + seq(host_char(13, 0x27)) +
           seq(host_char(13, 0x28)) + " "},
      {CHARSET_ISO_8859_6, "\xC1\xA1", "**"},
      {CHARSET_ISO_8859_8, "\xE0\xFA\xDF\xBF", seq(host_char(9, 0)) + seq(host_char(9, 26)) + "=*"},
  };
  for (const In& c : ins) EXPECT_EQ(to_host(c.id, c.bytes), c.want) << c.id << " " << c.bytes;

  // Room: a TAB needs 12 bytes, a sequence 4; the call ends before them.
  for (auto [text, room, want_count, want] : {std::tuple{std::string("\t"), 11, 0, std::string()},
                                              std::tuple{std::string("a\t"), 12, 1, std::string("a")},
                                              std::tuple{std::string("ab\xE9"), 5, 2, std::string("ab")},
                                              std::tuple{std::string("ab\xE9"), 6, 3, "ab" + seq(e_acute)}}) {
    SingleByteMap map{CHARSET_ISO_8859_1, nullptr};
    sb_map_init(&map);
    std::string out(room, '\0');
    uint16_t count = static_cast<uint16_t>(text.size());
    uint16_t r = static_cast<uint16_t>(room);
    ASSERT_EQ(SingleByteToHost(&map, reinterpret_cast<const unsigned char*>(text.data()), &count,
                               reinterpret_cast<unsigned char*>(out.data()), &r),
              0);
    EXPECT_EQ(count, want_count) << room;
    EXPECT_EQ(out.substr(0, r), want) << room;
  }
}

TEST(SingleByte, HostTextOut) {
  const std::string e = seq(CxHostCharFromUnicode(0xE9));
  const std::string seven(4, '\0');
  struct Out {
    CharsetId id;
    uint32_t flag;
    std::string host;
    std::string want;
  } outs[] = {
      {CHARSET_ISO_8859_5, 0, "x" + e, "x*"},
      {CHARSET_ISO_8859_1, 0, "x" + e, "x\xE9"},
      {CHARSET_ISO_8859_1, 1,
       "a\xCD"
       "b",
       "a b"},
      {CHARSET_ISO_8859_1, 0,
       "a\xCD"
       "b",
       "a\r\nb"},
      {CHARSET_ISO_8859_1, 0,
       "a\xCC\xCB"
       "b",
       "a\r\n\r\nb"},
      {CHARSET_ISO_8859_1, 0, "\x80\x81\x82\x85\x86\xBD\xC7\xC8", "  --\f\f\f"},
      {CHARSET_ISO_8859_1, 0, "a" + TAB_FN + "b", "a\tb"},
      // A variable-length function is stepped over whole, NULs inside included.
      {CHARSET_ISO_8859_1, 0, std::string("a\xD5\x01\x06\x00\x00\xD5", 7) + "b", "ab"},
      {CHARSET_ISO_8859_1, 0, std::string("a\0b", 3), "a"},
      // Pinned rows.
      {CHARSET_US_ASCII, 0, seq(host_char(1, 4)), "\xAD"},
      {CHARSET_ISO_8859_5, 0, seq(host_char(1, 4)), "\xAD"},
      {CHARSET_ISO_8859_9, 0, seq(host_char(1, 23)) + seq(host_char(1, 26)), "\xDF\xC1"},
      {CHARSET_ISO_8859_5, 0, seq(host_char(1, 23)), "*"},
      {CHARSET_ISO_8859_8, 0, seq(host_char(6, 8)), "\xBA"},
      {CHARSET_ISO_8859_1, 0, seq(host_char(6, 8)), "\xF7"},
      {CHARSET_ISO_8859_7, 0,
       seq(host_char(8, 83)) + seq(host_char(8, 84)) + seq(host_char(8, 85)) + seq(host_char(8, 162)) +
           seq(host_char(8, 183)),
       "\xB4\xA8\xB5\xC0\xE0"},
      // KOI8-R: its own bytes, never ISO-8859-5's (soft hyphen, section sign).
      {CHARSET_KOI8_R, 0,
       seq(host_char(1, 4)) + seq(CxHostCharFromUnicode(0xA7)) + seq(CxHostCharFromUnicode(0xA9)) +
           seq(CxHostCharFromUnicode(0xB0)) + seq(CxHostCharFromUnicode(0xB2)) + seq(CxHostCharFromUnicode(0xB7)) +
           seq(CxHostCharFromUnicode(0xF7)),
       "**\xBF\x9C\x9D\x9E\x9F"},
      {CHARSET_WINDOWS_1251, 0, seq(CxHostCharFromUnicode(0x0430)), "*"},
      {CHARSET_ISO_8859_1, 0, seq(0x0041), "*"},  // set 0 in a sequence
  };
  for (const Out& c : outs) EXPECT_EQ(from_host(c.id, c.host, c.flag), c.want) << c.id;

  // A function cut off by the end of the input ends the call before it;
  // the last byte of the room is the NUL's.
  uint16_t consumed = 0;
  EXPECT_EQ(from_host(CHARSET_ISO_8859_1, "ab" + e.substr(0, 3), 0, 4000, &consumed), "ab");
  EXPECT_EQ(consumed, 2);
  EXPECT_EQ(from_host(CHARSET_ISO_8859_1, "abcdef", 0, 4, &consumed), "abc");
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(from_host(CHARSET_ISO_8859_1, "a\xCC", 0, 3, &consumed), "a");
  EXPECT_EQ(consumed, 1);
}

TEST(SingleByte, HostTextHelpers) {
  const std::string e = seq(CxHostCharFromUnicode(0xE9));
  std::string t = "a" + e + "b" + TAB_FN + "c" + e + e + "\xCC";
  std::vector<unsigned char> buf(t.begin(), t.end());
  buf.push_back(0);
  StripHostChars(buf.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 2 + TAB_FN.size() + 3),
            "ab" + TAB_FN + std::string("c\xCC\0", 3));

  std::vector<uint16_t> w = {32, 128, 'a', 0x0141, 'b', 32, 0x0A01, 128, 0};
  HostWKeepSingle(w.data());
  EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 7),
            (std::vector<uint16_t>{32, 128, 'a', 'b', 32, 128, 0}));
  HostWTrimBlanks(w.data());
  EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 3), (std::vector<uint16_t>{'a', 'b', 0}));
  std::vector<uint16_t> blanks = {32, 128, 32, 0};
  HostWTrimBlanks(blanks.data());
  EXPECT_EQ(blanks[0], 0);
}

using charset_test::through_stage;

TEST(SingleByte, StagesInAPipeline) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += (i % 7 == 0) ? "\xE9\t"
                         : "Gr\xFC\xDF"
                           "e\r\n";
  const std::string once = to_host(CHARSET_ISO_8859_1, text.substr(0, 300), 4000);
  for (size_t piece : {0, 1, 2, 3, 5, 8, 4096}) {
    SingleByteMap map{CHARSET_ISO_8859_1, nullptr};
    const std::string host = through_stage(SingleByteToHostStage, &map, text, piece);
    EXPECT_EQ(host.substr(0, once.size()), once) << piece;
    HostToSingleByteData back{0, CHARSET_ISO_8859_1};
    QmRc rc = 0;
    std::string bytes = through_stage(HostToSingleByteStage, &back, host + std::string(1, '\0'), piece, &rc);
    EXPECT_EQ(rc, 0);
    std::string want;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') continue;
      if (text[i] == '\n') want += '\r';
      want += text[i];
    }
    EXPECT_EQ(bytes, want) << piece;
    HostToNativeData native{CHARSET_ISO_8859_1};
    EXPECT_EQ(through_stage(HostToNativeStage, &native, host + std::string(1, '\0'), piece), want);
  }
}

// Runs of ASCII and of 8-bit letters, tabs and line ends cut by the
// 4096-byte buffers at every offset around the bound, and by every small
// room: the host text is that of the bytes converted one at a time, and
// it goes back to the same bytes where the charset writes them.
TEST(SingleByte, RunsAcrossBufferBoundsAndRooms) {
  struct Case {
    CharsetId id;
    std::string line;
    std::string back;  // the line written back from host text
  } cases[] = {
      {CHARSET_ISO_8859_1,
       "Gr\xFC\xDF"
       "e aus K\xF6ln, sagte er heute, sch\xF6n.\tStra\xDF"
       "e\r\n",
       "Gr\xFC\xDF"
       "e aus K\xF6ln, sagte er heute, sch\xF6n.\tStra\xDF"
       "e\r\n"},
      // Box drawings are not written.
      {CHARSET_KOI8_R, "\xCF\xD4\xDE\xA3\xD4 \xDA\xC1 \xCD\xC1\xCA (report of May)\t\x85\x7F\r\n",
       "\xCF\xD4\xDE\xA3\xD4 \xDA\xC1 \xCD\xC1\xCA (report of May)\t*\x7F\r\n"},
  };
  for (const Case& c : cases) {
    std::string many, many_back;
    for (int k = 0; k < 300; ++k) {
      many += c.line;
      many_back += c.back;
    }
    auto one_at_a_time = [&](const std::string& in) {
      std::string out;
      for (char ch : in) out += to_host(c.id, std::string(1, ch), 16);
      return out;
    };
    for (size_t base : {0, 4070}) {
      for (size_t lead = base; lead <= base + 30; ++lead) {
        const std::string text = std::string(lead, 'x') + many;
        const std::string want = one_at_a_time(text);
        for (size_t piece : {0, 4093, 4097}) {
          SingleByteMap map{c.id, nullptr};
          EXPECT_EQ(through_stage(SingleByteToHostStage, &map, text, piece), want) << c.id << " lead " << lead;
          HostToSingleByteData back{0, c.id};
          EXPECT_EQ(through_stage(HostToSingleByteStage, &back, want + std::string(1, '\0'), piece),
                    std::string(lead, 'x') + many_back)
              << c.id << " lead " << lead;
        }
      }
    }
    // The tab function (12 bytes) is the longest unit: every room from it up.
    const std::string want = one_at_a_time(many);
    for (uint16_t room = 12; room <= 40; ++room) {
      std::string got;
      for (size_t pos = 0; pos < many.size();) {
        const std::string rest = many.substr(pos, 4000);
        SingleByteMap map{c.id, nullptr};
        sb_map_init(&map);
        // Guard bytes after the room: nothing is written past it.
        std::string out(room + 16, 'G');
        uint16_t count = static_cast<uint16_t>(rest.size()), made = room;
        ASSERT_EQ(SingleByteToHost(&map, reinterpret_cast<const unsigned char*>(rest.data()), &count,
                                   reinterpret_cast<unsigned char*>(out.data()), &made),
                  0);
        ASSERT_GT(count, 0) << room;
        ASSERT_LE(made, room);
        ASSERT_EQ(out.substr(room), std::string(16, 'G')) << room;
        got.append(out, 0, made);
        pos += count;
      }
      EXPECT_EQ(got, want) << c.id << " room " << room;
      // And back, the room holding the closing NUL.
      std::string bytes;
      for (size_t pos = 0; pos < want.size();) {
        const std::string rest = want.substr(pos, 4000);
        HostToSingleByteData back{0, c.id};
        std::string out(room + 16, 'G');
        uint16_t count = static_cast<uint16_t>(rest.size()), made = room;
        ASSERT_EQ(HostToSingleByte(&back, reinterpret_cast<const unsigned char*>(rest.data()), &count,
                                   reinterpret_cast<unsigned char*>(out.data()), &made),
                  0);
        ASSERT_GT(count, 0) << room;
        ASSERT_LT(made, room);
        ASSERT_EQ(out[made], '\0');
        ASSERT_EQ(out.substr(room), std::string(16, 'G')) << room;
        bytes.append(out, 0, made);
        pos += count;
      }
      EXPECT_EQ(bytes, many_back) << c.id << " room " << room;
    }
  }
}

TEST(SingleByte, GeneratedTablesMatchTheirGenerator) {
  const std::string cmd =
      std::string("python3 ") + TOLVANE_SOURCE_DIR + "/inetconv/gen/gen_charset_tables.py check";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
