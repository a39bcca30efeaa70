// Checking and rebuilding a store file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmio.h"
#include "tmb_private.h"

namespace {

constexpr uint32_t TMB_PROGRESS_EVERY = 100;
// Older saved copies moved aside before a new one is kept: ".1" to this.
constexpr unsigned TMB_MAX_SAVED = 999;

using TmbIxRow = std::tuple<uint16_t, std::string, uint32_t>;

struct TmbSql {
  sqlite3* db = nullptr;
  ~TmbSql() { sqlite3_close_v2(db); }
};

void tmb_put_stats(void* stats, uint32_t seen, uint32_t bad) {
  if (!stats) return;
  auto* p = static_cast<unsigned char*>(stats);
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(seen >> (8 * i));
    p[4 + i] = static_cast<unsigned char>(bad >> (8 * i));
  }
}

QmRc tmb_progress(TmbProgress progress, void* context, uint32_t n) {
  if (!progress || n % TMB_PROGRESS_EVERY != 0) return QM_OK;
  return progress(context);
}

// The check proper, inside a read transaction on db.
QmRc tmb_check_rows(sqlite3* sql, void* stats, TmbProgress progress, void* context) {
  TmbDb probe;
  probe.sql = sql;
  QmRc rc = tmb_load_meta(&probe);
  probe.sql = nullptr;
  if (rc) return rc;
  {
    TmbStmt st;
    if (int e = st.prepare(sql, "PRAGMA quick_check")) return tmb_sql_rc(e);
    int e = st.step();
    if (e != SQLITE_ROW) return tmb_sql_rc(e);
    const unsigned char* text = sqlite3_column_text(st.st, 0);
    if (!text || std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0) return QM_DB_DAMAGED;
  }
  std::set<TmbIxRow> want, want_unique;
  uint32_t seen = 0, bad = 0;
  bool mismatch = false;
  GedPool* pool = nullptr;
  if (QmRc p = GedPoolInit(&pool, 2048)) return p;
  TmbStmt st;
  int e = st.prepare(sql, "SELECT cont, recno, tag, tree FROM rec ORDER BY cont, recno");
  if (e) rc = tmb_sql_rc(e);
  while (!rc && (e = st.step()) == SQLITE_ROW) {
    ++seen;
    uint32_t recno = static_cast<uint32_t>(st.col(1));
    std::string_view blob = st.col_blob(3);
    GedPoolReset(pool);
    GedNode* tree = nullptr;
    QmRc d = ged_decode(pool, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), &tree);
    if (d == QM_DB_DAMAGED || (!d && (GedTag(tree) != st.col(2) || st.col(0) != probe.dict.container))) {
      ++bad;
      cxenv_trace("TmbDbCheck", QM_DB_DAMAGED, "record %u", recno);
    } else if (d) {
      rc = d;
      break;
    } else {
      for (const auto& ix : probe.dict.indexes)
        if (tmb_index_lists(ix, GedTag(tree)))
          (ix.unique ? want_unique : want).insert({ix.number, tmb_index_key(ix, tree), recno});
    }
    rc = tmb_progress(progress, context, seen);
  }
  GedPoolFree(&pool);
  if (!rc && e != SQLITE_ROW && e != SQLITE_DONE) rc = tmb_sql_rc(e);
  for (const char* table : {"ix", "ixu"}) {
    if (rc) break;
    std::set<TmbIxRow> have;
    std::string q = std::string("SELECT ixno, key, recno FROM ") + table;
    TmbStmt ist;
    if ((e = ist.prepare(sql, q.c_str()))) {
      rc = tmb_sql_rc(e);
      break;
    }
    while ((e = ist.step()) == SQLITE_ROW)
      have.insert(
          {static_cast<uint16_t>(ist.col(0)), std::string(ist.col_blob(1)), static_cast<uint32_t>(ist.col(2))});
    if (e != SQLITE_DONE) {
      rc = tmb_sql_rc(e);
      break;
    }
    if (have != (table[2] ? want_unique : want)) {
      cxenv_trace("TmbDbCheck", QM_DB_DAMAGED, "index rows of %s differ from the records", table);
      mismatch = true;
    }
  }
  tmb_put_stats(stats, seen, bad);
  if (rc) return rc;
  return bad || mismatch ? QM_DB_DAMAGED : QM_OK;
}

// A byte copy by the stand-in's create-new primitive: the name shows the
// whole copy or nothing, and an existing file is never replaced.
QmRc tmb_copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? QM_NOT_FOUND : QM_IO_ERROR;
  QmioFile out{};
  QmRc rc = cxenv_file_temp_open(to.c_str(), &out);
  char buf[16384];
  ssize_t n = 0;
  while (!rc && (n = ::read(in, buf, sizeof buf)) != 0) {
    uint32_t done = 0;
    if (n < 0)
      rc = QM_IO_ERROR;
    else
      rc = QmioWrite(&out, QMIO_FROM_CURRENT, 0, static_cast<uint32_t>(n), buf, &done);
  }
  ::close(in);
  if (!rc) rc = cxenv_file_commit_new(&out, to.c_str());
  if (out.open) (void)cxenv_file_abandon(&out);  // rc says why
  return rc;
}

