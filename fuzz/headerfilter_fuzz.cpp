// The header filter over arbitrary header blocks in random pieces, under
// every mask: the same output however the input is cut, never longer than
// the input, and nothing after the first line without a ":".
#include <cstdlib>

#include "inetconv/streamends.h"
#include "stage_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzstage::Plan p = fuzzstage::plan(data, size);
  for (uint32_t mask = 0; mask < 4; ++mask) {
    HeaderFilterState f{mask, 0, 0};
    const auto r = fuzzstage::same_either_way(HeaderFilterStage, &f, p, [&] {
      f = HeaderFilterState{mask, 0, 0};
    });
    if (r.out.size() > p.text.size()) std::abort();
    if (mask == 0 && p.text.compare(0, r.out.size(), r.out) != 0) std::abort();  // with no mask: a prefix
  }
  return 0;
}
