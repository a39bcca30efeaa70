// The sub-agent as long as it is not registered with the platform's SNMP
// extension agent: it starts no thread (so the engine keeps snmpOn at 0),
// sends no trap, and its queue checks only count. Registration, traps and
// the manager's requests come with the sub-agent itself.
#include "services/snmp/snmp.h"

#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"

namespace {

// Entries of queueCounts, in the order the sub-agent reports them.
enum : int { QUEUE_TO_GATEWAY = 0, QUEUE_INTO_HOST = 1, QUEUE_HELD = 2, QUEUE_PROBLEM = 3 };

// Files in the gateway directory's `sub` ("a/b" for two levels), or -1.
int32_t count_under_home(CxeCtx* ctx, const char* sub, const char* name) {
  char home[QMIO_PATH_MAX];
  char dir[QMIO_PATH_MAX];
  if (CxeGetHomeDir(ctx, home) != 0 || QmioPathModify(dir, home, sub, name) != 0) return -1;
  return CxeCountFiles(dir);
}

}  // namespace

QmRc SnmpStart(CxeCtx* /*ctx*/) {
  // Not registered: no thread, and Tick2 stays the program's own.
  return CXE_GENERAL_ERROR;
}

void SnmpStop(CxeCtx* /*ctx*/) {}

void SnmpBuildAgentName(CxeCtx* /*ctx*/) {}

void SnmpSendTrap(uint16_t /*trap*/, uint32_t /*arg1*/, uint32_t /*arg2*/) {}

void SnmpTrapStarted(CxeCtx* /*ctx*/) {}

void SnmpTrapRestarted(CxeCtx* /*ctx*/) {}

void SnmpTrapStopping(CxeCtx* /*ctx*/) {}

void SnmpTrapHostLinkDown(CxeCtx* /*ctx*/) {}

void SnmpTrapForeignLinkDown(CxeCtx* /*ctx*/) {}

void SnmpCheckQueues(CxeCtx* ctx) {
  int32_t* counts = ctx->state->queueCounts;
  counts[QUEUE_TO_GATEWAY] = CxeCountQueueFiles(ctx, 1);
  counts[QUEUE_INTO_HOST] = CxeCountQueueFiles(ctx, 0);
  counts[QUEUE_HELD] = count_under_home(ctx, "cxhold", "qfiles");
  counts[QUEUE_PROBLEM] = count_under_home(ctx, "cxprob", nullptr);
}

void SnmpCheckSpoolDirs(CxeCtx* /*ctx*/) {
  // The spool counts only feed traps, and an unregistered sub-agent sends none.
}

void SnmpTick(CxeCtx* /*ctx*/) {}
