// The header block of a received message, an encapsulated message or a body
// part: the state that the header step hands to the body step (PartRecord),
// the tables of header names, content types, encodings and dispositions, and
// the tokenizers that read header lines and values from a LineReader.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "hostmsg/addr.h"
#include "inetconv/charset_table.h"
#include "inetconv/headerwords.h"

struct CxeCharMap;
struct CxeCtx;
struct LineReader;
struct QmioFile;

// Header groups of MimeHeaderTable.
enum : int32_t {
  HDR_GROUP_ADDRESS = 0,
  HDR_GROUP_ADDRESS_LIST = 1,
  HDR_GROUP_TEXT = 2,
  HDR_GROUP_MIME_VERSION = 3,
  HDR_GROUP_DISPOSITION = 4,
  HDR_GROUP_CONTENT_TYPE = 5,
  HDR_GROUP_TRANSFER_ENCODING = 6,
  HDR_GROUP_SKIPPED = 7,
};

// Header ids; HDR_OTHER is the end row's.
enum : int32_t {
  HDR_FROM = 0,
  HDR_SENDER = 1,
  HDR_REPLY_TO = 2,
  HDR_TO = 3,
  HDR_CC = 4,
  HDR_ERRORS_TO = 5,
  HDR_DATE = 6,
  HDR_SUBJECT = 7,
  HDR_MESSAGE_ID = 8,
  HDR_RECEIVED = 9,
  HDR_ENCODING = 10,
  HDR_MIME_VERSION = 11,
  HDR_CONTENT_TYPE = 12,
  HDR_TRANSFER_ENCODING = 13,
  HDR_CONTENT_ID = 14,
  HDR_CONTENT_DESCRIPTION = 15,
  HDR_CONTENT_DISPOSITION = 16,
  HDR_OTHER = 17,
  HDR_BCC = 18,
};

using ContentTypeId = int32_t;
enum : ContentTypeId {
  CT_MULTIPART_MIXED = 0,
  CT_MULTIPART_ALTERNATIVE = 1,
  CT_MULTIPART_DIGEST = 2,
  CT_MULTIPART_PARALLEL = 3,
  CT_MULTIPART_APPLEDOUBLE = 4,
  CT_TEXT_PLAIN = 5,
  CT_MESSAGE_RFC822 = 6,
  CT_OCTET_STREAM = 7,
  CT_AUDIO_BASIC = 8,
  CT_MAC_BINHEX = 9,
  CT_APPLEFILE = 10,
  CT_OTHER = 11,
};

using MultipartKind = int32_t;
enum : MultipartKind {
  MP_MIXED = 0,
  MP_PARALLEL = 1,
  MP_ALTERNATIVE = 2,
  MP_APPLEDOUBLE = 3,
};

// Part states that the transfer encoding sets (the body step has the rest).
enum : int32_t {
  PSTATE_UUENCODE = 1,
  PSTATE_BINHEX = 2,
  PSTATE_MESSAGE = 6,
  PSTATE_BASE64 = 7,
  PSTATE_QP = 8,
  PSTATE_PLAIN = 9,
};

enum : int32_t {
  DISP_NONE = 0,
  DISP_ATTACHMENT = 1,
  DISP_INLINE = 2,
};

// Parameter codes of the parameter tables; PARAM_OTHER the end row's.
enum : int32_t {
  PARAM_NAME = 0,
  PARAM_CHARSET = 1,
  PARAM_BOUNDARY = 2,
  PARAM_OTHER = 3,
};

enum : int32_t {
  ENC_KIND_TEXT = 0,
  ENC_KIND_UUENCODE = 1,
  ENC_KIND_BINHEX = 2,
};

// One row of a keyword table; a table ends with a row of null name whose
// code is the answer for anything else.
struct KeywordRow {
  const char* name;
  int32_t code;
};

struct HeaderRow {
  const char* name;  // null in the end row
  int32_t id;
  int32_t group;
  bool inPart;
};

extern const HeaderRow MimeHeaderTable[];
extern const KeywordRow ContentTypeTable[];
extern const KeywordRow TransferEncodingTable[];
extern const KeywordRow DispositionTable[];
extern const KeywordRow DispositionParamTable[];
extern const KeywordRow AttachmentKindTable[];
// The parameter table read for a content type, or null when it has none.
const KeywordRow* ContentTypeParamTable(ContentTypeId type);

