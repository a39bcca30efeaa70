// AppleSingle and AppleDouble sources: placeholder until they are built.
#include "inetconv/applefile.h"

#include "engine/placeholder.h"
#include "engine/result.h"

QmRc AppleFileEncodeSource(const unsigned char*, uint16_t*, unsigned char*, uint16_t*, CxeStage*) {
  CXE_PLACEHOLDER_ANSWER("AppleFileEncodeSource", QmRc{CXE_ATTACHMENT_CONVERT_ERROR});
}
