// The mailbox store: engine, login, the store file and its schema, a new
// mailbox's standard folders, the password check, settings, polling.
#include <sys/stat.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "qmds_private.h"
#include "qme_store_private.h"

namespace {

// Keeps mailboxes in a SQLite file, normally the one in the post office's directory. Both ways of
// opening a session go through open_user: the directory confirms the user, the schema and the
// mailbox with its standard folders are made when missing, settings are applied and the session
// record is filled. Delivery batches open the store likewise but hold one write transaction until
// commit or abort, with a savepoint per recipient. Prepared statements are kept in the session and
// lent out through StoreStmt, so borrowers must be gone before store_close. store_touch raises
// change counters that QmfPoll compares with those last seen.
constexpr uint16_t F_DOMAIN = 52, F_PO = 71, F_USER = 128, F_PATH = 42136;
constexpr uint16_t F_AGENT_ADDR = 412, F_AGENT_PORT = 413;
constexpr uint16_t STATE_REDIRECTED = 4;
constexpr size_t LOGIN_TEXT_MAX = 256;  // bytes of a login name

// Run at each opening, which IF NOT EXISTS makes repeatable. It also means that a table already
// present keeps its old columns: a changed definition here does not reach existing stores, so such
// a change has to go together with STORE_VERSION. The CHECK on seq limits that table to a single
// row.
const char* const SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS seq(id INTEGER PRIMARY KEY CHECK(id = 1), next INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS mailbox(user TEXT PRIMARY KEY, lang INTEGER NOT NULL,"
    " zone TEXT NOT NULL DEFAULT '', settings BLOB, moved_to TEXT, moved_port INTEGER,"
    " item_changes INTEGER NOT NULL DEFAULT 0, folder_changes INTEGER NOT NULL DEFAULT 0,"
    " root INTEGER NOT NULL, inbox INTEGER NOT NULL, trash INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS folder(recno INTEGER PRIMARY KEY, user TEXT NOT NULL,"
    " parent INTEGER NOT NULL, type INTEGER, system INTEGER NOT NULL DEFAULT 0,"
    " fields BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS folder_user ON folder(user, parent)",
    "CREATE TABLE IF NOT EXISTS item(recno INTEGER PRIMARY KEY, user TEXT NOT NULL,"
    " d528 INTEGER, d34 INTEGER, f131 INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL,"
    " fields BLOB NOT NULL, body BLOB NOT NULL, dist BLOB)",
    "CREATE INDEX IF NOT EXISTS item_user ON item(user, d528, recno)",
    "CREATE TABLE IF NOT EXISTS fork(item INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " data BLOB NOT NULL, PRIMARY KEY(item, seq))",
    "CREATE TABLE IF NOT EXISTS member(item INTEGER NOT NULL, folder INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL, filed INTEGER NOT NULL, PRIMARY KEY(item, folder))",
    "CREATE INDEX IF NOT EXISTS member_folder ON member(folder, item)",
    "CREATE TABLE IF NOT EXISTS delivered(user TEXT NOT NULL, digest BLOB NOT NULL,"
    " PRIMARY KEY(user, digest))",
};

// Lowers ASCII letters and leaves other UTF-8 bytes alone: "ANNA" and "Anna" both give the mailbox
// key "anna", while "Ä" and "ä" stay different. Stored user keys depend on this, so changing the
// folding would lose existing mailboxes.
std::string fold(std::string_view utf8) {
  std::string out(utf8);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A login text field (host 16-bit, or host 8-bit/native by its type) as UTF-8.
bool login_text(const QmfField* rec, uint16_t id, std::string* out) {
  const QmfField* f = QmfLocateField(id, rec);
  // The doubled limit makes room for 16-bit text: 512 bytes are 256 units. Checking it here also
  // bounds the buffer made below.
  if (!f || f->vkind == QMF_NUM || !f->value.p || f->length > LOGIN_TEXT_MAX * 2) return false;
  const auto* p = static_cast<const unsigned char*>(f->value.p);
  if (f->type == 2 || f->type == 7) {
    // Stops at a terminator or at the field's length, so text without a terminating zero is not
    // read past its end.
    size_t n = strnlen(reinterpret_cast<const char*>(p), f->length);
    *out = f->type == 2 ? CxHost8ToUtf8(p, n) : std::string(reinterpret_cast<const char*>(p), n);
  } else {
    // Copied into a vector first, so the field's bytes need no 16-bit alignment. An odd last byte
    // is left out: a length of 7 gives 3 units.
    std::vector<uint16_t> w(f->length / 2);
    std::memcpy(w.data(), p, w.size() * 2);
    size_t units = 0;
    while (units < w.size() && w[units] != 0) ++units;
    *out = CxHostToUtf8(w.data(), units);
  }
  // Text that is present but empty counts as missing, which for a domain, post office or user
  // refuses the login.
  return !out->empty();
}

void engine_destroy(QmeEngine* e) { delete e; }

// A new store's switch to WAL can meet another opener's lock without the
// busy wait (SQLite gives up at once to avoid a deadlock): tried again for
// as long as a busy store is waited for.
template <typename Call>
QmRc store_retry(Call call) {
  // Repeats on QM_BUSY and hands any other result straight back. The call is run again from its
  // beginning, so it has to undo its own partial work; ensure_schema and ensure_mailbox do so
  // through StoreTxn. Time spent in SQLite's own busy wait comes on top of the sleeps counted
  // here.
  QmRc rc = call();
  for (int i = 0; rc == QM_BUSY && i < STORE_BUSY_MS / 20; ++i) {
    CxClockSleepMs(20);
    rc = call();
  }
  return rc;
}

QmRc open_db(const std::string& path, sqlite3** db_r) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so one session must not be used by two
  // threads at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that has to be closed; closing a null one does
    // nothing.
    sqlite3_close(db);
    return rc == SQLITE_CANTOPEN ? QmRc(QM_NOT_FOUND) : store_code(rc);
  }
  sqlite3_busy_timeout(db, STORE_BUSY_MS);
  QmRc q = store_retry([&] { return store_exec(db, "PRAGMA journal_mode=WAL"); });
  // In WAL mode FULL syncs the log at each commit, so a delivery reported as committed is meant to
  // outlast a power failure; a lower level would give that up.
  if (q == QM_OK) q = store_exec(db, "PRAGMA synchronous=FULL");
  if (q) {
    sqlite3_close(db);
    return q;
  }
  *db_r = db;
  return QM_OK;
}

