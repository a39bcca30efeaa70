// The MIME type map: the look-up's defaults and the storing of a result in
// the attachment; the file reader is a placeholder until it is built.
#include "inetconv/mimetype.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/placeholder.h"
#include "engine/result.h"
#include "inetconv/attpart.h"
#include "inetconv/attvalues.h"

QmRc MimeTypeMapLoad(CxeCtx*, MimeTypeMap*, const char*) { CXE_PLACEHOLDER("MimeTypeMapLoad"); }

void MimeTypeMapFree(MimeTypeMap* map) {
  _QmmmFree(map->badLines);
  *map = MimeTypeMap{};
}

namespace {

bool has_resource_fork(const CxeAttachment* att) {
  return att->fork2_size != 0 || att->fork2_mem != nullptr || att->fork2_file != nullptr;
}

}  // namespace

QmRc MimeTypeMapLookup(const MimeTypeMap*, MimeTypeResult* result, CxeAttachment* att, const char*) {
  *result = MimeTypeResult{MIME_ENCODINGS_ALL, 0, 0, 0, 0};
  if (!att) return 0;
  if (att_word(att, ATT_WORD_FLAGS) & ATT_GROUP_NOT_TEXT) result->encodings &= ~ATT_ENC_CONVERT;
  // The map's own tables (prefixes, extensions, Mac codes, document types)
  // are searched once it can be loaded; the Mac encodings need the Mac
  // information whether or not a line named them.
  if (GetAttachmentValue(att, ATT_VALUE_MAC_INFO, nullptr, nullptr) != 0) result->encodings &= ~ATT_ENC_MAC_ALL;
  if (has_resource_fork(att) && (result->encodings & ATT_ENC_MAC_ALL)) result->encodings &= ~ATT_ENC_NON_MAC;
  return 0;
}

const char* MimeTypeGetType(const MimeTypeMap*, const MimeTypeResult*) {
  // Without a loaded map no result names a type of its own.
  return MIME_TYPE_DEFAULT;
}

QmRc MimeTypeSetAttachment(const MimeTypeMap* map, const MimeTypeResult* result, CxeAttachment* att) {
  if (!att) return CXE_OUT_OF_MEMORY;
  // A forced extension and a description come only from a loaded map's pools.
  if (GetAttachmentValue(att, ATT_VALUE_MIME_TYPE, nullptr, nullptr) != 0) {
    const char* type = MimeTypeGetType(map, result);
    if (QmRc rc = AddAttachmentValue(att, ATT_VALUE_MIME_TYPE, type, static_cast<uint16_t>(std::strlen(type) + 1)))
      return rc;
  }
  if (GetAttachmentValue(att, ATT_VALUE_ENC_FLAGS, nullptr, nullptr) != 0) {
    const uint32_t bits = result->encodings;
    if (QmRc rc = AddAttachmentValue(att, ATT_VALUE_ENC_FLAGS, &bits, sizeof bits)) return rc;
  }
  const uint32_t flags = att_word(att, ATT_WORD_FLAGS) & ~ATT_GROUP_BOTH;
  att_set_word(att, ATT_WORD_FLAGS, flags | (result->multipart & ATT_GROUP_BOTH));
  return 0;
}
