// Accounting lines and the day-end mailing of the accounting file.
#include "hostmsg/accounting.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "engine/config.h"
#include "engine/datetext.h"
#include "engine/files.h"
#include "engine/format.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

// Column limits.
enum : size_t {
  // These limits count the bytes kept in a column, without a NUL, so buffers filled to a limit are
  // declared one byte larger.
  LIM_MSGID = 256,
  LIM_CLASS = 7,
  LIM_NAME = 32,
  LIM_USER = 254,
  LIM_DETAIL = 256,
  LIM_SERVICE = 16,
  LIM_ADDRESS = 512,
  LIM_COUNT = 5,
  LIM_SMALL = 2,
  LIM_NUMBER = 10,
};

// Message fields read for a line.
enum : uint16_t {
  FLD_EXTRA = 74,
  FLD_DATE = 78,
  FLD_PRIORITY = 112,
  FLD_SENDER_USER = 114,
};

// Month/day/year, then hour:minute:second; the comma makes two columns.
constexpr const char* DATE_PATTERN = "%2/%1/5,7:9:#";
// "mm/dd/yy,hh:mm:ss" and its NUL.
constexpr uint16_t DATE_ROOM = 18;

// One line built in its block: columns are added in order, each cut at its
// limit, with commas made blanks and CR and LF dropped so the line stays
// one record whatever the values hold.
class Line {
 public:
  // Null text counts as empty and still adds its column, which keeps later columns in place. The
  // limit counts stored characters, so a dropped CR or LF uses none of it: "a,b", CR, LF, "c" with
  // limit 4 gives "a bc".
  void column(const char* text, size_t limit) {
    // The old count is tested, so the first column gets no comma in front.
    if (fields_++) put(',');
    size_t n = 0;
    for (const char* p = text ? text : ""; *p && n < limit; ++p) {
      if (*p == '\r' || *p == '\n') continue;
      put(*p == ',' ? ' ' : *p);
      ++n;
    }
  }
  template <typename... A>
  void number(size_t limit, const char* format, A... a) {
    char text[24];
    std::snprintf(text, sizeof text, format, a...);
    column(text, limit);
  }
  // The date and time columns: one pattern, so two fields.
  void date_time(uint32_t seconds) {
    // The text bypasses column() because that would turn the pattern's comma into a blank and
    // merge date and time into one field. For the same reason fields_ goes up twice here.
    char text[DATE_ROOM];
    (void)CxeFormatDateSecs(DATE_PATTERN, seconds, text, DATE_ROOM, nullptr, nullptr);
    if (fields_++) put(',');
    for (const char* p = text; *p; ++p) put(*p);
    ++fields_;
  }
  void end() {
    put('\r');
    put('\n');
  }
  const char* data() const { return buf_; }
  uint32_t size() const { return static_cast<uint32_t>(len_); }
  int fields() const { return fields_; }

 private:
  void put(char c) {
    // The limits keep every line below the block; a full block is a bug.
    if (len_ < sizeof buf_) buf_[len_++] = c;
  }
  // With the message id at 280 bytes, the 21 columns at their limits come to 1594 bytes; 20 commas
  // and CR LF make 1616, which fits the block. Raising a limit means checking this sum again,
  // since put() drops what doesn't fit.
  char buf_[CXE_ACCT_LINE_MAX];
  size_t len_ = 0;
  int fields_ = 0;
};

// Host 16-bit text as native text of at most `limit` bytes.
void from_w6(const uint16_t* text, char* out, size_t limit) {
  out[0] = 0;
  if (!text) return;
  uint16_t in = CX_LEN_TO_NUL;
  // Goes in as the capacity and comes back as the place for the terminator. The caller's buffer
  // therefore needs limit + 1 bytes, and a failed conversion leaves an empty text.
  uint16_t room = static_cast<uint16_t>(limit + 1);
  if (QmxltW6ToNative(text, &in, out, &room) != 0) room = 0;
  out[std::min<size_t>(room, limit)] = 0;
}

