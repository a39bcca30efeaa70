// The mailbox store behind the Qme/Qmf store calls: one SQLite file per
// post office, shared by the calls of cxenv1a/qme_store*.cpp. The tables and
// the meaning of every stored value are in cxenv1a/cxstore-format.md.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cxenv1a/qme.h"
#include "qme_private.h"
#include "qmrec_private.h"

inline constexpr const char* STORE_FILE = "cxstore.db";
inline constexpr const char* STORE_VERSION = "store 1";
inline constexpr int STORE_BUSY_MS = 5000;           // a store held by another writer
inline constexpr size_t STORE_FILTER_TOP_MAX = 100;  // entries with the terminator
inline constexpr size_t STORE_FILTER_NESTED_MAX = 10;
inline constexpr size_t STORE_MEMORY_FORK = 64u << 10;  // forks read back as memory blocks
inline constexpr size_t STORE_FOLDER_NAME_MAX = 255;    // bytes of a folder name
inline constexpr size_t STORE_FOLDERS_MAX = 10000;      // folders of one mailbox
inline constexpr unsigned STORE_DEPTH_MAX = 32;         // folder levels

// Folder types the store makes and protects.
enum : uint32_t {
  STORE_FT_QUERY = 4,
  STORE_FT_ROOT = 6,
  STORE_FT_INBOX = 7,
  STORE_FT_TRASH = 9,
  STORE_FT_CALENDAR = 10,
  STORE_FT_12 = 12,
  STORE_FT_13 = 13,
};

struct QmeEngine {
  QmeWaitRoutine wait = nullptr;
  void* context = nullptr;
  unsigned numbers[2] = {};
  std::string host_dir;  // the domain directory holding cxdir.txt
};

inline constexpr size_t STORE_STMT_CACHE_MAX = 64;  // statements kept per connection

// A statement kept prepared by its text for the connection's life: for the
// small reads of a mailbox session, parsing the SQL cost more than running it.
struct StoreKeptStmt {
  std::string sql;
  sqlite3_stmt* s = nullptr;
  bool busy = false;  // held by a StoreStmt now
};

struct QmeStoreSession {
  QmeEngine* engine = nullptr;  // null for host-side sessions
  sqlite3* db = nullptr;
  std::vector<std::unique_ptr<StoreKeptStmt>> kept;  // finalized by store_close
  std::string path;
  std::string user;                 // the mailbox key: the user id folded to lower case
  std::string domain, po, user_id;  // UTF-8, as the directory has them
  std::string host_dir;
  std::string dir_file;  // the directory file the login read (the item stamps name its identity)
  uint32_t root = 0, inbox = 0, trash = 0;
  int64_t items_seen = 0, folders_seen = 0;
  QmHandle zone = nullptr;
};

// ---- SQLite holders and codes

// A prepared statement for one use: a kept one goes back reset and unbound,
// any other is finalized.
struct StoreStmt {
  sqlite3_stmt* s = nullptr;
  bool* held = nullptr;  // the kept statement's busy flag
  StoreStmt() = default;
  StoreStmt(const StoreStmt&) = delete;
  StoreStmt& operator=(const StoreStmt&) = delete;
  ~StoreStmt() {
    if (!held) {
      sqlite3_finalize(s);
      return;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    *held = false;
  }
};

// The store code of an SQLite result: busy 0x820E, full 0x8206, else 0x8200.
QmRc store_code(int rc);
// Prepares `sql` with bound integer and text parameters (never spliced).
// Statements are kept per connection (one in use twice at once is prepared
// afresh for the inner use).
[[nodiscard]] QmRc store_prepare(QmeStoreSession* s, const char* sql, StoreStmt& st);
// Finalizes the kept statements and closes the connection; safe without one.
void store_close(QmeStoreSession* s);
void store_bind(StoreStmt& st, int i, int64_t v);
void store_bind(StoreStmt& st, int i, std::string_view text);
void store_bind_blob(StoreStmt& st, int i, const void* p, size_t n);
// One statement run to its end. 0 or the store code.
[[nodiscard]] QmRc store_exec(sqlite3* db, const char* sql);
// One statement with bound integers, stepped once. 0 or the store code.
[[nodiscard]] QmRc store_run(QmeStoreSession* s, const char* sql, std::initializer_list<int64_t> args);

// A write transaction (BEGIN IMMEDIATE), rolled back unless committed.
class StoreTxn {
 public:
  explicit StoreTxn(QmeStoreSession* s) : s_(s) {}
  StoreTxn(const StoreTxn&) = delete;
  StoreTxn& operator=(const StoreTxn&) = delete;
  ~StoreTxn();
  [[nodiscard]] QmRc begin();
  [[nodiscard]] QmRc commit();

