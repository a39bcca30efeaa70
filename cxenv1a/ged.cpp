/*
 * Builds, reads and serialises trees of tagged values whose nodes and value bytes live together in
 * a GedPool, a chain of blocks handed out front to back. Nothing in a tree is freed singly:
 * replaced values and abandoned nodes stay until GedPoolReset or GedPoolFree, which end the life
 * of every tree in that pool at once. The setters and GedCopyTree store values through ged_set,
 * and the graft functions link nodes while keeping the child, last_child, sib and parent pointers
 * in step. ged_encode flattens a tree to little-endian bytes, and ged_decode checks such bytes
 * while rebuilding the tree through the same node, value and graft functions.
 */
#include <cstring>
#include <new>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "ged_private.h"

namespace {

struct GedBlock {
  GedBlock* next;
  size_t size;  // usable bytes after the header
  // Offset of the next free byte. It stays a multiple of GED_ALIGN and never passes size, so size
  // - used in ged_alloc cannot wrap.
  size_t used;
};

constexpr size_t GED_ALIGN = alignof(std::max_align_t);
constexpr size_t GED_MIN_BLOCK = 256;
constexpr size_t GED_MAX_BLOCK = 1u << 20;

// Rounds up to a multiple of GED_ALIGN, which must be a power of two for the mask to work. With an
// alignment of 16, 1 becomes 16, 16 stays 16 and 17 becomes 32.
size_t ged_round(size_t n) { return (n + GED_ALIGN - 1) & ~(GED_ALIGN - 1); }
// The header is padded too, so that the first byte handed out keeps the alignment of the block
// itself. A 24-byte header takes 32 bytes when the alignment is 16.
constexpr size_t GED_HEADER = (sizeof(GedBlock) + GED_ALIGN - 1) & ~(GED_ALIGN - 1);

}  // namespace

struct GedPool {
  size_t block_size;
  GedBlock* blocks;  // newest first; allocation goes to the newest
};

