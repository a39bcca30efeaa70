// The strings loader. The file comes from outside the program, so every
// offset, length and count it gives is checked before a text is handed out:
// a table either holds NUL-ended texts inside its own blocks or is empty.
#include "engine/strings.h"

#include <unistd.h>

#include <cctype>
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "engine/file_bytes.h"

namespace {

constexpr QmRc STRINGS_UNUSABLE = 0xFFFF;
constexpr size_t STRINGS_PATH_MAX = 239;  // characters of the file's path
constexpr size_t STRINGS_HEADER_AT = 16;
constexpr size_t STRINGS_DIR_ENTRY = 14;
// A directory longer than this cannot be a strings file: it would hold more
// blocks than there are languages and variants to choose from.
constexpr uint32_t STRINGS_DIR_MAX = 4096;
constexpr size_t STRINGS_SWITCH_VALUE_MAX = 4;

struct strings_dir_entry {
  char code[2];
  char variant[4];
  uint16_t count;
  uint16_t size;
  uint32_t tableOffset;
};

bool strings_equal_nocase(const char* a, size_t a_len, const char* b) {
  size_t b_len = std::strlen(b);
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Length of a fixed field up to its first NUL.
size_t strings_field_len(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  return n;
}

// The value of the last language switch, or null when there is none.
const char* strings_find_switch(int argc, char** argv) {
  const char* found = nullptr;
  for (int i = 0; argv && i < argc; ++i) {
    const char* a = argv[i];
    if (!a) continue;
    bool slash = a[0] == '/' && (a[1] == 'l' || a[1] == 'L') && a[2] == '-';
    bool dash = a[0] == '-' && (a[1] == 'l' || a[1] == 'L') && a[2] == '=';
    if ((slash || dash) && std::strlen(a + 3) <= STRINGS_SWITCH_VALUE_MAX) found = a + 3;
  }
  return found;
}

// The directory the program was started from, with its trailing "/" (or
// nothing). The strings file is never looked for anywhere else: without a
// path in argv[0] the running program's own file gives the directory.
bool strings_program_dir(const char* argv0, char* dir_r, size_t room) {
  char exe[QMIO_PATH_MAX + 1];
  const char* path = argv0;
  if (!path || !std::strchr(path, '/')) {
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof exe - 1) return false;
    exe[n] = '\0';
    path = exe;
  }
  const char* cut = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (back && (!cut || back > cut)) cut = back;
  size_t len = cut ? static_cast<size_t>(cut - path) + 1 : 0;
  if (len >= room) return false;
  std::memcpy(dir_r, path, len);
  dir_r[len] = '\0';
  return true;
}

// Reads exactly `count` bytes at `offset`: 0, the file layer's error, or
// unusable for a short read.
QmRc strings_read(QmioFile* file, int64_t offset, uint32_t count, void* buffer) {
  uint32_t got = 0;
  QmRc rc = QmioRead(file, offset, count, buffer, &got);
  if (rc == QM_EOF || (rc == 0 && got != count)) return STRINGS_UNUSABLE;
  return rc;
}

QmRc strings_read_dir_entry(QmioFile* file, strings_dir_entry* e) {
  unsigned char raw[STRINGS_DIR_ENTRY];
  QmRc rc = strings_read(file, -1, STRINGS_DIR_ENTRY, raw);
  if (rc != 0) return rc;
  std::memcpy(e->code, raw, 2);
  std::memcpy(e->variant, raw + 2, 4);
  e->count = cxe_get16(raw + 6);
  e->size = cxe_get16(raw + 8);
  e->tableOffset = cxe_get32(raw + 10);
  return 0;
}

// Fills the entries of one block. Items with offset 0 are skipped in a
// variant; in the base a length of 0 leaves the entry without text. Every
// text must lie inside the area and end with its NUL at its last byte.
QmRc strings_fill(CxeStringTable* table, const unsigned char* items, uint16_t count, const char* area,
                  uint16_t size, bool variant) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t offset = cxe_get16(items + 4 * i);
    uint16_t length = cxe_get16(items + 4 * i + 2);
    if (variant && offset == 0) continue;
    if (length == 0) {
      if (variant) return STRINGS_UNUSABLE;
      continue;
    }
    if (static_cast<uint32_t>(offset) + length > size) return STRINGS_UNUSABLE;
    if (std::memchr(area + offset, '\0', length) != area + offset + length - 1) return STRINGS_UNUSABLE;
    table->entries[i].text = area + offset;
    table->entries[i].length = length;
  }
  return 0;
}

