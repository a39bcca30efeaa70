// A log window: a region of the console that shows the newest log lines and,
// with a file, keeps them in a size-limited ring file that the operator can
// browse and search from the keyboard.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

// Browse operations.
enum : int {
  CXE_BROWSE_TOGGLE = 0,
  CXE_BROWSE_REDRAW = 1,
  CXE_BROWSE_END = 2,
  CXE_BROWSE_TOP = 3,
  CXE_BROWSE_PAGE_UP = 4,
  CXE_BROWSE_PAGE_DOWN = 5,
  CXE_BROWSE_LINE_UP = 6,
  CXE_BROWSE_LINE_DOWN = 7,
};

// The owner embeds it and passes its address to every operation.
struct CxeLogWindow {
  int32_t left, top, right, bottom;
  int32_t height;
  int32_t width;  // at most 80
  int32_t hasFile;
  int32_t fileOpen;
  char path[240];
  void* file;  // the open file (host file)
  uint32_t sizeLimit;  // all ones: none
  int32_t oldestPos;
  int32_t endPos;
  int32_t linesPerFlush;
  int32_t flags;
  int32_t browsing;
  int32_t atEnd;
  void* screenCopy;
  void* fileStore;
  void* viewCopy;
  int32_t viewCopyPos;
  int32_t viewCopyFill;
  int32_t viewTop;
};

// 0 or a host library error.
[[nodiscard]] QmRc CxeLogWinOpen(CxeLogWindow* window, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                 const char* path, uint32_t size_limit, int32_t lines_per_flush, int32_t flags,
                                 int32_t search_start);
void CxeLogWinClose(CxeLogWindow* window);
// The end marker's offset, kept at shutdown to speed the next open.
int32_t CxeLogWinEndPos(const CxeLogWindow* window);
// Shows and/or writes one text by level: 0 or the file write's result.
[[nodiscard]] QmRc CxeLogWinLine(CxeLogWindow* window, const char* text, uint16_t level, uint16_t file_level,
                                 uint16_t screen_level, int no_paint);
void CxeLogWinRepaint(CxeLogWindow* window);
// One of the CXE_BROWSE_ operations; nothing for a window without a file.
void CxeLogWinBrowse(CxeLogWindow* window, int operation);
// 1 when found (the view shows the match at its top), else 0.
int CxeLogWinSearch(CxeLogWindow* window, int forward, const char* text);
