// Qmlst item lists and Qmarr arrays.
#include <cassert>
#include <cstring>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

// Two containers share one growth routine: lists, whose items are separate blocks behind a small
// head, and arrays, which pack fixed-size records into one byte store. A list hands out pointers
// just past the head, and stepping back from such a pointer gives the item's slot, which is how a
// walk finds the next one. List growth reallocates only the pointer table, so item addresses hold
// until the list is destroyed. Array records move on insert, delete and sort, and their order
// comes from the caller's compare functions.
struct QmlstItemHead {
  size_t index;
  uint32_t holds;
  uint32_t magic;
};
static_assert(sizeof(QmlstItemHead) == 16, "items stay 16-byte aligned");

struct QmlstList {
  // Stays first, so that the address of the head is also the address of the list.
  QmfObjectHead head;
  size_t item_size;
  size_t count;
  size_t capacity;
  QmlstItemHead** items;
};

namespace {

constexpr uint32_t QMLST_ITEM_MAGIC = 0x514C5349;  // "QLSI"

QmlstItemHead* item_head(void* item) {
  // Valid only for pointers this list code handed out; the magic check disappears when asserts are
  // compiled out.
  auto* h = static_cast<QmlstItemHead*>(item) - 1;
  assert(h->magic == QMLST_ITEM_MAGIC && "not an item of a list");
  return h;
}

void* item_data(QmlstItemHead* h) { return h + 1; }

void qmlst_destroy_object(void* self) {
  auto* list = static_cast<QmlstList*>(self);
  QmlstDestroy(&list);
}

// Grows a pointer or byte store to hold `need` entries of `width` bytes.
bool grow(void** store, size_t* capacity, size_t need, size_t width) {
  if (need <= *capacity) return true;
  // Capacity runs 8, 16, 32 for one-by-one growth. On failure neither store nor capacity is
  // changed, so the container keeps its old contents.
  size_t cap = *capacity ? *capacity * 2 : 8;
  if (cap < need) cap = need;
  void* n = _QmmmRealloc(*store, cap * width);
  if (!n) return false;
  *store = n;
  *capacity = cap;
  return true;
}

// A stray answer counts as greater, which ends the inner loop of a sort and lets a sorted insert
// move on.
int cmp_answer(QmRc rc) {
  switch (rc) {
    case QM_CMP_LESS:
      return -1;
    case QM_CMP_EQUAL:
      return 0;
    default:  // 0xA507, and any stray answer
      return 1;
  }
}

unsigned char* arr_at(const QmarrArray* a, uint32_t i) { return a->items + size_t(i) * a->item_size; }

// Works in pieces of up to 256 bytes: a 600-byte record goes as 256, 256 and 88. The two ranges
// must not overlap.
void byte_swap(unsigned char* a, unsigned char* b, size_t n) {
  unsigned char tmp[256];
  while (n) {
    size_t k = n < sizeof tmp ? n : sizeof tmp;
    std::memcpy(tmp, a, k);
    std::memcpy(a, b, k);
    std::memcpy(b, tmp, k);
    a += k, b += k, n -= k;
  }
}

}  // namespace

// ---- Qmlst ----------------------------------------------------------------

QmRc QmlstCreate(QmlstList** list_r, size_t item_size) {
  if (QmRc rc = cxenv_fail("QmlstCreate")) return rc;
  assert(item_size > 0 && item_size <= QMLST_ITEM_MAX && "item size out of range");
  auto* list = static_cast<QmlstList*>(_QmmmAllocLocked(sizeof(QmlstList)));
  if (!list) return QM_NO_MEMORY;
  // Count, capacity and items are not set here, so the block has to arrive zeroed for the first
  // append to work.
  list->head.destroy = qmlst_destroy_object;
  list->item_size = item_size;
  *list_r = list;
  return QM_OK;
}

QmRc QmlstAppend(QmlstList* list, void** item_r) {
  if (QmRc rc = cxenv_fail("QmlstAppend")) return rc;
  if (!list) return QM_NO_MEMORY;
  if (list->count >= QMLST_ITEMS_MAX) return QM_NO_MEMORY;
  void* store = list->items;
  if (!grow(&store, &list->capacity, list->count + 1, sizeof(QmlstItemHead*))) return QM_NO_MEMORY;
  list->items = static_cast<QmlstItemHead**>(store);
  auto* h = static_cast<QmlstItemHead*>(_QmmmAllocLocked(sizeof(QmlstItemHead) + list->item_size));
  // The count has not moved yet, so a failure here leaves the list as it was, with a possibly
  // larger table for the next append.
  if (!h) return QM_NO_MEMORY;
  h->index = list->count;
  h->holds = 1;
  h->magic = QMLST_ITEM_MAGIC;
  list->items[list->count++] = h;
  *item_r = item_data(h);
  return QM_OK;
}

void QmlstHold(QmlstList* /*list*/, void* item) {
  if (item) ++item_head(item)->holds;
}

void QmlstRelease(QmlstList* /*list*/, void* item) {
  if (!item) return;
  QmlstItemHead* h = item_head(item);
  assert(h->holds > 0 && "item released more often than held");
  if (h->holds) --h->holds;
}

void* QmlstFirst(QmlstList* list) {
  if (!list || list->count == 0) return nullptr;
  ++list->items[0]->holds;
  return item_data(list->items[0]);
}

