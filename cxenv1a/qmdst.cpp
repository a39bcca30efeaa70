// The deferred-delivery queue over SQLite. SQLite's file locks make every
// take a transaction that no other process interleaves with, so two
// processes never take the same entry.
#include "cxenv1a/qmdst.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"

// Deleting the record does not close db; QmdstDfrClose and the failure path of QmdstDfrOpen do
// that first. The mutex keeps a second thread's statements out of a transaction open on the shared
// connection.
struct QmdstQueueRec {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::string path;
};

namespace {

constexpr const char* DFR_FILE = "cxdfrq.db";
constexpr int DFR_BUSY_MS = 2000;
constexpr int DFR_VERSION = 1;
constexpr char DFR_TAG[4] = {'C', 'X', 'D', 'Q'};
constexpr size_t DFR_TRAILER = 12;  // tag + u64 id behind the entry bytes

// This process image's owner token: the pid and a nonce, so a re-exec under
// the same pid does not inherit the old image's leases. Drawn again after a
// fork: a child must never lease entries under its parent's name.
std::string dfr_token() {
  static std::mutex mu;
  static pid_t token_pid = 0;
  static std::string token;
  std::lock_guard lock(mu);
  // The stored pid starts at 0, which no caller has, so the first call draws a token. A forked
  // child inherits the parent's pid here, sees that its own differs and draws again.
  if (token_pid != getpid()) {
    std::random_device rd;
    uint64_t nonce = (uint64_t(rd()) << 32) | rd();
    token_pid = getpid();
    // The pid comes first because dfr_owner_gone reads it back with strtol, which stops at the
    // colon.
    token = std::to_string(token_pid) + ":" + std::to_string(nonce);
  }
  return token;
}

QmRc dfr_code(int rc) {
  // The low byte is the primary code, so extended codes fall in with it: SQLITE_BUSY_SNAPSHOT,
  // 517, becomes 5, SQLITE_BUSY. Row and done both give QM_OK, so callers check for the step
  // result they expect before asking.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return QM_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QM_BUSY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
      return QM_DFR_PUT_REFUSED;
    case SQLITE_NOMEM:
      return QM_NO_MEMORY;
    default:
      return QM_IO_ERROR;
  }
}

// Finalizes at the end of its scope, also on early returns; a statement that was never prepared is
// null, which SQLite ignores.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

int dfr_exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Runs `sql` with integer bindings; the step's result.
int dfr_run(sqlite3* db, const char* sql, std::initializer_list<int64_t> args) {
  Stmt st;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
  if (rc != SQLITE_OK) return rc;
  int i = 1;
  for (int64_t a : args) sqlite3_bind_int64(st.s, i++, a);
  // A write that worked returns SQLITE_DONE, not SQLITE_OK, and callers must compare with that.
  return sqlite3_step(st.s);
}

bool dfr_owner_gone(const std::string& owner) {
  if (owner == dfr_token()) return false;
  long pid = std::strtol(owner.c_str(), nullptr, 10);
  // Zero and negative numbers must not reach kill, where they mean process groups.
  if (pid <= 0) return true;
  if (pid == getpid()) return true;  // an earlier image of this process
  // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for another
  // user's process, counts as alive, and the entry then waits for its lease to run out.
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

QmRc dfr_clear_gone(sqlite3* db) {
  // The owners are collected first so that the read is finished before the updates start. Freed
  // rows keep their due time and can be taken at once if it has passed.
  std::vector<std::string> owners;
  {
    Stmt st;
    int rc = sqlite3_prepare_v2(db, "SELECT DISTINCT owner FROM q WHERE owner IS NOT NULL", -1, &st.s, nullptr);
    if (rc != SQLITE_OK) return dfr_code(rc);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW)
      owners.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
    if (rc != SQLITE_DONE) return dfr_code(rc);
  }
  for (const auto& o : owners) {
    if (!dfr_owner_gone(o)) continue;
    Stmt st;
    int rc = sqlite3_prepare_v2(db, "UPDATE q SET owner=NULL, lease_until=NULL WHERE owner=?", -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(st.s, 1, o.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(st.s);
    }
    if (rc != SQLITE_DONE) return dfr_code(rc);
  }
  return QM_OK;
}

QmRc dfr_setup(sqlite3* db) {
  // Set first, so the statements below already wait for another process's lock instead of failing
  // at once.
  sqlite3_busy_timeout(db, DFR_BUSY_MS);
  // With FULL in WAL mode the log is synced at each commit, so an entry whose put succeeded
  // outlasts a power loss.
  int rc = dfr_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
  if (rc != SQLITE_OK) return dfr_code(rc);
  // AUTOINCREMENT never gives out a deleted row's id again, so a late MarkProcessed or Release
  // cannot hit a newer entry.
  rc = dfr_exec(db,
                "CREATE TABLE IF NOT EXISTS q(id INTEGER PRIMARY KEY AUTOINCREMENT, due INTEGER, "
                "owner TEXT, lease_until INTEGER, data BLOB)");
  if (rc != SQLITE_OK) return dfr_code(rc);
  Stmt st;
  rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st.s, nullptr);
  // If only the step failed, rc is still 0 and would turn into QM_OK, hence the stand-by
  // SQLITE_IOERR.
  if (rc != SQLITE_OK || sqlite3_step(st.s) != SQLITE_ROW) return dfr_code(rc ? rc : SQLITE_IOERR);
  int64_t v = sqlite3_column_int64(st.s, 0);
  if (v > DFR_VERSION) return QM_DFR_PUT_REFUSED;  // written by a later version
  // A new database has user_version 0.
  if (v == 0 && dfr_exec(db, "PRAGMA user_version=1") != SQLITE_OK) return QM_IO_ERROR;
  return QM_OK;
}

}  // namespace

