/*
 * Hands out heap blocks that remember their own size. alloc_block puts a header before the
 * caller's bytes and returns the address after it; head_of steps back to that header when a block
 * is sized, resized or freed. The _Qmmem calls wrap the same blocks in handles and return codes,
 * so both families can be mixed. One counter follows blocks from creation to release.
 */
#include "cxenv1a/qmmem.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cxenv1a/diag.h"

namespace {

constexpr uint64_t QMMEM_MAGIC = 0x51'4D'4D'45'4D'42'4C'4BULL;

// 16-byte header keeps the caller's block 16-byte aligned.
struct BlockHead {
  size_t size;
  uint64_t magic;
};
static_assert(sizeof(BlockHead) == 16);

std::atomic<long> g_live{0};

// The block must be an address handed out by alloc_block or _QmmmRealloc; anything else makes this
// read memory that is not a header.
BlockHead* head_of(const void* block) {
  auto* h = reinterpret_cast<BlockHead*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(BlockHead));
  assert(h->magic == QMMEM_MAGIC && "not a stand-in block, or freed twice");
  return h;
}

void* alloc_block(const char* name, size_t size, bool zero) {
  if (cxenv_fail(name)) return nullptr;
  // Without this test the sum could wrap: with a 64-bit size_t, a size of SIZE_MAX - 7 plus 16
  // comes to 8 bytes.
  if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  void* raw = zero ? std::calloc(1, sizeof(BlockHead) + size) : std::malloc(sizeof(BlockHead) + size);
  if (!raw) return nullptr;
  auto* h = static_cast<BlockHead*>(raw);
  h->size = size;
  h->magic = QMMEM_MAGIC;
  g_live.fetch_add(1, std::memory_order_relaxed);
  return h + 1;
}

}  // namespace

void* _QmmmAlloc(size_t size) { return alloc_block("_QmmmAlloc", size, false); }
void* _QmmmAllocLocked(size_t size) { return alloc_block("_QmmmAllocLocked", size, true); }

void _QmmmFree(void* block) {
  if (!block) return;
  BlockHead* h = head_of(block);
  h->magic = 0;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(h);
}

void* _QmmmRealloc(void* block, size_t size) {
  if (!block) return _QmmmAlloc(size);
  if (cxenv_fail("_QmmmRealloc")) return nullptr;
  if (size > SIZE_MAX - sizeof(BlockHead)) return nullptr;
  BlockHead* h = head_of(block);
  // On failure realloc leaves the old block valid, so the caller still owns it. On success the
  // header moves along with its magic, and only the size needs rewriting.
  void* raw = std::realloc(h, sizeof(BlockHead) + size);
  if (!raw) return nullptr;
  h = static_cast<BlockHead*>(raw);
  h->size = size;
  return h + 1;
}

size_t _QmmmSize(const void* block) { return block ? head_of(block)->size : 0; }

void* _QmmmDup(const void* block) {
  if (!block) return nullptr;
  size_t n = _QmmmSize(block);
  void* copy = alloc_block("_QmmmDup", n, false);
  if (copy) std::memcpy(copy, block, n);
  return copy;
}

QmRc _QmmemAllocLocked(size_t size, QmHandle* handle_r, void** address_r) {
  void* b = alloc_block("_QmmemAllocLocked", size, true);
  if (handle_r) *handle_r = b;
  if (address_r) *address_r = b;
  return b ? QM_OK : QM_NO_MEMORY;
}

QmRc _QmmemCallocLocked(size_t size, QmHandle* handle_r, void** address_r) {
  void* b = alloc_block("_QmmemCallocLocked", size, true);
  if (handle_r) *handle_r = b;
  if (address_r) *address_r = b;
  return b ? QM_OK : QM_NO_MEMORY;
}

void _QmmemFree(QmHandle* handle) {
  if (!handle) return;
  _QmmmFree(*handle);
  *handle = nullptr;
}

size_t _QmmemSize(const void* block) { return _QmmmSize(block); }

QmRc _QmmemRealloc(QmHandle* handle, size_t size) {
  if (!handle) return QM_NO_MEMORY;
  void* b = _QmmmRealloc(*handle, size);
  if (!b) return QM_NO_MEMORY;
  *handle = b;
  return QM_OK;
}

long cxenv_mem_live_blocks() { return g_live.load(); }
