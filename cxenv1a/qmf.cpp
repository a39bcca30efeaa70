/*
 * Builds, searches and frees records, each one growing array of fields closed by a field whose id
 * is QMF_END. Every add goes through one append that may move the array, so field pointers and
 * cursors taken before an add must not be used after it. The vkind stored by the add decides what
 * freeing does later: blocks, nested records and objects belong to the record once the add
 * succeeds, while numbers and references are left alone.
 */
#include "cxenv1a/qmf.h"

#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"

namespace {

// Grows the record by one field; the new field is returned zeroed, with a
// terminator behind it.
QmfField* qmf_append_slot(QmfField** record) {
  size_t n = *record ? QmfFieldCount(*record) : 0;
  if (cxenv_fail("QmfAddField")) return nullptr;
  // With 3 fields this asks for 5 slots: index 3, the old terminator, becomes the new field and
  // index 4 the new terminator. A null record starts with 2 slots.
  void* grown = _QmmmRealloc(*record, (n + 2) * sizeof(QmfField));
  if (!grown) return nullptr;
  *record = static_cast<QmfField*>(grown);
  std::memset(&(*record)[n], 0, 2 * sizeof(QmfField));
  return &(*record)[n];
}

void qmf_free_value(QmfField& f) {
  // Dropping a field takes its value out of the record's care: nothing is released for it here.
  if (f.id == QMF_DROPPED) return;
  switch (f.vkind) {
    case QMF_BLOCK:
      _QmmmFree(f.value.p);
      break;
    case QMF_RECORD:
      QmfFreeField(static_cast<QmfField*>(f.value.p));
      break;
    case QMF_OBJECT:
      if (auto* o = static_cast<QmfObjectHead*>(f.value.p); o && o->destroy) o->destroy(o);
      break;
    default:
      break;
  }
  f.value.p = nullptr;
}

QmRc qmf_add(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags, uint8_t vkind, void* p,
             uint32_t u) {
  // A field with the end id would cut the record short and hide whatever is added later. On any
  // failure the caller still owns p.
  if (!record || id == QMF_END) return QM_NO_MEMORY;
  QmfField* f = qmf_append_slot(record);
  if (!f) return QM_NO_MEMORY;
  f->id = id;
  f->length = length;
  f->type = type;
  f->flags = flags;
  f->vkind = vkind;
  if (vkind == QMF_NUM)
    f->value.u = u;
  else
    f->value.p = p;
  return QM_OK;
}

}  // namespace

QmfField* QmfAllocFields(size_t count) {
  return static_cast<QmfField*>(_QmmmAllocLocked((count + 1) * sizeof(QmfField)));
}

QmRc QmfAddFieldNum(QmfField** record, uint16_t id, uint8_t type, uint8_t flags, uint32_t value, uint16_t length) {
  return qmf_add(record, id, length, type, flags, QMF_NUM, nullptr, value);
}

QmRc QmfAddFieldBlock(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags, void* block) {
  return qmf_add(record, id, length, type, flags, QMF_BLOCK, block, 0);
}

// The bytes are neither copied nor freed, so they must outlive the record's use of them.
QmRc QmfAddFieldRef(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags,
                    const void* ref) {
  return qmf_add(record, id, length, type, flags, QMF_REF, const_cast<void*>(ref), 0);
}

QmRc QmfAddFieldRecord(QmfField** record, uint16_t id, uint8_t type, uint8_t flags, QmfField* nested) {
  return qmf_add(record, id, 0, type, flags, QMF_RECORD, nested, 0);
}

QmRc QmfAddFieldObject(QmfField** record, uint16_t id, uint8_t type, uint8_t flags, QmfObjectHead* object) {
  return qmf_add(record, id, 0, type, flags, QMF_OBJECT, object, 0);
}

QmRc QmfAddFieldCopy(QmfField** record, uint16_t id, uint16_t length, uint8_t type, uint8_t flags,
                     const void* bytes) {
  void* block = _QmmmAlloc(length);
  if (!block) return QM_NO_MEMORY;
  if (length) std::memcpy(block, bytes, length);
  QmRc rc = QmfAddFieldBlock(record, id, length, type, flags, block);
  // The failed add did not take the block, so it is still ours to free.
  if (rc) _QmmmFree(block);
  return rc;
}

// With duplicate ids the first one wins.
QmfField* QmfLocateField(uint16_t id, QmfField* record) {
  if (!record || id == QMF_END || id == QMF_DROPPED) return nullptr;
  for (QmfField* f = record; f->id != QMF_END; ++f)
    if (f->id == id) return f;
  return nullptr;
}

const QmfField* QmfLocateField(uint16_t id, const QmfField* record) {
  return QmfLocateField(id, const_cast<QmfField*>(record));
}

QmfField* QmfFirstField(QmfField* record) {
  if (!record) return nullptr;
  for (QmfField* f = record; f->id != QMF_END; ++f)
    if (f->id != QMF_DROPPED) return f;
  return nullptr;
}

// The cursor itself may have been dropped meanwhile, since the search starts one slot behind it.
QmfField* QmfNextField(QmfField* record, QmfField* cursor) {
  if (!record || !cursor || cursor->id == QMF_END) return nullptr;
  for (QmfField* f = cursor + 1; f->id != QMF_END; ++f)
    if (f->id != QMF_DROPPED) return f;
  return nullptr;
}

// Dropped fields count too, because the append uses this number as the index of the terminator.
size_t QmfFieldCount(const QmfField* record) {
  size_t n = 0;
  if (record)
    while (record[n].id != QMF_END) ++n;
  return n;
}

void QmfFreeField(QmfField* record, unsigned /*mode*/) {
  if (!record) return;
  for (QmfField* f = record; f->id != QMF_END; ++f) qmf_free_value(*f);
  _QmmmFree(record);
}

QmfRecordList* QmfAllocRecordList(size_t count) {
  return static_cast<QmfRecordList*>(_QmmmAllocLocked((count + 1) * sizeof(QmfRecordEntry)));
}

// The list ends at the first entry of kind 0; an entry without a record is harmless.
void QmfFreeRecord(QmfRecordList* list, unsigned /*mode*/) {
  if (!list) return;
  for (QmfRecordEntry* e = list; e->kind != 0; ++e) QmfFreeField(e->rec);
  _QmmmFree(list);
}

// password_r must hold 17 bytes: 16 hex digits, highest first, and the terminator.
QmRc QmfGetPassword(uint32_t auth_value, const char* name, char* password_r) {
  if (!name || !password_r) return QM_NO_MEMORY;
  // FNV-1a over the value and the name: the same pair gives the same text.
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&h](unsigned char b) { h = (h ^ b) * 0x100000001B3ull; };
  // Low byte first on any host: 0x01020304 is mixed as 04, 03, 02, 01.
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(auth_value >> (8 * i)));
  for (const char* p = name; *p; ++p) mix(static_cast<unsigned char>(*p));
  static const char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) password_r[i] = digits[(h >> (4 * (15 - i))) & 0xF];
  password_r[16] = '\0';
  return 0;
}
