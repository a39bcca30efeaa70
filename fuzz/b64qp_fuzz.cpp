// Base64 and quoted-printable decoding over arbitrary bytes in random pieces:
// the same output and result however the input is cut, never more output
// than a decoder can make of its input, and quoted-printable encoding that
// decodes back to the text.
#include <cstdlib>
#include <string>

#include "inetconv/b64qp.h"
#include "stage_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzstage::Plan p = fuzzstage::plan(data, size);
  auto none = [] {};
  const auto b64 = fuzzstage::same_either_way(Base64DecodeStage, nullptr, p, none);
  if (b64.out.size() > p.text.size() / 4 * 3 + 3) std::abort();
  const auto qp = fuzzstage::same_either_way(QpDecodeStage, nullptr, p, none);
  if (qp.out.size() > p.text.size()) std::abort();
  QpEncodeWords words{static_cast<uint32_t>(size & 1), 0};
  const auto enc = fuzzstage::same_either_way(QpEncodeStage, &words, p, none);
  // A CR that ends the text is taken for a line end.
  std::string back = p.text;
  if (!back.empty() && back.back() == '\r') back += '\n';
  if (stagepump::run_whole(QpDecodeStage, nullptr, enc.out).out != back) std::abort();
  return 0;
}
