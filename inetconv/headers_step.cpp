// The header step: one pass over a header block, then the completion that
// turns what it kept into the host message's recipients, sender and
// default fields, and the MIME facts the body step reads.
#include <strings.h>

#include <cstring>
#include <string>

#include "access/addrsyntax.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "engine/datetext.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/headers.h"
#include "inetconv/headers_private.h"
#include "inetconv/textstream.h"
#include "inetconv/usermap.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpRecv";
// From this Received header on, a message counts as looping.
constexpr uint32_t RECEIVED_LOOP_AT = 30;
// The envelope's life count once a loop is seen.
constexpr uint32_t LOOP_LIFE_COUNT = 250;
// Bytes of a Subject value decoded; the rest is dropped (a longer subject
// would not fit its field once decoded).
constexpr uint32_t SUBJECT_INPUT_MAX = 4096;
// Bytes of a Date value read.
constexpr uint32_t DATE_TEXT_ROOM = 256;
// Mask bit of the blind-copy display list of CxeEndRecipient.
constexpr uint16_t END_MASK_TO = 1, END_MASK_CC = 2, END_MASK_BC = 4;
constexpr const char DISPLAY_CUT[] = " . . .";

struct Step {
  CxeCtx* ctx;
  PartRecord* rec;
  LineReader* r;
  AgentRecord* agent;
  AgentThreadBlock* tb;
  bool host;      // host-conversion mode
  bool topLevel;  // not a body part and not inside an encapsulated message
  char from[ADDR_TEXT_ROOM] = {};
  char replyTo[ADDR_TEXT_ROOM] = {};
  uint16_t* displayName = nullptr;
  void* toText = nullptr;
  void* ccText = nullptr;
  bool toCut = false, ccCut = false;
  RecipientNote* notes = nullptr;
  uint32_t noted = 0;
  bool senderAmongRecipients = false;
  bool mimeVersion = false;
  bool dispositionSeen = false;
  bool subjectSeen = false;
  uint32_t tokenIndex = 0;  // tokens read of the current header
  uint32_t received = 0;
  WordDecodeState ws{};
  HeaderBlockStart start{};

  ~Step() {
    _QmmmFree(displayName);
    _QmmmFree(toText);
    _QmmmFree(ccText);
    FreeRecipientNotes(&notes);
  }
  const char* text(uint32_t entry) const { return cxe_string(ctx->state->strings, entry); }
  void reset_words() {
    ws.init = 1;
    ws.afterWord = 0;
  }
};

bool data_ended(const LineReader* r) { return !r->moreData && r->readPos >= r->length; }

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Consumes the current line and its continuation lines, handing each piece
// (without its line end) to `piece`; a continuation line's
// leading tab is handed on as a blank.
template <typename Piece>
QmRc consume_header(LineReader* r, Piece&& piece) {
  bool first = true;
  for (;;) {
    if (QmRc rc = LineReaderFill(r)) return rc;
    if (data_ended(r)) return 0;
    char* line = r->buffer + r->readPos;
    if (!first) {
      if (*line != ' ' && *line != '\t') return 0;
      if (*line == '\t') *line = ' ';
    }
    first = false;
    // A line longer than one piece comes in several; only a line end ends it.
    for (;;) {
      char* begin = r->buffer + r->readPos;
      char* end = LineReaderNextLine(r);
      if (QmRc rc = piece(begin, static_cast<uint32_t>(end - begin))) return rc;
      if (end < r->buffer + r->length && is_line_end(*end)) break;
      if (QmRc rc = LineReaderFill(r)) return rc;
      if (data_ended(r)) return 0;
    }
  }
}

QmRc skip_header(LineReader* r) {
  return consume_header(r, [](const char*, uint32_t) -> QmRc { return 0; });
}

// The rest of a structured header after the tokens wanted.
QmRc skip_tokens(LineReader* r, int ended) {
  char token[HEADER_TOKEN_MAX + 1];
  while (!ended) ended = ReadHeaderToken(r, token);
  return 0;
}

