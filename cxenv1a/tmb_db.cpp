// Record database stores on SQLite: sessions, create/open/close, store
// transactions and the record calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "tmb_private.h"

namespace {

constexpr const char* TMB_FORMAT = "tmb 1";

// A store holds one container, so the record number alone is the record
// table's key (its row number: one b-tree, not a table and an index), and
// the index tables are their keys (WITHOUT ROWID: one b-tree each; a delete
// finds a record's index rows by the keys its fields give). Stores made
// with the earlier layout ((cont, recno) key, index tables with row numbers
// and an index of the record numbers) answer every statement here alike.
constexpr const char* TMB_SCHEMA =
    "CREATE TABLE meta(k TEXT PRIMARY KEY, v BLOB);"
    "CREATE TABLE rec(cont INTEGER NOT NULL, recno INTEGER PRIMARY KEY, tag INTEGER NOT NULL,"
    " tree BLOB NOT NULL);"
    "CREATE TABLE ix(ixno INTEGER NOT NULL, key BLOB NOT NULL, recno INTEGER NOT NULL,"
    " PRIMARY KEY(ixno, key, recno)) WITHOUT ROWID;"
    "CREATE TABLE ixu(ixno INTEGER NOT NULL, key BLOB NOT NULL, recno INTEGER NOT NULL,"
    " PRIMARY KEY(ixno, key)) WITHOUT ROWID;";

// Every write runs in one scope: a savepoint inside the handle's store
// transaction, else a transaction of its own, so that a refused write (a
// unique clash) leaves nothing behind. A write that undoes its own rows
// when refused (a record add) needs no savepoint inside the store
// transaction: two statements fewer and no page copies for each record.
class TmbWrite {
 public:
  explicit TmbWrite(TmbDb* db) : db_(db) {}
  ~TmbWrite() {
    if (open_) (void)finish(false);  // an early return is a failure: undo
  }
  [[nodiscard]] QmRc begin(bool undoes_itself = false) {
    bare_ = undoes_itself && db_->trans_type;
    if (bare_) return QM_OK;
    QmRc rc = tmb_exec(db_, db_->trans_type ? "SAVEPOINT tmbw" : "BEGIN IMMEDIATE");
    open_ = rc == QM_OK;
    return rc;
  }
  [[nodiscard]] QmRc finish(bool keep) {
    open_ = false;
    if (bare_) return QM_OK;
    if (db_->trans_type) {
      if (keep) return tmb_exec(db_, "RELEASE tmbw");
      (void)tmb_exec(db_, "ROLLBACK TO tmbw");  // undoing the call's own writes only
      return tmb_exec(db_, "RELEASE tmbw");
    }
    if (keep) {
      QmRc rc = tmb_exec(db_, "COMMIT");
      if (rc) (void)tmb_exec(db_, "ROLLBACK");  // a failed commit must not stay open
      return rc;
    }
    return tmb_exec(db_, "ROLLBACK");
  }

