// The strings file: every operator text is a numbered entry of
// "tolvane.fil", one block per language with optional variant blocks. The
// loader fills a CxeStringTable for one language; it also owns the engine's
// language numbering. Code names entries by the generated STR_ constants.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"

// Language number of "no language".
constexpr int32_t CXE_LANG_NONE = 40;
constexpr int32_t CXE_LANG_US = 14;
// Entries a block can hold (its table is read in one piece of < 64 KB).
constexpr uint32_t CXE_STRINGS_MAX_ENTRIES = 16383;

struct CxeStringEntry {
  const char* text;  // null when neither block fills the entry
  uint16_t length;   // bytes including the NUL, as the file gives it
};

struct CxeStringTable {
  CxeStringEntry* entries;
  uint32_t entryCount;
  int32_t language;   // host language number; 14 before a load
  uint32_t dbcs;      // 1 for a double-byte language
  uint32_t codePage;  // native code page id of the language (932, 28591 ...)
  QmHandle entriesHandle;
  QmHandle baseHandle;
  QmHandle variantHandle;
};

struct CxeLanguageRow {
  char code[3];
  int32_t number;
};

// The language table, ended by a row with number 40.
extern const CxeLanguageRow CxeLanguageTable[];

// Loads one language. code/variant buffers (3 and 5 bytes) are read and
// written. 0, 0x8101, 0xFFFF for a file that is not a usable strings file, or
// the file layer's code (0x8209: no such file). On failure the table is empty.
[[nodiscard]] QmRc CxeLoadStrings(char* language_code, char* variant, uint32_t file_id, uint32_t min_stamp,
                                  const char* file_name, int argc, char** argv, CxeStringTable* table);
// Frees what the table holds; an empty table is left as it is.
void CxeFreeStrings(CxeStringTable* table);
// The number of a two-letter code (any case), 40 when null or unknown.
int32_t CxeLanguageNumber(const char* code);
// Writes the code of a number ("us" for one without a row); nothing for a
// null buffer or number 40.
void CxeLanguageCode(int32_t language, char* code_r);
// 1 for the double-byte languages 6, 7, 26 and 27.
int CxeIsDbcsLanguage(int32_t language);

// The text of entry `number`, or "" when the table has none (never null).
const char* cxe_string(const CxeStringTable* table, uint32_t number);
