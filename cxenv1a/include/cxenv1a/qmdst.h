// The deferred-delivery queue: entries due at a time, kept in "cxdfrq.db" in
// the queue's directory and shared safely by every process that opens it.
// An entry handed out is in flight (not offered again) until it is marked
// processed, released, or its 15-minute lease runs out; its identity is the
// id carried by the block QmdstDfrGet returns, never its bytes.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct QmdstQueueRec;
using QmdstQueue = QmdstQueueRec*;

constexpr uint32_t QMDST_ENTRY_MAX = 242 + 65535;  // bytes of one entry
constexpr int64_t QMDST_LEASE_S = 900;             // in flight without a mark or release

// Opens (creating when new) the queue in `dir`, which must exist. Leases held
// by processes that are gone are cleared. 0; 0x8209 no directory; 0xDE04
// unreadable store; 0x820E busy; 0x8200 I/O. Close with QmdstDfrClose.
[[nodiscard]] QmRc QmdstDfrOpen(QmdstQueue* queue_r, const char* dir, unsigned flags);
// Closes the queue (null accepted); entries still in flight keep their lease.
void QmdstDfrClose(QmdstQueue queue);

// The earliest entry due at `now` (seconds, the caller's clock) and not in
// flight, now in flight until now + 900. 0 with a block the caller frees with
// _QmmmFree (length in *length_r); 0x8209 nothing due; 0x820E busy.
[[nodiscard]] QmRc QmdstDfrGet(QmdstQueue queue, int64_t now, unsigned flags, void** entry_r, uint32_t* length_r);
// Stores a new entry (always a new id) due at `due`. 0; 0x8200 refused (I/O,
// empty or longer than QMDST_ENTRY_MAX); 0xDE04 store unreadable; 0x820E busy.
[[nodiscard]] QmRc QmdstDfrPut(QmdstQueue queue, int64_t due, const void* entry, uint32_t length);
// The id of a block QmdstDfrGet returned (copies made with _QmmmDup keep it);
// 0 for any other block.
uint64_t QmdstDfrEntryId(const void* entry);
// Removes entry `id`; 0 also when it is gone already (a repeated mark does nothing).
[[nodiscard]] QmRc QmdstDfrMarkProcessed(QmdstQueue queue, uint64_t id);
// Hands entry `id` back, due again `retry_s` seconds from now (CxClockNowUtc).
// 0 also when it is gone.
[[nodiscard]] QmRc QmdstDfrRelease(QmdstQueue queue, uint64_t id, uint32_t retry_s);
