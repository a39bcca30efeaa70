// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/strings.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeLoadStrings(char* language_code, char* variant, uint32_t file_id, uint32_t min_stamp, const char* file_name, int argc, char** argv, CxeStringTable* table) {
  CXE_PLACEHOLDER("CxeLoadStrings");
}

void CxeFreeStrings(CxeStringTable* table) {
  CXE_PLACEHOLDER_VOID("CxeFreeStrings");
}

int32_t CxeLanguageNumber(const char* code) {
  CXE_PLACEHOLDER_ANSWER("CxeLanguageNumber", CXE_LANG_NONE);
}

void CxeLanguageCode(int32_t language, char* code_r) {
  CXE_PLACEHOLDER_VOID("CxeLanguageCode");
}

int CxeIsDbcsLanguage(int32_t language) {
  CXE_PLACEHOLDER_ANSWER("CxeIsDbcsLanguage", 0);
}

const CxeLanguageRow CxeLanguageTable[] = {
    {"af", 0},  {"ar", 2},  {"ca", 4},  {"ch", 5},  {"cs", 6},  {"ct", 7},  {"cz", 8},  {"dk", 9},
    {"de", 10}, {"sd", 11}, {"oz", 12}, {"uk", 13}, {"us", 14}, {"es", 15}, {"ea", 16}, {"fr", 17},
    {"cf", 18}, {"ga", 19}, {"gr", 20}, {"he", 21}, {"hr", 22}, {"ma", 23}, {"is", 24}, {"it", 25},
    {"jp", 26}, {"kr", 27}, {"nl", 28}, {"no", 29}, {"pl", 30}, {"po", 31}, {"br", 32}, {"ru", 34},
    {"so", 36}, {"sl", 35}, {"su", 37}, {"sv", 38}, {"tr", 39}, {"", CXE_LANG_NONE},
};

const char* cxe_string(const CxeStringTable* table, uint32_t number) {
  if (!table || !table->entries || number >= table->entryCount) return "";
  const char* text = table->entries[number].text;
  return text ? text : "";
}