// One display item appended to a To or Cc text, ", " between items; a text
// that reached its limit gets " . . ." once and nothing more.
QmRc append_display(Step& s, void** block, bool* cut, const char* mailbox) {
  if (*cut) return 0;
  const uint32_t used = *block ? static_cast<uint32_t>(std::strlen(static_cast<char*>(*block))) : 0;
  const CxeCharMap* map = s.ctx->state->charMap;
  if (used >= DISPLAY_TEXT_MAX) {
    *cut = true;
    return AppendHostText(block, DISPLAY_CUT, sizeof DISPLAY_CUT - 1, map);
  }
  if (used > 0)
    if (QmRc rc = AppendHostText(block, ", ", 2, map)) return rc;
  s.reset_words();
  return DecodeHeaderWords(&s.ws, block, mailbox, static_cast<uint32_t>(std::strlen(mailbox)));
}

// Group 0: one address; further items of the header are read and dropped.
QmRc single_address(Step& s) {
  char address[ADDR_TEXT_ROOM], mailbox[ADDR_TEXT_ROOM];
  QmRc more = ReadAddressItem(s.r, address, mailbox);
  for (char a2[ADDR_TEXT_ROOM], m2[ADDR_TEXT_ROOM]; more == 0;) more = ReadAddressItem(s.r, a2, m2);
  if (!address[0] || !s.host) return 0;
  PartRecord* rec = s.rec;
  switch (rec->headerId) {
    case HDR_FROM:
      if (s.from[0]) break;
      CopyBounded(s.from, address, sizeof s.from);
      s.reset_words();
      s.displayName = DecodeDisplayName(&s.ws, mailbox);
      break;
    case HDR_SENDER:
      // Kept apart from the envelope sender: a null reverse path stays null.
      if (!rec->sender[0] && !rec->headerSender[0]) CopyBounded(rec->headerSender, address, PART_ADDRESS_ROOM);
      break;
    case HDR_REPLY_TO:
      if (!s.replyTo[0]) CopyBounded(s.replyTo, address, sizeof s.replyTo);
      break;
    case HDR_ERRORS_TO:
      if (!rec->errorsTo[0]) CopyBounded(rec->errorsTo, address, PART_ADDRESS_ROOM);
      break;
    case HDR_MESSAGE_ID:
      CopyBounded(rec->messageId, address, PART_ADDRESS_ROOM);
      break;
    default:
      break;
  }
  return 0;
}

// Group 1: one address a pass; the continuation flag brings the next.
QmRc address_list(Step& s) {
  char address[ADDR_TEXT_ROOM], mailbox[ADDR_TEXT_ROOM];
  PartRecord* rec = s.rec;
  rec->continuation = ReadAddressItem(s.r, address, mailbox) == 0 ? 1 : 0;
  const int32_t id = rec->headerId;
  if (!address[0] || !s.host || (id != HDR_TO && id != HDR_CC)) return 0;
  if (mailbox[0] != '<') {
    QmRc rc = id == HDR_TO ? append_display(s, &s.toText, &s.toCut, mailbox)
                           : append_display(s, &s.ccText, &s.ccCut, mailbox);
    if (rc) return rc;
  }
  if (!rec->senderIsRecipient && strcasecmp(address, rec->sender) == 0) {
    s.senderAmongRecipients = true;
    return 0;
  }
  if (s.noted >= HEADER_RECIPIENTS_MAX) return 0;
  ++s.noted;
  return PushRecipientNote(&s.notes, address, nullptr, id == HDR_TO ? USERMAP_TYPE_TO : USERMAP_TYPE_CC);
}

