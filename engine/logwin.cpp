// The log window: the rows on the console and the ring file behind them.
// Every text is written at the end marker with a fresh marker after it in
// one write, so a reader (or the next start) always finds where the newest
// text ends.
#include "engine/logwin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "engine/console.h"
#include "engine/logwin_private.h"

const char CXE_LOGWIN_MARKER[CXE_LOGWIN_MARKER_LEN + 1] =
    "\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\r\n";
static_assert(sizeof(CXE_LOGWIN_MARKER) == CXE_LOGWIN_MARKER_LEN + 1);

namespace {

constexpr uint16_t LOGWIN_OPEN_MODE = 0x206;  // read and write, created when missing, content kept
constexpr char GAP_MARK[] = "\r\n.....";

// The local time now: the window's kept date while the clock's second and
// the zone setting are those it was made under, else a new one, kept when
// the second did not turn while it was made.
void local_now(CxeLogWindow* w, QmdDate* date_r) {
  const int64_t now = CxClockNowUtc();
  const char* zone = std::getenv("TZ");
  if (w->stampKept && now == w->stampUtc && zone == w->stampZone) {
    *date_r = w->stampDate;
    return;
  }
  QmdGetLocalTime(date_r);
  w->stampKept = CxClockNowUtc() == now ? 1 : 0;
  w->stampUtc = now;
  w->stampZone = zone;
  w->stampDate = *date_r;
}

// The local time of one call, read at most once: the stamps of its rows and
// lines (screen, plain line and file) all show the same second.
struct LineTime {
  CxeLogWindow* w;
  QmdDate date{};
  bool taken = false;
  explicit LineTime(CxeLogWindow* window) : w(window) {}
  const QmdDate& get() {
    if (!taken) local_now(w, &date);
    taken = true;
    return date;
  }
};

char* put2(char* p, unsigned v) {
  v %= 100u;
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// "MM-DD-YY HH:MM:SS "
void stamp_file(LineTime& t, char out[CXE_LOGWIN_FILE_STAMP]) {
  const QmdDate& d = t.get();
  char* p = put2(out, d.month + 1u);
  *p++ = '-';
  p = put2(p, d.day);
  *p++ = '-';
  p = put2(p, d.year);
  *p++ = ' ';
  p = put2(p, d.hour);
  *p++ = ':';
  p = put2(p, d.minute);
  *p++ = ':';
  p = put2(p, d.second);
  *p = ' ';
}

// "HH:MM:SS "
void stamp_screen(LineTime& t, char out[CXE_LOGWIN_SCREEN_STAMP]) {
  const QmdDate& d = t.get();
  char* p = put2(out, d.hour);
  *p++ = ':';
  p = put2(p, d.minute);
  *p++ = ':';
  p = put2(p, d.second);
  *p = ' ';
}

uint32_t oldest_after(uint32_t end, uint32_t size) {
  return end + CXE_LOGWIN_MARKER_LEN < size ? end + CXE_LOGWIN_MARKER_LEN : 0;
}

// The first marker at or after start; with none there, the first in the
// file. A file without any marker is continued at its end, so that nothing
// of it is overwritten.
uint32_t find_end(CxeLogWindow* w, uint32_t start) {
  if (w->fileSize < CXE_LOGWIN_MARKER_LEN) return w->fileSize;
  uint32_t piece = CXE_LOGWIN_SEARCH_PIECE;
  char* buf = nullptr;
  while (piece >= 2 * CXE_LOGWIN_MARKER_LEN && !(buf = static_cast<char*>(_QmmmAlloc(piece)))) piece /= 2;
  if (!buf) return w->fileSize;
  uint32_t found = UINT32_MAX;
  for (int round = 0; round < 2 && found == UINT32_MAX; ++round) {
    uint32_t at = round == 0 ? start : 0;
    if (round == 1 && start == 0) break;
    while (at + CXE_LOGWIN_MARKER_LEN <= w->fileSize) {
      uint32_t got = 0;
      QmRc rc = QmioRead(&w->file, at, piece, buf, &got);
      if (rc != 0 && rc != QM_EOF) break;
      if (got < CXE_LOGWIN_MARKER_LEN) break;
      char* hit = nullptr;
      for (uint32_t i = 0; i + CXE_LOGWIN_MARKER_LEN <= got; ++i) {
        if (buf[i] == '\r' && std::memcmp(buf + i, CXE_LOGWIN_MARKER, CXE_LOGWIN_MARKER_LEN) == 0) {
          hit = buf + i;
          break;
        }
      }
      if (hit) {
        found = at + static_cast<uint32_t>(hit - buf);
        break;
      }
      if (got < piece) break;
      at += got - (CXE_LOGWIN_MARKER_LEN - 1);  // a marker across the piece's end is found next time
    }
  }
  _QmmmFree(buf);
  return found == UINT32_MAX ? w->fileSize : found;
}

// Rewrites the file in time order (newest `limit` bytes when it is too
// large) into a new file that is renamed over the old one; the old file
// stays as it was when any step fails.
void compact(CxeLogWindow* w) {
  uint32_t size = w->fileSize;
  uint32_t limit = w->sizeLimit;
  bool tooLarge = limit != UINT32_MAX && size > limit && size - limit > CXE_LOGWIN_REWRITE_SLACK;
  bool wrappedSmall =
      w->oldestPos != 0 && (limit == UINT32_MAX || (size < limit && limit - size > CXE_LOGWIN_REWRITE_SLACK));
  if (!tooLarge && !wrappedSmall) return;
  uint32_t markerEnd = w->endPos + CXE_LOGWIN_MARKER_LEN;
  if (markerEnd > size) return;  // a marker cut short: leave the file alone
  QmioFile tmp{};
  if (cxenv_file_temp_open(w->path, &tmp) != 0) return;
  QmRc rc = 0;
  auto copy = [&](uint32_t from, uint32_t to) {
    if (rc == 0 && to > from) rc = QmioCopyPartial(&w->file, from, to - from, &tmp, -1);
  };
  if (!tooLarge) {
    copy(w->oldestPos, size);
    copy(0, markerEnd);
  } else {
    uint64_t start = static_cast<uint64_t>(size) - limit + w->oldestPos;
    if (start >= size) start -= size;
    if (start < w->endPos) {
      copy(static_cast<uint32_t>(start), markerEnd);
    } else {
      copy(static_cast<uint32_t>(start), size);
      copy(0, markerEnd);
    }
  }
  if (rc != 0) {
    (void)cxenv_file_abandon(&tmp);  // the old file goes on as it is
    return;
  }
  (void)QmioClose(&w->file);  // read-only use so far: nothing to lose
  rc = cxenv_file_commit_replace(&tmp, w->path);
  if (rc != 0) (void)cxenv_file_abandon(&tmp);
  if (_QmioOpen(w->path, LOGWIN_OPEN_MODE, &w->file) != 0) {
    w->fileOpen = 0;
    return;
  }
  if (rc != 0) return;  // the old file, reopened, stays in use
  uint32_t newSize = 0;
  if (QmioSize(&w->file, &newSize) != 0 || newSize < CXE_LOGWIN_MARKER_LEN) return;
  w->fileSize = newSize;
  w->endPos = newSize - CXE_LOGWIN_MARKER_LEN;
  w->oldestPos = 0;
}

// ---- screen ----

void screen_new_row(CxeLogWindow* w, LineTime& t) {
  std::memmove(w->screenCopy, w->screenCopy + w->width, static_cast<size_t>(w->width) * (w->height - 1));
  char* row = w->screenCopy + static_cast<size_t>(w->width) * (w->height - 1);
  std::memset(row, ' ', w->width);
  w->screenColumn = 0;
  if (w->flags & CXE_LOGWIN_STAMPS) {
    char st[CXE_LOGWIN_SCREEN_STAMP];
    if (w->screenNewLine)
      stamp_screen(t, st);
    else
      std::memset(st, ' ', CXE_LOGWIN_SCREEN_STAMP);
    int32_t n = w->width < CXE_LOGWIN_SCREEN_STAMP ? w->width : CXE_LOGWIN_SCREEN_STAMP;
    std::memcpy(row, st, n);
    w->screenColumn = n;
  }
  w->screenNewLine = 0;
}

void screen_text(CxeLogWindow* w, const char* text, int no_paint, LineTime& t) {
  if (!w->screenCopy) return;
  bool dropping = false;
  char* row = w->screenCopy + static_cast<size_t>(w->width) * (w->height - 1);
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '\r' || c == '\n') {
      if (!(c == '\n' && p > text && p[-1] == '\r')) w->screenNewLine = 1;
      dropping = false;
      continue;
    }
    if (dropping) continue;
    if (w->screenNewLine) screen_new_row(w, t);
    if (w->screenColumn >= w->lineWidth) {
      if (!(w->flags & CXE_LOGWIN_WRAP)) {
        w->screenNewLine = 1;
        dropping = true;
        continue;
      }
      screen_new_row(w, t);
    }
    row[w->screenColumn++] = c;
  }
  if (w->flags & CXE_LOGWIN_LINE_PER_CALL) w->screenNewLine = 1;
  if (!no_paint && !w->browsing) logwin_paint_rows(w);
}

