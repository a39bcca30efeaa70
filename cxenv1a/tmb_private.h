// Implementer-only parts of the record database: the parsed dictionary, the
// handle structs, the index key encoding and the SQLite helpers the files
// of the family share.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cxenv1a/qmmem.h"
#include "cxenv1a/tmb.h"
#include "ged_private.h"

enum class TmbKeyType : uint8_t { NUM, BYTES, TEXT };

struct TmbKeyField {
  uint16_t tag;
  TmbKeyType type;
};

struct TmbIndexDef {
  uint16_t number = 0;
  bool unique = false;
  std::vector<uint16_t> tags;  // record kinds the index lists
  std::vector<TmbKeyField> key;
};

struct TmbDict {
  std::string name;
  uint16_t container = 0;
  size_t params_len = 0;
  int collation_off = -1;  // byte of the create block; -1 = none
  std::vector<TmbIndexDef> indexes;

  const TmbIndexDef* find(uint16_t number) const;
};

// Bytes of one copy of the write-ahead log index header.
constexpr size_t TMB_LOG_HEADER_BYTES = 48;

struct TmbSession {
  uint32_t units;
};

struct TmbTrans {
  TmbDb* db;
};

struct TmbDb {
  sqlite3* sql = nullptr;
  TmbDict dict;
  std::string path;
  uint32_t trans_type = 0;  // 0 = no transaction open on this handle
  TmbTrans trans{};
  uint32_t collation = 0;
  uint32_t block_size = 0;
  // Compiled statements kept between calls (a record add or a scan would
  // otherwise compile the same text for every message); finalized on close.
  std::mutex stmts_mu;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
  // The change stamp's view of the write-ahead log's index header.
  unsigned char log_header[TMB_LOG_HEADER_BYTES] = {};
  bool log_header_seen = false;
  uint32_t log_header_count = 0;
};

// Finalizes the kept statements; before the connection closes.
void tmb_stmt_cache_clear(TmbDb* db);

// Parses a dictionary's text; QM_DB_NO_DICT with why filled when unusable.
[[nodiscard]] QmRc tmb_dict_parse(std::string_view text, TmbDict& dict, std::string& why);
// Reads and parses a dictionary file: QM_DB_NO_DICT missing or unusable.
[[nodiscard]] QmRc tmb_dict_load(const char* path, std::string& text, TmbDict& dict);
bool tmb_index_lists(const TmbIndexDef& ix, uint16_t record_tag);

// Order-preserving key of a record for an index: per key field a presence
// byte, then the value (num: u32 big-endian; bytes: 0x00 escaped as 00 FF,
// closed by 00 00; text: each character's folded key in 3 bytes big-endian, closed by 00 00 00).
std::string tmb_index_key(const TmbIndexDef& ix, const GedNode* record);
// The encoded leading key fields that a key chain fixes (the longest run of
// index key fields from the first that the chain holds); "" = none.
std::string tmb_key_prefix(const TmbIndexDef& ix, const GedNode* first_field);
// The smallest byte string above every string starting with prefix ("" = none).
std::string tmb_prefix_end(std::string prefix);
// A record matches when each field of the chain equals the record's first
// field of that tag (texts case-insensitively, others exactly); ix, when
// given, fixes how its key fields compare.
bool tmb_key_matches(const TmbIndexDef* ix, const GedNode* first_field, const GedNode* record);
// The collating form of a text value: one key per character, so that two
// texts compare equal exactly when their forms are equal.
std::vector<uint32_t> tmb_fold_text(const GedNode* node);
// Bytes of a text value that take part in its key.
constexpr size_t TMB_MAX_KEY_TEXT = 16 * 1024;

// Handle structs live in the host allocator's blocks.
template <typename T>
T* tmb_new() {
  void* mem = _QmmmAllocLocked(sizeof(T));
  return mem ? new (mem) T() : nullptr;
}
template <typename T>
void tmb_delete(T* p) {
  if (!p) return;
  p->~T();
  _QmmmFree(p);
}

