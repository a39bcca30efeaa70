// An MX answer as a name server may send it: walked into entries (never
// past its end), ordered, and each exchange name expanded within the answer.
#include <resolv.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "services/smtp/mx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MX_ANSWER_BYTES) size = MX_ANSWER_BYTES;
  // Exactly size bytes on the heap, so a read past the answer is seen.
  std::vector<unsigned char> answer(data, data + size);
  MxEntry entries[MX_MAX_ENTRIES];
  const int n = mx_walk(answer.data(), static_cast<int>(answer.size()), entries, MX_MAX_ENTRIES);
  assert(n >= 0 && n <= MX_MAX_ENTRIES);
  uint32_t state = size;
  mx_order(entries, n, &state);
  for (int i = 0; i < n; ++i) {
    assert(entries[i].name_at < size);
    if (i > 0) assert(entries[i - 1].preference <= entries[i].preference);
    char name[MX_NAME_ROOM];
    if (dn_expand(answer.data(), answer.data() + answer.size(), answer.data() + entries[i].name_at, name,
                  sizeof name) >= 0)
      assert(std::strlen(name) < sizeof name);
  }
  return 0;
}
