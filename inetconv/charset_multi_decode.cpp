// ISO-2022, EUC and native double-byte text into host text, and ISO-2022
// into native double-byte text.
#include <algorithm>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "engine/charmap.h"
#include "engine/dbcs.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_multi_private.h"
#include "inetconv/charset_single.h"

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
constexpr unsigned char SS2 = 0x8E;
constexpr unsigned char SS3 = 0x8F;

bool double_byte_language(int32_t lang) {
  return lang == HOST_LANG_CS || lang == HOST_LANG_CT || lang == HOST_LANG_JP || lang == HOST_LANG_KR;
}

// The output of one call: `cap` bytes usable, one more for the NUL.
struct Sink {
  unsigned char* p;
  uint16_t cap;
  uint16_t n = 0;

  bool byte(unsigned char b) {
    if (n >= cap) return false;
    p[n++] = b;
    return true;
  }
  bool bytes(const unsigned char* s, uint16_t len) {
    if (n + len > cap) return false;
    std::memcpy(p + n, s, len);
    n = static_cast<uint16_t>(n + len);
    return true;
  }
  // A host character value: set 0 as its byte, others as the sequence.
  bool host(uint16_t value) {
    if ((value >> 8) == 0) return byte(static_cast<unsigned char>(value));
    if (n + HOST_CHAR_SEQ_LEN > cap) return false;
    p[n] = HOST_CHAR_SEQ;
    p[n + 1] = static_cast<unsigned char>(value & 0xFF);
    p[n + 2] = static_cast<unsigned char>(value >> 8);
    p[n + 3] = HOST_CHAR_SEQ;
    n = static_cast<uint16_t>(n + HOST_CHAR_SEQ_LEN);
    return true;
  }
  bool tab() { return bytes(HOST_TAB_FUNCTION, sizeof HOST_TAB_FUNCTION); }
  bool pair(uint16_t native) {
    const unsigned char s[2] = {static_cast<unsigned char>(native >> 8), static_cast<unsigned char>(native)};
    return bytes(s, 2);
  }
};

Sink make_sink(unsigned char* out, uint16_t room) { return Sink{out, static_cast<uint16_t>(room ? room - 1 : 0)}; }

void finish(Sink& s, uint16_t room, uint16_t consumed, uint16_t* count, uint16_t* room_r) {
  if (room) s.p[s.n] = 0;
  *count = consumed;
  *room_r = s.n;
}

// One single native byte into host text: through the character map while
// the text is in no double-byte language, else the process code page.
bool single_through_map(const CharsetState* st) {
  return st->charMap && !double_byte_language(st->language) && st->outputCharset == 0;
}

// True when the map gives every printable ASCII byte as itself, one host
// byte each.
bool charmap_keeps_printable_ascii(const CxeCharMap* map) {
  for (unsigned b = 0x20; b < 0x7F; ++b)
    if (map->reverse[b] != b) return false;
  return true;
}

bool single_to_host(const CharsetState* st, unsigned char b, Sink& s) {
  if (single_through_map(st)) {
    uint16_t len = 1;
    uint16_t room = static_cast<uint16_t>(s.cap - s.n + 1);
    CxeCharMapNativeTextToHost(st->charMap, &b, &len, s.p + s.n, &room);
    if (len == 0) return false;  // no room for its host form
    s.n = static_cast<uint16_t>(s.n + room);
    return true;
  }
  const uint16_t h = QmCh6Getqm(b);
  return s.host(h ? h : CX_HOST_MISSING_IN);
}

// The engine's answer for every double-byte code of the four double-byte
// languages, asked once: a pair is then one look-up.
struct DbcsHostTable {
  static constexpr int32_t LANGS[4] = {HOST_LANG_CS, HOST_LANG_CT, HOST_LANG_JP, HOST_LANG_KR};
  uint16_t host[4][65536];
  DbcsHostTable() {
    for (int l = 0; l < 4; ++l) {
      host[l][0] = 0;
      for (unsigned code = 1; code < 65536; ++code)
        host[l][code] = CxeDbcsNativeToHost(static_cast<uint16_t>(code), LANGS[l]);
    }
  }
};

