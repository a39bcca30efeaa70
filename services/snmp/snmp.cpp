// Placeholder bodies: each is replaced when its behaviour is built.
#include "services/snmp/snmp.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc SnmpStart(CxeCtx* ctx) {
  CXE_PLACEHOLDER("SnmpStart");
}

void SnmpStop(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpStop");
}

void SnmpBuildAgentName(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpBuildAgentName");
}

void SnmpSendTrap(uint16_t trap, uint32_t arg1, uint32_t arg2) {
  CXE_PLACEHOLDER_VOID("SnmpSendTrap");
}

void SnmpTrapStarted(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTrapStarted");
}

void SnmpTrapRestarted(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTrapRestarted");
}

void SnmpTrapStopping(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTrapStopping");
}

void SnmpTrapHostLinkDown(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTrapHostLinkDown");
}

void SnmpTrapForeignLinkDown(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTrapForeignLinkDown");
}

void SnmpCheckQueues(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpCheckQueues");
}

void SnmpCheckSpoolDirs(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpCheckSpoolDirs");
}

void SnmpTick(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("SnmpTick");
}
