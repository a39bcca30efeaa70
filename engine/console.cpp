// The status screen: title block, status and statistics panels, uptime,
// spinner and status line around the log window, drawn by the default
// screen callbacks through the console driver.
#include "engine/console.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "engine/console_private.h"
#include "engine/format.h"
#include "engine/log.h"
#include "engine/logwin.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

// Set by SIGWINCH; the status line's next pass takes the new size.
std::atomic<int> g_resized{0};
// Taken with an exchange in watch_size, so the handler is installed at most once in the process,
// whichever thread draws the title first.
std::atomic<int> g_watching{0};

// Runs in signal context, where taking logSem or painting could deadlock. It only sets the flag,
// and cxe_screen_resized does the work on its next call.
void on_winch(int) { g_resized.store(1); }

void watch_size() {
  if (g_watching.exchange(1)) return;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_winch;
  // Without SA_RESTART a resize could make a blocking read or write elsewhere in the process fail
  // with EINTR.
  action.sa_flags = SA_RESTART;
  (void)sigaction(SIGWINCH, &action, nullptr);  // without it the size stays as found
}

// The left panel owns columns 1-21 and the statistics start at 22. Left rows are cut and padded at
// LEFT_LAST, so redrawing one cannot blank the statistics beside it.
constexpr int32_t STATS_COLUMN = 22;
constexpr int32_t LEFT_LAST = STATS_COLUMN - 1;
constexpr int32_t UPTIME_COLUMN = 49;
// Must agree with where STR_SCREEN_ACTIVITY places its two characters: CxeScreenRefresh draws them
// through that entry, CxeScreenStatus writes over them at this column.
constexpr int32_t SPINNER_COLUMN = 13;
constexpr int32_t STATUS_ROW = 8;

// Status 0-14 -> its text entry.
constexpr uint32_t STATUS_ENTRY[15] = {
    STR_STATUS_INIT,    STR_STATUS_TAKING,       STR_STATUS_OUTBOUND,  STR_STATUS_INBOUND,
    STR_STATUS_WORKING, STR_STATUS_WAITING,      STR_STATUS_CHECKING,  STR_STATUS_SHUTTING_DOWN,
    STR_STATUS_IDLE,    STR_STATUS_BUSY,         STR_STATUS_COMMAND,   STR_STATUS_EXIT_CONFIRM,
    STR_STATUS_READY,   STR_STATUS_FOREIGN_DOWN, STR_STATUS_HOST_DOWN,
};

// The states whose line counts down to tick.wakeTime in CxeScreenStatus; the others show their
// text alone.
bool status_waits(uint32_t status) {
  return status == CXE_STATUS_IDLE || status == CXE_STATUS_EXIT_CONFIRM || status == CXE_STATUS_FOREIGN_DOWN ||
         status == CXE_STATUS_HOST_DOWN;
}

// Level 3 shares the text of level 2. The 0 for an unknown level means "no entry", which
// CxeScreenRefresh shows as an empty value.
uint32_t level_entry(uint16_t level) {
  switch (level) {
    case 0:
      return STR_LEVEL_NAME_0;
    case 1:
      return STR_LEVEL_NAME_1;
    case 2:
    case 3:
      return STR_LEVEL_NAME_2;
    case 4:
      return STR_LEVEL_NAME_4;
    default:
      return 0;
  }
}

// Host 16-bit text to native, at most max bytes, cut at the first NUL, CR or
// LF and made safe to show.
void host_to_native(const uint16_t* host, char* out, size_t max) {
  // out needs max + 1 bytes. It is ended here already, so a null host leaves an empty text.
  out[0] = 0;
  if (!host) return;
  uint16_t len = CX_LEN_TO_NUL;
  uint16_t room = static_cast<uint16_t>(max + 1);
  if (QmxltW6ToNative(host, &len, out, &room) != 0) out[0] = 0;
  out[std::min<size_t>(room, max)] = 0;
  // The cut has to come before the sanitizing, which would turn a line end into '?' and leave the
  // text behind it on the row.
  out[std::strcspn(out, "\r\n")] = 0;
  screen_sanitize(out);
}