// The table of one language, or null for a language without double bytes.
const uint16_t* dbcs_table(int32_t lang) {
  static const DbcsHostTable table;
  switch (lang) {
    case HOST_LANG_CS:
      return table.host[0];
    case HOST_LANG_CT:
      return table.host[1];
    case HOST_LANG_JP:
      return table.host[2];
    case HOST_LANG_KR:
      return table.host[3];
    default:
      return nullptr;
  }
}

uint16_t dbcs_to_host(uint16_t native, int32_t lang) {
  if (const uint16_t* t = dbcs_table(lang)) return t[native];
  return native ? CxeDbcsNativeToHost(native, lang) : 0;
}

// A double-byte native code of a language into host text ('?' for none).
inline bool native_to_host(uint16_t native, int32_t lang, Sink& s) {
  const uint16_t h = dbcs_to_host(native, lang);
  return s.host(h ? h : CX_HOST_MISSING_IN);
}

// Stores a host value (known to be nonzero) at `o`, as Sink::host does,
// when it fits below `cap`: the new end, or `o` unchanged when it does not.
inline uint32_t put_host(unsigned char* p, uint32_t o, uint32_t cap, uint16_t h) {
  if ((h >> 8) == 0) {
    if (o >= cap) return o;
    p[o] = static_cast<unsigned char>(h);
    return o + 1;
  }
  if (o + HOST_CHAR_SEQ_LEN > cap) return o;
  p[o] = HOST_CHAR_SEQ;
  p[o + 1] = static_cast<unsigned char>(h & 0xFF);
  p[o + 2] = static_cast<unsigned char>(h >> 8);
  p[o + 3] = HOST_CHAR_SEQ;
  return o + HOST_CHAR_SEQ_LEN;
}

// Copies the run of printable ASCII (0x20-0x7E) at the start of the input,
// as far as the room goes: the bytes taken.
inline uint16_t ascii_run(const unsigned char* in, uint16_t n, Sink& s) {
  uint16_t j = 0;
  while (j < n && in[j] >= 0x20 && in[j] < 0x7F) ++j;
  const uint16_t take = std::min<uint16_t>(j, static_cast<uint16_t>(s.cap - s.n));
  std::memcpy(s.p + s.n, in, take);
  s.n = static_cast<uint16_t>(s.n + take);
  return take;
}

void shift_out(CharsetState* st) {
  switch (st->soDesignation) {
    case CS_SO_KSC:
      st->mode = CS_MODE_KSC;
      st->language = HOST_LANG_KR;
      break;
    case CS_SO_CNS1:
      st->mode = CS_MODE_GB_CNS;
      st->language = HOST_LANG_CT;
      break;
    case CS_SO_GB:
      st->mode = CS_MODE_GB_CNS;
      st->language = HOST_LANG_CS;
      break;
    case CS_SO_IR165:
      st->mode = CS_MODE_IR165;
      st->language = HOST_LANG_CS;
      break;
    default:
      break;  // nothing designated: SO selects nothing
  }
}

enum class Esc { Need, None, Done };

