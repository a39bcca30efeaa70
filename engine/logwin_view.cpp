// Browsing and searching the log window's file. The view works on the text
// in time order (oldest byte first), so a wrapped ring file reads as one
// text; the search runs over the file's bytes in file order.
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/console.h"
#include "engine/logwin.h"
#include "engine/logwin_private.h"

namespace {

// A nonzero oldestPos inside the file means a ring: the oldest bytes run from oldestPos to
// fileSize, and the newer ones from 0 to endPos. Otherwise the text is simply 0 to endPos, and
// time order equals file order.
bool wrapped(const CxeLogWindow* w) { return w->oldestPos != 0 && w->oldestPos <= w->fileSize; }

// Reads the copy from the logical offset `start` on.
void read_copy(CxeLogWindow* w, uint32_t start) {
  // A start at or past the end of the text gives an empty copy, not an error. The view's top
  // always falls back to the start of the new copy.
  uint32_t total = logwin_text_length(w);
  if (start > total) start = total;
  w->viewCopyStart = start;
  w->viewCopyPos = logwin_phys(w, start);
  w->viewCopyFill = 0;
  w->viewTop = 0;
  uint32_t want = total - start < w->viewCopyCap ? total - start : w->viewCopyCap;
  while (w->viewCopyFill < want) {
    uint32_t l = start + w->viewCopyFill;
    uint32_t p = logwin_phys(w, l);
    // One stretch of the file: up to its end (wrapped part) or up to the marker.
    uint32_t stretchEnd = (wrapped(w) && p >= w->oldestPos) ? w->fileSize : w->endPos;
    uint32_t n = want - w->viewCopyFill;
    // A read must not run across the ring's seam. With fileSize 1000, oldestPos 600 and endPos
    // 500, logical 350 is file offset 950, so this round takes at most 50 bytes and the next goes
    // on at offset 0.
    if (n > stretchEnd - p) n = stretchEnd - p;
    uint32_t got = 0;
    QmRc rc = QmioRead(&w->file, p, n, w->viewCopy + w->viewCopyFill, &got);
    if ((rc != 0 && rc != QM_EOF) || got == 0) break;  // a failed read leaves a shorter copy
    w->viewCopyFill += got;
  }
}

// The byte at logical offset l, reading another copy around it when needed.
char byte_at(CxeLogWindow* w, uint32_t l) {
  // A miss loads half a copy before l, so scans in either direction mostly stay in memory. The
  // reload moves viewCopyStart and zeroes viewTop, which is why move_lines holds its top in a
  // local until the end. A 0 means past the text or a failed read.
  if (l < w->viewCopyStart || l >= w->viewCopyStart + w->viewCopyFill) {
    uint32_t back = w->viewCopyCap / 2;
    read_copy(w, l > back ? l - back : 0);
    if (l < w->viewCopyStart || l >= w->viewCopyStart + w->viewCopyFill) return 0;
  }
  return w->viewCopy[l - w->viewCopyStart];
}

// For an offset on a newline this gives the start of the line which that newline ends.
uint32_t line_start(CxeLogWindow* w, uint32_t l) {
  while (l > 0 && byte_at(w, l - 1) != '\n') --l;
  return l;
}

uint32_t top_of(const CxeLogWindow* w) { return w->viewCopyStart + w->viewTop; }

// t must not exceed the text length: read_copy clamps its start, and viewTop would then point past
// the copy.
void set_top(CxeLogWindow* w, uint32_t t) {
  if (t < w->viewCopyStart || t >= w->viewCopyStart + w->viewCopyFill) read_copy(w, t);
  w->viewTop = t - w->viewCopyStart;
}

void move_lines(CxeLogWindow* w, int32_t count) {
  uint32_t t = top_of(w);
  uint32_t total = logwin_text_length(w);
  if (count < 0) {
    // t - 1 is the newline ending the line above, so line_start finds that line. In "ab\ncd\n", 3
    // goes to 0.
    for (int32_t i = 0; i > count && t > 0; --i) t = line_start(w, t - 1);
  } else {
    for (int32_t i = 0; i < count; ++i) {
      uint32_t q = t;
      while (q < total && byte_at(w, q) != '\n') ++q;
      if (q + 1 >= total) break;  // the newest line is the last a move reaches
      t = q + 1;
    }
  }
  set_top(w, t);
}

void draw_view(CxeLogWindow* w) {
  w->atEnd = 0;
  uint32_t total = logwin_text_length(w);
  uint32_t pos = top_of(w);
  char row[CXE_LOGWIN_MAX_WIDTH + 1];
  for (int32_t r = 0; r < w->height; ++r) {
    std::memset(row, ' ', w->width);
    row[w->width] = 0;
    if (!w->atEnd) {
      int32_t col = 0;
      while (pos < total) {
        char c = byte_at(w, pos);
        // A carriage return ends the visible part, and the loop below skips on to the newline.
        // Text beyond the width is dropped, not wrapped.
        if (c == '\r' || c == '\n') break;
        if (col < w->width) row[col++] = c;
        ++pos;
      }
      while (pos < total && byte_at(w, pos) != '\n') ++pos;
      // Once the text has run out, the remaining rows are written as blanks, which clears what
      // stood there.
      if (pos >= total)
        w->atEnd = 1;
      else
        ++pos;
    }
    CxeConGotoXY(w->left, w->top + r);
    CxeConWrite(row);
  }
  if (w->viewCopyFill > 0) set_top(w, top_of(w));  // keep the copy at the top line
}

// Folds ASCII letters only; other bytes must be equal.
bool same_letter(unsigned char a, unsigned char b) {
  if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
  if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
  return a == b;
}

// A '?' matches any byte, except as the first character going forward or the last going backward,
// where it stands for itself. The caller must have len bytes readable at `at`.
bool match_at(const char* at, const char* text, size_t len, bool forward) {
  for (size_t j = 0; j < len; ++j) {
    bool wildcard = text[j] == '?' && !(forward && j == 0) && !(!forward && j == len - 1);
    if (wildcard) continue;
    if (!same_letter(static_cast<unsigned char>(at[j]), static_cast<unsigned char>(text[j]))) return false;
  }
  return true;
}

// The search reads raw file bytes, so it can run into the marker at endPos; hits starting there
// are not text.
bool in_marker(const CxeLogWindow* w, uint32_t p) {
  return p >= w->endPos && p < w->endPos + CXE_LOGWIN_MARKER_LEN;
}

// File offset of the next match, or UINT32_MAX.
uint32_t search_file(CxeLogWindow* w, bool forward, const char* text, size_t len, char* buf, uint32_t piece) {
  uint32_t from = logwin_phys(w, top_of(w));
  if (forward) {
    uint32_t at = from;
    bool first = true;
    for (;;) {
      uint32_t got = 0;
      QmRc rc = QmioRead(&w->file, at, piece, buf, &got);
      if ((rc != 0 && rc != QM_EOF) || got <= len) return UINT32_MAX;
      uint32_t i = 0;
      if (first) {  // the top line itself is passed over
        while (i < got && buf[i] != '\n') ++i;
        if (i == got) return UINT32_MAX;
        first = false;
      }
      for (; i + len <= got; ++i)
        if (match_at(buf + i, text, len, true) && !in_marker(w, at + i)) return at + i;
      // Pieces overlap by len - 1 bytes, so a match across the border is found. With got 100 and
      // len 5, starts 0 to 95 were tried and the next piece begins at 96.
      at += got - static_cast<uint32_t>(len - 1);
    }
  }
  uint32_t end = from;
  for (;;) {
    uint32_t start = end > piece ? end - piece : 0;
    uint32_t got = 0;
    QmRc rc = QmioRead(&w->file, start, end - start, buf, &got);
    if ((rc != 0 && rc != QM_EOF) || got <= len) return UINT32_MAX;
    for (uint32_t i = got - static_cast<uint32_t>(len) + 1; i-- > 0;)
      if (match_at(buf + i, text, len, false) && !in_marker(w, start + i)) return start + i;
    if (start == 0) return UINT32_MAX;
    // The same overlap backward: with start 200 and len 5 the next piece ends at 204, so its last
    // try is 199. This moves down only because piece is larger than len.
    end = start + static_cast<uint32_t>(len) - 1;
  }
}

}  // namespace

