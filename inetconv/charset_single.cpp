// Single-byte charsets to and from host text, and the host-text helpers.
#include "inetconv/charset_single.h"

#include <bit>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "engine/stages.h"
#include "inetconv/charset_single_private.h"

namespace {

uint16_t sb_mask_of(CharsetId id) {
  switch (id) {
    case CHARSET_US_ASCII:
      return 0x200;
    case CHARSET_KOI8_R:
      return 0x010;
    default:
      return id <= CHARSET_ISO_8859_9 ? static_cast<uint16_t>(1u << (id - 1)) : 0;
  }
}

// Writes one host character value: its byte for set 0, else the 4-byte
// sequence. False (nothing written) when it does not fit.
bool put_host_char(uint16_t value, unsigned char* out, uint16_t room, uint16_t* pos) {
  if ((value >> 8) == 0) {
    if (*pos + 1 > room) return false;
    out[(*pos)++] = static_cast<unsigned char>(value);
    return true;
  }
  if (*pos + HOST_CHAR_SEQ_LEN > room) return false;
  out[(*pos)++] = HOST_CHAR_SEQ;
  out[(*pos)++] = static_cast<unsigned char>(value & 0xFF);
  out[(*pos)++] = static_cast<unsigned char>(value >> 8);
  out[(*pos)++] = HOST_CHAR_SEQ;
  return true;
}

// The high bit of each of the eight bytes (in memory order from the low
// end) that is not 0x20-0x7F. A carry out of such a byte can reach only the
// bytes after it, so the lowest bit set marks the first of them exactly.
static_assert(std::endian::native == std::endian::little, "bytes in memory order from the low end");
uint64_t sb_not_printable_ascii(uint64_t w) {
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  return (w | ~(w + 0x6060606060606060ull)) & HIGH;
}

// As sb_not_printable_ascii, for the bytes that are not 0x01-0x7F.
uint64_t sb_not_ascii_nonzero(uint64_t w) {
  constexpr uint64_t HIGH = 0x8080808080808080ull;
  return (w | ~(w + 0x7F7F7F7F7F7F7F7Full)) & HIGH;
}

unsigned char listed_byte(const SbOutListed* list, size_t n, unsigned character, CharsetId id) {
  for (size_t i = 0; i < n; ++i) {
    if (list[i].character != character) continue;
    // KOI8-R shares ISO-8859-5's mask bit but not its bytes.
    if (id == CHARSET_KOI8_R) return list[i].koi8r ? list[i].koi8r : '*';
    return (list[i].mask & sb_mask_of(id)) ? list[i].byte : '*';
  }
  return '*';
}

}  // namespace

const char* host_function_text(unsigned char function, bool soft_breaks_as_blanks, uint16_t* length_r) {
  *length_r = 1;
  switch (function) {
    case 128:
    case 129:
      return " ";
    case 130:
    case 131:
    case 132:
    case 133:
      return "-";
    case 180:
    case 181:
    case 183:
    case 185:
    case 186:
    case 187:
    case 188:
    case 205:
    case 206:
    case 207:
      if (soft_breaks_as_blanks) return " ";
      *length_r = 2;
      return "\r\n";
    case 203:
    case 204:
      *length_r = 2;
      return "\r\n";
    case 189:
    case 192:
    case 193:
    case 195:
    case 199:
    case 200:
    case 202:
      return "\f";
    default:
      return nullptr;  // other one-byte functions carry nothing for a charset
  }
}

void sb_map_init(SingleByteMap* map) {
  switch (map->id) {
    case CHARSET_ISO_8859_1:
      map->table = sb_in_iso8859_1;
      break;
    case CHARSET_ISO_8859_2:
      map->table = sb_in_iso8859_2;
      break;
    case CHARSET_ISO_8859_3:
      map->table = sb_in_iso8859_3;
      break;
    case CHARSET_ISO_8859_4:
      map->table = sb_in_iso8859_4;
      break;
    case CHARSET_ISO_8859_5:
      map->table = sb_in_iso8859_5;
      break;
    case CHARSET_ISO_8859_6:
      map->table = sb_in_iso8859_6;
      break;
    case CHARSET_ISO_8859_7:
      map->table = sb_in_iso8859_7;
      break;
    case CHARSET_ISO_8859_8:
      map->table = sb_in_iso8859_8;
      break;
    case CHARSET_ISO_8859_9:
      map->table = sb_in_iso8859_9;
      break;
    case CHARSET_KOI8_R:
      map->table = sb_in_koi8_r;
      break;
    case CHARSET_WINDOWS_1251:
      map->table = sb_in_cp1251;
      break;
    default:
      map->table = nullptr;
      break;
  }
}

