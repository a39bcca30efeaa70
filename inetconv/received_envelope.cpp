// The envelope of a receive file (its MAIL and RCPT lines) and the
// completion of the call: send, relays, forwards, the notice, correlation.
#include <strings.h>

#include <cstring>

#include "access/addrsyntax.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru.h"
#include "inetconv/agent.h"
#include "inetconv/body.h"
#include "inetconv/body_private.h"
#include "inetconv/received_private.h"
#include "inetconv/usermap.h"
#include "tolvane_strings.h"

namespace {

// Notes listed in the notice text; every note still goes to the notice.
constexpr uint32_t NOTICE_TEXT_NOTES = 99;
constexpr uint32_t NOTICE_BITS = 0x8000000;

const char* text_of(CxeCtx* ctx, uint32_t entry) {
  const char* t = cxe_string(ctx->state->strings, entry);
  return t ? t : "";
}

// Where the value after "VERB KEYWORD" begins (blanks and tabs between,
// case ignored), or 0 when the line is not such a line.
uint32_t value_after(const BodyLine& l, const char* verb, const char* keyword) {
  const size_t v = std::strlen(verb), k = std::strlen(keyword);
  if (l.length < v || strncasecmp(l.text, verb, v) != 0) return 0;
  uint32_t at = static_cast<uint32_t>(v);
  while (at < l.length && (l.text[at] == ' ' || l.text[at] == '\t')) ++at;
  if (l.length - at < k || strncasecmp(l.text + at, keyword, k) != 0) return 0;
  return at + static_cast<uint32_t>(k);
}

// The first address of the value (a copy is read, the line stays).
void read_address(const BodyLine& l, uint32_t at, char* address) {
  char copy[ADDR_TEXT_ROOM * 4 + 3];
  uint32_t n = l.length - at;
  if (n > sizeof copy - 3) n = sizeof copy - 3;
  std::memcpy(copy, l.text + at, n);
  copy[n] = '\r';
  copy[n + 1] = '\n';
  copy[n + 2] = 0;
  address[0] = 0;
  LineReader r{};
  if (LineReaderInit(&r, nullptr, copy, n + 2) != 0) return;
  r.current = r.buffer;
  (void)ReadAddressItem(&r, address, nullptr);  // further items of the line are passed over
  LineReaderFree(&r);
}

void normalised(const char* address, char* out) {
  CopyBounded(out, address, ADDR_TEXT_ROOM);
  AddressToRoute(out);
  RouteToAddress(out);
}

QmRc mail_line(ReceivedCall* c, const BodyLine& l) {
  const uint32_t at = value_after(l, "MAIL", "From:");
  if (!at) return 0;
  (void)body_next_line(&c->reader);
  char address[ADDR_TEXT_ROOM];
  read_address(l, at, address);
  if (!address[0]) return 0;
  CopyBounded(c->rec.sender, address, PART_ADDRESS_ROOM);
  (void)CxeLogMsg(c->ctx, 3, text_of(c->ctx, STR_OUTBOUND_SENDER), address);  // a log line only
  char route[ADDR_TEXT_ROOM];
  normalised(address, route);
  if (strncasecmp(route, "Mailer-Daemon", 13) == 0) c->rec.sender[0] = 0;
  return 0;
}

// The first ordinary recipient starts the host message.
QmRc start_message(ReceivedCall* c) {
  CxeCtx* ctx = c->ctx;
  if (ctx->msg.message) return 0;
  if (QmRc rc = CxeStartBody(ctx)) return rc;
  auto** handle = reinterpret_cast<CxeCorrHandle**>(&agent_thread(ctx)->correlation);
  c->correlation = CxeCorrInBeg(ctx, handle);
  if (c->rec.sender[0]) return 0;
  // A bounce is never answered: status level 0.
  if (QmfField* f = QmfLocateField(CXE_FLD_115_STATUS_LEVEL, ctx->msg.message)) {
    f->value.u = 0;
    return 0;
  }
  return QmfAddFieldNum(&ctx->msg.message, CXE_FLD_115_STATUS_LEVEL, 1, 0, 0, 4) ? QM_NO_MEMORY : 0;
}

// "PASSTHRU5" (any case, with or without a domain) from a configured peer
// gateway: the sender's domain names a gateway link through this post
// office. Other mail to the name is an ordinary recipient.
bool pass_through(ReceivedCall* c, const char* address) {
  char route[ADDR_TEXT_ROOM];
  normalised(address, route);
  if (strncasecmp(route, "PASSTHRU5", 9) != 0 || (route[9] != '@' && route[9] != 0)) return false;
  const char* at = std::strrchr(c->rec.sender, '@');
  if (!at || !at[1]) return false;
  uint16_t* domain = TextToHost(c->ctx, at + 1);
  if (!domain) return false;
  const bool peer = pass_find_peer(c->ctx, domain, nullptr) == 0;
  _QmmmFree(domain);
  return peer;
}

bool fut_set(CxeCtx* ctx) { return agent_record(ctx)->missingUserHost[0] != 0; }

QmRc recipient(ReceivedCall* c, char* address) {
  CxeCtx* ctx = c->ctx;
  c->ordinary = true;
  if (QmRc rc = start_message(c)) return rc;
  if (!c->rec.senderIsRecipient && strcasecmp(address, c->rec.sender) == 0) c->rec.senderIsRecipient = 1;
  (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_RECIPIENT), address);  // a log line only
  char original[ADDR_TEXT_ROOM];
  CopyBounded(original, address, sizeof original);
  const char* reason = nullptr;
  const QmRc rc = AddQMRecipient(ctx, &c->collector, address, USERMAP_TYPE_ENVELOPE, &reason, 0);
  if (rc == CX_REQUEUE) return RelayRecipient(ctx, &c->relays, &c->notes, address, c->rec.sender);
  if (rc != CXE_UNDELIVERABLE) return rc;
  const bool forwardable = fut_set(ctx) && (reason == text_of(ctx, STR_REASON_UNKNOWN_USER) ||
                                            reason == text_of(ctx, STR_REASON_AMBIGUOUS));
  if (!forwardable && (!c->rec.sender[0] || ctx->state->config.statusLevel == 0)) return 0;
  (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_RECEIVED_UNDELIVERABLE), original,
                  reason ? reason : "");  // a log line only
  return PushRecipientNote(&c->notes, original, reason ? reason : "", 0);
}

}  // namespace

