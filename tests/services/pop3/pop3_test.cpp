// The POP3 server's list, update and streaming in process, over a store
// mailbox of the test's own: numbering and limits, the marks of the three
// delete modes, new sizes, error texts that are never stored, failing
// removals, dot-stuffing and TOP's line limit; the status letters.
#include "services/pop3/pop3.h"

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "inetconv/textstream.h"
#include "services/mailbox/mailbox_host.h"

namespace {

constexpr uint32_t DAY = 86400;

class Pop3Store : public MailboxHost {
 protected:
  void SetUp() override {
    MailboxHost::SetUp();
    ASSERT_EQ(login("PO1", "jsmith"), 0);
  }
  void TearDown() override {
    cxenv_fail_set(nullptr);
    MailboxHost::TearDown();
  }
  // An in-box item dated days_back days ago; its record number.
  uint32_t put(uint32_t days_back) {
    QmfField* rec = nullptr;
    const uint32_t now = static_cast<uint32_t>(CxClockNowUtc());
    EXPECT_EQ(QmfAddFieldNum(&rec, 35, 1, 0, 1, 4), QM_OK);
    EXPECT_EQ(QmfAddFieldNum(&rec, 34, 1, 0, now - days_back * DAY, 4), QM_OK);
    EXPECT_EQ(store_add_member(&rec, 0, false), QM_OK);
    EXPECT_EQ(QmeItemCreate(session(), &rec), QM_OK);
    const uint32_t recno = store_recno_of(rec);
    QmfFreeField(rec);
    return recno;
  }
  // The record numbers listed, message 1 first.
  std::vector<uint32_t> listed(int mode, uint32_t mask, uint32_t limit = 100, uint32_t days = 30,
                               std::vector<MailItem>* items = nullptr) {
    uint32_t n = 0;
    MailItem* list = nullptr;
    EXPECT_EQ(Pop3ListItems(program_.ctx, &n, &list, mode, mask, limit, days), 0);
    std::vector<uint32_t> out;
    for (uint32_t i = 1; i <= n; ++i) out.push_back(list[n - i].recordNumber);
    EXPECT_EQ(list[n].recordNumber, 0u);
    if (items) items->assign(list, list + n);
    _QmmmFree(list);
    return out;
  }
  // Lists, marks the given messages (1-based) with mask, then updates.
  QmRc quit_after_dele(int mode, uint32_t mask, std::vector<uint32_t> messages, uint32_t render_size = 0) {
    uint32_t n = 0;
    MailItem* list = nullptr;
    EXPECT_EQ(Pop3ListItems(program_.ctx, &n, &list, mode, mask, 100, 30), 0);
    for (uint32_t m : messages) list[n - m].popBits |= mask;
    if (render_size) list[n - 1].renderedSize = render_size;
    const QmRc rc = Pop3Update(program_.ctx, list, mode, mask);
    _QmmmFree(list);
    return rc;
  }
};

TEST_F(Pop3Store, NumberingDaysAndLimit) {
  const uint32_t old = put(40), a = put(10), b = put(5), c = put(1);
  EXPECT_EQ(listed(POP3_MARK, 1), (std::vector<uint32_t>{a, b, c}));       // message 1 the oldest
  EXPECT_EQ(listed(POP3_MARK, 1, 2), (std::vector<uint32_t>{b, c}));       // the newest two
  EXPECT_EQ(listed(POP3_MARK, 1, 100, 7), (std::vector<uint32_t>{b, c}));  // the last seven days
  EXPECT_EQ(listed(POP3_MARK, 1, 100, 3), (std::vector<uint32_t>{c}));
  EXPECT_EQ(listed(POP3_MARK, 1, 100, 60), (std::vector<uint32_t>{old, a, b, c}));
}

TEST_F(Pop3Store, MarksOfTheThreeModes) {
  const uint32_t a = put(3), b = put(2), c = put(1);
  // Mark only, bit 3: that client no longer lists it, another bit still does.
  ASSERT_EQ(quit_after_dele(POP3_MARK, 1U << 3, {2}), 0);
  EXPECT_EQ(listed(POP3_MARK, 1U << 3), (std::vector<uint32_t>{a, c}));
  std::vector<MailItem> items;
  EXPECT_EQ(listed(POP3_MARK, 1U << 2, 100, 30, &items), (std::vector<uint32_t>{a, b, c}));
  EXPECT_EQ(items[1].popBits, 1U << 3);
  // Remove: out of the in-box, into the trash.
  ASSERT_EQ(quit_after_dele(POP3_REMOVE, 1, {1}), 0);
  EXPECT_EQ(listed(POP3_MARK, 1U << 2), (std::vector<uint32_t>{b, c}));
  QmfRecordList* trash = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(QmfReadDeleted(session(), 0, nullptr, &trash, &n), QM_OK);
  EXPECT_EQ(store_numbers(trash), (std::vector<uint32_t>{a}));
  QmfFreeRecord(trash);
  // Purge: gone, and not in the trash either.
  ASSERT_EQ(quit_after_dele(POP3_PURGE, 1, {2}), 0);
  EXPECT_EQ(listed(POP3_MARK, 1U << 2), (std::vector<uint32_t>{b}));
  ASSERT_EQ(QmfReadDeleted(session(), 0, nullptr, &trash, &n), QM_OK);
  EXPECT_EQ(store_numbers(trash), (std::vector<uint32_t>{a}));
  QmfFreeRecord(trash);
}

TEST_F(Pop3Store, SizesAreStoredAndAMarkKeepsAStoredSize) {
  put(2);
  ASSERT_EQ(quit_after_dele(POP3_MARK, 1, {}, 4321), 0);  // message 1 rendered at 4321 bytes
  std::vector<MailItem> items;
  listed(POP3_MARK, 1, 100, 30, &items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].storedSize, 4321u);
  ASSERT_EQ(quit_after_dele(POP3_MARK, 2, {1}), 0);  // marked without a rendering
  listed(POP3_MARK, 4, 100, 30, &items);
  EXPECT_EQ(items[0].storedSize, 4321u);
  EXPECT_EQ(items[0].popBits, 2u);
}

