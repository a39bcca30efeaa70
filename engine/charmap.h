// Character maps between host text and the native code page, read from
// "qmtolocl.chr" and "locltoqm.chr" in the "cxchars" directory, with stage
// adapters for the pipeline.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeStage;

struct CxeCharMapEntry {
  uint16_t hostCode;
  uint16_t length;  // 1-20
  union {
    unsigned char bytes[4];
    const unsigned char* ptr;  // into the value block when length > 4
  } value;
};

struct CxeCharMap {
  char hostToNativeName[80];
  char nativeToHostName[80];
  CxeCharMapEntry* entries;
  unsigned char* valueBlock;
  uint16_t entryCount;
  unsigned char defaultValue[4];
  uint8_t defaultLength;
  unsigned char direct[128];  // 0xFF = none
  uint16_t reverse[256];      // 0xFFFF = none
};

[[nodiscard]] QmRc CxeCharMapLoad(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_name,
                                  const char* native_to_host_name);
// 0, 0x5820, 0x5828, 0x58FF (syntax or read error) or the file layer's code.
[[nodiscard]] QmRc CxeCharMapParse(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_path,
                                   const char* native_to_host_path);
QmRc CxeCharMapFree(CxeCharMap* map);
QmRc CxeCharMapNativeToHost(const CxeCharMap* map, unsigned char native, unsigned char* out, uint16_t* room);
QmRc CxeCharMapNativeTextToHost(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                unsigned char* out, uint16_t* room);
[[nodiscard]] QmRc CxeCharMapHostToNative(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                          unsigned char* out, uint16_t* room);
[[nodiscard]] QmRc CxeCharMapCodesToNative(const CxeCharMap* map, const uint16_t* codes, uint16_t* size,
                                           unsigned char* out, uint16_t* room);
[[nodiscard]] QmRc CxeCharMapNativeToHostWide(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                              unsigned char* out, uint16_t* room);
// Transform stages whose handler data is a CxeCharMap.
QmRc CxeCharMapToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                             CxeStage* stage);
QmRc CxeCharMapToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage);
