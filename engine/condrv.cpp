// The console driver on a VT100/ANSI terminal. The terminal is one per
// process, so the driver's buffer, colours and cursor are process-wide (as
// the terminal itself is); a mutex keeps them whole even when a caller writes
// without logSem (start-up lines, tests).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "engine/console.h"

const CxeColourScheme CxeColourSchemes[8] = {
    {7, 0, 15, 0, 7},  {15, 1, 14, 15, 1}, {1, 3, 15, 1, 7}, {11, 0, 14, 15, 3},
    {15, 4, 14, 4, 7}, {11, 1, 15, 15, 4}, {2, 0, 14, 0, 2}, {14, 0, 15, 0, 7},
};

namespace {

struct ConDriver {
  std::mutex mu;
  int outFd = 1;
  int inFd = 0;
  bool inAttached = false;  // a descriptor given by cxe_con_attach is used as it is
  int terminal = -1;        // -1: not decided yet (standard output and input are probed)
  int inTty = -1;           // standard input probed once (every key poll asks): -1 not yet, 0 or 1
  bool termiosSaved = false;
  termios savedTermios{};
  char buf[CXE_CON_BUFFER];
  size_t fill = 0;
  int cursorState = 0;  // 0 normal, 1 column next, 2 row next
  int moveColumn = 0;
  bool prefixA = false, prefixB = false;
  int foreground = 7;  // bit 0x80: blink
  int background = 0;
  int scheme = 0;
  int col = 1, row = 1;
  bool tooSmall = false;          // the terminal is below the smallest size the screens fit
  bool keysBorrowed = false;      // key mode taken for a wait before CxeConInit
  std::string lineSafe, lineOut;  // cxe_con_line's buffers, kept from line to line
  // Plain lines queued by log writers (no terminal), in the order of logSem,
  // written after it is given back by one writer at a time. `pending` is
  // guarded by mu; `writing` belongs to the holder of writeMu, which is
  // always taken before mu.
  std::string pending;
  std::string writing;
  std::mutex writeMu;
  ~ConDriver();
};

void con_write_fd(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a console that cannot be written loses the text, nothing else
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// What is still queued at the end of the process, unless a writer is at it.
ConDriver::~ConDriver() {
  if (!writeMu.try_lock()) return;
  con_write_fd(outFd, pending.data(), pending.size());
  pending.clear();
  writeMu.unlock();
}

// Set while this thread's plain lines are queued instead of written.
thread_local int t_queue_depth = 0;

ConDriver& drv() {
  static ConDriver d;
  return d;
}

// What the stop and continue handlers need: a handler cannot take the
// driver's mutex, so these are copied when key mode begins. (Process-wide
// like the terminal itself.)
struct ConSignalCopy {
  std::atomic<int> armed{0};
  int inFd = -1, outFd = -1;
  termios user{}, keys{};
};
ConSignalCopy g_sig;
std::atomic<int> g_continued{0};

void con_sig_write(const char* seq) {
  size_t n = std::strlen(seq);
  while (n > 0) {
    const ssize_t w = write(g_sig.outFd, seq, n);
    if (w <= 0) return;
    seq += w;
    n -= static_cast<size_t>(w);
  }
}

// Back in key mode after a stop, or after a SIGCONT from elsewhere.
void con_on_cont(int) {
  const int saved = errno;
  if (g_sig.armed.load()) {
    (void)tcsetattr(g_sig.inFd, TCSANOW, &g_sig.keys);
    con_sig_write("\x1b[?25l");
  }
  g_continued.store(1);
  errno = saved;
}

// Ctrl-Z: the terminal is the user's while the process is stopped.
void con_on_tstp(int) {
  const int saved = errno;
  if (g_sig.armed.load()) {
    con_sig_write("\x1b[0m\x1b[?25h\r\n");
    (void)tcsetattr(g_sig.inFd, TCSANOW, &g_sig.user);
  }
  struct sigaction dfl {};
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  struct sigaction ours {};
  (void)sigaction(SIGTSTP, &dfl, &ours);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  (void)pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  (void)raise(SIGTSTP);  // the process stops here until it is continued
  (void)sigaction(SIGTSTP, &ours, nullptr);
  con_on_cont(0);
  errno = saved;
}

void con_watch_stops(bool on) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = on ? con_on_tstp : SIG_DFL;
  (void)sigaction(SIGTSTP, &action, nullptr);
  action.sa_handler = on ? con_on_cont : SIG_DFL;
  (void)sigaction(SIGCONT, &action, nullptr);
}

// Holds the driver; decides the mode on first use.
struct DrvLock {
  std::lock_guard<std::mutex> g;
  ConDriver& d;
  DrvLock() : g(drv().mu), d(drv()) {
    // A screen nobody can answer from (standard input a file, a pipe or
    // /dev/null) is no console: plain lines, no escape sequences.
    if (d.terminal < 0) d.terminal = isatty(d.outFd) && (d.inAttached || isatty(d.inFd)) ? 1 : 0;
  }
};

void con_raw(ConDriver& d, const char* p, size_t n) { con_write_fd(d.outFd, p, n); }

// Writes the queued lines, taking every line queued meanwhile too. Without
// `wait`, a thread that finds another writer at work leaves its lines to it:
// that writer looks at the queue again after it lets go of writeMu.
void con_write_queued(bool wait) {
  ConDriver& d = drv();
  for (;;) {
    std::unique_lock<std::mutex> writer(d.writeMu, std::defer_lock);
    if (wait)
      writer.lock();
    else if (!writer.try_lock())
      return;
    for (;;) {
      int fd = -1;
      {
        std::lock_guard<std::mutex> g(d.mu);
        if (d.pending.empty()) break;
        d.writing.clear();
        d.writing.swap(d.pending);
        fd = d.outFd;
      }
      con_write_fd(fd, d.writing.data(), d.writing.size());
    }
    writer.unlock();
    {
      std::lock_guard<std::mutex> g(d.mu);
      if (d.pending.empty()) return;
    }
    wait = false;  // queued after the last look: written here unless another writer has begun
  }
}

void con_esc(ConDriver& d, const char* seq) {
  if (d.terminal == 1) con_raw(d, seq, std::strlen(seq));
}

// Native text to the terminal: converted, control bytes made harmless, one
// column per native byte. Answers the bytes consumed (a split lead byte stays).
size_t con_text(ConDriver& d, const char* p, size_t n, bool more_follows) {
  std::string out;
  size_t used = CxConsoleFromNative(std::string_view(p, n), more_follows, &out);
  if (d.terminal == 1) con_raw(d, out.data(), out.size());
  for (char c : std::string_view(p, used)) {
    if (c == '\n') {
      d.col = 1;
      ++d.row;
    } else if (c != '\r') {
      ++d.col;
    }
  }
  return used;
}

// A text shown as it stands may come from outside (log lines): every C0
// control byte and DEL becomes "?", so none can reach the terminal as a
// command (shift-out, form feed, a lone CR over the row).
std::string con_safe(const char* text) {
  std::string s(text);
  for (char& c : s) c = cxe_con_shown(c);
  return s;
}

void con_flush(ConDriver& d, bool more_follows = false) {
  if (d.fill == 0) return;
  size_t used = con_text(d, d.buf, d.fill, more_follows);
  std::memmove(d.buf, d.buf + used, d.fill - used);
  d.fill -= used;
}

// Host colour numbers (PC order) to ANSI colour numbers.
constexpr int ANSI_OF[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void con_apply(ConDriver& d) {
  if (d.terminal != 1) return;
  char seq[40];
  int fg = d.foreground & 0x0F;
  int bg = d.background & 0x0F;
  int fgCode = (fg >= 8 ? 90 : 30) + ANSI_OF[fg & 7];
  int bgCode = (bg >= 8 ? 100 : 40) + ANSI_OF[bg & 7];
  std::snprintf(seq, sizeof seq, "\x1b[0;%d;%d%sm", fgCode, bgCode, (d.foreground & 0x80) ? ";5" : "");
  con_esc(d, seq);
}

void con_goto(ConDriver& d, int column, int row) {
  if (column < 1) column = 1;
  if (row < 1) row = 1;
  d.col = column;
  d.row = row;
  char seq[32];
  std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
  con_esc(d, seq);
}

void con_clear(ConDriver& d) {
  con_esc(d, "\x1b[0;30;40m\x1b[2J");
  con_apply(d);
}

const CxeColourScheme& con_scheme(const ConDriver& d) { return CxeColourSchemes[d.scheme]; }

void con_colours(ConDriver& d, int fg, int bg) {
  d.foreground = fg;
  d.background = bg;
  con_apply(d);
}

void con_put(ConDriver& d, unsigned char b) {
  if (d.cursorState == 1) {
    d.moveColumn = b;
    d.cursorState = 2;
    d.prefixA = d.prefixB = false;
    return;
  }
  if (d.cursorState == 2) {
    con_flush(d);
    con_goto(d, d.moveColumn, b);
    d.cursorState = 0;
    d.prefixA = d.prefixB = false;
    return;
  }
  bool control = (b >= 10 && b <= 19) || b == 28 || b == 29;
  if (!control) {
    d.buf[d.fill++] = static_cast<char>(b);
    if (d.fill >= CXE_CON_BUFFER - 1) con_flush(d, true);
    if (b < 20 || b > 27) d.prefixA = d.prefixB = false;
    return;
  }
  con_flush(d);
  bool keepPrefix = false;
  switch (b) {
    case 10:
      if (d.terminal == 1) con_raw(d, "\r\n", 2);
      d.col = 1;
      ++d.row;
      break;
    case 12:
      con_clear(d);
      break;
    case 14:
      d.prefixA = true;
      keepPrefix = true;
      break;
    case 15:
      d.prefixB = true;
      keepPrefix = true;
      break;
    case 16:
      if (d.prefixA) {
        d.foreground |= 0x80;
        con_apply(d);
      } else if (d.prefixB) {
        d.foreground &= ~0x80;
        con_apply(d);
      } else {
        d.cursorState = 1;
        keepPrefix = true;
      }
      break;
    case 17:
      d.foreground &= ~0x80;
      con_apply(d);
      break;
    case 18:
      con_colours(d, con_scheme(d).inverseFg, con_scheme(d).inverseBg);
      break;
    case 19:
    case 28:
      con_colours(d, con_scheme(d).normalFg, con_scheme(d).normalBg);
      break;
    case 29:
      con_colours(d, con_scheme(d).highlightFg, con_scheme(d).normalBg);
      break;
    default:
      break;  // 11 and 13 do nothing
  }
  if (!keepPrefix) d.prefixA = d.prefixB = false;
}

void con_size(ConDriver& d, int32_t* rows, int32_t* cols) {
  int32_t r = 25, c = 80;
  winsize ws{};
  if (d.terminal == 1 && ioctl(d.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    r = ws.ws_row;
    c = ws.ws_col;
  }
  d.tooSmall = r < CXE_CON_MIN_ROWS || c < CXE_CON_MIN_COLS;
  if (r < CXE_CON_MIN_ROWS) r = CXE_CON_MIN_ROWS;
  if (r > CXE_CON_MAX_ROWS) r = CXE_CON_MAX_ROWS;
  if (c < CXE_CON_MIN_COLS) c = CXE_CON_MIN_COLS;
  if (c > CXE_CON_MAX_COLS) c = CXE_CON_MAX_COLS;
  if (rows) *rows = r;
  if (cols) *cols = c;
}

}  // namespace

QmRc CxeConInit(int32_t* rows, int32_t* cols) {
  DrvLock l;
  ConDriver& d = l.d;
  con_size(d, rows, cols);
  if (d.terminal == 1 && d.inFd >= 0 && isatty(d.inFd) && !d.termiosSaved) {
    termios t{};
    if (tcgetattr(d.inFd, &t) == 0) {
      d.savedTermios = t;
      d.termiosSaved = true;
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
      (void)tcsetattr(d.inFd, TCSANOW, &t);  // keys still arrive, only line by line
      g_sig.inFd = d.inFd;
      g_sig.outFd = d.outFd;
      g_sig.user = d.savedTermios;
      g_sig.keys = t;
      g_sig.armed.store(1);
      con_watch_stops(true);
    }
  }
  d.keysBorrowed = false;  // key mode is the console's own from now on
  con_esc(d, "\x1b[?25l");
  std::srand(static_cast<unsigned>(CxClockNowUtc()));
  return 0;
}

void CxeConSetScheme(int32_t index) {
  DrvLock l;
  l.d.scheme = (index >= 0 && index <= 7) ? index : 0;
}

void CxeConPutChar(unsigned char byte) {
  DrvLock l;
  if (l.d.tooSmall) return;  // the notice stands until the terminal grows
  con_put(l.d, byte);
}

void CxeConPutStr(const char* text) {
  DrvLock l;
  if (l.d.tooSmall) return;  // the notice stands until the terminal grows
  if (text)
    for (const char* p = text; *p; ++p) con_put(l.d, static_cast<unsigned char>(*p));
  con_flush(l.d);
}

void CxeConWrite(const char* text) {
  DrvLock l;
  if (!text || l.d.terminal != 1 || l.d.tooSmall) return;
  con_flush(l.d);
  std::string safe = con_safe(text);
  (void)con_text(l.d, safe.data(), safe.size(), false);
}

void CxeConGotoXY(int32_t column, int32_t row) {
  DrvLock l;
  if (l.d.tooSmall) return;  // the notice stands until the terminal grows
  con_flush(l.d);
  con_goto(l.d, column, row);
}

int32_t CxeConGetCol() {
  DrvLock l;
  return l.d.col;
}

int32_t CxeConGetRow() {
  DrvLock l;
  return l.d.row;
}

void CxeConClear() {
  DrvLock l;
  if (l.d.tooSmall) return;  // the notice stands until the terminal grows
  con_flush(l.d);
  con_clear(l.d);
}

void CxeConSetForeground(int32_t colour) {
  DrvLock l;
  if (colour >= 0 && colour <= 15) l.d.foreground = colour;
  con_apply(l.d);
}

void CxeConSetBackground(int32_t colour) {
  DrvLock l;
  if (colour >= 0 && colour <= 15) l.d.background = colour;
  con_apply(l.d);
}

namespace {

void con_release(ConDriver& d, const char* sequence) {
  con_flush(d);
  con_esc(d, sequence);
  if (g_sig.armed.exchange(0)) con_watch_stops(false);
  if (d.termiosSaved) {
    (void)tcsetattr(d.inFd, TCSANOW, &d.savedTermios);  // nothing better to do at the end
    d.termiosSaved = false;
  }
}

}  // namespace

QmRc CxeConRestore() {
  con_write_queued(true);
  DrvLock l;
  con_release(l.d, "\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  return 0;
}

void cxe_con_release() {
  con_write_queued(true);
  DrvLock l;
  con_release(l.d, "\x1b[0m\x1b[?25h");
}

void cxe_con_attach(int out_fd, int in_fd, int terminal) {
  std::lock_guard<std::mutex> writer(drv().writeMu);
  DrvLock l;
  con_raw(l.d, l.d.pending.data(), l.d.pending.size());  // queued lines go where they were meant to go
  l.d.pending.clear();
  l.d.outFd = out_fd;
  l.d.inFd = in_fd;
  l.d.inAttached = true;
  l.d.terminal = terminal ? 1 : 0;
  l.d.fill = 0;
  l.d.cursorState = 0;
  l.d.prefixA = l.d.prefixB = false;
  l.d.col = l.d.row = 1;
}

int cxe_con_terminal() {
  DrvLock l;
  return l.d.terminal;
}

int cxe_con_input() {
  DrvLock l;
  // Standard input that is no terminal (a file, a pipe, /dev/null) holds no keys.
  if (l.d.inAttached) return l.d.inFd;
  if (l.d.inTty < 0) l.d.inTty = l.d.inFd >= 0 && isatty(l.d.inFd) ? 1 : 0;
  if (!l.d.inTty) return -1;
  return l.d.inFd;
}

void cxe_con_line(const char* text) {
  const bool queueing = t_queue_depth > 0;
  // A line written at once follows every line queued before it.
  std::unique_lock<std::mutex> writer(drv().writeMu, std::defer_lock);
  if (!queueing) writer.lock();
  DrvLock l;
  ConDriver& d = l.d;
  con_flush(d);
  d.lineSafe.assign(text ? text : "");
  for (char& c : d.lineSafe) c = cxe_con_shown(c);
  d.lineOut.clear();
  (void)CxConsoleFromNative(d.lineSafe, false, &d.lineOut);
  d.lineOut += d.terminal == 1 ? "\r\n" : "\n";
  d.col = 1;
  ++d.row;
  // On a terminal lines share the screen with cursor moves: never queued.
  if (queueing && d.terminal != 1) {
    d.pending += d.lineOut;
    return;
  }
  if (!d.pending.empty()) {
    d.pending += d.lineOut;
    con_raw(d, d.pending.data(), d.pending.size());
    d.pending.clear();
    return;
  }
  con_raw(d, d.lineOut.data(), d.lineOut.size());
}

void cxe_con_queue_begin() { ++t_queue_depth; }

void cxe_con_queue_end() { --t_queue_depth; }

void cxe_con_queue_write() {
  if (t_queue_depth > 0) return;
  bool full = false;
  {
    DrvLock l;
    if (l.d.pending.empty()) return;
    full = l.d.pending.size() > CXE_CON_QUEUE_MAX;
  }
  con_write_queued(full);
}

int cxe_con_too_small() {
  DrvLock l;
  return l.d.terminal == 1 && l.d.tooSmall ? 1 : 0;
}

void cxe_con_notice(const char* text) {
  DrvLock l;
  ConDriver& d = l.d;
  if (d.terminal != 1) return;
  d.fill = 0;
  con_esc(d, "\x1b[0m\x1b[2J\x1b[H");
  winsize ws{};
  size_t room = ioctl(d.outFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 40;
  std::string line = con_safe(text ? text : "");
  if (line.size() > room) line.resize(room);
  (void)con_text(d, line.data(), line.size(), false);
  d.col = d.row = 1;
}

int cxe_con_continued() { return g_continued.exchange(0); }

int cxe_con_keys_borrow() {
  DrvLock l;
  ConDriver& d = l.d;
  if (d.termiosSaved || d.inFd < 0 || !isatty(d.inFd)) return 0;
  termios t{};
  if (tcgetattr(d.inFd, &t) != 0) return 0;
  d.savedTermios = t;
  d.termiosSaved = true;
  d.keysBorrowed = true;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  (void)tcsetattr(d.inFd, TCSANOW, &t);  // a key is read without its Enter
  return 1;
}

void cxe_con_keys_return() {
  DrvLock l;
  ConDriver& d = l.d;
  if (!d.keysBorrowed) return;
  (void)tcsetattr(d.inFd, TCSANOW, &d.savedTermios);
  d.termiosSaved = false;
  d.keysBorrowed = false;
}
