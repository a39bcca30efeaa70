// Native code pages and the languages that choose them, plus the character
// calls between native codes, host characters and Unicode. Each code page is
// decoded once with iconv into tables; no conversion calls iconv per
// character. Same-language double-byte codes use the exact arithmetic.
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cxenv1a/hosttext.h"
#include "hosttext_private.h"

namespace {

// Codes are stored in lower case, because lang_from_text lowers only its input before comparing.
struct LangCode {
  const char* code;
  int number;
};

// The host's two-letter language codes.
constexpr LangCode HOST_LANGS[] = {
    {"af", 0},  {"ar", 2},  {"ca", 4},  {"ch", 5},  {"cs", 6},  {"ct", 7},  {"cz", 8},  {"dk", 9},
    {"de", 10}, {"sd", 11}, {"oz", 12}, {"uk", 13}, {"us", 14}, {"es", 15}, {"ea", 16}, {"fr", 17},
    {"cf", 18}, {"ga", 19}, {"gr", 20}, {"he", 21}, {"hr", 22}, {"ma", 23}, {"is", 24}, {"it", 25},
    {"jp", 26}, {"kr", 27}, {"nl", 28}, {"no", 29}, {"pl", 30}, {"po", 31}, {"br", 32}, {"ru", 34},
    {"so", 36}, {"sl", 35}, {"su", 37}, {"sv", 38}, {"tr", 39},
};

// POSIX locale language (and territory where it matters) -> host language.
struct LocaleLang {
  const char* prefix;
  int number;
};
// The first match wins, so entries with a territory must stand before the bare language: zh_tw
// gives 7, while a zh locale with an unlisted territory falls to the later zh entry and gives 6.
constexpr LocaleLang LOCALE_LANGS[] = {
    {"zh_cn", 6},  {"zh_sg", 6},  {"zh_tw", 7}, {"zh_hk", 7}, {"de_ch", 11}, {"en_gb", 13}, {"en_au", 12},
    {"fr_ca", 18}, {"pt_br", 32}, {"ja", 26},   {"ko", 27},   {"zh", 6},     {"af", 0},     {"ar", 2},
    {"ca", 4},     {"cs", 8},     {"da", 9},    {"de", 10},   {"en", 14},    {"es", 15},    {"fr", 17},
    {"el", 20},    {"he", 21},    {"hr", 22},   {"hu", 23},   {"is", 24},    {"it", 25},    {"nl", 28},
    {"nb", 29},    {"nn", 29},    {"no", 29},   {"pl", 30},   {"pt", 31},    {"ru", 34},    {"sl", 35},
    {"sk", 36},    {"fi", 37},    {"sv", 38},   {"tr", 39},
};

// Accepts a language number or a two-letter host code in either case, so "26" and "JP" both give
// 26. Trailing characters, as in "26x", and numbers outside 0 to CX_LANG_NONE give -1.
int lang_from_text(const char* s) {
  if (!s || !*s) return -1;
  if (std::isdigit(static_cast<unsigned char>(s[0]))) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return (*end == 0 && v >= 0 && v <= CX_LANG_NONE) ? static_cast<int>(v) : -1;
  }
  if (std::strlen(s) != 2) return -1;
  for (const LangCode& l : HOST_LANGS)
    if (std::tolower(static_cast<unsigned char>(s[0])) == l.code[0] &&
        std::tolower(static_cast<unsigned char>(s[1])) == l.code[1])
      return l.number;
  return -1;
}

// Turns ja_JP.UTF-8 into ja_jp, which matches the prefix ja and gives 26.
int lang_from_locale(const char* loc) {
  if (!loc || !*loc) return -1;
  std::string l;
  for (const char* p = loc; *p && *p != '.' && *p != '@'; ++p)
    l += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (l == "c" || l == "posix") return CX_LANG_US;
  for (const LocaleLang& m : LOCALE_LANGS) {
    const size_t n = std::strlen(m.prefix);
    // The prefix must end at the end of the name or at an underscore. Otherwise fil_PH would match
    // fi and be taken for language 37.
    if (l.compare(0, n, m.prefix) == 0 && (l.size() == n || l[n] == '_')) return m.number;
  }
  return -1;
}

