// The message list of a POP3 session and the update at QUIT.
#include <cstring>
#include <vector>

#include "cxenv1a/qmdate.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "inetconv/agent.h"
#include "services/pop3/pop3.h"

namespace {

constexpr uint32_t DAY_SECONDS = 86400;
// 365 days of 86400 seconds.
constexpr uint32_t YEAR_AHEAD = 31536000;
constexpr uint16_t F_ITEM_KIND = 35;
constexpr uint8_t OP_ANY_BITS = 20;
constexpr uint8_t CHANGE_REPLACE = 0;

QmeLoginSession* session_of(CxeCtx* ctx) {
  return static_cast<QmeLoginSession*>(agent_thread(ctx)->mailbox.session);
}

// Field 740 = {POP bits; size} of one item. A mark of an item never rendered
// in this session keeps the size an earlier session stored.
QmRc store_pop_data(QmeLoginSession* ls, const MailItem& e) {
  // Works on a copy so that the size fallback does not alter the session's entry. With stored size
  // 1200 and nothing rendered, 1200 is written back beside the new bits instead of 0.
  MailItem value = e;
  if (!value.renderedSize) value.renderedSize = e.storedSize;
  QmHandle block = nullptr;
  if (QmRc rc = MailItemPutPopData(&block, &value)) return rc;
  QmfField* changes = nullptr;
  QmRc rc = QmfAddFieldCopy(&changes, MAIL_FLD_POP_DATA, 8, CHANGE_REPLACE, 0, block);
  _QmmemFree(&block);
  QmfRecordEntry targets[2] = {{QME_TARGET_ITEM, 0, 0, e.recordNumber, nullptr, {}}, {}};
  if (rc == 0) rc = QmeItemModify(ls, targets, changes);
  QmfFreeField(changes);
  return rc;
}

}  // namespace

// Both results are cleared first and set only at the end, so every failure leaves a null list and
// a count of 0.
QmRc Pop3ListItems(CxeCtx* ctx, uint32_t* count_r, MailItem** list_r, int mode, uint32_t mask, uint32_t limit,
                   uint32_t days) {
  *count_r = 0;
  *list_r = nullptr;
  const uint32_t now = QmdateGetGMT(nullptr);
  // The product is taken in 64 bits because 50000 days already make 4320000000 seconds, more than
  // 32 bits hold. A span reaching back past time zero starts at 0, and the upper end stops at
  // UINT32_MAX instead of wrapping.
  const uint64_t back = static_cast<uint64_t>(days) * DAY_SECONDS;
  const uint32_t from = back < now ? static_cast<uint32_t>(now - back) : 0;
  const uint32_t to = now > UINT32_MAX - YEAR_AHEAD ? UINT32_MAX : now + YEAR_AHEAD;
  QmfField* asked = nullptr;
  QmfField* filter = nullptr;
  QmRc rc = QmfAddFieldNum(&asked, MAIL_FLD_POP_DATA, 0, 0, 0);
  if (rc == 0) rc = QmfAddFieldNum(&filter, F_ITEM_KIND, OP_ANY_BITS, 0, 1, 4);
  QmfRecordList* read = nullptr;
  uint32_t n = 0;
  if (rc == 0) rc = QmfReadCalendar(session_of(ctx), from, to, 1, asked, filter, &read, &n);
  QmfFreeField(asked);
  QmfFreeField(filter);
  if (rc) return rc;
  // Room for the full limit plus the closing zero entry, whatever the number of items read.
  auto* items = static_cast<MailItem*>(_QmmmAllocLocked((static_cast<size_t>(limit) + 1) * sizeof(MailItem)));
  if (!items) {
    QmfFreeRecord(read);
    return QM_NO_MEMORY;
  }
  uint32_t taken = 0;
  // Walks the records from the last to the first, so with 5 read and a limit of 3 the list takes
  // indexes 4, 3 and 2. Items left out below do not use up the limit.
  for (uint32_t i = read ? n : 0; i > 0 && taken < limit; --i) {
    const QmfRecordEntry& r = read[i - 1];
    MailItem e{};
    if (const QmfField* f = QmfLocateField(MAIL_FLD_POP_DATA, r.rec))
      (void)MailItemGetPopData(f, &e);  // a bad value reads as none
    if (mode == POP3_MARK && (e.popBits & mask)) continue;
    e.recordNumber = r.recno;
    items[taken++] = e;
  }
  items[taken] = MailItem{};
  QmfFreeRecord(read);
  *count_r = taken;
  *list_r = items;
  return 0;
}

// Sizes and bits are written item by item, while removals are gathered and sent in one call
// afterwards. A failure does not stop the later steps; the first one is kept as the result.
QmRc Pop3Update(CxeCtx* ctx, MailItem* list, int mode, uint32_t mask) {
  QmeLoginSession* ls = session_of(ctx);
  std::vector<uint32_t> removal;
  QmRc first = 0;
  for (MailItem* e = list; e && e->recordNumber; ++e) {
    if (e->errorText) continue;  // nobody has read it: never stored, removed or marked
    const bool marked = (e->popBits & mask) != 0;
    // An unmarked item is written only for a new size: stored 0 and rendered 1200 is written,
    // stored 1200 and rendered 1200 is not.
    if (!marked && (e->renderedSize == 0 || e->renderedSize == e->storedSize)) continue;
    // Outside mark mode a marked item is about to leave the mailbox, so its field 740 is not
    // written.
    if (marked && mode != POP3_MARK) {
      removal.push_back(e->recordNumber);
      continue;
    }
    if (QmRc rc = store_pop_data(ls, *e); rc && !first) first = rc;
  }
  if (removal.empty()) return first;
  MailItemForgetKept(ctx, removal.data(), removal.size());
  QmfRecordList* targets = QmfAllocRecordList(removal.size());
  if (!targets) return first ? first : QmRc{QM_NO_MEMORY};
  for (size_t i = 0; i < removal.size(); ++i) targets[i] = {QME_TARGET_ITEM, 0, 0, removal[i], nullptr, {}};
  const QmRc rc =
      mode == POP3_PURGE ? QmeItemPurgeFldr(ls, targets, nullptr) : QmeItemRemoveFldr(ls, targets, nullptr);
  QmfFreeRecord(targets);
  return first ? first : rc;
}
