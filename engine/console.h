// The console driver (a VT100 terminal, or plain lines without one) and the
// engine's status screen with its default screen callbacks.
#pragma once
#include <atomic>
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

[[nodiscard]] QmRc CxeConInit(int32_t* rows, int32_t* cols);
void CxeConSetScheme(int32_t index);
void CxeConPutChar(unsigned char byte);
void CxeConPutStr(const char* text);
void CxeConWrite(const char* text);
void CxeConGotoXY(int32_t column, int32_t row);
int32_t CxeConGetCol();
int32_t CxeConGetRow();
void CxeConClear();
void CxeConSetForeground(int32_t colour);
void CxeConSetBackground(int32_t colour);
[[nodiscard]] QmRc CxeConRestore();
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
