// The name tables of the header step, the keyword look-up and the record's
// start state.
#include <strings.h>

#include <cstring>

#include "cxenv1a/qmmem.h"
#include "inetconv/headers.h"

// Maps header and MIME names to the codes the header step switches on, and sets up and clears the
// part record that holds them. A look-up walks its table from the top and stops at the first row
// whose whole name matches, ignoring case. The row with a null name ends each table, and its code
// is the answer for an unknown name. InitPartRecord reads `bodyPart` and `depth`, so both must be
// set before it runs.
const HeaderRow MimeHeaderTable[] = {
    {"from", HDR_FROM, HDR_GROUP_ADDRESS, false},
    {"sender", HDR_SENDER, HDR_GROUP_ADDRESS, false},
    {"reply-to", HDR_REPLY_TO, HDR_GROUP_ADDRESS, false},
    {"to", HDR_TO, HDR_GROUP_ADDRESS_LIST, false},
    {"cc", HDR_CC, HDR_GROUP_ADDRESS_LIST, false},
    {"bcc", HDR_BCC, HDR_GROUP_ADDRESS_LIST, false},
    {"apparently-to", HDR_TO, HDR_GROUP_ADDRESS_LIST, false},
    {"date", HDR_DATE, HDR_GROUP_TEXT, false},
    {"subject", HDR_SUBJECT, HDR_GROUP_TEXT, false},
    {"message-id", HDR_MESSAGE_ID, HDR_GROUP_ADDRESS, false},
    {"received", HDR_RECEIVED, HDR_GROUP_TEXT, false},
    {"errors-to", HDR_ERRORS_TO, HDR_GROUP_ADDRESS, false},
    {"mime-version", HDR_MIME_VERSION, HDR_GROUP_MIME_VERSION, true},
    {"content-type", HDR_CONTENT_TYPE, HDR_GROUP_CONTENT_TYPE, true},
    {"content-transfer-encoding", HDR_TRANSFER_ENCODING, HDR_GROUP_TRANSFER_ENCODING, true},
    {"content-id", HDR_CONTENT_ID, HDR_GROUP_SKIPPED, true},
    {"content-description", HDR_CONTENT_DESCRIPTION, HDR_GROUP_SKIPPED, true},
    {"content-disposition", HDR_CONTENT_DISPOSITION, HDR_GROUP_DISPOSITION, true},
    {"encoding", HDR_ENCODING, HDR_GROUP_DISPOSITION, false},
    {nullptr, HDR_OTHER, HDR_GROUP_SKIPPED, false},
};

const KeywordRow ContentTypeTable[] = {
    {"multipart/mixed", CT_MULTIPART_MIXED},
    {"multipart/alternative", CT_MULTIPART_ALTERNATIVE},
    {"multipart/digest", CT_MULTIPART_DIGEST},
    {"multipart/parallel", CT_MULTIPART_PARALLEL},
    {"multipart/appledouble", CT_MULTIPART_APPLEDOUBLE},
    {"text/plain", CT_TEXT_PLAIN},
    {"message/rfc822", CT_MESSAGE_RFC822},
    {"application/octet-stream", CT_OCTET_STREAM},
    {"audio/basic", CT_AUDIO_BASIC},
    {"application/mac-binhex40", CT_MAC_BINHEX},
    {"application/applefile", CT_APPLEFILE},
    {nullptr, CT_OTHER},
};

// An unknown encoding ends on the last row and reads as plain, the same as 7bit, 8bit and binary.
const KeywordRow TransferEncodingTable[] = {
    {"base64", PSTATE_BASE64},  {"7bit", PSTATE_PLAIN},          {"8bit", PSTATE_PLAIN},
    {"binary", PSTATE_PLAIN},   {"quoted-printable", PSTATE_QP}, {"X-uuencode", PSTATE_UUENCODE},
    {"x-uue", PSTATE_UUENCODE}, {nullptr, PSTATE_PLAIN},
};

const KeywordRow DispositionTable[] = {
    {"inline", DISP_INLINE}, {"attachment", DISP_ATTACHMENT}, {nullptr, DISP_NONE}};
const KeywordRow DispositionParamTable[] = {{"filename", PARAM_NAME}, {nullptr, PARAM_OTHER}};