uint32_t logwin_text_length(const CxeLogWindow* w) {
  return wrapped(w) ? (w->fileSize - w->oldestPos) + w->endPos : w->endPos;
}

// With fileSize 1000 and oldestPos 600 the tail is 400, so logical 399 is file offset 999 and
// logical 400 is 0.
uint32_t logwin_phys(const CxeLogWindow* w, uint32_t l) {
  if (!wrapped(w)) return l;
  uint32_t tail = w->fileSize - w->oldestPos;
  return l < tail ? w->oldestPos + l : l - tail;
}

uint32_t logwin_logical(const CxeLogWindow* w, uint32_t p) {
  if (!wrapped(w)) return p;
  return p >= w->oldestPos ? p - w->oldestPos : p + (w->fileSize - w->oldestPos);
}

void logwin_paint_rows(CxeLogWindow* w) {
  if (!w->screenCopy || !cxe_con_terminal()) return;
  char row[CXE_LOGWIN_MAX_WIDTH + 1];
  for (int32_t r = 0; r < w->height; ++r) {
    std::memcpy(row, w->screenCopy + static_cast<size_t>(w->width) * r, w->width);
    row[w->width] = 0;
    CxeConGotoXY(w->left, w->top + r);
    CxeConWrite(row);
  }
}

void logwin_reposition(CxeLogWindow* w, uint32_t phys) {
  uint32_t t = logwin_logical(w, phys);
  uint32_t total = logwin_text_length(w);
  // An offset between endPos and oldestPos converts to a value past the text, so it is cut back to
  // the end.
  if (t > total) t = total;
  read_copy(w, t);
  set_top(w, line_start(w, t));
}

