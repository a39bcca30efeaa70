// The charset-stage table.
#include "inetconv/charset_stages.h"

#include <cstring>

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
  if (id >= CHARSET_ISO_2022_JP && id <= CHARSET_ISO_2022_CN_EXT && native_attachment) {
    return {Iso2022ToNativeStage, &rec->multi};
  }
  // A label naming a native code page is read in that code page, whatever
  // the default for unlabelled text says.
  if (id >= CHARSET_GB2312 && id <= CHARSET_SHIFT_JIS) rec->multi.substitute = id;
  return {Iso2022ToHostStage, &rec->multi};
}
