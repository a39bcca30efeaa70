// The gateway's own configuration, read from its gateway object in the host
// directory at every start of the services: identity, administrators by
// level, time zone and settings, and the gateway program's custom records.
// Everything read is a block of its own, given back by free_gateway_config.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

struct CxeCtx;

// One item of adminList: the level (1 to 4) and the administrator's domain,
// post office and user id, host 16-bit texts the item owns.
struct CxeAdminItem {
  uint16_t level;
  uint16_t* domain;
  uint16_t* po;
  uint16_t* user;
};

// Directory numbers of the gateway's records.
enum : uint16_t {
  CXE_DIR_MODE = 1024,
  CXE_DIR_GATEWAY_TYPE = 204,
  CXE_DIR_GATEWAY_INDEX = 233,
  CXE_DIR_ADMIN_TYPE = 212,
  CXE_DIR_ADMIN_INDEX = 247,
  CXE_DIR_DOMAIN_TYPE = 201,
  CXE_DIR_DOMAIN_INDEX = 232,
  CXE_DIR_TASK_DOMAIN_TYPE = 2,  // field 50161 of the administration domain
  CXE_DIR_DOMAIN_BATCH = 25,
};

// Sees every log entry the configuration writes (test builds watch the
// failure paths through it before a log exists); null normally.
using CxeConfigLogProbe = void (*)(CxeCtx* ctx, uint16_t level, uint32_t entry);

// The configuration part of the state. Host 16-bit texts are blocks of
// 16-bit units ended by a 0 unit.
struct CxeConfigState {
  uint16_t* gatewayDomain;
  uint16_t* gatewayPo;
  uint16_t gatewayName[10];  // "GATEWAY" until the configuration is read
  uint16_t* gatewayDescription;
  uint16_t* gatewayId;  // letters A-Z lowered
  uint16_t* gatewayAddress;
  void* field50063;  // host text for the configuration summary
  void* foreignNames;
  uint16_t* taskDomain;
  char* timeZoneName;      // native text of the zone's name
  QmHandle timeZone;       // host zone handle (null: GMT)
  QmlstList* adminList;    // CxeAdminItem items
  uint32_t idleInterval;   // seconds of idle sleep after a tick without work
  uint32_t retryInterval;  // seconds between link-down retries
  uint32_t accountingOn;
  uint32_t restartWanted;
  uint32_t correlationOn;
  uint32_t gatewayAuth;
  uint16_t statusLevel;
  uint16_t retryLimit;
  uint16_t correlationDays;
  uint32_t domainAuth;
  // Kept only for the configuration summary.
  uint32_t field50043;  // seconds
  uint32_t field50050;  // seconds
  uint32_t field50051;
  uint16_t field50150Bit0;
  uint16_t field50150Bit1;
  uint16_t field50160;
  CxeConfigLogProbe logProbe;
};

// Reads everything in order: 0 or the first failure's code (then all of it
// is freed): 0x5810, 0x5814, 0x5818, 0x581A or 0x5828.
[[nodiscard]] QmRc load_gateway_config(CxeCtx* ctx);
// The gateway record of homeName in *gateway_record (the caller frees it with
// QmfFreeField); sets gatewayDomain and gatewayPo. 0, 0x5810 or 0x5828.
[[nodiscard]] QmRc get_gateway_name(CxeCtx* ctx, QmfField** gateway_record);
// The gateway object's fields into the state: 0, 0x5814, 0x5818, 0x581A or 0x5828.
[[nodiscard]] QmRc read_gateway_object(CxeCtx* ctx, QmfField* gateway_record);
// adminList from the gateway's administrators: 0, 0x5814 or 0x5828.
[[nodiscard]] QmRc read_gateway_list(CxeCtx* ctx, QmfField* gateway_record);
// Stores a copy of the name of the first domain of type 2 in *name (owned by
// the caller): 0, 0x5818 or 0x5828.
[[nodiscard]] QmRc read_task_domain(CxeCtx* ctx, uint16_t** name);
// Field 50139 of the named domain (0 when the record has none): 0, 0x5814,
// 0x5818 or 0x5828.
[[nodiscard]] QmRc get_domain_auth(CxeCtx* ctx, const uint16_t* domain_name, uint32_t* value);
// Hands each custom record of the key to slot ConfigRecord: 0; 0x5828 when
// the gateway program refused one or the records cannot be used; 0x5818 or
// another directory code for what the load passes over.
[[nodiscard]] QmRc read_custom_config(CxeCtx* ctx, QmfField* key_record);
// A value kept only for the configuration summary: fields 50043, 50050,
// 50051, 50150 (its bits 0 and 1) and 50160; 0 for any other field.
uint32_t cxe_config_summary_field(CxeCtx* ctx, uint16_t field);
// Frees every block this module allocated and clears its fields.
void free_gateway_config(CxeCtx* ctx);
// Frees the state's path texts (work, log, home, correlation ...).
void free_gateway_strings(CxeCtx* ctx);
