// The host directory (address book). The directory of a domain is the text
// file "cxdir.txt" in the domain directory (format: cxenv1a/cxdir-format.md);
// it is loaded at open into a process-wide read-only cache and re-read when
// the file changes. Address books are read-only views: the gateway never
// writes the directory (the host tool cxhost edits the file).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"

struct QmdsAddressBook;
using QmdsAB = QmdsAddressBook*;
// A batch cursor (QmdsEntryReadPrim) or an iterator (QmdsIteratorNewPrim);
// both are freed with QmfCursorDestroy.
struct QmdsCursor;

// Value types QmdsFieldType answers (low byte), also the `type` of result fields.
enum : uint8_t {
  QMDS_T_NONE = 0,    // not a text: a number, bytes or items
  QMDS_T_NUM = 1,     // result fields holding a number
  QMDS_T_HOST8 = 2,   // host 8-bit text
  QMDS_T_BYTES = 3,   // raw bytes (also the items of field 50102)
  QMDS_T_HOST16 = 5,  // host 16-bit text (length in bytes without the terminator)
  QMDS_T_LIST = 6,    // element list: host 16-bit strings closed by an empty one
  QMDS_T_NATIVE = 7,  // native text
  QMDS_T_KEY = 28,    // a key or one-field record: value in the field's own type
};

// Query operators of iterator query records (field type = operator).
enum : uint8_t {
  QMDS_OP_EQ = 6,
  QMDS_OP_PRESENT = 18,
  QMDS_OP_BEGINS = 25,
  QMDS_OP_ANY = 43,  // group field 50010: any condition of the nested record
  QMDS_OP_ALL = 44,  // group field 50010: all of them
};

enum : uint16_t {
  QMDS_F_GROUP = 50010,  // query group field (nested record)
  QMDS_F_DOMAIN = 50035,
  QMDS_F_PO = 50062,
  QMDS_F_USER = 50073,
  QMDS_F_OBJKIND = 50075,
  QMDS_F_ZONE = 50088,
  QMDS_F_CUSTOM_ITEMS = 50102,
  QMDS_F_PASSWORD = 59990,  // stand-in only: a user's SHA-512 crypt hash, never handed out
};

// Kind of the custom records ("CXSC") of gateway programs.
constexpr uint16_t QMDS_KIND_CUSTOM = 230;

// Opens the directory of `path` (the domain directory, or a directory up to
// three levels below it). 0; 0xD117 no "cxdir.txt"; 0xD11D a broken line
// (qmds_last_load_error names it); 0x8101. The session and the four numbers are
// recorded only. Close with QmdsABClose.
[[nodiscard]] QmRc QmdsABOpenPrim(const char* path, void* session, unsigned a, unsigned b, unsigned c, unsigned d,
                                  QmdsAB* ab_r);
// Closes the address book (null accepted). 0.
[[nodiscard]] QmRc QmdsABClose(QmdsAB ab);

// The gateway record of the gateway directory named `home_name`: field 50035
// (first) the domain, 50062 (second) the post office, host 16-bit texts.
// 0xD705 when no `gateway-dir` line names it. Caller frees with QmfFreeField.
[[nodiscard]] QmRc QmdsCxGetName(QmdsAB ab, const char* home_name, QmfField** record_r);

// Every record of `type` under `index` that matches `key` (null = all), with
// only the `wanted` fields (null = all), as a record list the caller frees
// with QmfFreeRecord. 0 also when nothing matched (list null, count 0);
// 0x820A for an index the directory does not have.
[[nodiscard]] QmRc QmdsEntryReadNoIterPrim(QmdsAB ab, unsigned mode, uint16_t type, uint16_t index,
                                           const QmfField* key, const QmfField* wanted, QmfRecordList** list_r,
                                           uint32_t* count_r);
// The same in batches of at most `batch`: *cursor starts null and is made on
// the first call (free it with QmfCursorDestroy). The last batch comes with
// 0xD70C; a call after it answers 0xD70C with no records.
[[nodiscard]] QmRc QmdsEntryReadPrim(QmdsAB ab, unsigned mode, uint16_t type, uint16_t index, const QmfField* key,
                                     const QmfField* wanted, uint32_t batch, QmdsCursor** cursor,
                                     QmfRecordList** list_r, uint32_t* count_r);
