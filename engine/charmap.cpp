// Conversions through a loaded character map: the pure cores (bytes in,
// bytes out, with a status that tells done, need-more, full and malformed
// apart), the public calls over them, the stage adapters, and loading.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap_private.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "tolvane_strings.h"

namespace {

// Its 12 bytes are the longest text host_bytes_of answers, so they set the size of that function's
// out array and of the host buffer in charmap_to_host.
constexpr unsigned char TAB_FUNCTION[12] = {0xE0, 0x11, 0x0C, 0, 0, 0, 0, 0, 0, 0x0C, 0x00, 0xE0};
constexpr size_t HOST_VAR_MIN = 4;  // frame of a variable-length function: code, subcode, length

// A linear scan in which the first entry with the code wins. With no match the answer is null,
// which entry_piece turns into an empty piece.
const CxeCharMapEntry* find_entry(const CxeCharMap* map, uint16_t code) {
  for (uint16_t i = 0; i < map->entryCount; ++i)
    if (map->entries[i].hostCode == code) return &map->entries[i];
  return nullptr;
}

// A borrowed view, not a copy: the bytes lie in the map or, for a NUL, in the source text. Length
// 0 means nothing is written for the unit.
struct Piece {
  const unsigned char* bytes = nullptr;
  size_t length = 0;
};

// Values of up to 4 bytes sit inside the value itself, longer ones behind its pointer. The value
// must come in by reference, because a short piece points into it and would dangle if it were a
// local copy.
Piece piece_of(const CxeCharMapValue& v, size_t length) { return {length > 4 ? v.ptr : v.bytes, length}; }

Piece entry_piece(const CxeCharMap* map, uint16_t code) {
  const CxeCharMapEntry* e = find_entry(map, code);
  return e ? piece_of(e->value, e->length) : Piece{};
}

Piece default_piece(const CxeCharMap* map) { return piece_of(map->defaultValue, map->defaultLength); }

// What a host code from a code list or a character of set 0 becomes.
Piece code_piece(const CxeCharMap* map, uint16_t code) {
  // 0xFF in the direct table means the code has no one-byte answer there and its entry must be
  // searched.
  if (code < 128 && map->direct[code] != 0xFF) return {&map->direct[code], 1};
  Piece p = entry_piece(map, code);
  // Only codes below 256 fall back to the default. A larger code without an entry, such as 0x0123,
  // gives an empty piece.
  if (!p.length && code < 256) p = default_piece(map);
  return p;
}

// All or nothing: a piece that does not fit leaves dst and written untouched, so a multi-byte
// value is not split between two output buffers.
bool emit(CharMapIo* io, const unsigned char* bytes, size_t n) {
  if (io->written + n > io->room) return false;
  if (n) std::memcpy(io->dst + io->written, bytes, n);
  io->written += n;
  return true;
}

// The host text of one native byte (an empty piece for "nothing").
size_t host_bytes_of(const CxeCharMap* map, unsigned char b, unsigned char (&out)[12]) {
  const uint16_t c = map->reverse[b];
  const uint8_t hi = static_cast<uint8_t>(c >> 8), lo = static_cast<uint8_t>(c);
  if (c == CXE_CHARMAP_DEFAULT) return 0;
  // High byte 0x80 marks a host character that stands alone as its low byte: 0x8084 becomes the
  // single byte 0x84, the reverse of the 0x8000 | a lookup in charmap_to_native.
  if (c < 256 || hi == 0x80) {
    out[0] = lo;
    return 1;
  }
  if (hi == 0xE0) {
    std::memcpy(out, TAB_FUNCTION, sizeof TAB_FUNCTION);
    return sizeof TAB_FUNCTION;
  }
  if (hi == 0xF2 || hi == 0xF3) {
    out[0] = hi;
    out[1] = lo;
    out[2] = hi;
    return 3;
  }
  // The low byte goes first: 0x0123 is framed as 0x23, 0x01 between two extended-character codes.
  // charmap_to_native puts it together again from p[2] and p[1].
  out[0] = CX_HOST_EXT_CHAR;
  out[1] = lo;
  out[2] = hi;
  out[3] = CX_HOST_EXT_CHAR;
  return 4;
}

// The public calls reserve one byte of the room for the NUL they write.
void terminate(unsigned char* out, uint16_t room, size_t written) {
  // Needs written to be below room, which holds because the conversion ran with
  // room_for_text(room).
  if (room) out[written] = 0;
}

// The test for 0 keeps the subtraction from wrapping to a huge room. A room of 1 also gives 0,
// leaving space for the NUL alone.
size_t room_for_text(uint16_t room) { return room ? room - 1u : 0u; }

// The map belongs to the state, so a stage's closing call has nothing to release.
const CxeCharMap* stage_map(const CxeStage* stage) { return static_cast<const CxeCharMap*>(stage->data); }

// The error callback of charmap_parse_files, with the context passed through arg. Each branch
// hands over its arguments in the order the text's positional directives number them, so a changed
// text needs its branch changed too.
void log_file_error(void* arg, uint16_t entry, const char* file, uint32_t line) {
  auto* ctx = static_cast<CxeCtx*>(arg);
  const char* text = ctx && ctx->state ? cxe_string(ctx->state->strings, entry) : "";
  if (entry == CHARMAP_ERR_NOT_OPENED)
    (void)CxeLogMsg(ctx, 3, text, file);  // the log has nowhere better to report
  else if (entry == CHARMAP_MORE_BAD_LINES)
    (void)CxeLogMsg(ctx, 3, text, line, file);
  else
    (void)CxeLogMsg(ctx, 3, text, file, line);
}

}  // namespace

