// Attachment descriptors, distributions and the packet helpers.
#include "cxenv1a/qme.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "qmrec_private.h"

namespace {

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

void free_packet(QmePacket& p) {
  _QmmmFree(p.block);
  p.block = nullptr;
}

void dist_destroy(void* self) {
  auto* d = static_cast<QmeDist*>(self);
  for (auto& dest : d->dests) {
    free_packet(dest->packet);
    for (QmePacket& u : dest->users.users) free_packet(u);
  }
  d->~QmeDist();
  _QmmmFree(d);
}

bool copy_packet(const void* bytes, size_t length, QmePacket* out) {
  void* b = _QmmmAlloc(length);
  if (!b) return false;
  if (length) std::memcpy(b, bytes, length);
  out->block = b;
  out->length = length;
  return true;
}

// The number a packet is ordered by: field 129 of a user, 72 of a destination.
bool packet_number(const void* p, size_t len, uint32_t* n_r) {
  QmfField* rec = nullptr;
  if (qmrec_read(std::span(static_cast<const unsigned char*>(p), len), nullptr, 0, QM_PKT_BAD_HEAD,
                 &rec))
    return false;
  const QmfField* f = QmfLocateField(129, rec);
  if (!f) f = QmfLocateField(72, rec);
  bool ok = f && f->vkind == QMF_NUM;
  if (ok) *n_r = f->value.u;
  QmfFreeField(rec);
  return ok;
}

void insert_ordered(QmeUserList& list, QmePacket p) {
  auto at = list.users.end();
  if (list.compare) {
    for (auto it = list.users.begin(); it != list.users.end(); ++it) {
      if (list.compare(p.block, p.length, it->block, it->length) == QM_CMP_LESS) {
        at = it;
        break;
      }
    }
  }
  list.users.insert(at, p);
}

}  // namespace

CxeAttachment* CxeAttachmentNew() {
  auto* a = static_cast<CxeAttachment*>(_QmmmAllocLocked(sizeof(CxeAttachment)));
  if (a) a->head.destroy = attachment_destroy;
  return a;
}

bool CxeAttachmentIs(const QmfObjectHead* object) {
  return object && object->destroy == attachment_destroy;
}

void QmeDistFree(QmeDist* dist) {
  if (dist) dist->head.destroy(dist);
}

bool QmeDistIs(const QmfObjectHead* object) { return object && object->destroy == dist_destroy; }

QmRc QmeCompGreater(const void*, size_t, const void*, size_t) { return QM_CMP_GREATER; }

QmRc QmeCompItemNumber(const void* a, size_t a_len, const void* b, size_t b_len) {
  uint32_t na = 0, nb = 0;
  bool ha = packet_number(a, a_len, &na), hb = packet_number(b, b_len, &nb);
  // Packets without a number keep their place after numbered ones.
  if (!ha || !hb) return ha ? QM_CMP_LESS : QM_CMP_GREATER;
  if (na < nb) return QM_CMP_LESS;
  if (na > nb) return QM_CMP_GREATER;
  return QM_CMP_EQUAL;
}

QmRc QmeUserListSort(QmeUserList* list, QmeCompare compare) {
  if (!list) return QM_NO_MEMORY;
  list->compare = compare;
  if (!compare) return QM_OK;
  std::stable_sort(list->users.begin(), list->users.end(),
                   [compare](const QmePacket& x, const QmePacket& y) {
                     return compare(x.block, x.length, y.block, y.length) == QM_CMP_LESS;
                   });
  return QM_OK;
}

QmRc QmeUserListReplace(QmeUserList* list, size_t index, const void* packet, size_t length) {
  if (!list || !packet) return QM_NO_MEMORY;
  if (index >= list->users.size()) return QM_BAD_PATH;
  if (length > QME_PKT_MAX) return QM_BAD_PATH;
  QmePacket p;
  if (!copy_packet(packet, length, &p)) return QM_NO_MEMORY;
  free_packet(list->users[index]);
  list->users[index] = p;
  return QM_OK;
}

QmRc QmePutStructFields(uint16_t kind, const QmfField* record, void** block_r) {
  if (QmRc f = cxenv_fail("QmePutStructFields")) return f;
  if (!record || !block_r) return QM_NO_MEMORY;
  *block_r = nullptr;
  QmrecBuf b;
  QmRc rc = qmrec_write(record, nullptr, 0, b);
  if (rc) return rc;
  if ((kind == QME_PKT_DEST || kind == QME_PKT_USER) && b.size() > QME_PKT_MAX) return QM_IO_ERROR;
  void* block = _QmmmAlloc(b.size());
  if (!block) return QM_NO_MEMORY;
  std::memcpy(block, b.data(), b.size());
  *block_r = block;
  return QM_OK;
}

