/*
 * Gives each access test its own directory, session and database, and checks what the code under
 * test stored by reading the records directly. SetUp builds these in order of dependence, and
 * TearDown closes the database and address book before the session and then deletes the directory.
 * The helpers in between work on the open database and report failures through EXPECT, so a test
 * runs on after one.
 */
#include "access_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"

// Adds a closing NUL only where the converted text lacks one, so p() and v() point at ended text
// even when there are no units.
W::W(const std::string& utf8) : units_(CxHostFromUtf8(utf8)) {
  if (units_.empty() || units_.back() != 0) units_.push_back(0);
}

std::string ascii_of(const void* host16) {
  if (!host16) return "";
  return CxHostToUtf8(static_cast<const uint16_t*>(host16));
}

void AccessTest::SetUp() {
  cxenv_fail_set(nullptr);
  char tmpl[] = "/tmp/cxactestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ASSERT_EQ(cxenv_install_dictionaries(dir_.c_str()), QM_OK);
  ASSERT_EQ(TmbSessionOpen(50, 0, &session_), QM_OK);
  // Counted before the database is created, so the blocks that its handle holds are not part of
  // this figure.
  blocks_before_ = cxenv_mem_live_blocks();
  ASSERT_EQ(CxacFileCreate(at("CXAC.DB").c_str(), session_, 0, 0, &db_), QM_OK);
}

void AccessTest::TearDown() {
  // Done first, so that a failure setting left by the test does not reach the closing calls below.
  cxenv_fail_set(nullptr);
  if (db_) (void)TmbDbClose(db_);  // a test may have closed it already
  if (ab_) (void)QmdsABClose(ab_);
  (void)TmbSessionClose(session_);
  // With an error code, remove_all reports a failure without throwing out of the tear-down.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<StoredField> AccessTest::stored(uint32_t recno) {
  std::vector<StoredField> out;
  GedPool* pool = nullptr;
  EXPECT_EQ(GedPoolInit(&pool, 2048), QM_OK);
  GedNode* tree = nullptr;
  EXPECT_EQ(TmbRecordRetrieve(db_, 0, CXAC_CONTAINER, recno, nullptr, pool, &tree), QM_OK);
  for (GedNode* f = GedChild(tree); f; f = GedSib(f)) {
    // The value stays empty for a field without a value pointer. Values are copied into strings,
    // so the result outlives the pool freed below.
    StoredField s{GedTag(f), ""};
    if (GedValKind(f) == GED_NUMBER) {
      s.value = std::to_string(GedGetWUDWORD(f));
    } else if (GedValKind(f) == GED_WS6) {
      s.value = ascii_of(GedValPtr(f));
    } else if (GedValPtr(f)) {
      s.value = static_cast<const char*>(GedValPtr(f));
    }
    out.push_back(s);
  }
  GedPoolFree(&pool);
  return out;
}

std::map<uint16_t, int> AccessTest::record_counts() {
  std::map<uint16_t, int> counts;
  TmbCursor* c = nullptr;
  EXPECT_EQ(TmbCursorInit(db_, 0, CXAC_CONTAINER, &c), QM_OK);
  GedPool* pool = nullptr;
  EXPECT_EQ(GedPoolInit(&pool, 2048), QM_OK);
  GedNode* tree = nullptr;
  while (TmbCursorNext(c, pool, &tree) == QM_OK) {
    // The tag is read before the reset, because the tree lives in the pool that is emptied for the
    // next record.
    ++counts[GedTag(tree)];
    GedPoolReset(pool);
  }
  TmbCursorFree(c);
  GedPoolFree(&pool);
  return counts;
}

uint32_t AccessTest::add_membership(const std::string& klass, uint16_t type, const std::string& domain,
                                    const std::string& po, const std::string& user, uint16_t precedence) {
  // These hold the texts that m only points to, so they must last until CxacAddMembership has
  // returned.
  W k(klass), d(domain), p(po), u(user);
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  m.klass.name = k.v();
  m.member.type = type;
  m.member.precedence = precedence;
  m.member.domain = d.v();
  m.member.post_office = p.v();
  m.member.user = u.v();
  EXPECT_EQ(CxacAddMembership(db_, &m), QM_OK) << klass << " " << user;
  return m.recno;
}

QmdsAB AccessTest::directory(const std::string& cxdir_text) {
  std::string dom = at("dom");
  std::filesystem::create_directories(dom);
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // the address book is opened.
  std::ofstream(dom + "/cxdir.txt") << cxdir_text;
  EXPECT_EQ(QmdsABOpenPrim(dom.c_str(), nullptr, 0, 0, 0, 0, &ab_), QM_OK) << qmds_last_load_error();
  // The fixture keeps the handle and TearDown closes it.
  return ab_;
}