// A host 8-bit text field (block of `length` bytes) as native text.
void from_s6_field(const QmfField* f, char* out, size_t limit) {
  out[0] = 0;
  if (!f || !f->value.p || f->vkind == QMF_NUM) return;
  const auto* text = static_cast<const uint8_t*>(f->value.p);
  // The search for the NUL stops at the field's length, so a value stored without a terminator is
  // not read past its block.
  const size_t n = strnlen(reinterpret_cast<const char*>(text), f->length);
  uint16_t in = static_cast<uint16_t>(n);
  uint16_t room = static_cast<uint16_t>(limit + 1);
  // An empty value skips the converter and gives an empty text, as a failed conversion does.
  if (n == 0 || Qmxlt6ToNative(text, &in, out, &room) != 0) room = 0;
  out[std::min<size_t>(room, limit)] = 0;
}

const char* class_text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// Class entry of a message class (outbound and from parameters).
uint32_t class_entry_of_class(uint32_t klass) {
  // Indexed directly by the class, so the order of the entries matters: class 3 is an appointment,
  // and 7 or higher falls to the "other" entry.
  static constexpr uint32_t entries[] = {
      STR_ACCT_CLASS_MAIL,  STR_ITEM_CLASS_NOTE, STR_ITEM_CLASS_TASK, STR_ITEM_CLASS_APPOINTMENT,
      STR_ITEM_CLASS_PHONE, STR_ACCT_CLASS_5,    STR_ACCT_CLASS_6};
  return klass < std::size(entries) ? entries[klass] : STR_ACCT_CLASS_OTHER;
}

// Class entry of a field-76 value (inbound).
uint32_t class_entry_of_76(const QmfField* f) {
  if (!f || f->vkind != QMF_NUM) return STR_ACCT_CLASS_OTHER;
  // Field 76 numbers the classes differently from the table above: an appointment is 8 here and 3
  // there. The whole value is compared, so a combination such as 3 counts as "other".
  switch (f->value.u) {
    case 1:
      return STR_ACCT_CLASS_MAIL;
    case 2:
      return STR_ITEM_CLASS_NOTE;
    case 4:
      return STR_ITEM_CLASS_TASK;
    case 8:
      return STR_ITEM_CLASS_APPOINTMENT;
    case 16:
      return STR_ITEM_CLASS_PHONE;
    default:
      return STR_ACCT_CLASS_OTHER;
  }
}

// True only for a field that is present, not numeric and without a value. An absent field gives
// false and later just leaves its column empty.
bool is_null_text(const QmfField* f) { return f && f->vkind != QMF_NUM && !f->value.p; }

uint32_t now_seconds() { return static_cast<uint32_t>(CxClockNowUtc()); }

// The message id column: 111, then ":106:109" when both are present.
void message_id(Line& line, const QmfField* record) {
  // Room for 256 id bytes, two colons with numbers of up to ten digits each (22 bytes) and the
  // NUL: 279 of the 280 bytes.
  char id[LIM_MSGID + 24] = {0};
  const QmfField* f111 = record ? QmfLocateField(CXE_FLD_111_MSGID, record) : nullptr;
  if (f111) {
    from_s6_field(f111, id, LIM_MSGID);
    const QmfField* f106 = QmfLocateField(CXE_FLD_106, record);
    const QmfField* f109 = QmfLocateField(CXE_FLD_109, record);
    // The suffix needs both fields; with only one of them the id stands alone. Without field 111
    // neither is looked at and the column stays empty.
    if (f106 && f109) {
      const size_t n = std::strlen(id);
      std::snprintf(id + n, sizeof id - n, ":%" PRIu32 ":%" PRIu32, f106->value.u, f109->value.u);
    }
  }
  // The whole buffer is the limit here, because LIM_MSGID would cut the suffix off a long id.
  line.column(id, sizeof id);
}

