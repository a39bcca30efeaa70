// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/console.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeConInit(int32_t* rows, int32_t* cols) {
  CXE_PLACEHOLDER("CxeConInit");
}

void CxeConSetScheme(int32_t index) {
  CXE_PLACEHOLDER_VOID("CxeConSetScheme");
}

void CxeConPutChar(unsigned char byte) {
  CXE_PLACEHOLDER_VOID("CxeConPutChar");
}

void CxeConPutStr(const char* text) {
  CXE_PLACEHOLDER_VOID("CxeConPutStr");
}

void CxeConWrite(const char* text) {
  CXE_PLACEHOLDER_VOID("CxeConWrite");
}

void CxeConGotoXY(int32_t column, int32_t row) {
  CXE_PLACEHOLDER_VOID("CxeConGotoXY");
}

int32_t CxeConGetCol() {
  CXE_PLACEHOLDER_ANSWER("CxeConGetCol", 0);
}

int32_t CxeConGetRow() {
  CXE_PLACEHOLDER_ANSWER("CxeConGetRow", 0);
}

void CxeConClear() {
  CXE_PLACEHOLDER_VOID("CxeConClear");
}

void CxeConSetForeground(int32_t colour) {
  CXE_PLACEHOLDER_VOID("CxeConSetForeground");
}

void CxeConSetBackground(int32_t colour) {
  CXE_PLACEHOLDER_VOID("CxeConSetBackground");
}

QmRc CxeConRestore() {
  CXE_PLACEHOLDER("CxeConRestore");
}

void CxeShowLabelLines(CxeCtx* ctx, int32_t column, int32_t row) {
  CXE_PLACEHOLDER_VOID("CxeShowLabelLines");
}

void CxeScreenTitle(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenTitle");
}

void CxeScreenRepaint(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenRepaint");
}

void CxeScreenRefresh(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenRefresh");
}

void CxeScreenStats(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenStats");
}

void CxeScreenUptime(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenUptime");
}

void CxeScreenStatus(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenStatus");
}

void CxeScreenExitPrompt(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenExitPrompt");
}

void CxeScreenSignalStop(CxeCtx* ctx) {
  CXE_PLACEHOLDER_VOID("CxeScreenSignalStop");
}
