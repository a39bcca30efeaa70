// Reading the character-map files: the bracket names of host functions, a
// bounded line reader, the line grammar of both files and the two passes
// that size and then fill a CxeCharMap.
#include <cctype>
#include <cstring>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/charmap_private.h"
#include "engine/result.h"

namespace {

struct BracketName {
  const char* name;
  uint16_t code;
};

// In the order names are tried; every name ends with its bracket, so no name
// is the beginning of another.
constexpr BracketName BRACKET_NAMES[] = {
    {"[Soft space]", 0x8080},
    {"[Hard space]", 0x8081},
    {"[Soft hyphen in line]", 0x8082},
    {"[Soft hyphen at end of line]", 0x8083},
    {"[Hard hyphen in line]", 0x8084},
    {"[Auto hyphen at end of line]", 0x8085},
    {"[Soft end of center/align]", 0x8088},
    {"[Hard end of center/align]", 0x8089},
    {"[Generate text place holder]", 0x808A},
    {"[Generate end text holder]", 0x808B},
    {"[Math Negate]", 0x8097},
    {"[Deletable hard eop]", 0x80B4},
    {"[Deletable hard eoc/eop]", 0x80B5},
    {"[Deletable hard eoc]", 0x80B6},
    {"[Deletable hard eol/eoc/eop]", 0x80B7},
    {"[Deletable hard eol/eoc]", 0x80B8},
    {"[Deletable hard eol]", 0x80B9},
    {"[Deletable soft eol/eoc/eop]", 0x80BA},
    {"[Deletable soft eol/eoc]", 0x80BB},
    {"[Deletable soft eol]", 0x80BC},
    {"[Hard eop]", 0x80C7},
    {"[Hard eoc/eop]", 0x80C8},
    {"[Hard eoc]", 0x80C9},
    {"[Hard eol/eoc/eop]", 0x80CA},
    {"[Hard eol/eoc]", 0x80CB},
    {"[Hard eol]", 0x80CC},
    {"[Soft eol/eoc/eop]", 0x80CD},
    {"[Soft eol/eoc]", 0x80CE},
    {"[Soft eol]", 0x80CF},
    {"[Tab]", CXE_CHARMAP_TAB},
};

// Attribute n (0-17) is on at 0xF200 | n and off at 0xF300 | n.
constexpr const char* ATTRIBUTE_NAMES[][2] = {
    {"[Extra large on]", "[Extra large off]"},
    {"[Very large on]", "[Very large off]"},
    {"[Large on]", "[Large off]"},
    {"[Small print on]", "[Small print off]"},
    {"[Fine print on]", "[Fine print off]"},
    {"[Superscript on]", "[Superscript off]"},
    {"[Subscript on]", "[Subscript off]"},
    {"[Outline on]", "[Outline off]"},
    {"[Italics on]", "[Italics off]"},
    {"[Shadow on]", "[Shadow off]"},
    {"[Redline on]", "[Redline off]"},
    {"[Double underline on]", "[Double underline off]"},
    {"[Bold on]", "[Bold off]"},
    {"[Strike-out on]", "[Strike-out off]"},
    {"[Underline on]", "[Underline off]"},
    {"[Small caps on]", "[Small caps off]"},
    {"[Blink on]", "[Blink off]"},
    {"[Reverse video on]", "[Reverse video off]"},
};
constexpr const char* DEFAULT_NAME = "[Default]";

constexpr size_t READER_BUFFER = 2000;  // ten lines of the longest kind
constexpr uint16_t MAX_SET = 40;
constexpr const char NAME_KEY[] = "Character set name";
constexpr size_t NAME_KEY_LEN = sizeof NAME_KEY - 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t skip_blanks(const char* s, size_t i) {
  while (is_blank(s[i])) ++i;
  return i;
}

// ---- line reader ----

struct LineReader {
  QmioFile file{};
  unsigned char buf[READER_BUFFER];
  size_t pos = 0, len = 0;
  bool eof = false;
  QmRc error = 0;     // a read that failed other than at the end
  uint32_t line = 0;  // number of the line last read
  int pending = -1;   // a byte looked at but not yet taken
};

int reader_byte(LineReader* r) {
  if (r->pending >= 0) {
    int c = r->pending;
    r->pending = -1;
    return c;
  }
  if (r->pos == r->len) {
    if (r->eof) return -1;
    uint32_t got = 0;
    QmRc rc = QmioRead(&r->file, -1, READER_BUFFER, r->buf, &got);
    if (rc == QM_EOF)
      r->eof = true;
    else if (rc) {
      r->error = rc;
      r->eof = true;
    }
    r->pos = 0;
    r->len = got;
    if (got == 0) return -1;
  }
  return r->buf[r->pos++];
}

// The next line, its first 199 characters NUL-ended in text; false at the end.
bool reader_line(LineReader* r, char (&text)[CXE_CHARMAP_LINE_MAX + 1]) {
  int c = reader_byte(r);
  if (c < 0) return false;
  size_t n = 0;
  while (c >= 0 && c != '\r' && c != '\n') {
    if (n < CXE_CHARMAP_LINE_MAX) text[n++] = static_cast<char>(c);
    c = reader_byte(r);
  }
  if (c >= 0) {  // CR LF and LF CR end one line
    const int next = reader_byte(r);
    const bool pair = next >= 0 && next != c && (next == '\r' || next == '\n');
    if (next >= 0 && !pair) r->pending = next;
  }
  text[n] = 0;
  ++r->line;
  return true;
}

bool reader_rewind(LineReader* r) {
  r->pos = r->len = 0;
  r->eof = false;
  r->pending = -1;
  r->line = 0;
  return QmioSeek(&r->file, 0, QMIO_FROM_START) == 0;
}

// ---- elements ----

// A decimal number of at most `max`; false for none, a leading zero or a
// value above max.
bool parse_decimal(const char* s, size_t* i, uint32_t max, uint32_t* value_r) {
  size_t k = *i;
  if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  uint32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(s[k]))) {
    v = v * 10 + static_cast<uint32_t>(s[k] - '0');
    if (v > max) return false;
    ++k;
  }
  *value_r = v;
  *i = k;
  return true;
}

