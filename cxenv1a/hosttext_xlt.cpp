// Text conversions between native text, host text and Unicode (the Qmxlt
// family and the UTF-8 edges). Every call stops at a character boundary
// when the room runs out and terminates what it wrote.
#include <algorithm>
#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"

namespace {

// Both values lie at or below 0xCF, so put_host8 writes them as single bytes. On the way back
// function_text turns 0xCC (204) into CR LF and 0xC8 (200) into a form feed.
constexpr uint16_t FN_HARD_EOL = 0xCC;  // what LF (or CR LF) becomes
constexpr uint16_t FN_HARD_EOP = 0xC8;  // what FF becomes

// Output buffer with room for one terminator of `term` bytes kept back.
struct Out {
  unsigned char* p;
  // Total bytes at p, terminator included. The callers set it to 0 for a null destination, so
  // every put is refused before memcpy could see the null pointer.
  size_t cap;
  size_t term;
  // Bytes written so far, without the terminator; the callers report this as the length of the
  // result.
  size_t n = 0;
  // All or nothing: a refused put leaves n unchanged, so a four-byte frame or a double-byte pair
  // is never cut. With cap 5 and term 1 one frame fits (0 + 4 + 1 = 5) and the next byte is
  // refused.
  bool put(const void* bytes, size_t k) {
    if (n + k + term > cap) return false;
    std::memcpy(p + n, bytes, k);
    n += k;
    return true;
  }
  void finish() {
    // Since put keeps the terminator's room back, this test fails only when the whole buffer is
    // smaller than one terminator; then nothing is written.
    if (p && n + term <= cap) std::memset(p + n, 0, term);
  }
};

// Writes one host unit (host code or one-byte function value) as host 8-bit.
bool put_host8(Out& o, uint16_t unit) {
  // Bytes from 0xD0 up open a multi-byte function for HostUnitLen, so larger units must be framed.
  // Unit 0x00E9 goes out as the extended-character code, E9, 00 and the same code again, low byte
  // first.
  if (unit <= 0xCF) {
    const unsigned char b = static_cast<unsigned char>(unit);
    return o.put(&b, 1);
  }
  const unsigned char f[4] = {CX_HOST_EXT_CHAR, static_cast<unsigned char>(unit & 0xFF),
                              static_cast<unsigned char>(unit >> 8), CX_HOST_EXT_CHAR};
  return o.put(f, 4);
}

// Copies the unit in the machine's byte order, so the destination can be read directly as a
// uint16_t array.
bool put_host16(Out& o, uint16_t unit) { return o.put(&unit, 2); }

// Native text -> host units. `emit` returns false when the room is used up.
template <class Emit>
size_t native_to_units(const char* src_c, uint16_t len, const CxCodePage* cp, Emit emit) {
  const unsigned char* src = reinterpret_cast<const unsigned char*>(src_c);
  const bool to_nul = len == CX_LEN_TO_NUL;
  size_t i = 0;
  // Nothing is consumed or emitted for a null source; the callers still run finish, so the output
  // becomes an empty string.
  if (!src) return 0;
  while (to_nul || i < len) {
    const unsigned char b = src[i];
    // Counts the NUL as consumed: "AB" read up to its NUL answers 3, but 2 when given a length of
    // 2. A NUL inside a counted text ends it as well.
    if (b == 0) return i + 1;  // the terminator is consumed and converted
    size_t step = 1;
    // Looks ahead without leaving the text: counted input is checked by index before any byte is
    // read, and NUL-ended input never pairs a character with its terminator.
    const bool have_next = to_nul ? src[i + 1] != 0 : i + 1 < len;
    uint16_t unit;
    if (b == '\r') {
      if (!(have_next && src[i + 1] == '\n')) {  // a lone CR is dropped
        ++i;
        continue;
      }
      unit = FN_HARD_EOL;
      step = 2;
    } else if (b == '\n') {
      unit = FN_HARD_EOL;
    } else if (b == '\f') {
      unit = FN_HARD_EOP;
    } else if (b < 0x80) {
      unit = b;
    } else if (cp->dbcs_type) {
      const int t = cp->dbcs_type;
      if (CxDbcsIsLead(b, t) && have_next && CxDbcsIsTrail(src[i + 1], t)) {
        unit = CxDbcsNativeToHost(static_cast<uint16_t>((b << 8) | src[i + 1]), t);
        step = 2;
      } else {
        // Also reached by a lead byte whose trail is absent or invalid; only that one byte is
        // consumed, so the following byte is read afresh.
        unit = CxDbcsNativeToHost(b, t);  // half-width katakana, else 0
      }
      if (!unit) unit = CX_HOST_MISSING_IN;
    } else {
      // Single-byte pages go through Unicode in two steps: byte to code point, then a binary
      // search for the host code, which needs the table sorted by its first column.
      const uint16_t u = cp->to_uni[b];
      const CxCodePair* p = u ? cx_pair_find(cx_hostset_from_unicode, cx_hostset_from_unicode_count, u) : nullptr;
      // A no-break space that the table lacks becomes an ordinary space instead of the
      // missing-character mark.
      unit = p ? p->b : (u == 0x00A0 ? ' ' : CX_HOST_MISSING_IN);
    }
    // Leaves before i advances, so the count answered excludes the character that did not fit and
    // a caller can resume exactly there.
    if (!emit(unit)) break;
    i += step;
  }
  return i;
}

// One host unit read from host text: a character or a function.
struct HostUnit {
  uint16_t host;  // character (0 = a function)
  uint8_t fn;     // the function's first byte
};

// What a function becomes in native / Unicode text: 0 = dropped.
const char* function_text(uint8_t f) {
  switch (f) {
    case 128:
    case 129:
      return " ";
    case 130:
    case 131:
    case 132:
    case 133:
      return "-";
    case 180:
    case 181:
    case 183:
    case 185:
    case 186:
    case 187:
    case 188:
    case 203:
    case 204:
    case 205:
    case 206:
    case 207:
      return "\r\n";
    case 189:
    case 192:
    case 193:
    case 195:
    case 199:
    case 200:
    case 202:
      return "\f";
    case 0xE0:
      return "\t";
    default:
      return nullptr;
  }
}

// Walks host 8-bit text of `len` bytes (CX_LEN_TO_NUL = to the boundary
// NUL); `emit(unit)` returns false to stop. Answers bytes consumed.
template <class Emit>
size_t walk_host8(const uint8_t* s, uint16_t len, Emit emit) {
  if (!s) return 0;
  const bool to_nul = len == CX_LEN_TO_NUL;
  const size_t limit = to_nul ? static_cast<size_t>(-1) : len;
  size_t i = 0;
  while (i < limit) {
    // Tested only at a unit boundary, so a NUL inside a function does not end the text. The
    // boundary NUL counts as consumed.
    if (s[i] == 0) return i + 1;
    size_t n = HostUnitLen(s + i, limit - i);
    // Can happen only with a counted length, because the open-ended limit is larger than any
    // frame.
    if (n == 0) n = limit - i;  // a truncated function at the end is dropped whole
    // Starts out as a function. An extended-character code without its closing byte has length 1,
    // stays a function and is dropped, as function_text has no entry for it.
    HostUnit u{0, s[i]};
    if (s[i] < 0x80)
      u.host = s[i];
    else if (s[i] == CX_HOST_EXT_CHAR && n == 4)
      u.host = static_cast<uint16_t>((s[i + 2] << 8) | s[i + 1]);
    if (!emit(u)) break;
    i += n;
  }
  return i;
}

template <class Emit>
size_t walk_host16(const uint16_t* w, uint16_t len, Emit emit) {
  if (!w) return 0;
  const bool to_nul = len == CX_LEN_TO_NUL;
  // The length is in bytes, as is the answer; an odd last byte is ignored, so 5 bytes give 2
  // units.
  const size_t units = to_nul ? static_cast<size_t>(-1) : len / 2;
  size_t i = 0;
  for (; i < units; ++i) {
    const uint16_t u = w[i];
    if (u == 0) return 2 * (i + 1);
    HostUnit h{u, 0};
    // In 16-bit host text one-byte functions appear as units of the same value, so this range has
    // to be split from the characters before any table lookup.
    if (u >= 0x80 && u <= 0xCF) h = {0, static_cast<uint8_t>(u)};
    if (!emit(h)) break;
  }
  return 2 * i;
}

// Writes a host unit as native text in `cp`: '*' for a missing character.
bool put_native(Out& o, const HostUnit& u, const CxCodePage* cp, int lang) {
  if (!u.host) {
    const char* t = function_text(u.fn);
    // A dropped function answers true because false means the room is used up and would end the
    // walk.
    return t ? o.put(t, std::strlen(t)) : true;
  }
  uint16_t n = cx_host_to_native_in(u.host, cp, lang);
  if (!n) n = CX_HOST_MISSING_OUT;
  // A code above 0xFF is a double-byte character and goes out lead byte first, 0x8140 as 81 40, in
  // one put so that the halves stay together.
  if (n > 0xFF) {
    const unsigned char pair[2] = {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return o.put(pair, 2);
  }
  const unsigned char b = static_cast<unsigned char>(n);
  return o.put(&b, 1);
}

// Both counts are in and out: on return len_io holds the source bytes consumed and room_io the
// bytes written without the NUL. Running out of room still answers QM_OK; only the consumed length
// shows where it stopped.
QmRc native_to_host8(const char* src, uint16_t* len_io, uint8_t* dst, uint16_t* room_io, const CxCodePage* cp) {
  Out o{dst, dst ? *room_io : 0u, 1};
  *len_io =
      static_cast<uint16_t>(native_to_units(src, *len_io, cp, [&](uint16_t unit) { return put_host8(o, unit); }));
  o.finish();
  *room_io = static_cast<uint16_t>(o.n);
  return QM_OK;
}

}  // namespace

// Takes code points up to 0xFFFF, as three bytes are the longest form written. 0x20AC becomes E2
// 82 AC.
void cx_utf8_put(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs at least one byte in s. Malformed input answers 1 and leaves cp at 0xFFFFFFFF, so a caller
// always advances and tries again at the next byte.
size_t cx_utf8_get(const unsigned char* s, size_t n, uint32_t* cp) {
  const unsigned char b = s[0];
  *cp = 0xFFFFFFFF;
  size_t k;
  uint32_t v;
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (b >= 0xC2 && b <= 0xDF) {
    k = 2;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    k = 3;
    v = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    k = 4;
    v = b & 0x07;
  } else
    return 1;
  if (n < k) return 1;
  for (size_t j = 1; j < k; ++j) {
    if ((s[j] & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    v = (v << 6) | (s[j] & 0x3F);
  }
  // Refuses overlong forms, values above 0x10FFFF and encoded surrogates, which have the right
  // byte pattern but are not valid UTF-8.
  if ((k == 3 && v < 0x800) || (k == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v < 0xE000)) return 1;
  *cp = v;
  return k;
}

QmRc QmxltNativeTo6(const char* src, uint16_t* len_io, uint8_t* dst, uint16_t* room_io) {
  // Returns before the lengths or the destination are touched, so on this path the caller's values
  // stay as they were.
  if (QmRc rc = cxenv_fail("QmxltNativeTo6")) return rc;
  return native_to_host8(src, len_io, dst, room_io, cx_codepage_process());
}

QmRc QmxltLangTo6(const char* src, uint16_t* len_io, uint8_t* dst, uint16_t* room_io, int lang) {
  if (QmRc rc = cxenv_fail("QmxltLangTo6")) return rc;
  return native_to_host8(src, len_io, dst, room_io, cx_codepage_of_lang(lang));
}

QmRc QmxltNativeToW6(const char* src, uint16_t* len_io, uint16_t* dst, uint16_t* room_io) {
  if (QmRc rc = cxenv_fail("QmxltNativeToW6")) return rc;
  // Room is in bytes although the output is 16-bit. A room of 7 holds two units and the
  // terminator; the odd byte stays unused.
  Out o{reinterpret_cast<unsigned char*>(dst), dst ? *room_io : 0u, 2};
  *len_io = static_cast<uint16_t>(
      native_to_units(src, *len_io, cx_codepage_process(), [&](uint16_t unit) { return put_host16(o, unit); }));
  o.finish();
  *room_io = static_cast<uint16_t>(o.n);
  return QM_OK;
}

QmRc Qmxlt6ToNative(const uint8_t* src, uint16_t* len_io, char* dst, uint16_t* room_io) {
  if (QmRc rc = cxenv_fail("Qmxlt6ToNative")) return rc;
  const int lang = CxenvNativeLanguage();
  // The page and the language passed to put_native come from the same lang value and have to stay
  // a matching pair.
  const CxCodePage* cp = cx_codepage_of_lang(lang);
  Out o{reinterpret_cast<unsigned char*>(dst), dst ? *room_io : 0u, 1};
  *len_io = static_cast<uint16_t>(
      walk_host8(src, *len_io, [&](const HostUnit& u) { return put_native(o, u, cp, lang); }));
  o.finish();
  *room_io = static_cast<uint16_t>(o.n);
  return QM_OK;
}

QmRc QmxltW6ToNative(const uint16_t* src, uint16_t* len_io, char* dst, uint16_t* room_io) {
  if (QmRc rc = cxenv_fail("QmxltW6ToNative")) return rc;
  const int lang = CxenvNativeLanguage();
  const CxCodePage* cp = cx_codepage_of_lang(lang);
  Out o{reinterpret_cast<unsigned char*>(dst), dst ? *room_io : 0u, 1};
  *len_io = static_cast<uint16_t>(
      walk_host16(src, *len_io, [&](const HostUnit& u) { return put_native(o, u, cp, lang); }));
  o.finish();
  *room_io = static_cast<uint16_t>(o.n);
  return QM_OK;
}

QmRc Qmxlt6ToNative_Hdl(const uint8_t* src, QmHandle* h_r) {
  if (QmRc rc = cxenv_fail("Qmxlt6ToNative_Hdl")) return rc;
  // The worst growth is a one-byte line-end function becoming CR LF, hence two bytes per source
  // byte plus the NUL. The cap keeps room within the 16-bit count, so a longer result is cut at a
  // character boundary.
  const size_t room = std::min<size_t>(2 * static_cast<size_t>(QmS6StrLen(src)) + 1, 0xFFFF);
  void* block = nullptr;
  if (_QmmemAllocLocked(room, h_r, &block) != QM_OK) return QM_NO_MEMORY;
  uint16_t len = CX_LEN_TO_NUL, r = static_cast<uint16_t>(room);
  return Qmxlt6ToNative(src, &len, static_cast<char*>(block), &r);
}

QmRc QmxltW6ToNative_Hdl(const uint16_t* src, QmHandle* h_r) {
  if (QmRc rc = cxenv_fail("QmxltW6ToNative_Hdl")) return rc;
  // One unit gives at most two bytes, either a double-byte character or CR LF; the same 16-bit cap
  // applies.
  const size_t room = std::min<size_t>(2 * ws6Units(src) + 1, 0xFFFF);
  void* block = nullptr;
  if (_QmmemAllocLocked(room, h_r, &block) != QM_OK) return QM_NO_MEMORY;
  uint16_t len = CX_LEN_TO_NUL, r = static_cast<uint16_t>(room);
  return QmxltW6ToNative(src, &len, static_cast<char*>(block), &r);
}

uint16_t Qmxlt6ToLangChar(uint16_t host, int lang) {
  // The high byte of a host character is its set number, the low byte its place in that set.
  const unsigned set = host >> 8;
  if (set >= CX_TABLED_SETS || set == 11) {
    const int dl = cx_host_dbcs_lang(host, lang);
    int family = CxenvDbcsTypeOf(lang);
    // Set 11 is converted only for type 26; every other language gets 0, the answer for no
    // equivalent.
    if (set == 11) return family == 26 ? CxDbcsHostToNative(host, 26) : 0;
    if (!dl || !family) return 0;
    // Chinese output asks in the state language first, then switches between
    // the two Chinese code pages by the character's own set.
    if ((family == 6 || family == 7) && (dl == 6 || dl == 7)) return CxDbcsHostToNative(host, dl);
    // Outside the Chinese pair the character's own type must match the type of the requested
    // language, otherwise the answer is 0.
    return dl == family ? CxDbcsHostToNative(host, dl) : 0;
  }
  if (host < 0x80) return host;
  // Sets 1-13: only an ASCII stand-in survives the callers' 7-bit paths.
  switch (CxHostCharToUnicode(host)) {
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x2039:
    case 0x203A:
      return '\'';
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x00AB:
    case 0x00BB:
      return '"';
    case 0x2013:
    case 0x2014:
    case 0x00AD:
      return '-';
    case 0x2022:
    case 0x00B7:
    case 0x2219:
      return '.';
    default:
      return 0;
  }
}

QmRc Qmxlt6ToUni(const uint8_t* src, uint16_t* len_io, uint16_t* dst, uint16_t* room_units_io) {
  if (QmRc rc = cxenv_fail("Qmxlt6ToUni")) return rc;
  // Room comes in 16-bit units here while Out counts bytes, so it is doubled on entry and o.n is
  // halved on return. The source length stays in bytes.
  Out o{reinterpret_cast<unsigned char*>(dst), dst ? 2u * *room_units_io : 0u, 2};
  *len_io = static_cast<uint16_t>(walk_host8(src, *len_io, [&](const HostUnit& u) {
    if (!u.host) {
      const char* t = function_text(u.fn);
      if (!t) return true;
      uint16_t units[2];
      size_t k = 0;
      for (; t[k]; ++k) units[k] = static_cast<unsigned char>(t[k]);
      // Both units of a CR LF go in one put, so a short buffer never ends between them.
      return o.put(units, 2 * k);
    }
    uint16_t cp = CxHostCharToUnicode(u.host);
    if (!cp) cp = CX_HOST_MISSING_OUT;
    return o.put(&cp, 2);
  }));
  o.finish();
  *room_units_io = static_cast<uint16_t>(o.n / 2);
  return QM_OK;
}

QmRc QmxltUniTo6(const uint16_t* src, uint16_t* len_units_io, uint8_t* dst, uint16_t* room_io) {
  if (QmRc rc = cxenv_fail("QmxltUniTo6")) return rc;
  Out o{dst, dst ? *room_io : 0u, 1};
  const bool to_nul = *len_units_io == CX_LEN_TO_NUL;
  // The source length is in 16-bit units and the destination room in bytes, the reverse of
  // Qmxlt6ToUni.
  const size_t len = to_nul ? static_cast<size_t>(-1) : *len_units_io;
  size_t i = 0;
  while (src && i < len) {
    const uint16_t u = src[i];
    if (u == 0) {
      ++i;
      break;
    }
    // The index test comes first, so a counted source is not read past its end.
    const bool have_next = i + 1 < len && src[i + 1] != 0;
    size_t step = 1;
    uint16_t unit;
    if (u == '\r') {
      if (!(have_next && src[i + 1] == '\n')) {
        ++i;
        continue;
      }
      unit = FN_HARD_EOL;
      step = 2;
    } else if (u == '\n') {
      unit = FN_HARD_EOL;
    } else if (u >= 0xD800 && u < 0xDC00 && have_next && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
      // The whole surrogate pair becomes one missing-character mark. A surrogate without its
      // partner takes the ordinary lookup below.
      unit = CX_HOST_MISSING_IN;  // beyond the BMP: no host character
      step = 2;
    } else {
      unit = CxHostCharFromUnicode(u);
      if (!unit) unit = CX_HOST_MISSING_IN;
    }
    if (!put_host8(o, unit)) break;
    i += step;
  }
  o.finish();
  *len_units_io = static_cast<uint16_t>(i);
  *room_io = static_cast<uint16_t>(o.n);
  return QM_OK;
}

// ---- UTF-8 edges ----

std::vector<uint16_t> CxHostFromUtf8(std::string_view utf8) {
  std::vector<uint16_t> out;
  // Each unit uses up at least one UTF-8 byte, so this covers the worst case together with the
  // terminator.
  out.reserve(utf8.size() + 1);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t cp;
    const size_t k = cx_utf8_get(s + i, utf8.size() - i, &cp);
    i += k;
    // Only the CR is skipped; the LF then produces the hard line end on the next turn. A lone CR
    // is not dropped here but goes on to the lookup.
    if (cp == '\r' && i < utf8.size() && s[i] == '\n') continue;  // CR LF is one line end
    if (cp == 0) break;
    uint16_t unit;
    if (cp == '\n')
      unit = FN_HARD_EOL;
    else if (cp == 0xFFFFFFFF)
      unit = CX_HOST_MISSING_IN;
    else
      unit = CxHostCharFromUnicode(cp);
    out.push_back(unit ? unit : CX_HOST_MISSING_IN);
  }
  out.push_back(0);
  return out;
}

namespace {

void host_unit_to_utf8(std::string& out, uint16_t u) {
  if (u >= 0x80 && u <= 0xCF) {
    const char* t = function_text(static_cast<uint8_t>(u));
    if (!t) return;
    // UTF-8 text uses a bare LF, which CxHostFromUtf8 turns back into the same hard line end.
    out += (t[0] == '\r') ? "\n" : t;
    return;
  }
  const uint16_t cp = CxHostCharToUnicode(u);
  cx_utf8_put(out, cp ? cp : CX_HOST_MISSING_OUT);
}

}  // namespace

std::string CxHostToUtf8(const uint16_t* w, size_t units) {
  std::string out;
  for (size_t i = 0; w && i < units && w[i] != 0; ++i) host_unit_to_utf8(out, w[i]);
  return out;
}

// Without a count the text must end in a zero unit; null gives an empty string.
std::string CxHostToUtf8(const uint16_t* w) { return CxHostToUtf8(w, static_cast<size_t>(-1)); }

std::string CxHost8FromUtf8(std::string_view utf8) {
  std::vector<uint16_t> w = CxHostFromUtf8(utf8);
  // The converter counts its output in 16 bits: a long text goes in pieces
  // of whole units, each at most 4 bytes.
  constexpr size_t PIECE = 8192;
  std::string out;
  std::vector<uint16_t> piece;
  // The worst case for one piece is 4 * 8192 + 1 = 32769 bytes, which fits the 16-bit length that
  // QmWS6toS6 returns.
  std::string bytes(4 * PIECE + 1, '\0');
  // The bound leaves out the final zero unit. 10000 units are converted as pieces of 8192 and
  // 1808.
  for (size_t at = 0; at + 1 < w.size(); at += PIECE) {
    const size_t n = std::min(PIECE, w.size() - 1 - at);
    piece.assign(w.begin() + static_cast<long>(at), w.begin() + static_cast<long>(at + n));
    // QmWS6toS6 takes no length and stops at a zero unit, so each piece needs its own.
    piece.push_back(0);
    out.append(bytes.data(), QmWS6toS6(piece.data(), reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  }
  return out;
}

std::string CxHost8ToUtf8(const uint8_t* s, size_t len) {
  std::string out;
  size_t i = 0;
  while (s && i < len && s[i] != 0) {
    size_t n = HostUnitLen(s + i, len - i);
    if (n == 0) break;  // a truncated function ends the text
    if (s[i] < 0x80)
      host_unit_to_utf8(out, s[i]);
    else if (s[i] == CX_HOST_EXT_CHAR && n == 4)
      host_unit_to_utf8(out, static_cast<uint16_t>((s[i + 2] << 8) | s[i + 1]));
    else if (s[i] < 0xD0)
      host_unit_to_utf8(out, s[i]);
    else if (s[i] == 0xE0)
      out += '\t';
    // Functions that matched no branch above are stepped over whole and add nothing to the result.
    i += n;
  }
  return out;
}

std::string CxHost8ToUtf8(std::string_view s) {
  return CxHost8ToUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- single characters through Unicode ----

QmRc QmChUConvert(uint16_t from, uint32_t ch, uint16_t to, void* out, uint16_t out_size, uint16_t in_size) {
  if (!out || in_size == 0) return CX_CHU_BAD_ARGUMENT;
  if (from == CX_CHU_HOST16 && to == CX_CHU_CODEPOINT) {
    if (out_size < 4) return CX_CHU_BAD_ARGUMENT;
    uint32_t cp = (ch > 0 && ch <= 0xFFFF) ? CxHostCharToUnicode(static_cast<uint16_t>(ch)) : 0;
    // Overrides whatever the lookup answered, so these values take the substitution path below.
    if (ch >= 0x80 && ch <= 0xFF) cp = 0;  // functions are no characters
    // The status is fixed before cp is replaced, so the caller gets a usable substitute and still
    // learns that it is one.
    const QmRc rc = cp ? static_cast<QmRc>(QM_OK) : CX_CHU_SUBSTITUTED;
    if (!cp) cp = CX_HOST_MISSING_OUT;
    // A byte copy, because out is an untyped pointer with no promise of alignment.
    std::memcpy(out, &cp, 4);
    return rc;
  }
  if (from == CX_CHU_CODEPOINT && to == CX_CHU_HOST16) {
    if (out_size < 2) return CX_CHU_BAD_ARGUMENT;
    uint16_t h = CxHostCharFromUnicode(ch);
    const QmRc rc = h ? static_cast<QmRc>(QM_OK) : CX_CHU_SUBSTITUTED;
    if (!h) h = CX_HOST_MISSING_IN;
    std::memcpy(out, &h, 2);
    return rc;
  }
  return CX_CHU_BAD_ARGUMENT;
}

// ---- full-width katakana ----

int HanToZenkaku(uint16_t ch, uint16_t next, uint16_t* result) {
  const unsigned i = ch & 0xFF;
  // Anything outside set 11 or beyond index 62 is handed back unchanged and counts as one
  // character used.
  if ((ch >> 8) != 11 || i > 62) {
    *result = ch;
    return 1;
  }
  uint16_t cp = cx_kana_full[i];
  int used = 1;
  const unsigned ni = next & 0xFF;
  const CxCodePage* jp = cx_codepage_of_lang(26);
  // A joined form the Japanese page lacks (ヷ, ヺ) is not joined: the mark
  // then converts on its own instead of the pair turning into '?'.
  if ((next >> 8) == 11 && (ni == 61 || ni == 62) && cx_kana_joined[i][ni - 61] &&
      jp->from_uni[cx_kana_joined[i][ni - 61]] > 0xFF) {
    // Indexes 61 and 62 are the two sound marks and choose column 0 or 1 of the joined table.
    cp = cx_kana_joined[i][ni - 61];
    used = 2;
  }
  const uint16_t native = jp->from_uni[cp];
  *result = native > 0xFF ? CxDbcsNativeToHost(native, 26) : 0;
  // Answers how many inputs were used up: after 2 the caller must skip next, or the mark would be
  // converted a second time.
  return used;
}
