// Outbound conversion: recipients sorted into groups, one send file each.
#include "inetconv/outbound.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "access/accessdb.h"
#include "access/addrsyntax.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/accounting.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/status.h"
#include "inetconv/addrform.h"
#include "inetconv/agent.h"
#include "inetconv/bodytext.h"
#include "inetconv/charset_out.h"
#include "inetconv/charset_single.h"
#include "inetconv/compose.h"
#include "inetconv/entry.h"
#include "inetconv/hoststatus.h"
#include "inetconv/recipaddr.h"
#include "inetconv/route.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"
#include "tolvane_strings.h"

namespace {

// Converts one host message into send files and publishes them. CxConvFromQmm first lets status
// reports be handled, then prepares the sender and access check and walks the recipients; each
// accepted user goes into a sorted list. BuildSMTPMessage steps through that list with a cursor
// and has write_group produce one file per group that holds a deliverable entry. The agent thread
// block carries the state shared with the composing code, partly as pointers to locals that are
// valid only while a list is being built. Finished files collect in OutboundFiles and are
// published after the correlation has ended, or deleted on failure.
constexpr const char* TAG = "SmtpSend";
// Host statuses.
constexpr uint32_t STATUS_NOT_SENT = 0x8000000;
constexpr uint32_t STATUS_SENT = 0x402000;
// Message fields read by the conversion.
constexpr uint16_t F_ITEM_TYPE = 42000;
constexpr uint16_t F_CLASS = 76;
constexpr uint16_t F_RULE = 32;
constexpr uint16_t F_RULE_KIND = 87;
constexpr uint32_t CONVERSION_TIME_EVENT = 17;

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// Block and reference fields hold no number and count as absent. On false *out keeps its old
// value, so callers must test the result before using it.
bool field_number(QmfField* record, uint16_t id, uint32_t* out) {
  const QmfField* f = record ? QmfLocateField(id, record) : nullptr;
  if (!f || f->vkind == QMF_BLOCK || f->vkind == QMF_REF) return false;
  *out = f->value.u;
  return true;
}

// Works on the stored form only, where the route begins right after the address's NUL; in a
// RecipientEntry the route sits at a fixed offset instead.
const char* route_of(const void* element) {
  const char* address = static_cast<const char*>(element) + RECIPIENT_HEAD;
  return address + std::strlen(address) + 1;
}

// The stored form of an entry into a caller's entry.
void unpack(const void* element, RecipientEntry* e) {
  // The head is copied as raw bytes, so the first 8 bytes of RecipientEntry must keep their
  // layout: 2 + 2 + 1 + 1 + 1 + 1.
  std::memcpy(e, element, RECIPIENT_HEAD);
  const char* address = static_cast<const char*>(element) + RECIPIENT_HEAD;
  std::snprintf(e->address, sizeof e->address, "%s", address);
  std::snprintf(e->route, sizeof e->route, "%s", address + std::strlen(address) + 1);
}

// With first_hop a '!' ends the text like a NUL. "HOST.A!ann" and "host.a!bob" are then equal;
// without it the first is less, because 'A' comes before 'B'. A text that is the beginning of the
// other sorts first.
int compare_route(const char* a, const char* b, bool first_hop) {
  for (;; ++a, ++b) {
    const bool ea = !*a || (first_hop && *a == '!');
    const bool eb = !*b || (first_hop && *b == '!');
    if (ea || eb) return ea && eb ? 0 : ea ? -1 : 1;
    const int ca = std::toupper(static_cast<unsigned char>(*a)), cb = std::toupper(static_cast<unsigned char>(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

// The group's entries from the cursor's start: same destination, at most 100.
void find_group_end(RecipientCursor* c) {
  const auto& v = *static_cast<std::vector<RecipientEntry>*>(c->list ? static_cast<void*>(c->list) : nullptr);
  // A group has at least its first entry, so groupStart must be below the list's size. Only
  // neighbours are compared, which works because the list is sorted. 250 entries for one host give
  // the groups 0-99, 100-199 and 200-249.
  uint32_t end = c->groupStart + 1;
  while (end < v.size() && end - c->groupStart < RECIPIENT_GROUP_MAX &&
         SameDestination(&v[c->groupStart], &v[end]))
    ++end;
  c->groupEnd = end;
}

// The cursor's list member really holds a vector made by RecipientCursorFirst under another
// pointer type, so it must not be passed to the Qmdl functions.
std::vector<RecipientEntry>& entries_of(RecipientCursor* c) {
  return *reinterpret_cast<std::vector<RecipientEntry>*>(c->list);
}

}  // namespace

// ---- the sorted list ----

QmRc CompareRecipients(void*, const void* a, const void* b) {
  const auto* ea = static_cast<const unsigned char*>(a);
  const auto* eb = static_cast<const unsigned char*>(b);
  // Byte 6 of the stored head is the MIME flag, after destination (0-1), user (2-3), deliver (4)
  // and type (5).
  const uint8_t ma = ea[6], mb = eb[6];
  if (ma != mb) return ma < mb ? QM_CMP_LESS : QM_CMP_GREATER;
  // The whole route is compared, so equal means the same address apart from case, while the
  // entries of one first hop still lie next to each other as find_group_end needs.
  const int r = compare_route(route_of(a), route_of(b), false);
  return r < 0 ? QM_CMP_LESS : r == 0 ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

int SameDestination(const RecipientEntry* a, const RecipientEntry* b) {
  return a->mime == b->mime && compare_route(a->route, b->route, true) == 0;
}

uint32_t recipient_entry_size(const RecipientEntry* e) {
  return RECIPIENT_HEAD + static_cast<uint32_t>(std::strlen(e->address) + 1 + std::strlen(e->route) + 1);
}

QmRc recipient_list_insert(QmdlList* list, const RecipientEntry* e) {
  // Room for the head and two full 256-byte texts with their NULs, the most an entry can hold.
  unsigned char stored[RECIPIENT_HEAD + 512];
  std::memcpy(stored, e, RECIPIENT_HEAD);
  const size_t alen = std::strlen(e->address) + 1, rlen = std::strlen(e->route) + 1;
  std::memcpy(stored + RECIPIENT_HEAD, e->address, alen);
  std::memcpy(stored + RECIPIENT_HEAD + alen, e->route, rlen);
  const size_t size = RECIPIENT_HEAD + alen + rlen;
  QmRc rc = QmdlInsert(list, 0, size, stored);
  if (rc != QM_DUPLICATE) return rc;
  if (!e->deliver) return 0;  // a listed copy of a listed address: dropped
  // QmdlReplace is given no position, so the list is walked until the equal element is the one
  // last fetched. Each fetched block is a copy that has to be freed here.
  for (void* p = QmdlGet(list, QMDL_FIRST); p; p = QmdlGet(list, QMDL_NEXT)) {
    const bool equal = CompareRecipients(nullptr, p, stored) == QM_CMP_EQUAL;
    _QmmmFree(p);
    if (equal) return QmdlReplace(list, stored, size);
  }
  return 0;
}

// ---- the cursor ----

QmRc RecipientCursorFirst(RecipientCursor* c, QmdlList* list, RecipientEntry* entry) {
  // Frees what an earlier walk left, so a cursor must be zeroed before its first use.
  RecipientCursorFree(c);
  auto* v = new (std::nothrow) std::vector<RecipientEntry>;
  if (!v) return QM_NO_MEMORY;
  // The elements are copied into a vector, so the cursor can go back and forth without depending
  // on the list's own current position.
  for (void* p = QmdlGet(list, QMDL_FIRST); p; p = QmdlGet(list, QMDL_NEXT)) {
    v->emplace_back();
    unpack(p, &v->back());
    _QmmmFree(p);
  }
  c->list = reinterpret_cast<QmdlList*>(v);
  c->position = c->groupStart = 0;
  // The empty vector stays with the cursor, so RecipientCursorFree is due after this result too.
  if (v->empty()) return CX_NO_MORE;
  find_group_end(c);
  // The first entry is handed out here, which leaves 99 of the 100 a group may take.
  c->left = RECIPIENT_GROUP_MAX - 1;
  *entry = (*v)[0];
  return 0;
}

QmRc RecipientCursorCopy(RecipientCursor* c, RecipientEntry* entry) {
  if (!c->list || c->groupStart >= entries_of(c).size()) return CX_NO_MORE;
  // Goes back to the start of the group, so the same group can be walked several times: to find a
  // deliverable entry, for the RCPT lines and for accounting.
  c->position = c->groupStart;
  c->left = RECIPIENT_GROUP_MAX - 1;
  *entry = entries_of(c)[c->position];
  return 0;
}

QmRc RecipientCursorNext(RecipientCursor* c, RecipientEntry* entry) {
  if (!c->list || c->position + 1 >= c->groupEnd || c->left == 0) return CX_NO_MORE;
  ++c->position;
  --c->left;
  *entry = entries_of(c)[c->position];
  return 0;
}

QmRc RecipientCursorNextGroup(RecipientCursor* c, RecipientEntry* entry) {
  if (!c->list || c->groupEnd >= entries_of(c).size()) return CX_NO_MORE;
  // Starts from groupEnd and not from the position, so a caller may leave a group before its last
  // entry.
  c->position = c->groupStart = c->groupEnd;
  c->left = RECIPIENT_GROUP_MAX - 1;
  find_group_end(c);
  *entry = entries_of(c)[c->position];
  return 0;
}

void RecipientCursorFree(RecipientCursor* c) {
  // Deleting null does nothing and the cursor is zeroed afterwards, so a second call is harmless.
  delete reinterpret_cast<std::vector<RecipientEntry>*>(c->list);
  *c = RecipientCursor{};
}

QmRc recipient_first_hop(const RecipientEntry* e, char* host) {
  // A route without '!' is all host. "mail.example!bob" gives n = 12 and "mail.example". A host of
  // 63 characters just fits with its NUL; a longer one leaves an empty string.
  const char* bang = std::strchr(e->route, '!');
  const size_t n = bang ? static_cast<size_t>(bang - e->route) : std::strlen(e->route);
  host[0] = 0;
  if (n > RECIPIENT_HOST_MAX) return CX_UNDELIVERABLE;
  std::memcpy(host, e->route, n);
  host[n] = 0;
  return 0;
}

// ---- sender and MIME choice ----

QmRc ConvertSender(CxeCtx* ctx, char** sender_r, AccessCheck** access_r) {
  *sender_r = nullptr;
  if (access_r) *access_r = nullptr;
  // walk_recipients chooses its flags and alias in the same way; a change here belongs there too.
  const uint32_t flags = agent_record(ctx)->nameForms == 2 ? 13 : 9;
  const uint16_t* alias = ctx->state->config.gatewayAddress;
  CxeAddr a;
  CxeAddrInit(&a);
  QmRc rc = CxeGetSender(ctx, flags, alias, &a, nullptr);
  // The address book is needed only for the access check. Once open it stays in the context and is
  // used again.
  if (!rc && access_r && agent_record(ctx)->accessDb && !ctx->addressBook) rc = CxeOpenAddressBook(ctx);
  if (!rc && access_r && agent_record(ctx)->accessDb) {
    const AccessResult r =
        CxacBeginOutboundCheck(static_cast<QmdsAB>(ctx->addressBook), agent_record(ctx)->accessDb, a.domain,
                               a.postOffice, a.userId, nullptr, 0, 0, 0, access_r);
    // Values above ACCESS_PROHIBITED are failure codes, not decisions, and end the conversion.
    if (r > ACCESS_PROHIBITED) rc = static_cast<QmRc>(r);
  }
  // A status message or a sender without a user ID leaves the sender null, which reverse_path
  // later turns into an empty path.
  if (!rc && ctx->msg.msgClass != CXE_CLASS_STATUS && a.userId) {
    *sender_r = static_cast<char*>(_QmmmAlloc(AGENT_ADDRESS_ROOM));
    if (!*sender_r) {
      rc = CX_OUT_OF_MEMORY;
    } else {
      (*sender_r)[0] = 0;
      const QmRc t = TransformSendAddrToSmtp(ctx, &a, *sender_r);
      // A sender that has no Internet form does not stop the message; other failures do.
      if (t && t != CX_UNDELIVERABLE) rc = t;
      std::string clean = *sender_r;
      header_clean(&clean);
      std::snprintf(*sender_r, AGENT_ADDRESS_ROOM, "%s", clean.c_str());
    }
  }
  CxeAddrFree(&a);
  // On failure the sender is freed here, but an access check already begun stays with the caller,
  // whose Conversion ends it.
  if (rc && *sender_r) {
    _QmmmFree(*sender_r);
    *sender_r = nullptr;
  }
  return rc;
}

QmRc RecipientMimeChoice(CxeCtx* ctx, const CxeAddr* addr, uint16_t* mime_r) {
  // A matching MIME domain decides first; the link's switches and the general setting are looked
  // at only without one.
  if (FindMimeDomain(ctx, addr, mime_r) == 0) return 0;
  if (addr->linkForeignId) {
    // Its set-0 characters as 7-bit text, at most 79 bytes.
    std::vector<uint16_t> id;
    for (const uint16_t* p = addr->linkForeignId; *p; ++p) id.push_back(*p);
    id.push_back(0);
    HostWKeepSingle(id.data());
    CharsetState st;
    CharsetOutInit(&st, CHARSET_NONE, nullptr, CHARSET_NONE);
    unsigned char text[80];
    uint16_t room = sizeof text;
    // A failed conversion leaves no text to search, so the choice falls through to the general
    // setting.
    if (HostWToIso2022(&st, id.data(), 0xFFFF, text, &room) != 0) room = 0;
    std::string sw;
    for (uint16_t i = 0; i < room; ++i) sw += static_cast<char>(std::tolower(text[i]));
    // Tested before "/rfc822", so it wins when both are present. The text was lowered above, so
    // "/MIME" matches as well.
    if (sw.find("/mime") != std::string::npos) {
      *mime_r = 1;
      return 0;
    }
    if (sw.find("/rfc822") != std::string::npos) {
      *mime_r = 0;
      return 0;
    }
  }
  *mime_r = agent_record(ctx)->useMime ? 1 : 0;
  return 0;
}

// ---- one send file per group ----

namespace {

struct GroupWriter {
  CxeCtx* ctx = nullptr;
  OutputStream stream{};
  SendFileHandle handle{};
  bool created = false;
};

// The reverse path of the MAIL FROM line.
const char* reverse_path(CxeCtx* ctx, const char* sender) {
  // Mode 1 sends the empty reverse path, to which mail systems return no failure reports; mode 2
  // names the postmaster. Otherwise a null sender becomes an empty path.
  switch (agent_thread(ctx)->noticeMode) {
    case 1:
      return "";
    case 2:
      return agent_record(ctx)->postmaster;
    default:
      return sender ? sender : "";
  }
}

QmRc write_group(CxeCtx* ctx, RecipientCursor* cursor, const RecipientEntry& first, const char* sender,
                 OutboundFiles* files) {
  AgentThreadBlock* tb = agent_thread(ctx);
  AgentRecord* a = agent_record(ctx);
  GroupWriter w;
  w.ctx = ctx;
  char id[SEND_FILE_NAME_LENGTH + 1] = "";
  // The thread block now points to locals of this function. Each group sets them anew, and
  // BuildSMTPMessage clears them after the last one.
  tb->stream = &w.stream;
  tb->sendFile = &w.handle;
  tb->messageId = id;
  QmRc rc = CreateSendFile(ctx, &w.handle, &w.stream);
  if (!rc) {
    w.created = true;
    // Flushed at once so that a write failure shows in the stream's error before the envelope is
    // written.
    OutputStreamFlush(&w.stream);
    rc = w.stream.error;
  }
  if (!rc) {
    // The final name serves as the message's identity from here on: in the thread block, the
    // accounting lines and the correlation.
    SendFileFinalName(&w.handle, id);
    char host[RECIPIENT_HOST_MAX + 1];
    (void)recipient_first_hop(&first, host);              // checked when the entry was listed
    (void)RouteLookup(a->routeTable, host, sizeof host);  // always 0
    SendFileWriteHost(&w.stream, host);
    // From here the lines follow the order of an SMTP dialogue: HELO, MAIL, one RCPT per
    // recipient, then DATA.
    SendFileWriteHelo(&w.stream, a->internetDomain);
    SendFileWriteMail(&w.stream, reverse_path(ctx, sender));
    RecipientEntry e;
    for (QmRc n = RecipientCursorCopy(cursor, &e); n == 0; n = RecipientCursorNext(cursor, &e)) {
      if (!e.deliver) continue;
      char bare[ADDR_TEXT_ROOM];
      ExtractAddress(e.address, bare, nullptr);
      SendFileWriteRcpt(&w.stream, bare);
      // After a correlation failure the remaining RCPT lines are still written, but the first
      // failure is kept and the file is discarded below.
      if (!rc)
        rc = CxeCorrOutAddRecip(ctx, static_cast<CxeCorrHandle*>(tb->correlation), e.destination, e.user, bare,
                                static_cast<uint16_t>(std::strlen(bare)));
    }
    SendFileWriteData(&w.stream);
    if (tb->noticeMode == 1) stream_write_text(&w.stream, "Return-path: <>\r\n");
    if (!rc) rc = smtpReceived(ctx, &w.stream, 0);
  }
  if (!rc) {
    tb->openParts = 0;
    tb->depth = 0;
    rc = AddMessageAndAttachments(ctx, ctx->msg.message);
  }
  if (!rc) {
    SendFileWriteEnd(&w.stream);
    rc = w.stream.error;
  }
  if (!w.created) return rc;
  tb->accounting = CxeAcctDest{};
  // A file that was created is closed on failure too, then with the discard mode. A good one is
  // only synced here, since publishing waits for the whole message.
  const QmRc closed = CloseSendFile(ctx, &w.handle, &w.stream, nullptr, &tb->accounting,
                                    rc ? SEND_FILE_DISCARD : SEND_FILE_SYNC_ONLY);
  if (!rc) rc = closed;
  if (rc) return rc;
  files->files.push_back({w.handle.name, w.handle.path, w.handle.size});
  CxeCountAdd(ctx, CXE_EVT_MSG_OUT, 1);
  // One accounting line per deliverable recipient: its address, the kind of
  // message, the send file's identity, count 1 and the file's size.
  tb->accounting.count = 1;
  tb->accounting.serviceName = text_of(ctx, tb->mimeFlag ? STR_ACCT_LABEL_MIME : STR_ACCT_LABEL_PLAIN);
  tb->accounting.detail = id;
  RecipientEntry e;
  for (QmRc n = RecipientCursorCopy(cursor, &e); n == 0; n = RecipientCursorNext(cursor, &e)) {
    if (!e.deliver) continue;
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_RECIPIENT), e.address);
    // The accounting record keeps only a pointer, so the address is put into the thread block's
    // buffer rather than left in the loop's entry.
    std::snprintf(tb->addressBuffer, sizeof tb->addressBuffer, "%s", e.address);
    tb->accounting.foreignAddress = tb->addressBuffer;
    // A line that cannot be written is lost; the message goes on.
    (void)CxeAddAcctDest(ctx, &tb->accounting, 'O');
  }
  // The record still points to the local id, so it is cleared before this function returns.
  tb->accounting = CxeAcctDest{};
  // The file is already in the caller's collection, so a failure here still gets it deleted with
  // the others.
  return CxeCorrOutAddFgnMsgId(ctx, static_cast<CxeCorrHandle*>(tb->correlation), id, SEND_FILE_NAME_LENGTH);
}

}  // namespace

QmRc BuildSMTPMessage(CxeCtx* ctx, QmdlList* list, const char* sender, uint32_t large, OutboundFiles* files) {
  CxeTraceEnter(ctx, TAG, "BuildSMTPMessage");
  (void)CxePulse(ctx);
  AgentThreadBlock* tb = agent_thread(ctx);
  char boundary[AGENT_BOUNDARY_ROOM] = "";
  RecipientCursor cursor{};
  // The boundary, the cursor and the other pointers set here are valid only during this call and
  // are cleared at its end.
  tb->boundary = boundary;
  tb->sender = const_cast<char*>(sender);
  tb->largeList = large;
  tb->cursor = &cursor;
  tb->recipients = list;
  tb->dotStuff = 1;
  tb->openParts = 0;
  tb->accounting = CxeAcctDest{};
  RecipientEntry e;
  QmRc rc = 0;
  for (QmRc g = RecipientCursorFirst(&cursor, list, &e); g == 0 && !rc;
       g = RecipientCursorNextGroup(&cursor, &e)) {
    RecipientEntry first;
    bool found = false;
    // Looks for a deliverable entry; a group made up only of listed copies gets no send file.
    for (QmRc n = RecipientCursorCopy(&cursor, &first); n == 0; n = RecipientCursorNext(&cursor, &first))
      if (first.deliver) {
        found = true;
        break;
      }
    if (!found) continue;
    // One flag serves the whole group, because SameDestination keeps entries of different MIME
    // choice apart.
    tb->mimeFlag = first.mime;
    rc = write_group(ctx, &cursor, first, sender, files);
    // Emptied so that the next send file does not start with the boundary of this one.
    boundary[0] = 0;
  }
  if (rc == QM_NO_MEMORY && cursor.list == nullptr) rc = CX_OUT_OF_MEMORY;
  RecipientCursorFree(&cursor);
  tb->boundary = nullptr;
  tb->stream = nullptr;
  tb->sendFile = nullptr;
  tb->messageId = nullptr;
  tb->cursor = nullptr;
  tb->recipients = nullptr;
  tb->sender = nullptr;
  CxeTraceExit(ctx, TAG, "BuildSMTPMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

// ---- the conversion ----

namespace {

// Owns the sender, the access check and the list, and releases them on each way out of
// CxConvFromQmm. The two counters cover the entries taken since the last flush.
struct Conversion {
  CxeCtx* ctx = nullptr;
  char* sender = nullptr;
  AccessCheck* access = nullptr;
  QmdlList* list = nullptr;
  OutboundFiles files;
  uint32_t total = 0;
  uint32_t deliverable = 0;
  uint32_t listed = 0;
  bool doNotSend = false;

  ~Conversion() {
    if (sender) _QmmmFree(sender);
    if (access) (void)CxacEndCheck(&access);  // frees; nothing to report
    QmdlDestroy(&list);
  }
};

// Checks and lists one user; 0 or a failure that ends the walk.
QmRc take_user(Conversion& cv, CxeAddr* a) {
  CxeCtx* ctx = cv.ctx;
  // Nothing is checked or listed when sending is off; deliverable users just get the status "not
  // sent" and the walk goes on.
  if (cv.doNotSend) {
    if (a->deliver) return CxeRetUserStatus(ctx, a->destNumber, a->userNumber, STATUS_NOT_SENT, nullptr, 0);
    return 0;
  }
  // Listed copies are dropped once more than 100 entries are counted, while deliverable users are
  // still taken.
  if (!a->deliver && cv.deliverable + cv.listed > RECIPIENT_GROUP_MAX) return 0;
  RecipientEntry e{};
  // Chosen on the record as the walk gave it: the address's conversion
  // drops the post office of an "fdmime" or "fd822" entry, after which no
  // entry matches any more.
  uint16_t mime = 0;
  (void)RecipientMimeChoice(ctx, a, &mime);  // always 0
  QmRc rc = TransformRecpAddrToSmtp(ctx, a, e.address);
  if (rc == CX_UNDELIVERABLE) {
    // An address that cannot be converted costs only this user; the walk ends only if the status
    // cannot be returned.
    if (a->deliver) return CxeRetUserStatus(ctx, a->destNumber, a->userNumber, STATUS_NOT_SENT, nullptr, 0);
    return 0;
  }
  if (rc) return rc;
  std::memcpy(e.route, e.address, sizeof e.route);
  AddressToRoute(e.route);
  char host[RECIPIENT_HOST_MAX + 1];
  // Only deliverable entries are checked, as write_group takes the host from the first deliverable
  // entry of a group and relies on its length.
  if (a->deliver && recipient_first_hop(&e, host) == CX_UNDELIVERABLE) {
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_HOST_TOO_LONG), e.address);
    return CxeRetUserStatus(ctx, a->destNumber, a->userNumber, STATUS_NOT_SENT, nullptr, 0);
  }
  if (a->deliver) {
    AccessResult r = ACCESS_ALLOWED;
    if (cv.access)
      r = CxacCheckOutboundRecipient(cv.access, e.address, cv.total >> 10, agent_thread(ctx)->noticeMode != 0);
    // Must come before the test for a refusal: these values are failures of the check itself and
    // must not be reported to the user as a decision.
    if (r > ACCESS_PROHIBITED) return static_cast<QmRc>(r);
    if (r != ACCESS_ALLOWED) {
      const uint32_t entry = r == ACCESS_TOO_LARGE ? STR_MESSAGE_TOO_LARGE : STR_SENDER_NOT_ALLOWED;
      return CxeRetUserStatus(ctx, a->destNumber, a->userNumber, STATUS_NOT_SENT, text_of(ctx, entry),
                              a->userExtra);
    }
    // Counted before the insert, so duplicates count too and the sum may exceed the length of the
    // list.
    ++cv.deliverable;
  } else {
    ++cv.listed;
  }
  e.destination = a->destNumber;
  e.user = a->userNumber;
  e.deliver = a->deliver;
  e.type = a->recipType;
  e.mime = static_cast<uint8_t>(mime);
  return recipient_list_insert(cv.list, &e);
}

QmRc flush_list(Conversion& cv) {
  const uint32_t entries = cv.deliverable + cv.listed;
  QmRc rc = BuildSMTPMessage(cv.ctx, cv.list, cv.sender, entries > RECIPIENT_GROUP_MAX, &cv.files);
  // Each batch starts with a new list, so equal addresses are merged only within one batch. If
  // building fails, no new list is made and the walk ends.
  QmdlDestroy(&cv.list);
  if (!rc) rc = QmdlListCreate(&cv.list, RECIPIENT_LIST_HEADER, 1, CompareRecipients);
  cv.deliverable = cv.listed = 0;
  return rc;
}

QmRc walk_recipients(Conversion& cv) {
  CxeCtx* ctx = cv.ctx;
  const uint32_t flags = agent_record(ctx)->nameForms == 2 ? 13 : 9;
  const uint16_t* alias = ctx->state->config.gatewayAddress;
  CxeAddr a;
  CxeAddrInit(&a);
  QmRc rc = QmdlListCreate(&cv.list, RECIPIENT_LIST_HEADER, 1, CompareRecipients);
  QmRc d = rc ? rc : CxeSelFirstDest(ctx, CXE_SEL_ALL, 255, flags, alias, &a);
  for (; d == 0 && !rc; d = CxeSelNextDest(&a)) {
    // Kept aside because the user walk below works on the same address record.
    const uint8_t gateway = a.destDeliver;
    const uint16_t dest = a.destNumber;
    QmRc u = CxeGetFirstUser(&a);
    for (; u == 0 && !rc; u = CxeGetNextUser(&a)) {
      (void)CxePulse(ctx);
      // Tested before a user is taken: with 2001 entries counted, the batch is written and the
      // next user opens a new one.
      if (!cv.doNotSend && cv.deliverable + cv.listed > RECIPIENT_FLUSH_AT) rc = flush_list(cv);
      if (!rc) rc = take_user(cv, &a);
    }
    // CXE_NO_MORE is the normal end of the user walk; another code is a failure and also holds
    // back the destination's status.
    if (!rc && u != CXE_NO_MORE && u != 0) rc = u;
    if (!rc && gateway == 1)
      rc = CxeRetHostStatus(ctx, dest, cv.doNotSend ? STATUS_NOT_SENT : STATUS_SENT, nullptr);
  }
  if (!rc && d != CXE_NO_MORE) rc = d;
  CxeAddrFree(&a);
  // Writes what was collected since the last flush. Listed copies alone do not lead to a file.
  if (!rc && !cv.doNotSend && cv.deliverable > 0)
    rc = BuildSMTPMessage(ctx, cv.list, cv.sender, cv.deliverable + cv.listed > RECIPIENT_GROUP_MAX, &cv.files);
  return rc;
}

// Every file of the message deleted: nothing of it leaves.
void discard_files(OutboundFiles* files) {
  for (const OutboundFile& f : files->files) (void)QmioDelete(f.path.c_str());  // a file left is swept later
  files->files.clear();
}

// The engine's retry path defers a message whose conversion failed; the
// codes that mean something else to it are made a plain failure.
QmRc as_failure(QmRc rc) {
  switch (rc) {
    case CX_OK_NO_FILES:
    case CX_NO_FILES:
    case CX_HOST_LINK_DOWN:
    case CX_FOREIGN_LINK_DOWN:
      return CX_GENERAL_ERROR;
    default:
      return rc;
  }
}

}  // namespace

QmRc CxConvFromQmm(CxeCtx* ctx) {
  CxeTraceEnter(ctx, TAG, "CxConvFromQmm");
  (void)CxePulse(ctx);
  ctx->clockStamp = CxClockNowMs();
  AgentThreadBlock* tb = agent_thread(ctx);
  AgentRecord* a = agent_record(ctx);
  tb->depth = 0;
  Conversion cv;
  cv.ctx = ctx;
  // With SMTP switched off the recipients are still walked, so that each deliverable user gets a
  // status.
  cv.doNotSend = !a->smtpOn;
  // Runs before the correlation is begun, so the early return below has none to end.
  QmRc rc = HandleStatusMessage(ctx);
  if (rc != CXE_NOT_STATUS) {
    // A status report is finished whatever became of it: one tried again
    // would fail the same way, and it is about mail, not mail itself.
    CxeTraceExit(ctx, TAG, "CxConvFromQmm", cxe_trc(CXE_TRC_RESULT, rc));
    return 0;
  }
  CxeCorrHandle* correlation = nullptr;
  rc = CxeCorrOutBeg(ctx, &correlation);
  tb->correlation = correlation;
  if (!rc) rc = ConvertSender(ctx, &cv.sender, &cv.access);
  if (!rc && cv.sender && *cv.sender) (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_SENDER), cv.sender);
  if (!rc) rc = att_total_size(ctx, ctx->msg.message, 0, &cv.total);
  if (!rc) rc = SendPassthruMessages(ctx, cv.sender, cv.access, cv.total);
  QmfField* m = ctx->msg.message;
  uint32_t v = 0;
  bool dropped = false;
  // A message of another item type is passed over without a walk and without an error; one that
  // lacks the field is converted.
  if (!rc && field_number(m, F_ITEM_TYPE, &v) && v != 3 && v != 77) dropped = true;
  if (!rc && !dropped) {
    // A class outside these values is not sent, but its recipients are still walked and get the
    // status "not sent".
    if (field_number(m, F_CLASS, &v) && v != 1 && v != 2 && v != 4 && v != 8 && v != 16) cv.doNotSend = true;
    tb->noticeMode = 0;
    // Mode 1 needs the rule field and a rule kind of 4. A rule with another kind or none gives
    // mode 2, and no rule field leaves 0.
    if (field_number(m, F_RULE, &v)) tb->noticeMode = field_number(m, F_RULE_KIND, &v) && v == 4 ? 1 : 2;
    BodyTextScope body(ctx, m);  // every send file of the message reads the body once
    rc = walk_recipients(cv);
  }
  // The correlation is committed before the files are published: a reply
  // or failure that comes back fast finds it.
  const QmRc ended = CxeCorrOutEnd(ctx, &correlation, rc == 0);
  tb->correlation = nullptr;
  if (!rc) rc = ended;
  for (size_t i = 0; !rc && i < cv.files.files.size(); ++i) {
    const OutboundFile& f = cv.files.files[i];
    rc = SendFilePublish(ctx, f.name.c_str(), f.size);
    if (!rc) continue;
    // Files before this one are already published and must not be deleted. If the second of three
    // fails, i is 1: the first entry is removed, and discard_files deletes the second and third.
    cv.files.files.erase(cv.files.files.begin(), cv.files.files.begin() + static_cast<long>(i));
  }
  if (rc) {
    discard_files(&cv.files);
  } else if (!cv.files.files.empty()) {
    // Reached only when all files are published, so sending is not started for part of a message.
    SendFileKick(ctx);
  }
  // The thread block outlives the message, so the mode must not carry over to the next one.
  tb->noticeMode = 0;
  CxeCountAddTime(ctx, CONVERSION_TIME_EVENT);
  if (rc) {
    // Mapped before logging, so the log shows the same code that is returned.
    rc = as_failure(rc);
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_FAILED), rc);
  }
  CxeTraceExit(ctx, TAG, "CxConvFromQmm", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
