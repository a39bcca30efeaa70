// Console keys: reading keys, the key dispatch by mode (exit, configuration,
// log browsing and search, settings) and the one-line edit field.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Key codes: a character gives its native code (1-255), an extended key
// 0xFF00 | its scan code; 0 is no key.
enum : uint16_t {
  CXE_KEY_BACKSPACE = 8,
  CXE_KEY_ENTER = 13,
  CXE_KEY_ESC = 27,
  CXE_KEY_F1 = 0xFF3B,
  CXE_KEY_F2 = 0xFF3C,
  CXE_KEY_F3 = 0xFF3D,
  CXE_KEY_F4 = 0xFF3E,
  CXE_KEY_F5 = 0xFF3F,
  CXE_KEY_F6 = 0xFF40,
  CXE_KEY_F7 = 0xFF41,
  CXE_KEY_F8 = 0xFF42,
  CXE_KEY_F9 = 0xFF43,
  CXE_KEY_F10 = 0xFF44,
  CXE_KEY_HOME = 0xFF47,
  CXE_KEY_UP = 0xFF48,
  CXE_KEY_PGUP = 0xFF49,
  CXE_KEY_LEFT = 0xFF4B,
  CXE_KEY_RIGHT = 0xFF4D,
  CXE_KEY_END = 0xFF4F,
  CXE_KEY_DOWN = 0xFF50,
  CXE_KEY_PGDN = 0xFF51,
  CXE_KEY_INSERT = 0xFF52,
  CXE_KEY_DELETE = 0xFF53,
  CXE_KEY_SHIFT_F2 = 0xFF55,
  CXE_KEY_CTRL_END = 0xFF75,
};
// Longest escape sequence the reader decodes; a longer one is dropped.
constexpr size_t CXE_KEY_SEQ_MAX = 16;

// A one-line edit field over the caller's text buffer; positions are byte
// indexes into the text.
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

// Longest search text.
constexpr uint16_t CXE_SEARCH_TEXT_MAX = 80;

// The keys part of the state; used on the main thread only.
struct CxeKeysState {
  int32_t keyMode;     // 0 status screen, 1 log browsing, 4 settings
  uint16_t homeCount;  // Home presses before the next browse key (0-2)
  int32_t savedStatus;
  int32_t searching;  // 1 while the search field is edited
  CxeEditField searchField;
  char searchText[CXE_SEARCH_TEXT_MAX + 1];
  int32_t searchForward;
};

// 0 when no key waits (or there is no input); never blocks beyond a few
// milliseconds for the rest of an escape sequence. Terminal escape sequences
// become the extended key codes above; UTF-8 input becomes native bytes.
uint16_t CxeReadKey();
// homeCount := 0, keyMode := 0. 0.
[[nodiscard]] QmRc CxeKeyModeReset(CxeCtx* ctx);
// Decodes the first key of n input bytes: the key, with *used_r bytes taken;
// 0 with *used_r 0 when more bytes are needed (at_end: none will come, so a
// lone ESC is the Esc key). An unknown sequence is taken and answers 0. A
// UTF-8 character answers its first native byte; further native bytes of it
// (a double-byte character) go to *more_r when given.
uint16_t cxe_key_decode(const unsigned char* bytes, size_t n, bool at_end, size_t* used_r,
                        std::string* more_r = nullptr);
// Acts on one key by keyMode: F7 exit question, F8 configuration to the log,
// F9 browse, F10 settings; browsing and searching the log window; the
// settings keys (F2 log level, F6 colours, F8 statistics reset) after slot
// SettingsKey. Without a terminal the console is off and keys do nothing.
// Console writes run under logSem, slots outside it. 0.
[[nodiscard]] QmRc CxeKeyDispatch(CxeCtx* ctx, uint16_t key);
// Sets the field up over text (NUL-ended, at most max_length bytes, which
// the buffer must hold plus the NUL): insert mode, fresh (the first typed
// character replaces the text), cursor at the start. 0.
[[nodiscard]] QmRc CxeEditFieldInit(CxeEditField* field, char* text, uint16_t max_length, uint16_t column,
                                    uint16_t row, uint16_t width, int32_t blank_allowed);
// One key: CXE_EDIT_ESCAPE (Esc, F1), CXE_EDIT_ENTER (Enter, F7, a blank when
// blanks are not allowed) or 0. Control characters are not taken into the
// text. The caller holds logSem (the field draws itself).
[[nodiscard]] QmRc CxeEditFieldKey(CxeEditField* field, uint16_t key);
// Draws the visible part, the character at the cursor shown inverse.
void CxeEditFieldDraw(CxeEditField* field);
// Cursor to position (scrolling it into view), then redraw.
void CxeEditFieldEnd(CxeEditField* field, int32_t position);
