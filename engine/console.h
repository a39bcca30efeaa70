// The console driver (a VT100 terminal, or plain lines without one) and the
// engine's status screen with its default screen callbacks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// The title line: 80 columns and at most 10 layout bytes of entries 305
// and 306 around them.
constexpr size_t CXE_SCREEN_TITLE_ROOM = 90;
constexpr size_t CXE_SCREEN_NAME_MAX = 67;
constexpr size_t CXE_SCREEN_DOMAIN_MAX = 65;
constexpr size_t CXE_SCREEN_DESC_MAX = 78;
// The status screen's fixed rows: title block 1-3, status panel 4-11, the
// log window's head 12; the log window starts at 13.
constexpr int32_t CXE_SCREEN_LOG_HEAD_ROW = 12;
// Seconds the exit question waits for its answer.
constexpr int64_t CXE_EXIT_WAIT_SECONDS = 60;

// The console part of the state; written under logSem.
struct CxeConsoleState {
  uint32_t screenOn;
  int64_t nextScreenUpdate;
  int64_t nextRefresh;
  int64_t nextUptime;
  int32_t consoleRows;    // default 25
  int32_t consoleCols;    // default 80
  uint32_t colourScheme;  // 0-7, 0x7FFF when no option gave it
  uint32_t display;       // display switch, default 1
  // Text caches of the title block (CxeScreenTitle).
  char titleLine[CXE_SCREEN_TITLE_ROOM + 1];  // entries 305, 307 + 308 centred, 306
  char nameLine[CXE_SCREEN_NAME_MAX + 1];     // domain "." post office
  char descLine[CXE_SCREEN_DESC_MAX + 1];
  uint32_t titleInProgress;  // lets the uptime draw at once
  uint32_t spinnerIndex;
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
// A byte of outside text as the console shows it: every C0 control byte and
// DEL becomes "?", so none can reach the terminal as a command.
inline char cxe_con_shown(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F ? '?' : c;
}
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
// The same without clearing: the last screen stays readable after a failed
// end, and the terminal's modes and cursor are the user's again.
void cxe_con_release();

// 1 when the terminal is below CXE_CON_MIN_ROWS x CXE_CON_MIN_COLS: the
// screen calls then write nothing and cxe_con_notice stands alone.
int cxe_con_too_small();
// Clears the terminal and shows one line (cut to its width), whatever its size.
void cxe_con_notice(const char* text);
// 1 once after the process was continued (Ctrl-Z then fg, SIGCONT): the
// terminal is back in key mode and the screen wants a repaint.
int cxe_con_continued();
// Key mode for a wait before CxeConInit (one key, no Enter, no echo): 1
// when it was taken, which cxe_con_keys_return gives back.
int cxe_con_keys_borrow();
void cxe_con_keys_return();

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
// Between cxe_con_queue_begin and cxe_con_queue_end (the log's hold of
// logSem) this thread's plain lines without a terminal are queued in order
// instead of written, so that no thread waits for logSem while another one's
// console write runs. cxe_con_queue_write, called once logSem is given back,
// writes the queue, or leaves it to the thread writing it now, which takes
// every line queued meanwhile; a queue above CXE_CON_QUEUE_MAX bytes waits
// for its turn. A line written at once, CxeConRestore and cxe_con_release
// come after every queued line.
constexpr size_t CXE_CON_QUEUE_MAX = 0x10000;
void cxe_con_queue_begin();
void cxe_con_queue_end();
void cxe_con_queue_write();
// The input descriptor of the key reader (-1 none).
int cxe_con_input();

// Normal colours, a cleared console, and entries 468-478 on eleven rows from
// (column, row), written as they stand.
void CxeShowLabelLines(CxeCtx* ctx, int32_t column, int32_t row);

// Default screen callbacks; the engine calls them through their slots. Each
// writes under logSem and does nothing without a terminal.
// Builds the title, name and description lines (the name and description
// again while reconfiguring), then slot ScreenRepaint.
void CxeScreenTitle(CxeCtx* ctx);
// The whole screen: title block, slot ScreenRefresh, the key-mode rows, the
// search field while searching, and the log window.
void CxeScreenRepaint(CxeCtx* ctx);
// Rows 4-11 (status panel), then slots ScreenStats, ScreenUptime, ScreenStatus.
void CxeScreenRefresh(CxeCtx* ctx);
// The statistics panel from column 22: totals and window sums.
void CxeScreenStats(CxeCtx* ctx);
// Days, hours and minutes since the statistics start, when nextUptime has
// come (it then moves on by a minute) or while the title is drawn.
void CxeScreenUptime(CxeCtx* ctx);
// While screenOn: the spinner's next two characters and the status line.
void CxeScreenStatus(CxeCtx* ctx);
// The exit question on the bottom row.
void CxeScreenExitPrompt(CxeCtx* ctx);
// Blanks the log window's rows and shows entries 214-223 there.
void CxeScreenSignalStop(CxeCtx* ctx);

// When the terminal's size changed since the last call (SIGWINCH): reads
// it, clamps it, sets consoleRows/consoleCols, moves the log window to the
// new region and answers 1 (the caller rebuilds the screen); else 0.
int cxe_screen_resized(CxeCtx* ctx);
// A byte count as the statistics panel shows it: whole units, tenths and
// 'M' (2^20 bytes), 'K' (2^10) or ' ' (bytes, tenths 0).
void cxe_screen_bytes(uint32_t n, uint32_t* whole_r, uint32_t* tenths_r, char* unit_r);
