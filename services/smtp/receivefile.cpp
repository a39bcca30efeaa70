// Receive files: fresh names from the clock and one counter, buffered
// writes, and the durable commit whose syncs are shared by the sessions
// that commit at the same moment.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cxenv1a/qmdate.h"
#include "services/smtp/daemon.h"
#include "services/smtp/receiver.h"

namespace {

// One file waiting for its commit.
struct Commit {
  ReceiveFile* rf;
  QmRc rc;
  bool done;
};

// Sessions that arrive while a commit runs form the next batch; the first
// of them to find no commit running leads it for all.
struct Committer {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Commit*> waiting;
  bool running = false;
};

Committer& committer() {
  static Committer c;
  return c;
}

void directory_of(const char* path, char* dir_r) {
  std::snprintf(dir_r, QMIO_PATH_MAX, "%s", path);
  if (char* slash = std::strrchr(dir_r, '/')) *slash = 0;
}

QmRc flush_buffer(ReceiveFile* rf) {
  if (!rf->used) return 0;
  uint32_t written = 0;
  const QmRc rc = QmioWrite(&rf->file, QMIO_FROM_CURRENT, 0, rf->used, rf->buffer, &written);
  rf->used = 0;
  return rc;
}

// Closes and deletes the temporary file; the record is closed either way.
void abandon(ReceiveFile* rf) {
  if (rf->file.open) (void)QmioClose(&rf->file);  // deleted next: nothing to keep
  (void)QmioDelete(rf->temp);                     // gone already is as good
  rf->open = false;
}

// The batch's syncs: the data of every file (one file-system sync when
// there are several), the renames, one sync of the directory.
void run_batch(const std::vector<Commit*>& batch) {
  QmRc data = batch.size() == 1 ? QmioFlush(&batch[0]->rf->file) : QmioSyncFs(&batch[0]->rf->file);
  for (Commit* c : batch) {
    ReceiveFile* rf = c->rf;
    const QmRc closed = QmioClose(&rf->file);
    c->rc = data ? data : closed;
    if (!c->rc) c->rc = QmioMove(rf->temp, rf->finalPath);
    if (c->rc) abandon(rf);
  }
  char dir[QMIO_PATH_MAX];
  directory_of(batch[0]->rf->finalPath, dir);
  const QmRc synced = QmioSyncDir(dir);
  for (Commit* c : batch) {
    if (!c->rc) c->rc = synced;  // the file keeps its final name: a resend is a duplicate, never a loss
    c->rf->open = false;
  }
}

QmRc commit(ReceiveFile* rf) {
  Committer& g = committer();
  Commit mine{rf, 0, false};
  std::unique_lock<std::mutex> hold(g.lock);
  g.waiting.push_back(&mine);
  while (!mine.done) {
    if (g.running) {
      g.changed.wait(hold);
      continue;
    }
    g.running = true;
    std::vector<Commit*> batch;
    batch.swap(g.waiting);
    hold.unlock();
    run_batch(batch);
    hold.lock();
    for (Commit* c : batch) c->done = true;
    g.running = false;
    g.changed.notify_all();
  }
  return mine.rc;
}

}  // namespace

void receive_file_name(uint32_t gmt_seconds, uint32_t counter, char* name_r) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) name_r[i] = HEX[(gmt_seconds >> (4 * i)) & 0xF];
  name_r[8] = '.';
  const uint32_t c = counter % RECEIVE_COUNTER_CYCLE;
  name_r[9] = HEX[(c >> 8) & 0xF];
  name_r[10] = HEX[(c >> 4) & 0xF];
  name_r[11] = HEX[c & 0xF];
  name_r[12] = 0;
}

QmRc ReceiveFileCreate(const char* dir, ReceiveFile* rf) {
  rf->open = false;
  rf->used = 0;
  std::atomic<uint32_t>& counter = smtpd_state().receiveCounter;
  QmRc rc = QM_EXISTS;
  for (int attempt = 0; attempt < RECEIVE_CREATE_ATTEMPTS; ++attempt) {
    char name[RECEIVE_NAME_LENGTH + 1];
    receive_file_name(QmdateGetGMT(nullptr), counter.fetch_add(1), name);
    if ((rc = QmioPathModify(rf->finalPath, dir, nullptr, name))) return rc;
    name[0] = 'x';
    if ((rc = QmioPathModify(rf->temp, dir, nullptr, name))) return rc;
    // A final name of this second already taken would make the commit's
    // rename fail after the message was read.
    if (QmioExist(rf->finalPath) != QM_NOT_FOUND) {
      rc = QM_EXISTS;
      continue;
    }
    rc = _QmioOpen(rf->temp, RECEIVE_CREATE_MODE, &rf->file, 0);
    if (rc == QM_EXISTS) continue;
    if (rc) return rc;
    rf->open = true;
    return 0;
  }
  return rc;
}

QmRc receive_file_write(ReceiveFile* rf, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length) {
    if (rf->used == RECEIVE_WRITE_BUFFER)
      if (QmRc rc = flush_buffer(rf)) return rc;
    const size_t n = std::min<size_t>(length, RECEIVE_WRITE_BUFFER - rf->used);
    std::memcpy(rf->buffer + rf->used, p, n);
    rf->used += static_cast<uint32_t>(n);
    p += n;
    length -= n;
  }
  return 0;
}

QmRc receive_file_restart(ReceiveFile* rf) {
  rf->used = 0;
  if (QmRc rc = QmioTruncate(&rf->file, 0)) return rc;
  return QmioSeek(&rf->file, 0, QMIO_FROM_START);
}

QmRc ReceiveFileClose(ReceiveFile* rf, int discard) {
  if (!rf->open) return QM_NO_MEMORY;
  if (discard) {
    abandon(rf);
    return 0;
  }
  if (QmRc rc = flush_buffer(rf)) {
    abandon(rf);
    return rc;
  }
  return commit(rf);
}
