// Qmdl element lists: a doubly linked ring with a head node, one current
// position per list.
#include <cassert>
#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

namespace {

// A node owns both its data block and its child list; free_node releases them together.
struct DlNode {
  DlNode* prev;
  DlNode* next;
  unsigned char* data;  // allocator block of the element's length
  QmdlList* child;
};

}  // namespace

// The position is the head (before the first element), an element, or null
// (past the end: QMDL_NEXT keeps answering null).
struct QmdlList {
  // Must stay the first member: QmdlFromObject and the destroy callback convert between its
  // address and the list's.
  QmfObjectHead head_obj;
  DlNode head;
  DlNode* pos;
  size_t count;
  uint16_t header;
  uint16_t ordered;
  QmCompareFn compare;
  void* context;
};

namespace {

void qmdl_destroy_object(void* self) {
  auto* list = static_cast<QmdlList*>(self);
  QmdlDestroy(&list);
}

// Destroying the child comes back here for each of its elements, so a whole tree of lists goes
// with its top node. A null child is accepted.
void free_node(DlNode* n) {
  QmdlDestroy(&n->child);
  _QmmmFree(n->data);
  _QmmmFree(n);
}

bool is_element(const QmdlList* l, const DlNode* n) { return n && n != &l->head; }

}  // namespace

QmRc QmdlListCreate(QmdlList** list_r, uint16_t header, uint16_t ordered, QmCompareFn compare) {
  if (QmRc rc = cxenv_fail("QmdlListCreate")) return rc;
  auto* l = static_cast<QmdlList*>(_QmmmAllocLocked(sizeof(QmdlList)));
  if (!l) return QM_NO_MEMORY;
  l->head_obj.destroy = qmdl_destroy_object;
  // An empty ring points at itself, so inserting and unlinking need no special case for the ends.
  l->head.prev = l->head.next = &l->head;
  // Starting on the head makes the first QMDL_NEXT answer the first element.
  l->pos = &l->head;
  l->header = header;
  l->ordered = ordered;
  l->compare = compare;
  *list_r = l;
  return QM_OK;
}

QmRc QmdlInsert(QmdlList* l, uint16_t flags, size_t length, const void* element) {
  return QmdlInsertWithChild(l, flags, length, element, nullptr);
}

// Takes ownership of the child only on success; after an error the caller still holds it. The
// current position does not move.
QmRc QmdlInsertWithChild(QmdlList* l, uint16_t flags, size_t length, const void* element, QmdlList* child) {
  if (QmRc rc = cxenv_fail("QmdlInsert")) return rc;
  if (!l) return QM_NO_MEMORY;
  assert(flags == 0 && "QmdlInsert flags are unused");
  assert(child != l && "a list cannot own itself");
  (void)flags;
  if (length > QMDL_ELEMENT_MAX) return QM_NO_MEMORY;
  // The copy is made first so that compare routines always see allocator
  // blocks whose size is the element's length (packet compares decode them).
  auto* data = static_cast<unsigned char*>(_QmmmAlloc(length));
  if (!data) return QM_NO_MEMORY;
  if (length) std::memcpy(data, element, length);
  DlNode* before = &l->head;  // insert before this node; the head = at the end
  if (l->ordered && l->compare) {
    // Scans the whole ring even after a place is found, so that an equal element further on is
    // still noticed. Inserting 3 into 1, 5, 9 remembers 5, compares 9 as well, and lands between 1
    // and 5.
    for (DlNode* n = l->head.next; n != &l->head; n = n->next) {
      QmRc c = l->compare(l->context, data, n->data);
      if (c == QM_CMP_EQUAL) {
        _QmmmFree(data);
        return QM_DUPLICATE;
      }
      if (c == QM_CMP_LESS && before == &l->head) before = n;
    }
  }
  auto* node = static_cast<DlNode*>(_QmmmAllocLocked(sizeof(DlNode)));
  if (!node) {
    _QmmmFree(data);
    return QM_NO_MEMORY;
  }
  node->data = data;
  node->child = child;
  node->next = before;
  node->prev = before->prev;
  // The predecessor's link has to be set while before->prev still names it.
  before->prev->next = node;
  before->prev = node;
  ++l->count;
  return QM_OK;
}

