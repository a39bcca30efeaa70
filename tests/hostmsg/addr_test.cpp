// The address record, host 16-bit strings and element lists, value
// conversions by directory field type, and the envelope recipient list.
#include "hostmsg/addr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "engine/gateway_fixture.h"

namespace {

// An element list from its texts: each ended by 0, the whole by one more 0.
std::vector<uint16_t> list_of(std::initializer_list<const char*> items) {
  std::vector<uint16_t> v;
  for (const char* s : items) {
    for (const char* p = s; *p; ++p) v.push_back(static_cast<unsigned char>(*p));
    v.push_back(0);
  }
  v.push_back(0);
  return v;
}

std::vector<uint16_t> w(const char* s) { return CxHostFromUtf8(s); }

uint16_t* block_ws6(const char* s) {
  std::vector<uint16_t> v = w(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}

// A directory field of id `id` holding an owned copy of a value.
QmfField field_with(uint16_t id, void* block) {
  QmfField f{};
  f.id = id;
  f.vkind = QMF_BLOCK;
  f.value.p = block;
  return f;
}

// Ids of the test's three value types (the directory's own field types).
uint16_t field_of_type(unsigned type) {
  for (uint32_t id = 50001; id < 60000; ++id)
    if ((QmdsFieldType(static_cast<uint16_t>(id)) & 0xFF) == type) return static_cast<uint16_t>(id);
  return 0;
}

class Addr : public ::testing::Test {
 protected:
  void SetUp() override { CxenvSetNativeLanguage(CX_LANG_US); }
};

TEST_F(Addr, ListLengthSkipAndCopy) {
  EXPECT_EQ(ws6_list_len(list_of({}).data()), 0);
  const std::vector<uint16_t> two = list_of({"ab", "c"});
  EXPECT_EQ(ws6_list_len(two.data()), 5);
  EXPECT_EQ(ws6_list_skip(two.data(), 0), two.data());
  EXPECT_EQ(ws6_list_skip(two.data(), -3), two.data());
  EXPECT_EQ(ws6_list_skip(two.data(), 1), two.data() + 3);
  EXPECT_EQ(ws6_list_skip(two.data(), 9), two.data() + 5);  // stops on the final empty element
  EXPECT_EQ(ws6_list_next(two.data()), two.data() + 3);
  std::vector<uint16_t> copy(two.size() + 4, 0xEEEE);
  EXPECT_EQ(ws6_list_copy(copy.data(), two.data()), 5);
  EXPECT_TRUE(std::equal(two.begin(), two.end(), copy.begin()));
  EXPECT_EQ(copy[two.size()], 0xEEEE);  // nothing past the final empty element
}

TEST_F(Addr, ListCompare) {
  struct Row {
    std::vector<uint16_t> a, b;
    int expect;
  } rows[] = {
      {list_of({}), list_of({}), 0},
      {list_of({"DEMO", "PO1"}), list_of({"DEMO", "PO1"}), 0},
      {list_of({"DEMO", "PO1"}), list_of({"DEMO", "PO2"}), 1},
      {list_of({"DEMO"}), list_of({"DEMO", "PO1"}), 1},
      {list_of({"DEMO", "PO1"}), list_of({"DEMO"}), 1},
      {list_of({}), list_of({"X"}), 1},
  };
  for (const Row& r : rows) EXPECT_EQ(ws6_list_cmp(r.a.data(), r.b.data()), r.expect);
}

TEST_F(Addr, StringsAndCharacters) {
  const std::vector<uint16_t> a = w("Müller");
  EXPECT_EQ(ws6_len(a.data()), 6);
  EXPECT_EQ(ws6_len_null_safe(nullptr), 0);
  EXPECT_EQ(ws6_cmp(a.data(), w("Müller").data()), 0);
  EXPECT_NE(ws6_cmp(a.data(), w("Muller").data()), 0);
  EXPECT_EQ(ws6_cmp_null_safe(nullptr, a.data()), 1);
  EXPECT_EQ(ws6_cmp_null_safe(a.data(), nullptr), 1);
  std::vector<uint16_t> t(10, 0xEEEE);
  EXPECT_EQ(ws6_copy(t.data(), a.data()), 6);
  EXPECT_EQ(t[6], 0);
  EXPECT_EQ(t[7], 0xEEEE);
  EXPECT_EQ(native_len("abc"), 3u);
  EXPECT_EQ(native_to_ws6_char('A'), 'A');
  EXPECT_EQ(ws6_to_native_char('A'), 'A');
  uint16_t* dup = native_to_ws6_dup("Smith");
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(ws6_cmp(dup, w("Smith").data()), 0);
  _QmmmFree(dup);
  EXPECT_EQ(native_to_ws6_dup(nullptr), nullptr);
}

TEST_F(Addr, ConvertStringType) {
  // Keep 0 with equal types hands back the very block.
  void* v = block_ws6("PO1");
  void* const original = v;
  void* r = convert_string_type(&v, 0, CXE_TEXT_HOST16, CXE_TEXT_HOST16);
  EXPECT_EQ(r, original);
  EXPECT_EQ(v, nullptr);
  // 16 -> 8 -> 16 keeps the text; keep 1 leaves the source.
  void* h8 = convert_string_type(&r, 1, CXE_TEXT_HOST16, CXE_TEXT_HOST8);
  ASSERT_NE(h8, nullptr);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(CxHost8ToUtf8(static_cast<const char*>(h8)), "PO1");
  void* back = convert_string_type(&h8, 0, CXE_TEXT_HOST8, CXE_TEXT_HOST16);
  EXPECT_EQ(h8, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ws6_cmp(static_cast<uint16_t*>(back), static_cast<uint16_t*>(r)), 0);
  // A pair that does not convert: null, and keep 0 still consumes the source.
  EXPECT_EQ(convert_string_type(&back, 0, CXE_TEXT_HOST16, 3), nullptr);
  EXPECT_EQ(back, nullptr);
  void* copy = convert_string_type(&r, 1, CXE_TEXT_HOST16, CXE_TEXT_HOST16);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, r);
  _QmmmFree(copy);
  _QmmmFree(r);
  void* none = nullptr;
  EXPECT_EQ(convert_string_type(&none, 1, CXE_TEXT_HOST8, CXE_TEXT_HOST16), nullptr);
}

TEST_F(Addr, ConvertStringNative) {
  const char text[] = "J\xF6rg";  // native (one byte per character)
  void* v = const_cast<char*>(text);
  auto* w16 = static_cast<uint16_t*>(convert_string_native(&v, 1, CXE_TEXT_NATIVE, CXE_TEXT_HOST16));
  ASSERT_NE(w16, nullptr);
  EXPECT_EQ(ws6_len(w16), 4);  // the native code page has ö as one byte
  _QmmmFree(w16);
  auto* h8 = static_cast<char*>(convert_string_native(&v, 1, CXE_TEXT_NATIVE, CXE_TEXT_HOST8));
  ASSERT_NE(h8, nullptr);
  _QmmmFree(h8);
  void* n = convert_string_native(&v, 1, CXE_TEXT_NATIVE, CXE_TEXT_NATIVE);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(static_cast<char*>(n), text);
  void* moved = convert_string_native(&n, 0, CXE_TEXT_NATIVE, CXE_TEXT_NATIVE);
  EXPECT_EQ(n, nullptr);
  EXPECT_STREQ(static_cast<char*>(moved), text);
  _QmmmFree(moved);
  // Neither side native, or from host text into native: nothing.
  void* h = block_ws6("x");
  EXPECT_EQ(convert_string_native(&h, 1, CXE_TEXT_HOST16, CXE_TEXT_HOST8), nullptr);
  EXPECT_EQ(convert_string_native(&h, 0, CXE_TEXT_HOST16, CXE_TEXT_NATIVE), nullptr);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Addr, FieldRoutinesByDirectoryType) {
  const uint16_t id16 = field_of_type(CXE_TEXT_HOST16);
  const uint16_t id8 = field_of_type(CXE_TEXT_HOST8);
  const uint16_t id7 = field_of_type(CXE_TEXT_NATIVE);
  ASSERT_NE(id16, 0);
  ASSERT_NE(id7, 0);
  const std::vector<uint16_t> smith = w("Smith");

  QmfField f16 = field_with(id16, nullptr);
  ASSERT_EQ(field_set_ws6_copy(&f16, smith.data()), 0);
  EXPECT_EQ(f16.length, 10);
  EXPECT_EQ(field_cmp_ws6(&f16, smith.data()), 0);
  EXPECT_NE(field_cmp_ws6(&f16, w("Jones").data()), 0);
  EXPECT_EQ(field_get_native(&f16), nullptr);
  uint16_t* got = field_get_ws6(&f16);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(ws6_cmp(got, smith.data()), 0);
  _QmmmFree(got);

  // A native value cannot become host text: it compares equal to anything.
  QmfField f7 = field_with(id7, nullptr);
  ASSERT_EQ(field_set_native(&f7, "Smith"), 0);
  EXPECT_EQ(field_cmp_ws6(&f7, w("Jones").data()), 0);
  EXPECT_EQ(field_cmp_field(&f7, &f16), 0);
  char* native = field_get_native(&f7);
  ASSERT_NE(native, nullptr);
  EXPECT_STREQ(native, "Smith");
  _QmmmFree(native);

  if (id8) {
    QmfField f8 = field_with(id8, nullptr);
    ASSERT_EQ(field_copy_value(&f8, &f16), 0);
    EXPECT_EQ(CxHost8ToUtf8(static_cast<const char*>(f8.value.p)), "Smith");
    EXPECT_EQ(field_cmp_field(&f8, &f16), 0);
    ASSERT_EQ(field_set_ws6(&f8, w("Jones").data()), 0);  // replaces and frees the old value
    EXPECT_NE(field_cmp_field(&f8, &f16), 0);
    _QmmmFree(f8.value.p);
  }
  // No value: the setter answers out of memory and leaves the value null;
  // a missing side compares equal.
  QmfField empty = field_with(id16, nullptr);
  EXPECT_EQ(field_copy_value(&empty, &empty), 0x5828);
  EXPECT_EQ(empty.value.p, nullptr);
  EXPECT_EQ(field_cmp_ws6(&empty, smith.data()), 0);
  EXPECT_EQ(field_cmp_ws6(&f16, nullptr), 0);
  _QmmmFree(f16.value.p);
  _QmmmFree(f7.value.p);
}

TEST_F(Addr, FreeReleasesEveryOwnedFieldAndTheForwardChain) {
  const long before = cxenv_mem_live_blocks();
  CxeAddr a;
  CxeAddrInit(&a);
  a.domain = block_ws6("DEMO");
  a.postOffice = block_ws6("PO1");
  a.userId = block_ws6("jsmith");
  a.aliasType = block_ws6("INTERNET");
  a.foreignParts = block_ws6("x");
  a.attributes[0] = block_ws6("Smith");
  a.attributes[37] = block_ws6("Z");
  CxeAddr* level = &a;
  for (int depth = 0; depth < 3; ++depth) {
    auto* next = static_cast<CxeAddr*>(_QmmmAlloc(sizeof(CxeAddr)));
    CxeAddrInit(next);
    next->userId = block_ws6("fwd");
    next->attributes[7] = _QmmmDup(a.attributes[0]);
    level->attributes[CXE_ADDR_ATTR_FORWARD] = next;
    level = next;
  }
  QmdlList* borrowed = reinterpret_cast<QmdlList*>(&a);  // never touched
  a.destList = borrowed;
  CxeAddrFree(&a);
  EXPECT_EQ(cxenv_mem_live_blocks(), before);
  EXPECT_EQ(a.domain, nullptr);
  EXPECT_EQ(a.aliasType, nullptr);
  EXPECT_EQ(cxe_addr_forward(&a), nullptr);
  EXPECT_EQ(a.destList, borrowed);
  CxeAddrFree(&a);  // a second free finds nothing to free
}

TEST(AddrRecipList, FirstNextAndTheOwnRecordRule) {
  TestGateway g;
  ASSERT_TRUE(g.ready);
  CxeCtx* ctx = g.ctx;
  QmdlList* none = nullptr;
  EXPECT_EQ(recip_list_first(ctx, &none), nullptr);  // no envelope

  QmdlList* list = nullptr;
  ASSERT_EQ(QmdlListCreate(&list, 30, 1, recip_list_cmp), 0);
  for (uint16_t i : {3, 1, 2}) {
    uint16_t elem[4] = {i, 0, 0, 0};
    ASSERT_EQ(QmdlInsert(list, 0, sizeof elem, elem), 0);
  }
  QmfField* env = nullptr;
  ASSERT_EQ(QmfAddFieldObject(&env, CXE_FLD_RECIPIENTS, 0, 0, QmdlObject(list)), 0);
  ctx->msg.envelope = env;
  ctx->msg.message = env;
  EXPECT_EQ(recip_list_first(ctx, &none), nullptr);  // envelope and message are one record
  ctx->msg.message = nullptr;

  QmdlList* got = nullptr;
  std::vector<uint16_t> order;
  for (void* e = recip_list_first(ctx, &got); e; e = recip_list_next(got)) {
    order.push_back(*static_cast<uint16_t*>(e));
    _QmmmFree(e);
  }
  EXPECT_EQ(got, list);
  EXPECT_EQ(order, (std::vector<uint16_t>{3, 1, 2}));  // the transport's order
  EXPECT_EQ(recip_list_get(nullptr, QMDL_FIRST), nullptr);
  ctx->msg.envelope = nullptr;
  QmfFreeField(env);
}

}  // namespace
