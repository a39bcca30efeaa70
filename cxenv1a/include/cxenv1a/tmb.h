// The record database: stores of records (Ged trees) in containers, with
// indexes declared by the store's dictionary, read through cursors and read
// requests and changed in store transactions. Each store is one SQLite file
// (WAL journal) at the store's path; every handle is used by one thread.
//
// Dictionary file (text, one directive a line, '#' starts a comment):
//   store NAME 1                 first directive; 1 = format version
//   container N                  the container the records live in
//   params LEN [collation OFF]   create parameter block of LEN bytes; byte
//                                OFF of it is the collation selector
//   index N [unique] records T[,T...] [key TAG:TYPE ...]
//                                TYPE: num (exact), bytes (exact), text
//                                (case-insensitive); without a key the
//                                index lists every record of its kinds
// Index keys use the first field of each tag; a record without a key field
// is indexed with that field empty.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/ged.h"

struct TmbSession;
struct TmbDb;
struct TmbTrans;
struct TmbCursor;
struct TmbRops;

// Progress routine of the check and the rebuild: called with the context
// about every 100 records; a non-zero answer stops the work with that code.
using TmbProgress = QmRc (*)(void* context);

// Named limits of what a store accepts from its files and callers.
constexpr size_t TMB_MAX_DICT_BYTES = 64 * 1024;
constexpr unsigned TMB_MAX_INDEXES = 64;
constexpr unsigned TMB_MAX_KEY_FIELDS = 16;
constexpr size_t TMB_MAX_PARAMS = 256;
constexpr uint32_t TMB_MAX_BATCH = 10000;  // hits per read request
// Statistics block of the check and rebuild: u32 records seen, u32 records
// that could not be decoded (little-endian); blocks must hold 8 bytes.
constexpr size_t TMB_STATS_BYTES = 8;

// Sessions: 0x8101 when memory is short. Close accepts null.
[[nodiscard]] QmRc TmbSessionOpen(uint32_t units, uint32_t flags, TmbSession** session_r);
[[nodiscard]] QmRc TmbSessionClose(TmbSession* session);

// Creates an empty store at path from the dictionary file and opens it.
// 0xC05D dictionary missing or unusable; 0x8202 a file is at path already
// (a busy or damaged store is never replaced); params is the dictionary's
// create block (its length from the dictionary; null = all zero); config
// item 3 is its collation byte, else value.
[[nodiscard]] QmRc TmbDbCreate(TmbSession* session, const char* path, uint32_t flags, uint32_t value,
                               const char* dictionary, uint32_t options, const void* params, TmbDb** db_r);
// Opens a store: 0x8209 no file; 0xC022 not a store; 0x820E locked.
[[nodiscard]] QmRc TmbDbOpen(TmbSession* session, const char* path, uint32_t flags, uint32_t options, TmbDb** db_r,
                             uint32_t reserved);
// Rolls back a transaction still open on the handle and closes it (null: 0).
// Cursors and requests of the handle must be freed first.
[[nodiscard]] QmRc TmbDbClose(TmbDb* db);
// Configuration items: 1 block size, 3 collation selector; 0x8101 other.
[[nodiscard]] QmRc TmbDbGetConfig(TmbDb* db, uint16_t item, uint32_t* value_r);

// Checks the store file: 0 sound; 0xC022 damaged (file, schema, an
// undecodable record or an index row that does not match its record);
// 0x820E busy; 0x8209 no file. pool (may be null) is unused scratch; stats
// (TMB_STATS_BYTES or null) receives the counts.
[[nodiscard]] QmRc TmbDbCheck(const char* path, uint32_t flags, uint32_t options, GedPool** pool, void* stats,
                              TmbProgress progress, void* context);
// Rebuilds the store at path from the dictionary: a copy of the store as it
// was is kept at saved_path (an older file there is moved aside to
// "saved_path.N"), every decodable record is kept with index rows derived
// anew (on a unique clash the first record wins) and the store is replaced
// in place, so that handles open elsewhere see the rebuilt store. new_path
// is scratch space, removed at the end. 0x8209 no store; 0x820E busy;
// 0xC05D dictionary.
[[nodiscard]] QmRc TmbDbRebuild(const char* path, uint32_t flags, uint32_t options, uint32_t mode, uint32_t value,
                                TmbSession* session, const char* new_path, const char* dictionary,
                                const void* params, const char* saved_path, void* stats, void* second,
                                TmbProgress progress, void* context);

// Store transactions. Begin: 0xC048 one is open on this handle; 0x820E one
// is held by another handle or process (answered at once). Outside a
// transaction every call commits by itself.
[[nodiscard]] QmRc TmbStoreTransBegin(TmbDb* db, uint32_t flags, uint32_t type, uint32_t mode, TmbTrans** trans_r);
// The type of the open transaction, 0 when none is open on this handle.
[[nodiscard]] QmRc TmbStoreGetTransType(TmbDb* db, uint32_t flags, uint32_t* type_r);
// Commit or abort; an abort leaves no record and no index row of the
// transaction. 0x8101 when no transaction is open. A failed commit rolls
// back and answers its code.
[[nodiscard]] QmRc TmbTransCommit(TmbTrans* trans);
[[nodiscard]] QmRc TmbTransAbort(TmbTrans* trans);
[[nodiscard]] QmRc TmbStoreTransCommit(TmbDb* db, uint32_t flags);
[[nodiscard]] QmRc TmbStoreTransAbort(TmbDb* db, uint32_t flags);

// Records. Add: *recno_io 0 = the store takes the highest number of the
// container + 1, else the number given (0xC03F taken); answers the number;
// 0xC03E a unique index holds the key already (nothing written).
[[nodiscard]] QmRc TmbRecordAdd(TmbDb* db, uint32_t flags, uint16_t container, uint32_t* recno_io,
                                const GedNode* tree, uint32_t options);