QmRc QmeGetStructFields(const void* packet, uint16_t, QmfField** record_r) {
  if (QmRc f = cxenv_fail("QmeGetStructFields")) return f;
  if (!packet || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  return qmrec_read(std::span(static_cast<const unsigned char*>(packet), _QmmmSize(packet)),
                    nullptr, 0, QM_PKT_BAD_HEAD, record_r);
}

QmRc QmeGetStructFields(const QmeDestination* dest, uint16_t kind, QmfField** record_r) {
  if (!dest || !record_r) return QM_NO_MEMORY;
  QmRc rc = QmeGetStructFields(dest->packet.block, kind, record_r);
  if (rc) return rc;
  rc = QmfAddFieldRef(record_r, QME_PKT_USER, 0, 0, 0, &dest->users);
  if (rc) {
    QmfFreeField(*record_r);
    *record_r = nullptr;
  }
  return rc;
}

QmRc QmeGetStructFields(const CxeAttachment* att, uint16_t, QmfField** record_r) {
  if (!att || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  QmfField* rec = nullptr;
  QmRc rc = QM_OK;
  if (att->data_mem)
    rc = QmfAddFieldRef(&rec, 16, static_cast<uint16_t>(std::min<size_t>(
                                      _QmmmSize(att->data_mem), 0xFFFF)),
                        1, 0, att->data_mem);
  if (rc == QM_OK && att->data_file)
    rc = QmfAddFieldRef(&rec, 17, static_cast<uint16_t>(std::strlen(att->data_file) + 1), 1, 0,
                        att->data_file);
  if (rc == QM_OK) rc = QmfAddFieldNum(&rec, 27, 0, 0, att->data_size, 4);
  if (rc) {
    QmfFreeField(rec);
    return rc;
  }
  *record_r = rec;
  return QM_OK;
}

QmRc QmeInsertHostPkt(const void* packet, QmeDist** list, unsigned, QmeDestination** current) {
  if (QmRc f = cxenv_fail("QmeInsertHostPkt")) return f;
  if (!packet || !list) return QM_NO_MEMORY;
  size_t len = _QmmmSize(packet);
  if (len > QME_PKT_MAX) return QM_PKT_BAD_HEAD;
  bool made = false;
  if (!*list) {
    void* mem = _QmmmAllocLocked(sizeof(QmeDist));
    if (!mem) return QM_NO_MEMORY;
    *list = new (mem) QmeDist;
    (*list)->head.destroy = dist_destroy;
    made = true;
  }
  auto dest = std::make_unique<QmeDestination>();
  dest->users.compare = QmeCompGreater;
  if (!copy_packet(packet, len, &dest->packet)) {
    if (made) {
      QmeDistFree(*list);
      *list = nullptr;
    }
    return QM_NO_MEMORY;
  }
  if (current) *current = dest.get();
  (*list)->dests.push_back(std::move(dest));
  return QM_OK;
}

QmRc QmeInsertItemPkt(const void* packet, QmeDist*, QmeDestination* current) {
  if (QmRc f = cxenv_fail("QmeInsertItemPkt")) return f;
  if (!current) return QM_PKT_BAD_HEAD;
  if (!packet) return QM_NO_MEMORY;
  size_t len = _QmmmSize(packet);
  if (len > QME_PKT_MAX) return QM_PKT_BAD_HEAD;
  QmePacket p;
  if (!copy_packet(packet, len, &p)) return QM_NO_MEMORY;
  insert_ordered(current->users, p);
  return QM_OK;
}

// ---- mailbox store: built with the mailbox servers
QmRc QmeInit(QmeEngine**, void*, void*, unsigned, unsigned) { return cxenv_not_yet("QmeInit"); }
QmRc QmeExit(QmeEngine*) { return cxenv_not_yet("QmeExit"); }
QmRc QmeLogin(QmeEngine*, const QmfField*, QmeLoginSession**, unsigned, unsigned) {
  return cxenv_not_yet("QmeLogin");
}
QmRc QmeLogout(QmeLoginSession**) { return cxenv_not_yet("QmeLogout"); }