// Without a terminal a shown text is one plain line with its time.
void plain_line(const char* text, LineTime& t) {
  char line[CXE_LOGWIN_SCREEN_STAMP + 1 + 1024];
  stamp_screen(t, line);
  char* p = line + CXE_LOGWIN_SCREEN_STAMP;
  const char* const last = line + sizeof line - 1;
  for (; *text && p < last; ++text) *p++ = *text == '\r' || *text == '\n' ? ' ' : *text;
  *p = 0;
  cxe_con_line(line);
}

// ---- file ----

// Makes room for `need` more bytes (the marker's room is kept apart).
QmRc store_room(CxeLogWindow* w, uint32_t need) {
  if (w->fileStoreFill + need + CXE_LOGWIN_MARKER_LEN <= w->fileStoreCap) return 0;
  return CxeLogWinFlush(w);
}

QmRc file_line_start(CxeLogWindow* w, LineTime& t) {
  QmRc rc = store_room(w, 2 + CXE_LOGWIN_FILE_STAMP);
  bool first = w->fileSize == 0 && w->endPos == 0 && w->fileStoreFill == 0;
  char* s = w->fileStore + w->fileStoreFill;
  if (!first) {
    *s++ = '\r';
    *s++ = '\n';
  }
  if (w->flags & CXE_LOGWIN_STAMPS) {
    char st[CXE_LOGWIN_FILE_STAMP];
    if (w->fileNewLine)
      stamp_file(t, st);
    else
      std::memset(st, ' ', CXE_LOGWIN_FILE_STAMP);
    std::memcpy(s, st, CXE_LOGWIN_FILE_STAMP);
    s += CXE_LOGWIN_FILE_STAMP;
    w->fileColumn = CXE_LOGWIN_FILE_STAMP;
  } else {
    w->fileColumn = 0;
  }
  w->fileStoreFill = static_cast<uint32_t>(s - w->fileStore);
  w->fileNewLine = 0;
  return rc;
}