// Lays out left bytes, 80 columns holding version and title centred as one text, then right bytes
// and the NUL: at most 90 characters, which fills titleLine exactly.
void build_title_line(CxeState* st) {
  char* line = st->console.titleLine;
  std::string_view left = screen_entry(st, STR_TITLE_LEFT);
  std::string_view right = screen_entry(st, STR_TITLE_RIGHT);
  std::string_view version = screen_entry(st, STR_TITLE_VERSION);
  std::string_view title = screen_entry(st, STR_TITLE_TEXT);
  while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
  while (!title.empty() && title.back() == ' ') title.remove_suffix(1);
  // The layout bytes on either side share the room beyond the 80 columns.
  constexpr size_t layout_room = CXE_SCREEN_TITLE_ROOM - 80;
  // The left part claims the ten layout bytes first: with 7 bytes on the left, the right part is
  // cut to 3.
  left = left.substr(0, layout_room);
  right = right.substr(0, layout_room - left.size());
  version = version.substr(0, 80);
  // Version and title of 10 and 30 characters start after (80 - 40) / 2 = 20 blanks. When both
  // exceed 80 columns the title gives way and the version stays whole.
  size_t start = 0;
  if (version.size() + title.size() <= 80)
    start = (80 - (version.size() + title.size())) / 2;
  else
    title = title.substr(0, 80 - version.size());
  std::memset(line, ' ', CXE_SCREEN_TITLE_ROOM);
  std::memcpy(line, left.data(), left.size());
  std::memcpy(line + left.size() + start, version.data(), version.size());
  std::memcpy(line + left.size() + start + version.size(), title.data(), title.size());
  std::memcpy(line + left.size() + 80, right.data(), right.size());
  line[left.size() + 80 + right.size()] = 0;
}

// The domain takes at most 65 characters and the dot one more, so at least one of the 67 is left
// for the post office. With a null domain the line starts with the dot.
void build_name_line(CxeState* st) {
  char* name = st->console.nameLine;
  host_to_native(st->config.gatewayDomain, name, CXE_SCREEN_DOMAIN_MAX);
  size_t used = std::strlen(name);
  if (!st->config.gatewayPo) return;
  // This overwrites the terminator; the next call ends the text again even when there is nothing
  // to convert.
  name[used++] = '.';
  host_to_native(st->config.gatewayPo, name + used, CXE_SCREEN_NAME_MAX - used);
}

// An empty description becomes one blank, because CxeScreenTitle takes an empty first byte as "not
// built yet" and would convert it again at each title.
void build_desc_line(CxeState* st) {
  char* desc = st->console.descLine;
  host_to_native(st->config.gatewayDescription, desc, CXE_SCREEN_DESC_MAX);
  if (!desc[0]) std::strcpy(desc, " ");
}

// Rows of an earlier region into the log window's shown rows: bottom
// aligned, cut or padded to the new width.
void screen_rows_carry(CxeLogWindow* w, const std::string& shown, int32_t old_width, int32_t old_height) {
  if (!w->screenCopy || shown.empty()) return;
  const int32_t rows = std::min(old_height, w->height);
  const int32_t width = std::min(old_width, w->width);
  // r counts from the bottom row. From 80 x 10 to 60 x 8, the newest eight rows keep their first
  // 60 columns and the two oldest are dropped. In a larger region the extra rows and columns stay
  // as the open left them.
  for (int32_t r = 1; r <= rows; ++r) {
    char* to = w->screenCopy + static_cast<size_t>(w->width) * (w->height - r);
    const char* from = shown.data() + static_cast<size_t>(old_width) * (old_height - r);
    std::memcpy(to, from, static_cast<size_t>(width));
  }
}

// The key-mode rows: the log window's head row and the bottom row.
void draw_key_rows(CxeState* st) {
  const int32_t rows = st->console.consoleRows;
  const int32_t last = screen_width(st);
  const CxeKeysState& k = st->keys;
  // Key modes other than 1 and 4 keep these normal rows; mode 4 changes the bottom row only.
  uint32_t head = STR_KEYS_LOG_HEAD, bottom = STR_KEYS_NORMAL;
  if (k.keyMode == 1 && k.searching) {
    head = STR_KEYS_SEARCH_HEAD;
    bottom = STR_KEYS_SEARCH;
  } else if (k.keyMode == 1) {
    head = STR_KEYS_BROWSE_HEAD;
    bottom = STR_KEYS_BROWSE;
  } else if (k.keyMode == 4) {
    bottom = STR_KEYS_SETTINGS;
  }
  screen_put(1, CXE_SCREEN_LOG_HEAD_ROW, screen_entry(st, head), last, true);
  screen_put(1, rows, screen_entry(st, bottom), last, true);
  screen_put(1, rows - 1, screen_entry(st, STR_KEYS_HELP_ROW), last, true);
  if (k.keyMode == 1 && k.searching) {
    // The prompt replaces the bottom row written above. The edit field is drawn last, since the
    // prompt's padding would blank it.
    std::string prompt = screen_entry(st, k.searchForward ? STR_SEARCH_FORWARD : STR_SEARCH_BACKWARD);
    prompt += screen_entry(st, STR_SEARCH_PROMPT);
    screen_put(1, rows, prompt, last, true);
    CxeEditFieldDraw(&st->keys.searchField);
  }
}

}  // namespace

