/*
 * Exercises node trees that live in memory pools: how children are ordered, which kinds of value a
 * node holds, how pools grow and give memory back, and how a tree becomes bytes and returns. Each
 * test opens its own pool through a holder, makes nodes from it, grafts them under a root and
 * reads them back through the getters or the encoder. Nodes belong to their pool, so no test frees
 * one singly; resetting or freeing the pool ends them together.
 */
#include "cxenv1a/ged.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cxenv1a/ged_private.h"
#include "cxenv1a/qmmem.h"

namespace {

struct PoolHolder {
  GedPool* pool = nullptr;
  // EXPECT rather than ASSERT, because a fatal assertion returns from the function and a
  // constructor cannot hold one. The destructor still frees the pool when an ASSERT leaves a test
  // early.
  PoolHolder(size_t block = 256) { EXPECT_EQ(GedPoolInit(&pool, block), QM_OK); }
  ~PoolHolder() { GedPoolFree(&pool); }
};

TEST(Ged, GraftsKeepOrderAndRefuseAttachedNodes) {
  PoolHolder p;
  GedNode* root = GedNodeCreate(p.pool, 1);
  GedNode* a = GedNodeCreate(p.pool, 10);
  GedNode* b = GedNodeCreate(p.pool, 11);
  GedNode* c = GedNodeCreate(p.pool, 10);
  GedNode* d = GedNodeCreate(p.pool, 12);
  ASSERT_EQ(GedChildGraft(root, a, GED_GRAFT_LAST_CHILD), QM_OK);
  ASSERT_EQ(GedChildGraft(root, c, GED_GRAFT_LAST_CHILD), QM_OK);
  ASSERT_EQ(GedSibGraft(a, b, GED_GRAFT_NEXT_SIB), QM_OK);  // between a and c
  ASSERT_EQ(GedChildGraft(root, d, GED_GRAFT_FIRST_CHILD), QM_OK);
  std::string order;
  for (GedNode* n = GedChild(root); n; n = GedSib(n)) order += std::to_string(GedTag(n)) + " ";
  EXPECT_EQ(order, "12 10 11 10 ");
  // The third argument counts matches from 1: tag 10 sits on a and c, so the second is c and a
  // third does not exist.
  EXPECT_EQ(GedFindChild(root, 10, 2), c);
  EXPECT_EQ(GedFindChild(root, 10, 3), nullptr);
  EXPECT_EQ(GedParent(b), root);
  // Appending after a sibling graft at the end still goes last.
  GedNode* e = GedNodeCreate(p.pool, 13);
  // c is the last child here, so e becomes the new end of the list, and the append of f below must
  // land after e, not after c.
  ASSERT_EQ(GedSibGraft(c, e, GED_GRAFT_NEXT_SIB), QM_OK);
  GedNode* f = GedNodeCreate(p.pool, 14);
  ASSERT_EQ(GedChildGraft(root, f, GED_GRAFT_LAST_CHILD), QM_OK);
  EXPECT_EQ(GedSib(e), f);
  // A node already in a tree would be in two places at once.
  EXPECT_EQ(GedChildGraft(root, a, GED_GRAFT_LAST_CHILD), QM_NO_MEMORY);
  EXPECT_EQ(GedSibGraft(d, b, GED_GRAFT_NEXT_SIB), QM_NO_MEMORY);
  // The node is fresh and unattached, so only the unknown graft position can cause this refusal.
  EXPECT_EQ(GedChildGraft(root, GedNodeCreate(p.pool, 1), 0x1234), QM_NO_MEMORY);
}

TEST(Ged, TypedValuesAnswerTheirLengthsAndRefuseOtherKinds) {
  PoolHolder p;
  const uint16_t ws6[] = {0x0041, 0x0142, 0x0043, 0};
  GedNode* w = GedNodeCreate(p.pool, 1);
  GedNode* n = GedNodeCreate(p.pool, 2);
  GedNode* q = GedNodeCreate(p.pool, 3);
  GedNode* b = GedNodeCreate(p.pool, 4);
  GedNode* r = GedNodeCreate(p.pool, 5);
  GedNode* u = GedNodeCreate(p.pool, 6);
  ASSERT_EQ(GedPutWDSTR(w, ws6), QM_OK);
  ASSERT_EQ(GedPutNATIVE(n, "native"), QM_OK);
  ASSERT_EQ(GedPutQM60(q, reinterpret_cast<const unsigned char*>("s6")), QM_OK);
  ASSERT_EQ(GedPutBINARY(b, "a\0b", 3), QM_OK);
  ASSERT_EQ(GedPutRecPtr(r, 77), QM_OK);
  ASSERT_EQ(GedUNumToBcd(u, 0xFFFFFFFFu), QM_OK);

  size_t len = 99;
  // A null buffer of size 0 asks for the length alone. Starting len at 99 shows that the call
  // really writes it.
  ASSERT_EQ(GedGetWDSTR(w, nullptr, 0, &len), QM_OK);
  EXPECT_EQ(len, 6u);  // bytes, without the terminator
  uint16_t wbuf[4] = {9, 9, 9, 9};
  // The text takes 6 bytes and its terminator 2 more, so 8 are needed. The 9s show that a refused
  // get leaves the buffer untouched.
  EXPECT_EQ(GedGetWDSTR(w, wbuf, 6, &len), QM_NO_MEMORY);  // no room for the terminator
  EXPECT_EQ(wbuf[0], 9);
  ASSERT_EQ(GedGetWDSTR(w, wbuf, sizeof wbuf, &len), QM_OK);
  EXPECT_EQ(std::memcmp(wbuf, ws6, sizeof ws6), 0);

  char nbuf[7];
  ASSERT_EQ(GedGetNATIVE(n, nbuf, sizeof nbuf, &len), QM_OK);
  EXPECT_STREQ(nbuf, "native");
  unsigned char qbuf[3];
  ASSERT_EQ(GedGetQM60(q, qbuf, sizeof qbuf, &len), QM_OK);
  EXPECT_EQ(len, 2u);
  // A host 8-bit text runs on past a 0 byte inside a unit (an extended
  // character of index 0) and ends at the 0 between units.
  const unsigned char s6[] = {'A', 0xF0, 0x00, 0x01, 0xF0, 'B', 0, 'C', 0};
  GedNode* q2 = GedNodeCreate(p.pool, 3);
  ASSERT_EQ(GedPutQM60(q2, s6), QM_OK);
  // A counts 1, the unit F0 00 01 F0 counts 4 and B counts 1, which makes 6. The next 0 stands
  // between units and ends the text, so C is left out.
  EXPECT_EQ(GedValLen(q2), 6u);
  EXPECT_EQ(GedValLen(b), 3u);
  EXPECT_EQ(std::memcmp(GedValPtr(b), "a\0b\0", 4), 0);  // length kept, NUL added
  uint32_t recno = 0;
  ASSERT_EQ(GedGetRecPtr(r, &recno), QM_OK);
  EXPECT_EQ(recno, 77u);
  EXPECT_EQ(GedGetWUDWORD(u), 0xFFFFFFFFu);

  // Each getter refuses a node of another kind.
  EXPECT_EQ(GedGetWDSTR(n, nullptr, 0, &len), QM_NO_MEMORY);
  EXPECT_EQ(GedGetNATIVE(w, nullptr, 0, &len), QM_NO_MEMORY);
  EXPECT_EQ(GedGetQM60(n, nullptr, 0, &len), QM_NO_MEMORY);
  EXPECT_EQ(GedGetRecPtr(u, &recno), QM_NO_MEMORY);
  // This getter returns no status, so a wrong kind reads the same as a stored 0.
  EXPECT_EQ(GedGetWUDWORD(w), 0u);
  EXPECT_EQ(GedValKind(GedNodeCreate(p.pool, 7)), GED_NONE);
}

TEST(Ged, PoolsGrowPastTheirBlockAndFreeEverything) {
  // Counted before the pool exists and compared after the inner scope has destroyed it, so a block
  // left behind by growth or reset would show as a difference.
  long live = cxenv_mem_live_blocks();
  {
    PoolHolder p(256);
    std::string big(10000, 'x');
    GedNode* root = GedNodeCreate(p.pool, 1);
    for (int i = 0; i < 200; ++i) {
      GedNode* f = GedNodeCreate(p.pool, static_cast<uint16_t>(i + 1));
      ASSERT_NE(f, nullptr);
      // Every tenth value is 10000 bytes, far more than the 256-byte block, and the rest are 5
      // bytes.
      ASSERT_EQ(GedPutBINARY(f, big.data(), i % 10 == 0 ? big.size() : 5), QM_OK);
      ASSERT_EQ(GedChildGraft(root, f, GED_GRAFT_LAST_CHILD), QM_OK);
    }
    // Tag 11 was made at i = 10, one of the big ones.
    EXPECT_EQ(GedValLen(GedFindChild(root, 11)), big.size());
    GedPoolReset(p.pool);
    EXPECT_NE(GedNodeCreate(p.pool, 1), nullptr);
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
  GedNode* none = GedNodeCreate(nullptr, 1);
  EXPECT_EQ(none, nullptr);
  std::string huge(GED_MAX_VALUE_BYTES + 1, 'y');
  PoolHolder p;
  EXPECT_EQ(GedPutBINARY(GedNodeCreate(p.pool, 1), huge.data(), huge.size()), QM_NO_MEMORY);
}

TEST(Ged, SerialisedTreesRoundTripAndEveryTruncationIsDamage) {
  PoolHolder p;
  GedNode* root = GedNodeCreate(p.pool, 3);
  const uint16_t ws6[] = {0x0161, 0x0062, 0};
  GedNode* f[5];
  for (int i = 0; i < 5; ++i) {
    f[i] = GedNodeCreate(p.pool, static_cast<uint16_t>(20 + i));
    ASSERT_EQ(GedChildGraft(root, f[i], GED_GRAFT_LAST_CHILD), QM_OK);
  }
  ASSERT_EQ(GedPutWDSTR(f[0], ws6), QM_OK);
  ASSERT_EQ(GedUNumToBcd(f[1], 0x01020304), QM_OK);
  ASSERT_EQ(GedPutBINARY(f[2], "\0\1\2", 3), QM_OK);
  ASSERT_EQ(GedPutRecPtr(f[3], 9), QM_OK);
  ASSERT_EQ(GedPutNATIVE(f[4], "x"), QM_OK);
  std::string blob;
  ASSERT_TRUE(ged_encode(root, blob));

  PoolHolder q;
  GedNode* back = nullptr;
  ASSERT_EQ(ged_decode(q.pool, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), &back), QM_OK);
  std::string again;
  ASSERT_TRUE(ged_encode(back, again));
  // Comparing the bytes of a second encoding checks tags, kinds, values and order at once, without
  // walking both trees.
  EXPECT_EQ(again, blob);
  EXPECT_EQ(GedGetWUDWORD(GedFindChild(back, 21)), 0x01020304u);

  for (size_t cut = 0; cut < blob.size(); ++cut) {
    GedPoolReset(q.pool);
    EXPECT_EQ(ged_decode(q.pool, reinterpret_cast<const unsigned char*>(blob.data()), cut, &back), QM_DB_DAMAGED)
        << cut;
    // back must be cleared on failure; otherwise it would still point at nodes that the reset has
    // ended.
    EXPECT_EQ(back, nullptr);
  }
  std::string longer = blob + "x";
  EXPECT_EQ(ged_decode(q.pool, reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), &back),
            QM_DB_DAMAGED);
}

TEST(Ged, TreesDeeperThanTheLimitAreRefused) {
  PoolHolder p;
  // depth counts the levels below the root, so the chain has depth + 1 nodes. Grafting accepts
  // either length; it is the encoder that refuses the longer one.
  auto build = [&](unsigned depth) {
    GedNode* root = GedNodeCreate(p.pool, 1);
    GedNode* at = root;
    for (unsigned i = 0; i < depth; ++i) {
      GedNode* c = GedNodeCreate(p.pool, 2);
      EXPECT_EQ(GedChildGraft(at, c, GED_GRAFT_LAST_CHILD), QM_OK);
      at = c;
    }
    return root;
  };
  std::string ok, deep;
  EXPECT_TRUE(ged_encode(build(GED_MAX_DEPTH), ok));
  EXPECT_FALSE(ged_encode(build(GED_MAX_DEPTH + 1), deep));
}

}  // namespace