// Reads the escape sequence after an ESC (p points behind it) and applies
// it to the state; *len_r is its length without the ESC. SS2 and SS3 are
// reported as Done with *single_shift_r set to the plane.
Esc read_escape(CharsetState* st, const unsigned char* p, size_t avail, size_t* len_r, int32_t* single_shift_r) {
  *single_shift_r = 0;
  if (avail < 1) return Esc::Need;
  const unsigned char a = p[0];
  if (a == 'N') {
    if (!st->ss2Designation) return Esc::None;
    *len_r = 1;
    *single_shift_r = 2;
    return Esc::Done;
  }
  if (a == 'O') {
    if (!st->ss3Plane) return Esc::None;
    *len_r = 1;
    *single_shift_r = st->ss3Plane;
    return Esc::Done;
  }
  if (a == '(') {
    if (avail < 2) return Esc::Need;
    *len_r = 2;
    switch (p[1]) {
      case 'B':
      case 'J':
        st->mode = CS_MODE_ASCII;
        st->language = HOST_LANG_US;
        return Esc::Done;
      case 'I':
        st->mode = CS_MODE_KATAKANA;
        st->language = HOST_LANG_JP;
        return Esc::Done;
      default:
        return Esc::None;
    }
  }
  if (a != '$') return Esc::None;
  if (avail < 2) return Esc::Need;
  const unsigned char b = p[1];
  if (b == 'B' || b == '@') {
    *len_r = 2;
    st->mode = CS_MODE_JIS;
    st->language = HOST_LANG_JP;
    return Esc::Done;
  }
  if (b != ')' && b != '*' && b != '+') return Esc::None;
  if (avail < 3) return Esc::Need;
  const unsigned char c = p[2];
  *len_r = 3;
  if (b == ')') {
    switch (c) {
      case 'A':
        st->soDesignation = CS_SO_GB;
        break;
      case 'C':
        st->soDesignation = CS_SO_KSC;
        break;
      case 'E':
        st->soDesignation = CS_SO_IR165;
        break;
      case 'G':
        st->soDesignation = CS_SO_CNS1;
        break;
      default:
        return Esc::None;
    }
    // A new designation while shifted out takes effect at once: writers
    // switch between GB2312 and CNS plane 1 without an SI between them.
    if (st->mode == CS_MODE_KSC || st->mode == CS_MODE_GB_CNS || st->mode == CS_MODE_IR165) shift_out(st);
    return Esc::Done;
  }
  if (b == '*') {
    if (c != 'H') return Esc::None;
    st->ss2Designation = 1;
    return Esc::Done;
  }
  if (c < 'I' || c > 'M') return Esc::None;
  st->ss3Plane = static_cast<uint16_t>(c - 'I' + 3);
  return Esc::Done;
}

// A line end ends the line's designations; ISO-2022-KR designates its set
// once per text.
void end_of_line(CharsetState* st) {
  if (st->soDesignation != CS_SO_KSC) st->soDesignation = CS_SO_NONE;
  st->ss2Designation = 0;
  st->ss3Plane = 0;
}

// The host value ('?' for none) of every pair of the three sets whose
// native code is arithmetic (JIS X 0208, KSC, GB2312), by the pair's low
// seven bits (row << 7 | column): the code depends on nothing else.
struct PairHostTable {
  uint16_t host[3][16384];
  PairHostTable() {
    const int32_t langs[3] = {HOST_LANG_JP, HOST_LANG_KR, HOST_LANG_CS};
    for (int l = 0; l < 3; ++l) {
      const uint16_t* t = dbcs_table(langs[l]);
      for (unsigned k = 0; k < 16384; ++k) {
        const unsigned char row = static_cast<unsigned char>(k >> 7), col = static_cast<unsigned char>(k & 0x7F);
        const uint16_t code =
            l == 0 ? jis_to_sjis(row, col) : static_cast<uint16_t>(((row | 0x80) << 8) | (col | 0x80));
        host[l][k] = t[code] ? t[code] : CX_HOST_MISSING_IN;
      }
    }
  }
};

const PairHostTable& pair_tables() {
  static const PairHostTable tables;
  return tables;
}

// The pair table of a mode (ISO-IR-165 is read as GB2312), else null.
const uint16_t* pair_table(const PairHostTable& t, uint16_t mode, int32_t language) {
  switch (mode) {
    case CS_MODE_JIS:
      return t.host[0];
    case CS_MODE_KSC:
      return t.host[1];
    case CS_MODE_IR165:
      return t.host[2];
    case CS_MODE_GB_CNS:
      return language == HOST_LANG_CS ? t.host[2] : nullptr;
    default:
      return nullptr;
  }
}