uint16_t SingleByteLookup(const SingleByteMap* map, unsigned char byte) {
  switch (map->id) {
    case CHARSET_ISO_8859_6:
      if (byte >= 0xC2 && byte <= 0xF2) return map->table ? map->table[byte - 0xC1] : 0;
      switch (byte) {
        case 0xA0:
          return 0x0020;
        case 0xA4:
          return host_char(4, 0x18);
        case 0xAC:
          return host_char(13, 0x26);
        case 0xAD:
          return host_char(1, 0x04);
        case 0xBB:
          return host_char(13, 0x27);
        case 0xBF:
          return host_char(13, 0x28);
        default:
          return 0;
      }
    case CHARSET_ISO_8859_8:
      if (!map->table) return 0;
      if (byte >= 0xA0 && byte <= 0xBE) return map->table[byte - 0xA0];
      if (byte >= 0xDF && byte <= 0xFA) return map->table[31 + byte - 0xDF];
      return 0;
    case CHARSET_KOI8_R:
    case CHARSET_WINDOWS_1251:
      return (map->table && byte >= 0x80) ? map->table[byte - 0x80] : 0;
    default:
      return (map->table && byte >= 0xA0) ? map->table[byte - 0xA0] : 0;
  }
}

namespace {

// What each of the 256 bytes of a charset becomes in host text, so that
// conversion is one look-up a byte.
struct SbUnits {
  uint8_t length[256];  // 0 dropped, 1 or 4 bytes of unit[], or SB_UNIT_TAB
  unsigned char unit[256][4];
};
constexpr uint8_t SB_UNIT_TAB = 12;
// Ids 0-11, then the units of a map without a table.
constexpr int SB_UNIT_SETS = CHARSET_WINDOWS_1251 + 2;

void sb_units_fill(const SingleByteMap* map, SbUnits* u) {
  // KOI8-R and Windows-1251 have characters at 0x80-0x9F; the ISO-8859
  // parts have only control codes there.
  const bool upper_c1 = map->table && (map->id == CHARSET_KOI8_R || map->id == CHARSET_WINDOWS_1251);
  for (unsigned b = 0; b < 256; ++b) {
    unsigned char* unit = u->unit[b];
    std::memset(unit, 0, sizeof u->unit[b]);
    u->length[b] = 1;
    if (b >= 0x20 && b < 0x80) {
      unit[0] = static_cast<unsigned char>(b);
    } else if (b >= 0x80) {
      uint16_t value =
          map->table && (b >= 0xA0 || upper_c1) ? SingleByteLookup(map, static_cast<unsigned char>(b)) : 0;
      if (value == 0) value = '*';
      uint16_t len = 0;
      (void)put_host_char(value, unit, HOST_CHAR_SEQ_LEN, &len);  // always fits
      u->length[b] = static_cast<uint8_t>(len);
    } else if (b == '\t') {
      u->length[b] = SB_UNIT_TAB;
    } else if (b == '\n' || b == '\f') {
      unit[0] = b == '\n' ? HOST_HARD_RETURN : HOST_PAGE_END_SINGLE;
    } else {
      u->length[b] = 0;  // other control bytes, CR among them, are dropped
    }
  }
}

// Built once from the tables, then only read.
struct SbUnitTables {
  SbUnits sets[SB_UNIT_SETS];
  SbUnitTables() {
    for (int id = 0; id < SB_UNIT_SETS; ++id) {
      SingleByteMap map{static_cast<CharsetId>(id), nullptr};
      if (id < SB_UNIT_SETS - 1) sb_map_init(&map);
      sb_units_fill(&map, &sets[id]);
    }
  }
};

const SbUnits& sb_units(const SingleByteMap* map) {
  static const SbUnitTables tables;
  const bool tabled = map->table && static_cast<unsigned>(map->id) < SB_UNIT_SETS - 1;
  return tables.sets[tabled ? map->id : SB_UNIT_SETS - 1];
}

}  // namespace

