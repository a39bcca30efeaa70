// What the configuration files share inside the module.
#pragma once
#include <cstdint>
#include <memory>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"

struct CxeCtx;

// Holders of what the directory hands out.
struct ConfigListFree {
  void operator()(QmfRecordList* l) const { QmfFreeRecord(l, 0x400); }
};
using ConfigList = std::unique_ptr<QmfRecordList, ConfigListFree>;
struct ConfigFieldFree {
  void operator()(QmfField* f) const { QmfFreeField(f, 0x400); }
};
using ConfigFields = std::unique_ptr<QmfField, ConfigFieldFree>;

// Frees a copy and clears its field.
template <class T>
void config_drop(T** p) {
  _QmmmFree(*p);
  *p = nullptr;
}

// The context's address book.
QmdsAB config_book(CxeCtx* ctx);

// Writes a strings-table entry with the code (and tells the probe).
void config_log(CxeCtx* ctx, uint16_t level, uint32_t entry, QmRc code);
// Entry `entry` at level 4 and CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc config_fail(CxeCtx* ctx, uint32_t entry);
// A copy of the field's block in *target (an earlier copy is freed): 0 or
// CXE_OUT_OF_MEMORY with entry 169.
[[nodiscard]] QmRc config_copy(CxeCtx* ctx, const QmfField* field, void** target);
// Every record of type/index matching the key, with the wanted fields, into
// *list (count in *count): 0, or CXE_DB_READ_ERROR with entry 175 at `level`.
[[nodiscard]] QmRc config_read(CxeCtx* ctx, uint16_t type, uint16_t index, const QmfField* key,
                               const QmfField* wanted, uint16_t level, ConfigList* list, uint32_t* count);
// The load's steps after the freeing: 0 or the first failure.
[[nodiscard]] QmRc load_steps(CxeCtx* ctx);