// The semaphore is remembered here, so the destructor signals exactly the one that was waited on,
// or does nothing when there was none.
ScreenLock::ScreenLock(CxeCtx* ctx)
    : sem_(ctx && ctx->state ? static_cast<KcxMSem>(ctx->state->log.logSem) : nullptr) {
  if (sem_) KcxMSemWait(sem_, -1);
}

ScreenLock::~ScreenLock() {
  if (sem_) KcxMSemSignal(sem_);
}

// Answers "" rather than null without a table, because callers build string_view and std::string
// straight from the result.
const char* screen_entry(const CxeState* state, uint32_t number) {
  return state->strings ? cxe_string(state->strings, number) : "";
}

int32_t screen_width(const CxeState* state) { return std::min(state->console.consoleCols, CXE_LOGWIN_MAX_WIDTH); }

void screen_sanitize(char* text) {
  for (char* p = text; *p; ++p) *p = cxe_con_shown(*p);
}

// Copies the text while col follows the visible column. Layout bytes pass even beyond `last`, so a
// colour change in a cut text still takes effect; characters beyond it are counted but dropped.
void screen_put(int32_t column, int32_t row, std::string_view text, int32_t last, bool pad) {
  CxeConGotoXY(column, row);
  std::string out;
  int32_t col = column;
  bool prefix = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // After one of these prefixes a 16 is no cursor move, so the two bytes behind it must not be
    // consumed as column and row.
    if (b == 14 || b == 15) {
      prefix = true;
      out += static_cast<char>(b);
      continue;
    }
    if (b == 16 && !prefix) {
      if (i + 2 >= text.size()) break;  // a move without its row would swallow what follows
      out.append(text.substr(i, 3));
      // Clipping and padding go on from the new column: after a move to column 40 with `last` 80,
      // 41 more characters fit.
      col = static_cast<unsigned char>(text[i + 1]);
      i += 2;
      continue;
    }
    prefix = false;
    if ((b >= 10 && b <= 19) || b == 28 || b == 29) {
      out += static_cast<char>(b);
      if (b == 10) col = 1;
      continue;
    }
    if (col <= last) out += static_cast<char>(b);
    ++col;
  }
  if (pad) {
    // The blanks come before the reset to normal colours, so they take the text's last attributes
    // and an inverse row is filled up to `last`. An empty text with pad blanks the row.
    for (; col <= last; ++col) out += ' ';
    out += '\x1c';
  }
  CxeConPutStr(out.c_str());
}

void cxe_screen_bytes(uint32_t n, uint32_t* whole_r, uint32_t* tenths_r, char* unit_r) {
  constexpr uint32_t MEGA = 1u << 20, KILO = 1u << 10;
  if (n >= MEGA) {
    *whole_r = n / MEGA;
    *tenths_r = static_cast<uint32_t>(static_cast<uint64_t>(n % MEGA) * 10 / MEGA);
    *unit_r = 'M';
  } else if (n >= KILO) {
    *whole_r = n / KILO;
    *tenths_r = (n % KILO) * 10 / KILO;
    *unit_r = 'K';
  } else {
    *whole_r = n;
    *tenths_r = 0;
    *unit_r = ' ';
  }
}

void CxeShowLabelLines(CxeCtx* ctx, int32_t column, int32_t row) {
  if (!cxe_con_terminal()) return;
  ScreenLock lock(ctx);
  CxeConPutChar(28);
  CxeConClear();
  // Relies on the label entries having consecutive numbers.
  for (uint32_t i = 0; i <= STR_LABEL_11 - STR_LABEL_1; ++i) {
    CxeConGotoXY(column, row + static_cast<int32_t>(i));
    CxeConWrite(screen_entry(ctx->state, STR_LABEL_1 + i));
  }
}