ReceivedCall::ReceivedCall(CxeCtx* c, QmioFile* file)
    : ctx(c),
      rec{},
      reader{},
      collector{},
      readerMade(false),
      envelopeState(0),
      ordinary(false),
      correlation(0),
      relays(nullptr),
      notes(nullptr),
      notice{},
      noticeStarted(false) {
  CxeAddrInit(&collector);
  rec.headerTable = MimeHeaderTable;
  rec.hostMode = 1;
  rec.file = file;
  rec.reader = &reader;
  rec.collector = &collector;
  InitPartRecord(&rec);
  AgentThreadBlock* t = agent_thread(ctx);
  t->inboundSender = rec.sender;
  t->accounting = AgentAcctDest{t->addressBuffer, const_cast<char*>(text_of(ctx, STR_ACCT_LABEL_RECEIVED)),
                                nullptr, 1, t->receivedSize};
  t->addressBuffer[0] = 0;
  readerMade = LineReaderInit(&reader, file, nullptr, 0) == 0 && reader.buffer;
  if (readerMade) reader.current = reader.buffer;
}

ReceivedCall::~ReceivedCall() {
  AgentThreadBlock* t = agent_thread(ctx);
  if (t->correlation) (void)CxeCorrInEnd(ctx, reinterpret_cast<CxeCorrHandle**>(&t->correlation), 0);
  t->inboundSender = nullptr;
  if (readerMade) LineReaderFree(&reader);
  FreePartRecord(&rec);
  FreeRecipientNotes(&notes);
  if (relays) QmdlDestroy(&relays);
  CxeAddrFree(&collector);
}

