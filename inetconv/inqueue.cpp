// The inbound queue over "receive" and the inbound pass with its workers.
#include "inetconv/inqueue.h"

#include <cctype>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/received.h"
#include "inetconv/results.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpRecv";
constexpr uint16_t OPEN_READ = 0x102;
constexpr uint32_t WORKER_STACK = 0x7FFF;
constexpr uint32_t PATH_BLOCK = 240;

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

const char* name_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool in_progress(InboundQueue* q, const char* item) {
  uint32_t at = 0;
  CxeSemGuard hold(static_cast<CxeSem>(q->lock));
  return QmarrFind(&q->inProgress, item, &at) == 0;
}

QmRc inbound_worker(CxeCtx* ctx, void* object, uint32_t);

// The host message of a receive file is held back beside it until the
// receive file is gone, then moved into the host's queue: a process killed
// in between leaves either the receive file (converted again, its held
// message dropped) or the held message alone (queued at the next start),
// never both queued and convertible.
constexpr const char* HELD_SUFFIX = ".hm";

bool held_path_of(const char* path, char* held_r) {
  const size_t len = std::strlen(path);
  if (len + std::strlen(HELD_SUFFIX) >= QMIO_PATH_MAX) return false;
  std::memcpy(held_r, path, len);
  std::strcpy(held_r + len, HELD_SUFFIX);
  return true;
}

void queue_held_message(CxeCtx* ctx, const char* path, const char* held) {
  if (QmioExist(held) != 0) return;  // nothing held: no host recipient
  if (QmioExist(path) == 0) {
    (void)QmioDelete(held);  // the receive file stays and is converted again
    return;
  }
  char dir[QMIO_PATH_MAX];
  std::strcpy(dir, path);
  if (char* slash = std::strrchr(dir, '/')) *slash = 0;
  // The receive file's end must be on disk before the message is queued.
  if (QmioSyncDir(dir) == 0) (void)CxeQueueHeldMsgFile(ctx, held);  // failure: queued at the next start
}

}  // namespace

bool inbound_name_qualifies(const char* name) {
  if (std::strlen(name) != INBOUND_NAME_LENGTH) return false;
  for (size_t i = 0; i < INBOUND_NAME_LENGTH; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) && name[i] != '.') return false;
  return true;
}

QmRc InboundQueueCompare(void*, const void* a, const void* b) {
  static constexpr int ORDER[] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11};
  const auto* x = static_cast<const signed char*>(a);
  const auto* y = static_cast<const signed char*>(b);
  for (int i : ORDER) {
    if (x[i] < y[i]) return QM_CMP_LESS;
    if (x[i] > y[i]) return QM_CMP_GREATER;
  }
  return QM_CMP_EQUAL;
}

QmRc InboundQueueOpen(InboundQueue* q, const char* receive_dir) {
  *q = InboundQueue{};
  if (QmRc rc = QmioPathCopy(q->receiveDir, receive_dir)) return rc;
  if (QmRc rc = CxeSemCreate(&q->lock)) return rc;
  for (QmarrArray* a : {&q->pending, &q->inProgress}) {
    const QmRc rc =
        QmarrArrayCreate(a, INBOUND_NAME_LENGTH, nullptr, InboundQueueCompare, InboundQueueCompare, nullptr);
    if (rc && rc != QM_ARRAY_CREATED) {
      (void)InboundQueueClose(q);  // always 0
      return rc;
    }
  }
  return 0;
}

QmRc InboundQueueClose(InboundQueue* q) {
  CxeSemDestroy(&q->lock);
  QmarrFree(&q->pending);
  QmarrFree(&q->inProgress);
  return 0;
}

