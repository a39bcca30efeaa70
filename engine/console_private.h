// Between the status screen and the key dispatcher: the console lock and
// the row writer both use.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "cxenv1a/kcx.h"
#include "engine/format.h"

struct CxeCtx;
struct CxeState;

// Holds logSem for a scope (nothing when the state has none yet). Every
// console write of the screen and the keys runs inside one; slots are called
// outside, since they take it themselves.
class ScreenLock {
 public:
  explicit ScreenLock(CxeCtx* ctx);
  ~ScreenLock();
  ScreenLock(const ScreenLock&) = delete;
  ScreenLock& operator=(const ScreenLock&) = delete;

 private:
  KcxMSem sem_;
};

// The text of a strings entry ("" when missing).
const char* screen_entry(const CxeState* state, uint32_t number);
// Columns the screen uses: the console's, at most 80.
int32_t screen_width(const CxeState* state);
// Writes a screen text at (column, row), interpreting its layout bytes, with
// at most `last` - column + 1 visible characters; pad: blanks up to `last`,
// then the normal colours. Caller holds the lock.
void screen_put(int32_t column, int32_t row, std::string_view text, int32_t last, bool pad);
// Formats a strings entry (bounded) and writes it as screen_put does.
template <class... T>
void screen_putf(const CxeState* state, int32_t column, int32_t row, int32_t last, bool pad, uint32_t entry,
                 const T&... a) {
  char line[CXE_FORMAT_LINE] = "";
  (void)CxeSprintf(line, screen_entry(state, entry), a...);  // a refused format shows as it stands
  screen_put(column, row, line, last, pad);
}
// Replaces bytes the console would take as layout (below 32, 127) by '?',
// so outside text (names, typed text) is only ever shown, never obeyed.
void screen_sanitize(char* text);
