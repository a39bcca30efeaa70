// The reader of Internet "Date:" headers over any bytes: it answers one of its
// three results, hands out a zone exactly when it read one, leaves nothing
// allocated, and reads the same text the same way twice.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "engine/datetext.h"

namespace {

// Header values are short; longer input only repeats what a short one covers.
constexpr size_t DATE_FUZZ_MAX = 4096;

int parse(const std::string& text, QmdateRecord* date) {
  QmdateZone zone = reinterpret_cast<QmdateZone>(0x1);  // must be set either way
  int rc = CxeParseRfc822Date(text.c_str(), date, &zone);
  if (rc != CXE_DATE_ZONED && rc != CXE_DATE_NO_DATE && rc != CXE_DATE_UNZONED) std::abort();
  if ((rc == CXE_DATE_ZONED) != (zone != nullptr)) std::abort();
  if (zone) _QmmemFree(&zone);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > DATE_FUZZ_MAX) return 0;
  // The header text as the gateway hands it over: NUL-ended, cut at a NUL inside.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  long live = cxenv_mem_live_blocks();
  QmdateRecord a{}, b{};
  int first = parse(text, &a);
  int second = parse(text, &b);
  if (first != second || std::memcmp(&a, &b, sizeof a) != 0) std::abort();
  if (cxenv_mem_live_blocks() != live) std::abort();
  return 0;
}