// A damaged copy is never thrown away: an older saved copy under the same
// name moves to the first free "saved.N" (without replacing anything).
QmRc tmb_make_room(const std::string& saved) {
  if (!tmb_file_exists(saved.c_str())) return QM_OK;
  QmRc rc = cxenv_file_move_aside(saved.c_str(), saved.c_str(), 1, TMB_MAX_SAVED, nullptr);
  if (rc == QM_OK)
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((saved + suffix).c_str());
  return rc == QM_EXISTS || rc == QM_OK ? rc : static_cast<QmRc>(QM_IO_ERROR);
}

// Keeps the store as it is at saved: a consistent copy through SQLite when
// the file can be read as a database, else its bytes (with its journal).
QmRc tmb_save_copy(const std::string& path, const std::string& saved) {
  if (QmRc rc = tmb_make_room(saved)) return rc;
  sqlite3* src = nullptr;
  if (tmb_sql_open(path.c_str(), true, &src) == QM_OK) {
    TmbSql dst;
    int e = sqlite3_open_v2(saved.c_str(), &dst.db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_backup* b = e == SQLITE_OK ? sqlite3_backup_init(dst.db, "main", src, "main") : nullptr;
    if (b) {
      e = sqlite3_backup_step(b, -1);
      int f = sqlite3_backup_finish(b);
      if (e == SQLITE_DONE && f == SQLITE_OK) {
        sqlite3_close_v2(src);
        return QM_OK;
      }
    }
    sqlite3_close_v2(src);
    sqlite3_close_v2(dst.db);
    dst.db = nullptr;
    tmb_remove_files(saved);
  }
  QmRc rc = tmb_copy_file(path, saved);
  if (!rc && tmb_file_exists((path + "-wal").c_str())) rc = tmb_copy_file(path + "-wal", saved + "-wal");
  return rc;
}

struct TmbKeptRecord {
  uint32_t recno;
  std::string blob;
};

// Every record of the container that decodes, in record-number order; a
// read error (a damaged page) ends the list with what was read before it.
void tmb_salvage(sqlite3* sql, uint16_t container, std::vector<TmbKeptRecord>& kept, uint32_t* seen,
                 uint32_t* bad) {
  TmbStmt st;
  if (st.prepare(sql, "SELECT recno, tree FROM rec WHERE cont=? ORDER BY recno")) return;
  st.bind(1, container);
  GedPool* pool = nullptr;
  if (GedPoolInit(&pool, 2048)) return;
  while (st.step() == SQLITE_ROW) {
    ++*seen;
    std::string_view blob = st.col_blob(1);
    GedPoolReset(pool);
    GedNode* tree = nullptr;
    if (ged_decode(pool, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), &tree)) {
      ++*bad;
      continue;
    }
    kept.push_back({static_cast<uint32_t>(st.col(0)), std::string(blob)});
  }
  GedPoolFree(&pool);
}

// Writes the schema and the kept records into sql inside its open
// transaction; a record that clashes on a unique index with an earlier one
// is dropped.
QmRc tmb_refill(sqlite3* sql, const std::string& dict_text, const TmbDict& dict, const void* params,
                uint32_t value, const std::vector<TmbKeptRecord>& kept, TmbProgress progress, void* context) {
  QmRc rc = tmb_write_schema(sql, dict_text, dict, params, value);
  if (rc) return rc;
  TmbDb target;
  target.sql = sql;
  target.dict = dict;
  GedPool* pool = nullptr;
  if (QmRc p = GedPoolInit(&pool, 2048)) {
    target.sql = nullptr;
    return p;
  }
  uint32_t n = 0;
  for (const auto& k : kept) {
    GedPoolReset(pool);
    GedNode* tree = nullptr;
    rc = ged_decode(pool, reinterpret_cast<const unsigned char*>(k.blob.data()), k.blob.size(), &tree);
    if (!rc) rc = tmb_exec(sql, "SAVEPOINT tmbr");
    if (!rc) {
      rc = tmb_insert_record(&target, k.recno, tree);
      if (rc == QM_DB_DUPKEY) {
        cxenv_trace("TmbDbRebuild", rc, "record %u dropped: key taken", k.recno);
        rc = tmb_exec(sql, "ROLLBACK TO tmbr");
      }
      QmRc r2 = tmb_exec(sql, "RELEASE tmbr");
      if (!rc) rc = r2;
    }
    if (!rc) rc = tmb_progress(progress, context, ++n);
    if (rc) break;
  }
  GedPoolFree(&pool);
  target.sql = nullptr;
  return rc;
}

}  // namespace