QmRc received_envelope(ReceivedCall* c) {
  if (!c->readerMade) return QM_NO_MEMORY;
  LineReader* r = &c->reader;
  QmRc rc = 0;
  while (!rc && c->envelopeState < 3) {
    if ((rc = LineReaderFill(r))) break;
    if (body_at_end(r)) break;
    if (c->envelopeState == 2) {
      rc = receive_entries(c->ctx)->processHeaders(c->ctx, &c->rec);
      if (!rc) rc = ProcessData(c->ctx, &c->rec);
      if (!rc) c->envelopeState = 3;
      continue;
    }
    const BodyLine l = body_peek_line(r);
    if (c->envelopeState == 0) {
      rc = mail_line(c, l);
      c->envelopeState = 1;
      continue;
    }
    if (l.length >= 4 && strncasecmp(l.text, "RCPT", 4) == 0) {
      const uint32_t at = value_after(l, "RCPT", "To:");
      (void)body_next_line(r);
      if (!at) continue;  // a RCPT line without "To:" is passed over
      char address[ADDR_TEXT_ROOM];
      read_address(l, at, address);
      if (address[0] && pass_through(c, address)) {
        c->rec.passThrough = 1;
        c->envelopeState = 2;
        (void)CxeLogMsg(c->ctx, 3, text_of(c->ctx, STR_RECEIVED_PASS_THROUGH), c->rec.sender);  // a log line only
        continue;
      }
      if (address[0]) rc = recipient(c, address);
      continue;
    }
    if (!c->ordinary && !c->rec.passThrough) return CX_MESSAGE_TERMINATED;
    // The DATA line ends the envelope; the header block follows it.
    if (value_after(l, "DATA", "") && l.length == 4) (void)body_next_line(r);
    c->envelopeState = 2;
  }
  if (!rc && c->envelopeState < 3) rc = CX_MESSAGE_TERMINATED;
  return rc;
}

