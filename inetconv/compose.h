// Message composition: the RFC 822 / MIME form of a host message written
// into the thread block's output stream: the header block, the MIME
// structure with its boundaries, nested messages, the body text and the
// attachment parts. Used for send files and renderings; whether MIME is
// written follows the thread block's MIME flag. Every routine answers 0 or
// the stream's first failure (0x8101 when memory is short).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;
struct CxeAttachment;
struct OutputStream;

// Top-level types of DetermineTopLevelType.
enum : int {
  TOP_DIGEST = 2,
  TOP_MIXED = 3,
  TOP_SINGLE = 5,
  TOP_NO_BODY = 6,
};
// Multipart subtypes.
enum : int {
  MULTI_ALTERNATIVE = 0,
  MULTI_PARALLEL = 1,
  MULTI_DIGEST = 2,
  MULTI_MIXED = 3,
  MULTI_APPLEDOUBLE = 4,
};
// Part kinds of WritePartHeader.
enum : int {
  PART_TEXT = 0,
  PART_BODY = 1,
  PART_UUENCODE = 2,
  PART_BINHEX = 3,
  PART_BASE64 = 4,
  PART_QP = 5,
  PART_MESSAGE = 6,
  PART_APPLEFILE = 7,
  PART_APPLEDOUBLE_DATA = 8,
};
// The character set and transfer encoding of a text part (1 quoted-
// printable, 2 base64, 0 none).
struct PartCharset {
  uint16_t charset;
  uint16_t encoding;
};
// Longest boundary MakeBoundary gives.
constexpr uint32_t BOUNDARY_MAX = 19;
// Longest file name of a part header.
constexpr uint32_t PART_FILE_NAME_MAX = 63;

[[nodiscard]] QmRc AddMessageAndAttachments(CxeCtx* ctx, QmfField* record);
// The Internet-header attachment of the record, or null; *whole_r 1 when it
// holds the whole received message.
void FindHeadersAttachment(CxeCtx* ctx, QmfField* record, CxeAttachment** att_r, int* whole_r);
[[nodiscard]] QmRc AddHeaders(CxeCtx* ctx, QmfField* record, CxeAttachment* headers, int whole, int depth);
[[nodiscard]] QmRc DetermineTopLevelType(CxeCtx* ctx, QmfField* record, CxeAttachment* headers, int* type_r);
[[nodiscard]] QmRc SmtpAddresses(CxeCtx* ctx, QmfField* record, int depth);
[[nodiscard]] QmRc smtpFrom(CxeCtx* ctx, QmfField* record, OutputStream* stream, const char* sender, int depth);
[[nodiscard]] QmRc smtpDate(CxeCtx* ctx, QmfField* record, OutputStream* stream);
[[nodiscard]] QmRc smtpReceived(CxeCtx* ctx, OutputStream* stream, int relayed);
[[nodiscard]] QmRc WriteMultipartHeader(CxeCtx* ctx, int subtype);
[[nodiscard]] QmRc WritePartHeader(CxeCtx* ctx, int kind, const PartCharset* charset, CxeAttachment* att);
[[nodiscard]] QmRc WriteClosingBoundary(CxeCtx* ctx, OutputStream* stream);
// The share (0-100) of bytes below 0x80; 100 for no text.
uint16_t SevenBitPercent(const unsigned char* text, uint32_t length);
// "=_" + 8 hex digits of the mixed clock seconds + "." + 8 of the mixed
// message counter, into out (at least 20 bytes).
void MakeBoundary(CxeCtx* ctx, char* out);
[[nodiscard]] QmRc SaveBoundary(CxeCtx* ctx, char** copy_r);
// Puts the copy back and frees it; answers `result`.
QmRc RestoreBoundary(CxeCtx* ctx, char* copy, QmRc result);
// The mixing of MakeBoundary.
uint32_t boundary_mix(uint32_t value);
[[nodiscard]] QmRc MessageBodyEmpty(CxeCtx* ctx, QmfField* record, int* empty_r);
[[nodiscard]] QmRc WritePreamble(CxeCtx* ctx);
// Between double quotes, a quote as \" and a backslash before a character
// as three backslashes and that character.
std::string QuoteFileName(std::string_view name);
// A host 16-bit name as native text, at most `room` - 1 bytes; controls
// become blanks.
std::string HostNameToText(const void* name, uint32_t room);
// A field's host 8-bit text (empty when missing).
std::string GetFieldText(QmfField* record, uint16_t id);
// Controls (below 0x20, 0x7F) as blanks: no value breaks a header line.
void header_clean(std::string* text);
// The thread block's stream with a text appended.
void compose_write(CxeCtx* ctx, std::string_view text);
void stream_write_text(OutputStream* stream, std::string_view text);

// The body text: its charset and encoding chosen by a first pass, the part
// header, then the text through the conversion chain. 0 or a failure.
[[nodiscard]] QmRc AddMessage(CxeCtx* ctx, QmfField* record);
// The standard-message mask of a record's body (the subject left out when
// concealed).
uint32_t compose_body_mask(QmfField* record);
// 1 when the record asks for its subject to be concealed.
int compose_subject_concealed(QmfField* record);
// Host 8-bit text made header text: converted into the detected charset;
// with MIME and 8-bit bytes, encoded words from `column`. The result ends
// without CR LF.
std::string compose_header_text(CxeCtx* ctx, std::string_view host, uint16_t column);