QmRc note_received(Step& s) {
  if (++s.received != RECEIVED_LOOP_AT) return 0;
  (void)CxeLogMsg(s.ctx, 3, s.text(STR_RECEIVED_TOO_DEEP));  // the log is the operator's; the flag decides
  s.tb->relayRefused = 1;
  if (QmfAddFieldNum(&s.ctx->msg.envelope, CXE_FLD_LIFE_COUNT, 1, 0, LOOP_LIFE_COUNT, 2)) return QM_NO_MEMORY;
  return 0;
}

// A Date value as message field 45: a zoned date in its zone, an unzoned
// one in the gateway's. A value that is no date (or out of range) stores
// nothing: a bad Date header never costs the message.
QmRc store_date(Step& s, const std::string& value) {
  QmdateRecord date{};
  QmdateZone zone = nullptr;
  const int kind = CxeParseRfc822Date(value.c_str(), &date, &zone);
  if (kind == CXE_DATE_NO_DATE) return 0;
  uint32_t seconds = 0;
  const QmdateZone in = kind == CXE_DATE_ZONED ? zone : static_cast<QmdateZone>(s.ctx->state->config.timeZone);
  const QmRc conv = QmdateDate2Secs(&date, &seconds, in);
  if (zone) _QmmemFree(&zone);
  if (conv) return 0;
  QmfField* old = QmfLocateField(CXE_FLD_45_CREATED, s.ctx->msg.message);
  if (old && old->vkind == QMF_NUM) {
    old->value.u = seconds;
    return 0;
  }
  return QmfAddFieldNum(&s.ctx->msg.message, CXE_FLD_45_CREATED, 1, 0, seconds, 4) ? QmRc{QM_NO_MEMORY} : QmRc{0};
}

// Group 2: Date, Subject and Received, in host-conversion mode.
QmRc text_header(Step& s) {
  PartRecord* rec = s.rec;
  if (!s.host) return skip_header(s.r);
  const int32_t id = rec->headerId;
  if (id == HDR_RECEIVED) {
    if (s.rec->depth == 0)
      if (QmRc rc = note_received(s)) return rc;
    return skip_header(s.r);
  }
  if (id == HDR_DATE) {
    std::string value;
    if (QmRc rc = consume_header(s.r, [&](const char* p, uint32_t n) -> QmRc {
          value.append(p, std::min<size_t>(n, DATE_TEXT_ROOM - value.size()));
          return 0;
        }))
      return rc;
    return store_date(s, value);
  }
  if (id != HDR_SUBJECT || s.subjectSeen) return skip_header(s.r);
  // The first Subject is the message's; its lines are decoded as one text.
  s.subjectSeen = true;
  _QmmmFree(rec->subject);
  rec->subject = nullptr;
  s.reset_words();
  void* subject = nullptr;
  uint32_t fed = 0;
  QmRc rc = consume_header(s.r, [&](const char* p, uint32_t n) -> QmRc {
    n = std::min(n, SUBJECT_INPUT_MAX - fed);
    fed += n;
    return n ? DecodeHeaderWords(&s.ws, &subject, p, n) : 0;
  });
  if (!rc && !subject) rc = AppendRawText(&subject, "", 0);
  rec->subject = static_cast<char*>(subject);
  if (rc) return rc;
  const uint32_t n = static_cast<uint32_t>(std::strlen(rec->subject)) + 1;
  return QmfAddFieldCopy(&s.ctx->msg.message, CXE_FLD_116_SUBJECT, static_cast<uint16_t>(n), 2, 0, rec->subject)
             ? QmRc{QM_NO_MEMORY}
             : QmRc{0};
}

