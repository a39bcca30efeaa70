// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/charmap.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeCharMapLoad(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_name, const char* native_to_host_name) {
  CXE_PLACEHOLDER("CxeCharMapLoad");
}

QmRc CxeCharMapParse(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_path, const char* native_to_host_path) {
  CXE_PLACEHOLDER("CxeCharMapParse");
}

QmRc CxeCharMapFree(CxeCharMap* map) {
  CXE_PLACEHOLDER("CxeCharMapFree");
}

QmRc CxeCharMapNativeToHost(const CxeCharMap* map, unsigned char native, unsigned char* out, uint16_t* room) {
  CXE_PLACEHOLDER("CxeCharMapNativeToHost");
}

QmRc CxeCharMapNativeTextToHost(const CxeCharMap* map, const unsigned char* text, uint16_t* length, unsigned char* out, uint16_t* room) {
  CXE_PLACEHOLDER("CxeCharMapNativeTextToHost");
}

QmRc CxeCharMapHostToNative(const CxeCharMap* map, const unsigned char* text, uint16_t* length, unsigned char* out, uint16_t* room) {
  CXE_PLACEHOLDER("CxeCharMapHostToNative");
}

QmRc CxeCharMapCodesToNative(const CxeCharMap* map, const uint16_t* codes, uint16_t* size, unsigned char* out, uint16_t* room) {
  CXE_PLACEHOLDER("CxeCharMapCodesToNative");
}

QmRc CxeCharMapNativeToHostWide(const CxeCharMap* map, const unsigned char* text, uint16_t* length, unsigned char* out, uint16_t* room) {
  CXE_PLACEHOLDER("CxeCharMapNativeToHostWide");
}

QmRc CxeCharMapToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  CXE_PLACEHOLDER("CxeCharMapToNativeStage");
}

QmRc CxeCharMapToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  CXE_PLACEHOLDER("CxeCharMapToHostStage");
}