void priority(Line& line, const QmfField* record) {
  const QmfField* f = record ? QmfLocateField(FLD_PRIORITY, record) : nullptr;
  // A missing field still adds its empty column, so the columns after it don't shift.
  if (!f) return line.column("", 1);
  line.number(1, "%" PRIu32, f->value.u);
}

// Columns 12-21: the gateway and the foreign side.
void foreign_side(CxeCtx* ctx, Line& line, const CxeAcctDest* dest) {
  const CxeConfigState& cfg = ctx->state->config;
  char name[LIM_NAME + 1];
  from_w6(cfg.gatewayDomain, name, LIM_NAME);
  line.column(name, LIM_NAME);
  from_w6(cfg.gatewayPo, name, LIM_NAME);
  line.column(name, LIM_NAME);
  // A zeroed record stands in for a missing destination: its null texts become empty columns
  // through the same calls.
  const CxeAcctDest none{};
  const CxeAcctDest& d = dest ? *dest : none;
  line.column(d.detail, LIM_DETAIL);
  line.column(d.serviceName, LIM_SERVICE);
  line.column(d.foreignAddress, LIM_ADDRESS);
  if (dest) {
    line.number(LIM_COUNT, "%" PRIu32, d.count);
    line.number(LIM_SMALL, "%u", static_cast<unsigned>(d.smallNumber));
    line.number(LIM_NUMBER, "%" PRId32, d.firstNumber);
    line.number(LIM_NUMBER, "%" PRId32, d.secondNumber);
  } else {
    for (size_t limit : {LIM_COUNT, LIM_SMALL, LIM_NUMBER, LIM_NUMBER}) line.column("", limit);
  }
  line.column(d.note, LIM_NAME);
  // The line is closed here, so foreign_side has to be the last step before append_line.
  line.end();
}

// Appends the line under the accounting semaphore.
QmRc append_line(CxeCtx* ctx, const Line& line) {
  CxeState* s = ctx->state;
  // Held from open to close, so lines from different threads can't interleave. CxeSendAcctFile
  // takes the same semaphore, so no line can land between its mailing and its delete and be lost.
  CxeSemGuard hold(s->threads.acctSem);
  if (!s->paths.acctPath) return CXE_OUT_OF_MEMORY;
  QmioFile file{};
  if (QmioOpen(s->paths.acctPath, 0x206, &file, 1) != 0) return CXE_FILE_ERROR;
  uint32_t written = 0;
  QmRc rc = 0;
  // Offset 0 from the end of the file makes this an append; the finished line goes out in a single
  // write.
  if (QmioWrite(&file, QMIO_FROM_END, 0, line.size(), line.data(), &written) != 0) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_ATT_WRITE_ERROR), "acct", "CXEACCT");
    rc = CXE_FILE_ERROR;
  }
  // The file is closed even after a failed write. A close error is reported only if nothing failed
  // before it.
  if (QmioClose(&file) != 0 && rc == 0) rc = CXE_FILE_ERROR;
  return rc;
}

// Logs and returns 0, so a message without usable records gets no accounting line but doesn't look
// like a failure to the caller.
QmRc missing_record(CxeCtx* ctx) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
  return 0;
}

}  // namespace

