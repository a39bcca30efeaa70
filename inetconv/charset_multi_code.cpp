// Code arithmetic between host double-byte characters, EUC and ISO-2022
// pairs, Shift_JIS, and BIG5 / CNS 11643.
#include <cstring>
#include <utility>

#include "inetconv/charset_multi.h"
#include "inetconv/charset_multi_private.h"

// Classifies host characters by set and character number, and converts double-byte codes between
// their native, EUC and ISO-2022 forms. The Japanese, Korean and simplified Chinese forms are pure
// arithmetic. BIG5 and CNS 11643 go through shared range tables instead: each code becomes a
// linear index, a row maps one index run onto the other, and the result is unpacked into two
// bytes. A CharsetState must be initialised here before a conversion uses it, as this sets ASCII
// mode and derives the substitute's language.
void CharsetStateInit(CharsetState* state, const CxeCharMap* map, CharsetId substitute) {
  std::memset(state, 0, sizeof *state);
  state->language = HOST_LANG_US;
  state->mode = CS_MODE_ASCII;
  state->charMap = map;
  state->substitute = substitute;
  state->substituteLanguage = CharsetLanguage(substitute);
}

uint16_t HostCharClass(uint16_t host, int32_t output_charset) {
  const unsigned set = host >> 8;
  const unsigned c = host & 0xFF;
  if (set == 11) return output_charset == 0 ? HOST_CLASS_KATAKANA : HOST_CLASS_JAPANESE;
  if (set >= 36 && set <= 82 && c <= 187) return HOST_CLASS_JAPANESE;
  // Sets 83 to 129 are shared, and the character number decides: in set 90, character 100 is
  // Korean and character 200 is Japanese.
  if (set >= 43 && set <= 129 && c >= 188 && c <= 251) return HOST_CLASS_JAPANESE;
  if (set >= 83 && set <= 129 && c <= 187) return HOST_CLASS_KOREAN;
  if (set >= 130 && set <= 223 && c != 255) return HOST_CLASS_CHINESE;
  return HOST_CLASS_OTHER;
}

bool IsTraditionalHostChar(uint16_t host) {
  const unsigned set = host >> 8;
  const unsigned c = host & 0xFF;
  // The second range is the one HostCharClass calls Japanese, so a character there passes both
  // this test and IsJapaneseHostChar.
  return (set >= 165 && set <= 223 && c != 255) || (set >= 43 && set <= 129 && c >= 188 && c <= 251);
}

bool IsJapaneseHostChar(uint16_t host) {
  const unsigned set = host >> 8;
  const unsigned c = host & 0xFF;
  return set == 11 || (set >= 36 && set <= 82 && c <= 187) || (set >= 43 && set <= 129 && c >= 188 && c <= 251);
}

uint16_t EucToNative(unsigned char first, unsigned char second, int32_t language) {
  switch (language) {
    case HOST_LANG_CS:
    case HOST_LANG_KR:
      return static_cast<uint16_t>(((first | 0x80) << 8) | (second | 0x80));
    case HOST_LANG_CT:
      return CnsToBig5(static_cast<uint16_t>((first << 8) | second), 1);
    case HOST_LANG_JP:
      return jis_to_sjis(first, second);
    default:
      return static_cast<uint16_t>((first << 8) | second);
  }
}

uint16_t NativeToIsoCode(uint16_t host_class, uint16_t native) {
  switch (host_class) {
    case HOST_CLASS_JAPANESE: {
      unsigned lead = native >> 8;
      unsigned trail = native & 0xFF;
      // The inverse of the Shift_JIS arithmetic above.
      unsigned row = (lead <= 0x9F ? lead - 112 : lead - 176) * 2 - 1;
      unsigned col;
      // Each lead byte covers two rows, and a trail from 0x9F up means the second: 0x889F gives
      // row 47 + 1 = 0x30 and column 159 - 126 = 0x21, so 0x3021.
      if (trail >= 0x9F) {
        ++row;
        col = trail - 126;
      } else {
        // Shift_JIS skips trail 0x7F, so 0x7E and 0x80 must give the neighbouring columns 0x5F and
        // 0x60.
        col = trail - (trail >= 0x80 ? 32 : 31);
      }
      return static_cast<uint16_t>(((row & 0xFF) << 8) | (col & 0xFF));
    }
    case HOST_CLASS_KOREAN:
    case HOST_CLASS_CHINESE:
    case 2048:
      return static_cast<uint16_t>(native & 0x7F7F);
    default:
      return static_cast<uint16_t>(native & 0x7F);
  }
}

namespace {

uint32_t big5_linear(uint16_t big5) {
  const unsigned lead = big5 >> 8;
  const unsigned trail = big5 & 0xFF;
  if (lead < 0x81 || lead > 0xFE) return UINT32_MAX;
  if (trail >= 0x40 && trail <= 0x7E) return lead * 157 + (trail - 0x40);
  // A lead has 63 low trails and 94 high ones, 157 in all. Subtracting 0x62 makes 0xA1 position
  // 63, right after 0x7E: 0xA4A1 is 164 * 157 + 63 = 25811.
  if (trail >= 0xA1 && trail <= 0xFE) return lead * 157 + (trail - 0x62);
  return UINT32_MAX;
}

uint16_t big5_of_linear(uint32_t index) {
  const unsigned lead = index / 157;
  const unsigned t = index % 157;
  const unsigned trail = t < 63 ? t + 0x40 : t + 0x62;
  return static_cast<uint16_t>((lead << 8) | trail);
}

const CnsRange* find_by_big5(const CnsRange* rows, size_t n, uint32_t index) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    // Finds the first row ending beyond the index, which needs rows in ascending BIG5 order
    // without overlaps.
    if (rows[mid].big5 + rows[mid].count <= index) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The row found may start after the index, when the code falls in a gap between rows.
  return (lo < n && rows[lo].big5 <= index) ? &rows[lo] : nullptr;
}

}  // namespace

uint16_t CnsToBig5(uint16_t cns, int32_t plane) {
  const unsigned row = (cns >> 8) & 0x7F;
  const unsigned col = cns & 0x7F;
  if (row < 0x21 || row > 0x7E || col < 0x21 || col > 0x7E) return 0;
  const unsigned index = (row - 0x21) * 94 + (col - 0x21);
  const std::pair<const CnsRange*, size_t> lists[] = {{cns_ranges, cns_range_count},
                                                      {cns_singles, cns_single_count}};
  for (const auto& [rows, n] : lists) {
    for (size_t i = 0; i < n; ++i) {
      const CnsRange& r = rows[i];
      // The planes share the same index range, so the plane must match as well.
      if (r.plane == plane && index >= r.cns && index < r.cns + r.count) {
        return big5_of_linear(r.big5 + (index - r.cns));
      }
    }
  }
  return 0;
}

uint16_t Big5ToCns(uint16_t big5, int32_t* plane_r) {
  *plane_r = 0;
  const uint32_t index = big5_linear(big5);
  if (index == UINT32_MAX) return 0;
  const CnsRange* r = find_by_big5(cns_ranges, cns_range_count, index);
  if (!r) r = find_by_big5(cns_singles, cns_single_count, index);
  if (!r) return 0;
  const unsigned c = r->cns + (index - r->big5);
  *plane_r = r->plane;
  // Undoes the index of CnsToBig5: 3290 is 35 * 94 + 0, giving 0x4421.
  return static_cast<uint16_t>(((c / 94 + 0x21) << 8) | (c % 94 + 0x21));
}
