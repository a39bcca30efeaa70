// Stores shared between handles and processes, writers that die, and the
// check and rebuild of damaged stores. Damage is made with python3's own
// sqlite3 module, which also reads the saved copies independently.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/tmb.h"
#include "tmb_fixture.h"

namespace {

constexpr uint16_t CONT = 32001;

// A child process's own session, handle and pool on the store; false when
// any of them cannot be had (the child then exits with a code).
bool child_open(const std::string& path, TmbDb** db, GedPool** pool) {
  TmbSession* s = nullptr;
  return TmbSessionOpen(50, 0, &s) == QM_OK && TmbDbOpen(s, path.c_str(), 0, 0, db, 0) == QM_OK &&
         GedPoolInit(pool, 256) == QM_OK;
}

class TmbStore : public TmbTest {
 protected:
  // Runs one SQL statement on a store file with python3; its first result
  // value, or "" (and a test failure when python3 fails).
  std::string sql(const std::string& store, const std::string& statement) {
    std::string script = at("sql.py");
    {
      std::ofstream(script) << "import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1])\n"
                               "r = c.execute(sys.argv[2]).fetchone()\n"
                               "c.commit()\n"
                               "print('' if r is None else r[0])\n";
    }
    std::string cmd = "python3 '" + script + "' '" + store + "' \"" + statement + "\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      ADD_FAILURE() << "popen";
      return "";
    }
    char buf[256] = {0};
    std::string out;
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << cmd;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  GedNode* message(uint32_t n) {
    GedNode* r = node(1);
    num(r, 9, 1);
    num(r, 10, n);
    bytes(r, 8, "id" + std::to_string(n));
    bytes(r, 19, "OUT");
    num(r, 12, 1000 + n);
    return r;
  }

  void fill(TmbDb* db, uint32_t count, uint32_t first = 1) {
    TmbTrans* t = nullptr;
    ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
    for (uint32_t i = first; i < first + count; ++i) {
      uint32_t n = 0;
      GedPoolReset(pool_);
      ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(i), 0), QM_OK);
    }
    ASSERT_EQ(TmbTransCommit(t), QM_OK);
  }

  QmRc check(const std::string& name, uint32_t* seen = nullptr, uint32_t* bad = nullptr) {
    unsigned char stats[TMB_STATS_BYTES] = {};
    QmRc rc = TmbDbCheck(at(name).c_str(), 0, 0, &pool_, stats, nullptr, nullptr);
    if (seen) *seen = stats[0] | stats[1] << 8 | stats[2] << 16 | static_cast<uint32_t>(stats[3]) << 24;
    if (bad) *bad = stats[4] | stats[5] << 8;
    return rc;
  }

  QmRc rebuild(const std::string& name, TmbProgress progress = nullptr, void* ctx = nullptr) {
    auto params = corr_params();
    return TmbDbRebuild(at(name).c_str(), 0, 0, 1, 0, session_, at("cxcorr.new").c_str(), at("cxcorr.dc").c_str(),
                        params.data(), at("cxcorr.sav").c_str(), nullptr, nullptr, progress, ctx);
  }
};

TEST_F(TmbStore, ASecondHandleIsBusyUntilTheCommitAndNestingIsRefused) {
  TmbDb* a = create_corr();
  TmbDb* b = open("cxcorr.db");
  ASSERT_TRUE(a && b);
  TmbTrans* ta = nullptr;
  TmbTrans* tb = nullptr;
  uint32_t type = 9;
  ASSERT_EQ(TmbStoreGetTransType(a, 0, &type), QM_OK);
  EXPECT_EQ(type, 0u);
  ASSERT_EQ(TmbStoreTransBegin(a, 0, 1, 10, &ta), QM_OK);
  EXPECT_EQ(TmbStoreTransBegin(a, 0, 1, 10, &tb), QM_DB_TRANS_OPEN);
  ASSERT_EQ(TmbStoreGetTransType(a, 0, &type), QM_OK);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(TmbStoreTransBegin(b, 0, 1, 1, &tb), QM_BUSY);
  EXPECT_EQ(tb, nullptr);
  uint32_t n = 0;
  ASSERT_EQ(TmbRecordAdd(a, 0, CONT, &n, message(1), 0), QM_OK);
  // Readers are not blocked by the writer and see only what is committed.
  EXPECT_TRUE(all_recnos(b).empty());
  ASSERT_EQ(TmbStoreTransCommit(a, 0), QM_OK);
  ASSERT_EQ(TmbStoreTransBegin(b, 0, 1, 1, &tb), QM_OK);
  EXPECT_EQ(all_recnos(b), std::vector<uint32_t>{1});
  EXPECT_EQ(TmbStoreTransBegin(a, 0, 1, 1, &ta), QM_BUSY);
  ASSERT_EQ(TmbTransAbort(tb), QM_OK);
}

