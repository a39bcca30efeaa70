// Word wrap of host text and the small filters (CR, NUL, 8-bit, dot-unstuffing).
// Wrap maps each input byte to one output byte (a blank becomes the hard
// line end in place), so input and output are cut at the same offsets.
#include <array>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "inetconv/linestages.h"
#include "inetconv/stages_private.h"

namespace {

enum : unsigned char { WR_COUNT, WR_SOFT, WR_LINE_END };

struct WrapClass {
  std::array<unsigned char, 0xD0> cls{};
  constexpr WrapClass() {
    for (unsigned c : {128, 186, 187, 188, 205, 206, 207}) cls[c] = WR_SOFT;
    for (unsigned c : {180, 181, 183, 185, 189, 192, 193, 195, 199, 200, 202, 203, 204}) cls[c] = WR_LINE_END;
  }
};
constexpr WrapClass WR_CLASS{};

constexpr unsigned char HOST_TAB_FUNCTION = 0xE0;

}  // namespace

QmRc WrapStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
               CxeStage* stage) {
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  const unsigned width = stage->data ? *static_cast<const uint16_t*>(stage->data) : 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  if (width == 0) {
    std::memcpy(dst, src, w.n);
    *available = static_cast<uint16_t>(avail - w.n);
    *room = static_cast<uint16_t>(w.n);
    return 0;
  }
  unsigned i = 0, col = 0;
  unsigned line_start = 0;  // offset after the last line end, in and out alike
  bool blank = false;
  unsigned blank_at = 0;
  while (i < w.n) {
    const unsigned char c = src[i];
    unsigned len = 1;
    bool counts = true;
    if (c >= 0xD0) {
      len = static_cast<unsigned>(HostUnitLen(src + i, w.n - i));
      if (len == 0) {
        // A function cut off by the window waits for the rest; at the end of
        // the input, or when it cannot fit the input buffer at all, what
        // there is goes on as one function.
        const bool never_whole = i == 0 && w.n == avail && w.must_move;
        if (!w.at_end && !never_whole) break;
        len = w.n - i;
      }
      std::memcpy(dst + i, src + i, len);
      if (c == CX_HOST_EXT_CHAR && len == 4) {
        ++col;
      } else if (c == HOST_TAB_FUNCTION) {
        col = (col / 8 + 1) * 8;
        counts = false;
      } else {
        counts = false;
      }
    } else if (c >= 0x80 && WR_CLASS.cls[c] == WR_LINE_END) {
      dst[i] = c;
      i += 1;
      col = 0;
      blank = false;
      line_start = i;
      continue;
    } else if (c == ' ' || (c >= 0x80 && WR_CLASS.cls[c] == WR_SOFT)) {
      dst[i] = ' ';
      ++col;
      blank = true;
      blank_at = i;
    } else {
      dst[i] = c;
      ++col;
    }
    i += len;
    if (counts && col > width && blank) {
      dst[blank_at] = CX_HOST_HARD_EOL;
      // The new line is measured again from its start, as the next call
      // would (a tab function's columns depend on where the line starts).
      i = line_start = blank_at + 1;
      col = 0;
      blank = false;
    }
  }
  // Before the end only whole lines go on; the partial one is wrapped again
  // with more input, unless no more can join it.
  unsigned hand = w.at_end ? i : line_start;
  if (hand == 0 && w.must_move) hand = i;
  return stage_finish(available, room, avail - hand, hand);
}

QmRc StripCrStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                  CxeStage* stage) {
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  const void* lf = std::memchr(src, '\n', w.n);
  unsigned take;
  if (lf)
    take = static_cast<unsigned>(static_cast<const unsigned char*>(lf) - src) + 1;
  else if (w.at_end || w.must_move)
    take = w.n;  // the last line, or a piece of a too-long one
  else
    return 0;
  unsigned o = 0;
  for (unsigned i = 0; i < take; ++i)
    if (src[i] != '\r') dst[o++] = src[i];
  return stage_finish(available, room, avail - take, o);
}

QmRc StripNulStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  const unsigned n = *available < *room ? *available : *room;
  unsigned o = 0;
  if (stage->state != CXE_STAGE_CLOSED) {
    // NULs are rare: the runs between them are copied whole.
    for (unsigned i = 0; i < n;) {
      const void* nul = std::memchr(src + i, 0, n - i);
      const unsigned stop = nul ? static_cast<unsigned>(static_cast<const unsigned char*>(nul) - src) : n;
      std::memcpy(dst + o, src + i, stop - i);
      o += stop - i;
      i = stop + 1;
    }
  }
  return stage_finish(available, room, *available - (stage->state == CXE_STAGE_CLOSED ? 0 : n), o);
}

QmRc SevenBitStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  const unsigned n = stage->state == CXE_STAGE_CLOSED ? 0 : (*available < *room ? *available : *room);
  for (unsigned i = 0; i < n; ++i) dst[i] = src[i] < 0x80 ? src[i] : '?';
  return stage_finish(available, room, *available - n, n);
}

QmRc DotUnstuffStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                     CxeStage* stage) {
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  // Whole lines only, so every call begins at a line start.
  unsigned i = 0, o = 0;
  while (i < w.n) {
    const void* lf = std::memchr(src + i, '\n', w.n - i);
    unsigned end;
    if (lf)
      end = static_cast<unsigned>(static_cast<const unsigned char*>(lf) - src) + 1;
    else if (w.at_end || (w.must_move && i == 0))
      end = w.n;
    else
      break;
    unsigned start = i;
    if (src[i] == '.') {
      const unsigned body = end - i - (lf ? 1 : 0) - (lf && end - i >= 2 && src[end - 2] == '\r' ? 1 : 0);
      if (body == 1 && (lf || w.at_end)) {
        // The end-of-data line: nothing after it belongs to the text.
        *available = 0;
        *room = static_cast<uint16_t>(o);
        stage->state = CXE_STAGE_DRAINED;
        return 0;
      }
      if (end - i >= 2 && src[i + 1] == '.') ++start;
    }
    std::memcpy(dst + o, src + start, end - start);
    o += end - start;
    i = end;
  }
  return stage_finish(available, room, avail - i, o);
}
