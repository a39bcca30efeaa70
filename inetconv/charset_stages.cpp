// The charset-stage table.
#include "inetconv/charset_stages.h"

#include <algorithm>
#include <cstring>

#include "cxenv1a/hosttext.h"

namespace {

// Names are short: a 140-byte block of host 16-bit text holds one.
constexpr size_t NAME_MAX_BYTES = 69;

}  // namespace

// The returned row points into rec, so rec must stay in place for as long as the stage runs.
// Clearing it first leaves the conversion state zeroed for the stage's first call.
CharsetStageRow CharsetStageFor(CharsetId id, bool native_attachment, const CxeCharMap* map,
                                CharsetId dbchar_default, CharsetStageRecord* rec) {
  std::memset(rec, 0, sizeof *rec);
  if (id >= CHARSET_ISO_8859_1 && id <= CHARSET_WINDOWS_1251) {
    rec->single.id = id;
    return {SingleByteToHostStage, &rec->single};
  }
  rec->multi.charMap = map;
  rec->multi.current = id;
  rec->multi.substitute = dbchar_default;
  if (id >= CHARSET_EUC_CN && id <= CHARSET_EUC_TW) return {EucToHostStage, &rec->multi};
  // native_attachment matters for these ids alone; without it they fall through to the host-text
  // decoder at the end.
  if (id >= CHARSET_ISO_2022_JP && id <= CHARSET_ISO_2022_CN_EXT && native_attachment) {
    return {Iso2022ToNativeStage, &rec->multi};
  }
  // A label naming a native code page is read in that code page, whatever
  // the default for unlabelled text says.
  if (id >= CHARSET_GB2312 && id <= CHARSET_SHIFT_JIS) rec->multi.substitute = id;
  return {Iso2022ToHostStage, &rec->multi};
}

// Goes by way of host 16-bit text: the ISO-2022 decoder fills wide, then the host library
// translates that to native. An empty or overlong name gives false with out untouched.
bool charset_name_to_native(const CxeCharMap* map, CharsetId charset, const char* name, char* out, size_t room) {
  const size_t n = std::strlen(name);
  if (n == 0 || room == 0 || n > NAME_MAX_BYTES) return false;
  CharsetState st;
  CharsetStateInit(&st, map, charset);
  // Set after CharsetStateInit so that the name is read in its own charset from the first byte.
  st.currentCharset = charset;
  st.language = CharsetLanguage(charset);
  uint16_t wide[NAME_MAX_BYTES + 1];
  if (Iso2022ToHostW(&st, reinterpret_cast<const unsigned char*>(name), static_cast<uint16_t>(n), wide,
                     sizeof wide) != 0) {
    return false;
  }
  uint16_t len = CX_LEN_TO_NUL;
  // One byte is held back for the closing NUL, and the size is capped because the library takes a
  // 16-bit length: room 70000 is passed as 65535.
  uint16_t made = static_cast<uint16_t>(std::min<size_t>(room - 1, UINT16_MAX));
  if (QmxltW6ToNative(wide, &len, out, &made) != 0) return false;
  out[std::min<size_t>(made, room - 1)] = 0;
  return true;
}

bool charset_iso2022_to_native(const CxeCharMap* map, const char* text, char* out, size_t room) {
  const size_t n = std::strlen(text);
  // count is 16 bits wide, so a longer text would wrap and be converted only in part.
  if (room == 0 || n > UINT16_MAX) return false;
  CharsetState st;
  CharsetStateInit(&st, map, CHARSET_NONE);
  uint16_t count = static_cast<uint16_t>(n);
  uint16_t made = static_cast<uint16_t>(std::min<size_t>(room, UINT16_MAX));
  (void)Iso2022ToNative(&st, reinterpret_cast<const unsigned char*>(text), &count,
                        reinterpret_cast<unsigned char*>(out), &made, true);  // always 0
  // On this path out may hold partial text, and no closing NUL is stored here, so callers must not
  // use it after false.
  if (count < n) return false;                                                // cut short by the room
  out[std::min<size_t>(made, room - 1)] = 0;
  return true;
}
