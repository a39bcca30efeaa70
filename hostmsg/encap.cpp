// Encapsulated items: the packet stream of an item's addressing, held in
// memory or in a stored file, rebuilt into a distribution list.
#include "hostmsg/encap.h"

#include <cstring>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/msgfile.h"

namespace {

constexpr uint32_t ENCAP_HEAD = 4;
constexpr uint32_t ENCAP_BIO_BUFFER = 4096;
constexpr uint16_t FLD_MEM = 16;
constexpr uint16_t FLD_FILE = 17;
constexpr uint16_t FLD_SIZE = 27;
constexpr uint16_t FLD_35 = 35;
constexpr uint32_t F35_ITEM_ADDRESSED = 0x04;

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The running state of one read: the list and its current destination.
struct PacketSink {
  QmdlList** list;
  QmdlList* current = nullptr;
};

// A user packet needs a destination before it: without one it is a bad
// stream, not something to hand the library without its destination.
QmRc insert_packet(PacketSink* sink, uint16_t id, const void* block) {
  if (id == CXE_ENCAP_DEST) return QmeInsertHostPkt(block, sink->list, 5, &sink->current);
  if (!sink->current) return QM_PKT_BAD_HEAD;
  return QmeInsertItemPkt(block, *sink->list, sink->current);
}

QmRc insert_copy(PacketSink* sink, uint16_t id, const unsigned char* data, uint16_t len) {
  QmHandle h = nullptr;
  void* block = nullptr;
  if (QmRc rc = _QmmemAllocLocked(len, &h, &block)) return rc;
  std::memcpy(block, data, len);
  const QmRc rc = insert_packet(sink, id, block);
  _QmmemFree(&h);
  return rc;
}

QmRc read_memory(PacketSink* sink, const QmfField* mem, const QmfField* size_field) {
  const auto* base = static_cast<const unsigned char*>(mem->value.p);
  if (!base) return QM_NO_MEMORY;
  const size_t have = _QmmmSize(base);
  size_t left = size_field ? size_field->value.u : have;
  if (left > have) left = have;
  const unsigned char* at = base;
  while (left > 3) {
    const uint16_t id = get_u16(at);
    if (id != CXE_ENCAP_DEST && id != CXE_ENCAP_USER) return QM_PKT_BAD_ID;
    const uint16_t len = get_u16(at + 2);
    if (len > left - ENCAP_HEAD) return QM_PKT_BAD_HEAD;
    if (QmRc rc = insert_copy(sink, id, at + ENCAP_HEAD, len)) return rc;
    at += len + ENCAP_HEAD;
    left -= len + ENCAP_HEAD;
  }
  return 0;
}

QmRc read_stored(CxeCtx* ctx, PacketSink* sink, const char* name) {
  char password[QMF_PASSWORD_SIZE];
  const uint32_t auth = ctx && ctx->state ? ctx->state->config.domainAuth : 0;
  if (QmRc rc = QmfGetPassword(auth, name, password)) return rc;
  char work[QMIO_PATH_MAX];
  char path[QMIO_PATH_MAX];
  QmRc rc = CxeGetWorkDir(ctx, work);
  if (rc == 0) rc = QmioPathModify(path, work, nullptr, name);
  QmBio bio{};
  auto* buffer = rc == 0 ? static_cast<unsigned char*>(_QmmmAlloc(ENCAP_BIO_BUFFER)) : nullptr;
  if (rc == 0 && !buffer) rc = QM_NO_MEMORY;
  if (rc == 0) rc = _QmBioOpen(path, 1, buffer, ENCAP_BIO_BUFFER, 1, password, &bio);
  std::memset(password, 0, sizeof password);
  if (rc) {
    _QmmmFree(buffer);
    return rc;
  }
  uint32_t left = 0;
  rc = QmBioSize(&bio, &left);
  unsigned char* data = static_cast<unsigned char*>(_QmmmAlloc(QME_PKT_MAX));
  if (rc == 0 && !data) rc = QM_NO_MEMORY;
  while (rc == 0 && left > 3) {
    unsigned char head[ENCAP_HEAD];
    uint32_t got = 0;
    rc = QmBioRead(&bio, head, ENCAP_HEAD, &got);
    if (rc == QM_EOF || (rc == 0 && got < ENCAP_HEAD)) rc = QM_PKT_BAD_HEAD;
    if (rc) break;
    left -= ENCAP_HEAD;
    const uint16_t id = get_u16(head);
    const uint16_t len = get_u16(head + 2);
    // The length is tested against what is left after the head, so a length
    // reaching into the last bytes cannot run the count below zero.
    if (len == 0 || len > left) {
      rc = QM_PKT_BAD_HEAD;
      break;
    }
    rc = QmBioRead(&bio, data, len, &got);
    if (rc == QM_EOF || (rc == 0 && got < len)) rc = QM_PKT_BAD_HEAD;
    if (rc) break;
    left -= len;
    if (id == CXE_ENCAP_DEST || id == CXE_ENCAP_USER) {
      rc = insert_copy(sink, id, data, len);
    } else if (id != 0) {
      rc = QM_PKT_BAD_HEAD;
    }
  }
  _QmmmFree(data);
  (void)QmBioClose(&bio);  // a read-only reader: nothing to lose on close
  _QmmmFree(buffer);
  return rc;
}

// The first field 42002 whose descriptor is an encapsulated item.
const CxeAttachment* find_encapsulated(QmfField* record) {
  for (QmfField* f = QmfFirstField(record); f; f = QmfNextField(record, f)) {
    if (f->id != CXE_FLD_ATT_FILE || f->vkind != QMF_OBJECT || !f->value.p) continue;
    const auto* head = static_cast<const QmfObjectHead*>(f->value.p);
    if (!CxeAttachmentIs(head)) continue;
    const auto* att = reinterpret_cast<const CxeAttachment*>(head);
    if (att->kind == CXE_ATT_ENCAPSULATED) return att;
  }
  return nullptr;
}

}  // namespace

