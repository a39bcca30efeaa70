// The charset-stage table of the received-body conversion: which stage
// reads text of a charset into host text, with its record prepared.
#pragma once
#include "engine/stages.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_single.h"
#include "inetconv/charset_table.h"

struct CxeCharMap;

// The record a row's stage reads; the caller keeps it for the pipeline's life.
struct CharsetStageRecord {
  SingleByteMap single;
  CharsetStageData multi;
};

struct CharsetStageRow {
  CxeStageHandler handler;
  void* data;
};

// The row for text of `id`: the single-byte sets through their tables, EUC
// through its decoder, everything else through the ISO-2022 reader with the
// character map and `dbchar_default` for 8-bit double-byte text. GB2312,
// BIG5 and Shift_JIS are read in their own code page. A text/plain
// attachment (`native_attachment`) in an ISO-2022 set becomes native
// double-byte text instead.
CharsetStageRow CharsetStageFor(CharsetId id, bool native_attachment, const CxeCharMap* map,
                                CharsetId dbchar_default, CharsetStageRecord* rec);

// An attachment name as received (ISO-2022 sequences, 8-bit bytes of the
// default charset) into the native text display names are kept in: through
// host 16-bit text (Iso2022ToHostW, the state prepared for `charset`). False
// when it does not convert; `out` (room bytes, NUL-ended) then unchanged.
bool charset_name_to_native(const CxeCharMap* map, CharsetId charset, const char* name, char* out, size_t room);
// ISO-2022 text (the name of a uuencoded file) into native text through
// Iso2022ToNative; false as above.
bool charset_iso2022_to_native(const CxeCharMap* map, const char* text, char* out, size_t room);
