// The item walk of a schedule record's field over any bytes: every item it
// hands out lies inside the field, the walk ends, and it reads the same
// field the same way twice.
#include <cstdlib>
#include <vector>

#include "services/smtp/sendq.h"

namespace {

struct Walk {
  const unsigned char* begin;
  const unsigned char* end;
  std::vector<std::pair<uint16_t, std::vector<unsigned char>>> items;
};

void item(void* user, uint16_t id, const unsigned char* text, uint16_t length) {
  auto* w = static_cast<Walk*>(user);
  if (id == 0 || text < w->begin || text + length > w->end) std::abort();
  w->items.emplace_back(id, std::vector<unsigned char>(text, text + length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A directory field holds at most 64 KB.
  if (size > 0xFFFF) return 0;
  Walk a{data, data + size, {}}, b{data, data + size, {}};
  const bool first = schedule_items(data, static_cast<uint32_t>(size), item, &a);
  const bool second = schedule_items(data, static_cast<uint32_t>(size), item, &b);
  if (first != second || a.items != b.items) std::abort();
  return 0;
}
