// The inbound queue and pass: the main thread hands the received files of
// the spool root's "receive" directory, oldest first, to inbound workers,
// and no file is converted twice at once. Each worker passes its file to the
// received-message processing and then deletes it or hands it to the
// problem-file handling.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"

struct CxeCtx;

// A queue item: a received file's name, 12 characters without a NUL.
constexpr uint32_t INBOUND_NAME_LENGTH = 12;
// Names the pending set holds at most (the oldest are kept).
constexpr uint32_t INBOUND_PENDING_MAX = 100;

struct InboundQueue {
  QmarrArray pending;     // oldest first
  QmarrArray inProgress;  // names a worker holds; under lock
  char receiveDir[QMIO_PATH_MAX];
  void* lock;  // CxeSem over inProgress
};

// True for a received file's final name: exactly 12 characters, each a
// hexadecimal digit or ".".
[[nodiscard]] bool inbound_name_qualifies(const char* name);
// The queue's order over two 12-byte items: the time digits 7 down to 0,
// then characters 8 to 11, as signed bytes. QM_CMP_LESS, _EQUAL or _GREATER.
[[nodiscard]] QmRc InboundQueueCompare(void* context, const void* a, const void* b);
// 0 or the first failure (nothing stays made).
[[nodiscard]] QmRc InboundQueueOpen(InboundQueue* q, const char* receive_dir);
// Frees both sets and the lock: 0.
QmRc InboundQueueClose(InboundQueue* q);
// Refills an empty pending set from the directory with the 100 oldest
// qualifying names that are not in progress: the count of qualifying names
// seen, or -2 on an array failure.
int32_t InboundQueueScan(InboundQueue* q);
// The oldest pending name not in progress, now in progress, as a full path
// (QMIO_PATH_MAX): 0; -1 nothing pending; -2 an array failure.
[[nodiscard]] int32_t InboundQueueTake(InboundQueue* q, char* path_r);
// The worker of path is done with it: 0, or -1 when nothing is in progress.
int32_t InboundQueueDone(InboundQueue* q, const char* path);

// Descriptor slot ConvToQmm: the sent files' results, then at most one
// received file to a new inbound worker. 0, or CX_NO_FILES when there was
// nothing to do.
[[nodiscard]] QmRc CxConvToQmm(CxeCtx* ctx);
// Makes the program's queue over the home's "receive" (the program runs on
// without one, logged); frees it.
void inbound_queue_start(CxeCtx* ctx);
// Start-up: host messages a killed process held back in receive_dir are
// queued; one whose receive file is still there is dropped, as that file is
// converted again.
void inbound_queue_recover(CxeCtx* ctx, const char* receive_dir);
void inbound_queue_end(CxeCtx* ctx);
