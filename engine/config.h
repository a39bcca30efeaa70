// The gateway's own configuration, read from its gateway object in the host
// directory: identity, administrators by level, time zone and settings, and
// the gateway program's custom records.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// One administrator of adminList.
struct CxeAdminItem {
  uint16_t level;  // 1 to 4
  char* texts[3];
};

// The configuration part of the state. Host 16-bit texts are blocks of
// 16-bit units ended by a 0 unit.
struct CxeConfigState {
  uint16_t* gatewayDomain;
  uint16_t* gatewayPo;
  uint16_t gatewayName[10];  // "GATEWAY" until the configuration is read
  uint16_t* gatewayDescription;
  uint16_t* gatewayId;
  uint16_t* gatewayAddress;
  void* field50063;
  void* foreignNames;
  uint16_t* taskDomain;
  char* timeZoneName;
  void* timeZone;  // host time-zone handle
  CxeAdminItem* adminList;
  uint32_t adminCount;
  uint32_t idleInterval;   // seconds of idle sleep after a tick without work
  uint32_t retryInterval;  // seconds between link-down retries
  uint32_t accountingOn;
  uint32_t restartWanted;
  uint32_t correlationOn;
  uint16_t statusLevel;
  uint16_t retryLimit;
  uint16_t correlationDays;
  uint32_t domainAuthority;
};

// Reads everything: 0 or the first failure (then all of it is freed).
[[nodiscard]] QmRc load_gateway_config(CxeCtx* ctx);
[[nodiscard]] QmRc get_gateway_name(CxeCtx* ctx, QmfField** gateway_record);
[[nodiscard]] QmRc read_gateway_object(CxeCtx* ctx, QmfField* gateway_record);
[[nodiscard]] QmRc read_gateway_list(CxeCtx* ctx, QmfField* gateway_record);
// Stores a copy of the name of the first domain of type 2 in *name (owned by
// the caller).
[[nodiscard]] QmRc read_task_domain(CxeCtx* ctx, uint16_t** name);
[[nodiscard]] QmRc get_domain_auth(CxeCtx* ctx, const uint16_t* domain_name, uint32_t* value);
[[nodiscard]] QmRc read_custom_config(CxeCtx* ctx, QmfField* key_record);
// Frees every block this module allocated.
void free_gateway_config(CxeCtx* ctx);
// Frees the state's path texts (work, log, home, correlation ...).
void free_gateway_strings(CxeCtx* ctx);
