// The host 8-bit walker and the host strings that step by it: lengths,
// copies, 8 <-> 16 conversion, upper-casing, search and the compares.
// NULs sit inside functions (the tab function, F0 00 01 F0), so nothing here
// stops at a NUL except at a unit boundary.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"

// F0 = extended character, F2/F3 = attribute on/off; the rest are ours,
// never written by the stand-in, only stepped over.
const uint8_t cx_host_fixed_len[16] = {4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};

namespace {

constexpr size_t WALK_UNBOUNDED = static_cast<size_t>(-1);
constexpr uint32_t KEY_NO_UNICODE = 0x10000;  // host characters without Unicode sort after
constexpr uint32_t KEY_FUNCTION = 0x20000;    // functions sort after every character

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One unit of host 8-bit text: a character (host code) or a function.
struct S6Unit {
  size_t len;     // bytes
  uint16_t host;  // host character, 0 for a function
  uint8_t lead;   // first byte
};

// Steps one unit; len 0 = at the boundary NUL or out of bytes.
S6Unit s6_next(const uint8_t* p, size_t avail) {
  if (avail == 0 || p[0] == 0) return {0, 0, 0};
  const size_t n = HostUnitLen(p, avail);
  if (n == 0) return {avail, 0, p[0]};  // a truncated tail is one function to the end
  if (p[0] < 0x80) return {1, p[0], p[0]};
  if (p[0] == CX_HOST_EXT_CHAR && n == 4) {
    const uint16_t h = static_cast<uint16_t>((p[2] << 8) | p[1]);
    return {4, h ? h : static_cast<uint16_t>(0), p[0]};
  }
  return {n, 0, p[0]};
}

}  // namespace

size_t HostUnitLen(const uint8_t* p, size_t avail) {
  if (avail == 0) return 0;
  const uint8_t b = p[0];
  if (b < 0xD0) return 1;
  size_t n;
  if (b < 0xF0) {
    if (avail < 4) return 0;
    n = le16(p + 2);
    if (n < 4) n = 4;  // a length below the frame would never advance
  } else {
    n = cx_host_fixed_len[b - 0xF0];
  }
  if (n > avail) return 0;
  if (p[n - 1] != b) return 1;  // every frame ends with its own code
  return n;
}

uint16_t QmS6FuncSize(const uint8_t* p) {
  const uint8_t b = p[0];
  if (b < 0xD0) return 1;
  if (b < 0xF0) {
    const uint16_t n = le16(p + 2);
    return n < 4 ? 4 : n;
  }
  const uint8_t n = cx_host_fixed_len[b - 0xF0];
  return p[n - 1] == b ? n : 1;
}

uint16_t QmS6StrLen(const uint8_t* s) {
  if (!s) return 0;
  size_t pos = 0;
  while (pos < 0xFFFF) {
    const S6Unit u = s6_next(s + pos, WALK_UNBOUNDED);
    if (u.len == 0) break;
    pos += u.len;
  }
  return static_cast<uint16_t>(std::min<size_t>(pos, 0xFFFF));
}

uint16_t QmS6StrCopy(uint8_t* dst, const uint8_t* src, size_t room) {
  if (!dst || room == 0) return 0;
  size_t pos = 0;
  if (src) {
    for (;;) {
      const S6Unit u = s6_next(src + pos, WALK_UNBOUNDED);
      if (u.len == 0 || pos + u.len + 1 > room || pos + u.len > 0xFFFF) break;
      pos += u.len;
    }
    std::memmove(dst, src, pos);
  }
  dst[pos] = 0;
  return static_cast<uint16_t>(pos);
}

size_t ws6Units(const uint16_t* w) {
  if (!w) return 0;
  size_t n = 0;
  while (w[n] != 0) ++n;
  return n;
}

uint16_t QmWS6StrLen(const uint16_t* w) {
  return static_cast<uint16_t>(std::min<size_t>(2 * ws6Units(w), 0xFFFE));
}