// A missing version row is no error: *v stays as the caller set it, and ensure_schema takes the
// empty string as the sign of a new store.
QmRc meta_version(QmeStoreSession* s, std::string* v) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT value FROM meta WHERE key = 'version'", st)) return rc;
  int r = sqlite3_step(st.s);
  if (r == SQLITE_ROW) *v = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  return r == SQLITE_ROW || r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

QmRc ensure_schema(QmeStoreSession* s) {
  // The tables, the version and the number sequence are made in one write transaction. Any early
  // return below leaves it open and the destructor rolls it back, so no half-made schema stays
  // behind.
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  for (const char* sql : SCHEMA)
    if (QmRc rc = store_exec(s->db, sql)) return rc;
  std::string v;
  if (QmRc rc = meta_version(s, &v)) return rc;
  if (v.empty()) {
    StoreStmt st;
    if (QmRc rc = store_prepare(s, "INSERT INTO meta(key, value) VALUES('version', ?1)", st)) return rc;
    store_bind(st, 1, STORE_VERSION);
    if (int r = sqlite3_step(st.s); r != SQLITE_DONE) return store_code(r);
    // Record numbers of a new store start at 100000, and that is the first one store_next_recno
    // hands out.
    if (QmRc rc = store_exec(s->db, "INSERT OR IGNORE INTO seq(id, next) VALUES(1, 100000)")) return rc;
  } else if (v != STORE_VERSION) {
    return QM_IO_ERROR;  // a store of another format is never written
  }
  return txn.commit();
}

QmRc add_num(QmfField** rec, uint16_t id, uint32_t v) { return QmfAddFieldNum(rec, id, 1, 0, v, 4); }

// The copy supplies the terminating zero that a string_view may lack, and the length counts it:
// "abc" is stored with length 4.
QmRc add_text(QmfField** rec, uint16_t id, std::string_view host8) {
  std::string t(host8);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(t.size() + 1), 2, 0, t.c_str());
}

// One standard folder: its record, stored below `parent`.
QmRc make_folder(QmeStoreSession* s, uint32_t parent, uint32_t type, uint32_t flags9, const char* marker,
                 uint32_t query_kind, uint32_t* recno_r) {
  QmfField* rec = nullptr;
  QmRc rc = add_num(&rec, 28, type);
  if (rc == QM_OK) rc = add_num(&rec, 9, flags9);
  if (rc == QM_OK && marker) rc = add_text(&rec, 88, marker);
  // A query folder carries a nested record, packed into a block and attached as field 420. Passing
  // query_kind 0 leaves it out, as for the ordinary folders.
  if (rc == QM_OK && query_kind) {
    QmfField* q = nullptr;
    void* block = nullptr;
    rc = add_num(&q, 78, query_kind);
    if (rc == QM_OK) rc = add_num(&q, 42165, 1);
    if (rc == QM_OK) rc = add_num(&q, 81, 0);
    if (rc == QM_OK) rc = QmePutStructFields(420, q, &block);
    QmfFreeField(q);
    if (rc == QM_OK) {
      rc = QmfAddFieldBlock(&rec, 420, static_cast<uint16_t>(_QmmmSize(block)), 1, 0, block);
      // Once the field is added, the record owns the block and QmfFreeField releases it; after a
      // failed add it is still held here and must be freed separately.
      if (rc) _QmmmFree(block);
    }
  }
  QmrecBuf bytes;
  if (rc == QM_OK) rc = qmrec_write(rec, nullptr, 0, bytes);
  QmfFreeField(rec);
  if (rc) return rc;
  return store_folder_insert(s, parent, type, true, bytes, recno_r);
}