// Fills the fields listed in *wanted (a record the caller owns; it may move)
// from record number `recno`: each wanted field present in the entry gets its
// value. 0; 0xD107 no such record.
[[nodiscard]] QmRc QmdsEntryGetAttrPrim(QmdsAB ab, unsigned mode, uint16_t type, uint32_t recno, unsigned flags,
                                        QmfField** wanted);
// The distribution lists (kind 205, 50075 = 2) that hold the member named by
// `key` (50041 user, 50040 PO, 50039 domain), with the `wanted` fields.
[[nodiscard]] QmRc QmdsEntryGetGroupsIn(QmdsAB ab, const QmfField* key, const QmfField* wanted,
                                        QmfRecordList** list_r, uint32_t* count_r);
// Custom records (kind 230) matching `key` (50012, 50035, 50062, 50105); each
// carries field 50102 (items {u16 id; u16 length; bytes} ended by id 0). 0 with
// count 0 when none; 0xD70A when a matching record's items do not decode.
[[nodiscard]] QmRc QmdsCustomRecRead(QmdsAB ab, const QmfField* key, unsigned flags, QmfRecordList** list_r,
                                     uint32_t* count_r);

// Zone handle for the one-field record {50088, the zone name}: an IANA name or
// "+HHMM"/"-HHMM". 0; 0xD708 unknown or malformed. Freed with _QmmemFree.
[[nodiscard]] QmRc QmdsTZToQMDate(const QmfField* record, QmHandle* zone_r);

// Value type of a directory field (QMDS_T_HOST8/HOST16/NATIVE; 0 not a text).
unsigned QmdsFieldType(uint16_t id);

// An iterator over the records of `type` under `index` matching `start_key`
// and the `query` record (operators QMDS_OP_*; null = every record).
[[nodiscard]] QmRc QmdsIteratorNewPrim(QmdsAB ab, unsigned mode, uint16_t type, unsigned dir, uint16_t index,
                                       const QmfField* start_key, const QmfField* end_key, unsigned flags,
                                       const QmfField* query, unsigned flags2, QmdsCursor** iterator_r);
// Up to `n` further entries {kind, record, recno}; count 0 (list null) at the end.
[[nodiscard]] QmRc QmdsIteratorRead(QmdsCursor* iterator, unsigned mode, uint32_t n, unsigned flags,
                                    QmfRecordList** list_r, uint32_t* count_r);
// Frees a cursor or iterator (null accepted).
void QmfCursorDestroy(QmdsCursor* cursor);

// Checks `password` of the user (domain, po, user as UTF-8) against the
// stored hash. 0 accepted; 0xD107 no such user; 0x8204 wrong or no password.
[[nodiscard]] QmRc qmds_check_password(QmdsAB ab, const char* domain, const char* po, const char* user,
                                       const char* password);
// The text of the last load failure of this process ("path:line: reason"),
// empty when the last load succeeded.
std::string qmds_last_load_error();
// A number that changes whenever the book's directory file is loaded anew
// (it changed); reads between two equal answers read the same directory. 0
// when no directory can be had. Lets a caller keep what it derived from reads.
uint64_t QmdsABGeneration(QmdsAB ab);

// At most this many answers are kept with one book; one more starts anew.
constexpr size_t QMDS_KEPT_MAX = 512;
// Answers a caller derived from this book's reads, kept with the book: the
// value stored under `key` with `generation` (taken before those reads), so
// an answer outlives no change of the directory. Get is true with the value
// only for the same nonzero generation, and never while calls are traced or
// failures injected (every read then happens as asked). Put ignores 0.
bool QmdsABKeptGet(QmdsAB ab, uint64_t generation, std::string_view key, std::string* value_r);
void QmdsABKeptPut(QmdsAB ab, uint64_t generation, std::string_view key, std::string_view value);
