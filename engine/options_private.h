// Shared between the option collector, the switch parser and the restart.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/diag.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/state.h"
#include "engine/strings.h"

// Bytes of one start-up file piece: a line of 256 characters and its end.
constexpr uint32_t CXE_STARTUP_PIECE = 257;
constexpr size_t CXE_VIEW_NAME_MAX = 64;
// Names the private start-up file a restart hands to the new process.
constexpr const char* CXE_RESTART_FILE_ENV = "TOLVANE_RESTART_OPTIONS";

// Logs a strings-table entry. The trace line names the entry only, never an
// argument, so a masked value cannot leak through it.
template <class... T>
void options_log(CxeCtx* ctx, uint16_t level, uint32_t entry, const T&... a) {
  cxenv_trace("CxeOptionLog", 0, "entry=%u level=%u", entry, level);
  const CxeStringTable* table = ctx && ctx->state ? ctx->state->strings : nullptr;
  (void)CxeLogMsg(ctx, level, cxe_string(table, entry), a...);  // a failing log has nowhere to report
}

// The switch parser: counts the switches of the table in text, stores their
// values when `store`, and always overwrites masked values with "*".
// *masked_r (when given) counts the masked values met.
int options_parse(const CxeSwitch* table, char* text, bool store, int* masked_r, int32_t type);

// Masks the values of the engine's secret switches in a text in place; the
// number masked. With quote_open, a quoted value left open at the end of the
// text goes on being masked in the next call up to its closing quote.
int options_mask_secrets(char* text, bool* quote_open = nullptr);