// A user without a mailbox gives QM_OK with *found_r false, so callers have to look at both.
// Loading also sets the counters last seen, so a later QmfPoll reports changes made after this
// point.
QmRc load_mailbox(QmeStoreSession* s, bool* found_r) {
  StoreStmt st;
  if (QmRc rc = store_prepare(
          s, "SELECT root, inbox, trash, item_changes, folder_changes FROM mailbox WHERE user = ?1", st))
    return rc;
  store_bind(st, 1, s->user);
  int r = sqlite3_step(st.s);
  *found_r = r == SQLITE_ROW;
  if (r == SQLITE_ROW) {
    s->root = static_cast<uint32_t>(sqlite3_column_int64(st.s, 0));
    s->inbox = static_cast<uint32_t>(sqlite3_column_int64(st.s, 1));
    s->trash = static_cast<uint32_t>(sqlite3_column_int64(st.s, 2));
    s->items_seen = sqlite3_column_int64(st.s, 3);
    s->folders_seen = sqlite3_column_int64(st.s, 4);
    return QM_OK;
  }
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// The mailbox of s->user, made with its standard folders when missing. The
// check and the making are one write transaction, so two sessions making
// the same mailbox at once make one set.
QmRc make_mailbox(QmeStoreSession* s) {
  // The root comes first because its number is the parent of the others; its own parent is 0. In a
  // new store the first mailbox gets root 100000, inbox 100001 and trash 100002. The numbers left
  // in `other` are not kept, since the mailbox row names just those three folders. Runs inside a
  // transaction, as a failure halfway would otherwise leave folders without a mailbox.
  uint32_t root = 0, inbox = 0, trash = 0, other = 0;
  QmRc rc = make_folder(s, 0, STORE_FT_ROOT, 0x40, nullptr, 0, &root);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_INBOX, 0x40, nullptr, 0, &inbox);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_TRASH, 0x40, nullptr, 0, &trash);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_CALENDAR, 0x40, nullptr, 0, &other);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_QUERY, 0x40, "smczzzsffzzzsentitems", 8, &other);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_QUERY, 0x40, "smczzzsffzzztodolist", 11, &other);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_12, 0x40, nullptr, 0, &other);
  if (rc == QM_OK) rc = make_folder(s, root, STORE_FT_13, 0x40, nullptr, 0, &other);
  if (rc) return rc;
  StoreStmt st;
  if ((rc =
           store_prepare(s, "INSERT INTO mailbox(user, lang, root, inbox, trash) VALUES(?1, ?2, ?3, ?4, ?5)", st)))
    return rc;
  store_bind(st, 1, s->user);
  store_bind(st, 2, CX_LANG_US);
  store_bind(st, 3, root);
  store_bind(st, 4, inbox);
  store_bind(st, 5, trash);
  int r = sqlite3_step(st.s);
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// The mailbox of s->user, made with its standard folders when missing. The
// check and the making are one write transaction (the caller's when
// in_txn), so two sessions making the same mailbox at once make one set.
QmRc ensure_mailbox(QmeStoreSession* s, bool in_txn = false) {
  bool found = false;
  // A first look without the write lock, so that an existing mailbox costs a single read.
  if (QmRc rc = load_mailbox(s, &found)) return rc;
  if (found) return QM_OK;
  // SQLite does not nest BEGIN, so a caller that already holds a transaction has the mailbox made
  // within it.
  if (in_txn) {
    if (QmRc rc = make_mailbox(s)) return rc;
    return load_mailbox(s, &found);
  }
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  // Looked up again under the write lock, because another session may have made the mailbox since
  // the first look.
  if (QmRc rc = load_mailbox(s, &found)) return rc;
  if (found) return QM_OK;
  if (QmRc rc = make_mailbox(s)) return rc;
  if (QmRc rc = txn.commit()) return rc;
  // Fills root, inbox, trash and the counters from the row just written.
  return load_mailbox(s, &found);
}

QmRc apply_settings(QmeStoreSession* s, const QmeMailboxSettings* set) {
  if (!set) return QM_OK;
  if (set->zone && set->zone[0]) {
    QmHandle h = nullptr;
    // The zone is resolved to reject an unknown name before anything is written; the handle itself
    // is not needed and is freed at once.
    if (QmRc rc = ds_zone_handle(set->zone, &h)) return rc;
    _QmmemFree(&h);
  }
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  StoreStmt st;
  if (QmRc rc = store_prepare(s,
                              "UPDATE mailbox SET zone = CASE WHEN ?2 = '' THEN zone ELSE ?2 END,"
                              " lang = CASE WHEN ?3 < 0 THEN lang ELSE ?3 END WHERE user = ?1",
                              st))
    return rc;
  store_bind(st, 1, s->user);
  // An empty zone and a negative language leave the stored value alone: zone "" with language -1
  // changes nothing.
  store_bind(st, 2, set->zone ? set->zone : "");
  store_bind(st, 3, set->language);
  if (int r = sqlite3_step(st.s); r != SQLITE_DONE) return store_code(r);
  return txn.commit();
}

// The session record's members read from the mailbox and the directory entry.
QmRc fill_record(QmeLoginSession* ls, const DsRecord& user) {
  QmeStoreSession* s = ls->store;
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT lang, moved_to, moved_port FROM mailbox WHERE user = ?1", st)) return rc;
  store_bind(st, 1, s->user);
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_USER) : store_code(r);
  ls->host_language = static_cast<uint16_t>(sqlite3_column_int(st.s, 0));
  // Text in moved_to marks a mailbox that has moved: the new address and port go into the redirect
  // record and the state becomes redirected. With NULL there both stay untouched. If adding a
  // field fails, free_login releases what was built.
  if (sqlite3_column_type(st.s, 1) == SQLITE_TEXT) {
    std::string to = CxHost8FromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1)));
    QmRc rc = add_text(&ls->redirect, F_AGENT_ADDR, to);
    if (rc == QM_OK) rc = add_num(&ls->redirect, F_AGENT_PORT, static_cast<uint32_t>(sqlite3_column_int(st.s, 2)));
    if (rc) return rc;
    ls->state = STATE_REDIRECTED;
  }
  std::string name;
  const DsField* given = user.find(50091);
  const DsField* sur = user.find(50093);
  // The full name needs both parts: "Ann" and "Lee" give "Ann Lee", while a missing or empty part
  // falls back to the user id alone.
  if (given && sur && !given->v.text.empty() && !sur->v.text.empty())
    name = given->v.text + " " + sur->v.text;
  else
    name = s->user_id;
  std::string host8 = CxHost8FromUtf8(name);
  (void)QmS6StrCopy(ls->cabinet, reinterpret_cast<const uint8_t*>(host8.c_str()), sizeof ls->cabinet);
  ls->store_id = 1;
  return QM_OK;
}