// Takes whole units only: used moves on after a unit's output has been written. On NeedMore, Full
// or Malformed it therefore points at the start of the unfinished unit, and a caller can go on
// from there.
CharMapStatus charmap_to_native(const CxeCharMap* map, CharMapIo* io, bool stop_at_nul) {
  while (io->used < io->length) {
    const unsigned char* p = io->src + io->used;
    const size_t rest = io->length - io->used;
    const unsigned char a = p[0];
    size_t unit = 1;
    Piece out;
    if (a == 0) {
      // The NUL is left unread, so used counts just the text before it.
      if (stop_at_nul) return CharMapStatus::Done;
      out = {p, 1};
    } else if (a < 0x80) {
      out = code_piece(map, a);
    } else if (a < 0xD0) {
      // No default here: a byte such as 0x84 without an entry for 0x8084 is consumed and writes
      // nothing.
      out = entry_piece(map, static_cast<uint16_t>(0x8000 | a));
    } else if (a < 0xF0) {
      if (rest < HOST_VAR_MIN) return CharMapStatus::NeedMore;
      // Low byte first, and the length covers the whole frame: 0x0C, 0x00 is 12 bytes, counted
      // from the function code itself.
      unit = static_cast<size_t>(p[2] | (p[3] << 8));
      // A length inside the frame would never advance: the text is broken.
      if (unit < HOST_VAR_MIN) return CharMapStatus::Malformed;
      if (unit > rest) return CharMapStatus::NeedMore;
      // Other variable-length functions leave the piece empty, so they are stepped over whole and
      // drop out of the native text.
      if (a == 0xE0) out = entry_piece(map, CXE_CHARMAP_TAB);
    } else {
      unit = cx_host_fixed_len[a - 0xF0];
      if (unit > rest) return CharMapStatus::NeedMore;
      if (p[unit - 1] != a) {
        unit = 1;  // no closing code: the host's walker steps over the byte alone
      } else if (a == CX_HOST_EXT_CHAR) {
        out = entry_piece(map, static_cast<uint16_t>((p[2] << 8) | p[1]));
        // An unknown extended character still shows as the default, unlike an unknown 0xF2 or 0xF3
        // function, which disappears.
        if (!out.length) out = default_piece(map);
      } else if (a == 0xF2 || a == 0xF3) {
        out = entry_piece(map, static_cast<uint16_t>((a << 8) | p[1]));
      }
    }
    if (!emit(io, out.bytes, out.length)) return CharMapStatus::Full;
    io->used += unit;
  }
  return CharMapStatus::Done;
}

