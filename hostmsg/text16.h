// Host 16-bit texts held as vectors (without their terminator), and their
// copies back into blocks; shared by the hostmsg modules that take texts
// and element lists apart.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"

namespace text16 {

using Text = std::vector<uint16_t>;  // without its terminator

inline Text text_of(const uint16_t* w) { return w ? Text(w, w + ws6Units(w)) : Text(); }

// A new block holding the text and its terminator, or null.
inline uint16_t* dup_text(const Text& t) {
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((t.size() + 1) * 2));
  if (!out) return nullptr;
  if (!t.empty()) std::memcpy(out, t.data(), t.size() * 2);
  out[t.size()] = 0;
  return out;
}

}  // namespace text16