uint16_t Qmes6StrLen(const uint16_t* list) {
  if (!list) return 0;
  size_t n = 0;
  while (list[n] != 0) {
    while (list[n] != 0) ++n;
    ++n;  // the element's terminator
  }
  return static_cast<uint16_t>(std::min<size_t>(2 * n, 0xFFFE));
}

uint16_t QmWS6StrCopy(uint16_t* dst, const uint16_t* src, size_t room) {
  const size_t cap = room / 2;
  if (!dst || cap == 0) return 0;
  const size_t n = std::min(ws6Units(src), std::min<size_t>(cap - 1, 0x7FFF));
  if (n) std::memmove(dst, src, 2 * n);
  dst[n] = 0;
  return static_cast<uint16_t>(2 * n);
}

// ---- host 8-bit <-> host 16-bit ----

uint16_t QmS6toWS6(const uint8_t* src, uint16_t* dst, size_t room) {
  const size_t cap = std::min<size_t>(room / 2, 0x8000);
  if (!dst || cap == 0) return 0;
  size_t out = 0;
  size_t pos = 0;
  while (src) {
    const S6Unit u = s6_next(src + pos, WALK_UNBOUNDED);
    if (u.len == 0) break;
    uint16_t unit = 0;
    if (u.host)
      unit = u.host;
    else if (u.lead < 0xD0)
      unit = u.lead;  // one-byte function: the unit of the same value
    else if (u.lead == 0xE0)
      unit = 0x0009;  // the tab function
    pos += u.len;
    if (unit == 0) continue;
    if (out + 2 > cap) break;
    dst[out++] = unit;
  }
  dst[out] = 0;
  return static_cast<uint16_t>(2 * out);
}

uint16_t QmWS6toS6(const uint16_t* src, uint8_t* dst, size_t room) {
  if (!dst || room == 0) return 0;
  const size_t cap = std::min<size_t>(room, 0x10000);
  size_t out = 0;
  for (size_t i = 0; src && src[i] != 0; ++i) {
    const uint16_t u = src[i];
    if (u <= 0x00CF) {
      if (out + 2 > cap) break;
      dst[out++] = static_cast<uint8_t>(u);
    } else {
      if (out + 5 > cap) break;
      dst[out++] = CX_HOST_EXT_CHAR;
      dst[out++] = static_cast<uint8_t>(u & 0xFF);
      dst[out++] = static_cast<uint8_t>(u >> 8);
      dst[out++] = CX_HOST_EXT_CHAR;
    }
  }
  dst[out] = 0;
  return static_cast<uint16_t>(out);
}

QmRc QmS6toWS6_Hdl(const uint8_t* src, QmHandle* h_r) {
  if (QmRc rc = cxenv_fail("QmS6toWS6_Hdl")) return rc;
  const size_t room = 2 * static_cast<size_t>(QmS6StrLen(src)) + 2;
  void* block = nullptr;
  if (_QmmemAllocLocked(room, h_r, &block) != QM_OK) return QM_NO_MEMORY;
  (void)QmS6toWS6(src, static_cast<uint16_t*>(block), room);  // room covers the worst case
  return QM_OK;
}

QmRc QmWS6toS6_Hdl(const uint16_t* src, QmHandle* h_r) {
  if (QmRc rc = cxenv_fail("QmWS6toS6_Hdl")) return rc;
  const size_t room = 4 * ws6Units(src) + 1;
  void* block = nullptr;
  if (_QmmemAllocLocked(room, h_r, &block) != QM_OK) return QM_NO_MEMORY;
  (void)QmWS6toS6(src, static_cast<uint8_t*>(block), room);  // room covers the worst case
  return QM_OK;
}

// ---- case and compares ----

const CxCodePair* cx_pair_find(const CxCodePair* t, size_t n, uint16_t key) {
  const CxCodePair* end = t + n;
  const CxCodePair* it = std::lower_bound(t, end, key, [](const CxCodePair& p, uint16_t k) { return p.a < k; });
  return (it != end && it->a == key) ? it : nullptr;
}