QmRc QmdstDfrOpen(QmdstQueue* queue_r, const char* dir, unsigned /*flags*/) {
  if (QmRc rc = cxenv_fail("QmdstDfrOpen")) return rc;
  if (!queue_r) return QM_NO_MEMORY;
  *queue_r = nullptr;
  if (!dir) return QM_NOT_FOUND;
  struct stat st {};
  // SQLite creates the file but not its directory.
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return QM_NOT_FOUND;
  auto q = std::make_unique<QmdstQueueRec>();
  q->path = std::string(dir) + "/" + DFR_FILE;
  int rc = sqlite3_open_v2(q->path.c_str(), &q->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  QmRc code = rc == SQLITE_OK ? dfr_setup(q->db) : dfr_code(rc);
  // Frees what dead processes had taken, so a restart need not wait for their leases to end.
  if (code == QM_OK) code = dfr_clear_gone(q->db);
  if (code != QM_OK) {
    // SQLite usually gives a handle even when the open fails, and it must be closed; a null one is
    // ignored.
    sqlite3_close(q->db);
    cxenv_trace("QmdstDfrOpen", code, "%s", dir);
    return code;
  }
  cxenv_trace("QmdstDfrOpen", QM_OK, "%s", dir);
  *queue_r = q.release();
  return QM_OK;
}

// No other call may be using the queue, since its mutex goes too. Entries taken but not finished
// stay leased, and reopening in the same process does not free them, because the token is still
// its own.
void QmdstDfrClose(QmdstQueue queue) {
  if (!queue) return;
  std::unique_ptr<QmdstQueueRec> q(queue);
  sqlite3_close(q->db);
}

QmRc QmdstDfrGet(QmdstQueue q, int64_t now, unsigned /*flags*/, void** entry_r, uint32_t* length_r) {
  if (QmRc rc = cxenv_fail("QmdstDfrGet")) return rc;
  if (!q || !entry_r || !length_r) return QM_NO_MEMORY;
  *entry_r = nullptr;
  *length_r = 0;
  std::lock_guard lock(q->mu);
  // IMMEDIATE takes the write lock first, so the row chosen cannot be chosen
  // by another process before it is marked in flight.
  int rc = dfr_exec(q->db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return dfr_code(rc);
  QmRc code = QM_NOT_FOUND;
  {
    Stmt st;
    // Takes the earliest due entry, ties in the order they were put. A leased entry is passed
    // over, even for the process that holds it, until now reaches lease_until.
    rc = sqlite3_prepare_v2(q->db,
                            "SELECT id, data FROM q WHERE due <= ?1 AND (owner IS NULL OR "
                            "lease_until IS NULL OR lease_until <= ?1) ORDER BY due, id LIMIT 1",
                            -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(st.s, 1, now);
      rc = sqlite3_step(st.s);
    }
    if (rc == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(st.s, 0);
      const void* data = sqlite3_column_blob(st.s, 1);
      size_t len = static_cast<size_t>(sqlite3_column_bytes(st.s, 1));
      // The block is the entry plus 12 bytes that carry the id, and *length_r leaves those out.
      // The copy is needed because SQLite's pointer ends with the statement.
      auto* block = static_cast<unsigned char*>(_QmmmAlloc(len + DFR_TRAILER));
      if (!block) {
        code = QM_NO_MEMORY;
      } else {
        if (len) std::memcpy(block, data, len);
        std::memcpy(block + len, DFR_TAG, 4);
        // Low byte first: id 258 is stored as 02 01 and six zeros, which QmdstDfrEntryId puts
        // together again.
        for (int k = 0; k < 8; ++k) block[len + 4 + k] = static_cast<unsigned char>(uint64_t(id) >> (8 * k));
        Stmt up;
        int urc =
            sqlite3_prepare_v2(q->db, "UPDATE q SET owner=?1, lease_until=?2 WHERE id=?3", -1, &up.s, nullptr);
        if (urc == SQLITE_OK) {
          sqlite3_bind_text(up.s, 1, dfr_token().c_str(), -1, SQLITE_TRANSIENT);
          // The lease runs from the caller's now, not from the clock, so now must be in the same
          // seconds that QmdstDfrRelease takes from CxClockNowUtc.
          sqlite3_bind_int64(up.s, 2, now + QMDST_LEASE_S);
          sqlite3_bind_int64(up.s, 3, id);
          urc = sqlite3_step(up.s);
        }
        if (urc == SQLITE_DONE) {
          code = QM_OK;
          *entry_r = block;
          *length_r = static_cast<uint32_t>(len);
        } else {
          _QmmmFree(block);
          code = dfr_code(urc);
        }
      }
    } else if (rc != SQLITE_DONE) {
      code = dfr_code(rc);
    }
  }
  // Both statements are finalized by now, as their scope has closed, so none is still open at the
  // commit.
  if (code == QM_OK) {
    rc = dfr_exec(q->db, "COMMIT");
    if (rc != SQLITE_OK) {
      // An uncommitted take must not hand out its entry, or another process could take the same
      // one.
      _QmmmFree(*entry_r);
      *entry_r = nullptr;
      *length_r = 0;
      code = dfr_code(rc);
      (void)dfr_exec(q->db, "ROLLBACK");  // the take did not happen
    }
  } else {
    (void)dfr_exec(q->db, "ROLLBACK");  // nothing was changed
  }
  cxenv_trace("QmdstDfrGet", code, "id %llu", static_cast<unsigned long long>(QmdstDfrEntryId(*entry_r)));
  return code;
}

QmRc QmdstDfrPut(QmdstQueue q, int64_t due, const void* entry, uint32_t length) {
  if (QmRc rc = cxenv_fail("QmdstDfrPut")) return rc;
  if (!q) return QM_NO_MEMORY;
  if (!entry || length == 0 || length > QMDST_ENTRY_MAX) return QM_IO_ERROR;
  std::lock_guard lock(q->mu);
  Stmt st;
  // Outside a transaction SQLite commits a single statement by itself, so no BEGIN is needed.
  int rc = sqlite3_prepare_v2(q->db, "INSERT INTO q(due, owner, lease_until, data) VALUES(?, NULL, NULL, ?)", -1,
                              &st.s, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st.s, 1, due);
    sqlite3_bind_blob(st.s, 2, entry, static_cast<int>(length), SQLITE_TRANSIENT);
    rc = sqlite3_step(st.s);
  }
  QmRc code = rc == SQLITE_DONE ? QmRc(QM_OK) : dfr_code(rc);
  // Read under the lock, before another thread's put on this connection can change it.
  cxenv_trace("QmdstDfrPut", code, "id %lld", static_cast<long long>(sqlite3_last_insert_rowid(q->db)));
  return code;
}

uint64_t QmdstDfrEntryId(const void* entry) {
  if (!entry) return 0;
  // The trailer is found from the block's end, so entry must be the block as QmdstDfrGet returned
  // it, not a pointer into it or a resized copy.
  size_t size = _QmmmSize(entry);
  // A smaller block has no trailer, and the subtraction below would point before its start.
  if (size < DFR_TRAILER) return 0;
  const auto* b = static_cast<const unsigned char*>(entry) + size - DFR_TRAILER;
  if (std::memcmp(b, DFR_TAG, 4) != 0) return 0;
  uint64_t id = 0;
  for (int k = 0; k < 8; ++k) id |= uint64_t(b[4 + k]) << (8 * k);
  return id;
}

QmRc QmdstDfrMarkProcessed(QmdstQueue q, uint64_t id) {
  if (QmRc rc = cxenv_fail("QmdstDfrMarkProcessed")) return rc;
  if (!q) return QM_NO_MEMORY;
  // An id of 0 means the block had no trailer, so there is no row to change.
  if (id == 0) return QM_OK;
  std::lock_guard lock(q->mu);
  // Deleting an id that is already gone also ends in SQLITE_DONE, so a repeated call returns
  // QM_OK.
  int rc = dfr_run(q->db, "DELETE FROM q WHERE id=?", {static_cast<int64_t>(id)});
  QmRc code = rc == SQLITE_DONE ? QmRc(QM_OK) : dfr_code(rc);
  cxenv_trace("QmdstDfrMarkProcessed", code, "id %llu", static_cast<unsigned long long>(id));
  return code;
}

QmRc QmdstDfrRelease(QmdstQueue q, uint64_t id, uint32_t retry_s) {
  if (QmRc rc = cxenv_fail("QmdstDfrRelease")) return rc;
  if (!q) return QM_NO_MEMORY;
  if (id == 0) return QM_OK;
  std::lock_guard lock(q->mu);
  // The entry keeps its id and data and becomes due retry_s from now: at 1000 with 60 it is due at
  // 1060, and a get at 1059 passes it over.
  int rc = dfr_run(q->db, "UPDATE q SET owner=NULL, lease_until=NULL, due=? WHERE id=?",
                   {CxClockNowUtc() + retry_s, static_cast<int64_t>(id)});
  QmRc code = rc == SQLITE_DONE ? QmRc(QM_OK) : dfr_code(rc);
  cxenv_trace("QmdstDfrRelease", code, "id %llu", static_cast<unsigned long long>(id));
  return code;
}
