// The engine's positional text formatter: directives %s0..%s9, %d1 ... pick
// their argument by position, so a translated text may reorder them. The
// arguments are tagged (engine/args.h), so the formatter always knows the
// size of what a directive reads.
#pragma once
#include <cstdint>
#include <span>

#include "cxenv1a/codes.h"
#include "engine/args.h"

struct CxeLogWindow;

// Directives a format may hold.
constexpr int CXE_FORMAT_MAX_DIRECTIVES = 10;
// Buffer of the log-window printers.
constexpr size_t CXE_FORMAT_LINE = 512;

// Writes the formatted, NUL-ended text into out (cut to its size). 0, or
// CXE_FORMAT_TOO_MANY when a further '%' follows ten directives (out then
// holds the format unchanged).
[[nodiscard]] QmRc CxeVFormat(std::span<char> out, const char* format, CxeArgs args);

template <class... T>
[[nodiscard]] QmRc CxeSprintf(std::span<char> out, const char* format, const T&... a) {
  auto args = cxe_args(a...);
  return CxeVFormat(out, format, args);
}

// Formats into a 512-byte line and hands it to CxeLogWinLine with the levels
// and flag; CxeLogWinLine's result.
[[nodiscard]] QmRc CxeLogWinVPrintfLevel(uint16_t file_level, uint16_t screen_level, int flag,
                                         CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args);
template <class... T>
[[nodiscard]] QmRc CxeLogWinPrintfLevel(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window,
                                        uint16_t level, const char* format, const T&... a) {
  auto args = cxe_args(a...);
  return CxeLogWinVPrintfLevel(file_level, screen_level, flag, window, level, format, args);
}
// Shown and written at any level, even when formatting failed; the
// formatter's result.
[[nodiscard]] QmRc CxeLogWinPrintfArgs(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args);
template <class... T>
[[nodiscard]] QmRc CxeLogWinPrintf(CxeLogWindow* window, uint16_t level, const char* format, const T&... a) {
  auto args = cxe_args(a...);
  return CxeLogWinPrintfArgs(window, level, format, args);
}
// Written only when formatting succeeded: CxeLogWinLine's result, else the
// formatter's.
[[nodiscard]] QmRc CxeLogWinVPrintf(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args);
// 0 without writing when the level is below both levels; else as
// CxeLogWinVPrintfLevel, a formatter failure passed on without writing.
[[nodiscard]] QmRc CxeLogWinPrintfIf(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window,
                                     uint16_t level, const char* format, CxeArgs args);
// Copies a NUL-ended text into the buffer (cut to its size): 0, or 0x8101 for
// a buffer without room.
[[nodiscard]] QmRc CxeCopyText(const char* text, std::span<char> buffer);
// The engine's empty callback: takes nothing, answers 0.
QmRc CxeEmptyCallback();
