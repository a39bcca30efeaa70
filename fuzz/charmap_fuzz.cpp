// The character-map parser over operator-edited files (host-to-native part,
// "\n--\n", native-to-host part); a map that loads is then used both ways
// over the same bytes, as host text and as native text.
#include <cstring>

#include "engine/charmap.h"
#include "engine/charmap_private.h"
#include "fuzz_util.h"

namespace {
void ignore_report(void*, uint16_t, const char*, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [to_native, to_host] = fuzz::split(data, size);
  std::string a = fuzz::put("qmtolocl.chr", to_native);
  std::string b = fuzz::put("locltoqm.chr", to_host);
  CxeCharMap map{};
  if (charmap_parse_files(&map, a.c_str(), b.c_str(), ignore_report, nullptr) != 0) return 0;
  unsigned char out[4096];
  const size_t cap = size < 1024 ? size : 1024;
  uint16_t length = static_cast<uint16_t>(cap);
  uint16_t room = sizeof out;
  (void)CxeCharMapHostToNative(&map, data, &length, out, &room);
  length = static_cast<uint16_t>(cap);
  room = sizeof out;
  (void)CxeCharMapNativeTextToHost(&map, data, &length, out, &room);
  length = static_cast<uint16_t>(cap);
  room = sizeof out;
  (void)CxeCharMapNativeToHostWide(&map, data, &length, out, &room);
  (void)CxeCharMapFree(&map);
  return 0;
}