// Limits of the texts kept in a PartRecord, each with its NUL.
constexpr uint32_t PART_ADDRESS_ROOM = 256;
constexpr uint32_t PART_BOUNDARY_ROOM = 70;
constexpr uint32_t PART_CHARSET_ROOM = 30;
constexpr uint32_t PART_TYPE_ROOM = 70;
constexpr uint32_t PART_NAME_ROOM = 70;
constexpr uint32_t ENCODING_NAME_ROOM = 32;
// A header token holds at most this many characters.
constexpr uint32_t HEADER_TOKEN_MAX = 255;
// A header name must end with ':' within this many characters.
constexpr uint32_t HEADER_NAME_SCAN = 80;

// One item of an Encoding header (a block of the host allocator).
struct EncodingItem {
  EncodingItem* next;
  int32_t lines;  // -1 when none was given
  int32_t kind;   // ENC_KIND_*
  char name[ENCODING_NAME_ROOM];
};

// The state of one message or body part being read; the fields before
// `sender` are given back from the saved copy when a body part ends.
struct PartRecord {
  PartRecord* saved;
  uint32_t bodyPart;
  const HeaderRow* headerTable;
  void* treePool;
  const void* treeTags;
  uint32_t hostMode;
  uint32_t treeMode;
  QmioFile* file;
  LineReader* reader;
  CxeAddr* collector;
  void* treeChain;
  int32_t bodyLineCount;
  int32_t headerId;
  int32_t headerGroup;
  uint32_t continuation;
  uint32_t resent;  // always 0
  uint32_t inBodyPart;
  char errorsTo[PART_ADDRESS_ROOM];
  char messageId[PART_ADDRESS_ROOM];
  char* subject;
  uint32_t boundarySeen;
  char boundary[PART_BOUNDARY_ROOM];
  char charsetName[PART_CHARSET_ROOM];
  int32_t charset;  // CharsetId
  char contentTypeText[PART_TYPE_ROOM];
  ContentTypeId contentType;
  ContentTypeId defaultPartType;
  int32_t partState;
  int32_t disposition;
  char name[PART_NAME_ROOM];
  MultipartKind multipartKind;
  char sender[PART_ADDRESS_ROOM];
  uint32_t senderIsRecipient;
  uint32_t passThrough;
  void* attachment;
  uint32_t contentTypeSeen;
  uint32_t depth;
  EncodingItem* encodingHead;
  EncodingItem* encodingCurrent;
  void* outerMessage;
  void* encapsulated;
  // The Sender header's address: a sender text for the Reply-To default and
  // the accounting address only; the envelope sender (`sender`) stays as the
  // envelope gave it, so a null reverse path stays null.
  char headerSender[PART_ADDRESS_ROOM];
  // Set when the top-level header block is kept: where it began, and
  // whether the copy is the whole received message.
  int32_t headerStartOffset;
  int32_t headerStartLines;
  uint32_t keptWhole;
};

// Prepares the record for its header block (see the fields' comments).
void InitPartRecord(PartRecord* record);
// Frees the Encoding list and the subject.
void FreePartRecord(PartRecord* record);

// The code of the row whose name equals the token at *cursor (up to a control
// character, blank or the stop character) in full and in any case, else the
// end row's; *cursor moves past the token.
int32_t LookupKeyword(const char** cursor, const KeywordRow* table, char stop);
// The content type of a "type/subtype" text.
ContentTypeId ContentTypeIdOf(const char* text);

// 0 for a header line: headerId and headerGroup set, the reader at the
// value. 1 for a line that is not a header line (the block ends there).
[[nodiscard]] int ClassifyHeaderLine(PartRecord* record);
// One token of a structured value into out (HEADER_TOKEN_MAX + 1 bytes): 1
// when it ended at the end of the header, 0 at ',' or ';'.
[[nodiscard]] int ReadHeaderToken(LineReader* reader, char* out);
// One address of an address-list value: address_r (ADDR_TEXT_ROOM bytes) and,
// when given, the mailbox text (ADDR_TEXT_ROOM bytes). 0 when more items
// follow; CX_NO_MORE for the last item or none.
[[nodiscard]] QmRc ReadAddressItem(LineReader* reader, char* address_r, char* mailbox_r);
// A parameter "key=value" of a Content-Type into the record.
void ApplyContentTypeParam(const char* token, PartRecord* record, CharsetId substitute);
// An Encoding header item appended to the record's list: 0 or 0x8101.
[[nodiscard]] QmRc AddEncodingItem(PartRecord* record, const char* token);
// Copies at most size-1 characters and a NUL.
void CopyBounded(char* field, const char* text, uint32_t size);

