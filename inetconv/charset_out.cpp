// Host text and native double-byte text into ISO-2022 and EUC.
#include "inetconv/charset_out.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>

#include "cxenv1a/hosttext.h"
#include "engine/charmap.h"
#include "engine/dbcs.h"
#include "inetconv/charset_out_private.h"
#include "inetconv/charset_single.h"

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;

bool double_byte_language(int32_t lang) {
  return lang == HOST_LANG_CS || lang == HOST_LANG_CT || lang == HOST_LANG_JP || lang == HOST_LANG_KR;
}

bool seven_bit_pair(uint16_t code) {
  const unsigned a = code >> 8, b = code & 0xFF;
  return a >= 0x21 && a <= 0x7E && b >= 0x21 && b <= 0x7E;
}

bool eight_bit_pair(uint16_t code) {
  const unsigned a = code >> 8, b = code & 0xFF;
  return a >= 0xA1 && a <= 0xFE && b >= 0xA1 && b <= 0xFE;
}

// Units are one or two bytes: stored directly, not through a library call.
inline void copy_small(unsigned char* dst, const unsigned char* s, uint16_t len) {
  if (len == 1) {
    dst[0] = s[0];
  } else if (len == 2) {
    dst[0] = s[0];
    dst[1] = s[1];
  } else {
    std::memcpy(dst, s, len);
  }
}

bool put(unsigned char* out, uint16_t* room, const unsigned char* s, uint16_t n) {
  if (n > *room) return false;
  std::memcpy(out, s, n);
  *room = n;
  return true;
}

// More than the sequences before one unit can take: two mode switches of
// at most 16 bytes each and a designation.
constexpr uint16_t SEQUENCES_MAX = 48;

// The output of one call: `cap` bytes usable, one more for the NUL.
struct Writer {
  CharsetState* st;
  unsigned char* p;
  uint16_t cap;
  uint16_t n = 0;
  // The output charset's ISO-2022 answers, when it has a table.
  const uint32_t* table = nullptr;

