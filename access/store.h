// Storage layer of the access-control database "CXAC.DB": record tags, field
// ids and indexes of the store, the file operations (create, check, rebuild),
// cursors, text values in the three host text kinds, record-tree building,
// transactions and the version record. Nothing here takes a semaphore: the
// public layer serialises every use of one open store.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/ged.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/tmb.h"

constexpr uint16_t CXAC_CONTAINER = 32001;
constexpr size_t CXAC_POOL_BLOCK = 2048;
constexpr size_t CXAC_PARAMS_BYTES = 15;
constexpr size_t CXAC_COLLATION_OFFSET = 11;  // in the create parameter block

// Record tags.
enum : uint16_t {
  CXAC_REC_MEMBER = 512,
  CXAC_REC_MEMBERSHIP = 513,
  CXAC_REC_CLASS = 514,
  CXAC_REC_POLINK = 515,
  CXAC_REC_LOGIN = 516,
  CXAC_REC_SETTINGS = 517,
  CXAC_REC_VERSION = 518,
};

// Field ids.
enum : uint16_t {
  CXAC_F_PROTOCOL = 4096,
  CXAC_F_DOMAIN = 4097,
  CXAC_F_POSTOFFICE = 4098,
  CXAC_F_USER = 4099,  // user or list name
  CXAC_F_PRECEDENCE = 5000,
  CXAC_F_CLASS = 5001,
  CXAC_F_LINK_MODE = 5002,
  CXAC_F_NET_PATH = 5003,  // native
  CXAC_F_LOGIN_5004 = 5004,
  CXAC_F_NET_CONTEXT = 5005,
  CXAC_F_NET_USER = 5006,
  CXAC_F_NET_PASSWORD = 5007,
  CXAC_F_VERSION = 5008,
  CXAC_F_MEMBER_TYPE = 5009,
  CXAC_F_DEFAULT = 5010,
  CXAC_F_AGENT_ADDRESS = 5011,  // native
  CXAC_F_AGENT_PORT = 5012,
  CXAC_F_SYSTEM = 5013,
};

// Indexes the dictionary defines.
enum : uint16_t {
  CXAC_IX_VERSION = 64,
  CXAC_IX_MEMBER = 65,
  CXAC_IX_MEMBERS = 66,
  CXAC_IX_CLASS_MEMBERSHIPS = 67,
  CXAC_IX_MEMBER_MEMBERSHIPS = 68,
  CXAC_IX_CLASS = 69,
  CXAC_IX_SETTINGS = 70,
  CXAC_IX_POLINK = 71,
  CXAC_IX_LOGIN = 72,
};

// Text kinds: every text of a record view is held in its view's kind.
enum : uint8_t {
  CXAC_KIND_HOST8 = 2,   // unsigned char, NUL-ended
  CXAC_KIND_HOST16 = 5,  // uint16_t units, ended by unit 0
  CXAC_KIND_NATIVE = 7,  // char, NUL-ended
};

// The cursor's end answers: no (more) record matches.
constexpr QmRc CXAC_NO_MORE = 0xC002;
constexpr QmRc CXAC_NO_MATCH = 0xC006;
constexpr QmRc CXAC_NO_DICTIONARY = 0xC05D;
inline bool cxac_is_end(QmRc rc) { return rc == CXAC_NO_MORE || rc == CXAC_NO_MATCH; }

// One query over the store, held by its user; each record read replaces the
// previous one in the pool.
struct AccessCursor {
  TmbCursor* cursor;
  GedPool* pool;
};

// ---- files (all beside the store: ".DC" dictionary, ".TMP", ".SAV") ----
// The store path with its extension "DB" (any case) replaced by ext (".DC");
// a path without that extension is copied unchanged. out holds 256 bytes.
void CxacDerivedPath(const char* path, const char* ext, char* out);
// Creates an empty store of mode 0600 from the dictionary and opens it; an old
// store at path is deleted first. 0xC05D (nothing deleted) without the
// dictionary; 0x6124 when the dictionary path would be the store's own.
[[nodiscard]] QmRc CxacFileCreate(const char* path, TmbSession* session, uint32_t value, uint16_t collation,
                                  TmbDb** db_r);
// The store's check answer; stats may be null.
[[nodiscard]] QmRc CxacFileCheck(const char* path, void* stats, TmbProgress progress, void* context);
// Rebuilds the store file. The saved copy ".SAV" is deleted only when the store
// is sound again (rebuilt, or copied back); 0x6124 when the derived paths would
// be the store's own (nothing touched).
[[nodiscard]] QmRc CxacFileRebuild(const char* path, TmbSession* session, uint32_t value, uint16_t collation,
                                   void* stats, void* second, TmbProgress progress, void* context);

// ---- cursors ----
// index and tag 0: none; fields: field tags ended by 0, or null for all.
[[nodiscard]] QmRc CxacCursorOpen(TmbDb* db, uint16_t index, uint16_t tag, const uint16_t* fields,
                                  AccessCursor* cursor);
