// Tables and helpers shared by the host text sources only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int CX_TABLED_SETS = 14;  // sets 0-13; higher sets are double-byte arithmetic

struct CxCodePair {
  uint16_t a, b;
};

// Generated from the host character table.
extern const uint16_t cx_hostset_unicode[CX_TABLED_SETS][256];
extern const CxCodePair cx_hostset_from_unicode[];  // sorted by code point: {cp, host}
extern const size_t cx_hostset_from_unicode_count;
extern const CxCodePair cx_hostset_upper[];  // sorted: {small host, capital host}
extern const size_t cx_hostset_upper_count;
extern const CxCodePair cx_unicode_fold[];  // sorted: {cp, simple lower case}
extern const size_t cx_unicode_fold_count;
extern const CxCodePair cx_unicode_wide[];  // East Asian wide ranges {lo, hi}
extern const size_t cx_unicode_wide_count;
extern const uint16_t cx_kana_full[63];
extern const uint16_t cx_kana_joined[63][2];

// Binary search in a table sorted by .a; null when absent.
const CxCodePair* cx_pair_find(const CxCodePair* t, size_t n, uint16_t key);
uint16_t cx_unicode_fold_one(uint16_t cp);
bool cx_unicode_is_wide(uint16_t cp);

// Unit-wise compares behind QmS6Cmp* / QmWS6Cmp* (n_chars 0 = whole text).
int cx_s6_compare(const uint8_t* a, const uint8_t* b, size_t n_chars);
int cx_ws6_compare(const uint16_t* a, const uint16_t* b, size_t n_chars);

// A native code page, built once from iconv and read-only afterwards.
struct CxCodePage {
  int dbcs_type;  // 6, 7, 26, 27, or 0 for single-byte pages
  const char* iconv_name;
  uint16_t to_uni[65536];    // native code (byte, or lead << 8 | trail) -> Unicode, 0 = none
  uint16_t from_uni[65536];  // Unicode -> native code, 0 = none
};
// The code page of a language (never null).
const CxCodePage* cx_codepage_of_lang(int lang);
const CxCodePage* cx_codepage_process();
// Language whose code page decodes a double-byte host code: 6, 7, 26, 27;
// `lang` decides the shared extension area; 0 when the code is not double-byte.
int cx_host_dbcs_lang(uint16_t host, int lang);
uint16_t cx_host_to_native_in(uint16_t host, const CxCodePage* cp, int lang);

// Appends the UTF-8 form of a BMP code point.
void cx_utf8_put(std::string& out, uint32_t cp);
// Decodes one UTF-8 sequence of at most n bytes; answers its length (>= 1)
// and *cp, or 0xFFFFFFFF for a byte that begins no valid sequence
// (overlong, surrogate, beyond U+10FFFF, truncated).
size_t cx_utf8_get(const unsigned char* s, size_t n, uint32_t* cp);