// The common units of ISO-2022 host text in one loop from `i`: pairs of the
// set in use, printable ASCII (without a character map, or through one that
// keeps it: `map_keeps_ascii`), 8-bit text that
// the substitute's code page reads, the shifts, the designations and line
// ends. Where it stopped: the unit there (or the room) is the caller's,
// which reads it exactly as this loop would have. The mode is kept in a
// local: stores to the output may alias the state.
uint16_t iso2022_fast(CharsetState* st, const unsigned char* in, uint16_t i, uint16_t n, Sink& s,
                      const uint16_t* sub_table, bool sub_sjis, bool map_keeps_ascii) {
  const PairHostTable& tables = pair_tables();
  unsigned char* const p = s.p;
  const uint32_t cap = s.cap;
  uint32_t o = s.n;
  const bool copy_ascii = st->charMap == nullptr;
  // Through the map only while the text is in no double-byte language.
  const bool map_copy = map_keeps_ascii && st->outputCharset == 0;
  uint16_t mode = st->mode;
  const uint16_t* table = pair_table(tables, mode, st->language);
  while (i < n) {
    const unsigned char b = in[i];
    if (mode & CS_MODES_DOUBLE) {
      if (table && b > 0x20 && b != 0x7F && i + 1 < n && in[i + 1] > 0x20 && in[i + 1] != 0x7F) {
        const uint16_t h = table[((b & 0x7F) << 7) | (in[i + 1] & 0x7F)];
        const uint32_t next = put_host(p, o, cap, h);
        if (next == o) break;
        o = next;
        i = static_cast<uint16_t>(i + 2);
        continue;
      }
    } else if (mode == CS_MODE_ASCII) {
      if (b >= 0x20 && b < 0x7F && copy_ascii) {
        if (o >= cap) break;
        p[o++] = b;
        ++i;
        continue;
      }
      if (b >= 0x80) {
        if (!sub_table) break;
        uint16_t h = 0, used = 1;
        if (sub_sjis && b >= 0xA1 && b <= 0xDF) {
          h = sub_table[b] ? sub_table[b] : CX_HOST_MISSING_IN;
        } else if (i + 1 < n) {
          h = sub_table[(b << 8) | in[i + 1]];
          used = 2;
        }
        if (!h) break;
        const uint32_t next = put_host(p, o, cap, h);
        if (next == o) break;
        o = next;
        i = static_cast<uint16_t>(i + used);
        continue;
      }
      if (b >= 0x20 && b < 0x7F && map_copy && !double_byte_language(st->language)) {
        // Through a map that keeps them: a run of printable bytes, which
        // changes no state, is copied in one loop.
        if (o >= cap) break;
        uint32_t j = i;
        do {
          p[o++] = in[j++];
        } while (j < n && o < cap && in[j] >= 0x20 && in[j] < 0x7F);
        i = static_cast<uint16_t>(j);
        continue;
      }
    }
    if (b == ESC) {
      if (i + 2 < n && in[i + 1] == '(' && (in[i + 2] == 'B' || in[i + 2] == 'J')) {
        mode = CS_MODE_ASCII;
        st->language = HOST_LANG_US;
        table = nullptr;
        i = static_cast<uint16_t>(i + 3);
        continue;
      }
      if (i + 2 < n && in[i + 1] == '$' && (in[i + 2] == 'B' || in[i + 2] == '@')) {
        mode = CS_MODE_JIS;
        st->language = HOST_LANG_JP;
        table = tables.host[0];
        i = static_cast<uint16_t>(i + 3);
        continue;
      }
      size_t len = 0;
      int32_t shift = 0;
      st->mode = mode;
      // A sequence it does not apply changes nothing: the caller reads it again.
      if (read_escape(st, in + i + 1, n - i - 1, &len, &shift) != Esc::Done || shift) break;
      mode = st->mode;
      table = pair_table(tables, mode, st->language);
      i = static_cast<uint16_t>(i + 1 + len);
      continue;
    }
    if (b == SO) {
      st->mode = mode;
      shift_out(st);
      mode = st->mode;
      table = pair_table(tables, mode, st->language);
      ++i;
      continue;
    }
    if (b == SI && st->soDesignation) {
      mode = CS_MODE_ASCII;
      st->language = HOST_LANG_US;
      table = nullptr;
      ++i;
      continue;
    }
    if (b == '\n') {
      if (o >= cap) break;
      p[o++] = HOST_HARD_RETURN;
      end_of_line(st);
      ++i;
      continue;
    }
    if (b == '\r' || b == 0) {
      ++i;
      continue;
    }
    break;
  }
  st->mode = mode;
  s.n = static_cast<uint16_t>(o);
  return i;
}