// Process native language; -1 = not chosen yet (the detected one applies).
std::atomic<int> g_native_lang{-1};

// ---- code pages ----

enum CodePageSlot { CP_8859_1 = 0, /* .. parts 1-9 at 0-8 */ CP_932 = 9, CP_GBK, CP_950, CP_EUCKR, CP_COUNT };

// Indexed by CodePageSlot, as are CP_DBCS, g_cp_once and g_cp; a new page needs its entry at the
// same position in both name and type tables.
const char* const CP_ICONV[CP_COUNT] = {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5",
                                        "ISO-8859-6", "ISO-8859-7", "ISO-8859-8", "ISO-8859-9", "CP932",
                                        "GBK",        "CP950",      "EUC-KR"};
// The double-byte type is the language number itself, which the CxDbcs functions take as their
// argument; 0 marks a single-byte page.
const int CP_DBCS[CP_COUNT] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 26, 6, 7, 27};

std::once_flag g_cp_once[CP_COUNT];
std::unique_ptr<CxCodePage> g_cp[CP_COUNT];

// Decodes one native code with an open converter: its single BMP code
// point, or 0 when the code page has none.
uint16_t cp_decode(iconv_t cd, const unsigned char* in, size_t n) {
  // Room for one native code: n must be 1 or 2.
  char inbuf[2];
  std::memcpy(inbuf, in, n);
  char outbuf[8];
  char* ip = inbuf;
  char* op = outbuf;
  size_t il = n, ol = sizeof outbuf;
  (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
  // Input left over counts as failure as well, so a lead byte without its trail decodes to 0.
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
  if (sizeof outbuf - ol != 2) return 0;  // nothing, or a surrogate pair / two characters
  const uint16_t u =
      static_cast<uint16_t>(static_cast<unsigned char>(outbuf[0]) | (static_cast<unsigned char>(outbuf[1]) << 8));
  return (u >= 0xD800 && u < 0xE000) ? 0 : u;
}

// Fills both tables of one page and publishes it last. If iconv does not know the page, the result
// still exists but maps ASCII alone, so callers need no null check.
void cp_build(int slot) {
  auto cp = std::make_unique<CxCodePage>();
  std::memset(cp->to_uni, 0, sizeof cp->to_uni);
  std::memset(cp->from_uni, 0, sizeof cp->from_uni);
  cp->dbcs_type = CP_DBCS[slot];
  cp->iconv_name = CP_ICONV[slot];
  iconv_t cd = iconv_open("UTF-16LE", cp->iconv_name);
  // ASCII is the same in every native code page (and needs no converter).
  for (unsigned b = 1; b < 0x80; ++b) cp->to_uni[b] = static_cast<uint16_t>(b);
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    const int t = cp->dbcs_type;
    if (t == 0) {
      for (unsigned b = 0x80; b < 0x100; ++b) {
        const unsigned char in[1] = {static_cast<unsigned char>(b)};
        cp->to_uni[b] = cp_decode(cd, in, 1);
      }
    } else {
      // The Japanese page also has single-byte codes above ASCII, the half-width katakana. They
      // are entered under the bare byte, beside the pairs.
      if (t == CX_DBCS_JAPANESE)
        for (unsigned b = 0xA1; b <= 0xDF; ++b) {
          const unsigned char in[1] = {static_cast<unsigned char>(b)};
          cp->to_uni[b] = cp_decode(cd, in, 1);
        }
      // Both loops span the widest range, and the CxDbcs tests narrow it to the pairs of this
      // language. Japanese lead 0x82 with trail 0xA0 lands at index 0x82A0 and decodes to U+3042.
      for (unsigned l = 0x81; l <= 0xFE; ++l) {
        if (!CxDbcsIsLead(static_cast<uint8_t>(l), t)) continue;
        for (unsigned tr = 0x40; tr <= 0xFE; ++tr) {
          if (!CxDbcsIsTrail(static_cast<uint8_t>(tr), t)) continue;
          const unsigned char in[2] = {static_cast<unsigned char>(l), static_cast<unsigned char>(tr)};
          cp->to_uni[(l << 8) | tr] = cp_decode(cd, in, 2);
        }
      }
    }
    iconv_close(cd);
  }
  // Reverse: the first (lowest) native code of a code point wins, so the
  // duplicate rows of the extension areas decode but are never produced.
  for (unsigned n = 0xFFFF; n >= 1; --n) {
    const uint16_t u = cp->to_uni[n];
    if (u) cp->from_uni[u] = static_cast<uint16_t>(n);
  }
  g_cp[slot] = std::move(cp);
}

