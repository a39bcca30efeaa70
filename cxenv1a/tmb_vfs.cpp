// The file layer the record stores open through: the system's own SQLite
// file layer, except that a transaction's frames go to the write-ahead log
// in one write at its commit instead of two writes per page.
//
// What is held back is never seen by anyone: the frames of an open
// transaction lie past the end that readers know, the commit frame's page
// writes them all (and answers their error) before SQLite publishes the
// commit, and every other call on the log (read, size, sync, truncate) or
// on the store's shared-memory index writes them first, so a rolled-back
// transaction's frames reach the file while its writer lock is still held,
// as they did when written at once. A page rewritten in place and the
// checksum rewrite after a commit go straight to the file.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "tmb_private.h"

namespace {

constexpr char TMB_VFS_NAME[] = "tmb";
constexpr int WAL_HEADER_BYTES = 32;
constexpr int FRAME_HEADER_BYTES = 24;
// A transaction larger than this is written in pieces of about this size.
constexpr size_t HELD_MAX = 1u << 20;
constexpr size_t WRITE_PIECE = 64 * 1024;

sqlite3_vfs* g_real = nullptr;  // the system's file layer, set once
sqlite3_vfs g_vfs{};

struct TmbFile {
  sqlite3_file base;   // our methods
  sqlite3_file* real;  // the system layer's file, in the bytes after this struct
  bool wal;            // the write-ahead log (else the store or a journal)
  TmbFile* log;        // store: its open log
  TmbFile* store;      // log: its store's file
  // Log only: frames held back and where they go.
  std::vector<unsigned char> held;
  sqlite3_int64 held_at = 0;
  bool commit_next = false;   // the last frame header held marks a commit
  bool after_commit = false;  // writes go straight through until a new transaction
  sqlite3_int64 high = 0;     // end of the furthest write since the log's header
  // Store only: the first region of its shared-memory index while mapped.
  const volatile unsigned char* shm0 = nullptr;
};

TmbFile* of(sqlite3_file* f) { return reinterpret_cast<TmbFile*>(f); }

int direct(TmbFile* f, const void* data, int n, sqlite3_int64 at) {
  int rc = f->real->pMethods->xWrite(f->real, data, n, at);
  if (rc == SQLITE_OK && at + n > f->high) f->high = at + n;
  return rc;
}

// Writes what is held; on failure it stays held and the code is answered.
// The system layer takes at most 128 KiB a call (it cuts the count to 17
// bits), so the frames go in pieces below that.
int flush(TmbFile* f) {
  if (!f || f->held.empty()) return SQLITE_OK;
  for (size_t done = 0; done < f->held.size();) {
    const size_t n = std::min(f->held.size() - done, WRITE_PIECE);
    if (int rc =
            direct(f, f->held.data() + done, static_cast<int>(n), f->held_at + static_cast<sqlite3_int64>(done)))
      return rc;
    done += n;
  }
  f->held.clear();
  return SQLITE_OK;
}

uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

int log_write(TmbFile* f, const void* data, int n, sqlite3_int64 at) {
  const bool log_header = at == 0 && n == WAL_HEADER_BYTES;
  if (log_header) f->high = 0;  // the log starts over
  if (f->after_commit) {
    if (at < f->high && !log_header) return direct(f, data, n, at);
    f->after_commit = false;  // a new transaction's first frame
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool joins = !f->held.empty() && at == f->held_at + static_cast<sqlite3_int64>(f->held.size());
  if (!joins) {
    if (int rc = flush(f)) return rc;
    if (n != FRAME_HEADER_BYTES && !log_header) return direct(f, data, n, at);  // a page rewritten in place
    f->held_at = at;
  }
  f->held.insert(f->held.end(), bytes, bytes + n);
  if (n == FRAME_HEADER_BYTES) {
    f->commit_next = get32(bytes + 4) != 0;  // the store's size in pages: only a commit frame has it
    return SQLITE_OK;
  }
  if (f->commit_next) {
    f->commit_next = false;
    f->after_commit = true;
    return flush(f);
  }
  return f->held.size() >= HELD_MAX ? flush(f) : SQLITE_OK;
}

// ---- file methods ----

int m_close(sqlite3_file* p) {
  TmbFile* f = of(p);
  (void)flush(f);  // a held transaction was never committed
  if (f->wal && f->store && f->store->log == f) f->store->log = nullptr;
  if (!f->wal && f->log && f->log->store == f) f->log->store = nullptr;
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~TmbFile();
  return rc;
}
int m_read(sqlite3_file* p, void* buf, int n, sqlite3_int64 at) {
  TmbFile* f = of(p);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xRead(f->real, buf, n, at);
}
int m_write(sqlite3_file* p, const void* buf, int n, sqlite3_int64 at) {
  TmbFile* f = of(p);
  if (f->wal) return log_write(f, buf, n, at);
  return f->real->pMethods->xWrite(f->real, buf, n, at);
}
int m_truncate(sqlite3_file* p, sqlite3_int64 size) {
  TmbFile* f = of(p);
  if (int rc = flush(f)) return rc;
  if (f->high > size) f->high = size;
  return f->real->pMethods->xTruncate(f->real, size);
}
int m_sync(sqlite3_file* p, int flags) {
  TmbFile* f = of(p);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}
int m_size(sqlite3_file* p, sqlite3_int64* size) {
  TmbFile* f = of(p);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}
int m_lock(sqlite3_file* p, int level) { return of(p)->real->pMethods->xLock(of(p)->real, level); }
int m_unlock(sqlite3_file* p, int level) { return of(p)->real->pMethods->xUnlock(of(p)->real, level); }
int m_reserved(sqlite3_file* p, int* out) { return of(p)->real->pMethods->xCheckReservedLock(of(p)->real, out); }
int m_control(sqlite3_file* p, int op, void* arg) {
  TmbFile* f = of(p);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int m_sector(sqlite3_file* p) { return of(p)->real->pMethods->xSectorSize(of(p)->real); }
int m_device(sqlite3_file* p) { return of(p)->real->pMethods->xDeviceCharacteristics(of(p)->real); }
// The shared-memory index belongs to the store's file; its log is written
// first, so nothing held outlives a lock or a published commit.
int m_shm_map(sqlite3_file* p, int page, int size, int extend, void volatile** out) {
  TmbFile* f = of(p);
  if (int rc = flush(f->log)) return rc;
  int rc = f->real->pMethods->xShmMap(f->real, page, size, extend, out);
  if (rc == SQLITE_OK && page == 0 && *out) f->shm0 = static_cast<const volatile unsigned char*>(*out);
  return rc;
}
int m_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
  TmbFile* f = of(p);
  if (int rc = flush(f->log)) {
    if (!(flags & SQLITE_SHM_UNLOCK)) return rc;
    f->log->held.clear();  // an unlocked writer's frames were never committed
  }
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void m_shm_barrier(sqlite3_file* p) {
  TmbFile* f = of(p);
  (void)flush(f->log);  // a commit's frames were written by its commit frame
  f->real->pMethods->xShmBarrier(f->real);
}
int m_shm_unmap(sqlite3_file* p, int del) {
  TmbFile* f = of(p);
  (void)flush(f->log);  // only a closing store unmaps
  f->shm0 = nullptr;
  return f->real->pMethods->xShmUnmap(f->real, del);
}
int m_fetch(sqlite3_file* p, sqlite3_int64 at, int n, void** out) {
  return of(p)->real->pMethods->xFetch(of(p)->real, at, n, out);
}
int m_unfetch(sqlite3_file* p, sqlite3_int64 at, void* ptr) {
  return of(p)->real->pMethods->xUnfetch(of(p)->real, at, ptr);
}

const sqlite3_io_methods METHODS = {
    3,          m_close,       m_read,      m_write,   m_truncate, m_sync,   m_size,
    m_lock,     m_unlock,      m_reserved,  m_control, m_sector,   m_device, m_shm_map,
    m_shm_lock, m_shm_barrier, m_shm_unmap, m_fetch,   m_unfetch,
};

// ---- the layer ----

size_t real_offset() { return (sizeof(TmbFile) + 15) & ~size_t{15}; }

int v_open(sqlite3_vfs*, const char* name, sqlite3_file* p, int flags, int* out_flags) {
  auto* f = new (p) TmbFile();
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + real_offset());
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || !f->real->pMethods || f->real->pMethods->iVersion < 3) {
    if (rc == SQLITE_OK) {
      f->real->pMethods->xClose(f->real);
      rc = SQLITE_CANTOPEN;
    }
    f->~TmbFile();
    p->pMethods = nullptr;
    return rc;
  }
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->wal && name) {
    sqlite3_file* s = sqlite3_database_file_object(name);
    if (s && s->pMethods == &METHODS) {
      f->store = of(s);
      f->store->log = f;
    }
  }
  f->base.pMethods = &METHODS;
  return SQLITE_OK;
}
int v_delete(sqlite3_vfs*, const char* name, int sync) { return g_real->xDelete(g_real, name, sync); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int v_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int v_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

bool tmb_vfs_log_header(sqlite3* db, unsigned char (&header)[TMB_LOG_HEADER_BYTES]) {
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &p) != SQLITE_OK || !p ||
      p->pMethods != &METHODS)
    return false;
  const volatile unsigned char* shm = of(p)->shm0;
  if (!shm) return false;
  // The index keeps two copies of its header, written second copy first
  // and read first copy first: when they agree after a barrier, the copy is
  // whole (as SQLite itself reads it without a lock).
  unsigned char second[TMB_LOG_HEADER_BYTES];
  for (size_t i = 0; i < TMB_LOG_HEADER_BYTES; ++i) header[i] = shm[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (size_t i = 0; i < TMB_LOG_HEADER_BYTES; ++i) second[i] = shm[TMB_LOG_HEADER_BYTES + i];
  constexpr size_t IS_INIT = 12;  // the header's "initialized" byte
  return header[IS_INIT] != 0 && std::memcmp(header, second, TMB_LOG_HEADER_BYTES) == 0;
}

const char* tmb_vfs_name() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (!g_real || g_real->iVersion < 2) return;
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(real_offset()) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = TMB_VFS_NAME;
    g_vfs.xOpen = v_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full;
    g_vfs.xDlOpen = v_dlopen;
    g_vfs.xDlError = v_dlerror;
    g_vfs.xDlSym = v_dlsym;
    g_vfs.xDlClose = v_dlclose;
    g_vfs.xRandomness = v_random;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_time;
    g_vfs.xGetLastError = v_error;
    g_vfs.xCurrentTimeInt64 = v_time64;
    ready = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  });
  return ready ? TMB_VFS_NAME : nullptr;
}
