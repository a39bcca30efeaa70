// Character-set numbering for every conversion between host text and
// Internet text: the MIME names with their aliases, the look-up of a
// received or configured name, and the maps between character sets and host
// language numbers that the converters and the outbound defaults use.
#pragma once
#include <cstddef>
#include <cstdint>

// Groups: 0 plain 7-bit; 1-11 single-byte sets; 12-15 escape-switched
// ISO-2022 sets; 16-19 EUC sets; 20-22 the native double-byte code pages.
enum CharsetId : uint16_t {
  CHARSET_US_ASCII = 0,
  CHARSET_ISO_8859_1 = 1,
  CHARSET_ISO_8859_2 = 2,
  CHARSET_ISO_8859_3 = 3,
  CHARSET_ISO_8859_4 = 4,
  CHARSET_ISO_8859_5 = 5,
  CHARSET_ISO_8859_6 = 6,
  CHARSET_ISO_8859_7 = 7,
  CHARSET_ISO_8859_8 = 8,
  CHARSET_ISO_8859_9 = 9,
  CHARSET_KOI8_R = 10,
  CHARSET_WINDOWS_1251 = 11,
  CHARSET_ISO_2022_JP = 12,
  CHARSET_ISO_2022_KR = 13,
  CHARSET_ISO_2022_CN = 14,
  CHARSET_ISO_2022_CN_EXT = 15,
  CHARSET_EUC_CN = 16,
  CHARSET_EUC_JP = 17,
  CHARSET_EUC_KR = 18,
  CHARSET_EUC_TW = 19,
  CHARSET_GB2312 = 20,
  CHARSET_BIG5 = 21,
  CHARSET_SHIFT_JIS = 22,
  // Also "none" and "not recognised".
  CHARSET_NONE = 23,
};

// Host language numbers that the converters single out; 40 means none.
enum : uint16_t {
  HOST_LANG_CS = 6,  // simplified Chinese
  HOST_LANG_CT = 7,  // traditional Chinese
  HOST_LANG_US = 14,
  HOST_LANG_GR = 20,
  HOST_LANG_HE = 21,
  HOST_LANG_JP = 26,
  HOST_LANG_KR = 27,
  HOST_LANG_RU = 34,
  HOST_LANG_TR = 39,
  HOST_LANG_NONE = 40,
};

struct CharsetRow {
  const char* name;  // null in the end row
  CharsetId id;
};

// The first row of an id gives its MIME name, later rows are aliases; the
// table ends with a row of no name and id CHARSET_NONE.
inline constexpr size_t CHARSET_TABLE_ROWS = 29;
extern const CharsetRow CharsetTable[CHARSET_TABLE_ROWS];

// The id of a name (compared whole, ASCII case ignored, first row wins);
// CHARSET_NONE for a null or unknown name. A name "ISO-8859-1" stands for
// the substitute's MIME name when the substitute is not CHARSET_NONE.
CharsetId CharsetIdFromName(const char* name, CharsetId iso88591_substitute);

// 0 and the MIME name of the id in the buffer; 1 when the id has no row or
// the name and its NUL do not fit (the buffer then holds "" if it has room).
[[nodiscard]] int CharsetNameOf(char* out, size_t out_size, CharsetId id);

// The MIME name in a new block (freed with _QmmmFree); null when the id has
// no row or no memory is left.
char* CharsetNameDup(CharsetId id);

// The host language used to convert text of the set; HOST_LANG_NONE for
// the sets that need none.
uint16_t CharsetLanguage(CharsetId id);

// The default outbound set for text of a host language.
CharsetId LanguageCharset(uint16_t language);