  uint16_t left() const { return static_cast<uint16_t>(cap - n); }
  // Enters the class and writes `len` bytes, or nothing when they do not fit.
  bool unit(uint16_t cls, const unsigned char* s, uint16_t len) {
    if (cls == 0 || in_mode(cls)) {
      // Already there: no sequence, nothing to undo.
      if (n + len > cap) return false;
      copy_small(p + n, s, len);
      n = static_cast<uint16_t>(n + len);
      return true;
    }
    if (n + len + SEQUENCES_MAX <= cap) {
      // Room for any sequence: entering cannot fail, nothing to save. The
      // two switches of every run of text between ASCII and the set in use
      // are written here at once.
      const unsigned char* seq = nullptr;
      uint16_t seq_len = 0;
      if (cls == CS_MODE_ASCII) {
        seq = st->shiftOut;
        seq_len = st->shiftOutLength;
      } else if (st->mode == CS_MODE_ASCII && !mixed() && designated(cls)) {
        seq = st->shiftIn;
        seq_len = st->shiftInLength;
      }
      if (seq) {
        copy_small(p + n, seq, seq_len);
        n = static_cast<uint16_t>(n + seq_len);
        st->mode = cls;
        copy_small(p + n, s, len);
        n = static_cast<uint16_t>(n + len);
        return true;
      }
      const bool entered = enter(cls);
      assert(entered);
      (void)entered;
      copy_small(p + n, s, len);
      n = static_cast<uint16_t>(n + len);
      return true;
    }
    const CharsetState saved = *st;
    const uint16_t n0 = n;
    if (cls != 0 && !enter(cls)) {
      *st = saved;
      n = n0;
      return false;
    }
    if (n + len > cap) {
      *st = saved;
      n = n0;
      return false;
    }
    copy_small(p + n, s, len);
    n = static_cast<uint16_t>(n + len);
    return true;
  }
  // Text without a charset of its own, or in one of the native code pages.
  bool mixed() const { return st->outputCharset == 0 || st->outputCharset >= CHARSET_GB2312; }
  // A double-byte class whose set SO (or ESC $B) selects as things stand.
  bool designated(uint16_t cls) const {
    if (cls == HOST_CLASS_JAPANESE || cls == HOST_CLASS_KOREAN) return true;
    if (cls != HOST_CLASS_CHINESE) return false;
    return (st->language == HOST_LANG_CS && st->soDesignation == CS_SO_GB) ||
           (st->language == HOST_LANG_CT && st->soDesignation == CS_SO_CNS1);
  }
  // True when writing a unit of the class needs no sequence first.
  bool in_mode(uint16_t cls) const {
    if (cls != st->mode || cls >= OUT_CLASS_CNS2) return false;
    if (cls != HOST_CLASS_CHINESE) return true;
    return (st->language == HOST_LANG_CS && st->soDesignation == CS_SO_GB) ||
           (st->language == HOST_LANG_CT && st->soDesignation == CS_SO_CNS1);
  }
  bool switch_to(uint16_t cls) {
    uint16_t r = left();
    if (Iso2022SwitchMode(st, p + n, &r, cls) != 0) return false;
    n = static_cast<uint16_t>(n + r);
    return true;
  }
  // Text without a charset of its own (no MIME) takes each script's usual
  // sequences: ESC $B for Japanese, SO with its designation for Korean and
  // Chinese, each left the way it was entered.
  bool enter(uint16_t cls) {
    const bool mixed = this->mixed();
    const bool dbl = cls == HOST_CLASS_JAPANESE || cls == HOST_CLASS_KOREAN || cls == HOST_CLASS_CHINESE;
    if (mixed && dbl && st->mode != cls) {
      if (st->mode != CS_MODE_ASCII && !switch_to(CS_MODE_ASCII)) return false;
      static const unsigned char jis_in[3] = {0x1B, '$', 'B'}, jis_out[3] = {0x1B, '(', 'B'};
      static const unsigned char so[1] = {0x0E}, si[1] = {0x0F};
      const bool jp = cls == HOST_CLASS_JAPANESE;
      std::memcpy(st->shiftIn, jp ? jis_in : so, jp ? 3 : 1);
      st->shiftInLength = jp ? 3 : 1;
      std::memcpy(st->shiftOut, jp ? jis_out : si, jp ? 3 : 1);
      st->shiftOutLength = jp ? 3 : 1;
      if (cls == HOST_CLASS_KOREAN && st->soDesignation != CS_SO_KSC) {
        uint16_t r = left();
        if (Iso2022Designate(st, p + n, &r, HOST_LANG_KR) != 0) return false;
        n = static_cast<uint16_t>(n + r);
      }
    }
    if (mixed && cls == CS_MODE_KATAKANA && st->mode != CS_MODE_ASCII && st->mode != cls &&
        !switch_to(CS_MODE_ASCII)) {
      return false;
    }
    return switch_to(cls);
  }
  bool ascii(const char* s, uint16_t len) {
    return unit(CS_MODE_ASCII, reinterpret_cast<const unsigned char*>(s), len);
  }
  bool pair(uint16_t cls, uint16_t code) {
    const unsigned char b[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
    return unit(cls, b, 2);
  }
};

// CR LF ends the line's designations; ISO-2022-KR designates once a text.
void end_of_line(CharsetState* st) {
  if (st->soDesignation != CS_SO_KSC) st->soDesignation = CS_SO_NONE;
  st->ss2Designation = 0;
  st->ss3Plane = 0;
}

// The native code of a host character in a language's code page. The
// double-byte arithmetic answers most characters of the language's own
// family without the host library's Unicode tables; it gives the same code
// wherever it gives one.
// The engine's arithmetic for every host character of the four double-byte
// languages, asked once: a character is then one look-up.
struct DbcsNativeTable {
  uint16_t native[4][65536];
  DbcsNativeTable() {
    const int32_t langs[4] = {HOST_LANG_CS, HOST_LANG_CT, HOST_LANG_JP, HOST_LANG_KR};
    for (int l = 0; l < 4; ++l) {
      for (unsigned h = 0; h < 65536; ++h) native[l][h] = CxeDbcsHostToNative(static_cast<uint16_t>(h), langs[l]);
    }
  }
};

uint16_t dbcs_native(uint16_t h, int32_t lang) {
  static const DbcsNativeTable table;
  switch (lang) {
    case HOST_LANG_CS:
      return table.native[0][h];
    case HOST_LANG_CT:
      return table.native[1][h];
    case HOST_LANG_JP:
      return table.native[2][h];
    case HOST_LANG_KR:
      return table.native[3][h];
    default:
      return 0;
  }
}

uint16_t lang_char(uint16_t h, int32_t lang) {
  if (double_byte_language(lang)) {
    const uint16_t native = dbcs_native(h, lang);
    if (native) return native;
  }
  return Qmxlt6ToLangChar(h, lang);
}

// A set-1 letter as its base letter or two letters.
const char* base_letters(unsigned c, uint16_t* len) {
  const uint8_t v = c < 242 ? base_letter_table[c] : '*';
  if (v < 6) {
    *len = 2;
    return base_letter_pairs[v];
  }
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz*";
  *len = 1;
  const char* at = std::strchr(letters, v);
  return at ? at : "*";
}

// What a double-byte-class character becomes in one ISO-2022 charset: a
// kind and the bytes' code. It depends on the character and the charset
// only, so each charset's answers are tabled once.
enum Iso2022Kind : uint8_t {
  ISO_STATE = 0,  // no class of its own here: written in the state's language
  ISO_STAR,
  ISO_KATAKANA,
  ISO_JAPANESE,
  ISO_KOREAN,
  ISO_GB,
  ISO_CNS1,
  ISO_CNS2,
  ISO_CNS3,
};

uint32_t iso2022_entry(Iso2022Kind kind, uint16_t code = 0) { return (uint32_t{code} << 8) | kind; }

uint32_t iso2022_classify(uint16_t h, int32_t out) {
  uint16_t cls = HostCharClass(h, out);
  // A charset of one script writes only that script's double-byte set.
  if (out == CHARSET_ISO_2022_JP && (cls == HOST_CLASS_KOREAN || cls == HOST_CLASS_CHINESE))
    cls = HOST_CLASS_OTHER;
  if (out == CHARSET_ISO_2022_KR && cls != HOST_CLASS_KOREAN) cls = HOST_CLASS_OTHER;
  if ((out == CHARSET_ISO_2022_CN || out == CHARSET_ISO_2022_CN_EXT) && cls != HOST_CLASS_CHINESE) {
    cls = HOST_CLASS_OTHER;
  }
  switch (cls) {
    case HOST_CLASS_KATAKANA: {
      const uint16_t native = lang_char(h, HOST_LANG_JP);
      if (native < 0xA1 || native > 0xDF) return iso2022_entry(ISO_STAR);
      return iso2022_entry(ISO_KATAKANA, native & 0x7F);
    }
    case HOST_CLASS_JAPANESE: {
      const uint16_t native = lang_char(h, HOST_LANG_JP);
      const uint16_t code = native > 0xFF ? NativeToIsoCode(HOST_CLASS_JAPANESE, native) : 0;
      return seven_bit_pair(code) ? iso2022_entry(ISO_JAPANESE, code) : iso2022_entry(ISO_STAR);
    }
    case HOST_CLASS_KOREAN: {
      const uint16_t native = lang_char(h, HOST_LANG_KR);
      const uint16_t code = native > 0xFF ? NativeToIsoCode(HOST_CLASS_KOREAN, native) : 0;
      if (!eight_bit_pair(native) || !seven_bit_pair(code)) return iso2022_entry(ISO_STAR);
      return iso2022_entry(ISO_KOREAN, code);
    }
    case HOST_CLASS_CHINESE: {
      if (IsTraditionalHostChar(h)) {
        int32_t plane = 0;
        const uint16_t native = lang_char(h, HOST_LANG_CT);
        const uint16_t cns = native > 0xFF ? Big5ToCns(native, &plane) : 0;
        if (!cns || (plane == 3 && out == CHARSET_ISO_2022_CN)) return iso2022_entry(ISO_STAR);
        return iso2022_entry(plane == 3 ? ISO_CNS3 : plane == 2 ? ISO_CNS2 : ISO_CNS1, cns);
      }
      const uint16_t native = lang_char(h, HOST_LANG_CS);
      const uint16_t code = native > 0xFF ? NativeToIsoCode(HOST_CLASS_CHINESE, native) : 0;
      if (!eight_bit_pair(native) || !seven_bit_pair(code)) return iso2022_entry(ISO_STAR);
      return iso2022_entry(ISO_GB, code);
    }
    default:
      return iso2022_entry(ISO_STATE);
  }
}

struct Iso2022Table {
  uint32_t entry[65536];
  explicit Iso2022Table(int32_t out) {
    for (unsigned h = 0; h < 65536; ++h) entry[h] = iso2022_classify(static_cast<uint16_t>(h), out);
  }
};

template <int32_t Out>
const uint32_t* table_of() {
  static const Iso2022Table t(Out);
  return t.entry;
}

// The table of a charset with one (every ISO-2022 charset), else none.
const uint32_t* iso2022_table(int32_t out) {
  switch (out) {
    case CHARSET_ISO_2022_JP:
      return table_of<CHARSET_ISO_2022_JP>();
    case CHARSET_ISO_2022_KR:
      return table_of<CHARSET_ISO_2022_KR>();
    case CHARSET_ISO_2022_CN:
      return table_of<CHARSET_ISO_2022_CN>();
    case CHARSET_ISO_2022_CN_EXT:
      return table_of<CHARSET_ISO_2022_CN_EXT>();
    default:
      return nullptr;
  }
}

// A pair in a language of its own; the state's language is kept when the
// pair does not fit.
bool pair_in(Writer& w, uint16_t cls, uint16_t code, int32_t language) {
  const int32_t was = w.st->language;
  w.st->language = language;
  if (w.pair(cls, code)) return true;
  w.st->language = was;
  return false;
}

// One host character into ISO-2022 (the output charset picks the sets).
bool iso2022_char(Writer& w, uint16_t h) {
  CharsetState* st = w.st;
  const unsigned set = h >> 8;
  const unsigned c = h & 0xFF;
  uint16_t len = 1;
  if (set == 0) {
    const char ch = (c >= 1 && c < 0x80) ? static_cast<char>(c) : '*';
    return w.ascii(&ch, 1);
  }
  if (set == 1) {
    const char* s = base_letters(c, &len);
    return w.ascii(s, len);
  }
  const uint32_t e = w.table ? w.table[h] : iso2022_classify(h, st->outputCharset);
  const uint16_t code = static_cast<uint16_t>(e >> 8);
  switch (static_cast<Iso2022Kind>(e & 0xFF)) {
    case ISO_STAR:
      return w.ascii("*", 1);
    case ISO_KATAKANA: {
      const unsigned char b = static_cast<unsigned char>(code);
      return w.unit(CS_MODE_KATAKANA, &b, 1);
    }
    case ISO_JAPANESE:
      // A Japanese or Korean pair leaves its language even when it does not fit.
      st->language = HOST_LANG_JP;
      return w.pair(HOST_CLASS_JAPANESE, code);
    case ISO_KOREAN:
      st->language = HOST_LANG_KR;
      return w.pair(HOST_CLASS_KOREAN, code);
    case ISO_GB:
      return pair_in(w, HOST_CLASS_CHINESE, code, HOST_LANG_CS);
    case ISO_CNS1:
      return pair_in(w, HOST_CLASS_CHINESE, code, HOST_LANG_CT);
    case ISO_CNS2:
      return pair_in(w, OUT_CLASS_CNS2, code, HOST_LANG_CT);
    case ISO_CNS3: {
      // The unit restores the state it changed; this word is ours.
      const uint16_t pending = st->pendingSs3;
      st->pendingSs3 = 3;
      if (pair_in(w, OUT_CLASS_CNS3, code, HOST_LANG_CT)) return true;
      st->pendingSs3 = pending;
      return false;
    }
    default: {
      const uint16_t native = lang_char(h, st->language);
      const char ch = (native >= 1 && native < 0x80) ? static_cast<char>(native) : '*';
      return w.ascii(&ch, 1);
    }
  }
}

// The common units of host text into an ISO-2022 charset in one loop from
// `i`: ASCII, and pairs of the double-byte set in use or of the one that
// the shift (ESC $ B) selects as things stand, with the shifts between
// them. Where it stopped: the unit there (or the room) is the caller's,
// which writes it exactly as this loop would have. The mode and the shift
// sequences are kept in locals: stores to the output may alias the state.
uint16_t iso2022_runs(Writer& w, const unsigned char* text, uint16_t i, uint16_t n) {
  CharsetState* const st = w.st;
  unsigned char* const p = w.p;
  const uint32_t cap = w.cap;
  uint32_t o = w.n;
  uint16_t mode = st->mode;
  unsigned char shift_in[sizeof st->shiftIn], shift_out[sizeof st->shiftOut];
  const uint16_t in_len = std::min<uint16_t>(st->shiftInLength, sizeof shift_in);
  const uint16_t out_len = std::min<uint16_t>(st->shiftOutLength, sizeof shift_out);
  std::memcpy(shift_in, st->shiftIn, sizeof shift_in);
  std::memcpy(shift_out, st->shiftOut, sizeof shift_out);
  while (i < n) {
    const unsigned char b = text[i];
    if (b != 0 && b < 0x80) {
      if (mode != CS_MODE_ASCII) {
        if (o + out_len + 1 > cap) break;
        copy_small(p + o, shift_out, out_len);
        o += out_len;
        mode = CS_MODE_ASCII;
      }
      if (o >= cap) break;
      p[o++] = b;
      ++i;
      continue;
    }
    if (b != HOST_CHAR_SEQ || i + HOST_CHAR_SEQ_LEN > n || text[i + 3] != HOST_CHAR_SEQ || text[i + 2] < 2) break;
    const uint32_t e = w.table[host_char(text[i + 2], text[i + 1])];
    uint16_t cls;
    int32_t lang;
    switch (static_cast<Iso2022Kind>(e & 0xFF)) {
      case ISO_JAPANESE:
        cls = HOST_CLASS_JAPANESE;
        lang = HOST_LANG_JP;
        break;
      case ISO_KOREAN:
        cls = HOST_CLASS_KOREAN;
        lang = HOST_LANG_KR;
        break;
      case ISO_GB:
        cls = st->soDesignation == CS_SO_GB ? HOST_CLASS_CHINESE : 0;
        lang = HOST_LANG_CS;
        break;
      case ISO_CNS1:
        cls = st->soDesignation == CS_SO_CNS1 ? HOST_CLASS_CHINESE : 0;
        lang = HOST_LANG_CT;
        break;
      default:
        cls = 0;
        lang = 0;
        break;
    }
    if (cls == 0) break;  // another unit, or a designation first
    const uint16_t seq = mode == cls ? 0 : in_len;
    if ((mode != cls && mode != CS_MODE_ASCII) || o + seq + 2 > cap) break;
    copy_small(p + o, shift_in, seq);
    o += seq;
    p[o] = static_cast<unsigned char>(e >> 16);
    p[o + 1] = static_cast<unsigned char>(e >> 8);
    o += 2;
    mode = cls;
    st->language = lang;
    i = static_cast<uint16_t>(i + HOST_CHAR_SEQ_LEN);
  }
  st->mode = mode;
  w.n = static_cast<uint16_t>(o);
  return i;
}

// A BIG5 code as EUC-TW: plane 1 as a pair, planes 2 and 3 behind SS2 and
// the plane byte; "*" when it has no CNS code.
bool euc_tw_code(Writer& w, uint16_t big5) {
  int32_t plane = 0;
  const uint16_t cns = big5 > 0xFF ? Big5ToCns(big5, &plane) : 0;
  if (!cns) return w.unit(0, reinterpret_cast<const unsigned char*>("*"), 1);
  if (plane == 1) return w.pair(0, static_cast<uint16_t>(cns | 0x8080));
  const unsigned char u[4] = {0x8E, static_cast<unsigned char>(0xA0 + plane),
                              static_cast<unsigned char>((cns >> 8) | 0x80),
                              static_cast<unsigned char>(cns | 0x80)};
  return w.unit(0, u, 4);
}

// One host character into EUC of the output charset.
bool euc_char(Writer& w, uint16_t h) {
  CharsetState* st = w.st;
  const unsigned set = h >> 8;
  const unsigned c = h & 0xFF;
  uint16_t len = 1;
  if (set == 0) {
    const char ch = (c >= 1 && c < 0x80) ? static_cast<char>(c) : '*';
    return w.unit(0, reinterpret_cast<const unsigned char*>(&ch), 1);
  }
  if (set == 1) {
    const char* s = base_letters(c, &len);
    return w.unit(0, reinterpret_cast<const unsigned char*>(s), len);
  }
  const int32_t out = st->outputCharset;
  // The code comes from the output charset's own code page.
  const uint16_t native = lang_char(h, st->language);
  auto star = [&] {
    const unsigned char ch = (h == host_char(4, 28)) ? '\'' : '*';
    return w.unit(0, &ch, 1);
  };
  if (native == 0) return star();
  if (native < 0x80) {
    const unsigned char ch = static_cast<unsigned char>(native);
    return w.unit(0, &ch, 1);
  }
  if (out == CHARSET_EUC_JP) {
    if (native >= 0xA1 && native <= 0xDF) {
      const unsigned char k[2] = {0x8E, static_cast<unsigned char>(native)};
      return w.unit(0, k, 2);
    }
    const uint16_t code = native > 0xFF ? NativeToIsoCode(HOST_CLASS_JAPANESE, native) : 0;
    if (!seven_bit_pair(code)) return star();
    return w.pair(0, static_cast<uint16_t>(code | 0x8080));
  }
  if (out == CHARSET_EUC_TW) {
    if (native <= 0xFF) return star();
    return euc_tw_code(w, native);
  }
  // GB2312 and KSC native codes are already in their EUC form.
  if (!eight_bit_pair(native)) return star();
  return w.pair(0, native);
}

using CharWriter = bool (*)(Writer&, uint16_t);

QmRc host_walk(CharsetState* st, const unsigned char* text, uint16_t* count, unsigned char* out, uint16_t* room,
               CharWriter write_char, bool iso) {
  const uint16_t n = *count;
  Writer w{st, out, static_cast<uint16_t>(*room ? *room - 1 : 0)};
  const uint16_t cls1 = iso ? CS_MODE_ASCII : 0;
  if (iso) w.table = iso2022_table(st->outputCharset);
  uint16_t i = 0;
  while (i < n) {
    if (w.table) {
      i = iso2022_runs(w, text, i, n);
      if (i >= n) break;
    }
    const unsigned char b = text[i];
    if (b == 0) break;
    if (b < 0x80) {
      if (!w.unit(cls1, &b, 1)) break;
      ++i;
      continue;
    }
    if (b < 0xD0) {
      uint16_t len = 0;
      const char* s = host_function_text(b, st->softBreaks != 0, &len);
      if (s && !w.unit(cls1, reinterpret_cast<const unsigned char*>(s), len)) break;
      if (s && iso && len == 2) end_of_line(st);
      ++i;
      continue;
    }
    // A character sequence is the common unit: its length is fixed.
    const bool char_seq = b == HOST_CHAR_SEQ && i + HOST_CHAR_SEQ_LEN <= n && text[i + 3] == HOST_CHAR_SEQ;
    const size_t len = char_seq ? HOST_CHAR_SEQ_LEN : HostUnitLen(text + i, n - i);
    if (len == 0) break;
    if (len == 1) {
      ++i;  // a malformed frame: its code alone is dropped
      continue;
    }
    if (b == 224 && len == sizeof HOST_TAB_FUNCTION && text[i + 1] == HOST_TAB_FUNCTION[1]) {
      const unsigned char tab = '\t';
      if (!w.unit(cls1, &tab, 1)) break;
    } else if (b == HOST_CHAR_SEQ && len == HOST_CHAR_SEQ_LEN) {
      if (!write_char(w, host_char(text[i + 2], text[i + 1]))) break;
    }
    i = static_cast<uint16_t>(i + len);
  }
  if (*room) out[w.n] = 0;
  *count = i;
  *room = w.n;
  return 0;
}

}  // namespace

