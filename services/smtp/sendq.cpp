// The send queue: the ring, announcements, claims and rescans of "send".
#include "services/smtp/sendq.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "services/smtp/daemon.h"
#include "tolvane_strings.h"

namespace {

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

uint32_t now_seconds() { return static_cast<uint32_t>(CxClockNowUtc()); }

// The daemon runs once per process: so does its set of claimed names.
std::set<std::string>* claimed(SendQueueState*) { return &smtpd_state().claimed; }

// The thresholds of the current slot, shared by an announcement and a rescan.
void apply_thresholds(CxeCtx* ctx, SendQueueState* q) {
  const TimeSlot* slot = q->currentSlot.load();
  if (q->sendState.load() == SENDQ_HOLD && slot) {
    uint32_t age = 0;
    // The tests are strict: a slot with a file count of 10 opens at the 11th queued file. The age
    // is looked at only when neither total has passed its limit.
    if (slot->fileCount < q->queuedFiles || slot->bytes < q->queuedBytes || SendQueueAgeExceeded(q, &age)) {
      q->sendState = SENDQ_SEND_NOW;
      q->queuedFiles = q->queuedBytes = 0;
      if (ctx) (void)CxeLogMsg(ctx, 1, text(ctx, STR_SMTP_SLOT_THRESHOLD_SEND));
    }
  } else if (q->sendState.load() == SENDQ_SEND_NOW) {
    // Mail is flowing already, so the totals are dropped here; a later hold then starts counting
    // from zero.
    q->queuedFiles = q->queuedBytes = 0;
  }
}

// Entries [read, read + count) in order, into positions 0.. of the block.
void make_linear(SendQueueRing* r) {
  // With the read index at 0 the entries already lie in order, so only the write index is
  // recomputed; the capacity test keeps the modulus from dividing by zero.
  if (r->read == 0 || r->count == 0) {
    r->read = 0;
    r->write = r->capacity ? static_cast<int32_t>(static_cast<uint32_t>(r->count) % r->capacity) : 0;
    return;
  }
  // Rotating the whole block also joins a wrapped ring: with capacity 4, read 3 and count 2, the
  // entries at 3 and 0 land at 0 and 1, and write becomes 2.
  std::rotate(r->entries, r->entries + r->read, r->entries + r->capacity);
  r->read = 0;
  r->write = static_cast<int32_t>(static_cast<uint32_t>(r->count) % r->capacity);
}

bool by_time(const SendQueueEntry& a, const SendQueueEntry& b) { return SendQueueCompareTime(&a, &b) < 0; }

}  // namespace

// Overwrites the lock, ring and slot pointers without freeing them, so a queue that was started
// must go through SendQueueFree first.
void sendq_clear(SendQueueState* q) {
  q->useDialUp = 0;
  q->linkState = 0;
  q->idleSince = 0;
  q->lastDialTime = q->lastFailedDial = 0;
  q->dialUser[0] = q->dialPassword[0] = q->etrnHost[0] = q->etrnQueue[0] = 0;
  for (void*& e : q->dialEntries) e = nullptr;
  q->queueLock = nullptr;
  q->ring = SendQueueRing{};
  q->holdActive = 0;
  q->sendState = 0;
  q->queuedFiles = q->queuedBytes = 0;
  q->currentSlot = nullptr;
  q->slotChain = nullptr;
  q->slotMemory = nullptr;
  q->sendDirectory[0] = 0;
  q->rasConnection = 0;
}

QmRc SendQueueInit(CxeCtx* ctx, uint32_t initial, uint32_t maximum, uint32_t step) {
  AgentRecord* a = agent_record(ctx);
  if (!a) return QM_NO_MEMORY;
  SendQueueState* q = &a->sendQueue;
  if (maximum == 0 || maximum > 65536) maximum = 65536;
  if (initial == 0 || initial > maximum) initial = 32;
  // The fallback of 32 can itself exceed a small maximum: initial 50 with maximum 20 becomes 32,
  // then 20.
  if (initial > maximum) initial = maximum;
  if (step == 0) step = 32;
  if (q->useDialUp) {
    // No dial library on this platform.
    q->useDialUp = 0;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_DIAL_LIBRARY_MISSING));
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_DIAL_OFF));
    return 1;
  }
  {
    // Held exclusively because SendQueueAdd tests queueLock under the shared side of this mutex.
    std::unique_lock<std::shared_mutex> life(smtpd_state().queueLife);
    if (QmRc rc = CxeSemCreate(&q->queueLock)) return rc;
  }
  SendQueueRing& r = q->ring;
  r = SendQueueRing{};
  r.initial = initial;
  r.maximum = maximum;
  r.step = step;
  void* block = nullptr;
  if (_QmmemCallocLocked(initial * sizeof(SendQueueEntry), &r.memory, &block)) {
    std::unique_lock<std::shared_mutex> life(smtpd_state().queueLife);
    CxeSemDestroy(&q->queueLock);
    return QM_NO_MEMORY;
  }
  r.entries = static_cast<SendQueueEntry*>(block);
  r.capacity = initial;
  // Must precede the rescan below, which skips every name still in this set.
  claimed(q)->clear();
  if (QmRc rc = ScheduleLoad(ctx)) {
    // SendQueueFree takes queueLife exclusively, so this thread must not hold it here.
    SendQueueFree(q);
    return rc;
  }
  // Set before the rescan, because apply_thresholds can open the queue only from the hold state.
  q->sendState = SENDQ_HOLD;
  CxeSemGuard hold(static_cast<CxeSem>(q->queueLock));
  SendQueueRescan(ctx, q, &q->queuedFiles, &q->queuedBytes);
  return 0;
}

