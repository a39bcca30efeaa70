// Directory reads: key records, the read, result lists.
#include "hostmsg/dirread.h"

#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "hostmsg/addr.h"

void CxeDirList::reset() {
  if (list_) QmfFreeRecord(list_, CXE_DIR_MODE);
  list_ = nullptr;
  count_ = 0;
}

const QmfField* CxeDirList::record(uint32_t i) const {
  if (!list_ || i >= count_) return nullptr;
  return list_[i].rec;
}

QmfRecordList* CxeDirList::release() {
  QmfRecordList* l = list_;
  list_ = nullptr;
  count_ = 0;
  return l;
}

QmRc cxe_dir_read(CxeCtx* ctx, uint16_t type, uint16_t index, std::initializer_list<CxeDirKey> key,
                  CxeDirList* out) {
  out->reset();
  if (QmRc rc = CxeOpenAddressBook(ctx)) return rc;
  QmfField* rec = QmfAllocFields(0);
  if (!rec) return CXE_OUT_OF_MEMORY;
  QmRc rc = 0;
  for (const CxeDirKey& k : key) {
    if (!k.text) {
      rc = QmfAddFieldNum(&rec, k.id, QMDS_T_KEY, 0, k.number, 4) ? CXE_OUT_OF_MEMORY : 0;
    } else {
      QmfField field{};
      field.id = k.id;
      // The key value takes the field's own directory type.
      rc = field_set_ws6_copy(&field, k.text);
      if (rc == 0 && QmfAddFieldBlock(&rec, k.id, field.length, QMDS_T_KEY, 0, field.value.p)) {
        _QmmmFree(field.value.p);
        rc = CXE_OUT_OF_MEMORY;
      }
    }
    if (rc) break;
  }
  if (rc == 0) {
    rc = QmdsEntryReadNoIterPrim(static_cast<QmdsAB>(ctx->addressBook), CXE_DIR_MODE, type, index, rec, nullptr,
                                 out->list_r(), out->count_r());
    if (rc) out->reset();
  }
  QmfFreeField(rec, CXE_DIR_MODE);
  return rc;
}

uint16_t* cxe_dir_text(const QmfField* record, uint16_t id, QmRc* rc_r) {
  const QmfField* f = record ? QmfLocateField(id, record) : nullptr;
  if (!f) return nullptr;
  uint16_t* w = field_get_ws6(f);
  if (!w) *rc_r = CXE_OUT_OF_MEMORY;
  return w;
}

bool cxe_dir_number(const QmfField* record, uint16_t id, uint32_t* value_r) {
  const QmfField* f = record ? QmfLocateField(id, record) : nullptr;
  if (!f || f->vkind != QMF_NUM) return false;
  *value_r = f->value.u;
  return true;
}
