// Inside the character maps: the pure conversion cores the public calls and
// the stage adapters share, and the file parser with its error reports
// handed to a callback (the public parse logs them).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/charmap.h"

// How a conversion call ended.
enum class CharMapStatus {
  Done,       // every byte consumed (or stopped at a NUL)
  NeedMore,   // a host function is not whole in the input: hand it in again
  Full,       // the next piece does not fit in the room
  Malformed,  // host text that can never be completed
};

struct CharMapIo {
  const unsigned char* src;
  size_t length;
  unsigned char* dst;
  size_t room;
  size_t used = 0;     // out: bytes consumed
  size_t written = 0;  // out: bytes produced (no NUL is written)
};

// Host 8-bit text to native bytes. stop_at_nul: a NUL at a unit boundary ends
// the text; else it is copied as a byte.
CharMapStatus charmap_to_native(const CxeCharMap* map, CharMapIo* io, bool stop_at_nul);
// Native bytes to host 8-bit text (same NUL rule).
CharMapStatus charmap_to_host(const CxeCharMap* map, CharMapIo* io, bool stop_at_nul);

// Log entries of the file errors.
enum : uint16_t {
  CHARMAP_ERR_CODE = 244,       // bad host code or bracket name
  CHARMAP_ERR_BYTES = 245,      // bad byte list or native byte
  CHARMAP_ERR_NO_EQUALS = 246,  // "Character set name" without "="
  CHARMAP_ERR_NAME_LONG = 247,  // name longer than 80 characters
  CHARMAP_ERR_NOT_OPENED = 250,
  CHARMAP_MORE_BAD_LINES = 960,  // the bad lines past the shown ones, counted
};
// Bad lines reported one by one per file read; the rest only counted, so a
// broken file cannot flood the log (and roll its history away).
constexpr uint32_t CHARMAP_BAD_LINES_SHOWN = 20;

// Receives each file error: entry, bare file name, line (0 for entry 250;
// for CHARMAP_MORE_BAD_LINES the number of bad lines not reported).
using CharMapReport = void (*)(void* arg, uint16_t entry, const char* file, uint32_t line);

// CxeCharMapParse with the reports going to `report`.
[[nodiscard]] QmRc charmap_parse_files(CxeCharMap* map, const char* host_to_native_path,
                                       const char* native_to_host_path, CharMapReport report, void* arg);

// Bracket names: the code of the name at the start of text (its length in
// *len_r), or false when none matches.
bool charmap_bracket_code(const char* text, uint16_t* code_r, size_t* len_r);
// The name of a code, or null (for the default map files).
const char* charmap_bracket_name(uint16_t code);
