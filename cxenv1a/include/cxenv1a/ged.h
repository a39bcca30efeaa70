// Record trees of the record database: nodes with a 16-bit tag, one typed
// value, a first child and a next sibling, all held in an arena pool that is
// emptied or freed at once. A record is a root (tag = record kind, carrying
// the record number the store gave it) with one child per field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct GedPool;
struct GedNode;

// Value kinds of a node (0 = no value).
enum : uint8_t {
  GED_NONE = 0,
  GED_NUMBER = 1,  // unsigned 32-bit number
  GED_BYTES = 2,   // bytes with a length (kept with a trailing NUL)
  GED_WS6 = 3,     // host 16-bit text
  GED_NATIVE = 4,  // native 8-bit text
  GED_S6 = 5,      // host 8-bit text
  GED_RECPTR = 6,  // record number of another record
};

// Graft modes the callers pass.
constexpr uint16_t GED_GRAFT_LAST_CHILD = 0x8001;
constexpr uint16_t GED_GRAFT_FIRST_CHILD = 0x0001;
constexpr uint16_t GED_GRAFT_NEXT_SIB = 0x7FFF;

// A single value larger than this is refused (0x8101).
constexpr size_t GED_MAX_VALUE_BYTES = 1u << 20;

// A new empty pool whose arena grows in blocks of block_size bytes (values
// larger than a block get a block of their own). 0x8101 when memory is short.
[[nodiscard]] QmRc GedPoolInit(GedPool** pool_r, size_t block_size);
// Frees the pool with every node made in it and clears *pool (null accepted).
void GedPoolFree(GedPool** pool);
// Empties the pool for reuse: every node made in it is gone.
void GedPoolReset(GedPool* pool);

// A new node without value or relatives, or null when memory is short.
GedNode* GedNodeCreate(GedPool* pool, uint16_t tag);
// Makes a free node (no parent, no sibling) the parent's last child
// (GED_GRAFT_LAST_CHILD) or first child (GED_GRAFT_FIRST_CHILD); a node with
// a parent or sibling, or another mode, is refused with 0x8101.
[[nodiscard]] QmRc GedChildGraft(GedNode* parent, GedNode* node, uint16_t mode);
// Makes a free node the next sibling of prev (mode GED_GRAFT_NEXT_SIB); the
// node takes prev's parent. 0x8101 as above.
[[nodiscard]] QmRc GedSibGraft(GedNode* prev, GedNode* node, uint16_t mode);

// Navigation; null when there is none (also for a null node).
GedNode* GedChild(const GedNode* node);
GedNode* GedSib(const GedNode* node);
GedNode* GedParent(const GedNode* node);
// The occurrence-th (1-based) child with the tag, or null.
GedNode* GedFindChild(const GedNode* node, uint16_t tag, unsigned occurrence = 1);
uint16_t GedTag(const GedNode* node);
uint8_t GedValKind(const GedNode* node);
// Bytes of the value (texts without their terminator); 0 without a value.
size_t GedValLen(const GedNode* node);
// The value's bytes in the pool (a byte value or text is followed by a NUL;
// numbers are native uint32_t), or null without a value.
const void* GedValPtr(const GedNode* node);

// Record number of a record root (0 when the store gave none).
uint32_t GedGetDrn(const GedNode* root);
void GedSetDrn(GedNode* root, uint32_t recno);

// Setters replace the node's value; 0x8101 for a null node or no memory.
[[nodiscard]] QmRc GedUNumToBcd(GedNode* node, uint32_t number);
[[nodiscard]] QmRc GedPutRecPtr(GedNode* node, uint32_t recno);
[[nodiscard]] QmRc GedPutBINARY(GedNode* node, const void* bytes, size_t length);
// Texts are read up to their terminator (16-bit 0; byte 0).
[[nodiscard]] QmRc GedPutWDSTR(GedNode* node, const uint16_t* text);
[[nodiscard]] QmRc GedPutNATIVE(GedNode* node, const char* text);
[[nodiscard]] QmRc GedPutQM60(GedNode* node, const unsigned char* text);

// The number of a GED_NUMBER node (a record pointer reads too); 0 otherwise.
uint32_t GedGetWUDWORD(const GedNode* node);
// The record number of a GED_RECPTR node; 0x8101 for another kind.
[[nodiscard]] QmRc GedGetRecPtr(const GedNode* node, uint32_t* recno_r);
// Text getters: *length_r = the text's length in bytes without terminator.
// A null buffer only asks the length; otherwise the text and its terminator
// are copied (buffer_bytes must hold them). 0x8101 for a node of another
// kind or a buffer too small (nothing copied).
[[nodiscard]] QmRc GedGetWDSTR(const GedNode* node, uint16_t* buffer, size_t buffer_bytes, size_t* length_r);
[[nodiscard]] QmRc GedGetNATIVE(const GedNode* node, char* buffer, size_t buffer_bytes, size_t* length_r);
[[nodiscard]] QmRc GedGetQM60(const GedNode* node, unsigned char* buffer, size_t buffer_bytes, size_t* length_r);

// A deep copy of the tree at node (node, value, children; not its siblings)
// in pool, with its record number, or null when memory is short.
GedNode* GedCopyTree(GedPool* pool, const GedNode* node);