// A noted recipient address: an undeliverable recipient with its reason
// text (a strings-table text, not owned), or a header recipient with its
// kind (1 To, 2 Cc). Lists are pushed at the head and walked last-in
// first-out; each note is one block of the host allocator.
struct RecipientNote {
  RecipientNote* next;
  const char* reason;
  int32_t kind;
  char address[1];  // the text and its NUL
};
// Pushes a copy of the address: 0 or 0x8101.
[[nodiscard]] QmRc PushRecipientNote(RecipientNote** head, const char* address, const char* reason, int32_t kind);
// The head note taken off the list (the caller frees it with _QmmmFree), or
// null when the list is empty.
RecipientNote* PopRecipientNote(RecipientNote** head);
// Frees every note of the list.
void FreeRecipientNotes(RecipientNote** head);

// Header recipients kept from one header block; later addresses are
// neither noted nor added (each would count toward the collector's limits,
// failing the whole message).
constexpr uint32_t HEADER_RECIPIENTS_MAX = 500;
// The To and Cc display texts end after the item that reaches this length,
// followed by " . . .".
constexpr uint32_t DISPLAY_TEXT_MAX = 32 * 1024;

// ---- growing host texts. A block is a host allocator block holding
// NUL-ended host 8-bit text (null: none yet); it grows as text is appended
// and stays below HOST_TEXT_BLOCK_MAX bytes. A failed append leaves the
// block as it was (a block it made is freed).
constexpr uint32_t HOST_TEXT_BLOCK_MAX = 0xFFF0;
// Appends native text (in the character map's code page) as host text. 0 or
// 0x8101.
[[nodiscard]] QmRc AppendHostText(void** block, const char* text, uint32_t length, const CxeCharMap* map);
// Appends the bytes as they are. 0 or 0x8101.
[[nodiscard]] QmRc AppendRawText(void** block, const char* text, uint32_t length);
// Appends a piece of a header value with its encoded words decoded into
// host text; the state carries over to the next piece of the same value. 0,
// 0x8101 or the decoder's error.
[[nodiscard]] QmRc DecodeHeaderWords(WordDecodeState* ws, void** block, const char* text, uint32_t length);
// The display phrase of an address (its encoded words decoded) as a new
// host 16-bit block the caller frees, or null.
uint16_t* DecodeDisplayName(WordDecodeState* ws, const char* text);

// Reads a header block from record->reader up to and including its blank
// line; the reader is then at the first body line. In host-conversion mode
// (record->hostMode, the context holding the message record being built) it
// adds the message's fields: subject (116), date (45), To and Cc display
// texts (97, 39), header recipients and the sender, the Message-Id and
// Errors-To defaults; and records the MIME facts for the body step
// (content type, charset, boundary, part state, disposition, name,
// Encoding items). At the top level and in an encapsulated message (not
// pass-through, not a body part) the header block, or with "AttachMsg" or
// an unknown charset the whole message, is kept as an attachment whose
// handle is left in record->attachment (typed value 6: 1 header block, 2
// whole message); the body step adds it to the message as field 42001.
// Expects InitPartRecord, the envelope sender in record->sender, and the
// envelope recipients already added to record->collector. Answers 0 or the
// first error (after an error the attachment is discarded).
[[nodiscard]] QmRc ProcessHeaders(CxeCtx* ctx, PartRecord* record);
// What a seen Content-Type means for the body step: the default type of the
// parts of a multipart (message/rfc822 in a digest), the multipart kind, the
// part state of BinHex and message/rfc822; an empty type takes the default.
// Nothing without a Content-Type.
void ApplyContentTypeFacts(PartRecord* record);

// When the kept copy of the top-level message is its header block alone,
// it gives way to the whole received message (typed value 6 = 2): the body
// step found a text part in a charset the gateway does not convert. 0 or an
// error (nothing kept).
[[nodiscard]] QmRc KeepWholeReceivedMessage(CxeCtx* ctx, PartRecord* record);