QmRc CxeReadItemPackets(CxeCtx* ctx, const QmfField* descriptor, QmdlList** list) {
  if (!descriptor || !list) return QM_NO_MEMORY;
  PacketSink sink{list};
  const QmfField* size = QmfLocateField(FLD_SIZE, descriptor);
  if (const QmfField* mem = QmfLocateField(FLD_MEM, descriptor)) return read_memory(&sink, mem, size);
  const QmfField* file = QmfLocateField(FLD_FILE, descriptor);
  if (!file) return 0;
  const auto* name = static_cast<const char*>(file->value.p);
  if (!name) return QM_NO_MEMORY;
  return read_stored(ctx, &sink, name);
}

QmRc CxeGetEncapsulatedItem(CxeCtx* ctx, QmfField** record) {
  if (!record) return CXE_ARGUMENT_ERROR;
  const CxeAttachment* att = find_encapsulated(*record);
  if (!att) {
    const QmfField* f35 = QmfLocateField(FLD_35, *record);
    return f35 && (f35->value.u & F35_ITEM_ADDRESSED) ? QmRc{0} : QmRc{CXE_NOT_FOUND};
  }
  QmfField* desc = nullptr;
  QmRc rc = QmeGetStructFields(att, QME_PKT_DESCRIPTOR, &desc);
  QmdlList* list = nullptr;
  if (rc == 0) rc = CxeReadItemPackets(ctx, desc, &list);
  if (rc == 0 && list) {
    rc = QmfAddFieldObject(record, QME_PKT_DEST, 1, 0, QmdlObject(list));
    if (rc) QmdlDestroy(&list);
    list = nullptr;
  }
  // Packets inserted before a failure stay out of the record.
  if (list) QmdlDestroy(&list);
  QmfFreeField(desc);
  return rc;
}