// Groups 3 to 6: structured MIME headers, a token a pass where the header
// has several.
QmRc mime_header(Step& s) {
  PartRecord* rec = s.rec;
  char token[HEADER_TOKEN_MAX + 1];
  const int ended = ReadHeaderToken(s.r, token);
  const uint32_t index = s.tokenIndex++;
  switch (rec->headerGroup) {
    case HDR_GROUP_MIME_VERSION:
      if (!rec->bodyPart && rec->depth == 0)
        s.tb->accounting.label = const_cast<char*>(s.text(STR_ACCT_LABEL_MIME));
      s.mimeVersion = true;
      return skip_tokens(s.r, ended);
    case HDR_GROUP_TRANSFER_ENCODING: {
      const char* p = token;
      rec->partState = LookupKeyword(&p, TransferEncodingTable, 0);
      return skip_tokens(s.r, ended);
    }
    default:
      break;
  }
  rec->continuation = ended ? 0 : 1;
  if (rec->headerGroup == HDR_GROUP_CONTENT_TYPE) {
    if (index == 0) {
      CopyBounded(rec->contentTypeText, token, PART_TYPE_ROOM);
      rec->contentType = ContentTypeIdOf(token);
      rec->contentTypeSeen = 1;
    } else {
      ApplyContentTypeParam(token, rec, static_cast<CharsetId>(s.agent->latin1Charset));
    }
    return 0;
  }
  if (!s.host) return 0;
  if (rec->headerId == HDR_ENCODING) return token[0] ? AddEncodingItem(rec, token) : 0;
  if (rec->headerId != HDR_CONTENT_DISPOSITION) return 0;
  if (!s.dispositionSeen) {
    s.dispositionSeen = true;
    const char* p = token;
    rec->disposition = LookupKeyword(&p, DispositionTable, 0);
    return 0;
  }
  const char* p = token;
  while (*p == ' ') ++p;
  if (LookupKeyword(&p, DispositionParamTable, '=') != PARAM_NAME || rec->name[0]) return 0;
  while (*p == ' ') ++p;
  if (*p != '=') return 0;
  ++p;
  while (*p == ' ') ++p;
  if (*p) CopyBounded(rec->name, p, PART_NAME_ROOM);
  return 0;
}

QmRc read_block(Step& s) {
  PartRecord* rec = s.rec;
  for (;;) {
    if (QmRc rc = LineReaderFill(s.r)) return rc;
    if (data_ended(s.r)) return 0;
    if (rec->continuation) {
      rec->continuation = 0;
    } else {
      if (ClassifyHeaderLine(rec) != 0) return 0;
      s.tokenIndex = 0;
      if (rec->passThrough) rec->headerGroup = HDR_GROUP_SKIPPED;
    }
    QmRc rc = 0;
    switch (rec->headerGroup) {
      case HDR_GROUP_ADDRESS:
        rc = single_address(s);
        break;
      case HDR_GROUP_ADDRESS_LIST:
        rc = address_list(s);
        break;
      case HDR_GROUP_TEXT:
        rc = text_header(s);
        break;
      case HDR_GROUP_MIME_VERSION:
      case HDR_GROUP_DISPOSITION:
      case HDR_GROUP_CONTENT_TYPE:
      case HDR_GROUP_TRANSFER_ENCODING:
        rc = mime_header(s);
        break;
      default:
        rc = skip_header(s.r);
        break;
    }
    if (rc) return rc;
  }
}

// Consumes the blank line that ends a header block (a line that is not
// blank is the first body line and stays).
QmRc consume_blank_line(LineReader* r) {
  if (QmRc rc = LineReaderFill(r)) return rc;
  if (data_ended(r)) return 0;
  if (is_line_end(r->buffer[r->readPos])) (void)LineReaderNextLine(r);
  return 0;
}

QmRc add_display_field(Step& s, uint16_t id, void** text) {
  if (!*text) return 1;
  const size_t n = std::strlen(static_cast<char*>(*text)) + 1;
  const bool added =
      n <= 0xFFFF && QmfAddFieldCopy(&s.ctx->msg.message, id, static_cast<uint16_t>(n), 2, 0, *text) == 0;
  _QmmmFree(*text);
  *text = nullptr;
  return added ? 0 : 1;
}