void CharsetOutInit(CharsetState* state, CharsetId charset, const CxeCharMap* map, CharsetId substitute) {
  CharsetStateInit(state, map, substitute);
  state->outputCharset = charset;
  auto seq = [](unsigned char* dst, uint16_t* len, std::initializer_list<unsigned char> s) {
    std::copy(s.begin(), s.end(), dst);
    *len = static_cast<uint16_t>(s.size());
  };
  switch (charset) {
    case CHARSET_ISO_2022_JP:
      state->language = HOST_LANG_JP;
      seq(state->shiftOut, &state->shiftOutLength, {ESC, '(', 'B'});
      seq(state->shiftIn, &state->shiftInLength, {ESC, '$', 'B'});
      break;
    case CHARSET_ISO_2022_KR:
      state->language = HOST_LANG_KR;
      seq(state->shiftOut, &state->shiftOutLength, {SI});
      seq(state->shiftIn, &state->shiftInLength, {SO});
      break;
    case CHARSET_ISO_2022_CN:
    case CHARSET_ISO_2022_CN_EXT:
      state->language = HOST_LANG_CT;
      seq(state->shiftOut, &state->shiftOutLength, {SI});
      seq(state->shiftIn, &state->shiftInLength, {SO});
      break;
    case CHARSET_EUC_CN:
      state->language = HOST_LANG_CS;
      break;
    case CHARSET_EUC_JP:
      state->language = HOST_LANG_JP;
      break;
    case CHARSET_EUC_KR:
      state->language = HOST_LANG_KR;
      break;
    case CHARSET_EUC_TW:
      state->language = HOST_LANG_CT;
      break;
    default:
      state->language = HOST_LANG_US;
      break;
  }
}