QmRc CxeAddAcctDest(CxeCtx* ctx, const CxeAcctDest* dest, char direction) {
  CxeState* s = ctx->state;
  // Tested before the argument, so a null dest is accepted while accounting is off.
  if (!s->config.accountingOn) return 0;
  if (!dest) return CXE_ARGUMENT_ERROR;
  const QmfField* m = ctx->msg.message;
  const QmfField* e = ctx->msg.envelope;
  if (!m || !e) return missing_record(ctx);
  const QmfField* f107 = QmfLocateField(CXE_FLD_107_DOMAIN, e);
  const QmfField* f110 = QmfLocateField(CXE_FLD_110_PO, e);
  const QmfField* f114 = QmfLocateField(FLD_SENDER_USER, m);
  const QmfField* f74 = QmfLocateField(FLD_EXTRA, m);
  const QmfField* f116 = QmfLocateField(CXE_FLD_116_SUBJECT, m);
  const QmfField* f111 = QmfLocateField(CXE_FLD_111_MSGID, m);
  // All six fields are checked before the line is begun, so one null text drops the whole line
  // rather than leaving a partial record.
  for (const QmfField* f : {f107, f110, f114, f74, f116, f111})
    if (is_null_text(f)) return missing_record(ctx);

  Line line;
  line.column(direction == 'I' ? "I" : "O", 1);
  const QmfField* f78 = QmfLocateField(FLD_DATE, m);
  line.date_time(f78 ? f78->value.u : now_seconds());
  message_id(line, m);
  line.column(class_text(ctx, class_entry_of_class(ctx->msg.msgClass)), LIM_CLASS);
  priority(line, m);
  // Sized for the longest text put in it, the user name, and reused for the shorter ones. Each
  // conversion empties it first, so an absent field can't repeat the previous column.
  char text[LIM_USER + 1];
  from_w6(f107 ? static_cast<const uint16_t*>(f107->value.p) : nullptr, text, LIM_NAME);
  line.column(text, LIM_NAME);
  from_w6(f110 ? static_cast<const uint16_t*>(f110->value.p) : nullptr, text, LIM_NAME);
  line.column(text, LIM_NAME);
  from_w6(f114 ? static_cast<const uint16_t*>(f114->value.p) : nullptr, text, LIM_USER);
  line.column(text, LIM_USER);
  from_s6_field(f74, text, LIM_NAME);
  line.column(text, LIM_NAME);
  from_s6_field(f116, text, LIM_NAME);
  line.column(text, LIM_NAME);
  foreign_side(ctx, line, dest);
  return append_line(ctx, line);
}

// The host user's address comes from the parameters instead of the envelope, and the class is
// taken from field 76 of the record rather than from the current message.
QmRc CxeAddAcctDestIn(CxeCtx* ctx, const QmfField* record, const uint16_t* domain, const uint16_t* post_office,
                      const uint16_t* user, char direction) {
  if (!ctx->state->config.accountingOn) return 0;
  Line line;
  line.column(direction == 'O' ? "O" : "I", 1);
  const QmfField* f78 = record ? QmfLocateField(FLD_DATE, record) : nullptr;
  line.date_time(f78 ? f78->value.u : now_seconds());
  message_id(line, record);
  // A null record leaves the class empty, while a record without a usable field 76 gets the
  // "other" class.
  line.column(record ? class_text(ctx, class_entry_of_76(QmfLocateField(CXE_FLD_76_CLASS, record))) : "",
              LIM_CLASS);
  priority(line, record);
  char text[LIM_USER + 1];
  from_w6(domain, text, LIM_NAME);
  line.column(text, LIM_NAME);
  from_w6(post_office, text, LIM_NAME);
  line.column(text, LIM_NAME);
  from_w6(user, text, LIM_USER);
  line.column(text, LIM_USER);
  line.column("", LIM_NAME);  // no extra text from the recipient walk
  from_s6_field(record ? QmfLocateField(CXE_FLD_116_SUBJECT, record) : nullptr, text, LIM_NAME);
  line.column(text, LIM_NAME);
  // With no destination, columns 12 and 13 still name the gateway and columns 14 to 21 are empty.
  foreign_side(ctx, line, nullptr);
  return append_line(ctx, line);
}

