// Lists and arrays of the host library: Qmlst, a list of fixed-size items
// with stable addresses; Qmarr, an array of fixed-size items in a caller's
// descriptor, kept in order by the caller's compare routines; Qmdl, an
// ordered list of variable-length elements with one current position.
// None of them locks: callers that share one guard it with a semaphore.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

// Compare routines handed to the library answer QM_CMP_LESS (0xA505: a goes
// before b), QM_CMP_EQUAL (0xA506) or QM_CMP_GREATER (0xA507); any other
// answer counts as 0xA507.
using QmCompareFn = QmRc (*)(void* context, const void* a, const void* b);

// ---- Qmlst ----------------------------------------------------------------
// Starts with QmfObjectHead: a record field (QMF_OBJECT) may own a list.
struct QmlstList;
// Largest item and most items a list takes.
constexpr size_t QMLST_ITEM_MAX = 1u << 20;
constexpr size_t QMLST_ITEMS_MAX = 1u << 24;

// A new empty list of `item_size`-byte items in *list_r. 0 or 0x8101.
[[nodiscard]] QmRc QmlstCreate(QmlstList** list_r, size_t item_size);
// Appends a zeroed item and hands it out held (*item_r, stable until the
// list is destroyed). 0 or 0x8101.
[[nodiscard]] QmRc QmlstAppend(QmlstList* list, void** item_r);
// Holds and releases an item handed out by the list (holds are counted).
void QmlstHold(QmlstList* list, void* item);
void QmlstRelease(QmlstList* list, void* item);
// Walk in append order: the first item, and the item after `item`; null at
// the end. The item is handed out held.
void* QmlstFirst(QmlstList* list);
void* QmlstNext(QmlstList* list, void* item);
size_t QmlstCount(const QmlstList* list);
// Frees the list and its items (not what they point to); clears *list.
void QmlstDestroy(QmlstList** list);

// ---- Qmarr ----------------------------------------------------------------
using QmarrSwapFn = void (*)(void* a, void* b);
// The caller's array descriptor; filled by QmarrArrayCreate.
struct QmarrArray {
  size_t item_size;
  void* context;
  QmCompareFn sort_cmp;  // order of QmarrSort
  QmCompareFn find_cmp;  // sorted inserts and QmarrFind: (context, key, item)
  QmarrSwapFn swap;      // exchanges two items (byte swap when null)
  unsigned char* items;
  uint32_t count;
  uint32_t capacity;
};
constexpr uint32_t QMARR_ITEMS_MAX = 1u << 24;
constexpr size_t QMARR_ITEM_MAX = 1u << 20;
// QmarrInsert position for an insert in find-compare order.
constexpr uint32_t QMARR_SORTED = 0xFFFFFFFFu;

// Fills the descriptor (no storage yet). Answers 0xA501 "created", which
// callers take as success.
[[nodiscard]] QmRc QmarrArrayCreate(QmarrArray* array, size_t item_size, void* context, QmCompareFn sort_cmp,
                                    QmCompareFn find_cmp, QmarrSwapFn swap);
// Inserts a copy of `item` at `position` (0..count; count appends), or with
// QMARR_SORTED before the first item the find compare puts after it, where an
// item it answers 0xA506 against refuses it with 0xA602. 0, 0xA602, 0x8101,
// 0x8209 (position beyond the count).
[[nodiscard]] QmRc QmarrInsert(QmarrArray* array, uint32_t position, const void* item);
// Stable sort by the sort compare (an inconsistent compare gives some order,
// never a fault). 0.
[[nodiscard]] QmRc QmarrSort(QmarrArray* array);
// Copies item `index` into *item_r. 0 or 0x8209 (no such item).
[[nodiscard]] QmRc QmarrGet(const QmarrArray* array, uint32_t index, void* item_r);
// Removes item `index`, closing the gap. 0 or 0x8209.
[[nodiscard]] QmRc QmarrDelete(QmarrArray* array, uint32_t index);
// The first item the find compare answers 0xA506 for (key first): a linear
// scan, since find compares may be pattern matches. 0 and *index_r, or 0x8209.
[[nodiscard]] QmRc QmarrFind(const QmarrArray* array, const void* key, uint32_t* index_r);
uint32_t QmarrCount(const QmarrArray* array);
// Releases the storage; the descriptor is empty and usable again.
void QmarrFree(QmarrArray* array);

// ---- Qmdl -----------------------------------------------------------------
struct QmdlList;
using QmdlPos = void*;  // a saved current position
constexpr uint16_t QMDL_FIRST = 1;
constexpr uint16_t QMDL_NEXT = 101;
constexpr size_t QMDL_ELEMENT_MAX = 1u << 24;

// A new empty list in *list_r. `header` (the callers' element header size)
// is recorded only; with `ordered` 0 or a null compare, elements are kept in
// insertion order. 0 or 0x8101.
[[nodiscard]] QmRc QmdlListCreate(QmdlList** list_r, uint16_t header, uint16_t ordered, QmCompareFn compare);
// Inserts a copy of `length` bytes: before the first listed element the
// compare (context, new, listed) answers 0xA505 for, at the end when none;
// 0xA506 against any listed element refuses it with 0xA602. The compare sees
// both elements as allocator blocks (_QmmmSize is their length). `flags`
// must be 0. Does not move the current position. 0, 0xA602, 0x8101.
[[nodiscard]] QmRc QmdlInsert(QmdlList* list, uint16_t flags, size_t length, const void* element);
// QmdlInsert whose new element owns `child` (handed over on success only).
[[nodiscard]] QmRc QmdlInsertWithChild(QmdlList* list, uint16_t flags, size_t length, const void* element,
                                       QmdlList* child);
// QMDL_FIRST or QMDL_NEXT: a new copy of that element (an allocator block of
// its length, the caller frees it with _QmmmFree), which becomes the current
// one; null at the end (no current element then), for a null list, or when
// memory is short.
void* QmdlGet(QmdlList* list, uint16_t which);
// Replaces the current element with a copy of `size` bytes (its child list
// stays). 0, 0x8101, 0x8209 (no current element).
[[nodiscard]] QmRc QmdlReplace(QmdlList* list, const void* element, size_t size);
// Deletes the current element (and its child list); the element before it
// becomes current, so QMDL_NEXT goes on with the one after. 0 or 0x8209.
[[nodiscard]] QmRc QmdlDelete(QmdlList* list);
// Frees the list, its elements and their child lists; clears *list.
void QmdlDestroy(QmdlList** list);
// The compare routine and its context word; setting them does not reorder.
void QmdlSetCompare(QmdlList* list, QmCompareFn compare);
QmCompareFn QmdlGetCompare(const QmdlList* list);
void QmdlSetContext(QmdlList* list, void* context);
// Saves and restores the current position (a walk in progress is resumed).
// SetPos answers 0x8209 for a position whose element is gone.
QmdlPos QmdlGetPos(const QmdlList* list);
[[nodiscard]] QmRc QmdlSetPos(QmdlList* list, QmdlPos pos);
size_t QmdlCount(const QmdlList* list);
// The current element's child list: Set hands it over (a previous child is
// destroyed); Get lends it (null when none). 0x8209 with no current element.
[[nodiscard]] QmRc QmdlSetChild(QmdlList* list, QmdlList* child);
QmdlList* QmdlGetChild(const QmdlList* list);
// A list as the object value of a record field (the field then owns it), and
// back: null when the object is not a list.
QmfObjectHead* QmdlObject(QmdlList* list);
QmdlList* QmdlFromObject(const QmfObjectHead* object);
