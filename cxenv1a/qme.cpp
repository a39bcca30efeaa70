// Attachment descriptors, distributions (Qmdl lists of packets) and the
// packet helpers.
#include "cxenv1a/qme.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "qme_private.h"
#include "qmrec_private.h"

namespace {

// Turns QmfField records into flat packet blocks and back, and keeps packets in two-level Qmdl
// lists: destination elements, each with a child list of user packets. QmeInsertHostPkt makes a
// destination element together with an empty user list and hands that list back, and
// QmeInsertItemPkt then adds user packets to it. The element carries the address of its user list
// as field 42020, so its bytes are decoded in two ways: QmeGetStructFields resolves the address,
// while inserting, ordering and qme_plain_packet drop it. Attachment descriptors are recognised by
// their destroy function, which also frees what they own.
void attachment_destroy(void* self) {
  auto* a = static_cast<CxeAttachment*>(self);
  _QmmmFree(a->source_path);
  _QmmmFree(a->display_name);
  QmfFreeField(a->fork2_stream);
  _QmmmFree(a->fork2_mem);
  _QmmmFree(a->fork2_file);
  QmfFreeField(a->data_stream);
  _QmmmFree(a->data_mem);
  _QmmmFree(a->data_file);
  _QmmmFree(a->nested_part);
  QmfFreeField(a->nested);
  QmfFreeField(a->extra);
  _QmmmFree(a);
}

bool is_dest_kind(uint16_t kind) { return kind == QME_PKT_DEST || kind == QME_PKT_DEST_OTHER; }

// Field 42020 of a destination element names the element's user list by
// address. Only packets made here in memory carry such a reference: readers
// of bytes from elsewhere either drop it (inserts) or refuse it (no hook),
// so no file can hand a reader a pointer.
struct RefMode {
  bool resolve;  // false: accept a reference and leave its value null
};

// Writes the pointer itself, sizeof(void*) bytes, as the field's value. A null reference, one
// under another id, or one that QmdlFromObject does not recognise as a list is refused.
bool write_user_ref(void*, const QmfField& f, QmrecBuf& out) {
  if (f.id != QME_PKT_USER || !f.value.p) return false;
  if (!QmdlFromObject(static_cast<const QmfObjectHead*>(f.value.p))) return false;
  qmrec_put_bytes(out, &f.value.p, sizeof f.value.p);
  return true;
}

// The size has to be exactly that of a pointer before anything is copied. In drop mode the call
// still succeeds with a null value, so read_plain_dest gets to see the field and can mark it.
QmRc read_user_ref(void* ctx, uint16_t id, std::span<const unsigned char> bytes, const void** ref_r) {
  if (id != QME_PKT_USER || bytes.size() != sizeof(void*)) return QM_PKT_BAD_HEAD;
  const void* p = nullptr;
  if (static_cast<const RefMode*>(ctx)->resolve) std::memcpy(&p, bytes.data(), sizeof p);
  *ref_r = p;
  return QM_OK;
}

QmrecHooks dest_write_hooks() {
  QmrecHooks h;
  h.write_ref = write_user_ref;
  return h;
}

QmrecHooks dest_read_hooks(const RefMode* mode) {
  QmrecHooks h;
  // The context pointer is not const, so const is cast away; read_user_ref casts it back and just
  // reads it, which the constexpr modes rely on.
  h.ctx = const_cast<RefMode*>(mode);
  h.read_ref = read_user_ref;
  return h;
}

constexpr RefMode REF_RESOLVE{true};
constexpr RefMode REF_DROP{false};

// Decodes a destination packet, its user-list reference dropped. A field
// 42020 of any other form is no packet a destination list can hold.
QmRc read_plain_dest(std::span<const unsigned char> bytes, QmfField** rec_r) {
  QmrecHooks h = dest_read_hooks(&REF_DROP);
  QmRc rc = qmrec_read(bytes, &h, 0, QM_PKT_BAD_HEAD, rec_r);
  if (rc) return rc;
  for (QmfField* f = *rec_r; f->id != QMF_END; ++f) {
    if (f->id != QME_PKT_USER) continue;
    if (f->vkind != QMF_REF) {
      QmfFreeField(*rec_r);
      *rec_r = nullptr;
      return QM_PKT_BAD_HEAD;
    }
    // Changing the id leaves the field in its slot, so no later field has to move and the walk to
    // QMF_END carries on.
    f->id = QMF_DROPPED;
  }
  return QM_OK;
}

// The number a packet is ordered by: field 129 of a user, 72 of a destination.
bool packet_number(const void* p, uint32_t* n_r) {
  QmfField* rec = nullptr;
  if (read_plain_dest(std::span(static_cast<const unsigned char*>(p), _QmmmSize(p)), &rec)) return false;
  const QmfField* f = QmfLocateField(129, rec);
  // Field 72 is looked at when 129 is absent. A 129 that is present but not numeric does not fall
  // back: the packet then counts as having no number.
  if (!f) f = QmfLocateField(72, rec);
  bool ok = f && f->vkind == QMF_NUM;
  if (ok) *n_r = f->value.u;
  QmfFreeField(rec);
  return ok;
}

bool packet_fits(const void* packet) { return _QmmmSize(packet) <= QME_PKT_MAX; }

}  // namespace