// The texts are already native, so they go straight to column(), which cuts and cleans them. No
// message record is consulted, and the time is taken as given even when it is 0.
QmRc CxeAddAcctDestFromParms(CxeCtx* ctx, const char* domain, const char* post_office, const char* user,
                             const char* extra, uint32_t gmt_seconds, const char* msg_id, uint32_t msg_class,
                             uint32_t priority_number, const char* subject, const char* service,
                             const char* detail, uint32_t count, uint16_t small_number, int32_t first_number,
                             int32_t second_number, const char* note, const char* foreign_address,
                             char direction) {
  if (!ctx->state->config.accountingOn) return 0;
  Line line;
  line.column(direction == 'I' ? "I" : "O", 1);
  line.date_time(gmt_seconds);
  line.column(msg_id, LIM_MSGID);
  line.column(class_text(ctx, class_entry_of_class(msg_class)), LIM_CLASS);
  line.number(1, "%" PRIu32, priority_number);
  line.column(domain, LIM_NAME);
  line.column(post_office, LIM_NAME);
  line.column(user, LIM_USER);
  line.column(extra, LIM_NAME);
  line.column(subject, LIM_NAME);
  // Filled by position, so the order must match the members of CxeAcctDest. Swapping two of the
  // texts would still compile and put them in the wrong columns.
  const CxeAcctDest dest{foreign_address, service, detail, count, note, first_number, second_number, small_number};
  foreign_side(ctx, line, &dest);
  return append_line(ctx, line);
}

// Must run before any line is added or the file is mailed, since both take this semaphore.
QmRc CxeAcctInit(CxeCtx* ctx) { return CxeSemCreate(&ctx->state->threads.acctSem); }

// Call it only when no thread can still be adding a line or mailing the file.
QmRc CxeAcctQuit(CxeCtx* ctx) {
  CxeSemDestroy(&ctx->state->threads.acctSem);
  return 0;
}

QmRc CxeSendAcctFile(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (!s->config.accountingOn) return 0;
  // Kept through the mailing and the delete, so adding a line waits until the whole mailing is
  // over.
  CxeSemGuard hold(s->threads.acctSem);
  const char* path = s->paths.acctPath;
  if (!path) return CXE_OUT_OF_MEMORY;
  QmioFile file{};
  // 0x8209 is treated as a missing file, which means nothing to send and not an error; the delete
  // at the end treats it the same way.
  if (QmRc rc = QmioOpen(path, 0x202, &file)) return rc == 0x8209 ? QmRc{0} : rc;
  uint32_t size = 0;
  const QmRc size_rc = QmioSize(&file, &size);
  (void)QmioClose(&file);  // opened only to learn the size
  // Checked only after the close, so a failed size query doesn't leave the file open.
  if (size_rc) return size_rc;
  if (size == 0) return 0;

  bool any = false;
  if (QmlstList* list = s->config.adminList) {
    // The walk goes on after a match because each item it fetches has to be released. The next
    // item is fetched before the current one is let go, since the step needs the current one.
    for (void* p = QmlstFirst(list); p;) {
      any = any || static_cast<const CxeAdminItem*>(p)->level == 2;
      void* next = QmlstNext(list, p);
      QmlstRelease(list, p);
      p = next;
    }
  }
  if (any) {
    char text[64] = {0};
    if (s->desc.useProcessId)
      (void)CxeSprintf(std::span<char>(text), cxe_string(s->strings, STR_ACCT_PROCESS_TEXT),
                       s->options.processId);  // a text cut short still says which process
    // Without a process id text, null is passed instead of an empty string.
    const QmRc rc = CxeSendMailFileAll(ctx, 2, cxe_string(s->strings, STR_ACCT_SUBJECT), text[0] ? text : nullptr,
                                       path, CXE_ACCT_ATT_HOST_WORD);
    // Returning before the delete keeps the file, so its lines go out with a later mailing.
    if (rc) return rc;
  }
  // Also reached when no level-2 administrator exists; the file is then removed unsent, so it
  // can't grow without end.
  const QmRc rc = QmioDelete(path);
  return rc == 0x8209 ? QmRc{0} : rc;
}