QmRc file_text(CxeLogWindow* w, const char* text, LineTime& t) {
  if (!w->hasFile || !w->fileOpen) return 0;
  if (!w->fileStore) return QM_NO_MEMORY;
  QmRc rc = 0;
  auto keep = [&rc](QmRc r) {
    if (rc == 0) rc = r;
  };
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '\r' || c == '\n') {
      if (!(c == '\n' && p > text && p[-1] == '\r')) w->fileNewLine = 1;
      continue;
    }
    if (w->fileNewLine)
      keep(file_line_start(w, t));
    else if (w->fileColumn >= w->lineWidth && (w->flags & CXE_LOGWIN_WRAP))
      keep(file_line_start(w, t));
    keep(store_room(w, 1));
    w->fileStore[w->fileStoreFill++] = c;
    ++w->fileColumn;
  }
  if (w->flags & CXE_LOGWIN_LINE_PER_CALL) w->fileNewLine = 1;
  ++w->pendingLines;
  if (w->pendingLines >= w->linesPerFlush ||
      w->fileStoreFill > static_cast<uint32_t>(w->linesPerFlush + 1) * static_cast<uint32_t>(w->width))
    keep(CxeLogWinFlush(w));
  return rc;
}

// The browse view after the newest text moved over part of the file.
void follow_flush(CxeLogWindow* w, uint32_t old_end, uint32_t top) {
  if (!w->browsing || !w->viewCopy) return;
  uint32_t newEnd = w->endPos + CXE_LOGWIN_MARKER_LEN;
  bool overwritten = old_end <= newEnd ? (top >= old_end && top < newEnd) : (top >= old_end || top < newEnd);
  if (overwritten) {
    CxeLogWinBrowse(w, CXE_BROWSE_TOP);
    return;
  }
  logwin_reposition(w, top);
}

}  // namespace

