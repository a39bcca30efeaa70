// Uuencoding, dot-stuffing, line-end normalising and list folding.
#include <cstring>

#include "inetconv/linestages.h"
#include "inetconv/stages_private.h"

namespace {

constexpr unsigned UU_LINE_IN = 45;
constexpr unsigned UU_MIN_ROOM = 90;   // a call with less produces nothing
constexpr unsigned UU_LINE_ROOM = 81;  // room a data line may start in
constexpr char UU_TRAILER[] = "`\r\nend\r\n";
constexpr unsigned UU_TRAILER_LEN = sizeof UU_TRAILER - 1;

enum : uint32_t { UU_BEGIN = 0, UU_DATA = 1, UU_DONE = UU_PHASE_DONE };

inline unsigned char uu_char(unsigned v) { return static_cast<unsigned char>(v ? 32 + v : 0x60); }

unsigned uu_begin_line(const UuencodeHeader* h, unsigned char* out) {
  unsigned o = 0;
  std::memcpy(out, "begin ", 6);
  o = 6;
  out[o++] = static_cast<unsigned char>('0' + ((h->mode >> 6) & 7));
  out[o++] = static_cast<unsigned char>('0' + ((h->mode >> 3) & 7));
  out[o++] = static_cast<unsigned char>('0' + (h->mode & 7));
  out[o++] = ' ';
  for (unsigned k = 0; k + 1 < UU_NAME_MAX && h->name[k]; ++k) out[o++] = static_cast<unsigned char>(h->name[k]);
  out[o++] = '\r';
  out[o++] = '\n';
  return o;
}

unsigned uu_data_line(const unsigned char* in, unsigned n, bool dot_stuff, unsigned char* out) {
  unsigned o = 0;
  out[o++] = static_cast<unsigned char>(32 + n);
  if (dot_stuff && out[0] == '.') out[o++] = '.';
  for (unsigned i = 0; i < n; i += 3) {
    const unsigned b0 = in[i], b1 = i + 1 < n ? in[i + 1] : 0, b2 = i + 2 < n ? in[i + 2] : 0;
    out[o++] = uu_char(b0 >> 2);
    out[o++] = uu_char(((b0 & 3) << 4) | (b1 >> 4));
    out[o++] = uu_char(((b1 & 15) << 2) | (b2 >> 6));
    out[o++] = uu_char(b2 & 63);
  }
  out[o++] = '\r';
  out[o++] = '\n';
  return o;
}

// The offset of the first CR or LF at or after i (n when there is none);
// *lf keeps the next LF's offset (-1 before the first search), so lone CRs
// do not make each step scan the rest for an LF again.
unsigned next_line_end(const unsigned char* p, unsigned i, unsigned n, int32_t* lf) {
  if (*lf < static_cast<int32_t>(i)) {
    const void* f = std::memchr(p + i, '\n', n - i);
    *lf = static_cast<int32_t>(f ? static_cast<const unsigned char*>(f) - p : n);
  }
  const unsigned to_lf = static_cast<unsigned>(*lf);
  const void* cr = std::memchr(p + i, '\r', to_lf - i);
  return cr ? static_cast<unsigned>(static_cast<const unsigned char*>(cr) - p) : to_lf;
}

}  // namespace

QmRc UuencodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  auto* h = static_cast<UuencodeHeader*>(stage->data);
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED || !h) return 0;
  if (stage->state == CXE_STAGE_NEW) h->phase = UU_BEGIN;
  if (cap < UU_MIN_ROOM || h->phase == UU_DONE) return 0;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  unsigned i = 0, o = 0;
  if (h->phase == UU_BEGIN) {
    o = uu_begin_line(h, dst);
    h->phase = UU_DATA;
  }
  for (;;) {
    unsigned take = avail - i;
    if (take == 0) break;
    if (take > UU_LINE_IN)
      take = UU_LINE_IN;
    else if (take < UU_LINE_IN && !ended)
      break;
    if (cap - o < UU_LINE_ROOM) break;
    o += uu_data_line(src + i, take, h->dotStuff != 0, dst + o);
    i += take;
  }
  if (ended && i == avail) {
    if (cap - o >= UU_TRAILER_LEN) {
      std::memcpy(dst + o, UU_TRAILER, UU_TRAILER_LEN);
      o += UU_TRAILER_LEN;
      h->phase = UU_DONE;
    } else {
      stage->state = CXE_STAGE_RUNNING;  // the trailer comes on the next call
    }
  }
  return stage_finish(available, room, avail - i, o);
}