 private:
  TmbDb* db_;
  bool open_ = false;
  bool bare_ = false;
};

QmRc tmb_check_handle(TmbDb* db, uint16_t container) {
  if (!db || !db->sql) return QM_NO_MEMORY;
  if (container != db->dict.container) return QM_NO_MEMORY;
  return QM_OK;
}

// Runs a delete naming a record number (?2, with the container as ?1).
QmRc tmb_delete_numbered(TmbDb* db, const char* sql, uint32_t recno) {
  TmbStmt st;
  if (int e = st.prepare(db, sql)) return tmb_sql_rc(e);
  st.bind(1, db->dict.container);
  st.bind(2, recno);
  if (int e = st.step(); e != SQLITE_DONE) return tmb_sql_rc(e);
  return QM_OK;
}

// Removes a record's rows. Its index rows are found by the keys its stored
// fields give; a record that cannot be read, or a key that finds no row (a
// store whose index rows disagree with it), has every index row naming its
// number removed instead (stores of the earlier layout keep an index of the
// numbers; a later store is scanned, which only a damaged store needs).
QmRc tmb_delete_rows(TmbDb* db, uint32_t recno) {
  GedPool* pool = nullptr;
  if (GedPoolInit(&pool, 1024)) return QM_NO_MEMORY;
  std::unique_ptr<GedPool*, void (*)(GedPool**)> freed(&pool, GedPoolFree);
  GedNode* tree = nullptr;
  QmRc got = tmb_fetch(db, recno, pool, &tree);
  if (got && got != QM_DB_DAMAGED && got != QM_DB_LAST) return got;
  bool by_number = got != QM_OK;
  if (QmRc rc = tmb_delete_numbered(db, "DELETE FROM rec WHERE cont=?1 AND recno=?2", recno)) return rc;
  for (const auto& ix : db->dict.indexes) {
    if (by_number) break;
    if (!tmb_index_lists(ix, GedTag(tree))) continue;
    TmbStmt st;
    const char* sql = ix.unique ? "DELETE FROM ixu WHERE ixno=?1 AND key=?2 AND recno=?3"
                                : "DELETE FROM ix WHERE ixno=?1 AND key=?2 AND recno=?3";
    if (int e = st.prepare(db, sql)) return tmb_sql_rc(e);
    st.bind(1, ix.number);
    st.bind_blob(2, tmb_index_key(ix, tree));
    st.bind(3, recno);
    if (int e = st.step(); e != SQLITE_DONE) return tmb_sql_rc(e);
    by_number = sqlite3_changes(db->sql) != 1;
  }
  if (!by_number) return QM_OK;
  if (QmRc rc = tmb_delete_numbered(db, "DELETE FROM ix WHERE recno=?2", recno)) return rc;
  return tmb_delete_numbered(db, "DELETE FROM ixu WHERE recno=?2", recno);
}

QmRc tmb_exists(TmbDb* db, uint32_t recno, bool* exists_r) {
  TmbStmt st;
  if (int e = st.prepare(db, "SELECT 1 FROM rec WHERE cont=? AND recno=?")) return tmb_sql_rc(e);
  st.bind(1, db->dict.container);
  st.bind(2, recno);
  int e = st.step();
  if (e != SQLITE_ROW && e != SQLITE_DONE) return tmb_sql_rc(e);
  *exists_r = e == SQLITE_ROW;
  return QM_OK;
}

// Removes a record with its index rows and, when tree is given, writes it
// anew under the same number, in one write scope.
QmRc tmb_replace(TmbDb* db, uint32_t recno, const GedNode* tree) {
  TmbWrite w(db);
  if (QmRc rc = w.begin()) return rc;
  bool exists = false;
  if (QmRc rc = tmb_exists(db, recno, &exists)) return rc;
  if (!exists) return QM_DB_LAST;
  if (QmRc rc = tmb_delete_rows(db, recno)) return rc;
  if (tree)
    if (QmRc rc = tmb_insert_record(db, recno, tree)) return rc;
  return w.finish(true);
}

// Both create blocks begin with the block size, little-endian (16 or 32
// bits: its low half is the same).
uint32_t tmb_block_size(const std::string& blob) {
  if (blob.size() < 2) return 0;
  return static_cast<uint32_t>(static_cast<unsigned char>(blob[0]) | static_cast<unsigned char>(blob[1]) << 8);
}

}  // namespace

QmRc tmb_sql_rc(int e) {
  switch (e & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return QM_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QM_BUSY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return QM_DB_DAMAGED;
    case SQLITE_FULL:
      return QM_DISK_FULL;
    case SQLITE_NOMEM:
      return QM_NO_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return QM_ACCESS;
    case SQLITE_CANTOPEN:
      return QM_NOT_FOUND;
    default:
      return QM_IO_ERROR;
  }
}

void tmb_stmt_cache_clear(TmbDb* db) {
  std::lock_guard<std::mutex> g(db->stmts_mu);
  for (auto& kept : db->stmts) sqlite3_finalize(kept.second);
  db->stmts.clear();
}