int Iso2022Designate(CharsetState* state, unsigned char* out, uint16_t* room, int32_t language) {
  unsigned char s[4] = {ESC, '$', ')', 0};
  uint16_t des = CS_SO_NONE;
  switch (language) {
    case HOST_LANG_CS:
      s[3] = 'A';
      des = CS_SO_GB;
      break;
    case HOST_LANG_CT:
      s[3] = 'G';
      des = CS_SO_CNS1;
      break;
    case HOST_LANG_KR:
      s[3] = 'C';
      des = CS_SO_KSC;
      break;
    default:
      *room = 0;
      return 0;
  }
  if (!put(out, room, s, 4)) return 1;
  state->soDesignation = des;
  return 0;
}

int Iso2022DesignateSs2(CharsetState* state, unsigned char* out, uint16_t* room) {
  static const unsigned char s[4] = {ESC, '$', '*', 'H'};
  if (!put(out, room, s, 4)) return 1;
  state->ss2Designation = 1;
  return 0;
}

int Iso2022DesignateSs3(CharsetState* state, unsigned char* out, uint16_t* room) {
  const unsigned char s[4] = {ESC, '$', '+', static_cast<unsigned char>('I' + state->pendingSs3 - 3)};
  if (!put(out, room, s, 4)) return 1;
  state->ss3Plane = state->pendingSs3;
  return 0;
}

