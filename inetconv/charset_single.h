// Host text to and from the single-byte Internet charsets (ISO-8859-1 to -9,
// KOI8-R, Windows-1251) through the program's own tables, the stages that
// carry these conversions in a pipeline, and small helpers on host text.
// Host text: bytes below 0x80 are ASCII, 0x80-0xCF one-byte functions,
// 0xD0-0xEF functions with a 16-bit length in bytes 2-3, 0xF0 and above
// fixed-length units; 240 c s 240 is character c of host set s.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/charset_table.h"

struct CxeStage;

// ---- host functions the converters read and write ----
inline constexpr unsigned char HOST_TAB_FUNCTION[12] = {224, 17, 12, 0, 0, 0, 0, 0, 0, 12, 0, 224};
inline constexpr unsigned char HOST_HARD_RETURN = 204;
inline constexpr unsigned char HOST_SOFT_RETURN = 205;
// The page end the ISO-2022 and EUC decoders write for FF, and the one the
// single-byte and native decoders write.
inline constexpr unsigned char HOST_PAGE_END_MULTI = 199;
inline constexpr unsigned char HOST_PAGE_END_SINGLE = 200;
inline constexpr unsigned char HOST_CHAR_SEQ = 240;
inline constexpr uint16_t HOST_CHAR_SEQ_LEN = 4;

// A host character value: character in the low byte, host set in the high.
inline constexpr uint16_t host_char(unsigned set, unsigned character) {
  return static_cast<uint16_t>((set << 8) | character);
}

// What a one-byte host function (0x80-0xCF) becomes in Internet text: a
// blank, "-", CR LF or FF (soft breaks as blanks when asked), or null for
// one that carries nothing. *length_r: its bytes.
const char* host_function_text(unsigned char function, bool soft_breaks_as_blanks, uint16_t* length_r);

// The inbound table of one single-byte charset; `table` is picked by
// SingleByteToHostStage at its first call (or by sb_map_init).
struct SingleByteMap {
  CharsetId id;
  const uint16_t* table;
};

// Fills map->table for map->id (null for ids without a table).
void sb_map_init(SingleByteMap* map);

// Host character value of a byte 0xA0-0xFF (0x80-0xFF for KOI8-R and
// Windows-1251); 0 when the charset has no character there or none the host
// holds.
uint16_t SingleByteLookup(const SingleByteMap* map, unsigned char byte);

// Bytes of the map's charset into host 8-bit text. *count in: input bytes,
// out: consumed; *room in: output size, out: produced. Stops before a unit
// that does not fit. 0.
QmRc SingleByteToHost(const SingleByteMap* map, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                      uint16_t* room);

// The byte of a host character in a charset, or '*' where it has none.
// Windows-1251 is read only: every character gives '*'.
unsigned char HostCharToSingleByte(CharsetId id, uint16_t host);

// Handler data of HostToSingleByteStage.
struct HostToSingleByteData {
  uint32_t softBreaksAsBlanks;  // soft breaks as blanks, else CR LF
  uint32_t charset;             // CharsetId
};

// Host 8-bit text into the charset of `data`. Stops at a NUL byte and before
// a function that is not whole; keeps one byte of the room for a closing
// NUL (written, not counted). Counts as SingleByteToHost. 0.
QmRc HostToSingleByte(const HostToSingleByteData* data, const unsigned char* text, uint16_t* count,
                      unsigned char* out, uint16_t* room);

// Handler data of HostToNativeStage: the target charset.
struct HostToNativeData {
  CharsetId charset;
};

// Stages (pipeline forms): data SingleByteMap*, HostToSingleByteData*,
// HostToNativeData*. The two outbound stages take a leading NUL that
// produced nothing as the end of the host text and consume the rest.
QmRc SingleByteToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage);
QmRc HostToSingleByteStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage);
// Ids up to 11 through HostToSingleByte (soft breaks as CR LF), higher ids
// through the host library's translation into the native code page (its
// result is the stage's).
QmRc HostToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage);

// In place: removes every 4-byte character sequence of a NUL-ended host
// 8-bit text (functions are stepped over whole).
void StripHostChars(unsigned char* text);
// In place: keeps only the set-0 characters of host 16-bit text.
void HostWKeepSingle(uint16_t* text);
// In place: removes the blanks (32 and 128 of set 0) at both ends.
void HostWTrimBlanks(uint16_t* text);