TEST_F(TmbStore, ATransactionOfAnotherProcessIsBusyUntilItCommits) {
  ASSERT_NE(create_corr(), nullptr);
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  std::string path = at("cxcorr.db");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TmbDb* db = nullptr;
    TmbTrans* t = nullptr;
    GedPool* pool = nullptr;
    if (!child_open(path, &db, &pool) || TmbStoreTransBegin(db, 0, 1, 1, &t)) _exit(2);
    uint32_t n = 0;
    if (TmbRecordAdd(db, 0, CONT, &n, GedNodeCreate(pool, 3), 0)) _exit(3);
    char c = 'b';
    if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(4);
    if (TmbTransCommit(t) || TmbDbClose(db)) _exit(5);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  TmbDb* db = open("cxcorr.db");
  TmbTrans* t = nullptr;
  EXPECT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_BUSY);
  ASSERT_EQ(write(to_child[1], "c", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  EXPECT_EQ(all_recnos(db), std::vector<uint32_t>{1});
  ASSERT_EQ(TmbTransCommit(t), QM_OK);
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST_F(TmbStore, AWriterKilledInATransactionLeavesTheLastCommit) {
  ASSERT_NE(create_corr(), nullptr);
  int to_parent[2];
  ASSERT_EQ(pipe(to_parent), 0);
  std::string path = at("cxcorr.db");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TmbDb* db = nullptr;
    TmbTrans* t = nullptr;
    GedPool* pool = nullptr;
    if (!child_open(path, &db, &pool)) _exit(2);
    for (int i = 0; i < 5; ++i) {
      uint32_t n = 0;
      if (TmbRecordAdd(db, 0, CONT, &n, GedNodeCreate(pool, 3), 0)) _exit(3);
    }
    if (TmbStoreTransBegin(db, 0, 1, 1, &t)) _exit(4);
    // Enough to spill pages into the journal before the kill.
    std::string big(4000, 'z');
    for (int i = 0; i < 300; ++i) {
      GedNode* r = GedNodeCreate(pool, 3);
      GedNode* f = GedNodeCreate(pool, 15);
      if (GedPutBINARY(f, big.data(), big.size()) || GedChildGraft(r, f, GED_GRAFT_LAST_CHILD)) _exit(5);
      uint32_t n = 0;
      if (TmbRecordAdd(db, 0, CONT, &n, r, 0)) _exit(6);
    }
    char c = 'x';
    if (write(to_parent[1], &c, 1) != 1) _exit(7);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  close(to_parent[0]);
  close(to_parent[1]);

  EXPECT_EQ(check("cxcorr.db"), QM_OK);
  TmbDb* db = open("cxcorr.db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(all_recnos(db), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  uint32_t n = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(1), 0), QM_OK);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(TmbTransCommit(t), QM_OK);
}

// Two handles take turns; two transactions outgrow the page cache, so their
// pages reach the log before the commit; every third is aborted. The other
// handle and python3's sqlite3 see each commit whole and nothing else.
TEST_F(TmbStore, CommitsOfTwoHandlesWithSpillsAndAbortsAreWholeToEveryReader) {
  TmbDb* a = create_corr();
  TmbDb* b = open("cxcorr.db");
  ASSERT_TRUE(a && b);
  const std::string big(60000, 'q');
  size_t expect = 0;
  for (int round = 0; round < 9; ++round) {
    TmbDb* db = round % 2 ? b : a;
    TmbTrans* t = nullptr;
    ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
    const int count = round == 4 || round == 5 ? 200 : 1 + round;
    for (int i = 0; i < count; ++i) {
      GedPoolReset(pool_);
      GedNode* r = node(3);
      bytes(r, 15, big.substr(0, 100 + 5000 * static_cast<size_t>(i % 12)));
      uint32_t n = 0;
      ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, r, 0), QM_OK);
    }
    if (round % 3 == 2) {
      ASSERT_EQ(TmbTransAbort(t), QM_OK);
    } else {
      ASSERT_EQ(TmbTransCommit(t), QM_OK);
      expect += static_cast<size_t>(count);
    }
    EXPECT_EQ(all_recnos(round % 2 ? a : b).size(), expect) << "round " << round;
  }
  EXPECT_EQ(sql(at("cxcorr.db"), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql(at("cxcorr.db"), "SELECT count(*) FROM rec"), std::to_string(expect));
}

TEST_F(TmbStore, ADamagedRecordIsFoundAndTheRebuildKeepsEverythingElse) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  fill(db, 250);
  std::string path = at("cxcorr.db");
  uint32_t seen = 0, bad = 0;
  ASSERT_EQ(check("cxcorr.db", &seen, &bad), QM_OK);
  EXPECT_EQ(seen, 250u);
  sql(path, "UPDATE rec SET tree = x'47545201ffff' WHERE recno = 7");
  ASSERT_EQ(check("cxcorr.db", &seen, &bad), QM_DB_DAMAGED);
  EXPECT_EQ(bad, 1u);

  int calls = 0;
  auto count = [](void* ctx) -> QmRc {
    ++*static_cast<int*>(ctx);
    return QM_OK;
  };
  ASSERT_EQ(rebuild("cxcorr.db", count, &calls), QM_OK);
  EXPECT_GE(calls, 2);
  EXPECT_EQ(check("cxcorr.db"), QM_OK);
  // The handle opened before the rebuild works on the rebuilt store.
  std::vector<uint32_t> left = all_recnos(db);
  EXPECT_EQ(left.size(), 249u);
  GedNode* got = nullptr;
  EXPECT_EQ(TmbRecordRetrieve(db, 0, CONT, 7, nullptr, pool_, &got), QM_DB_LAST);
  ASSERT_EQ(TmbRecordRetrieve(db, 0, CONT, 8, nullptr, pool_, &got), QM_OK);
  EXPECT_EQ(GedGetWUDWORD(GedFindChild(got, 10)), 8u);
  uint32_t n = 0;
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(7), 0), QM_OK);  // its key is free again
  EXPECT_EQ(n, 251u);
  // The saved copy holds the store as it was, damaged record included.
  EXPECT_EQ(sql(at("cxcorr.sav"), "SELECT count(*) FROM rec"), "250");
  EXPECT_EQ(sql(at("cxcorr.sav"), "SELECT hex(tree) FROM rec WHERE recno = 7"), "47545201FFFF");
  EXPECT_FALSE(std::ifstream(at("cxcorr.new")).good());

  // A second rebuild keeps the first saved copy aside.
  ASSERT_EQ(rebuild("cxcorr.db"), QM_OK);
  EXPECT_EQ(sql(at("cxcorr.sav.1"), "SELECT count(*) FROM rec"), "250");
  EXPECT_EQ(sql(at("cxcorr.sav"), "SELECT count(*) FROM rec"), "250");  // 249 + the new one
}

