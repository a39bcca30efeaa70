// The engine's window on the SNMP sub-agent: start and stop, the agent name,
// traps and the queue checks. Callers call these only when the descriptor's
// useSnmp is set.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Trap numbers raised by the engine.
enum : uint16_t {
  SNMP_TRAP_STARTED = 1,
  SNMP_TRAP_STOPPING = 2,
  SNMP_TRAP_RESTARTED = 3,
  SNMP_TRAP_HOST_LINK_DOWN = 4,
  SNMP_TRAP_FOREIGN_LINK_DOWN = 5,
  SNMP_TRAP_PROBLEM_FILE = 6,
  SNMP_TRAP_INBOUND_SIZE = 11,
  SNMP_TRAP_OUTBOUND_SIZE = 12,
};

// 0 when the sub-agent's thread was started (puts SnmpTick into slot Tick2).
[[nodiscard]] QmRc SnmpStart(CxeCtx* ctx);
void SnmpStop(CxeCtx* ctx);
void SnmpBuildAgentName(CxeCtx* ctx);
// Sends a trap while registered; failures are not reported.
void SnmpSendTrap(uint16_t trap, uint32_t arg1, uint32_t arg2);
void SnmpTrapStarted(CxeCtx* ctx);
void SnmpTrapRestarted(CxeCtx* ctx);
void SnmpTrapStopping(CxeCtx* ctx);
void SnmpTrapHostLinkDown(CxeCtx* ctx);
void SnmpTrapForeignLinkDown(CxeCtx* ctx);
void SnmpCheckQueues(CxeCtx* ctx);
void SnmpCheckSpoolDirs(CxeCtx* ctx);
void SnmpTick(CxeCtx* ctx);