int Iso2022Reset(CharsetState* state, unsigned char* out, uint16_t* room) {
  if (state->mode == CS_MODE_ASCII) {
    *room = 0;
    return 0;
  }
  if (!put(out, room, state->shiftOut, state->shiftOutLength)) return 1;
  state->mode = CS_MODE_ASCII;
  return 0;
}

int Iso2022SwitchMode(CharsetState* state, unsigned char* out, uint16_t* room, uint16_t host_class) {
  const uint16_t avail = *room;
  unsigned char buf[16];
  uint16_t n = 0;
  // With room for the longest sequence the state changes in place; else
  // on a copy, kept only when the sequence fits.
  CharsetState copy;
  CharsetState* nx = state;
  if (avail < sizeof buf) {
    copy = *state;
    nx = &copy;
  }
  auto add = [&](const unsigned char* s, uint16_t len) {
    copy_small(buf + n, s, len);
    n = static_cast<uint16_t>(n + len);
  };
  switch (host_class) {
    case CS_MODE_KATAKANA:
      if (nx->mode != CS_MODE_KATAKANA) {
        static const unsigned char s[3] = {ESC, '(', 'I'};
        add(s, 3);
      }
      nx->mode = CS_MODE_KATAKANA;
      break;
    case CS_MODE_ASCII:
      if (nx->mode != CS_MODE_ASCII) add(nx->shiftOut, nx->shiftOutLength);
      nx->mode = CS_MODE_ASCII;
      break;
    case HOST_CLASS_CHINESE: {
      const bool need = (nx->language == HOST_LANG_CS && nx->soDesignation != CS_SO_GB) ||
                        (nx->language == HOST_LANG_CT && nx->soDesignation != CS_SO_CNS1);
      if (need) {
        uint16_t r = 4;
        (void)Iso2022Designate(nx, buf + n, &r, nx->language);  // room is there
        n = static_cast<uint16_t>(n + r);
      }
      if (nx->mode != HOST_CLASS_CHINESE) add(nx->shiftIn, nx->shiftInLength);
      nx->mode = HOST_CLASS_CHINESE;
      break;
    }
    case HOST_CLASS_JAPANESE:
    case HOST_CLASS_KOREAN:
      if (nx->mode != host_class) add(nx->shiftIn, nx->shiftInLength);
      nx->mode = host_class;
      break;
    case OUT_CLASS_CNS2: {
      if (!nx->ss2Designation) {
        uint16_t r = 4;
        (void)Iso2022DesignateSs2(nx, buf + n, &r);
        n = static_cast<uint16_t>(n + r);
      }
      static const unsigned char s[2] = {ESC, 'N'};
      add(s, 2);
      break;
    }
    case OUT_CLASS_CNS3: {
      if (nx->ss3Plane != nx->pendingSs3) {
        uint16_t r = 4;
        (void)Iso2022DesignateSs3(nx, buf + n, &r);
        n = static_cast<uint16_t>(n + r);
      }
      static const unsigned char s[2] = {ESC, 'O'};
      add(s, 2);
      break;
    }
    default:
      break;
  }
  if (n > avail) return 1;
  copy_small(out, buf, n);
  *room = n;
  if (nx != state) *state = copy;
  return 0;
}