QmRc tmb_exec(sqlite3* db, const char* sql) {
  return tmb_sql_rc(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

QmRc tmb_exec(TmbDb* db, const char* sql) {
  TmbStmt st;
  if (int e = st.prepare(db, sql)) return tmb_sql_rc(e);
  int e;
  while ((e = st.step()) == SQLITE_ROW) {
  }
  return tmb_sql_rc(e);
}

bool tmb_file_exists(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0;
}

void tmb_remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

QmRc tmb_sql_open(const char* path, bool read_only, sqlite3** db_r) {
  *db_r = nullptr;
  if (!tmb_file_exists(path)) return QM_NOT_FOUND;
  sqlite3* db = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  int e = sqlite3_open_v2(path, &db, flags, tmb_vfs_name());
  if (e != SQLITE_OK) {
    sqlite3_close_v2(db);
    return tmb_sql_rc(e);
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, TMB_BUSY_WAIT_MS);
  // WAL: readers go on while one writer works; NORMAL sync keeps every
  // commit across a process crash (only power loss may take the last ones).
  QmRc rc = read_only ? QmRc{QM_OK} : tmb_exec(db, "PRAGMA journal_mode=WAL");
  if (!rc) rc = tmb_exec(db, "PRAGMA synchronous=NORMAL");
  if (rc) {
    sqlite3_close_v2(db);
    return rc;
  }
  *db_r = db;
  return QM_OK;
}

QmRc tmb_write_schema(sqlite3* db, const std::string& dict_text, const TmbDict& dict, const void* params,
                      uint32_t value) {
  std::string blob;
  if (params && dict.params_len) blob.assign(static_cast<const char*>(params), dict.params_len);
  uint32_t block = tmb_block_size(blob);
  uint32_t collation = value;
  if (dict.collation_off >= 0 && blob.size() > static_cast<size_t>(dict.collation_off))
    collation = static_cast<unsigned char>(blob[static_cast<size_t>(dict.collation_off)]);
  QmRc rc = tmb_exec(db,
                     "DROP TABLE IF EXISTS meta; DROP TABLE IF EXISTS rec;"
                     "DROP TABLE IF EXISTS ix; DROP TABLE IF EXISTS ixu;");
  if (!rc) rc = tmb_exec(db, TMB_SCHEMA);
  const std::pair<const char*, std::string> meta[] = {
      {"format", TMB_FORMAT},
      {"dictionary", dict_text},
      {"params", blob},
      {"collation", std::to_string(collation)},
      {"block_size", std::to_string(block)},
  };
  for (const auto& [k, v] : meta) {
    if (rc) break;
    TmbStmt st;
    if (int e = st.prepare(db, "INSERT INTO meta(k, v) VALUES(?, ?)")) return tmb_sql_rc(e);
    sqlite3_bind_text(st.st, 1, k, -1, SQLITE_STATIC);
    st.bind_blob(2, v);
    if (int e = st.step(); e != SQLITE_DONE) rc = tmb_sql_rc(e);
  }
  return rc;
}

QmRc tmb_build_store(const char* path, const std::string& dict_text, const TmbDict& dict, const void* params,
                     uint32_t value) {
  // Create the file empty and exclusively, so that the name is ours.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? QM_EXISTS : (errno == ENOENT ? QM_NOT_FOUND : QM_IO_ERROR);
  ::close(fd);
  sqlite3* db = nullptr;
  int e = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  QmRc rc = tmb_sql_rc(e);
  uint32_t block = 0;
  if (params && dict.params_len >= 2) block = tmb_block_size(std::string(static_cast<const char*>(params), 2));
  if (!rc && block >= 512 && block <= 65536 && (block & (block - 1)) == 0) {
    // The store's page follows the block size asked for; it must be set
    // before the journal mode and the first table fix it.
    std::string pragma = "PRAGMA page_size=" + std::to_string(block);
    rc = tmb_exec(db, pragma.c_str());
  }
  if (!rc) rc = tmb_exec(db, "PRAGMA journal_mode=WAL");
  if (!rc) rc = tmb_exec(db, "BEGIN IMMEDIATE");
  if (!rc) rc = tmb_write_schema(db, dict_text, dict, params, value);
  if (!rc) rc = tmb_exec(db, "COMMIT");
  sqlite3_close_v2(db);
  return rc;
}

QmRc tmb_load_meta(TmbDb* db) {
  TmbStmt st;
  if (int e = st.prepare(db, "SELECT k, v FROM meta")) {
    QmRc rc = tmb_sql_rc(e);
    // A file without our tables is not a store.
    return rc == QM_IO_ERROR ? QmRc{QM_DB_DAMAGED} : rc;
  }
  bool format = false, dict = false;
  int e;
  while ((e = st.step()) == SQLITE_ROW) {
    std::string k(reinterpret_cast<const char*>(sqlite3_column_text(st.st, 0)));
    std::string_view v = st.col_blob(1);
    if (k == "format") {
      format = v == TMB_FORMAT;
    } else if (k == "dictionary") {
      std::string why;
      dict = tmb_dict_parse(v, db->dict, why) == QM_OK;
    } else if (k == "collation") {
      db->collation = static_cast<uint32_t>(std::strtoul(std::string(v).c_str(), nullptr, 10));
    } else if (k == "block_size") {
      db->block_size = static_cast<uint32_t>(std::strtoul(std::string(v).c_str(), nullptr, 10));
    }
  }
  if (e != SQLITE_DONE) return tmb_sql_rc(e);
  return format && dict ? QM_OK : QM_DB_DAMAGED;
}

namespace {

// The rows an add has written so far.
struct TmbWritten {
  bool record = false;
  std::vector<std::pair<const TmbIndexDef*, std::string>> index;
};

// Deletes the rows an add wrote before it was refused. A statement that
// fails leaves nothing of itself; a failure that ended the whole
// transaction left nothing at all.
QmRc tmb_undo_add(TmbDb* db, uint32_t recno, const TmbWritten& written) {
  if (sqlite3_get_autocommit(db->sql)) return QM_OK;
  if (written.record) {
    TmbStmt st;
    if (int e = st.prepare(db, "DELETE FROM rec WHERE cont=?1 AND recno=?2")) return tmb_sql_rc(e);
    st.bind(1, db->dict.container);
    st.bind(2, recno);
    if (int e = st.step(); e != SQLITE_DONE) return tmb_sql_rc(e);
  }
  for (const auto& [ix, key] : written.index) {
    TmbStmt del;
    const char* sql = ix->unique ? "DELETE FROM ixu WHERE ixno=?1 AND key=?2 AND recno=?3"
                                 : "DELETE FROM ix WHERE ixno=?1 AND key=?2 AND recno=?3";
    if (int e = del.prepare(db, sql)) return tmb_sql_rc(e);
    del.bind(1, ix->number);
    del.bind_blob(2, key);
    del.bind(3, recno);
    if (int e = del.step(); e != SQLITE_DONE) return tmb_sql_rc(e);
  }
  return QM_OK;
}

QmRc tmb_put_record(TmbDb* db, uint32_t recno, const GedNode* tree, const std::string& blob, TmbWritten& written) {
  TmbStmt st;
  if (int e = st.prepare(db, "INSERT INTO rec(cont, recno, tag, tree) VALUES(?, ?, ?, ?)")) return tmb_sql_rc(e);
  st.bind(1, db->dict.container);
  st.bind(2, recno);
  st.bind(3, GedTag(tree));
  st.bind_blob(4, blob);
  if (int e = st.step(); e != SQLITE_DONE) {
    if ((e & 0xFF) == SQLITE_CONSTRAINT) return QM_DB_RECNO_TAKEN;
    return tmb_sql_rc(e);
  }
  written.record = true;
  return QM_OK;
}

// The statement has ended (reset) when this returns, failed or not.
QmRc tmb_put_index(TmbDb* db, const TmbIndexDef& ix, uint32_t recno, const GedNode* tree, TmbWritten& written) {
  TmbStmt ins;
  const char* sql = ix.unique ? "INSERT INTO ixu(ixno, key, recno) VALUES(?, ?, ?)"
                              : "INSERT INTO ix(ixno, key, recno) VALUES(?, ?, ?)";
  std::string key = tmb_index_key(ix, tree);
  if (int e = ins.prepare(db, sql)) return tmb_sql_rc(e);
  ins.bind(1, ix.number);
  ins.bind_blob(2, key);
  ins.bind(3, recno);
  const int e = ins.step();
  if ((e & 0xFF) == SQLITE_CONSTRAINT) return QM_DB_DUPKEY;
  if (e != SQLITE_DONE) return tmb_sql_rc(e);
  written.index.emplace_back(&ix, std::move(key));
  return QM_OK;
}

}  // namespace

QmRc tmb_insert_record(TmbDb* db, uint32_t recno, const GedNode* tree, bool undo, bool fresh) {
  std::string blob;
  if (!ged_encode(tree, blob)) return QM_NO_MEMORY;
  TmbWritten written;
  auto refused = [&](QmRc rc) -> QmRc {
    if (!undo) return rc;
    QmRc u = tmb_undo_add(db, recno, written);
    return u ? u : rc;  // rows left behind: the transaction must not go on as if refused cleanly
  };
  const uint16_t tag = GedTag(tree);
  // A number the store has just given cannot be taken, so the unique keys
  // go first: a clash is refused before anything is written (the same
  // answer as in the other order, where the number's clash comes first).
  if (fresh)
    for (const auto& ix : db->dict.indexes)
      if (ix.unique && tmb_index_lists(ix, tag))
        if (QmRc rc = tmb_put_index(db, ix, recno, tree, written)) return refused(rc);
  if (QmRc rc = tmb_put_record(db, recno, tree, blob, written)) return refused(rc);
  for (const auto& ix : db->dict.indexes)
    if (!(fresh && ix.unique) && tmb_index_lists(ix, tag))
      if (QmRc rc = tmb_put_index(db, ix, recno, tree, written)) return refused(rc);
  return QM_OK;
}

QmRc tmb_fetch(TmbDb* db, uint32_t recno, GedPool* pool, GedNode** tree_r) {
  *tree_r = nullptr;
  TmbStmt st;
  if (int e = st.prepare(db, "SELECT tree FROM rec WHERE cont=? AND recno=?")) return tmb_sql_rc(e);
  st.bind(1, db->dict.container);
  st.bind(2, recno);
  int e = st.step();
  if (e == SQLITE_DONE) return QM_DB_LAST;
  if (e != SQLITE_ROW) return tmb_sql_rc(e);
  std::string_view blob = st.col_blob(0);
  QmRc rc = ged_decode(pool, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), tree_r);
  if (rc == QM_OK) GedSetDrn(*tree_r, recno);
  return rc;
}

void tmb_prune(GedNode* tree, const GedNode* fields) {
  if (!tree || !fields) return;
  GedNode* kept_last = nullptr;
  GedNode* c = tree->child;
  tree->child = nullptr;
  while (c) {
    GedNode* next = c->sib;
    bool wanted = false;
    for (const GedNode* f = fields; f && !wanted; f = GedSib(f)) wanted = GedTag(f) == c->tag;
    if (wanted) {
      c->sib = nullptr;
      if (kept_last) {
        kept_last->sib = c;
      } else {
        tree->child = c;
      }
      kept_last = c;
    } else {
      // A dropped field stays in the pool but belongs to no tree.
      c->parent = nullptr;
      c->sib = nullptr;
    }
    c = next;
  }
  tree->last_child = kept_last;
}

QmRc TmbSessionOpen(uint32_t units, uint32_t flags, TmbSession** session_r) {
  (void)flags;  // no session option changes how the stand-in works
  if (!session_r) return QM_NO_MEMORY;
  *session_r = nullptr;
  if (QmRc f = cxenv_fail("TmbSessionOpen")) return f;
  auto* s = tmb_new<TmbSession>();
  if (!s) return QM_NO_MEMORY;
  s->units = units;
  *session_r = s;
  return QM_OK;
}

QmRc TmbSessionClose(TmbSession* session) {
  if (QmRc f = cxenv_fail("TmbSessionClose")) return f;
  tmb_delete(session);
  return QM_OK;
}

QmRc TmbDbCreate(TmbSession* session, const char* path, uint32_t flags, uint32_t value, const char* dictionary,
                 uint32_t options, const void* params, TmbDb** db_r) {
  (void)flags;
  (void)options;
  if (!db_r) return QM_NO_MEMORY;
  *db_r = nullptr;
  if (QmRc f = cxenv_fail("TmbDbCreate")) return f;
  if (!session || !path) return QM_NO_MEMORY;
  std::string text;
  TmbDict dict;
  QmRc rc = tmb_dict_load(dictionary, text, dict);
  if (!rc && tmb_file_exists(path)) rc = QM_EXISTS;
  if (!rc) {
    // The store is built under a temporary name and moved into place
    // without replacing, so that the path only ever shows a complete store.
    std::string tmp = std::string(path) + ".new" + std::to_string(::getpid());
    tmb_remove_files(tmp);
    rc = tmb_build_store(tmp.c_str(), text, dict, params, value);
    if (!rc) rc = cxenv_file_move_aside(tmp.c_str(), path, 0, 0, nullptr);
    if (rc && rc != QM_EXISTS && rc != QM_NO_MEMORY) rc = QM_IO_ERROR;
    tmb_remove_files(tmp);
  }
  if (!rc) rc = TmbDbOpen(session, path, 0, 0, db_r, 0);
  cxenv_trace("TmbDbCreate", rc, "%s", path);
  return rc;
}

QmRc TmbDbOpen(TmbSession* session, const char* path, uint32_t flags, uint32_t options, TmbDb** db_r,
               uint32_t reserved) {
  (void)flags;
  (void)options;
  (void)reserved;
  if (!db_r) return QM_NO_MEMORY;
  *db_r = nullptr;
  if (QmRc f = cxenv_fail("TmbDbOpen")) return f;
  if (!session || !path) return QM_NO_MEMORY;
  auto* db = tmb_new<TmbDb>();
  if (!db) return QM_NO_MEMORY;
  db->path = path;
  db->trans.db = db;
  QmRc rc = tmb_sql_open(path, false, &db->sql);
  if (!rc) rc = tmb_load_meta(db);
  if (rc) {
    tmb_stmt_cache_clear(db);
    sqlite3_close_v2(db->sql);
    tmb_delete(db);
  } else {
    *db_r = db;
  }
  cxenv_trace("TmbDbOpen", rc, "%s", path);
  return rc;
}

QmRc TmbDbClose(TmbDb* db) {
  if (QmRc f = cxenv_fail("TmbDbClose")) return f;
  if (!db) return QM_OK;
  if (db->trans_type) (void)tmb_exec(db, "ROLLBACK");  // closing without commit drops it
  tmb_stmt_cache_clear(db);
  int e = sqlite3_close_v2(db->sql);
  tmb_delete(db);
  return tmb_sql_rc(e);
}

QmRc TmbDbGetConfig(TmbDb* db, uint16_t item, uint32_t* value_r) {
  if (!db || !value_r) return QM_NO_MEMORY;
  *value_r = 0;
  switch (item) {
    case 1:
      *value_r = db->block_size;
      return QM_OK;
    case 3:
      *value_r = db->collation;
      return QM_OK;
    default:
      return QM_NO_MEMORY;
  }
}

QmRc TmbStoreTransBegin(TmbDb* db, uint32_t flags, uint32_t type, uint32_t mode, TmbTrans** trans_r) {
  (void)flags;
  (void)mode;  // the lock mode of the host; SQLite has one writer lock
  if (trans_r) *trans_r = nullptr;
  if (!db || !db->sql) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbStoreTransBegin")) return f;
  if (db->trans_type) return QM_DB_TRANS_OPEN;
  // Callers retry a busy store themselves (and keep their pulse alive
  // meanwhile), so the begin must not wait.
  sqlite3_busy_timeout(db->sql, 0);
  QmRc rc = tmb_exec(db, "BEGIN IMMEDIATE");
  sqlite3_busy_timeout(db->sql, TMB_BUSY_WAIT_MS);
  if (rc) return rc;
  db->trans_type = type ? type : 1;
  if (trans_r) *trans_r = &db->trans;
  return QM_OK;
}

QmRc TmbStoreGetTransType(TmbDb* db, uint32_t flags, uint32_t* type_r) {
  (void)flags;
  if (!db || !type_r) return QM_NO_MEMORY;
  *type_r = db->trans_type;
  return QM_OK;
}

QmRc TmbStoreTransCommit(TmbDb* db, uint32_t flags) {
  (void)flags;
  if (!db || !db->trans_type) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbTransCommit")) return f;
  QmRc rc = tmb_exec(db, "COMMIT");
  if (rc) (void)tmb_exec(db, "ROLLBACK");  // answered below; the handle must be usable again
  db->trans_type = 0;
  return rc;
}

QmRc TmbStoreTransAbort(TmbDb* db, uint32_t flags) {
  (void)flags;
  if (!db || !db->trans_type) return QM_NO_MEMORY;
  QmRc rc = tmb_exec(db, "ROLLBACK");
  db->trans_type = 0;
  return rc;
}

QmRc TmbTransCommit(TmbTrans* trans) { return TmbStoreTransCommit(trans ? trans->db : nullptr, 0); }
QmRc TmbTransAbort(TmbTrans* trans) { return TmbStoreTransAbort(trans ? trans->db : nullptr, 0); }

QmRc TmbRecordAdd(TmbDb* db, uint32_t flags, uint16_t container, uint32_t* recno_io, const GedNode* tree,
                  uint32_t options) {
  (void)flags;
  (void)options;
  if (QmRc rc = tmb_check_handle(db, container)) return rc;
  if (!recno_io || !tree) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbRecordAdd")) return f;
  TmbWrite w(db);
  if (QmRc rc = w.begin(true)) return rc;
  uint32_t recno = *recno_io;
  if (recno == 0) {
    TmbStmt st;
    // The last row in number order (MAX() with the container fixed would
    // read every row of a store whose number is the row's own).
    if (int e = st.prepare(db, "SELECT recno FROM rec WHERE cont=? ORDER BY recno DESC LIMIT 1"))
      return tmb_sql_rc(e);
    st.bind(1, container);
    int e = st.step();
    if (e != SQLITE_ROW && e != SQLITE_DONE) return tmb_sql_rc(e);
    int64_t high = e == SQLITE_ROW ? st.col(0) : 0;
    if (high >= 0xFFFFFFFF) return QM_DB_RECNO_TAKEN;
    recno = static_cast<uint32_t>(high + 1);
  }
  if (QmRc rc = tmb_insert_record(db, recno, tree, true, *recno_io == 0)) return rc;
  if (QmRc rc = w.finish(true)) return rc;
  *recno_io = recno;
  return QM_OK;
}

QmRc TmbRecordModify(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno, const GedNode* tree,
                     uint32_t options) {
  (void)flags;
  (void)options;
  if (QmRc rc = tmb_check_handle(db, container)) return rc;
  if (!tree) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbRecordModify")) return f;
  return tmb_replace(db, recno, tree);
}

QmRc TmbRecordDelete(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno, uint32_t options) {
  (void)flags;
  (void)options;
  if (QmRc rc = tmb_check_handle(db, container)) return rc;
  if (QmRc f = cxenv_fail("TmbRecordDelete")) return f;
  return tmb_replace(db, recno, nullptr);
}

QmRc TmbRecordRetrieve(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno, const GedNode* fields,
                       GedPool* pool, GedNode** tree_r) {
  (void)flags;
  if (tree_r) *tree_r = nullptr;
  if (QmRc rc = tmb_check_handle(db, container)) return rc;
  if (!pool || !tree_r) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbRecordRetrieve")) return f;
  QmRc rc = tmb_fetch(db, recno, pool, tree_r);
  if (!rc) tmb_prune(*tree_r, fields);
  return rc;
}
