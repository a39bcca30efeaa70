// Quoted-printable encoding and decoding stages. Both take runs of bytes
// that need nothing (printable text) a run at a time and treat the rest byte
// by byte; the encoder keeps its line state within one call only, handing on
// whole lines, so a partial line is simply encoded again with more input.
#include <array>
#include <bit>
#include <cstring>

#include "inetconv/b64qp.h"
#include "inetconv/stages_private.h"

namespace {

constexpr unsigned QP_LINE_MAX = 75;  // characters before the "=" of a soft break
constexpr unsigned QP_SLACK = 10;     // room kept free below the output limit
constexpr unsigned QP_BLANK_REACH = 9;
constexpr char QP_HEX[] = "0123456789ABCDEF";

enum : unsigned char { QE_COPY, QE_ENCODE, QE_BLANK, QE_CR, QE_SPECIAL };

struct EncodeClass {
  std::array<unsigned char, 256> cls{};
  constexpr EncodeClass() {
    for (unsigned c = 0; c < 256; ++c) cls[c] = (c >= 33 && c <= 126) ? QE_COPY : QE_ENCODE;
    cls['='] = QE_ENCODE;
    for (unsigned char c : {'!', '"', '#', '$', '\'', '@', '[', '\\', ']', '^', '{', '|', '}', '~'})
      cls[c] = QE_SPECIAL;
    cls[' '] = QE_BLANK;
    cls['\t'] = QE_BLANK;
    cls['\r'] = QE_CR;
  }
};
constexpr EncodeClass QE_CLASS{};

// One call's encoder: positions in the input and output, the current line,
// what is committed (only whole lines are handed on before the end) and the
// last blank copied on this line.
struct QpEnc {
  const unsigned char* in;
  unsigned char* out;
  unsigned i = 0, o = 0;
  unsigned line_start = 0, col = 0;
  unsigned ci = 0, co = 0;
  bool blank = false;
  unsigned bi = 0, bo = 0;
};

void qp_soft_break(QpEnc& e) {
  const unsigned after = e.blank ? e.o - (e.bo + 1) : 0;
  if (e.blank && after >= 1 && after <= QP_BLANK_REACH) {
    // Break right after the blank: the bytes behind it move to the new line.
    const unsigned at = e.bo + 1;
    std::memmove(e.out + at + 3, e.out + at, after);
    e.out[at] = '=';
    e.out[at + 1] = '\r';
    e.out[at + 2] = '\n';
    e.o += 3;
    e.line_start = at + 3;
    e.col = e.o - e.line_start;  // no TAB can follow the last blank
    e.ci = e.bi + 1;
    e.co = e.line_start;
  } else {
    e.out[e.o] = '=';
    e.out[e.o + 1] = '\r';
    e.out[e.o + 2] = '\n';
    e.o += 3;
    e.line_start = e.o;
    e.col = 0;
    e.ci = e.i;
    e.co = e.o;
  }
  e.blank = false;
}

inline void qp_put_encoded(QpEnc& e, unsigned char c) {
  if (e.col + 3 > QP_LINE_MAX) qp_soft_break(e);
  e.out[e.o] = '=';
  e.out[e.o + 1] = static_cast<unsigned char>(QP_HEX[c >> 4]);
  e.out[e.o + 2] = static_cast<unsigned char>(QP_HEX[c & 15]);
  e.o += 3;
  e.col += 3;
  ++e.i;
}

void qp_hard_line_end(QpEnc& e, unsigned consumed) {
  e.out[e.o] = '\r';
  e.out[e.o + 1] = '\n';
  e.o += 2;
  e.i += consumed;
  e.line_start = e.o;
  e.col = 0;
  e.blank = false;
  e.ci = e.i;
  e.co = e.o;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Bit 7 of every byte of w that equals b (and perhaps of bytes above one
// that does; the lowest set bit is always a true match).
inline uint64_t swar_has(uint64_t w, unsigned char b) {
  const uint64_t x = w ^ (0x0101010101010101ull * b);
  return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

// Index in memory order of the first byte a swar_has mask marks.
inline unsigned swar_first(uint64_t hit) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<unsigned>(__builtin_ctzll(hit)) / 8;
  else
    return static_cast<unsigned>(__builtin_clzll(hit)) / 8;
}

// Bit 7 of every byte of w the encoder cannot copy without a look (below 33,
// 127 and up, "="), and perhaps of bytes above one; the lowest is exact.
inline uint64_t qp_encode_attention(uint64_t w) {
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full, ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  const uint64_t low = w & LOW7;
  const uint64_t below = (low - 0x21 * ONES) & HIGH;  // no borrow leaves a byte below 33
  const uint64_t del = (low + ONES) & HIGH;           // 127 (and 255)
  return ((w | below | del) & HIGH) | swar_has(w, '=');
}

// Bit 7 of every byte of w below 14 (CR, LF and other controls) or "=", and
// perhaps of bytes above one; the lowest is exact.
inline uint64_t qp_decode_attention(uint64_t w) {
  constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full, ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  return (((w & LOW7) - 0x0E * ONES) & ~w & HIGH) | swar_has(w, '=');
}

// The encoder's fast path: bytes copied as they are, the blank, bytes always
// encoded, and the rest (TAB, CR).
enum : unsigned char { QF_COPY, QF_SPACE, QF_ENCODE, QF_OTHER };
struct EncodeFast {
  std::array<unsigned char, 256> copy_specials{}, encode_specials{};
  constexpr EncodeFast() {
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned char k = QE_CLASS.cls[c];
      const unsigned char always = k == QE_ENCODE ? QF_ENCODE : QF_OTHER, copy = QF_COPY, enc = QF_ENCODE;
      copy_specials[c] = (k == QE_COPY || k == QE_SPECIAL) ? copy : always;
      encode_specials[c] = k == QE_COPY ? copy : k == QE_SPECIAL ? enc : always;
    }
    copy_specials[' '] = QF_SPACE;
    encode_specials[' '] = QF_SPACE;
  }
};
constexpr EncodeFast QE_FAST{};

// Bytes the decoder copies without a look: everything but blank, TAB, "=".
struct DecodeClass {
  std::array<unsigned char, 256> special{};
  std::array<unsigned char, 256> blank_or_eol{};  // what a blank that is copied must not precede
  std::array<unsigned char, 256> hex{};           // a digit's value, else 0xFF
  constexpr DecodeClass() {
    special[' '] = 1;
    special['\t'] = 1;
    special['='] = 1;
    for (unsigned char c : {' ', '\t', '\r', '\n'}) blank_or_eol[c] = 1;
    for (auto& h : hex) h = 0xFF;
    for (unsigned c = 0; c < 10; ++c) hex['0' + c] = static_cast<unsigned char>(c);
    for (unsigned c = 0; c < 6; ++c) {
      hex['A' + c] = static_cast<unsigned char>(10 + c);
      hex['a' + c] = static_cast<unsigned char>(10 + c);
    }
  }
};
constexpr DecodeClass QD_CLASS{};

}  // namespace

QmRc QpEncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *room = 0;
    return 0;
  }
  const auto* words = static_cast<const QpEncodeWords*>(stage->data);
  const bool specials = words && words->encodeSpecials;
  const bool final_eol = words && words->finalLineEnd;
  const unsigned avail = *available, cap = *room;
  const unsigned n = avail < cap ? avail : cap;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED && n == avail;
  const unsigned limit = cap > QP_SLACK ? cap - QP_SLACK : 0;
  const auto& cls = QE_CLASS.cls;
  QpEnc e{src, dst};
  while (e.i < n && e.o < limit) {
    if (e.col >= QP_LINE_MAX) qp_soft_break(e);
    const unsigned char c = src[e.i];
    unsigned char k = cls[c];
    if (k == QE_SPECIAL) k = specials ? QE_ENCODE : QE_COPY;
    {
      // Plain text, blanks inside the line, bytes that are always encoded
      // and CR LF, up to the line's end or the limit; what needs more
      // thought (a soft break, a blank that may end a line, TAB, lone CR)
      // is left to the cases below.
      const auto& fast = specials ? QE_FAST.encode_specials : QE_FAST.copy_specials;
      const unsigned stop = e.o < limit ? limit : e.o + 1;  // a soft break may pass the limit
      unsigned i = e.i, o = e.o, col = e.col;
      while (col < QP_LINE_MAX && o < stop && i < n) {
        // Eight bytes at a time up to the first one that needs a look; the
        // word is copied whole (the slack below the limit has room for it).
        if (!specials && i + 8 <= n && o + 8 <= cap) {
          uint64_t w;
          std::memcpy(&w, src + i, 8);
          std::memcpy(dst + o, &w, 8);
          const uint64_t hit = qp_encode_attention(w);
          unsigned step = hit ? swar_first(hit) : 8;
          if (step > QP_LINE_MAX - col) step = QP_LINE_MAX - col;
          if (step > stop - o) step = stop - o;
          i += step;
          o += step;
          col += step;
          if (!hit || col >= QP_LINE_MAX || o >= stop) continue;
        }
        const unsigned char b = src[i];
        const unsigned char f = fast[b];
        if (f == QF_COPY) {
          dst[o++] = b;
          ++i;
          ++col;
          continue;
        }
        if (f == QF_SPACE) {
          // A blank that two bytes follow and no CR right after is plain text.
          if (i + 2 >= n || src[i + 1] == '\r') break;
          e.blank = true;
          e.bi = i;
          e.bo = o;
          dst[o++] = b;
          ++i;
          ++col;
          continue;
        }
        if (f == QF_ENCODE) {
          if (col + 3 > QP_LINE_MAX) break;
          dst[o] = '=';
          dst[o + 1] = static_cast<unsigned char>(QP_HEX[b >> 4]);
          dst[o + 2] = static_cast<unsigned char>(QP_HEX[b & 15]);
          o += 3;
          col += 3;
          ++i;
          continue;
        }
        if (b != '\r' || i + 1 >= n || src[i + 1] != '\n') break;
        dst[o] = '\r';
        dst[o + 1] = '\n';
        o += 2;
        i += 2;
        col = 0;
        e.line_start = e.co = o;
        e.ci = i;
        e.blank = false;
      }
      if (i != e.i) {
        e.i = i;
        e.o = o;
        e.col = col;
        continue;
      }
    }
    if (k == QE_BLANK) {
      bool encode;
      if (e.i + 2 < n) {
        encode = src[e.i + 1] == '\r' && src[e.i + 2] == '\n';
      } else if (!ended) {
        break;  // a line end may follow in the next input
      } else {
        // At the end of the text a blank that ends it, or stands before a
        // last CR (written as CR LF), would end a line as well.
        encode = e.i + 1 == n || src[e.i + 1] == '\r';
      }
      if (encode) {
        qp_put_encoded(e, c);
        continue;
      }
      e.blank = true;
      e.bi = e.i;
      e.bo = e.o;
      dst[e.o++] = c;
      ++e.i;
      e.col = c == '\t' ? (e.col / 8 + 1) * 8 : e.col + 1;
      continue;
    }
    if (k == QE_CR) {
      if (e.i + 1 < n) {
        if (src[e.i + 1] == '\n')
          qp_hard_line_end(e, 2);
        else
          qp_put_encoded(e, c);
        continue;
      }
      if (!ended) break;
      qp_hard_line_end(e, 1);
      continue;
    }
    qp_put_encoded(e, c);
  }
  if (ended && e.i == avail) {
    if (final_eol && e.o > e.line_start) {
      if (cap - e.o >= 2) {
        dst[e.o++] = '\r';
        dst[e.o++] = '\n';
      } else {
        // No room for the line end: hand on what is whole and come back.
        e.i = e.ci;
        e.o = e.co;
        stage->state = CXE_STAGE_RUNNING;
      }
    }
  } else {
    e.i = e.ci;
    e.o = e.co;
  }
  return stage_finish(available, room, avail - e.i, e.o);
}