QmRc CxeLogWinFlush(CxeLogWindow* w) {
  if (!w->fileStore || w->fileStoreFill == 0) return 0;
  uint32_t oldEnd = w->endPos;
  uint32_t topPhys = w->browsing && w->viewCopy ? logwin_phys(w, w->viewCopyStart + w->viewTop) : 0;
  uint32_t textLen = w->fileStoreFill;
  std::memcpy(w->fileStore + textLen, CXE_LOGWIN_MARKER, CXE_LOGWIN_MARKER_LEN);
  uint32_t written = 0;
  QmRc rc =
      QmioWrite(&w->file, QMIO_FROM_START, w->endPos, textLen + CXE_LOGWIN_MARKER_LEN, w->fileStore, &written);
  const bool reopened = rc != 0;
  if (rc != 0) {
    // Once more on a fresh descriptor, behind a mark that shows the gap.
    (void)QmioClose(&w->file);  // the descriptor is suspect; a new one follows
    rc = _QmioOpen(w->path, LOGWIN_OPEN_MODE, &w->file);
    if (rc == 0) rc = QmioWrite(&w->file, QMIO_FROM_START, w->endPos, sizeof GAP_MARK - 1, GAP_MARK, &written);
    if (rc == 0) {
      w->endPos += sizeof GAP_MARK - 1;
      rc =
          QmioWrite(&w->file, QMIO_FROM_START, w->endPos, textLen + CXE_LOGWIN_MARKER_LEN, w->fileStore, &written);
    }
    if (rc != 0) {
      w->fileOpen = w->file.open ? 1 : 0;
      w->fileStoreFill = 0;
      w->pendingLines = 0;
      return rc;
    }
  }
  // The window is the file's only writer: its size follows from the write,
  // so no size call per line; a reopened file may be another one.
  uint32_t size = std::max(w->fileSize, w->endPos + textLen + CXE_LOGWIN_MARKER_LEN);
  if (reopened) {
    rc = QmioSize(&w->file, &size);
    if (rc != 0) {
      w->fileStoreFill = 0;
      w->pendingLines = 0;
      return rc;
    }
  }
  w->fileSize = size;
  w->endPos += textLen;
  w->oldestPos = oldest_after(w->endPos, size);
  if (w->sizeLimit != UINT32_MAX && w->endPos >= w->sizeLimit) {
    // Full: cut the file here and go on over the oldest text from offset 0.
    rc = QmioTruncate(&w->file, w->endPos);
    if (rc == 0) rc = QmioWrite(&w->file, QMIO_FROM_START, 0, CXE_LOGWIN_MARKER_LEN, CXE_LOGWIN_MARKER, &written);
    if (rc == 0) {
      w->fileSize = w->endPos;
      w->endPos = 0;
      w->oldestPos = CXE_LOGWIN_MARKER_LEN;
    }
  }
  w->atEnd = 0;
  follow_flush(w, oldEnd, topPhys);
  w->fileStoreFill = 0;
  w->pendingLines = 0;
  return rc;
}