CharMapStatus charmap_to_host(const CxeCharMap* map, CharMapIo* io, bool stop_at_nul) {
  while (io->used < io->length) {
    // Most native bytes are one host byte: a run of them is written in place,
    // no piece built.
    {
      // Kept in locals because a write through an unsigned char pointer may alias the fields of
      // io, which would force them to be reloaded for each byte.
      const unsigned char* src = io->src;
      unsigned char* dst = io->dst;
      size_t used = io->used, written = io->written;
      const size_t length = io->length, room = io->room;
      for (; used < length && written < room; ++used) {
        const unsigned char b = src[used];
        const uint16_t c = map->reverse[b];
        if (b == 0 || c == CXE_CHARMAP_DEFAULT || (c >= 256 && (c >> 8) != 0x80)) break;
        dst[written++] = static_cast<unsigned char>(c);
      }
      // Must be stored back before the single-byte path below, which reads and advances io itself.
      io->used = used;
      io->written = written;
      if (used == length) break;
    }
    // Reached for a byte that needs more than a plain copy, or when the room is full. In a full
    // room a byte that maps to nothing is still consumed, since emit accepts 0 bytes.
    const unsigned char b = io->src[io->used];
    unsigned char host[12];
    size_t n;
    if (b == 0) {
      if (stop_at_nul) return CharMapStatus::Done;
      host[0] = 0;
      n = 1;
    } else {
      n = host_bytes_of(map, b, host);
    }
    if (!emit(io, host, n)) return CharMapStatus::Full;
    ++io->used;
  }
  return CharMapStatus::Done;
}

QmRc CxeCharMapLoad(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_name,
                    const char* native_to_host_name) {
  const char* dir = ctx && ctx->state ? ctx->state->paths.charsDir : nullptr;
  if (!dir || !dir[0]) {
    const char* text = ctx && ctx->state ? cxe_string(ctx->state->strings, STR_NO_DIRECTORY) : "";
    (void)CxeLogMsg(ctx, 4, text);  // the log has nowhere better to report
    return CXE_OUT_OF_MEMORY;
  }
  char to_native[QMIO_PATH_MAX], to_host[QMIO_PATH_MAX];
  // A nonzero answer means the path could not be built; the second path is not tried after the
  // first fails.
  if (QmioPathModify(to_native, dir, nullptr, host_to_native_name) ||
      QmioPathModify(to_host, dir, nullptr, native_to_host_name)) {
    log_file_error(ctx, CHARMAP_ERR_NOT_OPENED, host_to_native_name, 0);
    return CXE_FILE_ERROR;
  }
  return CxeCharMapParse(ctx, map, to_native, to_host);
}

QmRc CxeCharMapParse(CxeCtx* ctx, CxeCharMap* map, const char* host_to_native_path,
                     const char* native_to_host_path) {
  return charmap_parse_files(map, host_to_native_path, native_to_host_path, log_file_error, ctx);
}

QmRc CxeCharMapFree(CxeCharMap* map) {
  if (!map) return 0;
  _QmmmFree(map->entries);
  _QmmmFree(map->valueBlock);
  // The struct itself stays the caller's. Cleared, its null entries make the conversions to native
  // answer an error instead of reading freed memory.
  std::memset(map, 0, sizeof *map);
  return 0;
}

QmRc CxeCharMapNativeToHost(const CxeCharMap* map, unsigned char native, unsigned char* out, uint16_t* room) {
  uint16_t length = 1;
  return CxeCharMapNativeTextToHost(map, &native, &length, out, room);
}

// Both counts go in and out: length comes in as the bytes offered and leaves as the bytes used,
// room comes in as the capacity with the NUL and leaves as the bytes written without it.
QmRc CxeCharMapNativeTextToHost(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                unsigned char* out, uint16_t* room) {
  CharMapIo io{text, *length, out, room_for_text(*room)};
  (void)charmap_to_host(map, &io, true);  // every status is "stopped here"
  // Must run before room is overwritten, as it needs the capacity and not the count.
  terminate(out, *room, io.written);
  *length = static_cast<uint16_t>(io.used);
  *room = static_cast<uint16_t>(io.written);
  return 0;
}