// Builds a page on first use. Threads that arrive during the build wait for it, and afterwards all
// share the same read-only tables. If the build throws, call_once leaves the flag open and the
// next call tries again.
const CxCodePage* cp_get(int slot) {
  std::call_once(g_cp_once[slot], cp_build, slot);
  return g_cp[slot].get();
}

int cp_slot_of_lang(int lang) {
  switch (lang) {
    case 26:
      return CP_932;
    case 6:
      return CP_GBK;
    case 7:
      return CP_950;
    case 27:
      return CP_EUCKR;
    default:
      // Parts 1 to 9 occupy slots 0 to 8. Language 34 has part 5, so it gets slot 4, ISO-8859-5.
      return CxenvSingleBytePart(lang) - 1;
  }
}

// Last resort for code points found in no table: a plain host character of similar look, or 0.
uint16_t unicode_fallback(uint32_t cp) {
  switch (cp) {
    case 0x00A0:
      return ' ';  // no-break space
    case 0x2015:
      return '-';  // horizontal bar
    case 0x2017:
      return '=';  // double low line
    default:
      return 0;
  }
}

}  // namespace

// A CXENV_LANG value that cannot be read is passed over and the locale variables are tried
// instead.
int32_t QmxltDetectLang() {
  int l = lang_from_text(std::getenv("CXENV_LANG"));
  if (l >= 0) return l;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      l = lang_from_locale(v);
      // The first variable that is set and not empty decides, even when its locale is unknown.
      // With LC_ALL=C and LANG=ja_JP the answer is CX_LANG_US.
      return l >= 0 ? l : CX_LANG_US;
    }
  }
  return CX_LANG_US;
}

void CxenvSetNativeLanguage(int lang) {
  // A negative value must not be stored, because -1 means "not chosen yet" and would start
  // detection again.
  if (lang < 0 || lang > CX_LANG_NONE) lang = CX_LANG_US;
  g_native_lang.store(lang);
}

int CxenvNativeLanguage() {
  int l = g_native_lang.load();
  if (l < 0) {
    l = QmxltDetectLang();
    int expected = -1;
    // Another thread may have stored a language since the load. The exchange then fails, leaves
    // that value in expected, and it is used in place of the detected one.
    if (!g_native_lang.compare_exchange_strong(expected, l)) l = expected;
  }
  return l;
}

int CxenvDbcsTypeOf(int lang) {
  switch (lang) {
    case 6:
    case 7:
    case 26:
    case 27:
      return lang;
    default:
      return 0;
  }
}

// Gives the ISO 8859 part of a language. Double-byte languages fall into the default and get 1, so
// cp_slot_of_lang must sort them out first.
int CxenvSingleBytePart(int lang) {
  switch (lang) {
    case 1:
    case 3:
    case 8:
    case 22:
    case 23:
    case 30:
    case 33:
      return 2;
    case 35:
    case 36:
    case 37:
    case 38:
      return 4;
    case 34:
      return 5;
    case 2:
      return 6;
    case 20:
      return 7;
    case 21:
      return 8;
    case 39:
      return 9;
    default:
      return 1;
  }
}

const CxCodePage* cx_codepage_of_lang(int lang) { return cp_get(cp_slot_of_lang(lang)); }
const CxCodePage* cx_codepage_process() { return cx_codepage_of_lang(CxenvNativeLanguage()); }

// Tells the language from the high byte h and low byte w. The extension area is tested first,
// since its high bytes overlap the two ranges that follow and only w separates them.
int cx_host_dbcs_lang(uint16_t host, int lang) {
  const unsigned h = host >> 8, w = host & 0xFF;
  if (h >= 43 && h <= 129 && w >= 188 && w <= 251) {
    // Language 27 has no claim on the shared area. Code 0x2BC0 (h 43, w 192) asked for with
    // language 27 goes to the process language if that is 6, 7 or 26, and otherwise to 26.
    if (lang == 6 || lang == 7 || lang == 26) return lang;
    const int p = CxenvNativeLanguage();
    return (p == 6 || p == 7 || p == 26) ? p : 26;
  }
  if (h >= 36 && h <= 82 && w <= 187) return 26;
  if (h >= 83 && h <= 129 && w <= 187) return 27;
  if (h >= 130 && h <= 164) return 6;
  if (h >= 165 && h <= 222) return 7;
  return 0;
}