QmRc CxeLogWinOpen(CxeLogWindow* w, int32_t left, int32_t top, int32_t right, int32_t bottom, const char* path,
                   uint32_t size_limit, int32_t lines_per_flush, int32_t flags, int32_t search_start) {
  std::memset(w, 0, sizeof *w);
  if (left < 1) left = 1;
  if (top < 1) top = 1;
  if (right < left) right = left;
  if (bottom < top) bottom = top;
  if (right - left + 1 > CXE_LOGWIN_MAX_WIDTH) right = left + CXE_LOGWIN_MAX_WIDTH - 1;
  w->left = left;
  w->top = top;
  w->right = right;
  w->bottom = bottom;
  w->height = bottom - top + 1;
  w->width = right - left + 1;
  w->sizeLimit = size_limit;
  w->linesPerFlush = lines_per_flush < 0 ? 0 : lines_per_flush;
  w->flags = flags;
  w->stampWidth = (flags & CXE_LOGWIN_STAMPS) ? CXE_LOGWIN_SCREEN_STAMP : 0;
  w->lineWidth = w->width;
  if (path) {
    if (std::strlen(path) >= sizeof w->path) return QM_BAD_PATH;
    std::strcpy(w->path, path);
    w->hasFile = 1;
    QmRc rc = _QmioOpen(path, LOGWIN_OPEN_MODE, &w->file);
    if (rc != 0) return rc;
    w->fileOpen = 1;
    rc = QmioSize(&w->file, &w->fileSize);
    if (rc != 0) {
      (void)QmioClose(&w->file);  // the open fails with the size's code
      w->fileOpen = 0;
      return rc;
    }
    uint32_t start = search_start > 0 ? static_cast<uint32_t>(search_start) : 0;
    w->endPos = find_end(w, start);
    w->oldestPos = oldest_after(w->endPos, w->fileSize);
    compact(w);
    if (!w->fileOpen) return QM_IO_ERROR;
  }
  uint32_t cap = static_cast<uint32_t>(w->linesPerFlush + 1) * static_cast<uint32_t>(w->width) + 297;
  if (cap < CXE_LOGWIN_STORE_MIN) cap = CXE_LOGWIN_STORE_MIN;
  w->fileStoreCap = cap + CXE_LOGWIN_MARKER_LEN;
  w->fileStore = static_cast<char*>(_QmmmAlloc(w->fileStoreCap));
  size_t screenBytes = static_cast<size_t>(w->width) * w->height + 2;
  w->screenCopy = static_cast<char*>(_QmmmAlloc(screenBytes));
  if (!w->fileStore || !w->screenCopy) {
    CxeLogWinClose(w);
    return QM_NO_MEMORY;
  }
  std::memset(w->screenCopy, ' ', screenBytes - 2);
  w->screenCopy[screenBytes - 2] = w->screenCopy[screenBytes - 1] = 0;
  w->screenNewLine = 1;
  w->fileNewLine = 1;
  return 0;
}

void CxeLogWinClose(CxeLogWindow* w) {
  if (w->browsing) CxeLogWinBrowse(w, CXE_BROWSE_TOGGLE);
  if (w->fileOpen) {
    (void)CxeLogWinFlush(w);  // a failed last write is lost with the window
    (void)QmioClose(&w->file);
    w->fileOpen = 0;
  }
  _QmmmFree(w->screenCopy);
  _QmmmFree(w->fileStore);
  _QmmmFree(w->viewCopy);
  w->screenCopy = w->fileStore = w->viewCopy = nullptr;
}

int32_t CxeLogWinEndPos(const CxeLogWindow* w) { return static_cast<int32_t>(w->endPos); }

QmRc CxeLogWinLine(CxeLogWindow* w, const char* text, uint16_t level, uint16_t file_level, uint16_t screen_level,
                   int no_paint) {
  if (!text) text = "";
  LineTime t(w);
  if (level >= screen_level) {
    const bool terminal = cxe_con_terminal() != 0;
    screen_text(w, text, no_paint || !terminal, t);
    if (!terminal) plain_line(text, t);
  }
  if (level >= file_level && w->hasFile) return file_text(w, text, t);
  return 0;
}