// The Message-Id of a message without one: a unique name at the gateway's
// Internet domain.
void default_message_id(Step& s) {
  char path[CXE_PATH_MAX];
  if (CxeUniqueName(s.ctx, "", path) != 0) return;
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  std::string id = std::string(name) + "@" + s.agent->internetDomain;
  CopyBounded(s.rec->messageId, id.c_str(), PART_ADDRESS_ROOM);
}

bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Completion of a message's header block (also after an error). Answers
// the first failure, `rc` when there was one.
QmRc complete(Step& s, QmRc rc) {
  PartRecord* rec = s.rec;
  CxeCtx* ctx = s.ctx;
  if (s.topLevel && !s.mimeVersion) rec->contentTypeSeen = 0;
  if (!s.host || rec->bodyPart || !ctx->msg.message) return rc;
  const int mime = rec->contentTypeSeen ? 1 : 0;
  const bool toStored = add_display_field(s, 97, &s.toText) == 0;
  const bool ccStored = add_display_field(s, 39, &s.ccText) == 0;
  // Header recipients are listed only; their answers never fail the message.
  while (RecipientNote* note = PopRecipientNote(&s.notes)) {
    char address[ADDR_TEXT_ROOM];
    CopyBounded(address, note->address, sizeof address);
    (void)AddQMRecipient(ctx, rec->collector, address, static_cast<uint8_t>(note->kind), nullptr, mime);
    _QmmmFree(note);
  }
  const char* envelope = rec->sender;
  if (s.replyTo[0] && s.from[0] && !same(s.replyTo, s.from) && !same(s.from, envelope)) {
    char address[ADDR_TEXT_ROOM];
    CopyBounded(address, s.from, sizeof address);
    (void)AddQMRecipient(ctx, rec->collector, address, USERMAP_TYPE_TO, nullptr, mime);
  }
  if (!rec->senderIsRecipient && s.senderAmongRecipients && envelope[0] && !same(s.replyTo, envelope) &&
      !same(s.from, envelope)) {
    char address[ADDR_TEXT_ROOM];
    CopyBounded(address, envelope, sizeof address);
    (void)AddQMRecipient(ctx, rec->collector, address, USERMAP_TYPE_TO, nullptr, mime);
  }
  // Sender texts: From, then the Sender header, then the envelope sender.
  const char* senderText = s.from[0] ? s.from : rec->headerSender[0] ? rec->headerSender : envelope;
  if (!s.replyTo[0]) CopyBounded(s.replyTo, senderText, sizeof s.replyTo);
  if (!s.displayName && s.replyTo[0]) s.displayName = TextToHost(ctx, s.replyTo);
  CopyBounded(s.tb->addressBuffer, senderText, sizeof s.tb->addressBuffer);
  s.tb->accounting.address = s.tb->addressBuffer;
  const uint16_t mask = END_MASK_BC | (toStored ? 0 : END_MASK_TO) | (ccStored ? 0 : END_MASK_CC);
  QmRc end = rec->collector ? CxeEndRecipient(&ctx->msg.message, mask, rec->collector, &s.tb->accounting)
                            : QmRc{CXE_ARGUMENT_ERROR};
  if (end == CXE_ARGUMENT_ERROR) end = CXE_NO_ACTIVE_DESTINATION;
  if (end == CXE_NO_ACTIVE_DESTINATION && (rec->depth > 0 || s.tb->mailbox.session)) end = 0;
  if (!rc) rc = end;
  if (rec->collector) CxeAddrFree(rec->collector);
  if (!rc && s.replyTo[0]) rc = AddQMSender(ctx, s.replyTo, s.displayName, mime);
  _QmmmFree(s.displayName);
  s.displayName = nullptr;
  if (!s.subjectSeen && !QmfLocateField(CXE_FLD_116_SUBJECT, ctx->msg.message)) {
    static const char empty = 0;
    if (QmfAddFieldCopy(&ctx->msg.message, CXE_FLD_116_SUBJECT, 1, 2, 0, &empty) && !rc) rc = QM_NO_MEMORY;
  }
  if (!rec->messageId[0]) default_message_id(s);
  if (!rec->errorsTo[0]) CopyBounded(rec->errorsTo, envelope, PART_ADDRESS_ROOM);
  if (!rc) rc = CxeEndBody(ctx);
  return rc;
}

}  // namespace