// The exclusive lock waits out announcements in progress. SendQueueClaim and sendq_claim_done take
// only the queue lock, which is destroyed here, so no sender may still be using the queue.
void SendQueueFree(SendQueueState* q) {
  std::unique_lock<std::shared_mutex> life(smtpd_state().queueLife);
  _QmmemFree(&q->ring.memory);
  q->ring.entries = nullptr;
  q->ring.capacity = 0;
  q->ring.count = q->ring.read = q->ring.write = 0;
  schedule_free(q);
  claimed(q)->clear();
  CxeSemDestroy(&q->queueLock);
}

QmRc SendQueueAdd(CxeCtx* ctx, const SendQueueEntry* entry) {
  AgentRecord* a = ctx ? agent_record(ctx) : nullptr;
  if (!a) return QM_NO_MEMORY;
  SendQueueState* q = &a->sendQueue;
  // Stopped (or between a re-configuration's stop and start): the next
  // start's rescan finds the file.
  std::shared_lock<std::shared_mutex> life(smtpd_state().queueLife);
  if (!smtpd_state().running.load() || !q->queueLock) return 0;
  // The shared lifetime lock stays held to the end of the call, so SendQueueFree cannot destroy
  // this lock while it is in use.
  CxeSemGuard hold(static_cast<CxeSem>(q->queueLock));
  // A refused entry is not an error for the announcer: its file is still in the send directory,
  // and the flag makes SendQueueTake look there once the ring is empty.
  if (SendQueuePut(&q->ring, entry)) q->ring.rescan = 1;
  ++q->queuedFiles;
  q->queuedBytes += entry->size;
  apply_thresholds(ctx, q);
  return 0;
}

int32_t sendq_count(SendQueueState* q) {
  if (!q->queueLock) return 0;
  CxeSemGuard hold(static_cast<CxeSem>(q->queueLock));
  // Held mail is no backlog: senders started for it would end at once, turn
  // after turn.
  if (q->holdActive.load() && q->sendState.load() != SENDQ_SEND_NOW) return 0;
  return q->ring.count;
}

QmRc SendQueuePut(SendQueueRing* r, const SendQueueEntry* entry) {
  if (!r->entries) return SENDQ_NO_RING;
  // Once one file has been left out, later ones are refused too, or they would be handed out ahead
  // of it. The rescan clears the flag and sorts everything by time.
  if (r->rescan) return SENDQ_REFUSED;
  if (r->count > 0 && static_cast<uint32_t>(r->count) == r->capacity) {
    const QmRc rc = SendQueueGrow(r);
    if (rc == QM_NO_MEMORY) return QM_NO_MEMORY;
    if (rc) {
      r->rescan = 1;
      return SENDQ_REFUSED;
    }
  }
  r->entries[r->write] = *entry;
  r->entries[r->write].name[sizeof entry->name - 1] = 0;
  // The first entry in an empty ring starts the age clock at the moment of queueing, not at the
  // file's own time; a rescan replaces this with the file time.
  if (r->count++ == 0) r->oldest = now_seconds();
  r->write = static_cast<int32_t>((static_cast<uint32_t>(r->write) + 1) % r->capacity);
  return 0;
}

