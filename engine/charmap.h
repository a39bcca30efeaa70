// Character maps between host text and the native code page, read from the
// operator-editable files "qmtolocl.chr" (host to native) and "locltoqm.chr"
// (native to host) in the "cxchars" directory, with stage adapters for the
// pipeline. A loaded map is read-only and may be used by any thread.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeStage;

// File names the engine loads at start-up.
inline constexpr const char* CXE_CHARMAP_TO_NATIVE_FILE = "qmtolocl.chr";
inline constexpr const char* CXE_CHARMAP_TO_HOST_FILE = "locltoqm.chr";
// Limits of the file format.
inline constexpr uint16_t CXE_CHARMAP_NAME_MAX = 80;   // "Character set name"
inline constexpr uint16_t CXE_CHARMAP_VALUE_MAX = 20;  // native bytes of one mapping
inline constexpr uint16_t CXE_CHARMAP_LINE_MAX = 199;  // characters of a line that count
// Host codes of the map: (set << 8) | character, 0x8000 | one-byte function,
// the tab function, attribute on/off | attribute, and the default entry.
inline constexpr uint16_t CXE_CHARMAP_TAB = 0xE000;
inline constexpr uint16_t CXE_CHARMAP_ATTR_ON = 0xF200;
inline constexpr uint16_t CXE_CHARMAP_ATTR_OFF = 0xF300;
inline constexpr uint16_t CXE_CHARMAP_DEFAULT = 0xFFFF;

// A mapped value: its bytes in place when at most 4, else in the value block.
union CxeCharMapValue {
  unsigned char bytes[4];
  const unsigned char* ptr;
};

struct CxeCharMapEntry {
  uint16_t hostCode;
  uint16_t length;  // 1-20
  CxeCharMapValue value;
};

struct CxeCharMap {
  char hostToNativeName[CXE_CHARMAP_NAME_MAX + 1];
  char nativeToHostName[CXE_CHARMAP_NAME_MAX + 1];
  CxeCharMapEntry* entries;  // never null in a loaded map
  unsigned char* valueBlock;
  uint16_t entryCount;
  CxeCharMapValue defaultValue;  // written for a host character without mapping
  uint8_t defaultLength;         // 0 = write nothing
  unsigned char direct[128];     // native byte of host codes 0-127; 0xFF = none
  uint16_t reverse[256];         // host code of each native byte; 0xFFFF = none
};

// Builds both paths in the state's "cxchars" directory and parses them.
// CXE_OUT_OF_MEMORY (log entry 169) when that directory is not known, else
// as CxeCharMapParse.
[[nodiscard]] QmRc CxeCharMapLoad(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_name,
                                  const char* native_to_host_name);
// 0; CXE_FILE_ERROR (entry 250) when a file cannot be opened; CXE_OUT_OF_MEMORY;
// CXE_GENERAL_ERROR after every bad line was logged (entries 244-247, file and
// line) or on a read error. On failure the map holds no blocks.
[[nodiscard]] QmRc CxeCharMapParse(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_path,
                                   const char* native_to_host_path);
// Frees the map's blocks and clears it; null is accepted. 0.
QmRc CxeCharMapFree(CxeCharMap* map);

// Conversions. Lengths are in/out: in the bytes there are at most, out the
// bytes consumed; rooms in the output's size, out the bytes written. Output
// is NUL-terminated (the NUL is not counted); a conversion stops at a NUL, at
// the length, before a piece that does not fit, and before a host function
// that is not whole within the length (the caller hands it in again with the
// rest).
// One native byte; nothing when the room is short. 0.
QmRc CxeCharMapNativeToHost(const CxeCharMap* map, unsigned char native, unsigned char* out, uint16_t* room);
// Native text to host text; a byte mapped to nothing is consumed. 0.
QmRc CxeCharMapNativeTextToHost(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                unsigned char* out, uint16_t* room);
// Host text to native text: 0; CXE_OUT_OF_MEMORY without an entry array;
// CXE_ARGUMENT_ERROR for a variable-length function shorter than its frame.
[[nodiscard]] QmRc CxeCharMapHostToNative(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                          unsigned char* out, uint16_t* room);
// Host codes (ended by 0; *size in bytes, out the bytes of the codes used) to
// native text: 0 or CXE_OUT_OF_MEMORY without an entry array.
[[nodiscard]] QmRc CxeCharMapCodesToNative(const CxeCharMap* map, const uint16_t* codes, uint16_t* size,
                                           unsigned char* out, uint16_t* room);
// Native text to host 16-bit text; *room comes back as its length plus 2.
// 0 or 0x8101 when no work block can be had.
[[nodiscard]] QmRc CxeCharMapNativeToHostWide(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                              unsigned char* out, uint16_t* room);

// Transform stages whose handler data is a CxeCharMap. A host function split
// by a buffer bound is held back until the rest arrives; NUL bytes pass as
// they are. Results: CXE_PARM_ERROR without a map, CXE_ARGUMENT_ERROR for
// malformed host text or a function cut off by the end of the input.
QmRc CxeCharMapToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                             CxeStage* stage);
QmRc CxeCharMapToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage);
