// The console edge: native text to UTF-8 for a terminal, and UTF-8 keys back
// to native bytes. Log lines carry outside input (HELO names, addresses), so
// no control byte the driver does not interpret ever reaches the terminal raw.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"

namespace {

// Controls the console driver interprets itself, and the bell.
bool console_control_ok(unsigned char b) { return b == 7 || (b >= 10 && b <= 19) || b == 28 || b == 29; }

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
    // A run of printable ASCII (most of every log line) goes over as it is.
    size_t run = i;
    while (run < n && s[run] >= 0x20 && s[run] < 0x7F) ++run;
    if (run > i) {
      out_r->append(native.data() + i, run - i);
      i = run;
      continue;
    }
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
        cx_utf8_put(*out_r, u);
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
      cx_utf8_put(*out_r, u);
    ++i;
  }
  return i;
}

std::string CxConsoleKeysToNative(std::string_view utf8) {
  const CxCodePage* cp = cx_codepage_process();
  std::string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t u;
    i += cx_utf8_get(s + i, utf8.size() - i, &u);
    if (u == 0 || u > 0xFFFF) continue;  // broken, or beyond every native page
    const uint16_t nat = u < 0x80 ? static_cast<uint16_t>(u) : cp->from_uni[u];
    if (!nat) continue;
    if (nat > 0xFF) out += static_cast<char>(nat >> 8);
    out += static_cast<char>(nat & 0xFF);
  }
  return out;
}