// The common units of EUC text in one loop from `i`: pairs of the sets
// whose native code is arithmetic (`pairs`, by their low seven bits; null
// for none), printable ASCII and line ends. Where it stopped: the unit
// there (or the room) is the caller's.
uint16_t euc_fast(const unsigned char* in, uint16_t i, uint16_t n, Sink& s, const uint16_t* pairs) {
  unsigned char* const p = s.p;
  const uint32_t cap = s.cap;
  uint32_t o = s.n;
  while (i < n) {
    const unsigned char b = in[i];
    if (b >= 0x80) {
      if (!pairs || b == SS2 || b == SS3 || i + 1 >= n || in[i + 1] < 0x80) break;
      const uint32_t next = put_host(p, o, cap, pairs[((b & 0x7F) << 7) | (in[i + 1] & 0x7F)]);
      if (next == o) break;
      o = next;
      i = static_cast<uint16_t>(i + 2);
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      if (o >= cap) break;
      p[o++] = b;
      ++i;
      continue;
    }
    if (b == '\n') {
      if (o >= cap) break;
      p[o++] = HOST_HARD_RETURN;
      ++i;
      continue;
    }
    if (b != '\r') break;
    ++i;
  }
  s.n = static_cast<uint16_t>(o);
  return i;
}

// The ISO-2022 state machine, writing host text or (native) native
// double-byte text.
QmRc iso2022_run(CharsetState* st, const unsigned char* in, uint16_t* count, unsigned char* out, uint16_t* room,
                 bool ended, bool native) {
  const uint16_t n = *count;
  Sink s = make_sink(out, *room);
  uint16_t i = 0;
  // Without a character map a printable ASCII byte is itself in both text
  // forms: runs of them are copied at once.
  const bool plain_ascii = st->charMap == nullptr || native;
  const bool map_keeps_ascii = !native && st->charMap && charmap_keeps_printable_ascii(st->charMap);
  const int32_t sub_lang = st->substituteLanguage;
  const uint16_t* const sub_table = native ? nullptr : dbcs_table(sub_lang);
  while (i < n) {
    if (!native) {
      // The common units in one loop; what it leaves is read below.
      const uint16_t at = iso2022_fast(st, in, i, n, s, sub_table, sub_lang == HOST_LANG_JP, map_keeps_ascii);
      i = at;
      if (i == n) break;
    }
    const unsigned char b = in[i];
    // A whole pair of the designated double-byte set, and a pair of 8-bit
    // text read in the substitute's code page, are the common units: they
    // are taken before the rules for controls and escapes, which they
    // cannot be.
    if ((st->mode & CS_MODES_DOUBLE) && b > 0x20 && b != 0x7F && i + 1 < n && in[i + 1] > 0x20 &&
        in[i + 1] != 0x7F) {
      const int32_t lang = st->mode == CS_MODE_IR165 ? HOST_LANG_CS : st->language;
      // GB2312 and KSC pairs are their native codes with the high bits set.
      const uint16_t code = lang == HOST_LANG_CS || lang == HOST_LANG_KR
                                ? static_cast<uint16_t>(((b | 0x80) << 8) | (in[i + 1] | 0x80))
                            : lang == HOST_LANG_JP ? jis_to_sjis(b, in[i + 1])
                                                   : EucToNative(b, in[i + 1], lang);
      const bool ok = native ? (code ? s.pair(code) : s.byte(CX_HOST_MISSING_IN)) : native_to_host(code, lang, s);
      if (!ok) break;
      i = static_cast<uint16_t>(i + 2);
      continue;
    }
    if (!native && b >= 0x80 && (st->mode & CS_MODES_SINGLE) && i + 1 < n && double_byte_language(sub_lang) &&
        !(sub_lang == HOST_LANG_JP && b >= 0xA1 && b <= 0xDF)) {
      const uint16_t h = dbcs_to_host(static_cast<uint16_t>((b << 8) | in[i + 1]), sub_lang);
      if (h) {
        if (!s.host(h)) break;
        i = static_cast<uint16_t>(i + 2);
        continue;
      }
    }
    // Without a map, or through one that keeps them, printable bytes are
    // copied as they are.
    if (st->mode == CS_MODE_ASCII && b >= 0x20 && b < 0x7F &&
        (plain_ascii || (map_keeps_ascii && single_through_map(st)))) {
      uint16_t j = i;
      while (j < n && in[j] >= 0x20 && in[j] < 0x7F) ++j;
      const uint16_t take = static_cast<uint16_t>(std::min<size_t>(j - i, s.cap - s.n));
      if (take == 0) break;
      std::memcpy(s.p + s.n, in + i, take);
      s.n = static_cast<uint16_t>(s.n + take);
      i = static_cast<uint16_t>(i + take);
      continue;
    }
    if (!native && st->mode == CS_MODE_ASCII && b >= 0x20 && b < 0x7F && single_through_map(st)) {
      // The map takes each byte on its own: a run of printable bytes goes
      // through it in one call, as it would byte by byte.
      uint16_t j = i;
      while (j < n && in[j] >= 0x20 && in[j] < 0x7F) ++j;
      uint16_t len = static_cast<uint16_t>(j - i);
      uint16_t room = static_cast<uint16_t>(s.cap - s.n + 1);
      CxeCharMapNativeTextToHost(st->charMap, in + i, &len, s.p + s.n, &room);
      if (len == 0) break;  // no room for the next byte's host form
      s.n = static_cast<uint16_t>(s.n + room);
      i = static_cast<uint16_t>(i + len);
      continue;
    }
    if (b == ESC) {
      size_t len = 0;
      int32_t shift = 0;
      const Esc e = read_escape(st, in + i + 1, n - i - 1, &len, &shift);
      if (e == Esc::Need && !ended) break;
      if (e != Esc::Done) {
        // Not ours: the ESC stays as a character and what follows is text.
        if (!(native ? s.byte(ESC) : single_to_host(st, ESC, s))) break;
        ++i;
        continue;
      }
      if (shift) {
        const size_t unit = 1 + len + 2;
        if (i + unit > n) {
          if (!ended) break;
          if (!s.byte(CX_HOST_MISSING_IN)) break;
          i = n;
          continue;
        }
        const uint16_t big5 = CnsToBig5(static_cast<uint16_t>((in[i + 1 + len] << 8) | in[i + 2 + len]), shift);
        const bool ok =
            native ? (big5 ? s.pair(big5) : s.byte(CX_HOST_MISSING_IN)) : native_to_host(big5, HOST_LANG_CT, s);
        if (!ok) break;
        i = static_cast<uint16_t>(i + unit);
        continue;
      }
      i = static_cast<uint16_t>(i + 1 + len);
      continue;
    }
    if (b == SO) {
      shift_out(st);
      ++i;
      continue;
    }
    if (b == SI && st->soDesignation) {
      st->mode = CS_MODE_ASCII;
      st->language = HOST_LANG_US;
      ++i;
      continue;
    }
    if ((st->mode & CS_MODES_DOUBLE) && b > 0x20 && b != 0x7F) {
      if (i + 1 >= n) {
        if (!ended) break;
        if (!s.byte(CX_HOST_MISSING_IN)) break;
        ++i;
        continue;
      }
      const unsigned char b2 = in[i + 1];
      if (b2 <= 0x20 || b2 == 0x7F) {
        // Half a pair before a control or a blank: the pair is lost, the
        // byte after it is not.
        if (!s.byte(CX_HOST_MISSING_IN)) break;
        ++i;
        continue;
      }
      const int32_t lang = st->mode == CS_MODE_IR165 ? HOST_LANG_CS : st->language;
      const uint16_t code = EucToNative(b, b2, lang);
      const bool ok = native ? (code ? s.pair(code) : s.byte(CX_HOST_MISSING_IN)) : native_to_host(code, lang, s);
      if (!ok) break;
      i = static_cast<uint16_t>(i + 2);
      continue;
    }
    if (st->mode == CS_MODE_KATAKANA && b >= 0x21 && b <= 0x5F) {
      if (!(native ? s.byte(static_cast<unsigned char>(b | 0x80)) : s.host(host_char(11, b + 0x80 - 0xA1)))) break;
      ++i;
      continue;
    }
    const int32_t sub = st->substituteLanguage;
    if (b >= 0x80 && (st->mode & CS_MODES_SINGLE) && double_byte_language(sub)) {
      // 8-bit text in a 7-bit label: read in the substitute's code page.
      if (sub == HOST_LANG_JP && b >= 0xA1 && b <= 0xDF) {
        if (!(native ? s.byte(b) : native_to_host(b, HOST_LANG_JP, s))) break;
        ++i;
        continue;
      }
      if (!native && i + 1 < n) {
        // The code page's arithmetic takes exactly its lead and trail
        // ranges: one call tells whether the bytes are a pair and which
        // character it is.
        const uint16_t h = dbcs_to_host(static_cast<uint16_t>((b << 8) | in[i + 1]), sub);
        if (h) {
          if (!s.host(h)) break;
          i = static_cast<uint16_t>(i + 2);
          continue;
        }
      } else if (CxeDbcsIsLead(b, sub)) {
        if (i + 1 >= n) {
          if (!ended) break;
          if (!s.byte(CX_HOST_MISSING_IN)) break;
          ++i;
          continue;
        }
        if (CxeDbcsIsTrail(in[i + 1], sub)) {
          const uint16_t code = static_cast<uint16_t>((b << 8) | in[i + 1]);
          if (!(native ? s.pair(code) : native_to_host(code, sub, s))) break;
          i = static_cast<uint16_t>(i + 2);
          continue;
        }
      }
    }
    bool ok = true;
    if (native) {
      ok = s.byte(b);
      if (ok && b == '\n') end_of_line(st);
    } else if (b == '\r' || b == 0) {
      // dropped
    } else if (b == '\t') {
      ok = s.tab();
    } else if (b == '\n') {
      ok = s.byte(HOST_HARD_RETURN);
      if (ok) end_of_line(st);
    } else if (b == '\f') {
      ok = s.byte(HOST_PAGE_END_MULTI);
    } else {
      ok = single_to_host(st, b, s);
    }
    if (!ok) break;
    ++i;
  }
  finish(s, *room, i, count, room);
  return 0;
}

}  // namespace

