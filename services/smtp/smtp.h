// The SMTP daemon: the listener, its sender threads and one receiver thread
// per connection, over the spool tree of the gateway program's home.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// A completed send file announced to the queue: 24 bytes.
struct SendQueueEntry {
  char name[16];  // the send file's name, NUL-ended
  uint32_t size;  // bytes
  uint32_t time;  // calendar seconds (announced: now; rescanned: the file's time)
};
static_assert(sizeof(SendQueueEntry) == 24);

// Starts the SMTP daemon when its switch is set: 0 or a failure, which the
// start-up logs before it goes on. Answers 0x82FE until the service is built.
[[nodiscard]] QmRc InitSmtpDaemon(CxeCtx* ctx);
// Stops the SMTP daemon and waits until its threads have ended.
void ShutdownSmtpDaemon(CxeCtx* ctx);
// A send file was completed or brought back: a sender starts at the next turn.
void SmtpKickSender();
// Announces a completed send file: 0, or 0x8101 without the program's
// record. While the daemon is stopped nothing is queued (the next start's
// rescan finds the file).
[[nodiscard]] QmRc SendQueueAdd(CxeCtx* ctx, const SendQueueEntry* entry);
