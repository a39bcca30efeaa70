// The descriptor an inbound attachment is closed with.
#include "inetconv/attclose.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "hostmsg/attwrite.h"
#include "inetconv/attvalues.h"

// Builds the descriptor an inbound attachment writer is closed with; its group flags lie in
// reserved bytes, copied in and out by memcpy, and a null descriptor reads as 0.
uint32_t att_group_flags(const CxeAttachment* att) {
  uint32_t flags = 0;
  if (att) std::memcpy(&flags, att->reserved58 + ATT_GROUP_FLAGS_AT, sizeof flags);
  return flags;
}

QmRc SmtpPutAttachmentClose(CxeCtx* ctx, CxeAttachmentIo* io, const char* name, uint16_t kind,
                            MultipartKind multipart, const uint16_t* value, int keep) {
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) {
    (void)CxePutAttachmentClose(ctx, io, nullptr, 0);  // withdrawn; the shortage is the answer
    return QM_NO_MEMORY;
  }
  QmRc rc = 0;
  if (keep && name) {
    const size_t n = std::strlen(name) + 1;
    att->display_name = _QmmmAlloc(n);
    if (att->display_name)
      std::memcpy(att->display_name, name, n);
    else
      rc = QM_NO_MEMORY;
  }
  att->kind = kind;
  // A non-text part of an AppleDouble multipart gets 0x1 | 0x80 = 0x81, a text part of an
  // alternative one 0x100 alone.
  uint32_t flags = 0;
  if (kind != SMTP_ATT_TEXT) flags |= ATT_GROUP_NOT_TEXT;
  if (multipart == MP_PARALLEL || multipart == MP_APPLEDOUBLE) flags |= ATT_GROUP_PARALLEL;
  if (multipart == MP_ALTERNATIVE) flags |= ATT_GROUP_ALTERNATIVE;
  std::memcpy(att->reserved58 + ATT_GROUP_FLAGS_AT, &flags, sizeof flags);
  if (!rc && keep && value) rc = AddAttachmentValue(att, ATT_VALUE_UNIX_MODE, value, sizeof *value);
  // After a failed name or value the writer is still closed, but with keep off, and that earlier
  // error is answered instead of the close's.
  const QmRc close = CxePutAttachmentClose(ctx, io, att, keep && !rc);
  return rc ? rc : close;
}
