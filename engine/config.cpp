// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/config.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc load_gateway_config(CxeCtx* ctx) {
  CXE_PLACEHOLDER("load_gateway_config");
}

QmRc get_gateway_name(CxeCtx* ctx, QmfField** gateway_record) {
  CXE_PLACEHOLDER("get_gateway_name");
}

QmRc read_gateway_object(CxeCtx* ctx, QmfField* gateway_record) {
  CXE_PLACEHOLDER("read_gateway_object");
}

QmRc read_gateway_list(CxeCtx* ctx, QmfField* gateway_record) {
  CXE_PLACEHOLDER("read_gateway_list");
}

QmRc read_task_domain(CxeCtx* ctx, uint16_t** name) {
  CXE_PLACEHOLDER("read_task_domain");
}

QmRc get_domain_auth(CxeCtx* ctx, const uint16_t* domain_name, uint32_t* value) {
  CXE_PLACEHOLDER("get_domain_auth");
}

QmRc read_custom_config(CxeCtx* ctx, QmfField* key_record) {
  CXE_PLACEHOLDER("read_custom_config");
}

void free_gateway_config(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("free_gateway_config");
}

void free_gateway_strings(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("free_gateway_strings");
}