// Adds a hold to the item returned but keeps the one on the item passed in; a walk releases each
// item itself.
void* QmlstNext(QmlstList* list, void* item) {
  if (!list || !item) return nullptr;
  size_t next = item_head(item)->index + 1;
  if (next >= list->count) return nullptr;
  ++list->items[next]->holds;
  return item_data(list->items[next]);
}

size_t QmlstCount(const QmlstList* list) { return list ? list->count : 0; }

// Frees items whatever their hold counts; a release down to zero frees nothing.
void QmlstDestroy(QmlstList** list) {
  if (!list || !*list) return;
  QmlstList* l = *list;
  for (size_t i = 0; i < l->count; ++i) {
    l->items[i]->magic = 0;
    _QmmmFree(l->items[i]);
  }
  _QmmmFree(l->items);
  _QmmmFree(l);
  *list = nullptr;
}

// ---- Qmarr ----------------------------------------------------------------

QmRc QmarrArrayCreate(QmarrArray* array, size_t item_size, void* context, QmCompareFn sort_cmp,
                      QmCompareFn find_cmp, QmarrSwapFn swap) {
  if (QmRc rc = cxenv_fail("QmarrArrayCreate")) return rc;
  assert(item_size > 0 && item_size <= QMARR_ITEM_MAX && "array item size out of range");
  *array = QmarrArray{item_size, context, sort_cmp, find_cmp, swap, nullptr, 0, 0};
  return QM_ARRAY_CREATED;
}

QmRc QmarrInsert(QmarrArray* a, uint32_t position, const void* item) {
  if (QmRc rc = cxenv_fail("QmarrInsert")) return rc;
  // With 10, 20, 30 stored, 25 first compares less at slot 2 and goes there. The scan still runs
  // to the end to catch duplicates, and without find_cmp the item is appended.
  if (position == QMARR_SORTED) {
    position = a->count;
    for (uint32_t i = 0; i < a->count; ++i) {
      int c = a->find_cmp ? cmp_answer(a->find_cmp(a->context, item, arr_at(a, i))) : 1;
      if (c == 0) return QM_DUPLICATE;
      if (c < 0 && position == a->count) position = i;
    }
  }
  if (position > a->count) return QM_NOT_FOUND;
  if (a->count >= QMARR_ITEMS_MAX) return QM_NO_MEMORY;
  void* store = a->items;
  size_t cap = a->capacity;
  if (!grow(&store, &cap, size_t(a->count) + 1, a->item_size)) return QM_NO_MEMORY;
  a->items = static_cast<unsigned char*>(store);
  a->capacity = static_cast<uint32_t>(cap);
  // The item must not point into this array, since growth and this shift can move its bytes before
  // they are copied.
  std::memmove(arr_at(a, position + 1), arr_at(a, position), size_t(a->count - position) * a->item_size);
  std::memcpy(arr_at(a, position), item, a->item_size);
  ++a->count;
  return QM_OK;
}

// Sorted inserts go by find_cmp, so they fit a sorted array only if both compares agree on the
// order.
QmRc QmarrSort(QmarrArray* a) {
  if (QmRc rc = cxenv_fail("QmarrSort")) return rc;
  if (!a->sort_cmp) return QM_OK;
  // Insertion sort by adjacent exchanges: stable, uses the caller's swap
  // routine, and terminates whatever the compare answers.
  for (uint32_t i = 1; i < a->count; ++i) {
    for (uint32_t j = i; j > 0; --j) {
      unsigned char* prev = arr_at(a, j - 1);
      unsigned char* cur = arr_at(a, j);
      if (cmp_answer(a->sort_cmp(a->context, cur, prev)) >= 0) break;
      if (a->swap)
        a->swap(prev, cur);
      else
        byte_swap(prev, cur, a->item_size);
    }
  }
  return QM_OK;
}

QmRc QmarrGet(const QmarrArray* a, uint32_t index, void* item_r) {
  if (index >= a->count) return QM_NOT_FOUND;
  std::memcpy(item_r, arr_at(a, index), a->item_size);
  return QM_OK;
}

QmRc QmarrDelete(QmarrArray* a, uint32_t index) {
  if (index >= a->count) return QM_NOT_FOUND;
  std::memmove(arr_at(a, index), arr_at(a, index + 1), size_t(a->count - index - 1) * a->item_size);
  --a->count;
  return QM_OK;
}

// Scans linearly, so the array need not be sorted; index_r is untouched on a miss.
QmRc QmarrFind(const QmarrArray* a, const void* key, uint32_t* index_r) {
  if (!a->find_cmp) return QM_NOT_FOUND;
  for (uint32_t i = 0; i < a->count; ++i) {
    if (a->find_cmp(a->context, key, arr_at(a, i)) == QM_CMP_EQUAL) {
      *index_r = i;
      return QM_OK;
    }
  }
  return QM_NOT_FOUND;
}

uint32_t QmarrCount(const QmarrArray* a) { return a ? a->count : 0; }

// Item size and compare functions stay, so the array can be filled again.
void QmarrFree(QmarrArray* a) {
  if (!a) return;
  _QmmmFree(a->items);
  a->items = nullptr;
  a->count = a->capacity = 0;
}
