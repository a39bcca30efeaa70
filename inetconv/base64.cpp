// Base64 encoding and decoding stages. The encoder works a line (57 input
// bytes) at a time through a 12-bit pair table; the decoder takes whole
// groups of four alphabet bytes at a time and falls back to byte by byte for
// white space, padding, errors and the tail.
#include <array>
#include <bit>
#include <cstring>

#include "engine/result.h"
#include "inetconv/b64qp.h"
#include "inetconv/stages_private.h"

namespace {

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned B64_LINE_IN = 57;    // input bytes of one full line
constexpr unsigned B64_LINE_OUT = 76;   // its characters
constexpr unsigned char B64_WS = 0x40;  // class: skipped
constexpr unsigned char B64_PAD = 0x41;
constexpr unsigned char B64_BAD = 0xFF;

// Two alphabet characters for every 12-bit value.
struct PairTable {
  std::array<uint16_t, 4096> pair{};
  constexpr PairTable() {
    for (unsigned v = 0; v < 4096; ++v) {
      const auto hi = static_cast<unsigned char>(B64_ALPHABET[v >> 6]);
      const auto lo = static_cast<unsigned char>(B64_ALPHABET[v & 63]);
      // Stored in memory order, so one 16-bit store writes both.
      if constexpr (std::endian::native == std::endian::little)
        pair[v] = static_cast<uint16_t>(hi | (lo << 8));
      else
        pair[v] = static_cast<uint16_t>((hi << 8) | lo);
    }
  }
};
constexpr PairTable B64_PAIRS{};

// The class of every byte: 0-63 a value, B64_WS, B64_PAD or B64_BAD. The
// upper half is invalid; only the lower 128 entries carry meaning.
struct ClassTable {
  std::array<unsigned char, 256> cls{};
  constexpr ClassTable() {
    for (auto& c : cls) c = B64_BAD;
    for (unsigned i = 0; i < 64; ++i)
      cls[static_cast<unsigned char>(B64_ALPHABET[i])] = static_cast<unsigned char>(i);
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) cls[c] = B64_WS;
    cls['='] = B64_PAD;
  }
};
constexpr ClassTable B64_CLASS{};

// The value of every byte shifted into place for each of the four positions
// of a group; any byte that is not a value sets bit 24.
struct ShiftedTables {
  std::array<uint32_t, 256> d[4]{};
  constexpr ShiftedTables() {
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned k = B64_CLASS.cls[c];
      for (unsigned pos = 0; pos < 4; ++pos) d[pos][c] = k < 64 ? k << (18 - 6 * pos) : 0x01000000u;
    }
  }
};

constexpr ShiftedTables B64_SHIFTED{};

inline void put_pair(unsigned char* out, unsigned v) {
  const uint16_t p = B64_PAIRS.pair[v];
  std::memcpy(out, &p, 2);
}

// Encodes n (1..57) bytes as one line; answers the characters written.
unsigned b64_encode_line(const unsigned char* in, unsigned n, unsigned char* out) {
  unsigned char* o = out;
  unsigned i = 0;
  // Six bytes a step: one 8-byte load gives four 12-bit indices.
  for (; i + 8 <= n; i += 6) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    w >>= 16;
    put_pair(o, static_cast<unsigned>(w >> 36) & 0xFFF);
    put_pair(o + 2, static_cast<unsigned>(w >> 24) & 0xFFF);
    put_pair(o + 4, static_cast<unsigned>(w >> 12) & 0xFFF);
    put_pair(o + 6, static_cast<unsigned>(w) & 0xFFF);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xFFF);
    o += 4;
  }
  if (n - i == 1) {
    const unsigned v = in[i] << 16;
    put_pair(o, v >> 12);
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (n - i == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    put_pair(o, v >> 12);
    o[2] = static_cast<unsigned char>(B64_ALPHABET[(v >> 6) & 63]);
    o[3] = '=';
    o += 4;
  }
  return static_cast<unsigned>(o - out);
}

}  // namespace