// Opens the session's store: the user from the directory, the store file
// of the post office (path, else directory field 59003), the mailbox.
QmRc open_user(const std::string& host_dir, const std::string& domain, const std::string& po,
               const std::string& user, const std::string& path_given, const QmeMailboxSettings* settings,
               QmeLoginSession* ls) {
  QmdsAB ab = nullptr;
  QmRc rc = QmdsABOpenPrim(host_dir.c_str(), nullptr, 0, 0, 0, 0, &ab);
  // Apart from lack of memory, a directory that cannot be opened looks to the caller like an
  // unknown user.
  if (rc) return rc == QM_NO_MEMORY ? rc : QmRc(QM_STORE_NO_USER);
  DsRecord urec, porec;
  bool have_user = qmds_find_record(ab, 205, domain, po, user.c_str(), &urec);
  bool have_po = qmds_find_record(ab, 204, domain, po, nullptr, &porec);
  ls->store->dir_file = qmds_file_of(ab);
  (void)QmdsABClose(ab);  // only frees
  const DsField* kind = have_user ? urec.find(QMDS_F_OBJKIND) : nullptr;
  // The entry has to be there and its object kind has to be the number 6; another kind under the
  // same name is answered like a missing user.
  if (!kind || kind->v.kind != DsValue::NUM || kind->v.num != 6) return QM_STORE_NO_USER;
  std::string dir = path_given;
  // A path given at login wins over the one from the directory.
  if (dir.empty() && have_po)
    if (const DsField* p = porec.find(59003); p && p->v.kind != DsValue::NUM) dir = p->v.text;
  struct stat sb {};
  // SQLite can create the store file but not its directory, so that has to exist already.
  if (dir.empty() || ::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return QM_STORE_NO_USER;
  QmeStoreSession* s = ls->store;
  // Names are taken from the directory entry, not from the login text, so the session carries the
  // directory's spelling whatever case was typed. The folded form is used as the key in the store.
  s->domain = urec.find(QMDS_F_DOMAIN)->v.text;
  s->po = urec.find(QMDS_F_PO)->v.text;
  s->user_id = urec.find(QMDS_F_USER)->v.text;
  s->user = fold(s->user_id);
  s->host_dir = host_dir;
  s->path = dir + "/" + STORE_FILE;
  if ((rc = open_db(s->path, &s->db))) return rc;
  if ((rc = store_retry([&] { return ensure_schema(s); }))) return rc;
  // A first login waits behind another's commit, whose fsync can outlast
  // the busy time-out on a loaded disk: tried again like the schema.
  if ((rc = store_retry([&] { return ensure_mailbox(s); }))) return rc;
  // Settings need the mailbox row to exist, and fill_record reads the language back afterwards, so
  // a language set here already shows in the session record.
  if ((rc = apply_settings(s, settings))) return rc;
  return fill_record(ls, urec);
}

QmeLoginSession* new_login() {
  auto* ls = static_cast<QmeLoginSession*>(_QmmmAllocLocked(sizeof(QmeLoginSession)));
  if (!ls) return nullptr;
  // The store part is a C++ object with strings and a statement list and so needs its constructor,
  // whereas the login record is a plain memory block. free_login therefore uses delete for one and
  // _QmmmFree for the other.
  ls->store = new (std::nothrow) QmeStoreSession;
  if (!ls->store) {
    _QmmmFree(ls);
    return nullptr;
  }
  return ls;
}

// Also takes a login that failed halfway: store_close copes with a store that was not opened. The
// statements and the connection go before the object that holds them.
void free_login(QmeLoginSession* ls) {
  if (!ls) return;
  if (ls->store) {
    store_close(ls->store);
    _QmmemFree(&ls->store->zone);
    delete ls->store;
  }
  QmfFreeField(ls->redirect);
  QmfFreeField(ls->agent);
  _QmmmFree(ls);
}

QmRc change_counts(QmeStoreSession* s, int64_t* items_r, int64_t* folders_r) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT item_changes, folder_changes FROM mailbox WHERE user = ?1", st))
    return rc;
  store_bind(st, 1, s->user);
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_USER) : store_code(r);
  *items_r = sqlite3_column_int64(st.s, 0);
  *folders_r = sqlite3_column_int64(st.s, 1);
  return QM_OK;
}

}  // namespace

// ---- shared helpers

