/*
 * Drives three containers through their public calls and reads the contents back: the Qmdl list,
 * the Qmlst item list and the Qmarr array. Order and duplicate handling depend on compare
 * callbacks given at creation, so the small callbacks here each pin down one ordering. Elements
 * read from a Qmdl list are copies that the reader frees with _QmmmFree, while Qmlst items are
 * used in place and released. Several tests take cxenv_mem_live_blocks before and after to show
 * that whatever the containers allocated was given back.
 */
#include "cxenv1a/qmlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"

namespace {

// With this answer an ordered list finds neither an equal element nor one to go in front of, so it
// keeps insertion order and accepts repeats.
QmRc always_after(void*, const void*, const void*) { return QM_CMP_GREATER; }

// Elements are NUL-ended texts; order by text.
QmRc text_order(void*, const void* a, const void* b) {
  // strcmp promises only the sign of its result, so the sign is mapped to the three codes a
  // compare may answer.
  int c = std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
  return c < 0 ? QM_CMP_LESS : c == 0 ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

// Order by the first byte only, so "a1" and "a2" are equal.
QmRc first_byte_order(void*, const void* a, const void* b) {
  // Read as unsigned, so bytes above 0x7F sort after ASCII whether or not plain char is signed.
  unsigned char x = *static_cast<const unsigned char*>(a), y = *static_cast<const unsigned char*>(b);
  return x < y ? QM_CMP_LESS : x == y ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

// The length counts the NUL, so the stored copy can be read back as a C string: "b1" is stored as
// 3 bytes.
QmRc insert_text(QmdlList* l, const char* s) { return QmdlInsert(l, 0, std::strlen(s) + 1, s); }

// Walks the list from the first element, freeing each copy.
std::vector<std::string> walk(QmdlList* l) {
  std::vector<std::string> out;
  // QMDL_FIRST restarts the walk, so the result doesn't depend on where the list stood before;
  // afterwards the list is past its end and has no current element.
  for (void* e = QmdlGet(l, QMDL_FIRST); e; e = QmdlGet(l, QMDL_NEXT)) {
    out.emplace_back(static_cast<char*>(e));
    // The string above holds its own copy of the text, so the block can go at once; keeping it
    // would upset the live block counts.
    _QmmmFree(e);
  }
  return out;
}

using Texts = std::vector<std::string>;

// Each case gets a fresh ordered list. For text_order with b, a, b, c: "b" goes in, "a" goes
// before it, the second "b" compares equal and is refused, and "c" goes last, which leaves a, b, c
// and a count of 3. With a null compare the elements are appended and repeats are kept.
TEST(Qmdl, InsertPositionComesFromTheCompare) {
  struct Case {
    QmCompareFn cmp;
    std::vector<const char*> in;
    Texts want;
    std::vector<QmRc> rcs;
  } cases[] = {
      {always_after, {"c", "a", "b", "a"}, {"c", "a", "b", "a"}, {0, 0, 0, 0}},
      {text_order, {"c", "a", "b"}, {"a", "b", "c"}, {0, 0, 0}},
      {text_order, {"b", "a", "b", "c"}, {"a", "b", "c"}, {0, 0, QM_DUPLICATE, 0}},
      {nullptr, {"z", "y", "z"}, {"z", "y", "z"}, {0, 0, 0}},
      // Equal by the compare is refused even when the bytes differ.
      {first_byte_order, {"b1", "a1", "b2", "a9", "c"}, {"a1", "b1", "c"}, {0, 0, QM_DUPLICATE, QM_DUPLICATE, 0}},
  };
  // Taken before the first list exists, so the check after the loop covers the lists as well as
  // their element copies.
  long before = cxenv_mem_live_blocks();
  for (const Case& c : cases) {
    QmdlList* l = nullptr;
    ASSERT_EQ(QmdlListCreate(&l, 30, 1, c.cmp), 0);
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(insert_text(l, c.in[i]), c.rcs[i]) << c.in[i];
    EXPECT_EQ(walk(l), c.want);
    EXPECT_EQ(QmdlCount(l), c.want.size());
    QmdlDestroy(&l);
    EXPECT_EQ(l, nullptr);
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

// The third argument 0 makes the list unordered. Had text_order been consulted, "a" would have
// moved to the front and the second "b" would have been refused.
TEST(Qmdl, UnorderedListIgnoresTheCompare) {
  QmdlList* l = nullptr;
  ASSERT_EQ(QmdlListCreate(&l, 28, 0, text_order), 0);
  for (const char* s : {"b", "a", "b"}) ASSERT_EQ(insert_text(l, s), 0);
  EXPECT_EQ(walk(l), (Texts{"b", "a", "b"}));
  QmdlDestroy(&l);
}

// The steps depend on each other: Replace, Delete and GetPos act on the element that the last Get,
// Delete or SetPos made current, so reordering the lines changes which element is touched.
TEST(Qmdl, WalkReplaceDeleteAndSavedPositions) {
  QmdlList* l = nullptr;
  ASSERT_EQ(QmdlListCreate(&l, 30, 1, always_after), 0);
  EXPECT_EQ(QmdlReplace(l, "x", 2), QM_NOT_FOUND) << "no current element before a walk";
  EXPECT_EQ(QmdlDelete(l), QM_NOT_FOUND);
  for (const char* s : {"a", "b", "c", "d"}) ASSERT_EQ(insert_text(l, s), 0);

  void* e = QmdlGet(l, QMDL_FIRST);
  EXPECT_EQ(_QmmmSize(e), 2u) << "the copy is a block of the element's length";
  _QmmmFree(e);
  _QmmmFree(QmdlGet(l, QMDL_NEXT));  // at "b"
  // Nine bytes are eight characters and the NUL; the element grows from 2 bytes, so its length
  // must be replaced along with its content.
  ASSERT_EQ(QmdlReplace(l, "b-longer", 9), 0);
  QmdlPos at_b = QmdlGetPos(l);
  ASSERT_EQ(insert_text(l, "e"), 0) << "an insert does not move the walk";
  e = QmdlGet(l, QMDL_NEXT);
  EXPECT_STREQ(static_cast<char*>(e), "c");
  _QmmmFree(e);
  ASSERT_EQ(QmdlDelete(l), 0);  // "c" gone; "b" is current again
  // Delete stepped back to the element before the deleted one, so the next Get reaches "d" without
  // skipping it.
  e = QmdlGet(l, QMDL_NEXT);
  EXPECT_STREQ(static_cast<char*>(e), "d");
  _QmmmFree(e);
  // The position was saved before "e" went in and "c" was deleted. It still holds because its own
  // element, "b-longer", is in the list, so the next element is "d" once more.
  ASSERT_EQ(QmdlSetPos(l, at_b), 0);
  e = QmdlGet(l, QMDL_NEXT);
  EXPECT_STREQ(static_cast<char*>(e), "d");
  _QmmmFree(e);
  _QmmmFree(QmdlGet(l, QMDL_NEXT));  // "e"
  EXPECT_EQ(QmdlGet(l, QMDL_NEXT), nullptr);
  EXPECT_EQ(QmdlGet(l, QMDL_NEXT), nullptr) << "past the end stays past the end";
  EXPECT_EQ(QmdlReplace(l, "x", 2), QM_NOT_FOUND);
  EXPECT_EQ(walk(l), (Texts{"a", "b-longer", "d", "e"}));

  // A saved position whose element was deleted is refused, not followed.
  _QmmmFree(QmdlGet(l, QMDL_FIRST));
  QmdlPos at_a = QmdlGetPos(l);
  ASSERT_EQ(QmdlDelete(l), 0);
  EXPECT_EQ(QmdlSetPos(l, at_a), QM_NOT_FOUND);
  EXPECT_EQ(QmdlGet(nullptr, QMDL_FIRST), nullptr);
  QmdlDestroy(&l);
}

TEST(Qmdl, ResortByMovingEveryElementThroughATemporaryList) {
  // How the outbound walk re-sorts a user list: take the first, insert it in
  // the other list, delete it, until empty; then swap the compare and move back.
  QmdlList* users = nullptr;
  QmdlList* tmp = nullptr;
  ASSERT_EQ(QmdlListCreate(&users, 30, 1, always_after), 0);
  for (const char* s : {"m", "c", "x", "a"}) ASSERT_EQ(insert_text(users, s), 0);
  ASSERT_EQ(QmdlListCreate(&tmp, 30, 1, always_after), 0);
  // Asks for the first element each time, since the one just read is deleted at the end of the
  // round. Get also makes it current, which Delete needs, and answers null once the list is empty,
  // which ends the loop.
  for (void* e; (e = QmdlGet(users, QMDL_FIRST));) {
    ASSERT_EQ(QmdlInsert(tmp, 0, _QmmmSize(e), e), 0);
    // Insert stored a copy of its own, so the block that Get handed out still has to be freed
    // here.
    _QmmmFree(e);
    ASSERT_EQ(QmdlDelete(users), 0);
  }
  // The compare is changed while the list is empty, so no element is left in a place chosen by the
  // old one. Moving back m, c, x, a then gives m; c m; c m x; a c m x.
  QmdlSetCompare(users, text_order);
  EXPECT_EQ(QmdlGetCompare(users), &text_order);
  for (void* e; (e = QmdlGet(tmp, QMDL_FIRST));) {
    ASSERT_EQ(QmdlInsert(users, 0, _QmmmSize(e), e), 0);
    _QmmmFree(e);
    ASSERT_EQ(QmdlDelete(tmp), 0);
  }
  EXPECT_EQ(walk(users), (Texts{"a", "c", "m", "x"}));
  QmdlDestroy(&tmp);
  QmdlDestroy(&users);
}

TEST(Qmdl, ChildListsAndRecordFieldsAreFreedWithTheirOwner) {
  long before = cxenv_mem_live_blocks();
  QmdlList* dests = nullptr;
  ASSERT_EQ(QmdlListCreate(&dests, 30, 1, always_after), 0);
  ASSERT_EQ(insert_text(dests, "dest1"), 0);
  // The Get is made for its side effect: it makes "dest1" current, and the child calls below work
  // on the current element.
  _QmmmFree(QmdlGet(dests, QMDL_FIRST));
  EXPECT_EQ(QmdlGetChild(dests), nullptr);
  QmdlList* users = nullptr;
  ASSERT_EQ(QmdlListCreate(&users, 30, 1, always_after), 0);
  ASSERT_EQ(insert_text(users, "user1"), 0);
  // From here dests owns users through its element, so the test never destroys users itself.
  ASSERT_EQ(QmdlSetChild(dests, users), 0);
  ASSERT_EQ(QmdlReplace(dests, "dest1b", 7), 0);
  EXPECT_EQ(QmdlGetChild(dests), users) << "replacing the element keeps its child";

  // The record owns the list through its object head.
  QmfField* rec = nullptr;
  // The cast treats the start of the list as an object head, so it works only while the head is
  // the first thing in the list's structure. The same holds for the Qmlst list below.
  ASSERT_EQ(QmfAddFieldObject(&rec, 42019, 0, 0, reinterpret_cast<QmfObjectHead*>(dests)), 0);
  // One call has to free the record, the list, its element and the child list with its own
  // element; the block count falls short if any link is missed.
  QmfFreeField(rec, 0x100);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);

  QmlstList* items = nullptr;
  ASSERT_EQ(QmlstCreate(&items, 14), 0);
  void* item;
  ASSERT_EQ(QmlstAppend(items, &item), 0);
  QmlstRelease(items, item);
  rec = nullptr;
  ASSERT_EQ(QmfAddFieldObject(&rec, 1, 0, 0, reinterpret_cast<QmfObjectHead*>(items)), 0);
  QmfFreeField(rec, 0x400);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

// Packet compares decode their elements, so they must be told each length:
// both sides are allocator blocks, even when the caller inserts from a
// buffer of its own that is longer than the element.
QmRc size_checked_order(void* context, const void* a, const void* b) {
  // The context is the vector given to QmdlSetContext. Each compare adds two sizes, the one for a
  // before the one for b.
  auto* seen = static_cast<std::vector<size_t>*>(context);
  seen->push_back(_QmmmSize(a));
  seen->push_back(_QmmmSize(b));
  return text_order(nullptr, a, b);
}

TEST(Qmdl, InsertWithChildHandsTheChildOverAndComparesSeeBlocks) {
  long before = cxenv_mem_live_blocks();
  std::vector<size_t> seen;
  QmdlList* dests = nullptr;
  ASSERT_EQ(QmdlListCreate(&dests, 0, 1, size_checked_order), 0);
  QmdlSetContext(dests, &seen);
  char buf[64] = "m";
  ASSERT_EQ(QmdlInsert(dests, 0, 2, buf), 0);
  // Overwriting the buffer after the first insert must not change the stored "m", as the list
  // holds a copy.
  std::strcpy(buf, "c");
  QmdlList* users = nullptr;
  ASSERT_EQ(QmdlListCreate(&users, 0, 0, nullptr), 0);
  ASSERT_EQ(insert_text(users, "u"), 0);
  ASSERT_EQ(QmdlInsertWithChild(dests, 0, 2, buf, users), 0);
  // The first insert met an empty list and compared nothing; the second compared "c" with "m"
  // once. Both sizes are 2, the element length, although buf has 64 bytes.
  EXPECT_EQ(seen, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(QmdlCount(dests), 2u);

  // A refused insert keeps the child with the caller.
  QmdlList* spare = nullptr;
  ASSERT_EQ(QmdlListCreate(&spare, 0, 0, nullptr), 0);
  // "m" is already stored, so the insert is refused and spare is still the test's to destroy. Had
  // the list taken it over, the destroy below would free it twice.
  EXPECT_EQ(QmdlInsertWithChild(dests, 0, 2, "m", spare), QM_DUPLICATE);
  QmdlDestroy(&spare);

  void* e = QmdlGet(dests, QMDL_FIRST);
  EXPECT_STREQ(static_cast<char*>(e), "c");
  _QmmmFree(e);
  // A child belongs to one element: "c" came in with users, while "m" was inserted without a
  // child.
  EXPECT_EQ(QmdlGetChild(dests), users);
  _QmmmFree(QmdlGet(dests, QMDL_NEXT));
  EXPECT_EQ(QmdlGetChild(dests), nullptr);

  // As a field value the list is an object the record owns.
  EXPECT_EQ(QmdlFromObject(QmdlObject(dests)), dests);
  // A bare head with its own free function and no list around it; the conversion must answer null
  // for it and not hand back a bad list pointer.
  QmfObjectHead other{[](void*) {}};
  EXPECT_EQ(QmdlFromObject(&other), nullptr);
  EXPECT_EQ(QmdlFromObject(nullptr), nullptr);
  QmfField* rec = nullptr;
  ASSERT_EQ(QmfAddFieldObject(&rec, 42019, 1, 0, QmdlObject(dests)), 0);
  QmfFreeField(rec);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
}

// Memory runs short in two places, first in the allocator and then in the insert itself. Both must
// answer QM_NO_MEMORY and leave just "a" in the list.
TEST(Qmdl, OutOfMemoryLeavesTheListAsItWas) {
  QmdlList* l = nullptr;
  ASSERT_EQ(QmdlListCreate(&l, 30, 1, text_order), 0);
  ASSERT_EQ(insert_text(l, "a"), 0);
  cxenv_fail_set("_QmmmAlloc:1:0x8101");
  EXPECT_EQ(insert_text(l, "b"), QM_NO_MEMORY);
  cxenv_fail_set("QmdlInsert:1:0x8101");
  EXPECT_EQ(insert_text(l, "b"), QM_NO_MEMORY);
  // Cleared before the walk, because each Get needs memory for the copy it hands out.
  cxenv_fail_set(nullptr);
  EXPECT_EQ(walk(l), (Texts{"a"}));
  QmdlDestroy(&l);
}

// ---- Qmlst ----

TEST(Qmlst, ItemsAreZeroedStableAndWalkedInAppendOrder) {
  QmlstList* l = nullptr;
  ASSERT_EQ(QmlstCreate(&l, 14), 0);
  std::vector<void*> addrs;
  for (int i = 0; i < 1000; ++i) {
    void* item = nullptr;
    ASSERT_EQ(QmlstAppend(l, &item), 0);
    unsigned char zero[14] = {};
    // Checked before anything is written, so it proves that the append itself zeroed all 14 bytes.
    ASSERT_EQ(std::memcmp(item, zero, 14), 0);
    // Copied bytewise because items of 14 bytes need not be aligned for an int.
    std::memcpy(item, &i, sizeof i);
    QmlstRelease(l, item);
    addrs.push_back(item);
  }
  EXPECT_EQ(QmlstCount(l), 1000u);
  int n = 0;
  // Each item is released inside the loop and then passed to QmlstNext, so a released item must
  // stay valid as a place in the walk. The addresses saved while appending show that growing to
  // 1000 items moved none of them.
  for (void* it = QmlstFirst(l); it; it = QmlstNext(l, it), ++n) {
    EXPECT_EQ(it, addrs[n]) << "item moved";
    int v;
    std::memcpy(&v, it, sizeof v);
    EXPECT_EQ(v, n);
    QmlstRelease(l, it);
  }
  EXPECT_EQ(n, 1000);
  QmlstDestroy(&l);
  EXPECT_EQ(l, nullptr);
  QmlstDestroy(&l);  // a second destroy of the cleared handle is harmless
  EXPECT_EQ(QmlstFirst(nullptr), nullptr);
}

// ---- Qmarr ----

struct Name12 {
  // Padded with zeros, and without a NUL when the text fills all 12 bytes.
  char c[12];
};

// Cuts longer texts at 12 bytes and zeroes the rest, so equal texts give equal items under a
// bytewise compare.
Name12 name(const char* s) {
  Name12 n{};
  std::memcpy(n.c, s, std::strlen(s) < 12 ? std::strlen(s) : 12);
  return n;
}

QmRc name_order(void*, const void* a, const void* b) {
  int c = std::memcmp(a, b, 12);
  return c < 0 ? QM_CMP_LESS : c == 0 ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

// Find compare: the key is a pattern where '?' matches any character, so it
// is no strict order of the items.
QmRc pattern_match(void*, const void* key, const void* item) {
  auto* k = static_cast<const char*>(key);
  auto* s = static_cast<const char*>(item);
  // The first position that differs and is no '?' decides. For the key "?b?" and the item "bbb",
  // positions 0 and 2 are skipped, position 1 agrees and the zero padding agrees, so they are
  // equal.
  for (int i = 0; i < 12; ++i)
    if (k[i] != '?' && k[i] != s[i]) return k[i] < s[i] ? QM_CMP_LESS : QM_CMP_GREATER;
  return QM_CMP_EQUAL;
}

std::vector<std::string> names(const QmarrArray& a) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < QmarrCount(&a); ++i) {
    Name12 n;
    EXPECT_EQ(QmarrGet(&a, i, &n), 0);
    // strnlen stops at 12, since a full item has no NUL to end it.
    out.emplace_back(n.c, strnlen(n.c, 12));
  }
  return out;
}

TEST(Qmarr, SortedInsertKeepsOrderAndRefusesEqualItems) {
  QmarrArray a;
  // The array takes two compares, one for order and one for find; here they are the same. Success
  // is QM_ARRAY_CREATED, not 0.
  ASSERT_EQ(QmarrArrayCreate(&a, sizeof(Name12), nullptr, name_order, name_order, nullptr), QM_ARRAY_CREATED);
  for (const char* s : {"m", "c", "x", "a", "n"}) {
    Name12 n = name(s);
    ASSERT_EQ(QmarrInsert(&a, QMARR_SORTED, &n), 0);
  }
  Name12 dup = name("m");
  EXPECT_EQ(QmarrInsert(&a, QMARR_SORTED, &dup), QM_DUPLICATE);
  EXPECT_EQ(names(a), (Texts{"a", "c", "m", "n", "x"}));
  Name12 end = name("zz");
  EXPECT_EQ(QmarrInsert(&a, 6, &end), QM_NOT_FOUND) << "beyond the count";
  EXPECT_EQ(QmarrInsert(&a, 5, &end), 0) << "at the count appends";
  EXPECT_EQ(QmarrDelete(&a, 0), 0);
  EXPECT_EQ(QmarrDelete(&a, QmarrCount(&a) - 1), 0);
  // Six items less the first and the last leave c, m, n, x at 0 to 3, so 4 is the first index out
  // of range.
  EXPECT_EQ(QmarrDelete(&a, 4), QM_NOT_FOUND);
  Name12 out;
  EXPECT_EQ(QmarrGet(&a, 4, &out), QM_NOT_FOUND);
  EXPECT_EQ(names(a), (Texts{"c", "m", "n", "x"}));
  QmarrFree(&a);
  // A freed array still answers: it counts as empty and reads find nothing.
  EXPECT_EQ(QmarrCount(&a), 0u);
  EXPECT_EQ(QmarrGet(&a, 0, &out), QM_NOT_FOUND);
}

TEST(Qmarr, FindWithAPatternFindsAnItemThatSortsAwayFromTheKey) {
  QmarrArray a;
  ASSERT_EQ(QmarrArrayCreate(&a, sizeof(Name12), nullptr, name_order, pattern_match, nullptr), QM_ARRAY_CREATED);
  for (const char* s : {"aaa", "bbb", "ccc", "zbc"}) {
    Name12 n = name(s);
    // Inserting at the count appends without consulting a compare, so the items stay at the
    // indexes the checks below expect.
    ASSERT_EQ(QmarrInsert(&a, QmarrCount(&a), &n), 0);
  }
  // "?bc" sorts before every item, yet matches the last one; a binary
  // search by the same compare would go left and miss it.
  Name12 key = name("?bc");
  // Starts at a value that is no valid index, so a find that succeeds without setting it would
  // show.
  uint32_t at = 99;
  // Against "ccc" the key answers less, because 'b' is below 'c' at position 1, although the match
  // lies behind it at index 3.
  ASSERT_EQ(QmarrFind(&a, &key, &at), 0);
  EXPECT_EQ(at, 3u);
  key = name("?b?");
  ASSERT_EQ(QmarrFind(&a, &key, &at), 0);
  // "?b?" matches both "bbb" at 1 and "zbc" at 3.
  EXPECT_EQ(at, 1u) << "the first match wins";
  key = name("q??");
  EXPECT_EQ(QmarrFind(&a, &key, &at), QM_NOT_FOUND);
  QmarrFree(&a);
}

// Items ordered by precedence only (descending), with a tag to see ties.
struct Member {
  uint16_t precedence;
  char tag;
};

// Reversed on purpose: the higher precedence answers less and so goes first. The tag is ignored,
// so items of one precedence are equal and only a stable sort keeps their order.
QmRc by_precedence_desc(void*, const void* a, const void* b) {
  auto pa = static_cast<const Member*>(a)->precedence, pb = static_cast<const Member*>(b)->precedence;
  return pa > pb ? QM_CMP_LESS : pa == pb ? QM_CMP_EQUAL : QM_CMP_GREATER;
}

// Counts the calls of member_swap, so the test can tell that the sort used the function it was
// given.
int g_swaps = 0;
void member_swap(void* a, void* b) {
  ++g_swaps;
  std::swap(*static_cast<Member*>(a), *static_cast<Member*>(b));
}

QmRc nonsense(void*, const void*, const void*) { return 0x1234; }

TEST(Qmarr, SortIsStableAndUsesTheCallersSwap) {
  QmarrArray a;
  ASSERT_EQ(QmarrArrayCreate(&a, sizeof(Member), nullptr, by_precedence_desc, by_precedence_desc, member_swap),
            QM_ARRAY_CREATED);
  Member in[] = {{2000, 'a'}, {5000, 'b'}, {2000, 'c'}, {9000, 'd'}, {5000, 'e'}, {2000, 'f'}};
  // Appended by index, because a sorted insert would refuse the second item of precedence 2000 as
  // a duplicate.
  for (const Member& m : in) ASSERT_EQ(QmarrInsert(&a, QmarrCount(&a), &m), 0);
  g_swaps = 0;
  ASSERT_EQ(QmarrSort(&a), 0);
  EXPECT_GT(g_swaps, 0);
  std::string order;
  for (uint32_t i = 0; i < QmarrCount(&a); ++i) {
    Member m;
    ASSERT_EQ(QmarrGet(&a, i, &m), 0);
    order += m.tag;
  }
  // 9000 gives d, 5000 gives b and e, 2000 gives a, c and f, with ties in the order they were
  // appended.
  EXPECT_EQ(order, "dbeacf");
  QmarrFree(&a);

  // A compare answering nonsense leaves the items in some order, all there.
  ASSERT_EQ(QmarrArrayCreate(&a, sizeof(Member), nullptr, nonsense, nonsense, nullptr), QM_ARRAY_CREATED);
  for (const Member& m : in) ASSERT_EQ(QmarrInsert(&a, QMARR_SORTED, &m), 0);
  // This array was created with a null swap, so moving items is left to the array. Only the count
  // is checked, as no order can be expected.
  ASSERT_EQ(QmarrSort(&a), 0);
  EXPECT_EQ(QmarrCount(&a), 6u);
  QmarrFree(&a);
}

}  // namespace