TEST_F(TmbStore, IndexRowsThatDisagreeWithTheRecordsAreDamage) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  fill(db, 5);
  std::string path = at("cxcorr.db");
  // A record whose key clashes with record 1 but has no index row, and a
  // lost index row of record 3.
  sql(path, "INSERT INTO rec SELECT cont, 50, tag, tree FROM rec WHERE recno = 1");
  ASSERT_EQ(check("cxcorr.db"), QM_DB_DAMAGED);
  ASSERT_EQ(rebuild("cxcorr.db"), QM_OK);
  EXPECT_EQ(all_recnos(db), (std::vector<uint32_t>{1, 2, 3, 4, 5}));  // the first one wins
  sql(path, "DELETE FROM ixu WHERE recno = 3");
  EXPECT_EQ(check("cxcorr.db"), QM_DB_DAMAGED);
  sql(path, "DROP TABLE meta");
  EXPECT_EQ(check("cxcorr.db"), QM_DB_DAMAGED);
  TmbDb* other = nullptr;
  EXPECT_EQ(TmbDbOpen(session_, path.c_str(), 0, 0, &other, 0), QM_DB_DAMAGED);
  ASSERT_EQ(rebuild("cxcorr.db"), QM_OK);
  EXPECT_EQ(check("cxcorr.db"), QM_OK);
  EXPECT_EQ(all_recnos(open("cxcorr.db")), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// Stores made with the earlier layout (a two-column record key, index
// tables with row numbers of their own) are read and written alike.
TEST_F(TmbStore, AStoreOfTheEarlierLayoutIsReadAndWrittenAlike) {
  TmbDb* made = create_corr();
  ASSERT_NE(made, nullptr);
  fill(made, 5);
  const std::string path = at("cxcorr.db");
  for (const char* table : {"rec", "ix", "ixu"}) {
    const std::string t = table;
    const std::string cols = t == "rec" ? "cont INTEGER NOT NULL, recno INTEGER NOT NULL, tag INTEGER NOT NULL,"
                                          " tree BLOB NOT NULL, PRIMARY KEY(cont, recno)"
                                        : "ixno INTEGER NOT NULL, key BLOB NOT NULL, recno INTEGER NOT NULL,"
                                          " PRIMARY KEY(ixno, key" +
                                              std::string(t == "ix" ? ", recno)" : ")");
    sql(path, "CREATE TABLE old(" + cols + ")");
    sql(path, "INSERT INTO old SELECT * FROM " + t);
    sql(path, "DROP TABLE " + t);
    sql(path, "ALTER TABLE old RENAME TO " + t);
    if (t != "rec") sql(path, "CREATE INDEX " + t + "_recno ON " + t + "(recno)");
  }
  ASSERT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE name='sqlite_autoindex_rec_1'"), "1");
  TmbDb* db = open("cxcorr.db");
  ASSERT_NE(db, nullptr);
  fill(db, 3, 6);
  EXPECT_EQ(all_recnos(db), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  uint32_t n = 0;
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(2), 0), QM_DB_DUPKEY);
  ASSERT_EQ(TmbRecordDelete(db, 0, CONT, 8, 0), QM_OK);
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(9), 0), QM_OK);
  EXPECT_EQ(n, 8u);  // the highest number is taken again, as it always was
  ASSERT_EQ(TmbTransCommit(t), QM_OK);
  EXPECT_EQ(check("cxcorr.db"), QM_OK);
  EXPECT_EQ(sql(path, "SELECT count(*) FROM ixu"), "8");
}

