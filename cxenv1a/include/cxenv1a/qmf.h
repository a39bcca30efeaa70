// Host records: an array of fields ended by id 0, as the directory, the
// message store and the transport hand them out. In memory the fields are
// native structs; only the stand-in's files hold their byte form. Every
// field says what its value is, so freeing a record frees exactly what it owns.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

enum : uint16_t {
  QMF_END = 0,          // id 0 ends a record
  QMF_DROPPED = 42024,  // dropped in place: readers and frees skip it
};

// What a field's value is.
enum QmfValueKind : uint8_t {
  QMF_NUM = 0,     // a number in value.u / value.i
  QMF_BLOCK = 1,   // an allocator block the record owns (freed with it)
  QMF_REF = 2,     // a borrowed pointer, never freed by the record
  QMF_RECORD = 3,  // a nested record (QmfField*) the record owns
  QMF_OBJECT = 4,  // an owned object that starts with QmfObjectHead
};

// Objects kept in a field (lists, handles) start with this, so the record
// can destroy them without knowing their family.
struct QmfObjectHead {
  void (*destroy)(void* self);
};

struct QmfField {
  uint16_t id;      // 0 = end, 42024 = dropped in place
  uint16_t length;  // block bytes, or 2/4 for an inline number
  uint8_t type;     // value type, operator or change code, as the caller uses it
  uint8_t flags;
  uint8_t vkind;  // QmfValueKind
  uint8_t spare;
  union {
    uint32_t u;
    int32_t i;
    void* p;
  } value;
};

// One entry of a record list (directory, folder and item reads); kind 0 ends it.
struct QmfRecordEntry {
  uint16_t kind;
  uint8_t mark;  // folder level, or the session's deleted mark
  uint8_t spare;
  uint32_t recno;
  QmfField* rec;  // owned by the list
  uint8_t store[8];
};
using QmfRecordList = QmfRecordEntry;

// A record of `count` fields all ended (room for count fields + terminator,
// zeroed), or null when memory is short. Free with QmfFreeField.
QmfField* QmfAllocFields(size_t count);

// Appends a field before the terminator; *record may move (null starts a new
// record). The variants say what the value is. 0 or 0x8101; on failure the
// record is unchanged and a Block/Record/Object value is NOT taken over.
[[nodiscard]] QmRc QmfAddFieldNum(QmfField** record, uint16_t id, uint8_t type, uint8_t flags, uint32_t value,
                                  uint16_t length = 0);
[[nodiscard]] QmRc QmfAddFieldBlock(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags,
                                    void* block);
[[nodiscard]] QmRc QmfAddFieldRef(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags,
                                  const void* ref);
[[nodiscard]] QmRc QmfAddFieldRecord(QmfField** record, uint16_t id, uint8_t type, uint8_t flags,
                                     QmfField* nested);
[[nodiscard]] QmRc QmfAddFieldObject(QmfField** record, uint16_t id, uint8_t type, uint8_t flags,
                                     QmfObjectHead* object);
// Copies `length` bytes into a new block the record owns.
[[nodiscard]] QmRc QmfAddFieldCopy(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags,
                                   const void* bytes);

// The first field with `id` (dropped fields skipped), or null.
QmfField* QmfLocateField(uint16_t id, QmfField* record);
const QmfField* QmfLocateField(uint16_t id, const QmfField* record);

// Field walk in record order, dropped fields skipped: First gives the first
// field (or null), Next the one after `cursor` (or null at the end).
QmfField* QmfFirstField(QmfField* record);
QmfField* QmfNextField(QmfField* record, QmfField* cursor);

// Number of fields before the terminator (dropped ones included).
size_t QmfFieldCount(const QmfField* record);

// Frees the record and every value it owns, skipping dropped fields. The
// mode word is accepted as callers pass it and has no further effect.
void QmfFreeField(QmfField* record, unsigned mode = 0);

// A list of `count` entries plus the terminator, zeroed; null when short.
QmfRecordList* QmfAllocRecordList(size_t count);
// Frees a record list and each entry's record.
void QmfFreeRecord(QmfRecordList* list, unsigned mode = 0);

// The access password of a stored attachment file, from the domain's
// authentication value and the file's bare name, into password_r (at least
// QMF_PASSWORD_SIZE bytes, NUL-ended). Stored files are not enciphered here,
// so it is a derived constant; callers pass it to _QmBioOpen and never log
// it. 0, or 0x8101 without a name or a buffer.
constexpr size_t QMF_PASSWORD_SIZE = 17;
[[nodiscard]] QmRc QmfGetPassword(uint32_t auth_value, const char* name, char* password_r);