// Reads a block's item table and its text area right after it.
QmRc strings_read_block(QmioFile* file, const strings_dir_entry& e, unsigned char* items, char* area) {
  QmRc rc = strings_read(file, e.tableOffset, 4u * e.count, items);
  if (rc != 0) return rc;
  if (e.size == 0) return 0;
  return strings_read(file, static_cast<int64_t>(e.tableOffset) + 4 * e.count, e.size, area);
}

uint32_t strings_code_page(int32_t language) {
  switch (CxenvDbcsTypeOf(language)) {
    case 6:
      return 936;
    case 7:
      return 950;
    case 26:
      return 932;
    case 27:
      return 949;
    default:
      break;
  }
  return 28590u + static_cast<uint32_t>(CxenvSingleBytePart(language));
}

void strings_clear(CxeStringTable* table) {
  table->entries = nullptr;
  table->entryCount = 0;
  table->language = CXE_LANG_US;
  table->dbcs = 0;
  table->codePage = 0;
  table->entriesHandle = nullptr;
  table->baseHandle = nullptr;
  table->variantHandle = nullptr;
}

QmRc strings_load(QmioFile* file, const char* code, const char* variant, uint32_t file_id, uint32_t min_stamp,
                  CxeStringTable* table, QmHandle* items_handle) {
  unsigned char head[8];
  QmRc rc = strings_read(file, STRINGS_HEADER_AT, sizeof head, head);
  if (rc != 0) return rc;
  if (cxe_get32(head) != file_id || cxe_get32(head + 4) < min_stamp) return STRINGS_UNUSABLE;

  strings_dir_entry base{};
  strings_dir_entry var{};
  bool have_base = false;
  bool have_var = false;
  size_t variant_len = std::strlen(variant);
  // Blocks follow the directory: a directory read that reaches the first
  // block has lost its end entry.
  uint64_t first_block = UINT64_MAX;
  for (uint32_t n = 0;; ++n) {
    if (n == STRINGS_DIR_MAX) return STRINGS_UNUSABLE;
    if (STRINGS_HEADER_AT + 8 + static_cast<uint64_t>(n) * STRINGS_DIR_ENTRY >= first_block)
      return STRINGS_UNUSABLE;
    strings_dir_entry e{};
    rc = strings_read_dir_entry(file, &e);
    if (rc != 0) return rc;
    if (strings_equal_nocase(e.code, strings_field_len(e.code, 2), code)) {
      size_t vlen = strings_field_len(e.variant, 4);
      if (vlen == 0) {
        base = e;
        have_base = true;
      } else if (variant_len != 0 && strings_equal_nocase(e.variant, vlen, variant)) {
        var = e;
        have_var = true;
      }
    }
    if (e.tableOffset == 0) break;
    if (e.tableOffset < first_block) first_block = e.tableOffset;
  }
  if (!have_base || base.code[0] == '\0' || base.tableOffset == 0) return STRINGS_UNUSABLE;
  if (have_var && var.tableOffset == 0) have_var = false;

  uint32_t count = base.count;
  if (have_var && var.count > count) count = var.count;
  if (count > CXE_STRINGS_MAX_ENTRIES) return STRINGS_UNUSABLE;

  void* entries = nullptr;
  void* base_area = nullptr;
  void* var_area = nullptr;
  void* items = nullptr;
  if (count != 0 && _QmmemCallocLocked(count * sizeof(CxeStringEntry), &table->entriesHandle, &entries) != 0)
    return QM_NO_MEMORY;
  table->entries = static_cast<CxeStringEntry*>(entries);
  if (base.size != 0 && _QmmemAllocLocked(base.size, &table->baseHandle, &base_area) != 0) return QM_NO_MEMORY;
  if (have_var && var.size != 0 && _QmmemAllocLocked(var.size, &table->variantHandle, &var_area) != 0)
    return QM_NO_MEMORY;
  if (count != 0 && _QmmemAllocLocked(4u * count, items_handle, &items) != 0) return QM_NO_MEMORY;

  auto* item_bytes = static_cast<unsigned char*>(items);
  rc = strings_read_block(file, base, item_bytes, static_cast<char*>(base_area));
  if (rc != 0) return rc;
  table->entryCount = count;
  rc = strings_fill(table, item_bytes, base.count, static_cast<const char*>(base_area), base.size, false);
  if (rc != 0) return rc;
  if (have_var) {
    rc = strings_read_block(file, var, item_bytes, static_cast<char*>(var_area));
    if (rc != 0) return rc;
    rc = strings_fill(table, item_bytes, var.count, static_cast<const char*>(var_area), var.size, true);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

QmRc CxeLoadStrings(char* language_code, char* variant, uint32_t file_id, uint32_t min_stamp,
                    const char* file_name, int argc, char** argv, CxeStringTable* table) {
  strings_clear(table);
  if (!language_code || !variant || !file_name) return STRINGS_UNUSABLE;

  if (const char* value = strings_find_switch(argc, argv)) {
    size_t len = std::strlen(value);
    if (len != 0) {
      size_t code_len = len < 2 ? len : 2;
      std::memcpy(language_code, value, code_len);
      language_code[code_len] = '\0';
      std::memcpy(variant, value + code_len, len - code_len);
      variant[len - code_len] = '\0';
    }
  }

  char path[QMIO_PATH_MAX];
  if (!strings_program_dir(argv && argc > 0 ? argv[0] : nullptr, path, sizeof path)) return QM_BAD_PATH;
  if (std::strlen(path) + std::strlen(file_name) > STRINGS_PATH_MAX) return QM_BAD_PATH;
  std::strcat(path, file_name);

  int32_t language;
  if (language_code[0] != '\0') {
    language = CxeLanguageNumber(language_code);
  } else {
    language = QmxltDetectLang();
    CxeLanguageCode(language, language_code);
  }

  QmioFile file{};
  QmRc rc = _QmioOpen(path, 0x001, &file);
  if (rc != 0) return rc;
  QmHandle items = nullptr;
  rc = strings_load(&file, language_code, variant, file_id, min_stamp, table, &items);
  _QmmemFree(&items);
  (void)QmioClose(&file);  // read-only: nothing to lose at close
  if (rc != 0) {
    CxeFreeStrings(table);
    return rc;
  }
  table->language = language;
  table->dbcs = static_cast<uint32_t>(CxeIsDbcsLanguage(language));
  table->codePage = strings_code_page(language);
  return 0;
}

void CxeFreeStrings(CxeStringTable* table) {
  if (!table) return;
  if (table->entriesHandle) _QmmemFree(&table->entriesHandle);
  if (table->baseHandle) _QmmemFree(&table->baseHandle);
  if (table->variantHandle) _QmmemFree(&table->variantHandle);
  table->entries = nullptr;
  table->entryCount = 0;
}

int32_t CxeLanguageNumber(const char* code) {
  if (!code) return CXE_LANG_NONE;
  size_t len = std::strlen(code);
  for (const CxeLanguageRow* row = CxeLanguageTable; row->number != CXE_LANG_NONE; ++row) {
    if (strings_equal_nocase(code, len, row->code)) return row->number;
  }
  return CXE_LANG_NONE;
}

void CxeLanguageCode(int32_t language, char* code_r) {
  if (!code_r || language == CXE_LANG_NONE) return;
  for (const CxeLanguageRow* row = CxeLanguageTable; row->number != CXE_LANG_NONE; ++row) {
    if (row->number == language) {
      std::memcpy(code_r, row->code, 3);
      return;
    }
  }
  std::memcpy(code_r, "us", 3);
}

int CxeIsDbcsLanguage(int32_t language) {
  return language == 6 || language == 7 || language == 26 || language == 27 ? 1 : 0;
}

const CxeLanguageRow CxeLanguageTable[] = {
    {"af", 0},  {"ar", 2},  {"ca", 4},  {"ch", 5},  {"cs", 6},  {"ct", 7},           {"cz", 8},  {"dk", 9},
    {"de", 10}, {"sd", 11}, {"oz", 12}, {"uk", 13}, {"us", 14}, {"es", 15},          {"ea", 16}, {"fr", 17},
    {"cf", 18}, {"ga", 19}, {"gr", 20}, {"he", 21}, {"hr", 22}, {"ma", 23},          {"is", 24}, {"it", 25},
    {"jp", 26}, {"kr", 27}, {"nl", 28}, {"no", 29}, {"pl", 30}, {"po", 31},          {"br", 32}, {"ru", 34},
    {"so", 36}, {"sl", 35}, {"su", 37}, {"sv", 38}, {"tr", 39}, {"", CXE_LANG_NONE},
};

const char* cxe_string(const CxeStringTable* table, uint32_t number) {
  if (!table || !table->entries || number >= table->entryCount) return "";
  const char* text = table->entries[number].text;
  return text ? text : "";
}
