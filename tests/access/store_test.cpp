// The access store: text kinds, the store file (create, rebuild), the
// version record.
#include "access/store.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "access_fixture.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// A text of the kind in a host block (null for a null text).
void* make(uint8_t kind, const char* text) {
  // A null text stays null and does not become an empty block; the conversion and compare tests
  // treat the two as different values.
  if (!text) return nullptr;
  void* out = nullptr;
  if (kind == CXAC_KIND_HOST16) {
    // The 16-bit kind needs its source widened first; the other kinds take the bytes as given.
    W w(text);
    EXPECT_EQ(CxacCopyText(kind, w.p(), &out), QM_OK);
  } else {
    EXPECT_EQ(CxacCopyText(kind, text, &out), QM_OK);
  }
  return out;
}

// Size including the terminator, so that a memcmp over it also proves the end mark. "Abc d" takes
// 10 + 2 bytes in the 16-bit kind and 5 + 1 in the others.
size_t bytes_with_end(uint8_t kind, const void* text) {
  return CxacTextBytes(kind, text) + (kind == CXAC_KIND_HOST16 ? 2 : 1);
}

// Returns what the command prints and expects exit status 0. pclose waits for the command, so its
// changes to files are finished on return.
std::string shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) {
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  return out;
}

// sha256sum prints the digest and then the path; the first 64 characters are the digest alone.
std::string sha256(const std::string& path) { return shell("sha256sum '" + path + "'").substr(0, 64); }