QmRc SingleByteToHost(const SingleByteMap* map, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                      uint16_t* room) {
  const uint16_t n = *count;
  const uint16_t cap = *room;
  const SbUnits& units = sb_units(map);
  uint16_t i = 0, o = 0;
  while (i < n) {
    // With room to spare: a run of printable ASCII eight bytes at a time,
    // else each byte stored as its whole unit (4 bytes) and kept for its
    // length, without a branch on what it is. The tab function and the
    // edges come below.
    while (n - i >= 8 && cap - o >= 8) {
      uint64_t w;
      std::memcpy(&w, bytes + i, 8);
      if (sb_not_printable_ascii(w) != 0) break;
      std::memcpy(out + o, &w, 8);
      i = static_cast<uint16_t>(i + 8);
      o = static_cast<uint16_t>(o + 8);
    }
    uint16_t left = static_cast<uint16_t>(n - i);
    while (left && cap - o >= HOST_CHAR_SEQ_LEN) {
      const uint8_t len = units.length[bytes[i]];
      if (len > HOST_CHAR_SEQ_LEN) break;
      std::memcpy(out + o, units.unit[bytes[i]], HOST_CHAR_SEQ_LEN);
      o = static_cast<uint16_t>(o + len);
      ++i;
      --left;
      if ((left & 15) == 0) break;  // now and then, a look for a run of ASCII
    }
    if (i >= n) break;
    const unsigned char b = bytes[i];
    const uint8_t len = units.length[b];
    if (len == HOST_CHAR_SEQ_LEN) {
      if (o + HOST_CHAR_SEQ_LEN > cap) break;
      std::memcpy(out + o, units.unit[b], HOST_CHAR_SEQ_LEN);
      o = static_cast<uint16_t>(o + HOST_CHAR_SEQ_LEN);
      ++i;
      continue;
    }
    if (len == 1) {
      if (o >= cap) break;
      out[o++] = units.unit[b][0];
    } else if (len == SB_UNIT_TAB) {
      if (o + sizeof HOST_TAB_FUNCTION > cap) break;
      std::memcpy(out + o, HOST_TAB_FUNCTION, sizeof HOST_TAB_FUNCTION);
      o = static_cast<uint16_t>(o + sizeof HOST_TAB_FUNCTION);
    }
    ++i;
  }
  *count = i;
  *room = o;
  return 0;
}

namespace {

// The body of HostCharToSingleByte, kept in this file so that the writer
// loop below inlines it.
inline unsigned char sb_out_byte(CharsetId id, uint16_t host) {
  const unsigned set = host >> 8;
  const unsigned c = host & 0xFF;
  if (id >= CHARSET_WINDOWS_1251 || set == 0 || set > 13) return '*';
  switch (set) {
    case 1:
      if (c >= 242 || id == CHARSET_KOI8_R) return '*';
      return (sb_out_set1[c].mask & sb_mask_of(id)) ? sb_out_set1[c].byte : '*';
    case 4:
      return listed_byte(sb_out_set4, std::size(sb_out_set4), c, id);
    case 6:
      if (c == 8 && id == CHARSET_ISO_8859_8) return 186;
      return listed_byte(sb_out_set6, std::size(sb_out_set6), c, id);
    case 8:
      if (id != CHARSET_ISO_8859_7) return '*';
      if (c < 70) return sb_out_set8[c] ? sb_out_set8[c] : '*';
      switch (c) {
        case 83:
          return 180;
        case 84:
          return 168;
        case 85:
          return 181;
        case 162:
          return 192;
        case 183:
          return 224;
        default:
          return '*';
      }
    case 9:
      if (id != CHARSET_ISO_8859_8 || c >= 27) return '*';
      return sb_out_set9[c] ? sb_out_set9[c] : '*';
    case 10: {
      if (c >= 136 || (id != CHARSET_ISO_8859_5 && id != CHARSET_KOI8_R)) return '*';
      const uint8_t b = sb_out_set10[id == CHARSET_KOI8_R ? 1 : 0][c];
      return b ? b : '*';
    }
    case 13:
      if (id != CHARSET_ISO_8859_6) return '*';
      for (const SbOutPair& p : sb_out_set13) {
        if (p.character == c) return p.byte;
      }
      return '*';
    default:
      return '*';
  }
}

}  // namespace

unsigned char HostCharToSingleByte(CharsetId id, uint16_t host) { return sb_out_byte(id, host); }

