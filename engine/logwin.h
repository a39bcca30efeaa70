// A log window: a region of the console that shows the newest log lines and,
// with a file, keeps them in a size-limited ring file that the operator can
// browse and search from the keyboard.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmio.h"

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

// Flags of a window.
enum : int32_t {
  CXE_LOGWIN_STAMPS = 1,         // time stamps on every new row and line
  CXE_LOGWIN_LINE_PER_CALL = 2,  // every call ends its line
  CXE_LOGWIN_WRAP = 4,           // long texts continue on further rows/lines
};

constexpr int32_t CXE_LOGWIN_MAX_WIDTH = 80;
// The end marker after the newest line: CR LF, 26 x "-=", "-", CR LF.
constexpr uint32_t CXE_LOGWIN_MARKER_LEN = 57;
extern const char CXE_LOGWIN_MARKER[CXE_LOGWIN_MARKER_LEN + 1];
constexpr int32_t CXE_LOGWIN_FILE_STAMP = 18;   // "MM-DD-YY HH:MM:SS "
constexpr int32_t CXE_LOGWIN_SCREEN_STAMP = 9;  // "HH:MM:SS "
// A file off its limit by more than this is rewritten at open.
constexpr uint32_t CXE_LOGWIN_REWRITE_SLACK = 171;
// The store always holds at least one call of the longest text (511
// characters) with its line starts and the marker.
constexpr uint32_t CXE_LOGWIN_STORE_MIN = 1024;
// Search reads pieces of at most this many bytes.
constexpr uint32_t CXE_LOGWIN_SEARCH_PIECE = 0x8000;
constexpr size_t CXE_LOGWIN_SEARCH_MAX = 80;

// The owner embeds it and passes its address to every operation. Offsets
// are 32-bit file offsets; "logical" offsets count the text in time order
// (oldest byte 0), which differs from the file order once the file wrapped.
struct CxeLogWindow {
  int32_t left, top, right, bottom;
  int32_t height;
  int32_t width;  // at most 80
  int32_t hasFile;
  int32_t fileOpen;
  char path[240];
  QmioFile file;
  uint32_t fileSize;
  uint32_t sizeLimit;  // all ones: none
  uint32_t oldestPos;  // marker + 57, or 0 when that is not below the size
  uint32_t endPos;     // the marker's offset: the next text goes there
  // Browse copy: a stretch of the text in time order.
  char* viewCopy;
  uint32_t viewCopyCap;    // 4 x width x height
  uint32_t viewCopyPos;    // file offset of its first byte
  uint32_t viewCopyStart;  // logical offset of its first byte
  uint32_t viewCopyFill;
  uint32_t viewTop;  // offset in the copy of the top line shown
  char* screenCopy;  // height rows of width characters
  char* fileStore;   // text waiting for the file
  uint32_t fileStoreCap;
  uint32_t fileStoreFill;
  int32_t linesPerFlush;
  int32_t pendingLines;
  int32_t browsing;
  int32_t atEnd;
  int32_t screenNewLine, fileNewLine;
  int32_t screenColumn, fileColumn;
  int32_t flags;
  int32_t stampWidth;  // 9 with time stamps, else 0
  int32_t lineWidth;
  // The local time of the last stamp, kept for its second under the same
  // zone setting (TZ), so that lines of one second convert it once.
  int32_t stampKept;
  int64_t stampUtc;
  const char* stampZone;
  QmdDate stampDate;
};

// Opens the window on a region (width cut to 80, a region below one row or
// column clamped) and, with a path, on its file (created when missing; the
// next text goes at the first end marker at or after search_start; a file
// off its size limit, or wrapped without one, is rewritten in time order by
// a new file renamed over it). 0 or a host library error.
[[nodiscard]] QmRc CxeLogWinOpen(CxeLogWindow* window, int32_t left, int32_t top, int32_t right, int32_t bottom,
                                 const char* path, uint32_t size_limit, int32_t lines_per_flush, int32_t flags,
                                 int32_t search_start);
// Leaves browsing, writes what waits, closes the file, frees the buffers.
void CxeLogWinClose(CxeLogWindow* window);
// The end marker's offset, kept at shutdown to speed the next open.
int32_t CxeLogWinEndPos(const CxeLogWindow* window);
// Shows one text when level >= screen_level and writes it to the file when
// level >= file_level: 0 or the file write's result (0x8101 without a
// store). no_paint keeps the text without painting. Without a terminal the
// shown text is one plain line on standard output.
[[nodiscard]] QmRc CxeLogWinLine(CxeLogWindow* window, const char* text, uint16_t level, uint16_t file_level,
                                 uint16_t screen_level, int no_paint);
// Paints the region again (the browse view while browsing).
void CxeLogWinRepaint(CxeLogWindow* window);
// Writes what waits in the store: 0 or the write's result (the store is
// emptied either way).
[[nodiscard]] QmRc CxeLogWinFlush(CxeLogWindow* window);
// One of the CXE_BROWSE_ operations; nothing for a window without a file.
void CxeLogWinBrowse(CxeLogWindow* window, int operation);
// Searches the file from the browse view's top line (forward: from the next
// line on; backward: before it), a-z matching A-Z and "?" any byte (not as
// the first character forward or the last backward). 1 when found (the view
// shows the match's line at its top), else 0; 0 when not browsing.
int CxeLogWinSearch(CxeLogWindow* window, int forward, const char* text);