uint16_t cx_unicode_fold_one(uint16_t cp) {
  const CxCodePair* p = cx_pair_find(cx_unicode_fold, cx_unicode_fold_count, cp);
  return p ? p->b : cp;
}

namespace {

uint32_t host_char_key(uint16_t host) {
  if (host == 0) return 0;
  const uint16_t u = CxHostCharToUnicode(host);
  if (u == 0) return KEY_NO_UNICODE + host;
  return cx_unicode_fold_one(u);
}

uint16_t host_upper(uint16_t host) {
  if (host >= 'a' && host <= 'z') return static_cast<uint16_t>(host - 32);
  const CxCodePair* p = cx_pair_find(cx_hostset_upper, cx_hostset_upper_count, host);
  return p ? p->b : host;
}

int cmp_keys(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int cx_s6_compare(const uint8_t* a, const uint8_t* b, size_t n_chars) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  size_t pa = 0, pb = 0;
  for (size_t k = 0; n_chars == 0 || k < n_chars; ++k) {
    const S6Unit ua = s6_next(a + pa, WALK_UNBOUNDED);
    const S6Unit ub = s6_next(b + pb, WALK_UNBOUNDED);
    if (ua.len == 0 || ub.len == 0) return cmp_keys(ua.len != 0, ub.len != 0);
    const uint32_t ka = ua.host ? host_char_key(ua.host) : KEY_FUNCTION + ua.lead;
    const uint32_t kb = ub.host ? host_char_key(ub.host) : KEY_FUNCTION + ub.lead;
    if (ka != kb) return cmp_keys(ka, kb);
    if (!ua.host) {  // same function code: its bytes decide
      const int c = std::memcmp(a + pa, b + pb, std::min(ua.len, ub.len));
      if (c != 0) return c < 0 ? -1 : 1;
      if (ua.len != ub.len) return ua.len < ub.len ? -1 : 1;
    }
    pa += ua.len;
    pb += ub.len;
  }
  return 0;
}

int cx_ws6_compare(const uint16_t* a, const uint16_t* b, size_t n_chars) {
  if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
  for (size_t k = 0; n_chars == 0 || k < n_chars; ++k) {
    if (a[k] == 0 || b[k] == 0) return cmp_keys(a[k] != 0, b[k] != 0);
    auto key = [](uint16_t u) -> uint32_t {
      if (u >= 0x80 && u <= 0xFF) return KEY_FUNCTION + u;
      return host_char_key(u);
    };
    const uint32_t ka = key(a[k]), kb = key(b[k]);
    if (ka != kb) return cmp_keys(ka, kb);
  }
  return 0;
}

int QmS6Cmp(const uint8_t* a, const uint8_t* b) { return cx_s6_compare(a, b, 0); }

int QmS6Cmp_Hdl(const uint8_t* a, const uint8_t* b, uint16_t n, uint16_t /*mode*/) {
  return cx_s6_compare(a, b, n);
}

int QmWS6Cmp(const uint16_t* a, const uint16_t* b) { return cx_ws6_compare(a, b, 0); }

int QmWS6Cmp_Hdl(const uint16_t* a, const uint16_t* b, uint16_t n, uint16_t /*mode*/) {
  return cx_ws6_compare(a, b, n);
}

void QmS6StrUpper(uint8_t* s) {
  if (!s) return;
  size_t pos = 0;
  for (;;) {
    const S6Unit u = s6_next(s + pos, WALK_UNBOUNDED);
    if (u.len == 0) return;
    if (u.host) {
      const uint16_t up = host_upper(u.host);
      // A partner is always in the same form: sets 0 and 1-13 never mix.
      if (u.len == 1 && up < 0x80) {
        s[pos] = static_cast<uint8_t>(up);
      } else if (u.len == 4 && up >= 0x80) {
        s[pos + 1] = static_cast<uint8_t>(up & 0xFF);
        s[pos + 2] = static_cast<uint8_t>(up >> 8);
      }
    }
    pos += u.len;
  }
}

const uint8_t* QmS6StrSearch(const uint8_t* hay, const uint8_t* needle) {
  if (!hay || !needle || needle[0] == 0) return nullptr;
  size_t n = 0;  // needle characters
  for (size_t pos = 0;;) {
    const S6Unit u = s6_next(needle + pos, WALK_UNBOUNDED);
    if (u.len == 0) break;
    pos += u.len;
    ++n;
  }
  for (size_t pos = 0;;) {
    if (cx_s6_compare(hay + pos, needle, n) == 0) {
      // The n units of hay must all exist (a shorter tail compares unequal).
      size_t p = pos, k = 0;
      for (; k < n; ++k) {
        const S6Unit u = s6_next(hay + p, WALK_UNBOUNDED);
        if (u.len == 0) break;
        p += u.len;
      }
      if (k == n) return hay + pos;
    }
    const S6Unit u = s6_next(hay + pos, WALK_UNBOUNDED);
    if (u.len == 0) return nullptr;
    pos += u.len;
  }
}

// ---- numbers ----

namespace {

constexpr uint16_t NUM_MAX_WIDTH = 32;

uint16_t num_to_str(uint32_t v, bool negative, char* out, uint16_t radix, uint16_t width) {
  if (radix < 2 || radix > 36) radix = 10;
  width = std::min(width, NUM_MAX_WIDTH);
  char digits[33];
  size_t n = 0;
  do {
    const uint32_t d = v % radix;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    v /= radix;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  uint16_t len = 0;
  if (negative) out[len++] = '-';
  while (n) out[len++] = digits[--n];
  out[len] = 0;
  return len;
}

}  // namespace

uint16_t QmstrWordToStr(int32_t value, char* out, uint16_t radix, uint16_t width) {
  const bool neg = value < 0;
  const uint32_t mag = neg ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  return num_to_str(mag, neg, out, radix, width);
}

uint16_t QmstrUWordToStr(uint32_t value, char* out, uint16_t radix, uint16_t width) {
  return num_to_str(value, false, out, radix, width);
}

uint16_t QmstrUDWordToStr(uint32_t value, char* out, uint16_t radix, uint16_t width) {
  return num_to_str(value, false, out, radix, width);
}

namespace {

// Native text as host units (for compares only; missing characters keep
// their native code above every character so they still order stably).
std::vector<uint16_t> native_units(const char* s) {
  std::vector<uint16_t> out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const int t = CxenvDbcsTypeOf(CxenvNativeLanguage());
  while (p && *p) {
    uint16_t code = *p++;
    if (t && CxDbcsIsLead(static_cast<uint8_t>(code), t) && *p && CxDbcsIsTrail(*p, t))
      code = static_cast<uint16_t>((code << 8) | *p++);
    const uint16_t h = QmCh6Getqm(code);
    out.push_back(h ? h : CX_HOST_MISSING_IN);
  }
  out.push_back(0);
  return out;
}

}  // namespace

int QmS6Cmpcoll_N(const void* a, const void* b, uint16_t n, uint16_t /*selector*/, uint16_t /*mode*/,
                  uint16_t kind) {
  switch (kind) {
    case 2:
      return cx_s6_compare(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(b), n);
    case 5:
      return cx_ws6_compare(static_cast<const uint16_t*>(a), static_cast<const uint16_t*>(b), n);
    case 7: {
      if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
      const std::vector<uint16_t> ua = native_units(static_cast<const char*>(a));
      const std::vector<uint16_t> ub = native_units(static_cast<const char*>(b));
      return cx_ws6_compare(ua.data(), ub.data(), n);
    }
    default:
      // An unknown form never compares equal.
      return a == b ? 0 : 1;
  }
}