// One SQL statement on a store file with python3's sqlite3; its first value.
std::string sql(const std::string& path, const std::string& statement) {
  // The statement stands in double quotes for the shell, so it may contain single quotes, as in
  // x'47...', but no double quotes or dollar signs. The commit is needed for an UPDATE, which
  // sqlite3 would otherwise roll back at exit; such a statement has no row and prints an empty
  // line.
  std::string out = shell(
      "python3 -c 'import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\n"
      "r=c.execute(sys.argv[2]).fetchone()\nc.commit()\n"
      "print(\"\" if r is None else r[0])' '" +
      path + "' \"" + statement + "\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace

// Converts three values between all nine pairs of kinds and compares each result, byte for byte,
// with the same text made directly in the target kind.
TEST(AccessText, ConvertEveryKindPair) {
  const uint8_t kinds[] = {CXAC_KIND_HOST8, CXAC_KIND_HOST16, CXAC_KIND_NATIVE};
  const char* values[] = {nullptr, "", "Abc d"};
  for (uint8_t from : kinds) {
    for (uint8_t to : kinds) {
      for (const char* value : values) {
        void* source = make(from, value);
        void* expect = make(to, value);
        // Starts as a non-null pointer, so a conversion of null passes only if it really writes
        // null.
        void* got = reinterpret_cast<void*>(1);
        EXPECT_EQ(CxacConvertText(&got, to, source, from), QM_OK);
        if (!value) {
          EXPECT_EQ(got, nullptr);
        } else {
          ASSERT_NE(got, nullptr);
          // Must hold before the memcmp, which would otherwise read past the shorter block.
          ASSERT_EQ(bytes_with_end(to, got), bytes_with_end(to, expect));
          EXPECT_EQ(memcmp(got, expect, bytes_with_end(to, expect)), 0)
              << int(from) << "->" << int(to) << " " << value;
        }
        _QmmmFree(source);
        _QmmmFree(expect);
        _QmmmFree(got);
      }
    }
  }
  void* got = nullptr;
  // 3 and 9 are not kinds; one is tried as the target and the other as the source.
  EXPECT_EQ(CxacConvertText(&got, 3, "x", CXAC_KIND_NATIVE), CX_PARM_ERROR);
  EXPECT_EQ(CxacConvertText(&got, CXAC_KIND_NATIVE, "x", 9), CX_PARM_ERROR);
}

// Null sorts before every text, and the empty text before any longer one. The kinds are written as
// plain numbers; 2, 5 and 7 are valid, the others must give the error.
TEST(AccessText, CompareTable) {
  struct Row {
    int flag;
    uint16_t mode;
    const char* a;
    uint8_t ka;
    const char* b;
    uint8_t kb;
    int sign;  // -1, 0, 1; 2 = the error code 0x6124
  } rows[] = {
      {0, 1, nullptr, 5, nullptr, 5, 0}, {0, 1, nullptr, 5, "a", 5, -1},
      {0, 1, "a", 7, nullptr, 2, 1},     {0, 1, "", 7, "a", 7, -1},
      {0, 1, "", 5, "", 2, 0},           {0, 1, "abc", 5, "abc", 7, 0},  // the second converted to kind 5
      {0, 1, "abc", 2, "abd", 5, -1},    {0, 0, "abc", 2, "ABC", 2, 0},  // mode 0: the collation compare
      {1, 1, "Mail", 7, "mail", 7, 0},                                   // the collation flag as well
      {0, 1, "Mail", 7, "mail", 7, -1},                                  // native bytes: 'M' < 'm'
      {0, 1, "\xe9", 7, "e", 7, 1},                                      // unsigned bytes
      {0, 1, "x", 7, "x", 3, 2},                                         // a bad kind never reads as equal
      {0, 1, "x", 3, "x", 3, 2},         {0, 0, "x", 4, "x", 4, 2},
  };
  for (const Row& r : rows) {
    void* a = r.ka == 5 || r.ka == 2 || r.ka == 7 ? make(r.ka, r.a) : nullptr;
    void* b = r.kb == 5 || r.kb == 2 || r.kb == 7 ? make(r.kb, r.b) : nullptr;
    // With an invalid kind no block was made, so the literal itself is passed; only a null text
    // gives a null pointer. The bad kind is then the only thing wrong with the call.
    const void* pa = a ? a : (r.a ? static_cast<const void*>(r.a) : nullptr);
    const void* pb = b ? b : (r.b ? static_cast<const void*>(r.b) : nullptr);
    int got = CxacCompareText(r.flag, r.mode, 0, pa, r.ka, pb, r.kb);
    // Only the sign is compared, as the rows do not fix how far from zero a result lies.
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    // The error code is a positive number and would pass for "greater" by its sign, so these rows
    // compare the exact value.
    if (r.sign == 2) {
      EXPECT_EQ(got, CX_PARM_ERROR) << r.a << " " << int(r.ka) << " " << int(r.kb);
    } else {
      EXPECT_EQ(sign, r.sign) << (r.a ? r.a : "null") << " / " << (r.b ? r.b : "null");
    }
    _QmmmFree(a);
    _QmmmFree(b);
  }
}

TEST(AccessText, PutAndGetTextKinds) {
  GedPool* pool = nullptr;
  ASSERT_EQ(GedPoolInit(&pool, 512), QM_OK);
  GedNode* root = nullptr;
  ASSERT_EQ(CxacRecordRoot(pool, CXAC_REC_CLASS, &root), QM_OK);
  // Each put adds its node after this one and moves it on. It starts at the root, so the first
  // text becomes the root's first child.
  GedNode* prev = root;
  const uint16_t empty16[] = {0};
  EXPECT_EQ(CxacPutText(pool, 1, CXAC_KIND_HOST8, "", &prev), QM_OK);
  EXPECT_EQ(CxacPutText(pool, 2, CXAC_KIND_HOST16, empty16, &prev), QM_OK);
  EXPECT_EQ(CxacPutText(pool, 3, CXAC_KIND_NATIVE, "", &prev), QM_OK);
  EXPECT_EQ(CxacPutText(pool, 4, CXAC_KIND_NATIVE, nullptr, &prev), QM_OK);
  EXPECT_EQ(prev, root);  // nothing added
  // An unknown kind gives CX_GENERAL_ERROR for put and get, whereas CxacConvertText answers
  // CX_PARM_ERROR.
  EXPECT_EQ(CxacPutText(pool, 5, 3, "x", &prev), CX_GENERAL_ERROR);
  W w("name");
  EXPECT_EQ(CxacPutText(pool, 6, CXAC_KIND_HOST16, w.p(), &prev), QM_OK);
  EXPECT_EQ(CxacPutText(pool, 7, CXAC_KIND_NATIVE, "/path", &prev), QM_OK);
  // Too large for 16 bits, where it would read back as 4464.
  EXPECT_EQ(CxacPutNumber(pool, 8, 70000, &prev), QM_OK);
  std::vector<uint16_t> tags;
  for (GedNode* f = GedChild(root); f; f = GedSib(f)) tags.push_back(GedTag(f));
  // Tags 1 to 4 were empty or null and 5 failed, so none of them left a node.
  EXPECT_EQ(tags, (std::vector<uint16_t>{6, 7, 8}));
  void* text = nullptr;
  // Each get hands out a block of its own, to be freed by the caller and not with the pool.
  ASSERT_EQ(CxacGetText(GedFindChild(root, 6), CXAC_KIND_HOST16, &text), QM_OK);
  EXPECT_EQ(ascii_of(text), "name");
  _QmmmFree(text);
  ASSERT_EQ(CxacGetText(GedFindChild(root, 7), CXAC_KIND_NATIVE, &text), QM_OK);
  EXPECT_STREQ(static_cast<char*>(text), "/path");
  _QmmmFree(text);
  // A text written in another form reads converted.
  ASSERT_EQ(CxacGetText(GedFindChild(root, 6), CXAC_KIND_NATIVE, &text), QM_OK);
  EXPECT_STREQ(static_cast<char*>(text), "name");
  _QmmmFree(text);
  EXPECT_EQ(CxacGetText(GedFindChild(root, 7), 3, &text), CX_GENERAL_ERROR);
  // The pointer still held the block freed above, so the failing get has to overwrite it with
  // null.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(CxacNodeNumber(GedFindChild(root, 8)), 70000u);
  GedPoolFree(&pool);
}

// Only a .DB at the very end is replaced, in either letter case. A .DB in a directory name or a
// longer extension such as .DBX leaves the path as it was, so the result can equal the input.
TEST(AccessPaths, DerivedPathsFollowTheExtension) {
  char out[256];
  CxacDerivedPath("/gw/CXAC.DB", ".DC", out);
  EXPECT_STREQ(out, "/gw/CXAC.DC");
  CxacDerivedPath("/gw/cxac.Db", ".SAV", out);
  EXPECT_STREQ(out, "/gw/cxac.SAV");
  CxacDerivedPath("/gw.DB/CXAC", ".TMP", out);
  EXPECT_STREQ(out, "/gw.DB/CXAC");
  CxacDerivedPath("/gw/CXAC.DBX", ".TMP", out);
  EXPECT_STREQ(out, "/gw/CXAC.DBX");
}

using AccessStore = AccessTest;

// The dictionary is looked for before the existing store is touched: the digest taken after
// closing must be the same once the create has failed.
TEST_F(AccessStore, CreateWithoutDictionaryTouchesNothing) {
  const std::string path = at("CXAC.DB");
  (void)TmbDbClose(db_);
  db_ = nullptr;
  std::string before = sha256(path);
  std::filesystem::remove(at("CXAC.DC"));
  TmbDb* db = nullptr;
  EXPECT_EQ(CxacFileCreate(path.c_str(), session_, 0, 0, &db), CXAC_NO_DICTIONARY);
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(sha256(path), before);
}

TEST_F(AccessStore, CreateMakesAnEmptyPrivateStore) {
  struct stat st {};
  ASSERT_EQ(stat(at("CXAC.DB").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(record_counts().empty());
  // Starts at 9 to show that a store without a version record sets it to 0 and does not just leave
  // it.
  uint16_t version = 9;
  EXPECT_EQ(CxacGetVersion(db_, &version, nullptr), CXAC_NO_MORE);
  EXPECT_EQ(version, 0);
  // Creating over the store replaces it; the collation byte is the selector's low byte.
  AccessClass c{};
  c.kind = CXAC_KIND_NATIVE;
  c.name = const_cast<char*>("gold");
  // Gives the old store a record, so that the empty count after the second create proves the
  // replacement.
  ASSERT_EQ(CxacAddClass(db_, &c), QM_OK);
  (void)TmbDbClose(db_);
  db_ = nullptr;
  ASSERT_EQ(CxacFileCreate(at("CXAC.DB").c_str(), session_, 0, 0x1234, &db_), QM_OK);
  EXPECT_TRUE(record_counts().empty());
  uint32_t collation = 0;
  ASSERT_EQ(TmbDbGetConfig(db_, 3, &collation), QM_OK);
  EXPECT_EQ(collation, 0x34u);
}

// Without .DB no other file name can be derived from the path: the dictionary, the copy and the
// store would all be the same file. Create and rebuild must both refuse and leave the file in
// place.
TEST_F(AccessStore, StorePathWithoutExtensionIsRefused) {
  std::filesystem::copy_file(at("CXAC.DC"), at("PLAIN"));
  TmbDb* db = nullptr;
  EXPECT_EQ(CxacFileCreate(at("PLAIN").c_str(), session_, 0, 0, &db), CX_PARM_ERROR);
  EXPECT_EQ(CxacFileRebuild(at("PLAIN").c_str(), session_, 0, 0, nullptr, nullptr, nullptr, nullptr),
            CX_PARM_ERROR);
  EXPECT_TRUE(exists(at("PLAIN")));
}

// The second put finds the first record and replaces it, so there is one record, and it holds 7.
TEST_F(AccessStore, VersionRecordIsAddedOnceThenReplaced) {
  ASSERT_EQ(CxacPutVersion(db_, 1), QM_OK);
  ASSERT_EQ(CxacPutVersion(db_, 7), QM_OK);
  EXPECT_EQ(record_counts(), (std::map<uint16_t, int>{{CXAC_REC_VERSION, 1}}));
  uint16_t version = 0;
  uint32_t recno = 0;
  ASSERT_EQ(CxacGetVersion(db_, &version, &recno), QM_OK);
  EXPECT_EQ(version, 7);
  EXPECT_NE(recno, 0u);
}

// Only the outermost begin reports 1, and an end acts only when it is given that 1. A routine can
// thus open a transaction around its own work without closing its caller's.
TEST_F(AccessStore, TransactionsNest) {
  int outer = 0, inner = 0;
  ASSERT_EQ(CxacTransBegin(db_, 1, &outer), QM_OK);
  EXPECT_EQ(outer, 1);
  ASSERT_EQ(CxacTransBegin(db_, 1, &inner), QM_OK);
  EXPECT_EQ(inner, 0);
  ASSERT_EQ(CxacPutVersion(db_, 1), QM_OK);       // nests, does not commit
  EXPECT_EQ(CxacTransEnd(db_, 0, inner), QM_OK);  // not owned: nothing
  EXPECT_EQ(CxacTransEnd(db_, 1, outer), QM_OK);  // the abort takes the version away
  EXPECT_TRUE(record_counts().empty());
}

namespace {

// A callback result other than zero stops the rebuild, and that value comes back as the rebuild's
// own result.
QmRc stop_rebuild(void*) { return 0x1234; }

}  // namespace

class AccessRebuild : public AccessTest {
 protected:
  // Adds all classes in one transaction and closes the store, because the rebuild and the sqlite3
  // helper work on the file by its path.
  void fill(int classes) {
    ASSERT_EQ(CxacTransBegin(db_, 1, &owned_), QM_OK);
    for (int i = 1; i <= classes; ++i) {
      std::string name = "class" + std::to_string(i);
      AccessClass c{};
      c.kind = CXAC_KIND_NATIVE;
      // Points into the local string, which lives until the end of this round and so outlasts the
      // add.
      c.name = name.data();
      ASSERT_EQ(CxacAddClass(db_, &c), QM_OK);
    }
    ASSERT_EQ(CxacTransEnd(db_, 0, owned_), QM_OK);
    (void)TmbDbClose(db_);
    db_ = nullptr;
  }
  void reopen() { ASSERT_EQ(TmbDbOpen(session_, at("CXAC.DB").c_str(), 0, 0, &db_, 0), QM_OK); }
  int owned_ = 0;
};

TEST_F(AccessRebuild, Outcomes) {
  struct Row {
    const char* name;
    bool corrupt;        // one record damaged with python3's sqlite3
    bool stop;           // the rebuild fails after it saved its copy
    const char* inject;  // fault plan during the rebuild
    QmRc result;
    // -1 means that the store is not opened afterwards, as its content is no longer known.
    int classes_after;
    bool sav_left;
  } rows[] = {
      {"damaged record", true, false, nullptr, QM_OK, 149, false},
      {"failed, copied back", false, true, nullptr, 0x1234, 150, false},
      {"failed, copy back failed too", false, true, "QmioCopy:1:0x8205", 0x1234, -1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (db_) (void)TmbDbClose(db_);  // the fixture's store: this row makes its own
    db_ = nullptr;
    // Clears what the row before left, such as its CXAC.SAV. The dictionaries go too, so they are
    // installed again before the create that needs them.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(cxenv_install_dictionaries(dir_.c_str()), QM_OK);
    ASSERT_EQ(CxacFileCreate(at("CXAC.DB").c_str(), session_, 0, 0, &db_), QM_OK);
    fill(150);
    // One of the 150 records becomes unreadable. The rebuild drops it and still succeeds, which
    // leaves 149.
    if (r.corrupt) sql(at("CXAC.DB"), "UPDATE rec SET tree = x'47545201ffff' WHERE recno = 3");
    cxenv_fail_set(r.inject);
    // In the last row both the callback and the copy back fail; the result must stay 0x1234, the
    // first error, and not become 0x8205.
    EXPECT_EQ(CxacFileRebuild(at("CXAC.DB").c_str(), session_, 0, 0, nullptr, nullptr,
                              r.stop ? stop_rebuild : nullptr, nullptr),
              r.result);
    cxenv_fail_set(nullptr);
    EXPECT_FALSE(exists(at("CXAC.TMP")));
    EXPECT_EQ(exists(at("CXAC.SAV")), r.sav_left);
    if (r.sav_left) {
      // The store could not be restored, so the saved copy must still be there with all 150
      // records.
      EXPECT_EQ(sql(at("CXAC.SAV"), "SELECT count(*) FROM rec"), "150");
    }
    if (r.classes_after >= 0) {
      reopen();
      EXPECT_EQ(record_counts()[CXAC_REC_CLASS], r.classes_after);
      (void)TmbDbClose(db_);
      db_ = nullptr;
    }
  }
}