QmRc SendQueueGrow(SendQueueRing* r) {
  if (!r->entries) return SENDQ_NO_RING;
  if (r->capacity >= r->maximum) return SENDQ_CANNOT_GROW;
  const uint32_t old_cap = r->capacity;
  // The last step may be shorter: capacity 96, step 32 and maximum 100 give 100.
  const uint32_t new_cap = std::min(r->maximum, old_cap + r->step);
  if (_QmmemRealloc(&r->memory, static_cast<size_t>(new_cap) * sizeof(SendQueueEntry))) {
    // Lowering the maximum stops further attempts: the next put into a full ring gets
    // SENDQ_CANNOT_GROW and asks for a rescan instead.
    r->maximum = old_cap;  // nothing is lost: the ring stays as it was
    return QM_NO_MEMORY;
  }
  r->entries = static_cast<SendQueueEntry*>(r->memory);
  const uint32_t delta = new_cap - old_cap;
  // A full ring has read equal to write, so its entries run past the old end. Growing from 4 to 6
  // with both at 2 moves entries 2 and 3 to 4 and 5 and sets read to 4; write stays at 2, where
  // the gap now begins.
  if (r->count > 0 && static_cast<uint32_t>(r->read) >= static_cast<uint32_t>(r->write)) {
    // The entries from the read index to the old end move to the new end.
    std::memmove(r->entries + r->read + delta, r->entries + r->read,
                 (old_cap - static_cast<uint32_t>(r->read)) * sizeof(SendQueueEntry));
    std::memset(static_cast<void*>(r->entries + r->read), 0, delta * sizeof(SendQueueEntry));
    r->read += static_cast<int32_t>(delta);
  } else {
    std::memset(static_cast<void*>(r->entries + old_cap), 0, delta * sizeof(SendQueueEntry));
  }
  r->capacity = new_cap;
  return 0;
}

QmRc SendQueueTake(CxeCtx* ctx, SendQueueState* q, SendQueueEntry* entry_r) {
  SendQueueRing* r = &q->ring;
  if (!r->entries) return SENDQ_NO_RING;
  if (r->count == 0) {
    if (!r->rescan) {
      // Shrinking is possible only while the ring is empty, as it would cut off entries otherwise.
      // If it fails, the larger block simply stays in use.
      if (r->capacity > r->initial &&
          _QmmemRealloc(&r->memory, static_cast<size_t>(r->initial) * sizeof(SendQueueEntry)) == 0) {
        r->entries = static_cast<SendQueueEntry*>(r->memory);
        r->capacity = r->initial;
      }
      // The old indexes could lie beyond the reduced capacity.
      r->read = r->write = 0;
      return SENDQ_NOTHING;
    }
    SendQueueRescan(ctx, q, &q->queuedFiles, &q->queuedBytes);
    if (r->count == 0) return SENDQ_NOTHING;
  }
  *entry_r = r->entries[r->read];
  r->entries[r->read] = SendQueueEntry{};
  --r->count;
  r->read = static_cast<int32_t>((static_cast<uint32_t>(r->read) + 1) % r->capacity);
  q->idleSince = 0;
  return 0;
}

void SendQueueRescan(CxeCtx* ctx, SendQueueState* q, uint32_t* files, uint32_t* bytes) {
  SendQueueRing* r = &q->ring;
  if (!r->entries) return;
  std::memset(static_cast<void*>(r->entries), 0, r->capacity * sizeof(SendQueueEntry));
  r->read = r->write = r->count = 0;
  // Cleared before the directory walk, since SendQueuePut refuses everything while the flag is
  // set.
  r->rescan = 0;
  bool full = false;
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(q->sendDirectory, QMIO_FIND_FILES, &find); rc == 0;
       rc = QmioFileFindNext(&find)) {
    const QmioFindEntry& f = find.entry;
    // The length test leaves room for the terminator, which comes from the zeroed entry because
    // the copy below takes only the characters.
    if ((f.name[0] != 's' && f.name[0] != 'S') || std::strlen(f.name) >= sizeof(SendQueueEntry{}.name)) continue;
    // A name a sender holds is not queued again: it would be sent twice.
    if (claimed(q)->count(f.name)) continue;
    SendQueueEntry e{};
    std::memcpy(e.name, f.name, std::strlen(f.name));
    e.size = static_cast<uint32_t>(std::min<uint64_t>(f.size, UINT32_MAX));
    e.time = static_cast<uint32_t>(f.mtime);
    ++*files;
    *bytes += e.size;
    if (!full) {
      const QmRc put = SendQueuePut(r, &e);
      if (put == 0) continue;
      // The ring is as large as it gets: keep the oldest files from here on.
      full = true;
      make_linear(r);
      // SendQueueInsertByTime needs a linear block sorted oldest first. The entry just refused
      // then goes through it as well and competes for a place.
      std::sort(r->entries, r->entries + r->count, by_time);
      // Files that find no place stay in the directory; the flag brings them in after the ring has
      // drained. A put that failed for lack of memory has not set it.
      r->rescan = 1;
    }
    SendQueueInsertByTime(r, &e);
  }
  (void)QmioFileFindClose(&find);  // always 0
  make_linear(r);
  // Needed when the ring never filled, as its entries are then in directory order; files with
  // equal times keep that order.
  std::stable_sort(r->entries, r->entries + r->count, by_time);
  if (r->count > 0) r->oldest = r->entries[0].time;
  apply_thresholds(ctx, q);
}

