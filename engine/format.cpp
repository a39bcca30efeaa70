// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/format.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeLogWinVPrintfLevel(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogWinVPrintfLevel");
}

QmRc CxeLogWinPrintfArgs(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogWinPrintfArgs");
}

QmRc CxeLogWinVPrintf(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogWinVPrintf");
}

QmRc CxeLogWinPrintfIf(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  CXE_PLACEHOLDER("CxeLogWinPrintfIf");
}

QmRc CxeEmptyCallback() { return 0; }