QmRc Iso2022ToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                   uint16_t* room, bool input_ended) {
  return iso2022_run(state, bytes, count, out, room, input_ended, false);
}

QmRc Iso2022ToNative(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                     uint16_t* room, bool input_ended) {
  return iso2022_run(state, bytes, count, out, room, input_ended, true);
}

QmRc EucToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
               uint16_t* room, bool input_ended) {
  const uint16_t n = *count;
  Sink s = make_sink(out, *room);
  const int32_t cs = state->currentCharset;
  const int32_t lang = state->language;
  const bool same_code = lang == HOST_LANG_CS || lang == HOST_LANG_KR;
  const uint16_t* table = dbcs_table(lang);
  const PairHostTable& tables = pair_tables();
  const uint16_t* pairs = lang == HOST_LANG_JP   ? tables.host[0]
                          : lang == HOST_LANG_KR ? tables.host[1]
                          : lang == HOST_LANG_CS ? tables.host[2]
                                                 : nullptr;
  uint16_t i = 0;
  while (i < n) {
    i = euc_fast(bytes, i, n, s, pairs);
    if (i >= n) break;
    const unsigned char b = bytes[i];
    // The common units first: a pair of 8-bit bytes, a run of ASCII.
    if (b >= 0x80 && b != SS2 && b != SS3 && i + 1 < n && bytes[i + 1] >= 0x80) {
      // In Chinese and Korean an EUC pair is its native code.
      const uint16_t code = same_code              ? static_cast<uint16_t>((b << 8) | bytes[i + 1])
                            : lang == HOST_LANG_JP ? jis_to_sjis(b, bytes[i + 1])
                                                   : EucToNative(b, bytes[i + 1], lang);
      const uint16_t h = table ? table[code] : dbcs_to_host(code, lang);
      if (!s.host(h ? h : CX_HOST_MISSING_IN)) break;
      i = static_cast<uint16_t>(i + 2);
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      const uint16_t take = ascii_run(bytes + i, static_cast<uint16_t>(n - i), s);
      if (take == 0) break;
      i = static_cast<uint16_t>(i + take);
      continue;
    }
    bool ok = true;
    uint16_t used = 1;
    if (b < 0x80) {
      if (b == '\t') {
        ok = s.tab();
      } else if (b == '\n') {
        ok = s.byte(HOST_HARD_RETURN);
      } else if (b == '\f') {
        ok = s.byte(HOST_PAGE_END_MULTI);
      } else if (b != 0 && b != '\r') {
        ok = s.byte(b);  // CR is dropped, as in the other decoders
      }
    } else if (b == SS2 && cs == CHARSET_EUC_JP) {
      if (i + 2 > n && !input_ended) break;
      if (i + 2 > n) {
        ok = s.byte(CX_HOST_MISSING_IN);
      } else {
        const unsigned char k = bytes[i + 1];
        ok = (k >= 0xA1 && k <= 0xDF) ? s.host(host_char(11, k - 0xA1)) : s.byte(CX_HOST_MISSING_IN);
        used = (k >= 0x80) ? 2 : 1;
      }
    } else if (b == SS2 && cs == CHARSET_EUC_TW) {
      if (i + 4 > n && !input_ended) break;
      if (i + 4 > n) {
        ok = s.byte(CX_HOST_MISSING_IN);
        used = static_cast<uint16_t>(n - i);
      } else {
        const int32_t plane = bytes[i + 1] - 0xA0;
        const uint16_t big5 = CnsToBig5(static_cast<uint16_t>((bytes[i + 2] << 8) | bytes[i + 3]), plane);
        ok = native_to_host(big5, HOST_LANG_CT, s);
        used = 4;
      }
    } else if (b == SS3 && cs == CHARSET_EUC_JP) {
      // JIS X 0212 has no host characters.
      if (i + 3 > n && !input_ended) break;
      ok = s.byte(CX_HOST_MISSING_IN);
      used = static_cast<uint16_t>(i + 3 > n ? n - i : 3);
    } else if (b == SS2 || b == SS3) {
      ok = s.byte(CX_HOST_MISSING_IN);
    } else {
      if (i + 1 >= n && !input_ended) break;
      if (i + 1 >= n || bytes[i + 1] < 0x80) {
        ok = s.byte(CX_HOST_MISSING_IN);  // half a pair; the byte after it stays
      } else {
        ok = native_to_host(EucToNative(b, bytes[i + 1], lang), lang, s);
        used = 2;
      }
    }
    if (!ok) break;
    i = static_cast<uint16_t>(i + used);
  }
  finish(s, *room, i, count, room);
  return 0;
}

