/*
 * Checks a queue of deferred entries stored in a directory: an entry is put with a due time, taken
 * under a lease, and then marked as processed or released for a later retry. A manual clock drives
 * due times and leases, so no test has to wait. Forked children open the same directory to show
 * how leases hold between processes. Holder types close the queue and free the taken blocks.
 */
#include "cxenv1a/qmdst.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/scratch_dir.h"

namespace {

struct Queue {
  QmdstQueue q = nullptr;
  ~Queue() { QmdstDfrClose(q); }
};

// Owns one block returned by the queue. The id is read from the block itself, so fetch it before
// the holder is used for another take.
struct Taken {
  void* block = nullptr;
  uint32_t len = 0;
  ~Taken() { _QmmmFree(block); }
  std::string text() const { return std::string(static_cast<const char*>(block), len); }
  uint64_t id() const { return QmdstDfrEntryId(block); }
};

// Frees the earlier block and clears the pointer first, so a take that finds nothing leaves no
// stale pointer to free again. Freeing a block does not end the lease on its entry.
QmRc take(QmdstQueue q, int64_t now, Taken* t) {
  _QmmmFree(t->block);
  t->block = nullptr;
  return QmdstDfrGet(q, now, 1, &t->block, &t->len);
}

QmRc put(QmdstQueue q, int64_t due, const std::string& s) {
  return QmdstDfrPut(q, due, s.data(), static_cast<uint32_t>(s.size()));
}

class Qmdst : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the queue is opened, so every time in a test counts from the same fixed start.
    CxClockSetManual(1'700'000'000);
    dir_ = scratch_dir();
    ASSERT_EQ(QmdstDfrOpen(&queue_.q, dir_.c_str(), 0), QM_OK);
  }
  // The clock setting is shared by the process, so it is put back for the tests that follow.
  void TearDown() override { CxClockSetReal(); }
  int64_t now() const { return CxClockNowUtc(); }
  std::string dir_;
  Queue queue_;
};

// The re-put of a message's own name before its mark must survive the mark.
TEST_F(Qmdst, MarkRemovesOnlyTheEntryThatWasTaken) {
  ASSERT_EQ(put(queue_.q, now(), "/hold/A"), QM_OK);
  Taken a;
  ASSERT_EQ(take(queue_.q, now(), &a), QM_OK);
  EXPECT_EQ(a.text(), "/hold/A");
  ASSERT_NE(a.id(), 0u);
  // A second put of the same text makes an entry with its own id and does not replace the first.
  ASSERT_EQ(put(queue_.q, now(), "/hold/A"), QM_OK);  // A' with the same path
  EXPECT_EQ(QmdstDfrMarkProcessed(queue_.q, a.id()), QM_OK);
  Taken again;
  ASSERT_EQ(take(queue_.q, now(), &again), QM_OK);
  EXPECT_EQ(again.text(), "/hold/A");
  EXPECT_NE(again.id(), a.id());
  EXPECT_EQ(QmdstDfrMarkProcessed(queue_.q, a.id()), QM_OK);  // repeated mark: nothing
  // Once the lease has run out, the entry is offered again only if it still exists. This shows
  // that neither mark removed it.
  CxClockAdvance(QMDST_LEASE_S);
  Taken after;
  ASSERT_EQ(take(queue_.q, now(), &after), QM_OK);  // A' is still there
  EXPECT_EQ(after.id(), again.id());
  // A copy of the block keeps its identity, as the engine moves it between threads.
  void* copy = _QmmmDup(after.block);
  EXPECT_EQ(QmdstDfrEntryId(copy), after.id());
  _QmmmFree(copy);
  void* other = _QmmmAlloc(40);
  // Zero means that the block did not come from the queue, which is why a taken entry must have
  // another id.
  EXPECT_EQ(QmdstDfrEntryId(other), 0u);
  _QmmmFree(other);
}

TEST_F(Qmdst, InFlightUntilLeaseOrRelease) {
  ASSERT_EQ(put(queue_.q, now() + 60, "later"), QM_OK);
  ASSERT_EQ(put(queue_.q, now(), "first"), QM_OK);
  Taken t;
  ASSERT_EQ(take(queue_.q, now(), &t), QM_OK);
  EXPECT_EQ(t.text(), "first");
  uint64_t first = t.id();
  EXPECT_EQ(take(queue_.q, now(), &t), QM_NOT_FOUND);  // "later" not due, "first" in flight
  CxClockAdvance(60);
  ASSERT_EQ(take(queue_.q, now(), &t), QM_OK);
  EXPECT_EQ(t.text(), "later");
  uint64_t later = t.id();
  // Together with the 60 seconds above, this is one second short of the lease on "first". The
  // lease on "later" began 60 seconds after it and is still running.
  CxClockAdvance(QMDST_LEASE_S - 61);
  EXPECT_EQ(take(queue_.q, now(), &t), QM_NOT_FOUND);  // first's lease has one second left
  CxClockAdvance(1);
  ASSERT_EQ(take(queue_.q, now(), &t), QM_OK);  // lease over: offered again
  EXPECT_EQ(t.id(), first);
  // A release hands the entry back after the retry time.
  ASSERT_EQ(QmdstDfrRelease(queue_.q, later, 60), QM_OK);
  EXPECT_EQ(take(queue_.q, now(), &t), QM_NOT_FOUND);
  CxClockAdvance(60);
  ASSERT_EQ(take(queue_.q, now(), &t), QM_OK);
  EXPECT_EQ(t.id(), later);
  // Releasing an unknown id succeeds, as does repeating a mark.
  EXPECT_EQ(QmdstDfrRelease(queue_.q, 987654, 60), QM_OK);  // gone: nothing to do
}

