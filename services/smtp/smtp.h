// The SMTP daemon: the listener, its sender threads and one receiver thread
// per connection, over the spool tree of the gateway program's home; and the
// in-memory queue of completed send files with the week's time slots that
// decide when they may go out. This is the one header of the daemon that the
// Internet side includes.
#pragma once
#include <atomic>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"

struct CxeCtx;

// A completed send file announced to the queue: 24 bytes.
struct SendQueueEntry {
  char name[16];  // the send file's name, NUL-ended
  uint32_t size;  // bytes
  uint32_t time;  // calendar seconds (announced: now; rescanned: the file's time)
};
static_assert(sizeof(SendQueueEntry) == 24);

// The ring of queued entries, oldest at the read index.
struct SendQueueRing {
  uint32_t rescan;  // an entry could not be queued: scan "send" again
  int32_t write;
  int32_t read;
  uint32_t initial;
  uint32_t maximum;
  uint32_t step;
  uint32_t capacity;
  int32_t count;
  uint32_t oldest;  // calendar seconds when the ring last became non-empty
  QmHandle memory;
  SendQueueEntry* entries;
};

// A time slot of the week with its profile's thresholds and dial timings.
struct TimeSlot {
  uint32_t start;  // minutes of the week (0 = Sunday 00:00)
  uint32_t end;
  TimeSlot* next;
  uint32_t fileCount;
  uint32_t bytes;
  uint32_t ageSeconds;
  uint32_t redialSeconds;
  uint32_t idleSeconds;
  uint32_t dialGapSeconds;
};

// Send states.
enum : int32_t { SENDQ_SEND_NOW = 1, SENDQ_HOLD = 2 };

// The queue and dial-up fields of the gateway program's record, all cleared
// when the daemon starts. Written by several threads: the words that are read
// without the queue lock are atomics.
struct SendQueueState {
  uint32_t useDialUp;
  uint32_t linkState;  // 0 never dialled, 3 connected, 4 hung up
  std::atomic<uint32_t> idleSince;
  uint32_t lastDialTime;
  uint32_t lastFailedDial;
  char dialUser[33];
  char dialPassword[33];
  char etrnHost[65];
  char etrnQueue[65];
  void* dialEntries[5];  // the dial library's entry points (none on this platform)
  void* queueLock;       // CxeSem
  SendQueueRing ring;
  std::atomic<uint32_t> holdActive;
  std::atomic<int32_t> sendState;
  uint32_t queuedFiles;
  uint32_t queuedBytes;
  std::atomic<TimeSlot*> currentSlot;
  TimeSlot* slotChain;
  QmHandle slotMemory;
  char sendDirectory[240];
  uint32_t rasConnection;
};

// The connection state of a thread that owns an SMTP connection.
struct SmtpConn {
  int32_t socket;           // -1 when none
  uint32_t timeoutSeconds;  // of the current wait
  int64_t waitStamp;        // monotonic ms when the current wait began
};

// Starts the SMTP daemon: 0 when the listener thread was started, 1 when a
// start-up step failed (logged).
[[nodiscard]] QmRc InitSmtpDaemon(CxeCtx* ctx);
// Stops the daemon: waits until its threads have ended and frees the queue.
void ShutdownSmtpDaemon(CxeCtx* ctx);
// A send file was completed or brought back: a sender starts at the next turn.
void SmtpKickSender();
// Status object '0'..':' (objects 48-58) into *value_r: 0, or -1 for any
// other character.
int SmtpGetStat(char object, int32_t* value_r);
// Announces a completed send file: 0, or 0x8101 without the program's
// record. While the daemon is stopped nothing is queued (the next start's
// rescan finds the file).
[[nodiscard]] QmRc SendQueueAdd(CxeCtx* ctx, const SendQueueEntry* entry);
