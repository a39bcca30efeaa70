// Directory reads: key records, the read, result lists.
#include "hostmsg/dirread.h"

#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "hostmsg/addr.h"

// Clearing both members lets reset run again, from the destructor or before a new read, without
// freeing the list twice.
void CxeDirList::reset() {
  if (list_) QmfFreeRecord(list_, CXE_DIR_MODE);
  list_ = nullptr;
  count_ = 0;
}

const QmfField* CxeDirList::record(uint32_t i) const {
  if (!list_ || i >= count_) return nullptr;
  return list_[i].rec;
}

// Hands the list to the caller, who must then free it; the holder is left empty, so its destructor
// frees nothing.
QmfRecordList* CxeDirList::release() {
  QmfRecordList* l = list_;
  list_ = nullptr;
  count_ = 0;
  return l;
}

QmRc cxe_dir_read(CxeCtx* ctx, uint16_t type, uint16_t index, std::initializer_list<CxeDirKey> key,
                  CxeDirList* out) {
  // The read writes straight into the holder's pointer, so an earlier list has to be freed first
  // or it would be lost.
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
      // After a successful add the converted block belongs to the record and goes with it below;
      // only a failed add leaves it to be freed here.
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

// *rc_r is written only on failure, so the caller sets it to 0 beforehand to tell an absent field
// from a failed copy.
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

uint64_t cxe_dir_generation(CxeCtx* ctx) {
  // A book not open yet is opened by the read (which reports a failure).
  if (!ctx->addressBook) return 0;
  return QmdsABGeneration(static_cast<QmdsAB>(ctx->addressBook));
}

bool cxe_dir_kept(CxeCtx* ctx, uint64_t generation, std::string_view key, std::string* value_r) {
  // Generation 0 also stands for a book not yet open, so testing it first keeps a null address
  // book from reaching the call.
  return generation && QmdsABKeptGet(static_cast<QmdsAB>(ctx->addressBook), generation, key, value_r);
}

void cxe_dir_keep(CxeCtx* ctx, uint64_t generation, std::string_view key, std::string_view value) {
  if (generation) QmdsABKeptPut(static_cast<QmdsAB>(ctx->addressBook), generation, key, value);
}

void cxe_dir_key_text(std::string* key, const uint16_t* text) {
  if (!text) {
    key->push_back('\0');
    return;
  }
  // Absence is the single byte 00, while an empty text gives 01 00 00, so the two never match. The
  // text "A" gives 01 00 41 00 00, high byte first.
  key->push_back('\1');
  for (const uint16_t* u = text; *u; ++u) {
    key->push_back(static_cast<char>(*u >> 8));
    key->push_back(static_cast<char>(*u & 0xFF));
  }
  key->append(2, '\0');  // no unit is 0: the text ends here
}