// The next record into the cursor's pool; 0xC002/0xC006 end the walk.
[[nodiscard]] QmRc CxacCursorNext(AccessCursor* cursor, GedNode** tree_r);
// Frees the cursor and its pool and clears it (null accepted); 0.
QmRc CxacCursorFree(AccessCursor* cursor);

// ---- values ----
// The node's text in kind, in a new host block the caller frees (_QmmmFree);
// 0x61FF for another kind.
[[nodiscard]] QmRc CxacGetText(const GedNode* node, uint8_t kind, void** text_r);
// Adds a text field after *prev_io, which then is the new node. *prev_io is
// the last field so far, or the record's root before its first field (the
// field becomes its child). Null or empty text: nothing added, 0; another
// kind: 0x61FF.
[[nodiscard]] QmRc CxacPutText(GedPool* pool, uint16_t tag, uint8_t kind, const void* text, GedNode** prev_io);
// The same for a text that must be there (an empty one is still skipped).
[[nodiscard]] QmRc CxacPutTextValue(GedPool* pool, uint16_t tag, uint8_t kind, const void* text,
                                    GedNode** prev_io);
[[nodiscard]] QmRc CxacPutNumber(GedPool* pool, uint16_t tag, uint32_t number, GedNode** prev_io);
[[nodiscard]] QmRc CxacPutWord(GedPool* pool, uint16_t tag, uint16_t number, GedNode** prev_io);
// A chain of empty field nodes, one per tag (ended by 0); null list: null, 0.
[[nodiscard]] QmRc CxacTagChain(GedPool* pool, const uint16_t* tags, GedNode** first_r);
// A new root node of the record tag in pool, or 0x8101.
[[nodiscard]] QmRc CxacRecordRoot(GedPool* pool, uint16_t tag, GedNode** root_r);
// Unsigned number of a field (low 16 bits for the words of the views).
uint32_t CxacNodeNumber(const GedNode* node);

// ---- texts ----
// Length in bytes without the terminator; 0 for null or another kind.
size_t CxacTextBytes(uint8_t kind, const void* text);
int CxacTextEmpty(uint8_t kind, const void* text);  // null or first character 0
// A copy in the same kind in a new host block (null text: null, 0); 0x8101, 0x6124.
[[nodiscard]] QmRc CxacCopyText(uint8_t kind, const void* text, void** copy_r);
// Converts between kinds into a new block the caller frees; null text: null, 0;
// 0x6124 for another kind on either side; 0x8101.
[[nodiscard]] QmRc CxacConvertText(void** new_r, uint8_t target, const void* text, uint8_t source);
// 0 equal; otherwise non-zero, negative or positive by order. Nulls sort
// first. The second text is converted to the first's kind. Mode 0 or the
// collation flag: the collation compare; else kind 7 by unsigned bytes and
// kinds 2 and 5 by the host compares. An error answers its code (never 0).
int CxacCompareText(int collation_flag, uint16_t mode, uint16_t collation, const void* first, uint8_t first_kind,
                    const void* second, uint8_t second_kind);
// A record of empty fields of type 28, one per tag (ended by 0), that the
// caller frees with QmfFreeField; null list: null, 0.
[[nodiscard]] QmRc CxacWantedFields(const uint16_t* tags, QmfField** record_r);

// ---- transactions ----
// Begins one unless a transaction is open on db; *owned_r 1 only when begun.
[[nodiscard]] QmRc CxacTransBegin(TmbDb* db, uint32_t type, int* owned_r);
// Commits (abort 0) or aborts what CxacTransBegin began; nothing when not owned.
[[nodiscard]] QmRc CxacTransEnd(TmbDb* db, int abort, int owned);

// Runs write() in a transaction of its own unless one is open, aborting it
// when the write fails; the write's own failure comes before the end's.
template <typename Write>
[[nodiscard]] QmRc CxacInTransaction(TmbDb* db, Write write) {
  int owned = 0;
  if (QmRc rc = CxacTransBegin(db, 1, &owned)) return rc;
  QmRc rc = write();
  QmRc end = CxacTransEnd(db, rc != 0, owned);
  return rc ? rc : end;
}

// ---- version and directory ----
// The version record; 0xC002 when there is none. Outputs may be null.
[[nodiscard]] QmRc CxacGetVersion(TmbDb* db, uint16_t* version_r, uint32_t* recno_r);
// Adds or replaces the one version record.
[[nodiscard]] QmRc CxacPutVersion(TmbDb* db, uint16_t version);
// Collation selector of a domain (directory field 50166), 0 when the domain or
// the field is missing; 0x6124 for a null name.
[[nodiscard]] QmRc CxacGetDomainCollation(QmdsAB ab, const uint16_t* domain, uint16_t* selector_r);
