// Route-form rewrites. Both work by reversing spans in place: each segment is
// reversed once when it ends and once more with the whole group it belongs to,
// which leaves every segment readable and the segments in reverse order.
#include "access/addrsyntax.h"

#include <algorithm>
#include <cstring>

namespace {

// Index just past the quoted string or backslash pair that starts at i, or i
// when neither starts there. An unended quoted string runs to the end.
size_t addr_skip_atom(const char* text, size_t i, size_t n) {
  if (text[i] == '\\') return i + 1 < n ? i + 2 : i;
  if (text[i] != '"') return i;
  size_t j = i + 1;
  while (j < n && text[j] != '"') j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
  return j < n ? j + 1 : n;
}

void addr_reverse(char* text, size_t first, size_t end) { std::reverse(text + first, text + end); }

// Drops every "!" followed directly by another, outside quoted strings and pairs.
void addr_drop_doubled_bangs(char* text) {
  size_t n = strlen(text);
  size_t out = 0;
  for (size_t i = 0; i < n;) {
    size_t next = addr_skip_atom(text, i, n);
    if (next != i) {
      std::memmove(text + out, text + i, next - i);
      out += next - i;
      i = next;
      continue;
    }
    if (!(text[i] == '!' && i + 1 < n && text[i + 1] == '!')) text[out++] = text[i];
    ++i;
  }
  text[out] = '\0';
}

}  // namespace

void AddressToRoute(char* address) {
  constexpr size_t none = static_cast<size_t>(-1);
  const size_t n = strlen(address);
  const bool source_route = n > 0 && address[0] == '@';
  size_t segment = 0;
  size_t group = none;
  for (size_t i = 0; i < n;) {
    size_t next = addr_skip_atom(address, i, n);
    if (next != i) {
      i = next;
      continue;
    }
    const char c = address[i];
    if (c == '%' || c == '@') {
      addr_reverse(address, segment, i);
      if (group == none) group = segment;
      address[i] = '!';
      segment = i + 1;
    } else if (source_route && (c == ',' || c == ':')) {
      // A hop of the source route ends: its group is finished here.
      addr_reverse(address, segment, i);
      if (group == none) group = segment;
      addr_reverse(address, group, i);
      address[i] = '!';
      segment = i + 1;
      group = none;
    }
    ++i;
  }
  addr_reverse(address, segment, n);
  if (group == none) group = segment;
  addr_reverse(address, group, n);
  addr_drop_doubled_bangs(address);
}

void RouteToAddress(char* route) {
  const size_t n = strlen(route);
  size_t part = 0;
  bool first = true;
  for (size_t i = 0; i < n;) {
    size_t next = addr_skip_atom(route, i, n);
    if (next != i) {
      i = next;
      continue;
    }
    if (route[i] == '!') {
      addr_reverse(route, part, i);
      route[i] = first ? '@' : '%';
      first = false;
      part = i + 1;
    }
    ++i;
  }
  addr_reverse(route, part, n);
  addr_reverse(route, 0, n);
}