QmRc ProcessHeaders(CxeCtx* ctx, PartRecord* rec) {
  if (!ctx || !rec || !rec->reader) return CXE_ARGUMENT_ERROR;
  CxeTraceEnter(ctx, TAG, "ProcessHeaders");
  Step s{ctx,
         rec,
         rec->reader,
         agent_record(ctx),
         agent_thread(ctx),
         rec->hostMode != 0,
         !rec->bodyPart && rec->depth == 0};
  _QmmmFree(rec->subject);
  rec->subject = nullptr;
  rec->continuation = rec->resent = 0;
  rec->errorsTo[0] = rec->messageId[0] = 0;
  rec->boundarySeen = 0;
  rec->contentTypeText[0] = rec->name[0] = 0;
  rec->disposition = DISP_NONE;
  rec->contentType = CT_OTHER;
  rec->partState = PSTATE_PLAIN;
  s.ws.init = 1;
  s.ws.iso88591Substitute = static_cast<CharsetId>(s.agent->latin1Charset);
  s.ws.defaultCharset = static_cast<CharsetId>(s.agent->eightBitCharset);
  s.ws.charMap = ctx->state->charMap;
  const bool message = s.host && !rec->bodyPart && !rec->passThrough;
  QmRc rc = 0;
  if (message) {
    if (rec->depth > 0)
      rc = CxeStartBody(ctx);
    else
      s.tb->accounting.label = const_cast<char*>(s.text(STR_ACCT_LABEL_PLAIN));
  }
  if (!rc) rc = LineReaderFill(s.r);
  header_block_start(s.r, &s.start);
  if (!rc) rc = read_block(s);
  if (!rc && message) rc = KeepReceivedHeaders(ctx, rec, &s.start);
  if (!rc) rc = consume_blank_line(s.r);
  rec->bodyLineCount = s.r->lineCount;
  rc = complete(s, rc);
  if (!rc) ApplyContentTypeFacts(rec);
  if (rc && rec->attachment) DiscardReceivedHeaders(ctx, rec);
  CxeTraceExit(ctx, TAG, "ProcessHeaders", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

void ApplyContentTypeFacts(PartRecord* rec) {
  if (!rec->contentTypeSeen) return;
  switch (rec->contentType) {
    case CT_MULTIPART_MIXED:
    case CT_MULTIPART_DIGEST:
      rec->defaultPartType = rec->contentType == CT_MULTIPART_DIGEST ? CT_MESSAGE_RFC822 : CT_TEXT_PLAIN;
      rec->multipartKind = MP_MIXED;
      break;
    case CT_MULTIPART_ALTERNATIVE:
      rec->defaultPartType = CT_TEXT_PLAIN;
      rec->multipartKind = MP_ALTERNATIVE;
      break;
    case CT_MULTIPART_PARALLEL:
      rec->defaultPartType = CT_TEXT_PLAIN;
      rec->multipartKind = MP_PARALLEL;
      break;
    case CT_MULTIPART_APPLEDOUBLE:
      rec->defaultPartType = CT_TEXT_PLAIN;
      rec->multipartKind = MP_APPLEDOUBLE;
      break;
    case CT_MAC_BINHEX:
      rec->partState = PSTATE_BINHEX;
      break;
    case CT_OTHER:
      if (!rec->contentTypeText[0]) rec->contentType = rec->defaultPartType;
      break;
    default:
      break;
  }
  // Also a part that took message/rfc822 as the default of a digest.
  if (rec->contentType == CT_MESSAGE_RFC822) rec->partState = PSTATE_MESSAGE;
}
