// The MIME type map read from "mimetype.cfg": which attachment file types go
// out under which MIME type, and which received types become which host
// file types. The reader and the look-ups come with the type map's own
// work; until then the map stays unloaded and every look-up finds nothing.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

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