void CxeLogWinRepaint(CxeLogWindow* w) {
  if (w->browsing)
    draw_view(w);
  else
    logwin_paint_rows(w);
}

void CxeLogWinBrowse(CxeLogWindow* w, int operation) {
  if (!w->hasFile || !w->fileOpen) return;
  if (operation == CXE_BROWSE_TOGGLE) {
    if (!w->browsing) {
      (void)CxeLogWinFlush(w);  // what is not in the file cannot be browsed; a failure shows as a gap
      uint64_t cap = 4ull * w->width * w->height;
      w->viewCopy = static_cast<char*>(_QmmmAlloc(cap));
      if (!w->viewCopy) return;
      w->viewCopyCap = static_cast<uint32_t>(cap);
      // Must be set before the nested call, which returns at once when not browsing.
      w->browsing = 1;
      CxeLogWinBrowse(w, CXE_BROWSE_END);
    } else {
      _QmmmFree(w->viewCopy);
      w->viewCopy = nullptr;
      w->viewCopyCap = w->viewCopyPos = w->viewCopyStart = w->viewCopyFill = w->viewTop = 0;
      w->browsing = 0;
      logwin_paint_rows(w);
    }
    return;
  }
  if (!w->browsing) return;
  switch (operation) {
    case CXE_BROWSE_REDRAW:
      break;
    case CXE_BROWSE_END: {
      uint32_t total = logwin_text_length(w);
      read_copy(w, total > w->viewCopyCap ? total - w->viewCopyCap : 0);
      // After a final newline this is the empty line at the very end, so that line takes the
      // bottom row.
      set_top(w, line_start(w, total));
      move_lines(w, -(w->height - 1));
      break;
    }
    case CXE_BROWSE_TOP:
      read_copy(w, 0);
      break;
    case CXE_BROWSE_PAGE_UP:
      move_lines(w, -w->height);
      break;
    case CXE_BROWSE_PAGE_DOWN:
      if (!w->atEnd) move_lines(w, w->height);
      break;
    case CXE_BROWSE_LINE_UP:
      move_lines(w, -1);
      break;
    case CXE_BROWSE_LINE_DOWN:
      if (!w->atEnd) move_lines(w, 1);
      break;
    default:
      return;
  }
  draw_view(w);
}

int CxeLogWinSearch(CxeLogWindow* w, int forward, const char* text) {
  if (!w->browsing || !w->hasFile || !w->fileOpen || !text) return 0;
  size_t len = std::strlen(text);
  if (len == 0 || len > CXE_LOGWIN_SEARCH_MAX) return 0;
  uint32_t piece = CXE_LOGWIN_SEARCH_PIECE;
  char* buf = nullptr;
  while (piece >= 16 && !(buf = static_cast<char*>(_QmmmAlloc(piece)))) piece /= 2;
  if (!buf) return 0;
  // search_file needs pieces longer than the text, or its steps would not advance.
  if (piece <= len) {
    _QmmmFree(buf);
    return 0;
  }
  uint32_t hit = search_file(w, forward != 0, text, len, buf, piece);
  _QmmmFree(buf);
  if (hit == UINT32_MAX) return 0;
  // The hit's line becomes the top, and a forward search passes over the top line, so repeating it
  // finds the next line's match.
  logwin_reposition(w, hit);
  draw_view(w);
  return 1;
}