void SendQueueInsertByTime(SendQueueRing* r, const SendQueueEntry* entry) {
  // The ring is linear and sorted here; the newest is last.
  if (r->count == 0) return;
  int32_t i = r->count - 1;
  // An entry no older than the newest one is left out. Otherwise it replaces the newest and moves
  // forward: 15 into 10, 20, 30 gives 10, 15, 20.
  if (SendQueueCompareTime(entry, &r->entries[i]) >= 0) return;
  r->entries[i] = *entry;
  while (i > 0 && SendQueueCompareTime(&r->entries[i], &r->entries[i - 1]) < 0) {
    std::swap(r->entries[i], r->entries[i - 1]);
    --i;
  }
}

int64_t SendQueueCompareTime(const SendQueueEntry* a, const SendQueueEntry* b) {
  // Widened before subtracting, so that 5 minus 10 is -5 and does not wrap to a large unsigned
  // value.
  return static_cast<int64_t>(a->time) - static_cast<int64_t>(b->time);
}

int SendQueueAgeExceeded(SendQueueState* q, uint32_t* age_r) {
  const TimeSlot* slot = q->currentSlot.load();
  if (!slot || q->ring.count == 0) return 0;
  const uint32_t now = now_seconds();
  // The sum is taken in 64 bits so a large age limit cannot wrap. With oldest 1000 and a limit of
  // 600, time 1600 is not yet over but 1601 is, with an age of 601.
  if (static_cast<uint64_t>(q->ring.oldest) + slot->ageSeconds >= now) return 0;
  if (age_r) *age_r = now - q->ring.oldest;
  return 1;
}

QmRc SendQueueClaim(CxeCtx* ctx, char* name_r, QmioFile* file_r) {
  AgentRecord* a = agent_record(ctx);
  if (!a) return QM_NO_MEMORY;
  SendQueueState* q = &a->sendQueue;
  if (!q->queueLock) return SENDQ_NOTHING;
  CxeSemGuard hold(static_cast<CxeSem>(q->queueLock));
  // The slot is brought up to date before the hold test, so a claim follows the current minute's
  // rules.
  ScheduleSelectSlot(q);
  if (q->holdActive.load() && q->sendState.load() != SENDQ_SEND_NOW) return SENDQ_NOTHING;
  for (;;) {
    SendQueueEntry e{};
    if (QmRc rc = SendQueueTake(ctx, q, &e)) return rc;
    char path[QMIO_PATH_MAX];
    QmRc rc = QmioPathModify(path, q->sendDirectory, nullptr, e.name);
    if (!rc) rc = QmioOpen(path, SENDQ_OPEN_READ, file_r);
    if (rc == QM_NOT_FOUND) continue;  // gone: put back it would end every sender that takes it
    if (!rc && q->useDialUp) {
      rc = DialUp(ctx);
      if (rc) (void)QmioClose(file_r);  // read-only: nothing to lose
    }
    // SendQueueTake has just freed a place, so the put needs no growth. The entry goes in behind
    // the others, which are tried before it comes round again.
    if (rc) {
      (void)SendQueuePut(&q->ring, &e);  // refused: the rescan flag brings it back
      return rc;
    }
    std::memcpy(name_r, e.name, sizeof e.name);
    // Done under the same lock as the take, so no rescan can run in between and queue the name a
    // second time. It stays in the set until sendq_claim_done removes it.
    claimed(q)->insert(e.name);
    return 0;
  }
}

void sendq_claim_done(CxeCtx* ctx, const char* name) {
  AgentRecord* a = agent_record(ctx);
  if (!a || !a->sendQueue.queueLock) return;
  CxeSemGuard hold(static_cast<CxeSem>(a->sendQueue.queueLock));
  // Call this only after the file has left the directory, or a rescan would queue it again.
  claimed(&a->sendQueue)->erase(name);
}

void SendQueueSlotCheck(CxeCtx* ctx) {
  AgentRecord* a = agent_record(ctx);
  if (!a || !a->sendQueue.queueLock) return;
  SendQueueState* q = &a->sendQueue;
  CxeSemGuard hold(static_cast<CxeSem>(q->queueLock));
  ScheduleSelectSlot(q);
  uint32_t age = 0;
  if (q->holdActive.load() && q->sendState.load() == SENDQ_HOLD && SendQueueAgeExceeded(q, &age)) {
    (void)CxeLogMsg(ctx, 1, text(ctx, STR_SMTP_SLOT_AGE_SEND), static_cast<int32_t>(age));
    // The totals are left alone here; the next apply_thresholds call sees this state and zeroes
    // them.
    q->sendState = SENDQ_SEND_NOW;
  }
}