// Hands out a duplicate of the data block, not the list's own, and makes that element the current
// one.
void* QmdlGet(QmdlList* l, uint16_t which) {
  if (!l) return nullptr;
  DlNode* n = nullptr;
  switch (which) {
    case QMDL_FIRST:
      n = l->head.next;
      break;
    case QMDL_NEXT:
      n = l->pos ? l->pos->next : nullptr;
      break;
    default:
      assert(false && "QmdlGet takes 1 (first) or 101 (next)");
      return nullptr;
  }
  if (!is_element(l, n)) {
    // Past the end QMDL_NEXT stays null until QMDL_FIRST or QmdlSetPos gives a new position.
    l->pos = nullptr;
    return nullptr;
  }
  l->pos = n;
  void* copy = _QmmmDup(n->data);
  return copy;
}

// The new block is filled before the old one goes, so a failed allocation leaves the element
// intact. Child and place in the ring are kept, even in an ordered list.
QmRc QmdlReplace(QmdlList* l, const void* element, size_t size) {
  if (QmRc rc = cxenv_fail("QmdlReplace")) return rc;
  if (!l || !is_element(l, l->pos)) return QM_NOT_FOUND;
  if (size > QMDL_ELEMENT_MAX) return QM_NO_MEMORY;
  auto* data = static_cast<unsigned char*>(_QmmmAlloc(size));
  if (!data) return QM_NO_MEMORY;
  if (size) std::memcpy(data, element, size);
  _QmmmFree(l->pos->data);
  l->pos->data = data;
  return QM_OK;
}

QmRc QmdlDelete(QmdlList* l) {
  if (QmRc rc = cxenv_fail("QmdlDelete")) return rc;
  if (!l || !is_element(l, l->pos)) return QM_NOT_FOUND;
  DlNode* n = l->pos;
  n->prev->next = n->next;
  n->next->prev = n->prev;
  // Steps back so that QMDL_NEXT answers the element after the deleted one: in 1, 2, 3, deleting 2
  // leaves the position on 1. Deleting the first element leaves it on the head.
  l->pos = n->prev;
  --l->count;
  free_node(n);
  return QM_OK;
}

void QmdlDestroy(QmdlList** list) {
  if (!list || !*list) return;
  QmdlList* l = *list;
  for (DlNode* n = l->head.next; n != &l->head;) {
    // Read before the node is freed.
    DlNode* next = n->next;
    free_node(n);
    n = next;
  }
  _QmmmFree(l);
  *list = nullptr;
}

// Elements already in the list are not sorted again.
void QmdlSetCompare(QmdlList* l, QmCompareFn compare) { l->compare = compare; }
QmCompareFn QmdlGetCompare(const QmdlList* l) { return l->compare; }
void QmdlSetContext(QmdlList* l, void* context) { l->context = context; }

QmdlPos QmdlGetPos(const QmdlList* l) { return l->pos; }

QmRc QmdlSetPos(QmdlList* l, QmdlPos pos) {
  auto* want = static_cast<DlNode*>(pos);
  if (want == nullptr || want == &l->head) {
    l->pos = want;
    return QM_OK;
  }
  // The wanted position is only compared with the nodes of this list, never followed, so one from
  // another list is refused.
  for (DlNode* n = l->head.next; n != &l->head; n = n->next) {
    if (n == want) {
      l->pos = n;
      return QM_OK;
    }
  }
  return QM_NOT_FOUND;
}

size_t QmdlCount(const QmdlList* l) { return l ? l->count : 0; }

QmRc QmdlSetChild(QmdlList* l, QmdlList* child) {
  if (!l || !is_element(l, l->pos)) return QM_NOT_FOUND;
  assert(child != l && "a list cannot own itself");
  // Setting the same child again must not destroy it. A different one, or null, ends the old
  // child.
  if (l->pos->child != child) QmdlDestroy(&l->pos->child);
  l->pos->child = child;
  return QM_OK;
}

QmfObjectHead* QmdlObject(QmdlList* l) { return l ? &l->head_obj : nullptr; }

QmdlList* QmdlFromObject(const QmfObjectHead* object) {
  // The destroy function serves as the type mark: an object head with another one is not a list.
  if (!object || object->destroy != qmdl_destroy_object) return nullptr;
  return reinterpret_cast<QmdlList*>(const_cast<QmfObjectHead*>(object));
}

QmdlList* QmdlGetChild(const QmdlList* l) { return l && is_element(l, l->pos) ? l->pos->child : nullptr; }