QmRc QpDecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                   CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *room = 0;
    return 0;
  }
  // Output never outgrows the input it came from, so the look-ahead may
  // reach past the room: only what is written is bounded by it.
  const unsigned n = *available, cap = *room;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  unsigned i = 0, o = 0;
  // Blanks and TABs are copied as they come; a line end takes back those
  // that stand right before it. Output below `floor` was not copied from
  // plain input (decoded bytes, line ends) and is never taken back.
  unsigned floor = 0;
  auto drop_trailing_blanks = [&] {
    while (o > floor && is_blank(dst[o - 1])) --o;
  };
  while (i < n && o < cap) {
    // Eight bytes at a time up to the next "=" or control byte; "=XX", a
    // soft line break and a CR LF after no blank are taken on the way.
    while (i + 8 <= n && cap - o >= 8) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      std::memcpy(dst + o, &w, 8);
      const uint64_t hit = qp_decode_attention(w);
      if (!hit) {
        i += 8;
        o += 8;
        continue;
      }
      const unsigned k = swar_first(hit);
      i += k;
      o += k;
      if (i + 2 >= n) break;
      const unsigned char a = src[i], b = src[i + 1];
      if (a == '=') {
        const unsigned hi = QD_CLASS.hex[b], lo = QD_CLASS.hex[src[i + 2]];
        if ((hi | lo) < 16) {
          dst[o++] = static_cast<unsigned char>(hi << 4 | lo);
          i += 3;
          floor = o;
          continue;
        }
        if (b == '\r' && src[i + 2] == '\n') {
          i += 3;  // soft line break
          floor = o;
          continue;
        }
        break;
      }
      if (a != '\r' || b != '\n' || cap - o < 2 || (o > floor && is_blank(dst[o - 1]))) break;
      dst[o] = '\r';
      dst[o + 1] = '\n';
      o += 2;
      i += 2;
      floor = o;
    }
    if (i >= n || o >= cap) break;
    const unsigned char c = src[i];
    if (c == '\r' || c == '\n') {
      drop_trailing_blanks();
      dst[o++] = c;
      ++i;
      floor = o;
      continue;
    }
    if (c != '=') {
      dst[o++] = c;
      ++i;
      continue;
    }
    if (i + 2 >= n) {
      if (!ended) break;
      dst[o++] = c;
      ++i;
      floor = o;
      continue;
    }
    const unsigned hi = QD_CLASS.hex[src[i + 1]], lo = QD_CLASS.hex[src[i + 2]];
    if ((hi | lo) < 16) {
      dst[o++] = static_cast<unsigned char>(hi << 4 | lo);
      i += 3;
      floor = o;
      continue;
    }
    unsigned j = i + 1;
    while (j < n && is_blank(src[j])) ++j;
    if (j == n && !ended) break;
    if (j < n && src[j] == '\r') {
      if (j + 1 == n && !ended) break;
      if (j + 1 < n && src[j + 1] == '\n') {
        i = j + 2;  // soft line break
        floor = o;
        continue;
      }
    }
    dst[o++] = c;
    ++i;
    floor = o;
  }
  // Blanks written last: what follows them in the input decides.
  if (!(ended && i == n)) {
    unsigned j = i;
    while (j < n && is_blank(src[j])) ++j;
    if (j < n && (src[j] == '\r' || src[j] == '\n')) {
      drop_trailing_blanks();  // they end a line: gone, and so are the rest
      i = j;
    } else if (j == n && !ended) {
      const unsigned had = o;
      drop_trailing_blanks();  // a line end may follow in the next input
      i -= had - o;
    }
  }
  return stage_finish(available, room, n - i, o);
}
