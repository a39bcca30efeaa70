// The result pass's shared parts: the spool directories and the deferred store.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"

struct CxeCtx;

// The strings-file text of `entry`.
const char* results_text(CxeCtx* ctx, uint32_t entry);
// `s` with ASCII capitals made small (addresses and replies compared).
std::string results_lower(std::string_view s);

struct SpoolDirs {
  char result[QMIO_PATH_MAX];
  char defer[QMIO_PATH_MAX];
  char send[QMIO_PATH_MAX];
};
// The home's "result", "defer" and "send": 0, or 0x8101 without a home.
[[nodiscard]] QmRc results_spool_dirs(CxeCtx* ctx, SpoolDirs* dirs);
// A deferred-store record naming a file of "defer", due at `due` (GMT
// seconds). 0, QM_IO_ERROR without a store, or the store's failure.
[[nodiscard]] QmRc results_store_put(CxeCtx* ctx, const std::string& name, uint32_t due);