void CxeScreenTitle(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  CxeConsoleState& con = st->console;
  // The title is built once and kept. The name and description come from the configuration, so
  // they are built again while it is being reloaded.
  if (!con.titleLine[0]) build_title_line(st);
  const bool reconfiguring = st->reconfiguring.load() != 0;
  if (!con.nameLine[0] || reconfiguring) build_name_line(st);
  if (!con.descLine[0] || reconfiguring) build_desc_line(st);
  if (cxe_con_terminal()) watch_size();
  con.titleInProgress = 1;
  st->desc.ScreenRepaint(ctx);
  con.titleInProgress = 0;
}

void CxeScreenRepaint(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  if (cxe_con_too_small()) {
    // Below the smallest size the layout would wrap into garbage.
    char notice[CXE_FORMAT_LINE] = "";
    ScreenLock lock(ctx);
    (void)CxeSprintf(notice, screen_entry(st, STR_SCREEN_TOO_SMALL), CXE_CON_MIN_COLS, CXE_CON_MIN_ROWS);
    cxe_con_notice(notice);
    return;
  }
  const int32_t last = screen_width(st);
  {
    // The block gives the lock back before slot ScreenRefresh is called, since the default
    // callbacks behind it take the lock themselves.
    ScreenLock lock(ctx);
    screen_put(1, 1, st->console.titleLine, last, false);
    screen_putf(st, 1, 2, last, true, STR_SCREEN_GATEWAY, static_cast<const char*>(st->console.nameLine));
    screen_putf(st, 1, 3, last, true, STR_SCREEN_DESCRIPTION, static_cast<const char*>(st->console.descLine));
  }
  // Row 2 was just written over the uptime field: it is drawn again now, not
  // at the next minute.
  CxeConsoleState& con = st->console;
  // Saved and put back rather than cleared: when CxeScreenTitle is the caller the flag is already
  // set, and ending it is that caller's task.
  const uint32_t title_drawing = con.titleInProgress;
  con.titleInProgress = 1;
  st->desc.ScreenRefresh(ctx);
  con.titleInProgress = title_drawing;
  ScreenLock lock(ctx);
  draw_key_rows(st);
  CxeLogWinRepaint(&st->log.logWindow);
}

void CxeScreenRefresh(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  {
    ScreenLock lock(ctx);
    const CxeConsoleState& con = st->console;
    std::string_view spin = screen_entry(st, STR_SPINNER);
    char s0 = ' ', s1 = ' ';
    // Reads the spinner pair without advancing it; the step belongs to CxeScreenStatus. Blanks
    // stand in when the text has no full pair at the index.
    if (con.spinnerIndex + 1 < spin.size()) {
      s0 = spin[con.spinnerIndex];
      s1 = spin[con.spinnerIndex + 1];
    }
    auto link = [&](uint16_t up) { return screen_entry(st, up == 1 ? STR_LINK_UP : STR_LINK_DOWN); };
    const char* process = st->desc.useProcessId ? st->options.processId : "";
    screen_putf(st, 1, 4, LEFT_LAST, true, STR_SCREEN_STATUS_HEAD);
    screen_putf(st, 1, 5, LEFT_LAST, true, STR_SCREEN_ACTIVITY, s0, s1);
    screen_putf(st, 1, 6, LEFT_LAST, true, STR_SCREEN_HOST_LINK, link(st->hostLinkUp.load()));
    // Row 8 is left out here: the default ScreenStatus, called last, writes it.
    screen_putf(st, 1, 7, LEFT_LAST, true, STR_SCREEN_FOREIGN_LINK, link(st->foreignLinkUp.load()));
    uint32_t level = level_entry(st->log.fileLogLevel);
    screen_putf(st, 1, 9, LEFT_LAST, true, STR_SCREEN_LOG_LEVEL, level ? screen_entry(st, level) : "");
    if (st->desc.useProcessId)
      screen_putf(st, 1, 11, LEFT_LAST, true, STR_SCREEN_PROCESS_ID, process);
    else
      screen_putf(st, 1, 11, LEFT_LAST, true, STR_SCREEN_EMPTY);
    screen_putf(st, 1, 10, LEFT_LAST, true, STR_SCREEN_EMPTY);
  }
  st->desc.ScreenStats(ctx);
  st->desc.ScreenUptime(ctx);
  st->desc.ScreenStatus(ctx);
}

