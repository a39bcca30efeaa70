// The console edge: native text to UTF-8 for a terminal, and UTF-8 keys back
// to native bytes. Log lines carry outside input (HELO names, addresses), so
// no control byte the driver does not interpret ever reaches the terminal raw.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"

namespace {

// Controls the console driver interprets itself, and the bell.
bool console_control_ok(unsigned char b) {
  return b == 7 || (b >= 10 && b <= 19) || b == 28 || b == 29;
}

void put_utf8(std::string& out, uint16_t cp) {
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

}  // namespace

bool cx_unicode_is_wide(uint16_t cp) {
  size_t lo = 0, hi = cx_unicode_wide_count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < cx_unicode_wide[mid].a)
      hi = mid;
    else if (cp > cx_unicode_wide[mid].b)
      lo = mid + 1;
    else
      return true;
  }
  return false;
}

size_t CxConsoleFromNative(std::string_view native, bool more_follows, std::string* out_r) {
  const CxCodePage* cp = cx_codepage_process();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(native.data());
  const size_t n = native.size();
  const int t = cp->dbcs_type;
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      *out_r += (b >= 0x20 && b != 0x7F) || console_control_ok(b) ? static_cast<char>(b) : '?';
      ++i;
      continue;
    }
    if (t && CxDbcsIsLead(b, t)) {
      if (i + 1 >= n) {
        if (more_follows) break;  // the trail comes with the next piece
        *out_r += ' ';
        ++i;
        continue;
      }
      if (!CxDbcsIsTrail(s[i + 1], t)) {
        *out_r += ' ';  // keeps the columns of a pair cut by a width limit
        ++i;
        continue;
      }
      const uint16_t u = cp->to_uni[(b << 8) | s[i + 1]];
      if (!u) {
        *out_r += "??";
      } else {
        put_utf8(*out_r, u);
        if (!cx_unicode_is_wide(u)) *out_r += ' ';  // a pair always takes two columns
      }
      i += 2;
      continue;
    }
    const uint16_t u = cp->to_uni[b];
    // C1 controls decode to U+0080-U+009F and are as dangerous as C0 ones.
    if (!u || (u >= 0x80 && u < 0xA0))
      *out_r += '?';
    else
      put_utf8(*out_r, u);
    ++i;
  }
  return i;
}

std::string CxConsoleKeysToNative(std::string_view utf8) {
  const CxCodePage* cp = cx_codepage_process();
  std::string out;
  const std::vector<uint16_t> units = [&] {
    // Decode UTF-8 to code points without the host mapping.
    std::vector<uint16_t> v;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8.data());
    for (size_t i = 0; i < utf8.size();) {
      const unsigned char b = s[i];
      size_t k = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : 0;
      if (k == 0 || i + k > utf8.size()) {
        ++i;  // beyond the BMP or broken: no native key
        continue;
      }
      uint32_t c = k == 1 ? b : (k == 2 ? (b & 0x1F) : (b & 0x0F));
      bool ok = true;
      for (size_t j = 1; j < k; ++j) {
        ok = ok && (s[i + j] & 0xC0) == 0x80;
        c = (c << 6) | (s[i + j] & 0x3F);
      }
      i += ok ? k : 1;
      if (ok && !(k == 3 && c < 0x800) && !(c >= 0xD800 && c < 0xE000)) v.push_back(static_cast<uint16_t>(c));
    }
    return v;
  }();
  for (uint16_t u : units) {
    if (u == 0) continue;
    const uint16_t nat = u < 0x80 ? u : cp->from_uni[u];
    if (!nat) continue;
    if (nat > 0xFF) out += static_cast<char>(nat >> 8);
    out += static_cast<char>(nat & 0xFF);
  }
  return out;
}
