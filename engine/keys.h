// Console keys: reading keys, the key dispatch by mode (exit, configuration,
// log browsing and search, settings) and the one-line edit field.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

constexpr uint16_t CXE_KEY_F9 = 0xFF43;

struct CxeEditField {
  int32_t insertMode;
  int32_t fresh;
  int32_t blankAllowed;
  int32_t cursor;
  int32_t offset;
  int32_t visibleEnd;
  uint16_t homeCount;
  uint16_t column;
  uint16_t row;
  uint16_t width;
  int32_t length;
  uint16_t maxLength;
  char* text;
};

// The keys part of the state.
struct CxeKeysState {
  int32_t keyMode;
  uint16_t homeCount;
  int32_t savedStatus;
  CxeEditField searchField;
  char searchText[81];
  int32_t searchForward;
};

// 0 when no key waits; extended keys are 0xFF00 | second byte.
uint16_t CxeReadKey();
[[nodiscard]] QmRc CxeKeyModeReset(CxeCtx* ctx);
[[nodiscard]] QmRc CxeKeyDispatch(CxeCtx* ctx, uint16_t key);
[[nodiscard]] QmRc CxeEditFieldInit(CxeEditField* field, char* text, uint16_t max_length, uint16_t column, uint16_t row,
                                    uint16_t width, int32_t blank_allowed);
// CXE_EDIT_ESCAPE, CXE_EDIT_ENTER or 0.
[[nodiscard]] QmRc CxeEditFieldKey(CxeEditField* field, uint16_t key);
void CxeEditFieldDraw(CxeEditField* field);
void CxeEditFieldEnd(CxeEditField* field, int32_t position);