const KeywordRow AttachmentKindTable[] = {
    {"Text", ENC_KIND_TEXT},    {"UUEncode", ENC_KIND_UUENCODE}, {"BinHex", ENC_KIND_BINHEX},
    {"Message", ENC_KIND_TEXT}, {nullptr, ENC_KIND_TEXT},
};

namespace {

const KeywordRow BOUNDARY_PARAMS[] = {{"boundary", PARAM_BOUNDARY}, {nullptr, PARAM_OTHER}};
const KeywordRow CHARSET_PARAMS[] = {{"charset", PARAM_CHARSET}, {nullptr, PARAM_OTHER}};
const KeywordRow NAME_PARAMS[] = {{"name", PARAM_NAME}, {nullptr, PARAM_OTHER}};

// The cast keeps bytes from 0x80 up out of the control range where char is signed, so they count
// as part of the word.
bool ends_keyword(char c, char stop) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0 || u < 0x20 || u == 0x7F || c == ' ' || c == stop;
}

}  // namespace

// Null means that no parameter of this type is wanted; ApplyContentTypeParam then ignores the
// token.
const KeywordRow* ContentTypeParamTable(ContentTypeId type) {
  switch (type) {
    case CT_MULTIPART_MIXED:
    case CT_MULTIPART_ALTERNATIVE:
    case CT_MULTIPART_DIGEST:
    case CT_MULTIPART_PARALLEL:
    case CT_MULTIPART_APPLEDOUBLE:
    case CT_APPLEFILE:
      return BOUNDARY_PARAMS;
    case CT_TEXT_PLAIN:
      return CHARSET_PARAMS;
    case CT_OCTET_STREAM:
      return NAME_PARAMS;
    default:
      return nullptr;
  }
}

// The cursor is left on the character that ended the word, matched or not, so the caller can test
// for '=' next. With "charset=us-ascii" and stop '=', n is 7 and the cursor rests on the '='.
// Leading blanks must be skipped first, or the word is empty and gets the end row's code.
int32_t LookupKeyword(const char** cursor, const KeywordRow* table, char stop) {
  const char* p = *cursor;
  size_t n = 0;
  while (!ends_keyword(p[n], stop)) ++n;
  *cursor = p + n;
  const KeywordRow* row = table;
  for (; row->name; ++row)
    if (std::strlen(row->name) == n && strncasecmp(row->name, p, n) == 0) break;
  return row->code;
}

ContentTypeId ContentTypeIdOf(const char* text) {
  const char* p = text;
  return LookupKeyword(&p, ContentTypeTable, ';');
}

void InitPartRecord(PartRecord* r) {
  r->passThrough = 0;
  if (r->bodyPart) {
    // A body part changes only these two flags; sender, collector and Encoding items stay as the
    // record already holds them.
    r->inBodyPart = 1;
    return;
  }
  r->defaultPartType = CT_TEXT_PLAIN;
  r->sender[0] = 0;
  r->headerSender[0] = 0;
  // Inside an encapsulated message this lets address_list note a recipient equal to the sender
  // like the others, instead of holding it back.
  r->senderIsRecipient = r->depth > 0 ? 1 : 0;
  r->attachment = nullptr;
  r->contentTypeSeen = 0;
  if (r->collector) CxeAddrInit(r->collector);
  // The list is dropped without being freed, so a record that already holds items needs
  // FreePartRecord first.
  r->encodingHead = r->encodingCurrent = nullptr;
  r->inBodyPart = 0;
}

void FreePartRecord(PartRecord* r) {
  for (EncodingItem* e = r->encodingHead; e;) {
    EncodingItem* next = e->next;
    _QmmmFree(e);
    e = next;
  }
  r->encodingHead = r->encodingCurrent = nullptr;
  _QmmmFree(r->subject);
  r->subject = nullptr;
}

// `size` counts the NUL: "abcdef" with size 4 becomes "abc". Null text gives an empty field, and
// size 0 leaves the field untouched.
void CopyBounded(char* field, const char* text, uint32_t size) {
  if (size == 0) return;
  size_t n = 0;
  while (text && text[n] && n + 1 < size) ++n;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}
