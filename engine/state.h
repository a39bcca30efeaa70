// The gateway state (one per process, starting with the copy of the
// descriptor through which every slot is called) and the per-thread context
// (the first argument of nearly every operation). Each module keeps its part
// of the state in a sub-struct defined in its own header.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "access/accessgroup.h"
#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap.h"
#include "engine/config.h"
#include "engine/console.h"
#include "engine/descriptor.h"
#include "engine/files.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/startup.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"

// Engine statuses shown on the console.
enum : uint32_t {
  CXE_STATUS_INIT = 0,
  CXE_STATUS_TAKING = 1,
  CXE_STATUS_INBOUND = 3,
  CXE_STATUS_CHECKING = 6,
  CXE_STATUS_SHUTTING_DOWN = 7,
  CXE_STATUS_IDLE = 8,
  CXE_STATUS_COMMAND = 10,
  CXE_STATUS_EXIT_CONFIRM = 11,
  CXE_STATUS_READY = 12,
  CXE_STATUS_FOREIGN_DOWN = 13,
  CXE_STATUS_HOST_DOWN = 14,
};

// Message class of an administration message for the gateway.
constexpr uint16_t CXE_CLASS_ADMIN = 0x7FFF;

struct CxeState {
  CxeDescriptor desc;  // first: every slot is called through this copy
  CxeStringTable* strings;
  // Written by the main thread and by workers without a lock.
  std::atomic<uint32_t> status;
  std::atomic<uint16_t> stopCode;
  std::atomic<uint16_t> hostLinkUp;
  std::atomic<uint16_t> foreignLinkUp;
  // 1 while the services are stopped and started again in the running
  // process; set and cleared by the main thread, read by any.
  std::atomic<uint32_t> reconfiguring;
  uint32_t snmpOn;
  int64_t nextSnmpCheck;
  int32_t queueCounts[4];
  uint16_t traceOn;
  char languageCode[3];
  char languageVariant[5];

  CxeTickState tick;
  CxeStartupState startup;
  CxeOptionsState options;
  CxeThreadsState threads;
  CxePathsState paths;
  CxeLogState log;
  CxeStatsState stats;
  CxeConsoleState console;
  CxeKeysState keys;
  CxeConfigState config;
  CxeAccessState access;
  CxeCharMap* charMap;
  QmHandle charMapHandle;

  // The gateway program's blocks.
  void* agentGlobal;
  QmHandle agentGlobalHandle;
  void* agentConfig;
  QmHandle agentConfigHandle;
  void* agentStats;
  QmHandle agentStatsHandle;

  // Held by a thread for the length of its correlation-store write, so the
  // process's own writers queue here rather than sleep on a busy store.
  std::timed_mutex corrWrite;
};

// The current message: what the message operations fill and empty, and what
// CxeThrdStart moves from the main thread's context into a new worker's.
struct CxeCurrentMsg {
  uint16_t msgClass;
  uint32_t fromHold;      // taken from the deferred-delivery queue
  uint32_t reDeferred;    // such a message deferred again
  char holdPath[240];     // its hold file
  uint64_t deferEntryId;  // its deferred-queue entry; 0 once marked or released
  QmHandle deferExtra;    // extra data stored with a deferral
  uint32_t deferSeconds;
  void* transportMsg;
  QmfField* envelope;
  QmfField* message;
  uint32_t lastTry;  // last try of a held message
};

// The inbound recipient collection of the current message.
struct CxeCollect {
  void* dests;
  uint16_t count;
  uint16_t groupDepth;
};

struct CxeCtx {
  CxeState* state;
  QmHandle ctxHandle;
  int32_t threadNo;    // 0 on the main thread
  int32_t workerKind;  // CXE_KIND_...
  int32_t traceDepth;
  CxeCurrentMsg msg;
  int64_t clockStamp;  // stamp of the conversion-time counters (ms)
  void* transportSession;
  // Set by a worker that retires its input file itself: CxeCreateMsgFile
  // then writes the host message here instead of queueing it.
  const char* heldMsgPath;
  uint32_t transportGeneration;  // of transportPool when the session was taken
  uint32_t dbGeneration;         // of dbPool when the database triple was taken
  void* addressBook;
  void* corrDb;
  void* dbSession;
  CxeCollect collect;
  UserAccess userAccess;
  void* agentCtx;
  QmHandle agentCtxHandle;
};

// Allocates the state (zeroed), points ctx->state at it, copies the
// descriptor, allocates the global block when its size is not 0, then
// state_set_defaults. 0 or CXE_OUT_OF_MEMORY (nothing stays allocated).
[[nodiscard]] QmRc state_create(CxeCtx* ctx, QmHandle* handle_r, const CxeDescriptor* desc);
// The state defaults, then slot GlobalInit with the global block (or null): 0.
[[nodiscard]] QmRc state_set_defaults(CxeState* state);
// Frees the view names, GlobalTerm and frees the global block when it exists,
// frees the state; clears *handle and ctx->state. 0.
[[nodiscard]] QmRc state_destroy(CxeCtx* ctx, QmHandle* handle);

// A new context (zeroed) with the per-thread block of record->threadBlockSize,
// then ctx_agent_init. The record is the gateway program's descriptor for the
// main thread and the state's copy for every later context. 0 or
// CXE_OUT_OF_MEMORY (then *ctx_r is null and nothing stays allocated).
[[nodiscard]] QmRc ctx_create(CxeCtx** ctx_r, const CxeDescriptor* record);
// Calls the record's CtxInit with the per-thread block (or null): 0.
[[nodiscard]] QmRc ctx_agent_init(CxeCtx* ctx, const CxeDescriptor* record);
// CtxTerm and frees the per-thread block when it exists, frees the context
// and clears *ctx. 0.
[[nodiscard]] QmRc ctx_destroy(CxeCtx** ctx, const CxeDescriptor* record);