QmRc TmbDbCheck(const char* path, uint32_t flags, uint32_t options, GedPool** pool, void* stats,
                TmbProgress progress, void* context) {
  (void)flags;
  (void)options;
  (void)pool;  // trees are decoded in a pool of the check's own
  if (QmRc f = cxenv_fail("TmbDbCheck")) return f;
  tmb_put_stats(stats, 0, 0);
  TmbSql s;
  QmRc rc = tmb_sql_open(path, true, &s.db);
  if (!rc) rc = tmb_exec(s.db, "BEGIN");
  if (!rc) {
    rc = tmb_check_rows(s.db, stats, progress, context);
    (void)tmb_exec(s.db, "ROLLBACK");  // a read transaction: nothing to keep
  }
  cxenv_trace("TmbDbCheck", rc, "%s", path ? path : "");
  return rc;
}

QmRc TmbDbRebuild(const char* path, uint32_t flags, uint32_t options, uint32_t mode, uint32_t value,
                  TmbSession* session, const char* new_path, const char* dictionary, const void* params,
                  const char* saved_path, void* stats, void* second, TmbProgress progress, void* context) {
  (void)flags;
  (void)options;
  (void)mode;
  (void)second;
  if (QmRc f = cxenv_fail("TmbDbRebuild")) return f;
  tmb_put_stats(stats, 0, 0);
  if (!path || !new_path || !saved_path || !session) return QM_NO_MEMORY;
  if (!tmb_file_exists(path)) return QM_NOT_FOUND;
  std::string text;
  TmbDict dict;
  if (QmRc rc = tmb_dict_load(dictionary, text, dict)) return rc;

  // Hold the store's writer lock for the whole rebuild, so that no commit
  // made elsewhere meanwhile can be lost.
  TmbSql a;
  QmRc rc = tmb_sql_open(path, false, &a.db);
  bool locked = false;
  if (!rc) {
    sqlite3_busy_timeout(a.db, 0);
    rc = tmb_exec(a.db, "BEGIN IMMEDIATE");
    locked = rc == QM_OK;
  }
  if (rc && rc != QM_DB_DAMAGED) return rc;
  if (QmRc s = tmb_save_copy(path, saved_path)) {
    if (locked) (void)tmb_exec(a.db, "ROLLBACK");  // nothing was changed yet
    cxenv_trace("TmbDbRebuild", s, "saved copy %s", saved_path);
    return s;
  }
  std::vector<TmbKeptRecord> kept;
  uint32_t seen = 0, bad = 0;
  if (locked) {
    tmb_salvage(a.db, dict.container, kept, &seen, &bad);
  } else {
    TmbSql r;
    if (tmb_sql_open(path, true, &r.db) == QM_OK) tmb_salvage(r.db, dict.container, kept, &seen, &bad);
  }
  tmb_put_stats(stats, seen, bad);

  if (locked) {
    // In place: handles open elsewhere keep working on the rebuilt store.
    rc = tmb_refill(a.db, text, dict, params, value, kept, progress, context);
    if (!rc) rc = tmb_exec(a.db, "COMMIT");
    if (!rc) {
      cxenv_trace("TmbDbRebuild", rc, "%s: %u kept of %u", path, static_cast<unsigned>(kept.size()), seen);
      return QM_OK;
    }
    (void)tmb_exec(a.db, "ROLLBACK");  // the rebuild goes the other way below
    if (rc != QM_DB_DAMAGED) return rc;
  }
  sqlite3_close_v2(a.db);
  a.db = nullptr;

  // The file itself cannot be written as a database: build the store anew
  // beside it and put it in its place.
  tmb_remove_files(new_path);
  rc = tmb_build_store(new_path, text, dict, params, value);
  TmbSql n;
  if (!rc) rc = tmb_sql_open(new_path, false, &n.db);
  if (!rc) rc = tmb_exec(n.db, "BEGIN IMMEDIATE");
  if (!rc) rc = tmb_refill(n.db, text, dict, params, value, kept, progress, context);
  if (!rc) rc = tmb_exec(n.db, "COMMIT");
  sqlite3_close_v2(n.db);
  n.db = nullptr;
  if (!rc) {
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((std::string(path) + suffix).c_str());
    // SQLite synced the new store; its name over the old one goes to disk too.
    const std::string p(path);
    if (::rename(new_path, path) != 0)
      rc = QM_IO_ERROR;
    else
      (void)QmioSyncDir(p.rfind('/') == std::string::npos ? "." : p.substr(0, p.rfind('/')).c_str());
  }
  if (rc) tmb_remove_files(new_path);
  cxenv_trace("TmbDbRebuild", rc, "%s rebuilt from a file that was not a store", path);
  return rc;
}
