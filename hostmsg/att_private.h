// Log lines shared by the attachment reader, writer and converter.
#pragma once
#include <cstdint>

#include "engine/log.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

// An attachment file step that failed: entry (251-256) with the file's name and the routine.
inline void att_log_entry(CxeCtx* ctx, uint16_t entry, const char* name, const char* where) {
  if (!ctx || !ctx->state) return;
  (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, entry), name ? name : "", where ? where : "");
}

// Memory short, or a descriptor, name or directory missing: entry 169.
inline void att_log_no_memory(CxeCtx* ctx) {
  if (ctx && ctx->state) (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
}