CxeAttachment* CxeAttachmentNew() {
  auto* a = static_cast<CxeAttachment*>(_QmmmAllocLocked(sizeof(CxeAttachment)));
  if (a) a->head.destroy = attachment_destroy;
  return a;
}

// attachment_destroy is local to this source, so its address serves as the type tag of the object.
bool CxeAttachmentIs(const QmfObjectHead* object) { return object && object->destroy == attachment_destroy; }

// Gives the same answer whatever the packets hold, so two identical packets are not reported as
// equal to a list that uses it.
QmRc QmeCompGreater(void*, const void*, const void*) { return QM_CMP_GREATER; }

// Numbers 5 and 9 answer "less", 9 and 5 "greater", and 7 and 7 "greater". A packet that cannot be
// decoded is treated as one without a number.
QmRc QmeCompItemNumber(void*, const void* a, const void* b) {
  uint32_t na = 0, nb = 0;
  bool ha = packet_number(a, &na), hb = packet_number(b, &nb);
  // Packets without a number keep their place after numbered ones; equal
  // numbers answer "after" so that a list never refuses one of them.
  if (!ha || !hb) return ha ? QM_CMP_LESS : QM_CMP_GREATER;
  return na < nb ? QM_CMP_LESS : QM_CMP_GREATER;
}

QmRc qme_plain_packet(const void* element, QmrecBuf& out) {
  QmfField* rec = nullptr;
  QmRc rc = read_plain_dest(std::span(static_cast<const unsigned char*>(element), _QmmmSize(element)), &rec);
  if (rc) return rc;
  rc = qmrec_write(rec, nullptr, 0, out);
  QmfFreeField(rec);
  return rc;
}

QmRc QmePutStructFields(uint16_t kind, const QmfField* record, void** block_r) {
  if (QmRc f = cxenv_fail("QmePutStructFields")) return f;
  if (!record || !block_r) return QM_NO_MEMORY;
  *block_r = nullptr;
  QmrecBuf b;
  QmrecHooks h = dest_write_hooks();
  QmRc rc = qmrec_write(record, is_dest_kind(kind) ? &h : nullptr, 0, b);
  if (rc) return rc;
  // The size limit covers destination and user packets; other kinds, such as the query block 420
  // of a folder, may be larger.
  if ((is_dest_kind(kind) || kind == QME_PKT_USER) && b.size() > QME_PKT_MAX) return QM_IO_ERROR;
  // The block is allocated at exactly the encoded size because readers take a packet's length from
  // _QmmmSize. The caller frees it.
  void* block = _QmmmAlloc(b.size());
  if (!block) return QM_NO_MEMORY;
  std::memcpy(block, b.data(), b.size());
  *block_r = block;
  return QM_OK;
}

