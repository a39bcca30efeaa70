// The MIME type map: placeholder until its reader is built.
#include "inetconv/mimetype.h"

#include "cxenv1a/qmmem.h"
#include "engine/placeholder.h"

QmRc MimeTypeMapLoad(CxeCtx*, MimeTypeMap*, const char*) { CXE_PLACEHOLDER("MimeTypeMapLoad"); }

void MimeTypeMapFree(MimeTypeMap* map) {
  _QmmmFree(map->badLines);
  *map = MimeTypeMap{};
}