QmRc Base64EncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *room = 0;
    return 0;
  }
  const bool breaks = stage->data && *static_cast<const uint16_t*>(stage->data) != 0;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  const unsigned eol = breaks ? 2 : 0;
  unsigned in = 0, out = 0;
  const unsigned avail = *available, cap = *room;
  for (;;) {
    unsigned take = avail - in;
    if (take == 0) break;
    if (take > B64_LINE_IN)
      take = B64_LINE_IN;
    else if (take < B64_LINE_IN && !ended)
      break;  // wait for a whole line
    // The line's characters and its line end must fit what is left.
    const unsigned need = (take + 2) / 3 * 4 + eol;
    if (cap - out < need) break;
    out += b64_encode_line(src + in, take, dst + out);
    if (breaks) {
      dst[out++] = '\r';
      dst[out++] = '\n';
    }
    in += take;
  }
  return stage_finish(available, room, avail - in, out);
}

QmRc Base64DecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *room = 0;
    return 0;
  }
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  const unsigned avail = *available, cap = *room;
  const auto& cls = B64_CLASS.cls;
  unsigned i = 0, out = 0;
  unsigned group_start = 0;  // input offset where the open group began
  unsigned values = 0;       // values in the open group
  unsigned acc = 0;
  bool bad = false;
  while (i < avail) {
    // Whole groups of four alphabet bytes at a group start: the common case.
    if (values == 0) {
      const auto& d = B64_SHIFTED.d;
      for (;;) {
        // Two groups a step, their six bytes written with one 8-byte store.
        while (i + 8 <= avail && cap - out >= 8) {
          // One load for the eight characters, taken apart in registers.
          uint64_t w;
          std::memcpy(&w, src + i, 8);
          if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
          const uint32_t v =
              d[0][w & 0xFF] | d[1][(w >> 8) & 0xFF] | d[2][(w >> 16) & 0xFF] | d[3][(w >> 24) & 0xFF];
          const uint32_t u =
              d[0][(w >> 32) & 0xFF] | d[1][(w >> 40) & 0xFF] | d[2][(w >> 48) & 0xFF] | d[3][w >> 56];
          if ((v | u) >> 24) break;
          uint64_t bytes = static_cast<uint64_t>(v) << 40 | static_cast<uint64_t>(u) << 16;
          if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
          std::memcpy(dst + out, &bytes, 8);
          out += 6;
          i += 8;
        }
        while (i + 4 <= avail && cap - out >= 3) {
          const uint32_t v = d[0][src[i]] | d[1][src[i + 1]] | d[2][src[i + 2]] | d[3][src[i + 3]];
          if (v >> 24) break;
          dst[out] = static_cast<unsigned char>(v >> 16);
          dst[out + 1] = static_cast<unsigned char>(v >> 8);
          dst[out + 2] = static_cast<unsigned char>(v);
          out += 3;
          i += 4;
        }
        // The line end between two lines: skipped here, not byte by byte.
        if (i + 2 > avail || src[i] != '\r' || src[i + 1] != '\n') break;
        i += 2;
      }
      group_start = i;
      if (i >= avail) break;
    }
    const unsigned k = cls[src[i]];
    if (k < 64) {
      if (values == 3 && cap - out < 3) break;  // the group's bytes do not fit
      acc = (acc << 6) | k;
      ++i;
      if (++values == 4) {
        dst[out] = static_cast<unsigned char>(acc >> 16);
        dst[out + 1] = static_cast<unsigned char>(acc >> 8);
        dst[out + 2] = static_cast<unsigned char>(acc);
        out += 3;
        values = 0;
        acc = 0;
        group_start = i;
      }
      continue;
    }
    if (k == B64_WS) {
      ++i;
      if (values == 0) group_start = i;
      continue;
    }
    if (k == B64_PAD) {
      if (values == 0) {
        ++i;
        group_start = i;
        continue;
      }
      if (values == 1) {
        bad = true;
        break;
      }
      const unsigned n = values - 1;
      if (cap - out < n) break;
      acc <<= 6 * (4 - values);
      dst[out] = static_cast<unsigned char>(acc >> 16);
      if (n == 2) dst[out + 1] = static_cast<unsigned char>(acc >> 8);
      out += n;
      ++i;
      values = 0;
      acc = 0;
      group_start = i;
      continue;
    }
    bad = true;
    break;
  }
  // Input that ended inside a group can never be completed.
  if (!bad && ended && values && i == avail) bad = true;
  *available = static_cast<uint16_t>(avail - group_start);
  *room = static_cast<uint16_t>(out);
  if (bad && out == 0) return CX_ATTACHMENT_CONVERT_ERROR;
  // With output in hand the error waits for the next call, so what was
  // decoded before it reaches the next stage (the pump drops the output of
  // a call that fails).
  return 0;
}