QmRc HostToIso2022(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                   uint16_t* room) {
  if (state->charMap && state->outputCharset == 0 && !double_byte_language(state->language)) {
    return CxeCharMapHostToNative(state->charMap, text, count, out, room);
  }
  return host_walk(state, text, count, out, room, iso2022_char, true);
}

QmRc HostToEuc(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
               uint16_t* room) {
  return host_walk(state, text, count, out, room, euc_char, false);
}

QmRc NativeToIso2022(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                     uint16_t* room, bool input_ended) {
  const uint16_t n = *count;
  Writer w{state, out, static_cast<uint16_t>(*room ? *room - 1 : 0)};
  const int32_t lang = state->language;
  const int32_t type = double_byte_language(lang) ? lang : 0;
  uint16_t i = 0;
  while (i < n) {
    const unsigned char b = text[i];
    if (b == 0) break;
    if (type && CxeDbcsIsLead(b, type) && !(type == HOST_LANG_JP && b >= 0xA1 && b <= 0xDF)) {
      if (i + 1 >= n && !input_ended) break;
      if (i + 1 < n && CxeDbcsIsTrail(text[i + 1], type)) {
        const uint16_t native = static_cast<uint16_t>((b << 8) | text[i + 1]);
        bool ok;
        if (type == HOST_LANG_CT) {
          // BIG5 has no ISO-2022 form of its own: through the host
          // character into CNS.
          const uint16_t h = CxeDbcsNativeToHost(native, type);
          ok = h ? iso2022_char(w, h) : w.ascii("*", 1);
        } else {
          const uint16_t cls = type == HOST_LANG_JP   ? HOST_CLASS_JAPANESE
                               : type == HOST_LANG_KR ? HOST_CLASS_KOREAN
                                                      : HOST_CLASS_CHINESE;
          const uint16_t code = NativeToIsoCode(cls, native);
          if (cls == HOST_CLASS_CHINESE) state->language = HOST_LANG_CS;
          ok = seven_bit_pair(code) ? w.pair(cls, code) : w.ascii("*", 1);
          state->language = lang;
        }
        if (!ok) break;
        i = static_cast<uint16_t>(i + 2);
        continue;
      }
    }
    bool ok;
    if (state->outputCharset == CHARSET_ISO_2022_JP && b >= 0xA1 && b <= 0xDF &&
        (type == HOST_LANG_JP || type == 0)) {
      const unsigned char k = static_cast<unsigned char>(b & 0x7F);
      ok = type == HOST_LANG_JP ? w.unit(CS_MODE_KATAKANA, &k, 1) : w.ascii("*", 1);
    } else {
      const char ch = b < 0x80 ? static_cast<char>(b) : '*';
      ok = w.ascii(&ch, 1);
      if (ok && b == '\n') end_of_line(state);
    }
    if (!ok) break;
    ++i;
  }
  if (*room) out[w.n] = 0;
  *count = i;
  *room = w.n;
  return 0;
}

