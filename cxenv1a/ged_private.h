// Implementer-only parts of the record trees: the node layout and the
// serialised form the record database stores (little-endian, versioned).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cxenv1a/ged.h"

struct GedNode {
  GedPool* pool;
  GedNode* parent;
  GedNode* child;       // first child
  GedNode* last_child;  // so that appending stays O(1)
  GedNode* sib;
  void* value;         // in the pool; texts and bytes carry a trailing NUL
  uint32_t value_len;  // bytes without the terminator
  uint32_t drn;        // record number on roots
  uint16_t tag;
  uint8_t kind;
  uint8_t flags;
};

// Deepest tree the store accepts: records are a root with fields, keys and
// answers one level more, so anything deeper is damage.
constexpr unsigned GED_MAX_DEPTH = 16;
// Largest serialised tree accepted when decoding.
constexpr size_t GED_MAX_TREE_BYTES = 16u << 20;

// Appends the serialised tree at root (node, value, children; not its
// siblings; without its record number) to out. False when out of memory.
bool ged_encode(const GedNode* root, std::string& out);
// Rebuilds a tree from its serialised bytes in pool. QM_DB_DAMAGED when the
// bytes are not exactly one well-formed tree; 0x8101 when memory is short.
[[nodiscard]] QmRc ged_decode(GedPool* pool, const unsigned char* data, size_t size, GedNode** root_r);
// Length in bytes of a host 8-bit text (without terminator).
size_t ged_s6_len(const unsigned char* text);