// Inside a transaction a record add refused by a later index leaves none of
// the rows it wrote before (its record, an earlier index's row) and no gap
// in the numbers.
TEST_F(TmbStore, ARefusedAddInATransactionTakesBackItsEarlierIndexRows) {
  std::ofstream(at("two.dc")) << "store two 1\ncontainer 32001\nparams 17\n"
                                 "index 40 records 1 key 8:bytes\nindex 41 unique records 1 key 10:num\n";
  auto params = corr_params();
  TmbDb* db = nullptr;
  ASSERT_EQ(TmbDbCreate(session_, at("two.db").c_str(), 0, 0, at("two.dc").c_str(), 0, params.data(), &db), QM_OK);
  dbs_.push_back(db);
  fill(db, 1);
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  uint32_t n = 0;
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(1), 0), QM_DB_DUPKEY);
  EXPECT_EQ(n, 0u);
  uint32_t given = 5;  // a number of the caller's: the record and index 40's row are written first
  EXPECT_EQ(TmbRecordAdd(db, 0, CONT, &given, message(1), 0), QM_DB_DUPKEY);
  ASSERT_EQ(TmbRecordAdd(db, 0, CONT, &n, message(7), 0), QM_OK);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(TmbTransCommit(t), QM_OK);
  EXPECT_EQ(check("two.db"), QM_OK);
  EXPECT_EQ(sql(at("two.db"), "SELECT count(*) FROM ix"), "2");
  EXPECT_EQ(sql(at("two.db"), "SELECT count(*) FROM ixu"), "2");
  EXPECT_EQ(all_recnos(db), (std::vector<uint32_t>{1, 2}));
}