QmRc store_code(int rc) {
  // The low byte is the primary code, so extended codes fall into the same cases: 517, a busy
  // snapshot, is 0x205 and gives 5, SQLITE_BUSY. DONE and ROW both become QM_OK, so a caller that
  // needs a row has to test for it before converting.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return QM_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return QM_BUSY;
    case SQLITE_FULL:
      return QM_DISK_FULL;
    case SQLITE_NOMEM:
      return QM_NO_MEMORY;
    case SQLITE_CANTOPEN:
      return QM_NOT_FOUND;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return QM_ACCESS;
    default:
      return QM_IO_ERROR;
  }
}

QmRc store_prepare(QmeStoreSession* s, const char* sql, StoreStmt& st) {
  bool known = false;
  // Looks for a kept statement with the same text. If that one is in use, as when calls nest, a
  // separate statement is prepared for this borrower and not kept, because sharing one would
  // disturb the outer caller's row position.
  for (auto& k : s->kept) {
    if (k->sql != sql) continue;
    known = true;
    if (k->busy) break;
    k->busy = true;
    st.s = k->s;
    st.held = &k->busy;
    return QM_OK;
  }
  // When the cache is full, new texts are prepared for a single use; nothing kept is pushed out.
  const bool keep = !known && s->kept.size() < STORE_STMT_CACHE_MAX;
  int rc = sqlite3_prepare_v3(s->db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &st.s, nullptr);
  if (rc != SQLITE_OK) return store_code(rc);
  if (!keep) return QM_OK;
  auto k = std::make_unique<StoreKeptStmt>();
  k->sql = sql;
  k->s = st.s;
  k->busy = true;
  // The flag lives in a heap object, so this pointer stays valid when the unique_ptr is moved into
  // the list and when the list grows.
  st.held = &k->busy;
  s->kept.push_back(std::move(k));
  return QM_OK;
}

void store_close(QmeStoreSession* s) {
  for (auto& k : s->kept) {
    assert(!k->busy);
    // Statements have to be finalized before sqlite3_close, which otherwise refuses and leaves the
    // connection open. With the list emptied and db set to null, a second call does nothing.
    sqlite3_finalize(k->s);
  }
  s->kept.clear();
  sqlite3_close(s->db);
  s->db = nullptr;
}

void store_bind(StoreStmt& st, int i, int64_t v) { sqlite3_bind_int64(st.s, i, v); }

void store_bind(StoreStmt& st, int i, std::string_view text) {
  // TRANSIENT makes SQLite copy the text during the call, so a view of a temporary string may be
  // bound.
  sqlite3_bind_text(st.s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void store_bind_blob(StoreStmt& st, int i, const void* p, size_t n) {
  // A null pointer would bind SQL NULL, which the NOT NULL blob columns refuse; the non-null ""
  // makes zero bytes an empty blob instead.
  sqlite3_bind_blob64(st.s, i, n ? p : "", n, SQLITE_TRANSIENT);
}

QmRc store_exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? QmRc(QM_OK) : store_code(rc);
}

StoreTxn::~StoreTxn() {
  if (open_) (void)store_exec(s_->db, "ROLLBACK");  // undoes a failed call
}

QmRc store_run(QmeStoreSession* s, const char* sql, std::initializer_list<int64_t> args) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, sql, st)) return rc;
  // Arguments go to ?1, ?2 and so on in the order given. A row the statement returns is accepted
  // and not read.
  int i = 1;
  for (int64_t a : args) store_bind(st, i++, a);
  int r = sqlite3_step(st.s);
  return r == SQLITE_DONE || r == SQLITE_ROW ? QmRc(QM_OK) : store_code(r);
}

QmRc store_folder_insert(QmeStoreSession* s, uint32_t parent, int64_t type, bool system, const QmrecBuf& fields,
                         uint32_t* recno_r) {
  uint32_t recno = 0;
  // Run this inside the caller's transaction: the number is drawn before the row is inserted, and
  // a rollback then takes back both.
  if (QmRc rc = store_next_recno(s, &recno)) return rc;
  StoreStmt st;
  if (QmRc rc = store_prepare(
          s, "INSERT INTO folder(recno, user, parent, type, system, fields) VALUES(?1, ?2, ?3, ?4, ?5, ?6)", st))
    return rc;
  store_bind(st, 1, recno);
  store_bind(st, 2, s->user);
  store_bind(st, 3, parent);
  // A negative type is left unbound, which SQLite stores as NULL. This counts on the statement
  // carrying no value for ?4 from an earlier use.
  if (type >= 0) store_bind(st, 4, type);
  store_bind(st, 5, system ? 1 : 0);
  store_bind_blob(st, 6, fields.data(), fields.size());
  if (int r = sqlite3_step(st.s); r != SQLITE_DONE) return store_code(r);
  *recno_r = recno;
  return QM_OK;
}

QmRc StoreTxn::begin() {
  if (QmRc rc = cxenv_fail("store_begin")) return rc;
  // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot be
  // changed by another writer before it is acted on. open_ is set on success alone; otherwise the
  // destructor would roll back a transaction that was not begun here.
  QmRc rc = store_exec(s_->db, "BEGIN IMMEDIATE");
  open_ = rc == QM_OK;
  return rc;
}

QmRc StoreTxn::commit() {
  QmRc rc = store_exec(s_->db, "COMMIT");
  // A failed commit leaves open_ set, so the destructor still rolls back.
  if (rc == QM_OK) open_ = false;
  return rc;
}