QmRc QmeGetStructFields(const void* packet, uint16_t kind, QmfField** record_r) {
  if (QmRc f = cxenv_fail("QmeGetStructFields")) return f;
  if (!packet || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  QmrecHooks h = dest_read_hooks(&REF_RESOLVE);
  return qmrec_read(std::span(static_cast<const unsigned char*>(packet), _QmmmSize(packet)),
                    is_dest_kind(kind) ? &h : nullptr, 0, QM_PKT_BAD_HEAD, record_r);
}

QmRc QmeGetStructFields(const CxeAttachment* att, uint16_t, QmfField** record_r) {
  if (!att || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  QmfField* rec = nullptr;
  QmRc rc = QM_OK;
  // The length given with field 16 is capped at 65535: a block of 70000 bytes is described as
  // 65535 long, and data_size travels separately in field 27.
  if (att->data_mem)
    rc = QmfAddFieldRef(&rec, 16, static_cast<uint16_t>(std::min<size_t>(_QmmmSize(att->data_mem), 0xFFFF)), 1, 0,
                        att->data_mem);
  if (rc == QM_OK && att->data_file)
    rc = QmfAddFieldRef(&rec, 17, static_cast<uint16_t>(std::strlen(att->data_file) + 1), 1, 0, att->data_file);
  if (rc == QM_OK) rc = QmfAddFieldNum(&rec, 27, 0, 0, att->data_size, 4);
  if (rc) {
    QmfFreeField(rec);
    return rc;
  }
  *record_r = rec;
  return QM_OK;
}

QmRc QmeInsertHostPkt(const void* packet, QmdlList** list, unsigned, QmdlList** current) {
  if (QmRc f = cxenv_fail("QmeInsertHostPkt")) return f;
  if (!packet || !list) return QM_NO_MEMORY;
  if (!packet_fits(packet)) return QM_PKT_BAD_HEAD;
  QmfField* rec = nullptr;
  QmRc rc = read_plain_dest(std::span(static_cast<const unsigned char*>(packet), _QmmmSize(packet)), &rec);
  if (rc) return rc;
  QmdlList* users = nullptr;
  // The user list has to exist before the element is encoded, because its address becomes part of
  // the element's bytes.
  rc = QmdlListCreate(&users, 0, 1, QmeCompGreater);
  if (rc == QM_OK) rc = QmfAddFieldRef(&rec, QME_PKT_USER, 0, 0, 0, users);
  QmrecBuf element;
  QmrecHooks h = dest_write_hooks();
  if (rc == QM_OK) rc = qmrec_write(rec, &h, 0, element);
  QmfFreeField(rec);
  bool made = false;
  // The first insert makes the distribution list itself. `made` remembers this so that a later
  // failure removes that list but leaves one the caller already had.
  if (rc == QM_OK && !*list) {
    rc = QmdlListCreate(list, 0, 1, QmeCompGreater);
    made = rc == QM_OK;
  }
  if (rc == QM_OK) rc = QmdlInsertWithChild(*list, 0, element.size(), element.data(), users);
  if (rc) {
    // Until the insert has succeeded the user list belongs to this call, so it is destroyed here
    // on failure; afterwards it hangs below its element.
    QmdlDestroy(&users);
    if (made) QmdlDestroy(list);
    return rc == QM_IO_ERROR ? static_cast<QmRc>(QM_PKT_BAD_HEAD) : rc;
  }
  if (current) *current = users;
  return QM_OK;
}

QmRc QmeInsertItemPkt(const void* packet, QmdlList*, QmdlList* current) {
  if (QmRc f = cxenv_fail("QmeInsertItemPkt")) return f;
  // `current` is the user list QmeInsertHostPkt handed back; without one there is no destination
  // to add to, which is answered as a bad packet.
  if (!current) return QM_PKT_BAD_HEAD;
  if (!packet) return QM_NO_MEMORY;
  if (!packet_fits(packet)) return QM_PKT_BAD_HEAD;
  // Checked before it is listed: every user packet a list holds decodes.
  QmfField* rec = nullptr;
  // Decoded without hooks, so a packet carrying a list reference is refused. The record is thrown
  // away and the original bytes are what gets listed.
  QmRc rc = qmrec_read(std::span(static_cast<const unsigned char*>(packet), _QmmmSize(packet)), nullptr, 0,
                       QM_PKT_BAD_HEAD, &rec);
  QmfFreeField(rec);
  if (rc) return rc;
  return QmdlInsert(current, 0, _QmmmSize(packet), packet);
}