 private:
  QmeStoreSession* s_;
  bool open_ = false;
};

// ---- model

struct StoreMember {
  uint32_t folder;  // 0 = the in-box
  bool deleted;
  uint32_t filed;
};

// Calls the engine's wait routine; 0xD120 when it gives the call up.
[[nodiscard]] QmRc store_wait(QmeStoreSession* s, unsigned kind);
// Takes the next record number of the store (inside a transaction).
[[nodiscard]] QmRc store_next_recno(QmeStoreSession* s, uint32_t* recno_r);
// Counts a change of items and/or folders of this mailbox.
[[nodiscard]] QmRc store_touch(QmeStoreSession* s, bool items, bool folders);
// The folder value a caller's folder number stands for (the in-box's record number is 0).
uint32_t store_folder_value(const QmeStoreSession* s, uint32_t folder);

// The memberships of an item. 0xD107 when the item is not this user's.
[[nodiscard]] QmRc store_members(QmeStoreSession* s, uint32_t item, std::vector<StoreMember>* out);
// Appends one field-57 entry per membership.
[[nodiscard]] QmRc store_add_member_fields(QmfField** rec, uint32_t item, const std::vector<StoreMember>& members);
// The 17-byte field-57 value.
void store_member_bytes(uint32_t item, const StoreMember& m, unsigned char out[QME_MEMBER_SIZE]);

// An item's stored record (no forks; attachment descriptors without their
// bytes), or with `forks` every fork handed over as `mode` says. 0xD107.
[[nodiscard]] QmRc store_item_record(QmeStoreSession* s, uint32_t item, const QmeDecodeMode* forks,
                                     QmfField** rec_r);
// Rewrites an item's record (its index columns follow the fields).
[[nodiscard]] QmRc store_item_save(QmeStoreSession* s, uint32_t item, const QmfField* rec);
// Deletes an item with its forks and memberships.
[[nodiscard]] QmRc store_item_delete(QmeStoreSession* s, uint32_t item);
// The bytes of an item's body text (the data of its field-42001 item),
// empty when it has none.
[[nodiscard]] QmRc store_body_text(QmeStoreSession* s, uint32_t item, std::string* text_r);
// Files a new item for this mailbox: record (fields 57 give the memberships,
// the in-box when none), forks from att_dir; *recno_r its number.
[[nodiscard]] QmRc store_item_create(QmeStoreSession* s, const QmfField* rec, const char* att_dir,
                                     uint32_t* recno_r);

// A folder's record; 0xD107 when it is not this user's.
[[nodiscard]] QmRc store_folder_record(QmeStoreSession* s, uint32_t folder, QmfField** rec_r,
                                       uint32_t* parent_r = nullptr);
// A new folder row of the record bytes; type < 0 for none. A new record
// number in *recno_r.
[[nodiscard]] QmRc store_folder_insert(QmeStoreSession* s, uint32_t parent, int64_t type, bool system,
                                       const QmrecBuf& fields, uint32_t* recno_r);
[[nodiscard]] QmRc store_folder_save(QmeStoreSession* s, uint32_t folder, const QmfField* rec);

// ---- filters

// Checks the shape of a filter: codes, nesting, the entry limits. 0 or 0xD109.
[[nodiscard]] QmRc store_filter_check(const QmfField* filter);
// What one candidate of a read offers the filter.
struct StoreCandidate {
  uint32_t recno;
  const QmfField* rec;  // the stored fields
  const std::vector<StoreMember>* members;
  uint32_t size;  // field 27
};
// Whether the candidate passes the filter (null passes).
[[nodiscard]] QmRc store_filter_match(QmeStoreSession* s, const QmfField* filter, const StoreCandidate& c,
                                      bool* match_r);

// ---- texts and fields

// Host 8-bit text of a field value (host 16-bit values by type 5 converted).
std::string store_field_text(const QmfField& f);
// Case-insensitive compare of host 8-bit texts.
bool store_name_equal(std::string_view a, std::string_view b);
// Copies the fields of `from` (numbers, blocks, nested records; objects
// left out unless objects is set) into *to; ids null = all.
[[nodiscard]] QmRc store_copy_fields(const QmfField* from, const QmfField* ids, QmfField** to);
