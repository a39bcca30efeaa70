// The console driver (a VT100 terminal, or plain lines without one) and the
// engine's status screen with its default screen callbacks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// The console part of the state; written under logSem.
struct CxeConsoleState {
  uint32_t screenOn;
  int64_t nextScreenUpdate;
  int64_t nextRefresh;
  int64_t nextUptime;
  int32_t consoleRows;  // default 25
  int32_t consoleCols;  // default 80
  uint32_t colourScheme;  // 0-7, 0x7FFF when no option gave it
  uint32_t display;       // display switch, default 1
};

// Console driver. Output goes to a VT100/ANSI terminal as UTF-8 with control
// bytes replaced; without a terminal (standard output not a tty) no escape
// sequence is written, screen painting does nothing and log lines come out
// as plain lines. Calls run under logSem; the driver also guards its buffer.

// Console rows and columns are clamped to these (a log window needs rows
// 13 to rows - 2 at least three rows high).
constexpr int32_t CXE_CON_MIN_ROWS = 16;
constexpr int32_t CXE_CON_MAX_ROWS = 500;
constexpr int32_t CXE_CON_MIN_COLS = 40;
constexpr int32_t CXE_CON_MAX_COLS = 1000;
// Bytes the driver buffers before it writes.
constexpr size_t CXE_CON_BUFFER = 512;

// Takes standard output (or the attached descriptors), reads the terminal's
// size into *rows and *cols (25 x 80 without one, clamped), puts the input in
// key mode (no echo, no line editing), hides the cursor. 0.
[[nodiscard]] QmRc CxeConInit(int32_t* rows, int32_t* cols);
// Colour scheme 0-7; any other index selects 0.
void CxeConSetScheme(int32_t index);
// Interprets one byte: 10 new line, 12 clear, 14/15 prefixes, 16 blink or a
// cursor move by the next two bytes (column, row), 17 blink off, 18 inverse,
// 19/28 normal, 29 highlight colours; other bytes are text.
void CxeConPutChar(unsigned char byte);
// Every byte through CxeConPutChar, then the buffer is written.
void CxeConPutStr(const char* text);
// Writes a native text as it is (no interpretation; unsafe bytes replaced).
void CxeConWrite(const char* text);
// Moves the cursor; both 1-based.
void CxeConGotoXY(int32_t column, int32_t row);
int32_t CxeConGetCol();
int32_t CxeConGetRow();
// Blanks the whole console with attribute 0; the cursor stays.
void CxeConClear();
// 0-15: remember and apply; other values apply without changing the colour.
void CxeConSetForeground(int32_t colour);
void CxeConSetBackground(int32_t colour);
// Clears the console, restores attributes, cursor and the terminal's input
// mode as CxeConInit found them. 0.
[[nodiscard]] QmRc CxeConRestore();

// The colours of one scheme.
struct CxeColourScheme {
  uint8_t normalFg, normalBg, highlightFg, inverseFg, inverseBg;
};
extern const CxeColourScheme CxeColourSchemes[8];

// Points the driver at other descriptors (tests: a pipe or pty); terminal 1
// writes escape sequences, 0 is the no-terminal mode. in_fd -1: no keys.
void cxe_con_attach(int out_fd, int in_fd, int terminal);
// 1 when the driver writes to a terminal.
int cxe_con_terminal();
// Writes one plain native line and a line end (the log's line without a
// screen, and lines before the log is open); in both modes.
void cxe_con_line(const char* text);
// The input descriptor of the key reader (-1 none).
int cxe_con_input();

void CxeShowLabelLines(CxeCtx* ctx, int32_t column, int32_t row);

// Default screen callbacks.
void CxeScreenTitle(CxeCtx* ctx);
void CxeScreenRepaint(CxeCtx* ctx);
void CxeScreenRefresh(CxeCtx* ctx);
void CxeScreenStats(CxeCtx* ctx);
void CxeScreenUptime(CxeCtx* ctx);
void CxeScreenStatus(CxeCtx* ctx);
void CxeScreenExitPrompt(CxeCtx* ctx);
void CxeScreenSignalStop(CxeCtx* ctx);