namespace {

// The byte of every host character (set << 8 | character) in one charset,
// built on first use and only read after.
struct SbOutTable {
  uint8_t byte[65536];
  explicit SbOutTable(CharsetId id) {
    for (unsigned h = 0; h < 65536; ++h) byte[h] = sb_out_byte(id, static_cast<uint16_t>(h));
  }
};

template <CharsetId Id>
const uint8_t* sb_out_table_of() {
  static const SbOutTable t(Id);
  return t.byte;
}

// The table of a single-byte charset (ids 0-10), else null: Windows-1251
// is never written.
const uint8_t* sb_out_table(CharsetId id) {
  switch (id) {
    case CHARSET_US_ASCII:
      return sb_out_table_of<CHARSET_US_ASCII>();
    case CHARSET_ISO_8859_1:
      return sb_out_table_of<CHARSET_ISO_8859_1>();
    case CHARSET_ISO_8859_2:
      return sb_out_table_of<CHARSET_ISO_8859_2>();
    case CHARSET_ISO_8859_3:
      return sb_out_table_of<CHARSET_ISO_8859_3>();
    case CHARSET_ISO_8859_4:
      return sb_out_table_of<CHARSET_ISO_8859_4>();
    case CHARSET_ISO_8859_5:
      return sb_out_table_of<CHARSET_ISO_8859_5>();
    case CHARSET_ISO_8859_6:
      return sb_out_table_of<CHARSET_ISO_8859_6>();
    case CHARSET_ISO_8859_7:
      return sb_out_table_of<CHARSET_ISO_8859_7>();
    case CHARSET_ISO_8859_8:
      return sb_out_table_of<CHARSET_ISO_8859_8>();
    case CHARSET_ISO_8859_9:
      return sb_out_table_of<CHARSET_ISO_8859_9>();
    case CHARSET_KOI8_R:
      return sb_out_table_of<CHARSET_KOI8_R>();
    default:
      return nullptr;
  }
}

}  // namespace

QmRc HostToSingleByte(const HostToSingleByteData* data, const unsigned char* text, uint16_t* count,
                      unsigned char* out, uint16_t* room) {
  const uint16_t n = *count;
  if (*room == 0) {
    *count = 0;
    return 0;
  }
  const uint16_t cap = static_cast<uint16_t>(*room - 1);  // the closing NUL
  const CharsetId id = static_cast<CharsetId>(data->charset);
  const bool soft_blank = data->softBreaksAsBlanks != 0;
  const bool latin = id < CHARSET_WINDOWS_1251 && id != CHARSET_KOI8_R;
  const uint16_t mask = sb_mask_of(id);
  const uint8_t(*cyrillic)[136] = id == CHARSET_ISO_8859_5 ? &sb_out_set10[0]
                                  : id == CHARSET_KOI8_R   ? &sb_out_set10[1]
                                                           : nullptr;
  uint16_t i = 0, o = 0;
  auto put = [&](const char* s, uint16_t len) {
    if (o + len > cap) return false;
    std::memcpy(out + o, s, len);
    o = static_cast<uint16_t>(o + len);
    return true;
  };
  const uint8_t* const byte_of = sb_out_table(id);
  while (i < n) {
    // Runs of ASCII without a NUL eight bytes at a time; then, with a
    // table, ASCII and character sequences one look-up each, until eight
    // ASCII bytes in a row send it back to the runs. NULs, functions and
    // the edges come below.
    while (n - i >= 8 && cap - o >= 8) {
      uint64_t w;
      std::memcpy(&w, text + i, 8);
      if (sb_not_ascii_nonzero(w) != 0) break;
      std::memcpy(out + o, &w, 8);
      i = static_cast<uint16_t>(i + 8);
      o = static_cast<uint16_t>(o + 8);
    }
    if (byte_of) {
      unsigned ascii_run = 0;
      while (n - i >= HOST_CHAR_SEQ_LEN && o < cap && ascii_run < 8) {
        const unsigned char b = text[i];
        const bool seq = b == HOST_CHAR_SEQ && text[i + 3] == HOST_CHAR_SEQ;
        if (!seq && (b == 0 || b >= 0x80)) break;
        const unsigned char c = byte_of[(text[i + 2] << 8) | text[i + 1]];
        out[o++] = seq ? c : b;
        i = static_cast<uint16_t>(i + (seq ? HOST_CHAR_SEQ_LEN : 1));
        ascii_run = seq ? 0 : ascii_run + 1;
      }
      if (i >= n) break;
      if (ascii_run == 8) continue;  // back to eight bytes at a time
    }
    const unsigned char b = text[i];
    if (b != 0 && b < 0x80) {
      if (o >= cap) break;
      out[o++] = b;
      ++i;
      continue;
    }
    if (b == HOST_CHAR_SEQ && n - i >= HOST_CHAR_SEQ_LEN && text[i + 3] == HOST_CHAR_SEQ) {
      // A character sequence: the unit of every non-ASCII letter.
      if (o >= cap) break;
      const unsigned c = text[i + 1];
      const unsigned set = text[i + 2];
      unsigned char byte;
      // The Latin and Cyrillic sets straight from their tables; the rest
      // through the whole rule.
      if (set == 1 && latin && c < std::size(sb_out_set1)) {
        byte = (sb_out_set1[c].mask & mask) ? sb_out_set1[c].byte : '*';
      } else if (set == 10 && cyrillic && c < std::size(*cyrillic)) {
        byte = (*cyrillic)[c] ? (*cyrillic)[c] : '*';
      } else {
        byte = sb_out_byte(id, host_char(set, c));
      }
      out[o++] = byte;
      i = static_cast<uint16_t>(i + HOST_CHAR_SEQ_LEN);
      continue;
    }
    if (b == 0) break;
    if (b < 0x80) {
      if (o >= cap) break;
      out[o++] = b;
      ++i;
      continue;
    }
    if (b < 0xD0) {
      uint16_t len = 0;
      const char* t = host_function_text(b, soft_blank, &len);
      if (t && !put(t, len)) break;
      ++i;
      continue;
    }
    // A character sequence is the common unit: its length is fixed.
    const bool char_seq = b == HOST_CHAR_SEQ && i + HOST_CHAR_SEQ_LEN <= n && text[i + 3] == HOST_CHAR_SEQ;
    const size_t len = char_seq ? HOST_CHAR_SEQ_LEN : HostUnitLen(text + i, n - i);
    if (len == 0) break;  // not whole yet
    if (len == 1) {
      ++i;  // a malformed frame: its code alone is dropped
      continue;
    }
    if (b == 224 && len == sizeof HOST_TAB_FUNCTION && text[i + 1] == HOST_TAB_FUNCTION[1]) {
      if (!put("\t", 1)) break;
    } else if (b == HOST_CHAR_SEQ && len == HOST_CHAR_SEQ_LEN) {
      if (o >= cap) break;
      out[o++] = sb_out_byte(id, host_char(text[i + 2], text[i + 1]));
    }
    i = static_cast<uint16_t>(i + len);
  }
  out[o] = 0;
  *count = i;
  *room = o;
  return 0;
}

