// Delayed delivery: the delivery time a sender asked for, and putting the
// current message aside into the held-queue directory with a due time. The
// deferred-delivery queue stores one CxeHoldEntry per held message.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Stored bytes of an entry, little-endian: 0 the hold file's path (240
// bytes, NUL-padded), 240 u16 extra length n, 242 the n extra bytes. Without
// extra data one zero byte follows the length word (243 bytes).
constexpr size_t CXE_HOLD_PATH_SIZE = 240;
constexpr size_t CXE_HOLD_ENTRY_HEAD = 242;
constexpr size_t CXE_HOLD_ENTRY_MIN = 243;

// An entry in memory; `extra` points into the bytes it was read from.
struct CxeHoldEntry {
  char path[CXE_HOLD_PATH_SIZE];
  uint16_t extraLength;
  const unsigned char* extra;
};

// The stored bytes of an entry: a new block (caller frees with _QmmmFree)
// and its length. 0, CXE_ARGUMENT_ERROR for a path of 240 bytes or more,
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc cxe_hold_entry_write(const CxeHoldEntry* entry, void** block_r, uint32_t* length_r);
// Reads stored bytes: 0, or CXE_ARGUMENT_ERROR when they are no entry (too
// short, a path without its NUL, extra bytes past the end).
[[nodiscard]] QmRc cxe_hold_entry_read(const void* bytes, uint32_t length, CxeHoldEntry* entry_r);

// The message's delivery time (field 51, calendar seconds), 0 when none.
uint32_t CxeDelayedDelivery(CxeCtx* ctx);
// Defers the current message for deferSeconds with deferExtra: 0 done (or no
// transport message); CXE_OUT_OF_MEMORY; CXE_GENERAL_ERROR when the queue
// refused the entry; CXE_FILE_ERROR when the take count could not be reset.
[[nodiscard]] QmRc CxeDeferMessage(CxeCtx* ctx);
