// The MIME type map read from "mimetype.cfg": which attachment file types go
// out under which MIME type, with which encodings and group flags. The
// reader and the look-ups in its tables come with the type map's own work;
// until then the map stays unloaded and every look-up answers the defaults:
// every encoding allowed but what the attachment itself rules out, and
// "application/octet-stream".
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAttachment;

// The map as the program holds it in its global record.
struct MimeTypeMap {
  void* entries;
  uint32_t count;
  uint32_t loaded;
  uint32_t* badLines;  // line numbers of the lines the loader refused
  uint32_t badLineCount;
};

// The file the map is read from, in the gateway directory.
inline constexpr const char* MIME_TYPE_FILE = "mimetype.cfg";

// Loads the map from the file in directory: 0 or a failure (the map stays
// empty). Answers 0x82FE until the reader is built.
[[nodiscard]] QmRc MimeTypeMapLoad(CxeCtx* ctx, MimeTypeMap* map, const char* directory);
// Frees what the map holds and leaves it empty.
void MimeTypeMapFree(MimeTypeMap* map);

// The answer of a look-up: allowed encodings and flags (ATT_ENC_* of
// inetconv/attpart.h), group flags (ATT_GROUP_PARALLEL, ATT_GROUP_ALTERNATIVE)
// and the offsets of the forced extension, type and description in the
// map's pools (0 = none).
struct MimeTypeResult {
  uint32_t encodings;
  uint16_t multipart;
  uint16_t forcedExtension;
  uint16_t mimeType;
  uint16_t description;
};

// Where a look-up starts: every encoding and the conversion allowed.
inline constexpr uint32_t MIME_ENCODINGS_ALL = 0x5FF;
// The type of an attachment the map names none for.
inline constexpr const char* MIME_TYPE_DEFAULT = "application/octet-stream";

// The map's answer for an attachment whose files lie in directory (null: the
// work directory). 0 or an error.
[[nodiscard]] QmRc MimeTypeMapLookup(const MimeTypeMap* map, MimeTypeResult* result, CxeAttachment* att,
                                     const char* directory);
// Stores a result in the attachment: the forced extension, the type, the
// description and the encodings where it has none of its own, and the group
// flags. 0 or 0x8101.
[[nodiscard]] QmRc MimeTypeSetAttachment(const MimeTypeMap* map, const MimeTypeResult* result, CxeAttachment* att);
// The type text of a result ("application/octet-stream" when none).
const char* MimeTypeGetType(const MimeTypeMap* map, const MimeTypeResult* result);