QmRc SingleByteToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage) {
  auto* map = static_cast<SingleByteMap*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) sb_map_init(map);
  uint16_t count = *available;
  const QmRc rc = SingleByteToHost(map, src, &count, dst, room);
  *available = static_cast<uint16_t>(*available - count);
  return rc;
}

namespace {

// A NUL that produced nothing ends the host text: the rest is consumed so
// that the pipeline does not stall on it.
void take_end_of_text(const unsigned char* src, uint16_t* available, uint16_t count, uint16_t produced) {
  if (count == 0 && produced == 0 && *available > 0 && src[0] == 0) {
    *available = 0;
    return;
  }
  *available = static_cast<uint16_t>(*available - count);
}

}  // namespace

QmRc HostToSingleByteStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                           CxeStage* stage) {
  const auto* data = static_cast<const HostToSingleByteData*>(stage->data);
  uint16_t count = *available;
  const QmRc rc = HostToSingleByte(data, src, &count, dst, room);
  take_end_of_text(src, available, count, *room);
  return rc;
}

QmRc HostToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  const auto* data = static_cast<const HostToNativeData*>(stage->data);
  uint16_t count = *available;
  QmRc rc;
  if (data->charset <= CHARSET_WINDOWS_1251) {
    const HostToSingleByteData words{0, data->charset};
    rc = HostToSingleByte(&words, src, &count, dst, room);
  } else {
    rc = Qmxlt6ToNative(src, &count, reinterpret_cast<char*>(dst), room);
  }
  take_end_of_text(src, available, count, *room);
  return rc;
}

void StripHostChars(unsigned char* text) {
  const size_t n = QmS6StrLen(text);
  size_t r = 0, w = 0;
  while (r < n) {
    size_t len = HostUnitLen(text + r, n - r);
    if (len == 0) len = n - r;  // a cut-off function at the end stays as it is
    if (!(text[r] == HOST_CHAR_SEQ && len == HOST_CHAR_SEQ_LEN)) {
      std::memmove(text + w, text + r, len);
      w += len;
    }
    r += len;
  }
  text[w] = 0;
}

void HostWKeepSingle(uint16_t* text) {
  uint16_t* w = text;
  for (const uint16_t* r = text; *r; ++r) {
    if ((*r >> 8) == 0) *w++ = *r;
  }
  *w = 0;
}

void HostWTrimBlanks(uint16_t* text) {
  auto blank = [](uint16_t u) { return u == 32 || u == 128; };
  const uint16_t* r = text;
  while (blank(*r)) ++r;
  size_t len = 0;
  while (r[len]) ++len;
  while (len > 0 && blank(r[len - 1])) --len;
  std::memmove(text, r, len * sizeof *text);
  text[len] = 0;
}
