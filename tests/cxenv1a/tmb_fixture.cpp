/*
 * Gives each test its own directory, dictionaries, session and node pool, and turns short calls
 * into record trees and open stores. Builders take nodes from the shared pool and hang them under
 * a parent or leave them loose for chaining. Handles that are opened here are remembered for
 * teardown, so a test seldom closes one itself.
 */
#include "tmb_fixture.h"

#include <stdlib.h>

#include <filesystem>

std::vector<unsigned char> corr_params() { return {0x00, 0x08, 0, 0, 0, 0, 0, 0, 16, 0, 16, 0, 0, 0, 113, 0, 0}; }

// Only the low byte of the selector is stored: 0x12A goes in as 0x2A.
std::vector<unsigned char> access_params(uint16_t collation) {
  return {0x00, 0x08, 0, 22, 5, 0, 8, 0, 16, 0, 0, static_cast<unsigned char>(collation & 0xFF), 201, 0, 0};
}

void TmbTest::SetUp() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/tmbtestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(cxenv_install_dictionaries(dir_.c_str()), QM_OK);
  ASSERT_EQ(TmbSessionOpen(50, 0, &session_), QM_OK);
  ASSERT_EQ(GedPoolInit(&pool_, 512), QM_OK);
}

// Handles go before the session they were opened on, and the directory goes last. The error_code
// overload keeps a failed removal from throwing.
void TmbTest::TearDown() {
  for (TmbDb* db : dbs_) (void)TmbDbClose(db);  // a test may have closed some already
  GedPoolFree(&pool_);
  (void)TmbSessionClose(session_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TmbDb* TmbTest::create_corr(const std::string& name) {
  TmbDb* db = nullptr;
  auto params = corr_params();
  EXPECT_EQ(TmbDbCreate(session_, at(name).c_str(), 0, 0, at("cxcorr.dc").c_str(), 0, params.data(), &db), QM_OK);
  if (db) dbs_.push_back(db);
  return db;
}

TmbDb* TmbTest::create_access(const std::string& name, uint16_t collation) {
  TmbDb* db = nullptr;
  auto params = access_params(collation);
  EXPECT_EQ(TmbDbCreate(session_, at(name).c_str(), 0, 0, at("CXAC.DC").c_str(), 0, params.data(), &db), QM_OK);
  if (db) dbs_.push_back(db);
  return db;
}

TmbDb* TmbTest::open(const std::string& name) {
  TmbDb* db = nullptr;
  EXPECT_EQ(TmbDbOpen(session_, at(name).c_str(), 0, 0, &db, 0), QM_OK);
  if (db) dbs_.push_back(db);
  return db;
}

GedNode* TmbTest::node(uint16_t tag) { return GedNodeCreate(pool_, tag); }

namespace {
// A null parent leaves the node loose, as chain() needs it; otherwise it becomes the last child,
// so fields keep call order.
GedNode* attach(GedNode* parent, GedNode* n) {
  if (parent) {
    EXPECT_EQ(GedChildGraft(parent, n, GED_GRAFT_LAST_CHILD), QM_OK);
  }
  return n;
}
}  // namespace

GedNode* TmbTest::num(GedNode* parent, uint16_t tag, uint32_t value) {
  GedNode* n = node(tag);
  EXPECT_EQ(GedUNumToBcd(n, value), QM_OK);
  return attach(parent, n);
}

GedNode* TmbTest::bytes(GedNode* parent, uint16_t tag, const std::string& value) {
  GedNode* n = node(tag);
  EXPECT_EQ(GedPutBINARY(n, value.data(), value.size()), QM_OK);
  return attach(parent, n);
}

GedNode* TmbTest::ptr(GedNode* parent, uint16_t tag, uint32_t recno) {
  GedNode* n = node(tag);
  EXPECT_EQ(GedPutRecPtr(n, recno), QM_OK);
  return attach(parent, n);
}

GedNode* TmbTest::wtext(GedNode* parent, uint16_t tag, const std::string& ascii) {
  std::u16string units(ascii.begin(), ascii.end());
  GedNode* n = node(tag);
  EXPECT_EQ(GedPutWDSTR(n, reinterpret_cast<const uint16_t*>(units.c_str())), QM_OK);
  return attach(parent, n);
}

GedNode* TmbTest::chain(const std::vector<GedNode*>& nodes) {
  for (size_t i = 1; i < nodes.size(); ++i)
    EXPECT_EQ(GedSibGraft(nodes[i - 1], nodes[i], GED_GRAFT_NEXT_SIB), QM_OK);
  return nodes.empty() ? nullptr : nodes[0];
}

std::vector<uint32_t> TmbTest::all_recnos(TmbDb* db) {
  std::vector<uint32_t> out;
  TmbCursor* c = nullptr;
  EXPECT_EQ(TmbCursorInit(db, 0, 32001, &c), QM_OK);
  uint32_t n = 0;
  QmRc rc;
  while ((rc = TmbCursorNextDRN(c, &n)) == QM_OK) out.push_back(n);
  // The loop ends on any code but QM_OK; this tells the real end from an error.
  EXPECT_EQ(rc, QM_DB_LAST);
  TmbCursorFree(c);
  return out;
}

std::string TmbTest::wtext_of(const GedNode* record, uint16_t tag) {
  const GedNode* f = GedFindChild(record, tag);
  size_t len = 0;
  if (!f || GedGetWDSTR(f, nullptr, 0, &len) != QM_OK) return "";
  // The first call asks only for the length in bytes. For "anna" that is 8, so 5 units are made
  // and 10 bytes offered, terminator included.
  std::u16string units(len / 2 + 1, u'\0');
  EXPECT_EQ(GedGetWDSTR(f, reinterpret_cast<uint16_t*>(units.data()), len + 2, &len), QM_OK);
  return std::string(units.begin(), units.begin() + static_cast<long>(len / 2));
}