int32_t InboundQueueScan(InboundQueue* q) {
  if (QmarrCount(&q->pending)) return 0;
  int32_t seen = 0;
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(q->receiveDir, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    const char* name = find.entry.name;
    if (!inbound_name_qualifies(name)) continue;
    ++seen;
    // A name a worker holds (or one that could not be opened) is not taken
    // again: 100 such names would otherwise fill every refill.
    if (in_progress(q, name)) continue;
    const QmRc put = QmarrInsert(&q->pending, QMARR_SORTED, name);
    if (put && put != QM_DUPLICATE) {
      (void)QmioFileFindClose(&find);  // always 0
      return -2;
    }
    if (QmarrCount(&q->pending) > INBOUND_PENDING_MAX && QmarrDelete(&q->pending, QmarrCount(&q->pending) - 1)) {
      (void)QmioFileFindClose(&find);  // always 0
      return -2;
    }
  }
  (void)QmioFileFindClose(&find);  // always 0
  return seen;
}

int32_t InboundQueueTake(InboundQueue* q, char* path_r) {
  while (QmarrCount(&q->pending)) {
    char item[INBOUND_NAME_LENGTH + 1] = {};
    if (QmarrGet(&q->pending, 0, item) || QmarrDelete(&q->pending, 0)) return -2;
    item[INBOUND_NAME_LENGTH] = 0;
    if (QmioPathModify(path_r, q->receiveDir, nullptr, item)) return -2;
    CxeSemGuard hold(static_cast<CxeSem>(q->lock));
    uint32_t at = 0;
    if (QmarrFind(&q->inProgress, item, &at) == 0) continue;
    return QmarrInsert(&q->inProgress, QMARR_SORTED, item) ? -2 : 0;
  }
  return -1;
}

int32_t InboundQueueDone(InboundQueue* q, const char* path) {
  const char* name = name_of(path);
  CxeSemGuard hold(static_cast<CxeSem>(q->lock));
  if (!QmarrCount(&q->inProgress)) return -1;
  uint32_t at = 0;
  if (std::strlen(name) == INBOUND_NAME_LENGTH && QmarrFind(&q->inProgress, name, &at) == 0)
    (void)QmarrDelete(&q->inProgress, at);  // found just now: cannot fail
  return 0;
}

QmRc CxConvToQmm(CxeCtx* ctx) {
  CxeTraceEnter(ctx, TAG, "CxConvToQmm");
  (void)CxePulse(ctx);
  (void)checkForSentFiles(ctx);  // its own trouble is its own
  InboundQueue* q = agent_record(ctx)->inboundQueue;
  QmRc rc = CX_NO_FILES;
  char path[QMIO_PATH_MAX];
  // Without a queue (its failure was logged at start) there is nothing to
  // do: a logged failure on every pass would flood the log.
  if (q) {
    int32_t taken = InboundQueueTake(q, path);
    if (taken == -1) {
      (void)InboundQueueScan(q);  // what it found is taken next
      taken = InboundQueueTake(q, path);
    }
    rc = taken ? CX_NO_FILES : 0;
  }
  if (rc == 0) {
    auto* block = static_cast<char*>(_QmmmAllocLocked(PATH_BLOCK));
    if (!block) {
      rc = QM_NO_MEMORY;
    } else {
      std::memcpy(block, path, PATH_BLOCK);
      rc = CxeThrdStart(ctx, inbound_worker, block, 0, CXE_KIND_INBOUND, WORKER_STACK);
      if (rc) _QmmmFree(block);
    }
    if (rc) {
      // The next pass tries the file again.
      (void)InboundQueueDone(q, path);  // the name was just taken
      (void)CxeLogMsg(ctx, 3, text(ctx, STR_INBOUND_PASS_FAILED), rc);
      rc = 0;
    }
  }
  CxeTraceExit(ctx, TAG, "CxConvToQmm", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

namespace {

QmRc inbound_worker(CxeCtx* ctx, void* object, uint32_t) {
  ctx->clockStamp = CxClockNowMs();
  auto* path = static_cast<char*>(object);
  InboundQueue* q = agent_record(ctx)->inboundQueue;
  AgentThreadBlock* t = agent_thread(ctx);
  QmioFile f{};
  QmRc rc = _QmioOpen(path, OPEN_READ, &f, 0);
  if (rc) {
    // Its name stays in progress: it is not taken again in this process.
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_RECEIVE_FILE_STAYS), name_of(path), rc);
  } else {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_RECEIVE_FILE_TAKEN), name_of(path));
    _QmmemFree(&t->noticeText);
    ctx->msg = CxeCurrentMsg{};
    t->relayRefused = 0;
    uint32_t size = 0;
    (void)QmioSize(&f, &size);  // a size it cannot tell counts as 0
    t->receivedSize = size;
    char held[QMIO_PATH_MAX];
    const bool holding = held_path_of(path, held);
    if (holding) ctx->heldMsgPath = held;
    rc = ProcessSmtpFile(ctx, &f);
    ctx->heldMsgPath = nullptr;
    CxeCountAdd(ctx, CXE_EVT_BYTES_IN, size);
    (void)QmioClose(&f);  // read only: nothing to lose
    bool done = true;
    if (rc == 0) {
      if (QmRc gone = QmioDelete(path); gone && gone != QM_NOT_FOUND) {
        // Converted: taken again it would be converted twice.
        (void)CxeLogMsg(ctx, 3, text(ctx, STR_RECEIVE_FILE_STAYS), name_of(path), gone);
        done = false;
      }
    } else {
      const char* notice = t->noticeText ? static_cast<const char*>(t->noticeText) : nullptr;
      const QmRc handled = rc == CX_UNDELIVERABLE
                               ? CxeProblemFile(ctx, text(ctx, STR_RECEIVED_PARTLY_UNDELIVERABLE), notice, path, 1)
                               : CxeProblemFile(ctx, nullptr, text(ctx, STR_RECEIVED_FILE_PROBLEM), path, 1);
      _QmmemFree(&t->noticeText);
      if (handled) {
        // Mailed or copied already when only its delete failed: taken again
        // it would go to the administrators on every pass.
        (void)CxeLogMsg(ctx, 3, text(ctx, STR_RECEIVE_FILE_STAYS), name_of(path), handled);
        done = false;
      }
    }
    if (holding) queue_held_message(ctx, path, held);
    if (done && q) (void)InboundQueueDone(q, path);  // the name was taken
  }
  _QmmmFree(path);
  CxeCountAddTime(ctx, CXE_EVT_CONV_TIME);
  return 0;
}

}  // namespace