QmRc store_wait(QmeStoreSession* s, unsigned kind) {
  QmeEngine* e = s->engine;
  // Without an engine or a wait routine there is nobody to ask, and the work goes on. Otherwise
  // QME_WAIT_GIVE_UP is the one answer that ends it.
  if (!e || !e->wait) return QM_OK;
  return e->wait(e->context, kind, nullptr) == QME_WAIT_GIVE_UP ? QmRc(QM_STORE_ABANDONED) : QmRc(QM_OK);
}

QmRc store_next_recno(QmeStoreSession* s, uint32_t* recno_r) {
  StoreStmt st;
  // Reading and raising the number are one statement, so two sessions cannot draw the same one.
  // With next at 100000 it stores 100001 and returns 100000.
  if (QmRc rc = store_prepare(s, "UPDATE seq SET next = next + 1 WHERE id = 1 RETURNING next - 1", st)) return rc;
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_IO_ERROR) : store_code(r);
  int64_t n = sqlite3_column_int64(st.s, 0);
  // The highest number handed out is 0xFFFFFFFE, which keeps the conversion to 32 bits exact.
  if (n >= 0xFFFFFFFFll) return QM_DISK_FULL;  // the number space is used up
  *recno_r = static_cast<uint32_t>(n);
  return QM_OK;
}

QmRc store_touch(QmeStoreSession* s, bool items, bool folders) {
  StoreStmt st;
  // Adding 0 leaves a counter as it was, so one statement serves all combinations. The counters
  // rise in the caller's transaction, if there is one, and become visible to other sessions
  // together with the change itself.
  if (QmRc rc = store_prepare(s,
                              "UPDATE mailbox SET item_changes = item_changes + ?2,"
                              " folder_changes = folder_changes + ?3 WHERE user = ?1",
                              st))
    return rc;
  store_bind(st, 1, s->user);
  store_bind(st, 2, items ? 1 : 0);
  store_bind(st, 3, folders ? 1 : 0);
  int r = sqlite3_step(st.s);
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// Callers see the inbox as folder 0 and other folders under their own number: with inbox 100001,
// that becomes 0 and 100002 stays 100002.
uint32_t store_folder_value(const QmeStoreSession* s, uint32_t folder) { return folder == s->inbox ? 0 : folder; }

// ---- engine and login

QmRc QmeInit(QmeEngine** engine_r, QmeWaitRoutine wait_routine, void* context, unsigned a, unsigned b) {
  if (QmRc f = cxenv_fail("QmeInit")) return f;
  if (!engine_r) return QM_NO_MEMORY;
  *engine_r = nullptr;
  auto* e = new (std::nothrow) QmeEngine;
  if (!e) return QM_NO_MEMORY;
  e->wait = wait_routine;
  e->context = context;
  e->numbers[0] = a;
  e->numbers[1] = b;
  // The directory of the host: given to the process, else the current
  // directory (a gateway runs in its gateway directory below it).
  const char* dir = std::getenv("CXENV_HOST_DIR");
  // A variable that is set but empty counts as not set.
  e->host_dir = dir && dir[0] ? dir : ".";
  *engine_r = e;
  return QM_OK;
}

// Sessions keep a bare pointer to the engine, which store_wait follows, so log them out before the
// engine is ended.
QmRc QmeExit(QmeEngine* engine) {
  if (!engine) return QM_NO_MEMORY;
  engine_destroy(engine);
  return QM_OK;
}

QmRc QmeLogin(QmeEngine* engine, const QmfField* login_record, QmeLoginSession** login_r, unsigned,
              unsigned mode) {
  if (QmRc f = cxenv_fail("QmeLogin")) return f;
  if (!engine || !login_record || !login_r) return QM_NO_MEMORY;
  *login_r = nullptr;
  std::string domain, po, user, path;
  if (!login_text(login_record, F_DOMAIN, &domain) || !login_text(login_record, F_PO, &po) ||
      !login_text(login_record, F_USER, &user))
    return QM_STORE_NO_USER;
  // The path is optional: if it is missing or unreadable it stays empty, and open_user turns to
  // the directory's field 59003.
  if (QmfLocateField(F_PATH, login_record)) (void)login_text(login_record, F_PATH, &path);
  QmeLoginSession* ls = new_login();
  if (!ls) return QM_NO_MEMORY;
  ls->store->engine = engine;
  ls->login_mode = mode;
  QmRc rc = QM_OK;
  for (uint16_t id : {F_AGENT_ADDR, F_AGENT_PORT}) {
    const QmfField* f = QmfLocateField(id, login_record);
    // Testing rc here makes the loop pass over the remaining field once adding one has failed, so
    // the first error is the one reported.
    if (!f || rc) continue;
    rc = f->vkind == QMF_NUM ? QmfAddFieldNum(&ls->agent, id, f->type, 0, f->value.u, f->length)
                             : QmfAddFieldCopy(&ls->agent, id, f->length, f->type, 0, f->value.p);
  }
  // No settings are passed, so a login through this call leaves the stored zone and language as
  // they are.
  if (rc == QM_OK) rc = open_user(engine->host_dir, domain, po, user, path, nullptr, ls);
  cxenv_trace("QmeLogin", rc, "mode %u", mode);
  if (rc) {
    free_login(ls);
    return rc;
  }
  *login_r = ls;
  return QM_OK;
}

QmRc QmeLogout(QmeLoginSession** login) {
  if (!login || !*login) return QM_NO_MEMORY;
  free_login(*login);
  *login = nullptr;
  return QM_OK;
}

QmRc QmeConjureFun(unsigned function, const QmeConjureArgs* args, uint32_t* result_r) {
  // Refused until a check succeeds: a failing call never reads as accepted.
  if (result_r) *result_r = 1;
  if (function != 2) return QM_MODE_UNSUPPORTED;
  if (!args || !args->session || !args->session->store || !args->password || !result_r) return QM_NO_MEMORY;
  QmeStoreSession* s = args->session->store;
  QmdsAB ab = nullptr;
  QmRc rc = QmdsABOpenPrim(s->host_dir.c_str(), nullptr, 0, 0, 0, 0, &ab);
  if (rc) return rc;
  rc = qmds_check_password(ab, s->domain.c_str(), s->po.c_str(), s->user_id.c_str(), args->password);
  (void)QmdsABClose(ab);  // only frees
  if (rc == QM_OK) *result_r = 0;
  cxenv_trace("QmeConjureFun", rc, "password check");  // never the password
  // A wrong password is an answer, not a failure: the call returns QM_OK and *result_r stays 1.
  // Callers must therefore read the result and not rely on the return code; 0 there means that the
  // password matched.
  return rc == QM_ACCESS ? QmRc(QM_OK) : rc;
}

QmRc QmeSettingsValue(QmeLoginSession* session, uint16_t setting, QmHandle* value_r) {
  if (!session || !session->store || !value_r) return QM_NO_MEMORY;
  *value_r = nullptr;
  if (setting != QME_SETTING_ZONE) return QM_STORE_NO_RECORD;
  QmeStoreSession* s = session->store;
  // Resolved once and kept for the session, so a zone changed later in the mailbox shows after the
  // next login. The handle remains the session's and free_login frees it; the caller must not.
  if (!s->zone) {
    StoreStmt st;
    if (QmRc rc = store_prepare(s, "SELECT zone FROM mailbox WHERE user = ?1", st)) return rc;
    store_bind(st, 1, s->user);
    int r = sqlite3_step(st.s);
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_USER) : store_code(r);
    std::string zone = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    // A mailbox that was not given a zone holds the empty string and is treated as UTC.
    if (QmRc rc = ds_zone_handle(zone.empty() ? "UTC" : zone, &s->zone)) return rc;
  }
  *value_r = s->zone;
  return QM_OK;
}