TEST_F(Pop3Store, AnErrorTextIsNeverRemovedOrStored) {
  const uint32_t a = put(2);
  uint32_t n = 0;
  MailItem* list = nullptr;
  ASSERT_EQ(Pop3ListItems(program_.ctx, &n, &list, POP3_REMOVE, 1, 100, 30), 0);
  MailServiceCounters counters{};
  cxenv_fail_set("QmeReadWholeItem:1:0x8209");
  ASSERT_EQ(MailItemRender(program_.ctx, &list[0], &counters), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(list[0].errorText, 1u);
  EXPECT_EQ(counters.readFailures.load(), 1u);
  list[0].popBits |= 1;
  EXPECT_EQ(Pop3Update(program_.ctx, list, POP3_REMOVE, 1), 0);
  MailItemRelease(program_.ctx, &list[0]);
  _QmmmFree(list);
  std::vector<MailItem> items;
  EXPECT_EQ(listed(POP3_MARK, 1, 100, 30, &items), (std::vector<uint32_t>{a}));
  EXPECT_EQ(items[0].storedSize, 0u);
  EXPECT_EQ(items[0].popBits, 0u);
}

TEST_F(Pop3Store, AFailingRemovalIsReported) {
  const uint32_t a = put(2), b = put(1);
  cxenv_fail_set("QmeItemRemoveFldr:1:0x8209");
  EXPECT_NE(quit_after_dele(POP3_REMOVE, 1, {1, 2}), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(listed(POP3_MARK, 1), (std::vector<uint32_t>{a, b}));
  cxenv_fail_set("QmeItemModify:1:0x8209");
  EXPECT_NE(quit_after_dele(POP3_MARK, 1, {1}), 0);
}

// What WriteOutMessage sends of a memory text, as the stream's memory block.
std::string streamed(CxeCtx* ctx, const std::string& text, int32_t limit) {
  MailItem item{};
  void* block = nullptr;
  EXPECT_EQ(_QmmemAllocLocked(text.size() + 1, &item.memoryText, &block), 0);
  std::memcpy(block, text.c_str(), text.size() + 1);
  item.renderedSize = static_cast<uint32_t>(text.size());
  OutputStream out{};
  EXPECT_EQ(OutputStreamInit(
                &out, nullptr, [](void*, void*) -> QmRc { return 0; }, nullptr, nullptr),
            0);
  out.current = out.buffer;
  MailServiceCounters counters{};
  EXPECT_EQ(WriteOutMessage(ctx, &item, &out, limit, &counters), 0);
  EXPECT_EQ(counters.retrieved.load(), 1u);
  char* got = nullptr;
  uint32_t length = 0;
  OutputStreamFinish(&out, &got, &length);
  std::string s(got ? got : "", length);
  if (got) _QmmmFree(got);
  _QmmemFree(&item.memoryText);
  return s;
}

TEST_F(Pop3Store, StreamingDotsAndTopLimits) {
  const std::string head = "Subject: x\r\nX-Dot: .\r\n\r\n";
  const std::string body = "one\r\n.\r\n.x\nlast\r\n";
  struct Row {
    int32_t limit;
    std::string want;
  } rows[] = {
      {-1, head + "one\r\n..\r\n..x\nlast\r\n"},
      {0, head},
      {2, head + "one\r\n..\r\n"},
      {9, head + "one\r\n..\r\n..x\nlast\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.limit);
    EXPECT_EQ(streamed(program_.ctx, head + body, r.limit), r.want);
  }
  // A long line goes out whole, and a text without a last line end as it stands.
  const std::string longline = "A: b\r\n\r\n" + std::string(6000, 'z') + "\r\n.end";
  EXPECT_EQ(streamed(program_.ctx, longline, -1), "A: b\r\n\r\n" + std::string(6000, 'z') + "\r\n..end");
}

TEST(Pop3Stat, Letters) {
  int32_t v = 0;
  for (char c = 'A'; c <= 'L'; ++c) EXPECT_EQ(Pop3GetStat(c, &v), 0) << c;
  EXPECT_EQ(Pop3GetStat('A', &v), 0);
  EXPECT_EQ(v, POP3_DEFAULT_SESSIONS);
  EXPECT_EQ(Pop3GetStat('@', &v), -1);
  EXPECT_EQ(Pop3GetStat('M', &v), -1);
}

}  // namespace
