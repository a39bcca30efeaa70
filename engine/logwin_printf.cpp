// The log-window printers: format a line with the engine's formatter and
// hand it to the window.
#include "engine/format.h"
#include "engine/logwin.h"

QmRc CxeLogWinVPrintfLevel(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window,
                           uint16_t level, const char* format, CxeArgs args) {
  char line[CXE_FORMAT_LINE] = "";
  // A format the formatter refuses still comes out (unchanged), so the line is not lost.
  (void)CxeVFormat(line, format, args);
  return CxeLogWinLine(window, line, level, file_level, screen_level, flag);
}

QmRc CxeLogWinPrintfArgs(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  char line[CXE_FORMAT_LINE] = "";
  QmRc rc = CxeVFormat(line, format, args);
  (void)CxeLogWinLine(window, line, level, 0, 0, 0);  // this printer answers the formatter's result
  return rc;
}

QmRc CxeLogWinVPrintf(CxeLogWindow* window, uint16_t level, const char* format, CxeArgs args) {
  char line[CXE_FORMAT_LINE] = "";
  QmRc rc = CxeVFormat(line, format, args);
  if (rc != 0) return rc;
  return CxeLogWinLine(window, line, level, 0, 0, 0);
}

QmRc CxeLogWinPrintfIf(uint16_t file_level, uint16_t screen_level, int flag, CxeLogWindow* window, uint16_t level,
                       const char* format, CxeArgs args) {
  if (level < file_level && level < screen_level) return 0;
  char line[CXE_FORMAT_LINE] = "";
  QmRc rc = CxeVFormat(line, format, args);
  if (rc != 0) return rc;
  return CxeLogWinLine(window, line, level, file_level, screen_level, flag);
}
