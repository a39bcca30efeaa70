// Word wrap over arbitrary host text (malformed functions included) in random
// pieces: the same output however the input is cut, one output byte for each
// input byte, and only blanks changed into line ends.
#include <cstdlib>

#include "cxenv1a/hosttext.h"
#include "inetconv/linestages.h"
#include "stage_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzstage::Plan p = fuzzstage::plan(data, size);
  p.out_size = 4096;  // a room shorter than a line hands the line on in pieces
  uint16_t width = static_cast<uint16_t>(1 + (size ? data[0] % 80 : 0));
  const auto r = fuzzstage::same_either_way(WrapStage, &width, p, [] {});
  if (r.rc != 0 || r.out.size() != p.text.size()) std::abort();
  for (size_t i = 0; i < r.out.size(); ++i) {
    const auto a = static_cast<unsigned char>(p.text[i]), b = static_cast<unsigned char>(r.out[i]);
    if (a != b && b != ' ' && b != CX_HOST_HARD_EOL) std::abort();
  }
  return 0;
}