// SQLite statement holder.
struct TmbStmt {
  sqlite3_stmt* st = nullptr;
  TmbStmt() = default;
  TmbStmt(const TmbStmt&) = delete;
  TmbStmt& operator=(const TmbStmt&) = delete;
  ~TmbStmt() { release(); }
  // Compiles sql; the SQLite result code.
  int prepare(sqlite3* db, const char* sql) {
    release();
    return sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  }
  // The same, taking a statement the handle kept from an earlier use; it
  // goes back reset (no lock held, no bindings) when this holder ends.
  int prepare(TmbDb* db, const char* sql) {
    release();
    const std::string_view text(sql);
    {
      std::lock_guard<std::mutex> g(db->stmts_mu);
      // The newest are last: a message's statements come back in turn. The
      // kept text moves here and back, so a statement found costs no copy.
      for (auto it = db->stmts.rbegin(); it != db->stmts.rend(); ++it)
        if (it->first.size() == text.size() && it->first == text) {
          st = it->second;
          sql_ = std::move(it->first);
          db->stmts.erase(std::next(it).base());
          break;
        }
    }
    if (!st) {
      if (int e = sqlite3_prepare_v2(db->sql, sql, static_cast<int>(text.size() + 1), &st, nullptr)) return e;
      sql_.assign(text);
    }
    home_ = db;
    return SQLITE_OK;
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
  void bind_blob(int i, std::string_view b) {
    sqlite3_bind_blob(st, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
  }
  int step() { return sqlite3_step(st); }
  void reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  int64_t col(int i) { return sqlite3_column_int64(st, i); }
  std::string_view col_blob(int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }

 private:
  static constexpr size_t KEPT_MAX = 64;
  TmbDb* home_ = nullptr;
  std::string sql_;

  void release() {
    if (st && home_) {
      reset();
      std::lock_guard<std::mutex> g(home_->stmts_mu);
      if (home_->stmts.size() < KEPT_MAX) {
        home_->stmts.emplace_back(std::move(sql_), st);
        st = nullptr;
      }
    }
    sqlite3_finalize(st);
    st = nullptr;
    home_ = nullptr;
    sql_.clear();
  }
};

// Waits for a lock held by a writer elsewhere before an autocommitted call
// gives up with QM_BUSY; explicit transaction begins never wait.
constexpr int TMB_BUSY_WAIT_MS = 5000;

// The host code for an SQLite result.
QmRc tmb_sql_rc(int sqlite_rc);
// Runs statements without results; the host code.
[[nodiscard]] QmRc tmb_exec(sqlite3* db, const char* sql);
// Runs one statement without results, compiled once and kept by the handle
// (transaction and savepoint control on every record write).
[[nodiscard]] QmRc tmb_exec(TmbDb* db, const char* sql);
// The name of the stores' file layer (see tmb_vfs.cpp), registered on the
// first call; null when SQLite's own layer cannot carry it.
const char* tmb_vfs_name();
// Copies the write-ahead log index header a connection of that layer has
// mapped (it changes with every commit of any connection); false when none
// is mapped or a writer is changing it at that moment.
bool tmb_vfs_log_header(sqlite3* db, unsigned char (&header)[TMB_LOG_HEADER_BYTES]);
// Opens an SQLite connection on an existing file with the store's settings.
[[nodiscard]] QmRc tmb_sql_open(const char* path, bool read_only, sqlite3** db_r);
// Creates a complete store (schema, meta) at a path that must not exist.
[[nodiscard]] QmRc tmb_build_store(const char* path, const std::string& dict_text, const TmbDict& dict,
                                   const void* params, uint32_t value);
// (Re)writes the schema and meta rows inside the caller's transaction,
// dropping any tables that were there.
[[nodiscard]] QmRc tmb_write_schema(sqlite3* db, const std::string& dict_text, const TmbDict& dict,
                                    const void* params, uint32_t value);
// Loads the handle's dictionary and settings from the store's meta table.
[[nodiscard]] QmRc tmb_load_meta(TmbDb* db);
// Writes a record and its index rows inside the caller's write scope;
// QM_DB_DUPKEY on a unique clash (the caller rolls back, or with undo the
// call has deleted what it wrote; a failed undo answers its own failure).
// fresh: the store has just given recno (the unique keys are tried first).
[[nodiscard]] QmRc tmb_insert_record(TmbDb* db, uint32_t recno, const GedNode* tree, bool undo = false,
                                     bool fresh = false);
// Reads and decodes one record into pool; QM_DB_LAST when absent.
[[nodiscard]] QmRc tmb_fetch(TmbDb* db, uint32_t recno, GedPool* pool, GedNode** tree_r);
// Drops the fields of tree whose tags the chain fields does not list (null
// chain: keeps all).
void tmb_prune(GedNode* tree, const GedNode* fields);
// Removes a store file with its journal companions.
void tmb_remove_files(const std::string& path);
bool tmb_file_exists(const char* path);
