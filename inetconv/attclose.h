// Closing an attachment writer of the inbound conversion: the descriptor
// that the host message keeps (display name, kind, the group flags of the
// multipart the part came from, a file mode), and the group flags read back.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/headers.h"

struct CxeCtx;
struct CxeAttachment;
struct CxeAttachmentIo;

// Attachment kinds of SmtpPutAttachmentClose.
enum : uint16_t {
  SMTP_ATT_FILE = 1,
  SMTP_ATT_TEXT = 4,
  SMTP_ATT_NESTED = 0x100,
};

// The group flags word of a descriptor (a u32 at this offset of its
// reserved bytes, stored with the descriptor).
constexpr uint32_t ATT_GROUP_FLAGS_AT = 0;
enum : uint32_t {
  ATT_GROUP_NOT_TEXT = 0x1,  // any kind but body text: not converted as text
  ATT_GROUP_PARALLEL = 0x80,
  ATT_GROUP_ALTERNATIVE = 0x100,
};
uint32_t att_group_flags(const CxeAttachment* att);

// Closes the writer: name (native text, may be null), kind, the multipart
// kind's group flags, and the 16-bit value as typed value 2 when given with
// keep. The descriptor is kept only with keep; without it the attachment is
// withdrawn. 0, 0x8101 or the writer's error.
[[nodiscard]] QmRc SmtpPutAttachmentClose(CxeCtx* ctx, CxeAttachmentIo* io, const char* name, uint16_t kind,
                                          MultipartKind multipart, const uint16_t* value, int keep);