void inbound_queue_recover(CxeCtx* ctx, const char* receive_dir) {
  QmioFind find{};
  char path[QMIO_PATH_MAX];
  const size_t suffix = std::strlen(HELD_SUFFIX);
  for (QmRc rc = QmioFileFindFirst(receive_dir, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    const char* name = find.entry.name;
    const size_t len = std::strlen(name);
    if (len != INBOUND_NAME_LENGTH + suffix || std::strcmp(name + INBOUND_NAME_LENGTH, HELD_SUFFIX) != 0) continue;
    if (QmioPathModify(path, receive_dir, nullptr, name)) continue;
    char held[QMIO_PATH_MAX];
    std::strcpy(held, path);
    path[std::strlen(path) - suffix] = 0;
    queue_held_message(ctx, path, held);
  }
  (void)QmioFileFindClose(&find);  // always 0
}

void inbound_queue_start(CxeCtx* ctx) {
  AgentRecord* a = agent_record(ctx);
  a->inboundQueue = nullptr;
  char dir[QMIO_PATH_MAX];
  auto* q = static_cast<InboundQueue*>(_QmmmAllocLocked(sizeof(InboundQueue)));
  QmRc rc = QM_NO_MEMORY;
  if (q) rc = QmioPathModify(dir, a->homeDirectory, nullptr, "receive");
  if (!rc) rc = InboundQueueOpen(q, dir);
  if (!rc) inbound_queue_recover(ctx, dir);
  if (rc) {
    _QmmmFree(q);
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_INBOUND_PASS_FAILED), rc);
    return;
  }
  a->inboundQueue = q;
}

void inbound_queue_end(CxeCtx* ctx) {
  AgentRecord* a = agent_record(ctx);
  if (!a->inboundQueue) return;
  (void)InboundQueueClose(a->inboundQueue);  // always 0
  _QmmmFree(a->inboundQueue);
  a->inboundQueue = nullptr;
}
