// The send queue behind smtp.h: a ring of announced send files, oldest
// first, handed out one at a time to sender threads; and the week's time
// slots whose thresholds decide when held mail goes out.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "engine/result.h"
#include "services/smtp/smtp.h"

struct CxeCtx;

// Its results (SENDQ_REFUSED .. SENDQ_DIAL_WAIT) are in the result table.

// Read-only open of a claimed send file.
constexpr uint16_t SENDQ_OPEN_READ = 0x001;

// Clears every queue and dial-up field (the daemon's start, step 2).
void sendq_clear(SendQueueState* q);
// 0; 1 dial-up asked for but not available (logged); 0x8101; a semaphore error.
[[nodiscard]] QmRc SendQueueInit(CxeCtx* ctx, uint32_t initial, uint32_t maximum, uint32_t step);
// Frees the ring, the slots, the claimed names and the lock.
void SendQueueFree(SendQueueState* q);
// 0 with the name (16 bytes) and the file open for reading; SENDQ_NOTHING;
// SENDQ_DIAL_WAIT; an open or dial error (the entry is back in the ring).
[[nodiscard]] QmRc SendQueueClaim(CxeCtx* ctx, char* name_r, QmioFile* file_r);
// The sender's file of that name has left "send": a rescan may queue the name again.
void sendq_claim_done(CxeCtx* ctx, const char* name);
// At a sender's start: held mail whose oldest file passed the age goes out (entry 617).
void SendQueueSlotCheck(CxeCtx* ctx);
// Entries a claim may hand out now (under the lock): the queued count, or 0
// while the current slot holds mail.
[[nodiscard]] int32_t sendq_count(SendQueueState* q);

// Ring operations (the caller holds the queue lock).
[[nodiscard]] QmRc SendQueuePut(SendQueueRing* ring, const SendQueueEntry* entry);
[[nodiscard]] QmRc SendQueueTake(CxeCtx* ctx, SendQueueState* q, SendQueueEntry* entry_r);
[[nodiscard]] QmRc SendQueueGrow(SendQueueRing* ring);
void SendQueueRescan(CxeCtx* ctx, SendQueueState* q, uint32_t* files, uint32_t* bytes);
void SendQueueInsertByTime(SendQueueRing* ring, const SendQueueEntry* entry);
[[nodiscard]] int64_t SendQueueCompareTime(const SendQueueEntry* a, const SendQueueEntry* b);
[[nodiscard]] int SendQueueAgeExceeded(SendQueueState* q, uint32_t* age_r);

// Loads the time slots from the gateway's custom records; any failure gives
// the default slot (send at once). 0 or 0x8101.
[[nodiscard]] QmRc ScheduleLoad(CxeCtx* ctx);
// Makes the slot of the current minute of the week current (queue lock held).
void ScheduleSelectSlot(SendQueueState* q);
// Frees the chain.
void schedule_free(SendQueueState* q);

// The item walk of one custom record's field 50102: calls item(id, text,
// length) for each item until id 0 or the end; false when the items run past
// the end of the field.
[[nodiscard]] bool schedule_items(const unsigned char* data, uint32_t size,
                                  void (*item)(void* user, uint16_t id, const unsigned char* text,
                                               uint16_t length),
                                  void* user);