QmRc QmfPoll(QmeLoginSession* session, QmfField** a_r, uint32_t* b_r) {
  if (!session || !session->store || !a_r || !b_r) return QM_NO_MEMORY;
  *a_r = nullptr;
  *b_r = 0;
  QmeStoreSession* s = session->store;
  int64_t items = 0, folders = 0;
  if (QmRc rc = change_counts(s, &items, &folders)) return rc;
  if (items != s->items_seen) {
    QmfField* rec = nullptr;
    // The value handed over is the mailbox's change counter, not the number of an item. If this
    // fails, the seen values are still the old ones, so the next poll reports the change again.
    if (QmRc rc = QmfAddFieldNum(&rec, QME_FLD_RECNO, 1, 0, static_cast<uint32_t>(items), 4)) return rc;
    *a_r = rec;
  }
  *b_r = folders != s->folders_seen ? 1 : 0;
  s->items_seen = items;
  s->folders_seen = folders;
  return QM_OK;
}

QmRc QmfReadNextDrn(QmeLoginSession* session, uint32_t* number_r) {
  if (!session || !session->store || !number_r) return QM_NO_MEMORY;
  StoreStmt st;
  // Reads the next number without claiming it; another session may draw it before the caller does.
  if (QmRc rc = store_prepare(session->store, "SELECT next FROM seq WHERE id = 1", st)) return rc;
  int r = sqlite3_step(st.s);
  // The schema puts the single row in place, so its absence is reported as a damaged store, which
  // store_code turns into QM_IO_ERROR.
  if (r != SQLITE_ROW) return store_code(r == SQLITE_DONE ? SQLITE_CORRUPT : r);
  *number_r = static_cast<uint32_t>(sqlite3_column_int64(st.s, 0));
  return QM_OK;
}

// ---- host side

QmRc qme_store_open_user(const char* host_dir, const char* domain, const char* po, const char* user,
                         const QmeMailboxSettings* settings, QmeLoginSession** session_r) {
  if (!host_dir || !domain || !po || !user || !session_r) return QM_NO_MEMORY;
  *session_r = nullptr;
  QmeLoginSession* ls = new_login();
  if (!ls) return QM_NO_MEMORY;
  // The empty path means that the store always comes from the post office's directory entry here,
  // and the settings are applied during opening.
  QmRc rc = open_user(host_dir, domain, po, user, "", settings, ls);
  if (rc) {
    free_login(ls);
    return rc;
  }
  *session_r = ls;
  return QM_OK;
}

// ---- delivery batches

struct QmeDeliveryBatch {
  // One session serves the whole batch: its user and mailbox folders are replaced for each
  // recipient, while the connection and the transaction stay the same.
  QmeStoreSession s;
  QmdsAB ab = nullptr;
  StoreTxn* txn = nullptr;
  std::string domain, po;
};