// Sets 0 to 13 come straight from the table, whatever the language. Higher sets are computed into
// a native code and looked up in that language's page. A negative lang stands for the process
// language, and 0 means no Unicode form.
uint16_t CxHostCharToUnicode(uint16_t host, int lang) {
  const unsigned set = host >> 8;
  if (set < CX_TABLED_SETS) return cx_hostset_unicode[set][host & 0xFF];
  const int dl = cx_host_dbcs_lang(host, lang < 0 ? CxenvNativeLanguage() : lang);
  if (!dl) return 0;
  const uint16_t native = CxDbcsHostToNative(host, dl);
  return native ? cx_codepage_of_lang(dl)->to_uni[native] : 0;
}

uint16_t CxHostCharFromUnicode(uint32_t cp) {
  if (cp == 0 || cp > 0xFFFF) return 0;
  if (cp < 0x80) return static_cast<uint16_t>(cp);
  if (const CxCodePair* p =
          cx_pair_find(cx_hostset_from_unicode, cx_hostset_from_unicode_count, static_cast<uint16_t>(cp)))
    return p->b;
  const int process = CxenvDbcsTypeOf(CxenvNativeLanguage());
  // The process language goes first, so a code point found in several pages becomes that
  // language's character. A miss moves on through the others, and may build their pages on the
  // way.
  for (int l : {process, 26, 27, 6, 7}) {
    if (!l) continue;
    const uint16_t native = cx_codepage_of_lang(l)->from_uni[cp];
    // Single-byte codes are skipped because the arithmetic here is meant for lead and trail pairs.
    if (native > 0xFF) {
      const uint16_t h = CxDbcsNativeToHost(native, l);
      if (h) return h;
    }
  }
  return unicode_fallback(cp);
}

uint16_t QmCh6Getqm(uint16_t native) {
  if (native < 0x80) return native;
  const CxCodePage* cp = cx_codepage_process();
  // Double-byte pages go by arithmetic, without Unicode in between. Single-byte pages take the
  // detour through to_uni and the host table.
  if (cp->dbcs_type) return CxDbcsNativeToHost(native, cp->dbcs_type);
  if (native > 0xFF) return 0;
  const uint16_t u = cp->to_uni[native];
  if (!u) return 0;
  const CxCodePair* p = cx_pair_find(cx_hostset_from_unicode, cx_hostset_from_unicode_count, u);
  return p ? p->b : unicode_fallback(u);
}

// Host character -> native code of one code page (0 = none).
uint16_t cx_host_to_native_in(uint16_t host, const CxCodePage* cp, int lang) {
  if (host < 0x80) return host;
  const unsigned set = host >> 8;
  if (set == 0) return 0;  // functions and non-characters
  if (set < CX_TABLED_SETS) {
    const uint16_t u = cx_hostset_unicode[set][host & 0xFF];
    if (!u) return 0;
    // The Greek small mu is also the micro sign of the Latin pages.
    if (u == 0x03BC && !cp->from_uni[u]) return cp->from_uni[0x00B5];
    return cp->from_uni[u];
  }
  // Sets from 14 up hold double-byte characters, which a single-byte page cannot express.
  if (!cp->dbcs_type) return 0;
  const int dl = cx_host_dbcs_lang(host, lang);
  if (dl != cp->dbcs_type) return 0;  // another language's character: none here
  return CxDbcsHostToNative(host, dl);
}

uint16_t QmCh6Getnative(uint16_t host) {
  // The language is read once and used for both the page and the shared area, so a concurrent
  // CxenvSetNativeLanguage cannot make the two disagree.
  const int lang = CxenvNativeLanguage();
  return cx_host_to_native_in(host, cx_codepage_of_lang(lang), lang);
}
