// The address syntax over header values from outside: the first address and
// its display text, the first hop, the route-form rewrites, quoting and the
// pattern slots. Every output stays within its buffer and NUL-ended; the
// input's head is the value, the rest a pattern.
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/addrsyntax.h"
#include "cxenv1a/qmmem.h"
#include "fuzz_util.h"
#include "inetconv/route.h"

namespace {

// Callers hand in header values of at most a text line.
constexpr size_t VALUE_MAX = 4096;

void check_text(const char* text, size_t room) {
  if (std::strlen(text) >= room) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [head, rest] = fuzz::split(data, size);
  const std::string value(head.substr(0, VALUE_MAX));
  char address[ADDR_TEXT_ROOM], display[ADDR_TEXT_ROOM], host[ADDR_HOST_MAX + 1];
  ExtractAddress(value.c_str(), address, display);
  check_text(address, ADDR_TEXT_ROOM);
  check_text(display, ADDR_TEXT_ROOM);
  ExtractAddress(value.c_str(), address, nullptr);
  RouteHost(value.c_str(), host);
  check_text(host, ADDR_HOST_MAX + 1);

  const size_t before = std::strlen(address);
  AddressToRoute(address);
  if (std::strlen(address) > before) std::abort();
  RouteToAddress(address);
  check_text(address, ADDR_TEXT_ROOM);

  char quoted[ADDR_TEXT_ROOM];
  if (QuoteLocalPart(address, quoted) == 0) check_text(quoted, ADDR_TEXT_ROOM);
  (void)UnquoteAddress(quoted);  // the flag is not the point

  const std::string pattern(rest.substr(0, VALUE_MAX));
  void* stored = nullptr;
  if (CxParseAddrPattern(nullptr, pattern.c_str(), &stored) == 0) {
    int match = -1;
    (void)CxMatchAddrPattern(nullptr, value.c_str(), stored, &match);  // always 0
    if (match != 0 && match != 1) std::abort();
    _QmmmFree(stored);
  }
  return 0;
}
