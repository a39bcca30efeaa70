// The strings-file loader over a damaged or foreign "tolvane.fil": every
// language the first byte picks, with and without a variant; a table that
// loads is read entry by entry.
#include <cstdio>

#include "engine/strings.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string program = fuzz::path("tolvane");
  fuzz::put("fuzz.fil", std::string_view(reinterpret_cast<const char*>(data), size));
  char* argv[] = {program.data(), nullptr};
  static const char* codes[] = {"us", "jp", "de", ""};
  static const char* variants[] = {"", "x", "ab"};
  const unsigned pick = size ? data[0] : 0;
  char code[3];
  char variant[5];
  std::snprintf(code, sizeof code, "%s", codes[pick % 4]);
  std::snprintf(variant, sizeof variant, "%s", variants[(pick >> 2) % 3]);
  CxeStringTable table{};
  if (CxeLoadStrings(code, variant, 5, 0, "fuzz.fil", 1, argv, &table) == 0) {
    size_t sum = 0;
    for (uint32_t i = 0; i <= table.entryCount; ++i) {
      for (const char* t = cxe_string(&table, i); *t; ++t) sum += static_cast<unsigned char>(*t);
    }
    if (sum == 1) std::puts("");  // keeps the walk from being optimised away
  }
  CxeFreeStrings(&table);
  return 0;
}