TEST_F(Qmdst, EntriesSurviveReopenAndLimitsAreKept) {
  std::string big(QMDST_ENTRY_MAX, 'x');
  EXPECT_EQ(put(queue_.q, now(), big), QM_OK);
  // One byte over the limit is refused, and an empty entry gives the same code.
  EXPECT_EQ(put(queue_.q, now(), big + "x"), QM_IO_ERROR);
  EXPECT_EQ(QmdstDfrPut(queue_.q, now(), "", 0), QM_IO_ERROR);
  QmdstDfrClose(queue_.q);
  // Cleared so that the holder cannot close the old handle a second time if the reopening fails.
  queue_.q = nullptr;
  ASSERT_EQ(QmdstDfrOpen(&queue_.q, dir_.c_str(), 0), QM_OK);
  Taken t;
  ASSERT_EQ(take(queue_.q, now(), &t), QM_OK);
  EXPECT_EQ(t.len, QMDST_ENTRY_MAX);
  // Null handles, a missing directory and a damaged store are refused.
  EXPECT_EQ(QmdstDfrPut(nullptr, 0, "a", 1), QM_NO_MEMORY);
  QmdstQueue none = nullptr;
  EXPECT_EQ(QmdstDfrOpen(&none, (dir_ + "/missing").c_str(), 0), QM_NOT_FOUND);
  std::string bad = scratch_dir();
  // The temporary stream closes at the end of this statement, so the damaged file is complete
  // before the open.
  std::ofstream(bad + "/cxdfrq.db") << std::string(4096, 'z');
  EXPECT_EQ(QmdstDfrOpen(&none, bad.c_str(), 0), QM_DFR_PUT_REFUSED);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Qmdst, LeasesOfAGoneProcessAreClearedAtOpen) {
  ASSERT_EQ(put(queue_.q, now(), "orphan"), QM_OK);
  pid_t pid = fork();
  if (pid == 0) {
    QmdstQueue q = nullptr;
    void* b = nullptr;
    uint32_t len = 0;
    // The child leaves without closing the queue or marking the entry, so its lease stays behind.
    // The exit status tells the parent whether the take worked.
    _exit(QmdstDfrOpen(&q, dir_.c_str(), 0) == QM_OK && QmdstDfrGet(q, now(), 1, &b, &len) == QM_OK ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_EQ(WEXITSTATUS(st), 0);
  Taken t;
  EXPECT_EQ(take(queue_.q, now(), &t), QM_NOT_FOUND);  // leased by the child
  // The handle that is already open does not clear the lease. A new open does.
  Queue fresh;
  ASSERT_EQ(QmdstDfrOpen(&fresh.q, dir_.c_str(), 0), QM_OK);  // the child is gone
  ASSERT_EQ(take(fresh.q, now(), &t), QM_OK);
  EXPECT_EQ(t.text(), "orphan");
}

TEST_F(Qmdst, TwoProcessesNeverTakeTheSameEntry) {
  constexpr int N = 200;
  for (int i = 0; i < N; ++i) ASSERT_EQ(put(queue_.q, now(), "e" + std::to_string(i)), QM_OK);
  // The children have their own memory after the fork, so they report the ids they took through
  // files.
  std::string out[2] = {dir_ + "/taken0", dir_ + "/taken1"};
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      QmdstQueue q = nullptr;
      if (QmdstDfrOpen(&q, dir_.c_str(), 0) != QM_OK) _exit(2);
      std::ofstream f(out[k]);
      for (;;) {
        void* b = nullptr;
        uint32_t len = 0;
        QmRc rc = QmdstDfrGet(q, now(), 1, &b, &len);
        // Busy means that the other process holds the store for now, so the child tries again. Any
        // other failure ends its loop.
        if (rc == QM_BUSY) continue;
        if (rc != QM_OK) break;
        f << QmdstDfrEntryId(b) << "\n";
        _QmmmFree(b);
      }
      // Closed by hand because _exit runs no destructors and would lose ids still in the buffer.
      f.close();
      QmdstDfrClose(q);
      _exit(0);
    }
  }
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    ASSERT_EQ(WEXITSTATUS(st), 0);
  }
  // Keeps duplicates: 200 ids in all, and again 200 in the set, mean that no entry was lost or
  // taken twice. The manual clock stands still, so no lease can run out during the test.
  std::multiset<uint64_t> all;
  for (const auto& o : out) {
    std::ifstream f(o);
    uint64_t id;
    while (f >> id) all.insert(id);
  }
  EXPECT_EQ(all.size(), size_t(N));
  EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), size_t(N));
}

}  // namespace
