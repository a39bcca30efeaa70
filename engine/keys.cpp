// The key dispatcher: what the operator's function keys do on the status
// screen, while browsing and searching the log window, and on the settings
// screen. Runs on the main thread; the exit question waits inside one call.
#include <cstring>

#include "cxenv1a/clock.h"
#include "engine/console.h"
#include "engine/console_private.h"
#include "engine/keys.h"
#include "engine/log.h"
#include "engine/logwin.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "tolvane_strings.h"

namespace {

// Pause between polls of the exit question; short enough that the answer
// feels immediate, long enough not to spin.
constexpr int64_t EXIT_POLL_MS = 20;

void bell(CxeCtx* ctx) {
  ScreenLock lock(ctx);
  CxeConPutStr("\x07");
}

// F7: asks, waits up to a minute for the answer, sets CXE_STOP_CONSOLE on
// Enter or Y.
void exit_question(CxeCtx* ctx) {
  // The state saved here goes back at the end. In between, wakeTime, otherwise cleared to end the
  // idle sleep, serves as the deadline of the question and is left at 0.
  CxeState* st = ctx->state;
  const uint32_t saved = st->status.load();
  st->keys.savedStatus = static_cast<int32_t>(saved);
  st->status = CXE_STATUS_EXIT_CONFIRM;
  st->tick.wakeTime = CxClockNowUtc() + CXE_EXIT_WAIT_SECONDS;
  st->desc.ScreenRepaint(ctx);
  st->desc.ScreenExitPrompt(ctx);
  uint16_t key = 0;
  // Running past the deadline leaves key at 0, which matches no accepted answer below, so silence
  // counts as a no.
  while ((key = CxeReadKey()) == 0) {
    const int64_t now = CxClockNowUtc();
    if (now >= st->tick.wakeTime) break;
    // The clock counts in seconds, so the uptime is redrawn about once a second although the loop
    // polls every 20 ms.
    if (now >= st->console.nextScreenUpdate) {
      st->desc.ScreenUptime(ctx);
      st->console.nextScreenUpdate = now + 1;
    }
    st->desc.ScreenStatus(ctx);
    CxClockSleepMs(EXIT_POLL_MS);
  }
  if (key == CXE_KEY_ENTER || key == 10 || key == 'Y' || key == 'y') st->stopCode = CXE_STOP_CONSOLE;
  st->status = saved;
  st->tick.wakeTime = 0;
}

void browse(CxeCtx* ctx, int operation) {
  ScreenLock lock(ctx);
  CxeLogWinBrowse(&ctx->state->log.logWindow, operation);
}

// Answers 1 when the screen is to be rebuilt.
int status_screen_key(CxeCtx* ctx, uint16_t key) {
  CxeState* st = ctx->state;
  CxeKeysState& k = st->keys;
  switch (key) {
    case CXE_KEY_F7:
      exit_question(ctx);
      return 1;
    case CXE_KEY_F8:
      // This call takes logSem itself, so no ScreenLock is held around it.
      CxeLogConfigLocked(ctx, 4);
      return 0;
    case CXE_KEY_F9: {
      ScreenLock lock(ctx);
      // The operation is a toggle: without the test, a window already browsing would be switched
      // out of it.
      if (!st->log.logWindow.browsing) CxeLogWinBrowse(&st->log.logWindow, CXE_BROWSE_TOGGLE);
      k.keyMode = 1;
      k.searching = 0;
      k.homeCount = 0;
      return 1;
    }
    case CXE_KEY_F10:
      k.keyMode = 4;
      return 1;
    default:
      if (st->status.load() == CXE_STATUS_IDLE) st->tick.wakeTime = 0;  // any key ends the idle sleep
      return 0;
  }
}

// Opens the search field behind the two prompt texts. searchText is not cleared, so the previous
// search is offered again until the first typed character replaces it.
void start_search(CxeCtx* ctx, int forward) {
  CxeState* st = ctx->state;
  CxeKeysState& k = st->keys;
  const char* prompt = screen_entry(st, forward ? STR_SEARCH_FORWARD : STR_SEARCH_BACKWARD);
  // With prompts of 10 and 5 characters the field starts at column 16, and on 80 columns its width
  // is 80 - 16 - 1 = 63. A narrow console can make the width zero or negative, hence the floor of
  // 1 before the unsigned cast.
  const int32_t column =
      static_cast<int32_t>(std::strlen(prompt) + std::strlen(screen_entry(st, STR_SEARCH_PROMPT))) + 1;
  const int32_t width = st->console.consoleCols - column - 1;
  (void)CxeEditFieldInit(&k.searchField, k.searchText, CXE_SEARCH_TEXT_MAX, static_cast<uint16_t>(column),
                         static_cast<uint16_t>(st->console.consoleRows),
                         static_cast<uint16_t>(width > 1 ? width : 1), 1);  // always 0
  k.searching = 1;
  k.searchForward = forward;
}

int browse_key(CxeCtx* ctx, uint16_t key) {
  CxeKeysState& k = ctx->state->keys;
  // The count is taken and cleared before the switch, so any key but Home ends the run. Home,
  // Home, Up reads 2 and goes to the top; a further Up reads 0 and moves one line.
  const uint16_t home = k.homeCount;
  k.homeCount = 0;
  switch (key) {
    case CXE_KEY_ESC:
    case CXE_KEY_F1: {
      ScreenLock lock(ctx);
      if (ctx->state->log.logWindow.browsing) CxeLogWinBrowse(&ctx->state->log.logWindow, CXE_BROWSE_TOGGLE);
      k.keyMode = 0;
      return 1;
    }
    case CXE_KEY_F2:
    case CXE_KEY_SHIFT_F2:
      start_search(ctx, key == CXE_KEY_F2);
      return 1;
    case CXE_KEY_HOME:
      k.homeCount = home < 2 ? home + 1 : 2;
      return 0;
    case CXE_KEY_UP:
      browse(ctx, home == 0 ? CXE_BROWSE_LINE_UP : home == 1 ? CXE_BROWSE_PAGE_UP : CXE_BROWSE_TOP);
      return 0;
    case CXE_KEY_DOWN:
      browse(ctx, home == 0 ? CXE_BROWSE_LINE_DOWN : home == 1 ? CXE_BROWSE_PAGE_DOWN : CXE_BROWSE_END);
      return 0;
    case CXE_KEY_PGUP:
      browse(ctx, CXE_BROWSE_PAGE_UP);
      return 0;
    case CXE_KEY_PGDN:
      browse(ctx, CXE_BROWSE_PAGE_DOWN);
      return 0;
    default:
      return 0;
  }
}

void search_key(CxeCtx* ctx, uint16_t key) {
  CxeState* st = ctx->state;
  CxeKeysState& k = st->keys;
  // F2, Shift+F2 and F7 skip the edit field and keep this value, so they start the search just as
  // Enter does. The direction stays the one chosen when the field was opened.
  QmRc rc = CXE_EDIT_ENTER;
  if (key != CXE_KEY_F2 && key != CXE_KEY_SHIFT_F2 && key != CXE_KEY_F7) {
    ScreenLock lock(ctx);
    rc = CxeEditFieldKey(&k.searchField, key);
  }
  // The field is still being edited; it has drawn itself, so no repaint is needed.
  if (rc == 0) return;
  if (rc == CXE_EDIT_ENTER) {
    int found = 0;
    // An empty text is not searched for and rings the bell like a failed search. The lock ends
    // with this block, before bell takes its own.
    if (k.searchText[0]) {
      ScreenLock lock(ctx);
      found = CxeLogWinSearch(&st->log.logWindow, k.searchForward, k.searchText);
    }
    if (!found) bell(ctx);
  }
  k.searching = 0;
  st->desc.ScreenRepaint(ctx);
}

// The log level steps 4 -> 2 -> 1 -> 0 (trace on) -> 4 (trace off).
uint16_t next_log_level(uint16_t level) {
  switch (level) {
    case 0:
      return 4;
    case 1:
      return 0;
    case 2:
      return 1;
    default:
      return 2;
  }
}

int settings_key(CxeCtx* ctx, uint16_t key) {
  CxeState* st = ctx->state;
  // The slot sees the key first; when it answers 0, none of the keys below is acted on, not even
  // Esc.
  if (st->desc.SettingsKey(ctx, key) == 0) return 0;
  switch (key) {
    case CXE_KEY_ESC:
    case CXE_KEY_F1:
      st->keys.keyMode = 0;
      return 1;
    case CXE_KEY_F2: {
      const uint16_t level = next_log_level(st->log.fileLogLevel);
      // Only the two ends of the cycle touch traceOn; steps to 2 or 1 leave it as it was.
      if (level == 0) st->traceOn = 1;
      if (level == 4) st->traceOn = 0;
      st->log.fileLogLevel = level;
      st->log.logLevelGiven = 1;
      st->log.screenLogLevel = level;
      return 1;
    }
    case CXE_KEY_F6: {
      // Schemes run from 0 to 7 and wrap: 3 gives 4, 7 gives 0.
      const uint32_t scheme = st->console.colourScheme >= 7 ? 0 : st->console.colourScheme + 1;
      st->console.colourScheme = scheme;
      st->stats.set.savedColourScheme = scheme;
      // A set file that cannot be written keeps the old scheme for the next
      // start; the one in use changes all the same.
      (void)CxeSetFileSave(ctx);
      // Taken only after the save, so the file write does not hold up other console output.
      ScreenLock lock(ctx);
      CxeConSetScheme(static_cast<int32_t>(scheme));
      CxeConPutStr("\x1c \x1c");
      CxeConClear();
      return 1;
    }
    case CXE_KEY_F8:
      CxeCountReset(ctx);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

QmRc CxeKeyDispatch(CxeCtx* ctx, uint16_t key) {
  if (key == 0 || !cxe_con_terminal()) return 0;
  CxeState* st = ctx->state;
  CxeKeysState& k = st->keys;
  int rebuild = 0;
  // Searching is a sub-state of browsing with the same keyMode, so it must be tested first, or
  // typed characters would reach browse_key.
  if (k.keyMode == 1 && k.searching)
    search_key(ctx, key);
  else if (k.keyMode == 1)
    rebuild = browse_key(ctx, key);
  else if (k.keyMode == 4)
    rebuild = settings_key(ctx, key);
  else
    rebuild = status_screen_key(ctx, key);
  // Runs after the handler has returned and its ScreenLock is released, as slots are called
  // outside logSem. search_key repaints by itself and leaves rebuild at 0.
  if (rebuild) st->desc.ScreenTitle(ctx);
  return 0;
}