QmRc qme_store_batch_open(const char* host_dir, const char* domain, const char* po, QmeDeliveryBatch** batch_r) {
  if (!host_dir || !domain || !po || !batch_r) return QM_NO_MEMORY;
  *batch_r = nullptr;
  std::unique_ptr<QmeDeliveryBatch> b(new (std::nothrow) QmeDeliveryBatch);
  if (!b) return QM_NO_MEMORY;
  b->domain = domain;
  b->po = po;
  b->s.host_dir = host_dir;
  QmRc rc = QmdsABOpenPrim(host_dir, nullptr, 0, 0, 0, 0, &b->ab);
  if (rc) return rc == QM_NO_MEMORY ? rc : QmRc(QM_STORE_NO_USER);
  DsRecord porec;
  std::string dir;
  if (qmds_find_record(b->ab, 204, domain, po, nullptr, &porec))
    if (const DsField* p = porec.find(59003); p && p->v.kind != DsValue::NUM) dir = p->v.text;
  struct stat sb {};
  // From here on errors are collected in rc instead of returned, because the open directory, and
  // later the database, have to be released by the shared abort below.
  if (dir.empty() || ::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) rc = QM_STORE_NO_USER;
  b->s.path = dir + "/" + STORE_FILE;
  if (rc == QM_OK) rc = open_db(b->s.path, &b->s.db);
  if (rc == QM_OK) rc = store_retry([&] { return ensure_schema(&b->s); });
  if (rc == QM_OK) {
    // Begun once for the whole batch, so the store's write lock is held until commit or abort and
    // other writers wait that long.
    b->txn = new (std::nothrow) StoreTxn(&b->s);
    rc = b->txn ? b->txn->begin() : QmRc(QM_NO_MEMORY);
  }
  if (rc) {
    // Abort accepts a batch at any stage: the transaction and the connection may still be null.
    qme_store_batch_abort(b.release());
    return rc;
  }
  *batch_r = b.release();
  return QM_OK;
}

// Files one item for one recipient and can be called repeatedly within a batch. *filed_r false
// together with QM_OK means that this digest was delivered to this user before. What it reports as
// filed lasts only once the batch has been committed.
QmRc qme_store_batch_file(QmeDeliveryBatch* b, const char* user, const unsigned char digest[32],
                          const QmfField* record, const char* att_dir, bool* filed_r, uint32_t* recno_r) {
  if (!b || !user || !digest || !record || !filed_r) return QM_NO_MEMORY;
  *filed_r = false;
  if (recno_r) *recno_r = 0;
  DsRecord urec;
  const DsField* kind = nullptr;
  if (qmds_find_record(b->ab, 205, b->domain, b->po, user, &urec)) kind = urec.find(QMDS_F_OBJKIND);
  if (!kind || kind->v.kind != DsValue::NUM || kind->v.num != 6) return QM_STORE_NO_USER;
  QmeStoreSession* s = &b->s;
  s->user_id = urec.find(QMDS_F_USER)->v.text;
  s->user = fold(s->user_id);
  // Savepoint per recipient: a refused item leaves the batch as it was.
  if (QmRc rc = store_exec(s->db, "SAVEPOINT one")) return rc;
  // Inside the savepoint, so a mailbox made for this recipient disappears again if the item is
  // refused.
  QmRc rc = ensure_mailbox(s, true);
  bool seen = false;
  if (rc == QM_OK) {
    StoreStmt st;
    // The key of user and digest detects repeats: the first insert changes one row, a second with
    // the same pair is ignored and changes none. Recording the digest before the item is stored
    // does no harm, because a failure undoes both and a retry is not mistaken for a repeat.
    rc = store_prepare(s, "INSERT OR IGNORE INTO delivered(user, digest) VALUES(?1, ?2)", st);
    if (rc == QM_OK) {
      store_bind(st, 1, s->user);
      store_bind_blob(st, 2, digest, 32);
      int r = sqlite3_step(st.s);
      rc = r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
      // The count belongs to the latest insert, update or delete on the connection, so it has to
      // be read before anything else is written.
      seen = rc == QM_OK && sqlite3_changes(s->db) == 0;
    }
  }
  uint32_t recno = 0;
  if (rc == QM_OK && !seen) rc = store_item_create(s, record, att_dir, &recno);
  if (rc == QM_OK && !seen) rc = store_touch(s, true, false);
  // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack; RELEASE then removes
  // it, so the next recipient starts at the same level.
  if (rc) {
    (void)store_exec(s->db, "ROLLBACK TO one");  // the savepoint's own undo
    (void)store_exec(s->db, "RELEASE one");
    return rc;
  }
  if (QmRc r = store_exec(s->db, "RELEASE one")) return r;
  *filed_r = !seen;
  // Stays 0 for a repeated item, as no new record was made.
  if (recno_r) *recno_r = recno;
  return QM_OK;
}

QmRc qme_store_batch_commit(QmeDeliveryBatch* b) {
  if (!b) return QM_NO_MEMORY;
  QmRc rc = b->txn->commit();
  // The batch is freed whether or not the commit succeeded, so the caller must neither use it
  // again nor abort it. After a failed commit this also rolls back all the items filed in it.
  qme_store_batch_abort(b);
  return rc;
}

void qme_store_batch_abort(QmeDeliveryBatch* b) {
  if (!b) return;
  // Goes first because the rollback needs the connection that store_close is about to end.
  delete b->txn;  // rolls back what was not committed
  store_close(&b->s);
  (void)QmdsABClose(b->ab);  // only frees
  delete b;
}