void CxeScreenStats(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  // Taken before the screen lock: no thread holds the two the other way.
  CxeCountView v;
  cxe_count_read(ctx, &v);
  ScreenLock lock(ctx);
  const int32_t last = screen_width(st);
  // Seconds to minutes: a span of 3600 heads both window columns with 60.
  const int32_t span = static_cast<int32_t>(st->stats.statsWindowSpan / 60);
  screen_putf(st, STATS_COLUMN, 4, last, true, STR_SCREEN_STATS_HEAD);
  screen_putf(st, STATS_COLUMN, 5, last, true, STR_SCREEN_STATS_COLUMNS, span, span);
  struct Row {
    uint32_t entry;
    uint16_t a, b;
  };
  constexpr Row ROWS[] = {
      {STR_SCREEN_STATS_MESSAGES, 3, 4}, {STR_SCREEN_STATS_NOTICES, 5, 6}, {STR_SCREEN_STATS_PASS, 7, 8},
      {STR_SCREEN_STATS_ROW4, 11, 12},   {STR_SCREEN_STATS_ROW5, 13, 14},
  };
  // The five entries fill rows 6 to 10 and the byte totals take row 11, so another entry would
  // collide with them.
  int32_t row = 6;
  for (const Row& r : ROWS)
    screen_putf(st, STATS_COLUMN, row++, last, true, r.entry, v.counter[r.a], static_cast<int32_t>(v.sum[r.a]),
                v.counter[r.b], static_cast<int32_t>(v.sum[r.b]));
  uint32_t ow, ot, iw, it;
  char ou, iu;
  cxe_screen_bytes(v.counter[CXE_EVT_BYTES_OUT], &ow, &ot, &ou);
  cxe_screen_bytes(v.counter[CXE_EVT_BYTES_IN], &iw, &it, &iu);
  screen_putf(st, STATS_COLUMN, 11, last, true, STR_SCREEN_STATS_BYTES, ow, ot, ou, iw, it, iu);
}

void CxeScreenUptime(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  CxeConsoleState& con = st->console;
  const int64_t now = CxClockNowUtc();
  const bool due = now >= con.nextUptime;
  if (!due && !con.titleInProgress) return;
  // Stepping from the planned time keeps the minute grid: due at 1000 and drawn at 1003, the next
  // is 1060, not 1063. Drawn at 1300, 1060 is already past and the next becomes 1360. A draw
  // forced by the title leaves the plan alone.
  if (due) con.nextUptime += 60;
  if (con.nextUptime <= now) con.nextUptime = now + 60;  // after a long pause, not a burst of catch-up
  CxeCountView v;
  cxe_count_read(ctx, &v);
  // A clock set back before the statistics start shows zero. An uptime of 93784 seconds shows as 1
  // day, 2 hours, 3 minutes.
  int64_t up = std::max<int64_t>(0, now - v.statsStart);
  ScreenLock lock(ctx);
  screen_putf(st, UPTIME_COLUMN, 2, screen_width(st), true, STR_SCREEN_UPTIME, static_cast<int32_t>(up / 86400),
              static_cast<int32_t>(up / 3600 % 24), static_cast<int32_t>(up / 60 % 60));
}

void CxeScreenStatus(CxeCtx* ctx) {
  CxeState* st = ctx->state;
  CxeConsoleState& con = st->console;
  if (!con.screenOn || !cxe_con_terminal()) return;
  // Checked before the lock is taken, because both calls take it themselves. The default title
  // redraw comes back to this function, which then finds the resize flag already cleared and draws
  // the line.
  if (cxe_screen_resized(ctx)) {
    st->desc.ScreenTitle(ctx);
    return;
  }
  ScreenLock lock(ctx);
  std::string_view spin = screen_entry(st, STR_SPINNER);
  // A spinner text of fewer than two characters has no pair to show.
  if (spin.size() >= 2) {
    // Guards against an index beyond a shorter spinner text before the pair is cut out.
    if (con.spinnerIndex + 1 >= spin.size()) con.spinnerIndex = 0;
    screen_put(SPINNER_COLUMN, 5, spin.substr(con.spinnerIndex, 2), LEFT_LAST, false);
    // The modulus keeps a full pair at each index: eight characters give 0, 2, 4, 6, then 8 % 7 =
    // 1, 3, 5 and 0 again.
    con.spinnerIndex = static_cast<uint32_t>((con.spinnerIndex + 2) % (spin.size() - 1));
  }
  const uint32_t status = st->status.load();
  // A status beyond the table shows an empty text instead of reading past it.
  const char* text = status < 15 ? screen_entry(st, STATUS_ENTRY[status]) : "";
  if (status_waits(status)) {
    int64_t left = std::max<int64_t>(0, st->tick.wakeTime - CxClockNowUtc());
    screen_putf(st, 1, STATUS_ROW, LEFT_LAST, true, STR_SCREEN_STATUS_WAIT, text, static_cast<int32_t>(left));
  } else {
    screen_putf(st, 1, STATUS_ROW, LEFT_LAST, true, STR_SCREEN_STATUS_TEXT, text);
  }
}