// Replace / delete by number: 0xC002 no such record; 0xC03E as for add.
[[nodiscard]] QmRc TmbRecordModify(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno,
                                   const GedNode* tree, uint32_t options);
[[nodiscard]] QmRc TmbRecordDelete(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno,
                                   uint32_t options);
// The record in pool (root carries its number), pruned to the fields whose
// tags the chain fields lists (null = all). 0xC002 no such record.
[[nodiscard]] QmRc TmbRecordRetrieve(TmbDb* db, uint32_t flags, uint16_t container, uint32_t recno,
                                     const GedNode* fields, GedPool* pool, GedNode** tree_r);

// Cursor items of TmbCursorConfig.
enum : uint16_t {
  TMB_CUR_TAG = 12,     // record tag filter (number)
  TMB_CUR_KEY = 13,     // key tree (copied): its root tag, when not 0,
                        // filters too; each field present must match
  TMB_CUR_FIELDS = 14,  // field-tag chain (copied): fields returned
};
// A cursor over a container (recno order until an index is set). The
// candidates are taken at the first Next/NextDRN/RecCount; records deleted
// meanwhile are skipped. 0x8101 no handle or memory.
[[nodiscard]] QmRc TmbCursorInit(TmbDb* db, uint32_t flags, uint16_t container, TmbCursor** cursor_r);
// 0x8101 when the dictionary has no such index.
[[nodiscard]] QmRc TmbCursorSetIndex(TmbCursor* cursor, uint16_t index, uint32_t options);
[[nodiscard]] QmRc TmbCursorConfig(TmbCursor* cursor, uint16_t item, uint32_t value, uint32_t options);
[[nodiscard]] QmRc TmbCursorConfig(TmbCursor* cursor, uint16_t item, const GedNode* tree, uint32_t options);
// The next record into pool; 0xC002 at the end (and when nothing matches).
[[nodiscard]] QmRc TmbCursorNext(TmbCursor* cursor, GedPool* pool, GedNode** tree_r);
[[nodiscard]] QmRc TmbCursorNextDRN(TmbCursor* cursor, uint32_t* recno_r);
// Number of matching records when the candidates were taken.
[[nodiscard]] QmRc TmbCursorRecCount(TmbCursor* cursor, uint32_t* count_r);
void TmbCursorFree(TmbCursor* cursor);

// Read requests of TmbIxRead, TmbIxRefList and TmbRecRead.
enum : uint16_t {
  TMB_ROPS_COUNT = 1,     // hits per read (0 = 20)
  TMB_ROPS_MODE = 2,      // TMB_MODE_*
  TMB_ROPS_KEY = 3,       // chain of field nodes (copied)
  TMB_ROPS_RECNO = 4,     // record number for TMB_MODE_RECNO
  TMB_ROPS_TEMPLATE = 5,  // root: tag filter (0 = any); children: fields returned
  TMB_ROPS_CONTINUE = 6,  // accepted; continuation is always kept
  TMB_ROPS_RANGE = 7,     // accepted; the key itself bounds the range
};
enum : uint32_t {
  TMB_MODE_CONTINUE = 34,  // on after the last answer (from the start the first time)
  TMB_MODE_KEY = 52,       // from the start of the key's range
  TMB_MODE_RECNO = 56,     // the record with the number
};
// A new request whose answers live in a pool of block_size. 0x8101.
[[nodiscard]] QmRc TmbRopsInit(TmbRops** rops_r, size_t block_size);
// keep 1: drops the answers, keeps settings and position; 0: clears all.
[[nodiscard]] QmRc TmbRopsReset(TmbRops** rops, uint32_t keep);
void TmbRopsFree(TmbRops** rops);
[[nodiscard]] QmRc TmbRopsSet(TmbRops* rops, uint16_t item, uint32_t value);
[[nodiscard]] QmRc TmbRopsSet(TmbRops* rops, uint16_t item, const GedNode* tree);
// The last read's hits and the chain of answer trees (siblings), in the
// request's pool until the next read or reset.
uint32_t TmbRopsHits(const TmbRops* rops);
GedNode* TmbRopsAnswer(const TmbRops* rops);

// The reads answer 0 when more may follow, 0xC002 when this batch ends the
// set (no hits included). IxRead: record trees in index order (key match as
// for cursors). IxRefList: one node of tag TMB_REFLIST_TAG per distinct key
// value of the batch, value GED_BYTES = uint32_t record numbers ended by 0.
// RecRead: container records in recno order (template, key) or by number.
constexpr uint16_t TMB_REFLIST_TAG = 32109;
[[nodiscard]] QmRc TmbIxRead(TmbDb* db, uint32_t flags, uint16_t index, TmbRops* rops);
[[nodiscard]] QmRc TmbIxRefList(TmbDb* db, uint32_t flags, uint16_t index, TmbRops* rops);
[[nodiscard]] QmRc TmbRecRead(TmbDb* db, uint32_t flags, uint16_t container, TmbRops* rops);

// The shipped dictionaries ("cxcorr.dc", "CXAC.DC") copied into a gateway
// directory, replacing older copies; for the installer and test fixtures
// only. They are found in $CXENV_DATA_DIR, else in "data" beside the
// library. 0x8209 source or directory missing; other file codes.
[[nodiscard]] QmRc cxenv_install_dictionaries(const char* gateway_dir);

// A stamp of what the store holds, for callers that keep what they read: it
// differs after any change committed since (by this handle, another handle or
// another process). 0 while a transaction is open on the handle, since what
// it reads may still be rolled back: keep nothing then. 0x8101 no handle.
[[nodiscard]] QmRc TmbDbChangeStamp(TmbDb* db, uint64_t* stamp_r);
