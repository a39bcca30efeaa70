// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/logwin.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeLogWinOpen(CxeLogWindow* window, int32_t left, int32_t top, int32_t right, int32_t bottom, const char* path, uint32_t size_limit, int32_t lines_per_flush, int32_t flags, int32_t search_start) {
  CXE_PLACEHOLDER("CxeLogWinOpen");
}

void CxeLogWinClose(CxeLogWindow* window) {
  CXE_PLACEHOLDER_VOID("CxeLogWinClose");
}

int32_t CxeLogWinEndPos(const CxeLogWindow* window) {
  CXE_PLACEHOLDER_ANSWER("CxeLogWinEndPos", 0);
}

QmRc CxeLogWinLine(CxeLogWindow* window, const char* text, uint16_t level, uint16_t file_level, uint16_t screen_level, int no_paint) {
  CXE_PLACEHOLDER("CxeLogWinLine");
}

void CxeLogWinRepaint(CxeLogWindow* window) {
  CXE_PLACEHOLDER_VOID("CxeLogWinRepaint");
}

void CxeLogWinBrowse(CxeLogWindow* window, int operation) {
  CXE_PLACEHOLDER_VOID("CxeLogWinBrowse");
}

int CxeLogWinSearch(CxeLogWindow* window, int forward, const char* text) {
  CXE_PLACEHOLDER_ANSWER("CxeLogWinSearch", 0);
}