void CxeScreenExitPrompt(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  ScreenLock lock(ctx);
  screen_put(1, st->console.consoleRows, screen_entry(st, STR_EXIT_PROMPT), screen_width(st), true);
}

void CxeScreenSignalStop(CxeCtx* ctx) {
  if (!cxe_con_terminal()) return;
  CxeState* st = ctx->state;
  ScreenLock lock(ctx);
  const int32_t rows = st->console.consoleRows;
  const int32_t last = screen_width(st);
  // The last two rows hold the help and key lines, so the log window ends above them.
  const int32_t bottom = rows - 2;
  for (int32_t r = CXE_LOG_WINDOW_TOP; r <= bottom; ++r) screen_put(1, r, "", last, true);
  constexpr int32_t LINES = STR_SIGNAL_STOP_10 - STR_SIGNAL_STOP_1 + 1;
  // Centred in the log window; a window of fewer than ten rows shows the
  // first lines from its top instead of reaching into the status panel.
  int32_t first =
      std::max(CXE_LOG_WINDOW_TOP, CXE_LOG_WINDOW_TOP + (bottom - CXE_LOG_WINDOW_TOP - (LINES - 1)) / 2);
  // With 35 rows the window is 13-33 and the ten lines start at 13 + (20 - 9) / 2 = 18. With 16
  // rows only 13 and 14 exist, and the first two lines are shown.
  for (int32_t i = 0; i < LINES && first + i <= bottom; ++i)
    screen_put(1, first + i, screen_entry(st, STR_SIGNAL_STOP_1 + i), last, true);
}

int cxe_screen_resized(CxeCtx* ctx) {
  // Both words are taken every time, so neither event waits for the other.
  const bool resized = g_resized.exchange(0) != 0;
  const bool continued = cxe_con_continued() != 0;
  if (!resized && !continued) return 0;
  CxeState* st = ctx->state;
  ScreenLock lock(ctx);
  // Read before CxeConInit, which takes the new size and with it the answer.
  const int small_before = cxe_con_too_small();
  int32_t rows = st->console.consoleRows, cols = st->console.consoleCols;
  (void)CxeConInit(&rows, &cols);  // always 0; it reads the size again and keeps the input mode
  const bool same = rows == st->console.consoleRows && cols == st->console.consoleCols;
  if (same) {
    // Sizes are clamped, so shrinking from 16 to 10 rows still reads as 16. Only the change of the
    // too-small state tells that the notice must replace the screen, or the reverse.
    if (!continued && cxe_con_too_small() == small_before) return 0;
    CxeConClear();
    return 1;
  }
  st->console.consoleRows = rows;
  st->console.consoleCols = cols;
  CxeLogWindow* w = &st->log.logWindow;
  if (st->log.logOpen && w->fileOpen) {
    // The window keeps its file and goes on at its end marker; only the
    // region (and with it the rows kept for the screen) changes.
    char path[sizeof w->path];
    // The window is closed and opened again in place, so its path, settings, end position and rows
    // are copied out first.
    std::memcpy(path, w->path, sizeof path);
    const uint32_t limit = w->sizeLimit;
    const int32_t per_flush = w->linesPerFlush, flags = w->flags, end = CxeLogWinEndPos(w);
    const bool browsing = w->browsing != 0;
    // The rows shown so far go into the new region, newest at the bottom, so
    // the repaint shows them instead of an empty pane.
    const int32_t old_width = w->width, old_height = w->height;
    std::string shown;
    if (w->screenCopy) shown.assign(w->screenCopy, static_cast<size_t>(old_width) * old_height);
    CxeLogWinClose(w);
    if (CxeLogWinOpen(w, 1, CXE_LOG_WINDOW_TOP, std::min(cols, CXE_LOGWIN_MAX_WIDTH), rows - 2, path, limit,
                      per_flush, flags, end) != 0) {
      // The new size stays in force even when the window cannot be opened again.
      st->log.logOpen = 0;
      st->log.logRetry = 1;  // the next log line opens it again
    } else {
      screen_rows_carry(w, shown, old_width, old_height);
      if (browsing) CxeLogWinBrowse(w, CXE_BROWSE_TOGGLE);
    }
  }
  CxeConClear();
  return 1;
}
