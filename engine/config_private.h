// What the configuration files share inside the module.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// Writes a strings-table entry with the code (and tells the probe).
void config_log(CxeCtx* ctx, uint16_t level, uint32_t entry, QmRc code);
// Entry `entry` at level 4 and CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc config_fail(CxeCtx* ctx, uint32_t entry);
// A copy of the field's block in *target (an earlier copy is freed): 0 or
// CXE_OUT_OF_MEMORY with entry 169.
[[nodiscard]] QmRc config_copy(CxeCtx* ctx, const QmfField* field, void** target);
// The load's steps after the freeing: 0 or the first failure.
[[nodiscard]] QmRc load_steps(CxeCtx* ctx);