namespace {

// Appends native text to the thread's notice text (a NUL-ended block).
QmRc notice_text_append(CxeCtx* ctx, const char* text) {
  AgentThreadBlock* t = agent_thread(ctx);
  const size_t have = t->noticeText ? std::strlen(static_cast<const char*>(t->noticeText)) : 0;
  const size_t n = std::strlen(text);
  if (!t->noticeText) {
    void* address = nullptr;
    if (_QmmemAllocLocked(n + 1, &t->noticeText, &address)) return QM_NO_MEMORY;
  } else if (_QmmemRealloc(&t->noticeText, have + n + 1)) {
    return QM_NO_MEMORY;
  }
  std::memcpy(static_cast<char*>(t->noticeText) + have, text, n + 1);
  return 0;
}

void keep_first(QmRc* result, QmRc rc) {
  if (rc && !*result) *result = rc;
}

// The undeliverable notes, head first: forwarded to the "fut" host when it
// may know them, else listed in one notice (never for an empty sender).
QmRc notify(ReceivedCall* c, QmdlList** forwards) {
  CxeCtx* ctx = c->ctx;
  const ReceiveEntries* e = receive_entries(ctx);
  AgentThreadBlock* t = agent_thread(ctx);
  const char* unknown = text_of(ctx, STR_REASON_UNKNOWN_USER);
  const char* ambiguous = text_of(ctx, STR_REASON_AMBIGUOUS);
  uint32_t listed = 0;
  while (RecipientNote* n = PopRecipientNote(&c->notes)) {
    QmRc rc = 0;
    const bool forward = fut_set(ctx) && (n->reason == unknown || n->reason == ambiguous);
    // A forward a mail loop stops is refused for the loop, not for the user.
    if (forward && t->relayRefused) n->reason = text_of(ctx, STR_REASON_LOOP);
    if (forward && !t->relayRefused) {
      rc = RelayRecipient(ctx, forwards, nullptr, n->address, nullptr);
    } else if (!c->rec.sender[0]) {
      (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_RECEIVED_UNDELIVERABLE), n->address, n->reason);  // dropped
    } else {
      if (!c->noticeStarted) {
        rc = notice_text_append(ctx, text_of(ctx, STR_NOTICE_UNDELIVERABLE_HEAD));
        if (!rc) rc = notice_text_append(ctx, "\r\n");
        const char* to = c->rec.errorsTo[0] ? c->rec.errorsTo : c->rec.sender;
        if (!rc) rc = e->statusMessageStart(ctx, &c->notice, to, NOTICE_BITS);
        c->noticeStarted = rc == 0;
      }
      if (!rc && listed++ < NOTICE_TEXT_NOTES) {
        rc = notice_text_append(ctx, "\r\n");
        if (!rc) rc = notice_text_append(ctx, n->address);
        if (!rc) rc = notice_text_append(ctx, " (");
        if (!rc) rc = notice_text_append(ctx, n->reason);
        if (!rc) rc = notice_text_append(ctx, ")");
      }
      if (!rc) rc = e->noticeAddRecipient(&c->notice, n->address, n->reason);
    }
    _QmmmFree(n);
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

QmRc received_complete(ReceivedCall* c, QmRc loop) {
  CxeCtx* ctx = c->ctx;
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  if (!ctx->msg.message) return loop ? CX_MESSAGE_TERMINATED : 0;
  const ReceiveEntries* e = receive_entries(ctx);
  AgentThreadBlock* t = agent_thread(ctx);
  const char* sender = c->rec.sender;
  const char* subject = c->rec.subject ? c->rec.subject : "";
  // No host recipient (relays only) is no failure: a relay's own answer
  // still becomes the result, so a refused group reaches the administrators.
  QmRc result = loop == CXE_NO_ACTIVE_DESTINATION ? QmRc{0} : loop;
  if (c->relays) {
    if (!t->relayRefused)
      keep_first(&result, e->routeMessage(ctx, sender, nullptr, &c->reader, c->relays));
    else
      keep_first(&result, RefuseRelays(ctx, &c->notes, c->relays));
    QmdlDestroy(&c->relays);
  }
  QmdlList* forwards = nullptr;
  keep_first(&result, notify(c, &forwards));
  FreeRecipientNotes(&c->notes);
  if (c->noticeStarted) {
    keep_first(&result, e->noticeAddReturnedMessage(&c->notice, &c->reader));
    keep_first(&result, e->statusMessageFinish(&c->notice, c->rec.messageId, subject));
  }
  if (forwards) {
    keep_first(&result, e->routeMessage(ctx, sender, agent_record(ctx)->missingUserHost, &c->reader, forwards));
    QmdlDestroy(&forwards);
  }
  // The host recipients get the message whenever its conversion succeeded.
  const bool converted = loop == 0;
  auto** handle = reinterpret_cast<CxeCorrHandle**>(&t->correlation);
  if (converted && c->correlation == 0 && sender[0] && *handle) {
    const char* id = c->rec.messageId;
    const char* errors_to = c->rec.errorsTo;
    c->correlation = CxeCorrInAddFgnMsgId(ctx, *handle, id, static_cast<uint16_t>(std::strlen(id)), errors_to,
                                          static_cast<uint16_t>(std::strlen(errors_to)), subject,
                                          static_cast<uint16_t>(std::strlen(subject)));
  }
  keep_first(&result, CxeAddViewNameToBody(ctx, nullptr, nullptr, nullptr));
  if (*handle)
    (void)CxeCorrInEnd(ctx, handle, converted && c->correlation == 0 && sender[0] ? 1 : 0);  // tracking only
  if (converted) (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_RECEIVED_CONVERTED));              // a log line only
  keep_first(&result, CxeCreateMsgFile(ctx, nullptr, converted ? 1 : 0, 1));
  CxeCountAdd(ctx, CXE_EVT_MSG_IN, 1);
  if (c->noticeStarted) result = CX_UNDELIVERABLE;
  if (result == CXE_NO_ACTIVE_DESTINATION) result = 0;
  return result;
}