QmRc CxeCharMapHostToNative(const CxeCharMap* map, const unsigned char* text, uint16_t* length, unsigned char* out,
                            uint16_t* room) {
  if (!map || !map->entries) return CXE_OUT_OF_MEMORY;
  CharMapIo io{text, *length, out, room_for_text(*room)};
  const CharMapStatus st = charmap_to_native(map, &io, true);
  terminate(out, *room, io.written);
  *length = static_cast<uint16_t>(io.used);
  *room = static_cast<uint16_t>(io.written);
  // Text and counts up to the broken unit are valid even with the error. A function cut off by the
  // end of the text answers 0 and shows only as a length smaller than the one offered.
  return st == CharMapStatus::Malformed ? CXE_ARGUMENT_ERROR : 0;
}

QmRc CxeCharMapCodesToNative(const CxeCharMap* map, const uint16_t* codes, uint16_t* size, unsigned char* out,
                             uint16_t* room) {
  if (!map || !map->entries) return CXE_OUT_OF_MEMORY;
  // The size is in bytes, and an odd last byte is ignored: 5 gives 2 codes.
  const size_t count = *size / sizeof(uint16_t);
  CharMapIo io{nullptr, 0, out, room_for_text(*room)};
  size_t i = 0;
  for (; i < count && codes[i] != 0; ++i) {
    const Piece p = code_piece(map, codes[i]);
    // Leaves i at the code that did not fit, so the size answered covers only codes fully
    // converted.
    if (!emit(&io, p.bytes, p.length)) break;
  }
  terminate(out, *room, io.written);
  *size = static_cast<uint16_t>(i * sizeof(uint16_t));
  *room = static_cast<uint16_t>(io.written);
  return 0;
}

QmRc CxeCharMapNativeToHostWide(const CxeCharMap* map, const unsigned char* text, uint16_t* length,
                                unsigned char* out, uint16_t* room) {
  // Host 16-bit text is at most twice its 8-bit form: half the room in 8-bit
  // text always fits.
  uint16_t work_room = static_cast<uint16_t>(*room / 2);
  // At least one byte is allocated, so that there is space for the NUL when the room is 0 or 1.
  auto* work = static_cast<unsigned char*>(_QmmmAlloc(work_room ? work_room : 1));
  if (!work) return QM_NO_MEMORY;
  QmRc rc = CxeCharMapNativeTextToHost(map, text, length, work, &work_room);
  // With a work room of 0 the call above wrote no NUL, and QmS6toWS6 would read an unset byte.
  if (!work_room) work[0] = 0;
  const uint16_t bytes = QmS6toWS6(work, reinterpret_cast<uint16_t*>(out), *room);
  _QmmmFree(work);
  *room = static_cast<uint16_t>(bytes + 2);
  return rc;
}

// Unlike in the public calls, available leaves as the bytes not yet used, a NUL is converted like
// other data, and no room is kept for a closing NUL.
QmRc CxeCharMapToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                             CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *available = 0;
    *room = 0;
    return 0;
  }
  const CxeCharMap* map = stage_map(stage);
  if (!map || !map->entries) return CXE_PARM_ERROR;
  CharMapIo io{src, *available, dst, *room};
  const CharMapStatus st = charmap_to_native(map, &io, false);
  *available = static_cast<uint16_t>(io.length - io.used);
  *room = static_cast<uint16_t>(io.written);
  if (st == CharMapStatus::Malformed) return CXE_ARGUMENT_ERROR;
  // A function still open when no more input will come is cut off.
  if (st == CharMapStatus::NeedMore && stage->state == CXE_STAGE_INPUT_ENDED) return CXE_ARGUMENT_ERROR;
  // A unit cut off while more input may come is no error: its bytes stay counted in available, to
  // be offered again with what follows.
  return 0;
}

QmRc CxeCharMapToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage) {
  if (stage->state == CXE_STAGE_CLOSED) {
    *available = 0;
    *room = 0;
    return 0;
  }
  const CxeCharMap* map = stage_map(stage);
  // The entries are not tested here, because charmap_to_host works from the reverse table alone.
  if (!map) return CXE_PARM_ERROR;
  CharMapIo io{src, *available, dst, *room};
  (void)charmap_to_host(map, &io, false);  // full or done: the pump offers the rest again
  *available = static_cast<uint16_t>(io.length - io.used);
  *room = static_cast<uint16_t>(io.written);
  return 0;
}