namespace {

// Takes n bytes from the newest block, or from a new block when the rest of that one is too small.
// The memory is not cleared. A request for 0 bytes is raised to 1, so an empty value still gets
// its own non-null address; null means that the allocator failed.
void* ged_alloc(GedPool* pool, size_t n) {
  n = ged_round(n ? n : 1);
  GedBlock* b = pool->blocks;
  if (!b || b->size - b->used < n) {
    size_t size = n > pool->block_size ? n : pool->block_size;
    auto* nb = static_cast<GedBlock*>(_QmmmAlloc(GED_HEADER + size));
    if (!nb) return nullptr;
    nb->size = size;
    nb->used = 0;
    // A one-off large block goes behind the current one so that the space
    // left in the current block is still used.
    if (b && size > pool->block_size) {
      nb->next = b->next;
      b->next = nb;
      // The block was sized for this one request, so it is marked full. The next reset frees it,
      // because its size differs from block_size.
      nb->used = n;
      return reinterpret_cast<unsigned char*>(nb) + GED_HEADER;
    }
    nb->next = b;
    pool->blocks = nb;
    b = nb;
  }
  void* p = reinterpret_cast<unsigned char*>(b) + GED_HEADER + b->used;
  b->used += n;
  return p;
}

// Both graft functions demand this. A node that already has a parent or a following sibling would
// otherwise sit in two lists, and linking it would cut or cross the first one.
bool ged_free_node(const GedNode* node) { return node && !node->parent && !node->sib; }

// Copies the value into fresh pool memory and adds term zero bytes that value_len does not count.
// The node changes only after the allocation succeeded, so a failure leaves its old value in
// place. Data may point into the node's own value, since that memory is not reused here.
QmRc ged_set(GedNode* node, uint8_t kind, const void* data, size_t len, size_t term) {
  if (!node || len > GED_MAX_VALUE_BYTES) return QM_NO_MEMORY;
  void* v = ged_alloc(node->pool, len + term);
  if (!v) return QM_NO_MEMORY;
  if (len) std::memcpy(v, data, len);
  std::memset(static_cast<unsigned char*>(v) + len, 0, term);
  node->value = v;
  node->value_len = static_cast<uint32_t>(len);
  node->kind = kind;
  return QM_OK;
}

template <typename T>
QmRc ged_get_text(const GedNode* node, uint8_t kind, T* buffer, size_t buffer_bytes, size_t* length_r) {
  // The length is cleared first, so a caller who ignores the result code reads 0 when the node is
  // null or of another kind.
  if (length_r) *length_r = 0;
  if (!node || node->kind != kind) return QM_NO_MEMORY;
  if (length_r) *length_r = node->value_len;
  // A null buffer asks for the length alone. The length is also reported when the buffer turns out
  // too small, so the caller can retry with length plus one terminator.
  if (!buffer) return QM_OK;
  // A 16-bit text of 3 units has value_len 6 and needs 8 bytes, because the terminator is one
  // whole T.
  if (buffer_bytes < node->value_len + sizeof(T)) return QM_NO_MEMORY;
  std::memcpy(buffer, node->value, node->value_len);
  std::memset(reinterpret_cast<unsigned char*>(buffer) + node->value_len, 0, sizeof(T));
  return QM_OK;
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Serialised node: u16 tag, u8 kind, u8 flags, u32 value length, value
// bytes (numbers and record pointers as u32, host 16-bit units as u16, all
// little-endian), u32 child count, children.
constexpr unsigned char GED_MAGIC[4] = {'G', 'T', 'R', 1};

// Writes a node before its children, so the reader can rebuild the tree in one forward pass. The
// root has depth 0. On false, the bytes written so far remain in out.
bool ged_encode_node(const GedNode* n, std::string& out, unsigned depth) {
  if (depth > GED_MAX_DEPTH) return false;
  put_u16(out, n->tag);
  out.push_back(static_cast<char>(n->kind));
  out.push_back(static_cast<char>(n->flags));
  put_u32(out, n->value_len);
  const auto* v = static_cast<const unsigned char*>(n->value);
  switch (n->kind) {
    case GED_NUMBER:
    case GED_RECPTR: {
      uint32_t x = 0;
      // The value is held in host byte order, so it goes through a uint32_t before put_u32 fixes
      // the order. The same reason makes the 16-bit text below go out unit by unit.
      std::memcpy(&x, v, sizeof x);
      put_u32(out, x);
      break;
    }
    case GED_WS6:
      for (size_t i = 0; i < n->value_len; i += 2) {
        uint16_t u = 0;
        std::memcpy(&u, v + i, sizeof u);
        put_u16(out, u);
      }
      break;
    default:
      if (n->value_len) out.append(reinterpret_cast<const char*>(v), n->value_len);
      break;
  }
  uint32_t count = 0;
  // The count precedes the children in the stream, hence one walk to count them and a second to
  // write them.
  for (const GedNode* c = n->child; c; c = c->sib) ++count;
  put_u32(out, count);
  for (const GedNode* c = n->child; c; c = c->sib)
    if (!ged_encode_node(c, out, depth + 1)) return false;
  return true;
}

struct GedReader {
  const unsigned char* p;
  size_t left;
  // Takes all n bytes or none: on a short input neither p nor left moves. A null dst skips the
  // bytes.
  bool take(void* dst, size_t n) {
    if (left < n) return false;
    if (dst) std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool u16(uint16_t* v) {
    unsigned char b[2];
    if (!take(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  bool u32(uint32_t* v) {
    unsigned char b[4];
    if (!take(b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
    return true;
  }
};

// Mirrors ged_encode_node and sets *node_r only when the whole subtree was read. On an error the
// nodes built so far stay in the pool, unreachable, until it is reset or freed.
QmRc ged_decode_node(GedPool* pool, GedReader& r, unsigned depth, GedNode** node_r) {
  if (depth > GED_MAX_DEPTH) return QM_DB_DAMAGED;
  uint16_t tag = 0;
  uint8_t kind = 0, flags = 0;
  uint32_t len = 0;
  if (!r.u16(&tag) || !r.take(&kind, 1) || !r.take(&flags, 1) || !r.u32(&len)) return QM_DB_DAMAGED;
  // Checking against r.left here lets the cases below read len bytes at r.p directly, before the
  // reader moves past them.
  if (len > GED_MAX_VALUE_BYTES || len > r.left) return QM_DB_DAMAGED;
  GedNode* n = GedNodeCreate(pool, tag);
  if (!n) return QM_NO_MEMORY;
  n->flags = flags;
  QmRc rc = QM_OK;
  switch (kind) {
    case GED_NONE:
      if (len != 0) return QM_DB_DAMAGED;
      break;
    case GED_NUMBER:
    case GED_RECPTR: {
      uint32_t x = 0;
      if (len != 4 || !r.u32(&x)) return QM_DB_DAMAGED;
      rc = ged_set(n, kind, &x, 4, 0);
      break;
    }
    case GED_WS6: {
      if (len % 2) return QM_DB_DAMAGED;
      rc = ged_set(n, kind, r.p, len, 2);
      if (rc) return rc;
      // ged_set copied the stored little-endian bytes as they were. Each unit is now rewritten in
      // place in host order: bytes 34 12 (hex) become the unit 0x1234.
      auto* units = static_cast<unsigned char*>(n->value);
      for (size_t i = 0; i < len; i += 2) {
        uint16_t u = static_cast<uint16_t>(units[i] | units[i + 1] << 8);
        if (u == 0) return QM_DB_DAMAGED;  // a text never holds its terminator
        std::memcpy(units + i, &u, 2);
      }
      r.take(nullptr, len);
      break;
    }
    case GED_BYTES:
    case GED_NATIVE:
    case GED_S6:
      // GedPutNATIVE measures with strlen, so a native text cannot hold a 0 byte. The other two
      // kinds here can, and are not checked for it.
      if (kind == GED_NATIVE && std::memchr(r.p, 0, len)) return QM_DB_DAMAGED;
      rc = ged_set(n, kind, r.p, len, 1);
      r.take(nullptr, len);
      break;
    default:
      return QM_DB_DAMAGED;
  }
  if (rc) return rc;
  uint32_t count = 0;
  // The smallest node takes 12 bytes: 8 for tag, kind, flags and length, and 4 for the child
  // count. With 30 bytes left, a count above 2 is refused before any child is read.
  if (!r.u32(&count) || count > r.left / 12) return QM_DB_DAMAGED;
  for (uint32_t i = 0; i < count; ++i) {
    GedNode* c = nullptr;
    rc = ged_decode_node(pool, r, depth + 1, &c);
    if (rc) return rc;
    rc = GedChildGraft(n, c, GED_GRAFT_LAST_CHILD);
    if (rc) return rc;
  }
  *node_r = n;
  return QM_OK;
}

}  // namespace

QmRc GedPoolInit(GedPool** pool_r, size_t block_size) {
  if (!pool_r) return QM_NO_MEMORY;
  *pool_r = nullptr;
  auto* pool = static_cast<GedPool*>(_QmmmAllocLocked(sizeof(GedPool)));
  if (!pool) return QM_NO_MEMORY;
  // The size is forced into 256 bytes to 1 MiB, so 0 gives the smallest block. Larger values still
  // fit, because ged_alloc makes a block of their own size for them.
  if (block_size < GED_MIN_BLOCK) block_size = GED_MIN_BLOCK;
  if (block_size > GED_MAX_BLOCK) block_size = GED_MAX_BLOCK;
  pool->block_size = ged_round(block_size);
  pool->blocks = nullptr;
  *pool_r = pool;
  return QM_OK;
}

// Makes every node and value pointer from this pool invalid, even those in the block that is kept,
// since the next allocation starts again at its beginning.
void GedPoolReset(GedPool* pool) {
  if (!pool) return;
  // Keep one block of the ordinary size so that a cursor's pool, reset for
  // every record, does not go back to the allocator each time.
  GedBlock* keep = nullptr;
  for (GedBlock* b = pool->blocks; b;) {
    GedBlock* next = b->next;
    if (!keep && b->size == pool->block_size) {
      keep = b;
    } else {
      _QmmmFree(b);
    }
    b = next;
  }
  if (keep) {
    keep->next = nullptr;
    keep->used = 0;
  }
  pool->blocks = keep;
}

void GedPoolFree(GedPool** pool) {
  if (!pool || !*pool) return;
  for (GedBlock* b = (*pool)->blocks; b;) {
    GedBlock* next = b->next;
    _QmmmFree(b);
    b = next;
  }
  _QmmmFree(*pool);
  *pool = nullptr;
}

GedNode* GedNodeCreate(GedPool* pool, uint16_t tag) {
  if (!pool) return nullptr;
  void* mem = ged_alloc(pool, sizeof(GedNode));
  if (!mem) return nullptr;
  // Pool memory may hold old bytes after a reset. The braces zero all links, the value fields and
  // the record number before pool and tag are set.
  auto* n = new (mem) GedNode{};
  n->pool = pool;
  n->tag = tag;
  return n;
}

// Hangs a free node under parent as first or last child. On refusal neither node is changed.
QmRc GedChildGraft(GedNode* parent, GedNode* node, uint16_t mode) {
  if (!parent || !ged_free_node(node) || parent == node) return QM_NO_MEMORY;
  if (mode == GED_GRAFT_LAST_CHILD) {
    if (parent->last_child) {
      parent->last_child->sib = node;
    } else {
      parent->child = node;
    }
    parent->last_child = node;
  } else if (mode == GED_GRAFT_FIRST_CHILD) {
    node->sib = parent->child;
    parent->child = node;
    // The first child of an empty list is also its last; without this, a later append would
    // overwrite parent->child and lose the node.
    if (!parent->last_child) parent->last_child = node;
  } else {
    return QM_NO_MEMORY;
  }
  node->parent = parent;
  return QM_OK;
}

QmRc GedSibGraft(GedNode* prev, GedNode* node, uint16_t mode) {
  if (!prev || !ged_free_node(node) || prev == node || mode != GED_GRAFT_NEXT_SIB) return QM_NO_MEMORY;
  node->sib = prev->sib;
  node->parent = prev->parent;
  prev->sib = node;
  // When prev was the last child, last_child must move on to node, or the next append would
  // overwrite prev->sib and drop node from the list.
  if (prev->parent && prev->parent->last_child == prev) prev->parent->last_child = node;
  return QM_OK;
}

GedNode* GedChild(const GedNode* node) { return node ? node->child : nullptr; }
GedNode* GedSib(const GedNode* node) { return node ? node->sib : nullptr; }
GedNode* GedParent(const GedNode* node) { return node ? node->parent : nullptr; }

// Occurrences count from 1 and only among children with this tag. For children tagged 5, 7, 5,
// asking for tag 5 and occurrence 2 gives the third child.
GedNode* GedFindChild(const GedNode* node, uint16_t tag, unsigned occurrence) {
  if (!node || occurrence == 0) return nullptr;
  for (GedNode* c = node->child; c; c = c->sib)
    if (c->tag == tag && --occurrence == 0) return c;
  return nullptr;
}

uint16_t GedTag(const GedNode* node) { return node ? node->tag : 0; }
uint8_t GedValKind(const GedNode* node) { return node ? node->kind : static_cast<uint8_t>(GED_NONE); }
size_t GedValLen(const GedNode* node) { return node ? node->value_len : 0; }
const void* GedValPtr(const GedNode* node) { return node ? node->value : nullptr; }
uint32_t GedGetDrn(const GedNode* root) { return root ? root->drn : 0; }
void GedSetDrn(GedNode* root, uint32_t recno) {
  if (root) root->drn = recno;
}

// The number is kept as a binary uint32_t in host byte order, not as decimal digits.
QmRc GedUNumToBcd(GedNode* node, uint32_t number) { return ged_set(node, GED_NUMBER, &number, sizeof number, 0); }
QmRc GedPutRecPtr(GedNode* node, uint32_t recno) { return ged_set(node, GED_RECPTR, &recno, sizeof recno, 0); }
QmRc GedPutBINARY(GedNode* node, const void* bytes, size_t length) {
  if (length && !bytes) return QM_NO_MEMORY;
  return ged_set(node, GED_BYTES, bytes, length, 1);
}
QmRc GedPutWDSTR(GedNode* node, const uint16_t* text) {
  if (!text) return QM_NO_MEMORY;
  // The scan gives up just past the size limit, where n * 2 exceeds GED_MAX_VALUE_BYTES and
  // ged_set refuses the text.
  size_t n = 0;
  while (text[n] && n <= GED_MAX_VALUE_BYTES / 2) ++n;
  return ged_set(node, GED_WS6, text, n * 2, 2);
}
QmRc GedPutNATIVE(GedNode* node, const char* text) {
  if (!text) return QM_NO_MEMORY;
  return ged_set(node, GED_NATIVE, text, std::strlen(text), 1);
}
QmRc GedPutQM60(GedNode* node, const unsigned char* text) {
  if (!text) return QM_NO_MEMORY;
  return ged_set(node, GED_S6, text, ged_s6_len(text), 1);
}

// Accepts numbers and record pointers alike. A result of 0 can mean a stored 0 or a node of
// another kind; GedValKind tells them apart.
uint32_t GedGetWUDWORD(const GedNode* node) {
  if (!node || (node->kind != GED_NUMBER && node->kind != GED_RECPTR)) return 0;
  uint32_t x = 0;
  std::memcpy(&x, node->value, sizeof x);
  return x;
}

QmRc GedGetRecPtr(const GedNode* node, uint32_t* recno_r) {
  if (recno_r) *recno_r = 0;
  if (!node || !recno_r || node->kind != GED_RECPTR) return QM_NO_MEMORY;
  std::memcpy(recno_r, node->value, sizeof *recno_r);
  return QM_OK;
}

QmRc GedGetWDSTR(const GedNode* node, uint16_t* buffer, size_t buffer_bytes, size_t* length_r) {
  return ged_get_text(node, GED_WS6, buffer, buffer_bytes, length_r);
}
QmRc GedGetNATIVE(const GedNode* node, char* buffer, size_t buffer_bytes, size_t* length_r) {
  return ged_get_text(node, GED_NATIVE, buffer, buffer_bytes, length_r);
}
QmRc GedGetQM60(const GedNode* node, unsigned char* buffer, size_t buffer_bytes, size_t* length_r) {
  return ged_get_text(node, GED_S6, buffer, buffer_bytes, length_r);
}

// Copies node and everything below it, but not its siblings, into pool. Value bytes are
// duplicated, so the copy does not depend on the source pool. The result has no parent and can be
// grafted. On null, the partial copy stays in pool.
GedNode* GedCopyTree(GedPool* pool, const GedNode* node) {
  if (!pool || !node) return nullptr;
  GedNode* n = GedNodeCreate(pool, node->tag);
  if (!n) return nullptr;
  n->flags = node->flags;
  n->drn = node->drn;
  if (node->kind != GED_NONE) {
    // Terminator sizes must match those of the setters, since ged_set stores value_len without
    // them: 2 bytes for 16-bit text, none for numbers, 1 for the rest.
    size_t term = node->kind == GED_WS6 ? 2 : (node->kind == GED_NUMBER || node->kind == GED_RECPTR ? 0 : 1);
    if (ged_set(n, node->kind, node->value, node->value_len, term)) return nullptr;
  }
  for (const GedNode* c = node->child; c; c = c->sib) {
    GedNode* cc = GedCopyTree(pool, c);
    if (!cc || GedChildGraft(n, cc, GED_GRAFT_LAST_CHILD)) return nullptr;
  }
  return n;
}

bool ged_encode(const GedNode* root, std::string& out) {
  if (!root) return false;
  out.append(reinterpret_cast<const char*>(GED_MAGIC), sizeof GED_MAGIC);
  return ged_encode_node(root, out, 0);
}

QmRc ged_decode(GedPool* pool, const unsigned char* data, size_t size, GedNode** root_r) {
  *root_r = nullptr;
  if (!data || size < sizeof GED_MAGIC || size > GED_MAX_TREE_BYTES ||
      std::memcmp(data, GED_MAGIC, sizeof GED_MAGIC) != 0)
    return QM_DB_DAMAGED;
  GedReader r{data + sizeof GED_MAGIC, size - sizeof GED_MAGIC};
  QmRc rc = ged_decode_node(pool, r, 0, root_r);
  // Bytes left over after the root mean that the data is not exactly one tree, so even a
  // well-formed beginning is refused.
  if (rc == QM_OK && r.left != 0) rc = QM_DB_DAMAGED;
  if (rc) *root_r = nullptr;
  return rc;
}

// A host 8-bit text ends at a 0 byte between units only: functions may
// carry 0 bytes inside.
size_t ged_s6_len(const unsigned char* text) { return QmS6StrLen(text); }