// A host code: a bracket name or "set,character".
bool parse_host_code(const char* s, size_t* i, uint16_t* code_r) {
  size_t len = 0;
  if (s[*i] == '[') {
    if (!charmap_bracket_code(s + *i, code_r, &len)) return false;
    *i += len;
    return true;
  }
  uint32_t set = 0, ch = 0;
  size_t k = *i;
  if (!parse_decimal(s, &k, MAX_SET, &set) || s[k] != ',') return false;
  ++k;
  if (!parse_decimal(s, &k, 255, &ch)) return false;
  *code_r = static_cast<uint16_t>((set << 8) | ch);
  *i = k;
  return true;
}

struct ByteList {
  unsigned char bytes[CXE_CHARMAP_VALUE_MAX];
  uint16_t count = 0;
};

bool list_add(ByteList* b, uint16_t max, uint32_t v) {
  if (b->count >= max) return false;
  b->bytes[b->count++] = static_cast<unsigned char>(v);
  return true;
}

// One number item: decimal 1-255 without leading zero, 0, or 0x with one or
// two hex digits.
bool parse_byte_number(const char* s, size_t* i, uint32_t* v_r) {
  size_t k = *i;
  if (s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
    k += 2;
    uint32_t v = 0;
    size_t digits = 0;
    while (std::isxdigit(static_cast<unsigned char>(s[k]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
      ++k;
    }
    if (digits == 0 || digits > 2) return false;
    *v_r = v;
    *i = k;
    return true;
  }
  if (s[k] == '0') {
    if (std::isdigit(static_cast<unsigned char>(s[k + 1]))) return false;
    *v_r = 0;
    *i = k + 1;
    return true;
  }
  return parse_decimal(s, i, 255, v_r);
}

// A byte list from s[*i]: items apart by commas or blanks, two numbers only
// by a comma. With `single` the list is one item of one byte and ends at the
// first blank after it. False on any error.
bool parse_byte_list(const char* s, size_t* i, uint16_t max, bool single, ByteList* out) {
  size_t k = *i;
  bool last_number = false;  // the item before was a number and no comma followed
  while (s[k]) {
    if (s[k] == ',') {
      last_number = false;
      ++k;
      continue;
    }
    if (is_blank(s[k])) {
      if (single && out->count) break;
      ++k;
      continue;
    }
    if (single && out->count) return false;
    if (s[k] == '\'') {
      if (!s[k + 1] || s[k + 2] != '\'') return false;
      if (!list_add(out, max, static_cast<unsigned char>(s[k + 1]))) return false;
      k += 3;
      last_number = false;
    } else if (s[k] == '"') {
      size_t e = k + 1;
      while (s[e] && s[e] != '"') ++e;
      if (!s[e]) return false;
      if (single && e - k - 1 != 1) return false;
      for (size_t q = k + 1; q < e; ++q)
        if (!list_add(out, max, static_cast<unsigned char>(s[q]))) return false;
      k = e + 1;
      last_number = false;
    } else if (std::isdigit(static_cast<unsigned char>(s[k]))) {
      if (last_number) return false;
      uint32_t v = 0;
      if (!parse_byte_number(s, &k, &v) || !list_add(out, max, v)) return false;
      last_number = true;
    } else {
      return false;
    }
  }
  *i = k;
  return out->count > 0;
}

// ---- lines ----

enum class LineKind { Comment, Name, Mapping };

struct Mapping {
  uint16_t code = 0;
  bool bracket = false;
  ByteList value;
};

// A "Character set name" line: 0 and the name, or an error entry.
uint16_t parse_name_line(const char* s, char* name_r) {
  size_t k = skip_blanks(s, NAME_KEY_LEN);
  if (s[k] != '=') return CHARMAP_ERR_NO_EQUALS;
  k = skip_blanks(s, k + 1);
  size_t end = std::strlen(s);
  while (end > k && is_blank(s[end - 1])) --end;
  if (end - k > CXE_CHARMAP_NAME_MAX) return CHARMAP_ERR_NAME_LONG;
  std::memcpy(name_r, s + k, end - k);
  name_r[end - k] = 0;
  return 0;
}

bool is_name_line(const char* s) {
  return std::strlen(s) > NAME_KEY_LEN && std::strncmp(s, NAME_KEY, NAME_KEY_LEN) == 0;
}

// A line of "qmtolocl.chr": 0, or the error entry.
uint16_t parse_to_native_line(const char* line, LineKind* kind_r, Mapping* m, char* name_r) {
  const size_t i0 = skip_blanks(line, 0);
  const char* s = line + i0;
  *kind_r = LineKind::Comment;
  if (is_name_line(s)) {
    *kind_r = LineKind::Name;
    return parse_name_line(s, name_r);
  }
  if (s[0] != '[' && !std::isdigit(static_cast<unsigned char>(s[0]))) return 0;
  *kind_r = LineKind::Mapping;
  size_t k = 0;
  m->bracket = s[0] == '[';
  if (!parse_host_code(s, &k, &m->code)) return CHARMAP_ERR_CODE;
  // Blanks part a number pair from its bytes: "0,65,66" is no code 0,65
  // with the byte 66. A bracket name ends at its bracket.
  if (!m->bracket && s[k] && !is_blank(s[k])) return CHARMAP_ERR_CODE;
  if (!parse_byte_list(s, &k, CXE_CHARMAP_VALUE_MAX, false, &m->value)) return CHARMAP_ERR_BYTES;
  return 0;
}

// Whether a mapping of "qmtolocl.chr" needs an entry (else it is the
// default or a direct-table byte).
bool needs_entry(const Mapping& m) {
  if (m.bracket) return m.code != CXE_CHARMAP_DEFAULT;
  return m.code >= 128 || m.value.count > 1;
}

const char* bare_name(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

struct FileCtx {
  const char* bare;
  CharMapReport report;
  void* arg;
  bool failed = false;
  uint32_t shown = 0;
  uint32_t more = 0;
  void error(uint16_t entry, uint32_t line) {
    failed = true;
    if (shown >= CHARMAP_BAD_LINES_SHOWN) {
      ++more;
      return;
    }
    ++shown;
    if (report) report(arg, entry, bare, line);
  }
  // The end of a file read: one line for the bad lines not shown.
  void finish() {
    if (more && report) report(arg, CHARMAP_MORE_BAD_LINES, bare, more);
    more = 0;
  }
};

QmRc open_reader(LineReader* r, const char* path, FileCtx* fc) {
  if (QmioOpen(path, 0x21, &r->file) != 0) {
    fc->error(CHARMAP_ERR_NOT_OPENED, 0);
    return CXE_FILE_ERROR;
  }
  return 0;
}

void close_reader(LineReader* r) {
  if (r->file.open) (void)QmioClose(&r->file);  // read-only: nothing to lose
}

// First pass: the size of the entry array and the value block.
void size_to_native(LineReader* r, FileCtx* fc, CxeCharMap* map, uint32_t* entries_r, uint32_t* block_r) {
  char line[CXE_CHARMAP_LINE_MAX + 1];
  while (reader_line(r, line)) {
    LineKind kind;
    Mapping m;
    char name[CXE_CHARMAP_LINE_MAX + 1];
    const uint16_t err = parse_to_native_line(line, &kind, &m, name);
    if (kind == LineKind::Name) {
      if (map->hostToNativeName[0]) continue;  // only the first name counts
      if (err)
        fc->error(err, r->line);
      else
        std::strcpy(map->hostToNativeName, name);
      continue;
    }
    if (err) {
      fc->error(err, r->line);
      continue;
    }
    if (kind != LineKind::Mapping) continue;
    if (m.value.count > 4) *block_r += m.value.count;
    if (needs_entry(m)) ++*entries_r;
  }
}

// Second pass: fill entries, default and direct table. False when the file
// holds more than the first pass counted (it changed under us).
bool fill_to_native(LineReader* r, CxeCharMap* map, uint32_t entries, uint32_t block) {
  char line[CXE_CHARMAP_LINE_MAX + 1];
  uint32_t used = 0;
  while (reader_line(r, line)) {
    LineKind kind;
    Mapping m;
    char name[CXE_CHARMAP_LINE_MAX + 1];
    if (parse_to_native_line(line, &kind, &m, name) || kind != LineKind::Mapping) continue;
    CxeCharMapValue v{};
    if (m.value.count > 4) {
      if (used + m.value.count > block) return false;
      std::memcpy(map->valueBlock + used, m.value.bytes, m.value.count);
      v.ptr = map->valueBlock + used;
      used += m.value.count;
    } else {
      std::memcpy(v.bytes, m.value.bytes, m.value.count);
    }
    if (m.bracket && m.code == CXE_CHARMAP_DEFAULT) {
      map->defaultValue = v;
      map->defaultLength = static_cast<uint8_t>(m.value.count);
    } else if (needs_entry(m)) {
      if (map->entryCount >= entries) return false;
      map->entries[map->entryCount++] = {m.code, m.value.count, v};
    } else {
      map->direct[m.code] = m.value.bytes[0];
    }
  }
  return true;
}

// "locltoqm.chr", one pass into the reverse table.
void read_to_host(LineReader* r, FileCtx* fc, CxeCharMap* map) {
  char line[CXE_CHARMAP_LINE_MAX + 1];
  while (reader_line(r, line)) {
    if (is_name_line(line)) {
      if (map->nativeToHostName[0]) continue;
      char name[CXE_CHARMAP_LINE_MAX + 1];
      if (uint16_t err = parse_name_line(line, name))
        fc->error(err, r->line);
      else
        std::strcpy(map->nativeToHostName, name);
      continue;
    }
    size_t k = skip_blanks(line, 0);
    if (!line[k] || line[k] == '*') continue;
    ByteList key;
    if (!parse_byte_list(line, &k, 1, true, &key)) {
      fc->error(CHARMAP_ERR_BYTES, r->line);
      continue;
    }
    uint16_t code = 0;
    k = skip_blanks(line, k);
    if (!parse_host_code(line, &k, &code) || line[skip_blanks(line, k)] != 0) {
      fc->error(CHARMAP_ERR_CODE, r->line);
      continue;
    }
    map->reverse[key.bytes[0]] = code;
  }
}

void map_clear(CxeCharMap* map) {
  std::memset(map, 0xFF, sizeof *map);
  map->hostToNativeName[0] = 0;
  map->nativeToHostName[0] = 0;
  map->entries = nullptr;
  map->valueBlock = nullptr;
  map->entryCount = 0;
  map->defaultLength = 0;
  std::memset(&map->defaultValue, 0, sizeof map->defaultValue);
}

QmRc parse_to_native_file(CxeCharMap* map, const char* path, CharMapReport report, void* arg) {
  FileCtx fc{bare_name(path), report, arg};
  LineReader r;
  if (QmRc rc = open_reader(&r, path, &fc)) return rc;
  uint32_t entries = 0, block = 0;
  size_to_native(&r, &fc, map, &entries, &block);
  fc.finish();
  if (fc.failed || r.error) {
    close_reader(&r);
    return CXE_GENERAL_ERROR;
  }
  // A loaded map always has an entry array, even an empty one.
  map->entries =
      static_cast<CxeCharMapEntry*>(_QmmmAllocLocked(sizeof(CxeCharMapEntry) * (entries ? entries : 1)));
  if (block) map->valueBlock = static_cast<unsigned char*>(_QmmmAllocLocked(block + 4));
  if (!map->entries || (block && !map->valueBlock)) {
    close_reader(&r);
    return CXE_OUT_OF_MEMORY;
  }
  const bool ok = reader_rewind(&r) && fill_to_native(&r, map, entries, block) && !r.error;
  close_reader(&r);
  return ok ? 0 : CXE_GENERAL_ERROR;
}

QmRc parse_to_host_file(CxeCharMap* map, const char* path, CharMapReport report, void* arg) {
  FileCtx fc{bare_name(path), report, arg};
  LineReader r;
  if (QmRc rc = open_reader(&r, path, &fc)) return rc;
  read_to_host(&r, &fc, map);
  fc.finish();
  close_reader(&r);
  return fc.failed || r.error ? CXE_GENERAL_ERROR : 0;
}

}  // namespace

bool charmap_bracket_code(const char* text, uint16_t* code_r, size_t* len_r) {
  auto try_name = [&](const char* name, uint16_t code) {
    const size_t n = std::strlen(name);
    if (std::strncmp(text, name, n) != 0) return false;
    *code_r = code;
    *len_r = n;
    return true;
  };
  for (const BracketName& b : BRACKET_NAMES)
    if (try_name(b.name, b.code)) return true;
  for (uint16_t a = 0; a < sizeof ATTRIBUTE_NAMES / sizeof ATTRIBUTE_NAMES[0]; ++a) {
    if (try_name(ATTRIBUTE_NAMES[a][0], static_cast<uint16_t>(CXE_CHARMAP_ATTR_ON | a))) return true;
    if (try_name(ATTRIBUTE_NAMES[a][1], static_cast<uint16_t>(CXE_CHARMAP_ATTR_OFF | a))) return true;
  }
  return try_name(DEFAULT_NAME, CXE_CHARMAP_DEFAULT);
}

const char* charmap_bracket_name(uint16_t code) {
  for (const BracketName& b : BRACKET_NAMES)
    if (b.code == code) return b.name;
  const uint16_t a = code & 0xFF;
  if (a < sizeof ATTRIBUTE_NAMES / sizeof ATTRIBUTE_NAMES[0]) {
    if ((code & 0xFF00) == CXE_CHARMAP_ATTR_ON) return ATTRIBUTE_NAMES[a][0];
    if ((code & 0xFF00) == CXE_CHARMAP_ATTR_OFF) return ATTRIBUTE_NAMES[a][1];
  }
  return code == CXE_CHARMAP_DEFAULT ? DEFAULT_NAME : nullptr;
}

QmRc charmap_parse_files(CxeCharMap* map, const char* host_to_native_path, const char* native_to_host_path,
                         CharMapReport report, void* arg) {
  map_clear(map);
  QmRc rc = parse_to_native_file(map, host_to_native_path, report, arg);
  if (!rc) rc = parse_to_host_file(map, native_to_host_path, report, arg);
  if (rc) (void)CxeCharMapFree(map);
  return rc;
}
