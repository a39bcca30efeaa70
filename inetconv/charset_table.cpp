// Character-set numbering, names and language maps.
#include "inetconv/charset_table.h"

#include <cstring>

#include "cxenv1a/qmmem.h"

// Turns character-set names into ids and back, and ids into host language numbers and back. Names
// go through linear scans of one constant table that stop at the row with the null name, so that
// row must stay last, and the order of the rows decides which spelling is written out. The two
// language maps are separate switches that do not use the table and are not inverses of each
// other. No state is kept between calls.
const CharsetRow CharsetTable[CHARSET_TABLE_ROWS] = {
    {"US-ASCII", CHARSET_US_ASCII},
    {"ISO-8859-1", CHARSET_ISO_8859_1},
    {"ISO-8859-2", CHARSET_ISO_8859_2},
    {"ISO-8859-3", CHARSET_ISO_8859_3},
    {"ISO-8859-4", CHARSET_ISO_8859_4},
    {"ISO-8859-5", CHARSET_ISO_8859_5},
    {"ISO-8859-6", CHARSET_ISO_8859_6},
    {"ISO-8859-7", CHARSET_ISO_8859_7},
    {"ISO-8859-8", CHARSET_ISO_8859_8},
    {"ISO-8859-9", CHARSET_ISO_8859_9},
    {"KOI8-R", CHARSET_KOI8_R},
    {"Windows-1251", CHARSET_WINDOWS_1251},
    {"ISO-2022-JP", CHARSET_ISO_2022_JP},
    {"ISO-2022-KR", CHARSET_ISO_2022_KR},
    {"ISO-2022-CN", CHARSET_ISO_2022_CN},
    {"ISO-2022-CN-EXT", CHARSET_ISO_2022_CN_EXT},
    {"EUC-CN", CHARSET_EUC_CN},
    {"EUC-JP", CHARSET_EUC_JP},
    {"EUC-KR", CHARSET_EUC_KR},
    {"EUC-TW", CHARSET_EUC_TW},
    {"GB2312", CHARSET_GB2312},
    {"CN-GB", CHARSET_GB2312},
    {"BIG5", CHARSET_BIG5},
    {"CN-BIG5", CHARSET_BIG5},
    {"SHIFT_JIS", CHARSET_SHIFT_JIS},
    {"KS_C_5601", CHARSET_EUC_KR},
    {"KSC_5601", CHARSET_EUC_KR},
    {"KSC5601", CHARSET_EUC_KR},
    {nullptr, CHARSET_NONE},
};

namespace {

// ASCII only: a received name is never compared under the process locale.
bool charset_name_equal(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
    // x equals y here, so one zero test ends both strings. "BIG5" against "BIG" already failed at
    // '5' against the NUL, so neither string is read past its end.
    if (x == 0) return true;
  }
}

const char* charset_mime_name(CharsetId id) {
  // EUC_KR has four rows and gives "EUC-KR" because that row comes first; an alias put above it
  // would change outgoing names. CHARSET_NONE stands only in the end row, which the loop never
  // tests, so it yields null.
  for (const CharsetRow* row = CharsetTable; row->name != nullptr; ++row) {
    if (row->id == id) return row->name;
  }
  return nullptr;
}

}  // namespace

CharsetId CharsetIdFromName(const char* name, CharsetId iso88591_substitute) {
  if (name == nullptr) return CHARSET_NONE;
  // With KOI8_R as substitute, "iso-8859-1" becomes "KOI8-R" and the loop below returns 10. A
  // substitute without a row ends in CHARSET_NONE and does not fall back to ISO-8859-1.
  if (iso88591_substitute != CHARSET_NONE && charset_name_equal(name, "ISO-8859-1")) {
    name = charset_mime_name(iso88591_substitute);
    if (name == nullptr) return CHARSET_NONE;
  }
  for (const CharsetRow* row = CharsetTable; row->name != nullptr; ++row) {
    if (charset_name_equal(name, row->name)) return row->id;
  }
  return CHARSET_NONE;
}

int CharsetNameOf(char* out, size_t out_size, CharsetId id) {
  const char* name = charset_mime_name(id);
  if (out_size > 0) out[0] = 0;
  if (name == nullptr) return 1;
  size_t len = std::strlen(name);
  // "US-ASCII" has 8 characters and needs 9 bytes; with 8 the caller gets 1 and an empty string,
  // not a cut name.
  if (len + 1 > out_size) return 1;
  std::memcpy(out, name, len + 1);
  return 0;
}

char* CharsetNameDup(CharsetId id) {
  const char* name = charset_mime_name(id);
  if (name == nullptr) return nullptr;
  size_t len = std::strlen(name);
  auto* block = static_cast<char*>(_QmmmAlloc(len + 1));
  if (block != nullptr) std::memcpy(block, name, len + 1);
  return block;
}

uint16_t CharsetLanguage(CharsetId id) {
  // ISO-2022-CN and its EXT form reach the default, while the EUC and code-page sets tell
  // simplified from traditional Chinese.
  switch (id) {
    case CHARSET_US_ASCII:
      return HOST_LANG_US;
    case CHARSET_ISO_8859_5:
    case CHARSET_KOI8_R:
    case CHARSET_WINDOWS_1251:
      return HOST_LANG_RU;
    case CHARSET_ISO_8859_7:
      return HOST_LANG_GR;
    case CHARSET_ISO_8859_8:
      return HOST_LANG_HE;
    case CHARSET_ISO_8859_9:
      return HOST_LANG_TR;
    case CHARSET_ISO_2022_JP:
    case CHARSET_EUC_JP:
    case CHARSET_SHIFT_JIS:
      return HOST_LANG_JP;
    case CHARSET_ISO_2022_KR:
    case CHARSET_EUC_KR:
      return HOST_LANG_KR;
    case CHARSET_EUC_CN:
    case CHARSET_GB2312:
      return HOST_LANG_CS;
    case CHARSET_EUC_TW:
    case CHARSET_BIG5:
      return HOST_LANG_CT;
    default:
      return HOST_LANG_NONE;
  }
}

CharsetId LanguageCharset(uint16_t language) {
  // Numbers from 40 up give US-ASCII, but an unlisted number below 40, such as 5, reaches the
  // default and gives ISO-8859-1. Language 6 gives ISO-2022-CN, which CharsetLanguage does not map
  // back to 6.
  if (language >= HOST_LANG_NONE) return CHARSET_US_ASCII;
  switch (language) {
    case 12:  // "oz"
    case HOST_LANG_US:
      return CHARSET_US_ASCII;
    case 1:
    case 3:
    case 8:   // "cz"
    case 22:  // "hr"
    case 23:  // "ma"
    case 30:  // "pl"
    case 33:
      return CHARSET_ISO_8859_2;
    case 2:  // "ar"
      return CHARSET_ISO_8859_6;
    case HOST_LANG_CS:
    case HOST_LANG_CT:
      return CHARSET_ISO_2022_CN;
    case HOST_LANG_GR:
      return CHARSET_ISO_8859_7;
    case HOST_LANG_HE:
      return CHARSET_ISO_8859_8;
    case HOST_LANG_JP:
      return CHARSET_ISO_2022_JP;
    case HOST_LANG_KR:
      return CHARSET_ISO_2022_KR;
    case HOST_LANG_RU:
      return CHARSET_ISO_8859_5;
    case 35:  // "sl"
    case 36:  // "so"
    case 37:  // "su"
    case 38:  // "sv"
      return CHARSET_ISO_8859_4;
    case HOST_LANG_TR:
      return CHARSET_ISO_8859_9;
    default:
      return CHARSET_ISO_8859_1;
  }
}
