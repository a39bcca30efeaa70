// Memory of the host library. One allocator serves both families: a Qmmm
// handle is the block's address; Qmmem calls fill and take the address of a
// handle. Blocks carry their full size, so the two families mix freely.
#pragma once
#include <cstddef>

#include "cxenv1a/codes.h"

using QmHandle = void*;

// A new block of `size` bytes, or null when memory is short. The Locked forms
// zero the block (the engine relies on that).
void* _QmmmAlloc(size_t size);
void* _QmmmAllocLocked(size_t size);
// Frees a block (null is accepted).
void _QmmmFree(void* block);
// The block grown or shrunk, or null with the old block still valid.
void* _QmmmRealloc(void* block, size_t size);
// The block's size; 0 for null.
size_t _QmmmSize(const void* block);
// A new block with the same size and bytes, or null.
void* _QmmmDup(const void* block);

// Fill *handle_r and *address_r (both the block) or answer 0x8101.
[[nodiscard]] QmRc _QmmemAllocLocked(size_t size, QmHandle* handle_r, void** address_r);
[[nodiscard]] QmRc _QmmemCallocLocked(size_t size, QmHandle* handle_r, void** address_r);
// Frees *handle and clears it.
void _QmmemFree(QmHandle* handle);
size_t _QmmemSize(const void* block);
// Grows *handle; on failure answers 0x8101 and the old block stays valid.
[[nodiscard]] QmRc _QmmemRealloc(QmHandle* handle, size_t size);

// Blocks currently allocated by this process (tests check that nothing leaks).
long cxenv_mem_live_blocks();