QmRc DotStuffStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  unsigned o = 0;
  // The text begins at a line start: a first "." is doubled as well.
  if (stage->state == CXE_STAGE_NEW && w.n && src[0] == '.' && cap >= 2) dst[o++] = '.';
  // The last byte waits for the one after it, unless it ends the input.
  const unsigned end = w.at_end ? w.n : (w.n ? w.n - 1 : 0);
  unsigned i = 0;
  while (i < end) {
    const void* lf = std::memchr(src + i, '\n', end - i);
    const unsigned stop = lf ? static_cast<unsigned>(static_cast<const unsigned char*>(lf) - src) + 1 : end;
    unsigned run = stop - i;
    if (run > cap - o) run = cap - o;
    std::memcpy(dst + o, src + i, run);
    o += run;
    i += run;
    if (i < stop || !lf) break;
    // An LF just written: a "." after it is doubled here.
    if (i < w.n && src[i] == '.') {
      if (cap - o < 2) {
        --o;  // the LF waits with its "." for more room
        --i;
        break;
      }
      dst[o++] = '.';
      dst[o++] = '.';
      ++i;
    }
  }
  return stage_finish(available, room, avail - i, o);
}

QmRc CrlfStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
               CxeStage* stage) {
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  unsigned i = 0, o = 0;
  int32_t lf = -1;
  while (i < w.n) {
    // The run up to the next CR or LF is copied whole.
    const unsigned run = next_line_end(src, i, w.n, &lf) - i;
    if (run) {
      const unsigned take = run < cap - o ? run : cap - o;
      if (take == 0) break;
      std::memcpy(dst + o, src + i, take);
      o += take;
      i += take;
      continue;
    }
    const unsigned char c = src[i];
    // The pair partner may be in the next input.
    if (i + 1 == w.n && !w.at_end) break;
    if (cap - o < 2) break;
    dst[o++] = '\r';
    dst[o++] = '\n';
    const unsigned char partner = c == '\r' ? '\n' : '\r';
    i += (i + 1 < w.n && src[i + 1] == partner) ? 2 : 1;
  }
  return stage_finish(available, room, avail - i, o);
}

QmRc FoldListStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  auto* f = static_cast<FoldListState*>(stage->data);
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED || !f) return 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  unsigned i = 0, o = 0;
  while (i < w.n) {
    const void* sep = std::memchr(src + i, f->separator, w.n - i);
    unsigned len;
    if (sep) {
      len = static_cast<unsigned>(static_cast<const unsigned char*>(sep) - (src + i));
    } else if (w.at_end || (w.must_move && i == 0)) {
      len = w.n - i;  // the last item, or one longer than the input buffer
    } else {
      break;
    }
    const unsigned used = len + (sep ? 1 : 0);
    if (len == 0) {  // an empty item adds nothing
      i += used;
      continue;
    }
    const char* lead = "";
    unsigned lead_len = 0;
    if (f->column != 0 && f->column + len > FOLD_LIST_WIDTH) {
      lead = "\r\n\t";
      lead_len = 3;
    } else if (f->column != 0 && f->started) {
      lead = " ";
      lead_len = 1;
    }
    if (cap - o < lead_len + len) break;
    std::memcpy(dst + o, lead, lead_len);
    o += lead_len;
    if (lead_len == 3)
      f->column = 8;
    else
      f->column += lead_len;
    std::memcpy(dst + o, src + i, len);
    o += len;
    f->column += len;
    f->started = 1;
    i += used;
  }
  if (w.at_end && i == avail && f->finalLineEnd && f->column != 0) {
    if (cap - o >= 2) {
      dst[o++] = '\r';
      dst[o++] = '\n';
      f->column = 0;
    } else {
      stage->state = CXE_STAGE_RUNNING;  // the line end comes on the next call
    }
  }
  return stage_finish(available, room, avail - i, o);
}