QmRc NativeToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                  uint16_t* room, bool input_ended) {
  const uint16_t n = *count;
  Sink s = make_sink(out, *room);
  const int32_t lang = state->language;
  uint16_t i = 0;
  while (i < n) {
    const unsigned char b = bytes[i];
    bool ok = true;
    uint16_t used = 1;
    if (b >= 0x20 && b < 0x80) {
      ok = s.byte(b);
    } else if (b == '\t') {
      ok = s.tab();
    } else if (b == '\n') {
      ok = s.byte(HOST_HARD_RETURN);
    } else if (b == '\f') {
      ok = s.byte(HOST_PAGE_END_SINGLE);
    } else if (b < 0x20) {
      // other control bytes are dropped
    } else if (lang == HOST_LANG_JP && b >= 0xA1 && b <= 0xDF) {
      ok = native_to_host(b, lang, s);  // half-width katakana stand alone
    } else if (i + 1 >= n) {
      if (!input_ended) break;
      ok = s.byte(CX_HOST_MISSING_IN);
    } else {
      const uint16_t h = dbcs_to_host(static_cast<uint16_t>((b << 8) | bytes[i + 1]), lang);
      if (h) {
        ok = s.host(h);
        used = 2;
      } else {
        ok = s.byte(CX_HOST_MISSING_IN);
      }
    }
    if (!ok) break;
    i = static_cast<uint16_t>(i + used);
  }
  finish(s, *room, i, count, room);
  return 0;
}