// A delete finds a record's index rows by its keys; a row that disagrees
// with the record (damage) goes too, so the store is sound again.
TEST_F(TmbStore, ADeleteTakesTheRowsOfItsKeysOrEveryRowNamingIt) {
  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  fill(db, 4);
  const std::string path = at("cxcorr.db");
  ASSERT_EQ(TmbRecordDelete(db, 0, CONT, 2, 0), QM_OK);
  EXPECT_EQ(sql(path, "SELECT count(*) FROM ixu WHERE recno = 2"), "0");
  sql(path, "UPDATE ixu SET key = x'01' WHERE recno = 3");
  ASSERT_EQ(check("cxcorr.db"), QM_DB_DAMAGED);
  ASSERT_EQ(TmbRecordDelete(db, 0, CONT, 3, 0), QM_OK);
  EXPECT_EQ(check("cxcorr.db"), QM_OK);
  EXPECT_EQ(all_recnos(db), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(TmbRecordDelete(db, 0, CONT, 3, 0), QM_DB_LAST);
}

// The change stamp differs after every commit: of this handle, another
// handle, another process's SQLite, and across a log restarted after a
// checkpoint; it stays alike while nothing changes, and is 0 in a
// transaction.
TEST_F(TmbStore, TheChangeStampSeesEveryCommitFromAnywhere) {
  TmbDb* a = create_corr();
  ASSERT_NE(a, nullptr);
  TmbDb* b = open("cxcorr.db");
  ASSERT_NE(b, nullptr);
  auto stamp = [](TmbDb* db) {
    uint64_t v = 0;
    EXPECT_EQ(TmbDbChangeStamp(db, &v), QM_OK);
    return v;
  };
  fill(a, 2);
  EXPECT_EQ(all_recnos(a).size(), 2u);  // a read, so the index is mapped
  std::vector<uint64_t> seen{stamp(a)};
  EXPECT_NE(seen.back(), 0u);
  EXPECT_EQ(stamp(a), seen.back());
  const std::string path = at("cxcorr.db");
  auto changed = [&](const char* what) {
    const uint64_t now = stamp(a);
    for (uint64_t old : seen) EXPECT_NE(now, old) << what;
    EXPECT_EQ(stamp(a), now) << what;
    seen.push_back(now);
  };
  fill(b, 1, 10);
  changed("another handle");
  fill(a, 1, 20);
  changed("this handle");
  sql(path, "INSERT INTO meta(k, v) VALUES('probe', 1)");
  changed("another process");
  EXPECT_EQ(sql(path, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  fill(b, 1, 30);
  changed("after a checkpoint");
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(a, 0, 1, 1, &t), QM_OK);
  EXPECT_EQ(stamp(a), 0u);
  ASSERT_EQ(TmbTransAbort(t), QM_OK);
  EXPECT_EQ(stamp(a), seen.back());
}

TEST_F(TmbStore, MissingBusyAndForeignFiles) {
  EXPECT_EQ(check("cxcorr.db"), QM_NOT_FOUND);
  EXPECT_EQ(rebuild("cxcorr.db"), QM_NOT_FOUND);

  TmbDb* db = create_corr();
  ASSERT_NE(db, nullptr);
  fill(db, 3);
  TmbTrans* t = nullptr;
  ASSERT_EQ(TmbStoreTransBegin(db, 0, 1, 1, &t), QM_OK);
  EXPECT_EQ(rebuild("cxcorr.db"), QM_BUSY);
  EXPECT_FALSE(std::ifstream(at("cxcorr.sav")).good());
  ASSERT_EQ(TmbTransAbort(t), QM_OK);
  auto params = corr_params();
  EXPECT_EQ(
      TmbDbRebuild(at("cxcorr.db").c_str(), 0, 0, 1, 0, session_, at("cxcorr.new").c_str(), at("none.dc").c_str(),
                   params.data(), at("cxcorr.sav").c_str(), nullptr, nullptr, nullptr, nullptr),
      QM_DB_NO_DICT);

  // A file that is no store at all becomes an empty store; its bytes are kept.
  { std::ofstream(at("junk.db"), std::ios::binary) << std::string(5000, 'J'); }
  EXPECT_EQ(check("junk.db"), QM_DB_DAMAGED);
  ASSERT_EQ(rebuild("junk.db"), QM_OK);
  EXPECT_EQ(check("junk.db"), QM_OK);
  EXPECT_TRUE(all_recnos(open("junk.db")).empty());
  std::ifstream saved(at("cxcorr.sav"), std::ios::binary);
  std::stringstream bytes;
  bytes << saved.rdbuf();
  EXPECT_EQ(bytes.str(), std::string(5000, 'J'));

  // A progress routine that answers non-zero stops the check with its code.
  auto stop = [](void*) -> QmRc { return 0x1234; };
  fill(db, 200, 1000);
  EXPECT_EQ(TmbDbCheck(at("cxcorr.db").c_str(), 0, 0, nullptr, nullptr, stop, nullptr), 0x1234);
}

}  // namespace