QmRc NativeToEuc(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                 uint16_t* room, bool input_ended) {
  const uint16_t n = *count;
  Writer w{state, out, static_cast<uint16_t>(*room ? *room - 1 : 0)};
  const int32_t type = double_byte_language(state->language) ? state->language : 0;
  uint16_t i = 0;
  while (i < n) {
    const unsigned char b = text[i];
    if (b == 0) break;
    bool ok;
    uint16_t used = 1;
    if (type == HOST_LANG_JP && b >= 0xA1 && b <= 0xDF) {
      const unsigned char k[2] = {0x8E, b};
      ok = w.unit(0, k, 2);
    } else if (type && CxeDbcsIsLead(b, type) && (i + 1 < n || input_ended)) {
      if (i + 1 >= n || !CxeDbcsIsTrail(text[i + 1], type)) {
        ok = w.unit(0, reinterpret_cast<const unsigned char*>("*"), 1);
      } else {
        const uint16_t native = static_cast<uint16_t>((b << 8) | text[i + 1]);
        used = 2;
        if (type == HOST_LANG_JP) {
          const uint16_t code = NativeToIsoCode(HOST_CLASS_JAPANESE, native);
          ok = seven_bit_pair(code) ? w.pair(0, static_cast<uint16_t>(code | 0x8080))
                                    : w.unit(0, reinterpret_cast<const unsigned char*>("*"), 1);
        } else if (type == HOST_LANG_CT) {
          ok = euc_tw_code(w, native);
        } else {
          ok = eight_bit_pair(native) ? w.pair(0, native)
                                      : w.unit(0, reinterpret_cast<const unsigned char*>("*"), 1);
        }
      }
    } else if (type && CxeDbcsIsLead(b, type)) {
      break;  // its partner is in the next piece
    } else {
      const unsigned char ch = b < 0x80 ? b : '*';
      ok = w.unit(0, &ch, 1);
    }
    if (!ok) break;
    i = static_cast<uint16_t>(i + used);
  }
  if (*room) out[w.n] = 0;
  *count = i;
  *room = w.n;
  return 0;
}
