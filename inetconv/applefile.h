// AppleSingle and AppleDouble streams of Mac file attachments: the source
// that writes one from an attachment's forks and its Mac information.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "hostmsg/attread.h"

struct CxeStage;

// Handler data of AppleFileEncodeSource: the opened attachment and which
// pieces to write (AppleSingle: both flags; AppleDouble header part: header
// only; AppleDouble data part: include-data only).
struct AppleFileState {
  CxeAttachmentIo io;
  CxeAttachment* att;
  uint32_t dataDone;
  uint32_t resourceDone;
  uint32_t includeData;
  uint32_t header;
};

// False until the source below is built: until then the composition sends
// AppleSingle and AppleDouble attachments base64-encoded as they are.
inline constexpr bool APPLE_FILE_SOURCE_BUILT = false;

// Source stage of the stream; answers CXE_ATTACHMENT_CONVERT_ERROR until it
// is built.
[[nodiscard]] QmRc AppleFileEncodeSource(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                         uint16_t* room, CxeStage* stage);
