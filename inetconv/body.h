// The body of a received message: text parts become body text items, other
// parts attachments, message/rfc822 parts nested host messages. Multiparts
// are walked by their boundary lines at any depth (within the limits below);
// base64 and quoted-printable are decoded, text converted into host text,
// and uuencoded blocks inside plain text taken out as attachments.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "inetconv/attclose.h"
#include "inetconv/headers.h"

struct CxeCtx;
struct CxeStage;

// message/rfc822 parts nested deeper are kept as attachments of their bytes.
constexpr uint32_t ENCAPSULATION_DEPTH_MAX = 16;
// Multiparts nested deeper are read as the content of their part.
constexpr uint32_t MULTIPART_DEPTH_MAX = 64;
// The longest uuencoded line that is decoded.
constexpr uint32_t UU_LINE_MAX = 80;

// Part states the walk adds to those of the transfer encoding.
enum : int32_t {
  PSTATE_ENCODING_TEXT = 0,
  PSTATE_BOUNDARY = 3,
  PSTATE_SEEK_BOUNDARY = 4,
  PSTATE_SKIP_REST = 5,
  PSTATE_PLAIN_RFC822 = 10,
};

// Reads the body after the record's header block into the current message
// (host mode) or walks its parts for the tree. 0, CX_ATTACHMENT_CONVERT_ERROR
// when a part fails to decode, 0x8101, or an error of a called step.
[[nodiscard]] QmRc ProcessData(CxeCtx* ctx, PartRecord* record);

// 1 for "--boundary" followed by CR or LF (case ignored), 2 for the closing
// "--boundary--", else 0. The line must hold its line end.
int MatchBoundary(const char* line, uint32_t length, const char* boundary);

// A nested record: body_part 1 for a part of a multipart, 0 for an
// encapsulated message (whose host message starts afresh). 0 or 0x8101.
[[nodiscard]] QmRc EnterPart(CxeCtx* ctx, PartRecord* record, uint32_t body_part);
// Back to the outer record. 0 or an error.
[[nodiscard]] QmRc LeavePart(CxeCtx* ctx, PartRecord* record);

// Skips at most count blank lines (count < 0: any number), stopping at a
// line that is not blank and, with stop_before_boundary, before a blank line
// followed by a line that begins with "--". 0 or a read error.
[[nodiscard]] QmRc SkipBlankLines(CxeCtx* ctx, LineReader* reader, int32_t count, int stop_before_boundary);

// Adds the nested message record (taken over) as field 42003. 0 or 0x8101.
[[nodiscard]] QmRc AttachNestedMessage(CxeCtx* ctx, QmfField* nested);

// A uuencoded block, the reader on its "begin" line: an attachment (or,
// pass-through, the host message it carries). 0, CX_ATTACHMENT_CONVERT_ERROR
// when the block cannot be decoded (nothing kept), or an error.
[[nodiscard]] QmRc uuDecode(CxeCtx* ctx, LineReader* reader, int pass_through, MultipartKind multipart);
// A BinHex block, the reader on its first '(' line: kept as an attachment of
// its text. 0, CX_ATTACHMENT_CONVERT_ERROR (nothing kept) or an error.
[[nodiscard]] QmRc binHex(CxeCtx* ctx, LineReader* reader, MultipartKind multipart);
