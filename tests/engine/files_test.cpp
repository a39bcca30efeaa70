// Paths and directories: making a path level by level, unique names under
// many writers, problem files that never replace each other, queue counts,
// the operator texts of file statuses, and the share reconnect.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "gateway_fixture.h"
#include "tests/cxenv1a/temp_dir.h"

namespace {

// Exercises the engine's file routines against real temporary directories, checking both the
// returned code and what is left on disk. Tests that need engine state build a TestGateway and set
// its fields directly; the path, id and string table pointers they store there are borrowed from
// test locals, so they must be cleared before those locals die. The unique-name tests follow one
// counter from choosing a name, through saving it in the set file, to committing files from
// several threads and processes at once. Failures are provoked with missing directories, null
// paths, over-long names and one injected commit error.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unique names have the form counter, dot, process id, so counter 5 in process 1234 gives
// "5.1234".
std::string pid_suffix() { return "." + std::to_string(::getpid()); }

// Subdirectories and leftover temporary files are listed too, which lets callers use the size to
// detect strays.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(MakePath, CreatesMissingLevelsAndRefusesWhatItMayNot) {
  TempDir t;
  // A path of exactly the longest length that fits a 240-byte buffer.
  std::string longest = t.path() + "/";
  // The path comes to CXE_PATH_MAX - 1 characters, leaving one byte for the terminator. If the
  // directory and its slash take 16 of 239 characters, 223 are filled with 'd'; the row with one
  // more 'e' must then fail.
  longest += std::string(CXE_PATH_MAX - 1 - longest.size(), 'd');
  struct Case {
    std::string path;
    QmRc rc;
    std::string made;  // a directory that must exist afterwards ("" none)
    std::string not_made;
  } cases[] = {
      {t / "a/b/c", 0, t / "a/b/c", ""},
      {t / "a/b/c", 0, t / "a/b/c", ""},  // exists: nothing to do
      {t / "a/b/c/", 0, t / "a/b/c", ""},
      {t / "x/y/", 0, t / "x/y", ""},
      {"/tolvane-no-such-top/b/c", CXE_PARM_ERROR, "", "/tolvane-no-such-top"},
      {"relative-name", CXE_PARM_ERROR, "", "relative-name"},
      {t / "file/sub", CXE_PARM_ERROR, "", t / "file/sub"},
      {longest, 0, longest, ""},
      {longest + "e", QM_BAD_PATH, "", longest + "e"},
  };
  // The table above only builds strings, so this file can still be put in place before the loop;
  // it makes "file/sub" meet a level that is no directory.
  TempDir::put(t / "file", "plain file in the way");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The copy is compared after the call to catch a routine that cuts the caller's path at its
    // slashes and does not restore it.
    std::string before = c.path;
    EXPECT_EQ(CxeMakePath(c.path.c_str(), CXE_LANG_US), c.rc);
    EXPECT_EQ(c.path, before) << "the caller's text is not changed";
    if (!c.made.empty()) {
      EXPECT_TRUE(is_dir(c.made));
    }
    if (!c.not_made.empty()) {
      EXPECT_FALSE(TempDir::exists(c.not_made));
    }
  }
}

// Eight threads race to make the same four levels. A thread that finds a level just made by
// another must treat it as success, or the failure count rises.
TEST(MakePath, ManyThreadsMakingOnePath) {
  TempDir t;
  const std::string path = t / "p/q/r/s";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (CxeMakePath(path.c_str(), CXE_LANG_US) != 0) failures.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(is_dir(path));
}

TEST(UniqueName, SkipsExistingWrapsAndLimits) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  TempDir t;
  // This is a reference to the live counter, so each case can set the start value and read back
  // what the call left.
  uint32_t& counter = gw.state()->stats.set.uniqueCounter;
  const std::string pid = pid_suffix();
  TempDir::put(t / ("5" + pid), "");
  TempDir::put(t / ("6" + pid), "");
  struct Case {
    uint32_t start;
    std::string name;
    uint32_t after;
  } cases[] = {
      {5, "7", 8},  // 5 and 6 exist
      {0, "0", 1},
      {99999999, "99999999", 0},  // the last name, then round to 0
      {99999999 + 5, "0", 1},     // a damaged counter starts again
  };
  // A call takes the first free name from the counter on and leaves the counter one past it: from
  // 5, with 5 and 6 taken, it gives 7 and leaves 8. After 99999999 comes 0, and the start value
  // 100000004 lies beyond the last name, so it is treated as 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    counter = c.start;
    char path[CXE_PATH_MAX];
    ASSERT_EQ(CxeUniqueName(gw.ctx, t.path().c_str(), path), 0);
    EXPECT_EQ(std::string(path), t / (c.name + pid));
    // Choosing does not reserve: another writer may take the name before the caller creates it,
    // which is why cxe_file_commit_unique has to be able to try again.
    EXPECT_FALSE(TempDir::exists(path)) << "the name is not created";
    EXPECT_EQ(counter, c.after);
  }
  // A directory whose names cannot fit, whatever the process id: even the
  // shortest name ("1.N") runs past the limit.
  std::string deep = "/" + std::string(CXE_PATH_MAX - 5, 'z');
  // The directory has 236 characters; a slash and a three-character name bring it to 240, and the
  // terminator makes 241 bytes for a 240-byte buffer.
  char path[CXE_PATH_MAX];
  EXPECT_EQ(CxeUniqueName(gw.ctx, deep.c_str(), path), QM_BAD_PATH);
}

// The unique counter as the set file holds it (item 0x8006), or -1.
int64_t saved_unique_counter(const std::string& set_path) {
  const std::string b = TempDir::get(set_path);
  // A set file is exactly 1024 bytes; another size is reported as no counter.
  if (b.size() != 1024) return -1;
  // Words are stored low byte first. The cast to uint8_t keeps bytes from 0x80 up from being
  // sign-extended into the upper bits.
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; };
  // Items start at offset 26, each with a two-byte tag, a two-byte length and then its value; tag
  // 0 ends the list. An item at 26 with a 4-byte value puts the next one at 34.
  for (size_t at = 26; at + 4 <= b.size();) {
    const uint32_t tag = u16(at), length = u16(at + 2);
    if (tag == 0) break;
    if (tag == 0x8006 && length == 4) return int64_t(u16(at + 4) | u16(at + 6) << 16);
    at += 4 + length;
  }
  return -1;
}

TEST(UniqueName, TheCounterIsSavedAtMostOnceASecondAndAStartSkipsAhead) {
  // With the manual clock, time moves only when the test advances it, so the fifty names below
  // fall into one second however slow the machine is.
  CxClockSetManual(1798000000);
  {
    TestGateway gw;
    ASSERT_TRUE(gw.ready);
    TempDir t;
    std::string set_path = t / "set";
    gw.state()->paths.setPath = set_path.data();
    uint32_t& counter = gw.state()->stats.set.uniqueCounter;
    counter = 10;
    char path[CXE_PATH_MAX];
    for (int i = 0; i < 50; ++i) ASSERT_EQ(CxeUniqueName(gw.ctx, t.path().c_str(), path), 0);
    EXPECT_EQ(counter, 60u);
    // The first call gives name 10, moves the counter to 11 and saves that. The other 49 calls
    // come within the same second and save nothing, although the counter reaches 60.
    EXPECT_EQ(saved_unique_counter(set_path), 11) << "one save for the whole burst";
    CxClockAdvance(1);
    ASSERT_EQ(CxeUniqueName(gw.ctx, t.path().c_str(), path), 0);
    EXPECT_EQ(saved_unique_counter(set_path), 61) << "a second later the next name saves";
    for (int i = 0; i < 5; ++i) ASSERT_EQ(CxeUniqueName(gw.ctx, t.path().c_str(), path), 0);
    // The counter is now 66 while the file still says 61. Names 61 to 65 are given but not
    // recorded, which is the gap a restart has to jump over.
    ASSERT_EQ(saved_unique_counter(set_path), 61);

    // A crash now: the next start loads 61 although 66 was given; it skips
    // far past every name the last second could have taken.
    TestGateway next;
    ASSERT_TRUE(next.ready);
    next.state()->paths.setPath = set_path.data();
    // The second gateway reads the same set file as a restarted program would, while the first one
    // still stands for the crashed run.
    CxeSetFileLoad(next.ctx);
    ASSERT_EQ(next.state()->stats.set.uniqueCounter, 61u);
    ASSERT_EQ(cxe_unique_skip_ahead(next.ctx), 0);
    EXPECT_EQ(next.state()->stats.set.uniqueCounter, 61u + CXE_UNIQUE_SKIP_AHEAD);
    EXPECT_EQ(saved_unique_counter(set_path), 61 + CXE_UNIQUE_SKIP_AHEAD) << "saved at once";
    // Near the last name it goes round; a damaged value starts from 0.
    next.state()->stats.set.uniqueCounter = 99999990;
    ASSERT_EQ(cxe_unique_skip_ahead(next.ctx), 0);
    // The sum wraps at 100000000: 99999990 plus a skip of 1000000 is 100999990, which leaves
    // 999990.
    EXPECT_EQ(next.state()->stats.set.uniqueCounter, 999990u);
    next.state()->stats.set.uniqueCounter = 100000005;
    ASSERT_EQ(cxe_unique_skip_ahead(next.ctx), 0);
    EXPECT_EQ(next.state()->stats.set.uniqueCounter, CXE_UNIQUE_SKIP_AHEAD);
    next.state()->paths.setPath = nullptr;
    // set_path is declared after gw and so is destroyed before it; left in place, the pointer
    // would dangle during the gateway's teardown.
    gw.state()->paths.setPath = nullptr;
  }
  // The clock setting is shared by the whole process, so later tests would otherwise run with a
  // clock that stands still.
  CxClockSetReal();
}

// Writes `count` files with create-new under unique names; each holds the
// writer's tag and its index.
int write_unique_files(CxeCtx* ctx, const std::string& dir, const std::string& tag, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    QmioFile f{};
    std::string target = dir + "/x";
    if (cxenv_file_temp_open(target.c_str(), &f)) {
      ++failed;
      continue;
    }
    // Tag and index together make each body different, so that the parent can tell by content
    // whether one file replaced another.
    std::string body = tag + ":" + std::to_string(i);
    uint32_t written = 0;
    if (QmioWrite(&f, QMIO_FROM_START, 0, static_cast<uint32_t>(body.size()), body.data(), &written)) ++failed;
    char path[CXE_PATH_MAX];
    // The commit chooses the name and gives the temporary file that name in one routine. When it
    // fails, the temporary file is still the caller's and has to be abandoned.
    if (cxe_file_commit_unique(ctx, dir.c_str(), &f, path)) {
      ++failed;
      (void)cxenv_file_abandon(&f);
    }
  }
  return failed;
}

// The child side of the two-process test.
TEST(UniqueNameChild, DISABLED_Write) {
  // The parent passes its directory through the environment. The case is disabled, so an ordinary
  // run skips it and only spawn_self starts it.
  const char* dir = std::getenv("TOLVANE_UNIQUE_DIR");
  ASSERT_NE(dir, nullptr) << "run by UniqueName.ThreadsAndProcessesNeverLoseAFile";
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // The process id in the tag keeps the bodies of the two children apart, since both use
      // thread numbers 0 to 3.
      failed += write_unique_files(gw.ctx, dir, "c" + std::to_string(getpid()) + "t" + std::to_string(i), 100);
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failed.load(), 0);
}

TEST(UniqueName, ThreadsAndProcessesNeverLoseAFile) {
  TempDir t;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // The children start before the parent's own threads so that all three processes write into
    // the directory at the same time. Their counters are separate, and the process id in the name
    // keeps equal counter values from colliding.
    pid_t pid = spawn_self("UniqueNameChild.DISABLED_Write", {"TOLVANE_UNIQUE_DIR=" + t.path()});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { failed += write_unique_files(gw.ctx, t.path(), "p" + std::to_string(i), 100); });
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed check inside a child reaches this test only through its exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed.load(), 0);
  std::set<std::string> bodies;
  int files = 0;
  for (const std::string& name : names_in(t.path())) {
    ++files;
    bodies.insert(TempDir::get(t / name));
  }
  // The parent adds 8 x 100 files and the two children 2 x 4 x 100, so 1600 must be present. A
  // lost file lowers this count, and a repeated body lowers the size of the set.
  EXPECT_EQ(files, 8 * 100 + 2 * 4 * 100);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(files)) << "no file was overwritten";
}

TEST(UniqueName, CommitTakesTheNextNameWhenOneIsTaken) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  TempDir t;
  gw.state()->stats.set.uniqueCounter = 40;
  QmioFile f{};
  std::string target = t / "x";
  ASSERT_EQ(cxenv_file_temp_open(target.c_str(), &f), 0);
  uint32_t written = 0;
  ASSERT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 3, "new", &written), 0);
  // Name 40 is taken between the choice and the commit (the first commit
  // answers "exists"), and 41 is there already.
  TempDir::put(t / ("41" + pid_suffix()), "other");
  // The injected error makes the first commit call answer 0x8202, "exists", without a real file
  // 40. The retry then passes over the real 41 and ends at 42.
  cxenv_fail_set("cxenv_file_commit_new:1:0x8202");
  char path[CXE_PATH_MAX];
  ASSERT_EQ(cxe_file_commit_unique(gw.ctx, t.path().c_str(), &f, path), 0);
  // The injection must be cleared here so that it cannot reach later commits.
  cxenv_fail_set(nullptr);
  EXPECT_EQ(std::string(path), t / ("42" + pid_suffix()));
  EXPECT_EQ(TempDir::get(path), "new");
  EXPECT_EQ(TempDir::get(t / ("41" + pid_suffix())), "other");
  // Only 41 and 42 may remain; the injected collision created no file 40, so a third entry would
  // be a stray.
  EXPECT_EQ(names_in(t.path()).size(), 2u) << "no temporary file left behind";
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gw_.ready);
    home_ = home_dir_.path();
    gw_.state()->paths.homeDir = home_.data();
    gw_.state()->desc.useSnmp = 0;
  }
  // home_ is the last member declared and is destroyed first, before gw_. Clearing the pointer
  // here keeps the state from holding a dead string during its teardown.
  void TearDown() override { gw_.state()->paths.homeDir = nullptr; }
  TempDir home_dir_;
  TestGateway gw_;
  std::string home_;
};

TEST_F(HomeTest, MoveToProblemKeepsBothFiles) {
  ASSERT_EQ(::mkdir((home_dir_ / "cxprob").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_dir_ / "work").c_str(), 0755), 0);
  TempDir::put(home_dir_ / "cxprob/bad.msg", "old");
  TempDir::put(home_dir_ / "work/bad.msg", "new");
  TempDir::put(home_dir_ / "work/fresh.msg", "fresh");

  ASSERT_EQ(CxeMoveToProblem(gw_.ctx, (home_dir_ / "work/fresh.msg").c_str()), 0);
  EXPECT_EQ(TempDir::get(home_dir_ / "cxprob/fresh.msg"), "fresh");
  ASSERT_EQ(CxeMoveToProblem(gw_.ctx, (home_dir_ / "work/bad.msg").c_str()), 0);
  EXPECT_FALSE(TempDir::exists(home_dir_ / "work/bad.msg"));
  EXPECT_EQ(TempDir::get(home_dir_ / "cxprob/bad.msg"), "old") << "the earlier problem file stays";
  int found_new = 0;
  // The suffix is not fixed by the test: any name starting with "bad.msg." counts if it holds the
  // new content, and exactly one must exist.
  for (const std::string& name : names_in(home_dir_ / "cxprob"))
    if (name.rfind("bad.msg.", 0) == 0 && TempDir::get(home_dir_ / ("cxprob/" + name)) == "new") ++found_new;
  EXPECT_EQ(found_new, 1) << "the new one under a name of its own";
}

TEST_F(HomeTest, MoveToProblemFailuresLeaveTheFile) {
  TempDir::put(home_dir_ / "f", "data");
  // No problem directory: the move fails and says so.
  EXPECT_EQ(CxeMoveToProblem(gw_.ctx, (home_dir_ / "f").c_str()), QM_NOT_FOUND);
  EXPECT_EQ(TempDir::get(home_dir_ / "f"), "data");
  gw_.state()->paths.homeDir = nullptr;
  // A home directory that was never set is answered with the out-of-memory code, here and in the
  // directory getters.
  EXPECT_EQ(CxeMoveToProblem(gw_.ctx, (home_dir_ / "f").c_str()), CXE_OUT_OF_MEMORY);
  EXPECT_EQ(TempDir::get(home_dir_ / "f"), "data");
}

TEST_F(HomeTest, HomeAndWorkDirectories) {
  char path[CXE_PATH_MAX];
  ASSERT_EQ(CxeGetHomeDir(gw_.ctx, path), 0);
  EXPECT_EQ(std::string(path), home_);
  EXPECT_EQ(CxeGetWorkDir(gw_.ctx, path), CXE_OUT_OF_MEMORY);
  // Nothing in this test creates the directory, so the success below shows that the getter hands
  // out the stored path without needing it to exist.
  std::string work = home_dir_ / "000.prc/cxwork";
  gw_.state()->paths.workDir = work.data();
  ASSERT_EQ(CxeGetWorkDir(gw_.ctx, path), 0);
  EXPECT_EQ(std::string(path), work);
  gw_.state()->paths.workDir = nullptr;
  gw_.state()->paths.homeDir = nullptr;
  EXPECT_EQ(CxeGetHomeDir(gw_.ctx, path), CXE_OUT_OF_MEMORY);
}

// Builds the eight priority directories "0" to "7". counts must hold at least eight entries,
// because it is indexed without a check.
void make_queue(const std::string& root, const std::vector<int>& counts) {
  std::filesystem::create_directories(root);
  for (int p = 0; p < 8; ++p) {
    std::string sub = root + "/" + std::to_string(p);
    std::filesystem::create_directories(sub);
    for (int i = 0; i < counts[static_cast<size_t>(p)]; ++i) TempDir::put(sub + "/m" + std::to_string(i), "x");
  }
}

TEST_F(HomeTest, QueueCountsOverPriorityDirectories) {
  make_queue(home_dir_ / "qmcsin", {0, 0, 5, 0, 0, 0, 0, 3});
  std::filesystem::create_directories(home_dir_ / "qmcsin/2/subdir");  // not a message
  make_queue(home_dir_ / "qmcsout/GW1", {1, 0, 0, 0, 0, 0, 0, 0});
  uint16_t id[] = {'G', 'W', '1', 0};
  gw_.state()->config.gatewayId = id;
  // Argument 0 counts qmcsin and argument 1 counts qmcsout under the gateway id. The inbound total
  // is 5 + 3 = 8; the subdirectory in "2" adds nothing.
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 0), 8);
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 1), 1);

  // Used as a path part, ".." would lead out of qmcsout, so the id is refused instead of counting
  // some other directory.
  uint16_t climbing[] = {'.', '.', 0};
  gw_.state()->config.gatewayId = climbing;
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 1), -1) << "an id that is no plain name";
  gw_.state()->config.gatewayId = nullptr;
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 1), -1);

  // Directory 5 was empty, so the sum would still be 8. The answer must nevertheless be -1,
  // because a partial count could be mistaken for a full one.
  std::filesystem::remove_all(home_dir_ / "qmcsin/5");
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 0), -1) << "a missing priority directory";
  gw_.state()->paths.homeDir = nullptr;
  EXPECT_EQ(CxeCountQueueFiles(gw_.ctx, 0), -1);
}

TEST(CountFiles, EmptyMissingAndFull) {
  TempDir t;
  EXPECT_EQ(CxeCountFiles(t.path().c_str()), 0);
  // The value -1 keeps a missing directory apart from an empty one, which counts 0.
  EXPECT_EQ(CxeCountFiles((t / "missing").c_str()), -1);
  for (int i = 0; i < 3; ++i) TempDir::put(t / ("f" + std::to_string(i)), "");
  EXPECT_EQ(CxeCountFiles(t.path().c_str()), 3);
}

TEST(FileErrorText, EachStatusItsEntry) {
  TestGateway gw;
  ASSERT_TRUE(gw.ready);
  // A table whose entry N reads "eN", so the mapping shows on its own.
  std::vector<std::string> texts(400);
  std::vector<CxeStringEntry> entries(400);
  for (size_t i = 0; i < texts.size(); ++i) {
    texts[i] = "e" + std::to_string(i);
    // The stored length includes the terminating zero, so "e5" is entered with 3. The entries
    // point into texts, which must outlive the table.
    entries[i] = {texts[i].c_str(), static_cast<uint16_t>(texts[i].size() + 1)};
  }
  CxeStringTable table{};
  table.entries = entries.data();
  table.entryCount = static_cast<uint32_t>(entries.size());
  gw.state()->strings = &table;
  struct Case {
    QmRc status;
    const char* text;
  } cases[] = {{0, "e348"},      {0x8200, "e264"}, {0x8201, "e265"}, {0x8202, "e270"}, {0x8204, "e266"},
               {0x8209, "e268"}, {0x820A, "e269"}, {0x8205, "e262"}, {0x8101, "e262"}, {0xFFFF, "e262"}};
  // The mapping is no plain offset: 0x8202 goes to entry 270 while 0x8204 goes to 266. Statuses
  // without an entry of their own, such as 0x8205 and 0xFFFF, share 262.
  for (const Case& c : cases) EXPECT_STREQ(CxeFileErrorText(gw.ctx, c.status), c.text) << std::hex << c.status;
  // The table is a local that dies before gw, so the pointer has to go; this also sets up the case
  // without strings.
  gw.state()->strings = nullptr;
  EXPECT_STREQ(CxeFileErrorText(gw.ctx, 0x8209), "") << "never null without strings";
}

TEST(NetConnect, OnlyMountedSharesComeBack) {
  TempDir t;
  struct Case {
    const char* local;
    const char* universal;
    QmRc rc;
  } cases[] = {
      {t.path().c_str(), "/srv/gateway", QM_NOT_FOUND},  // a local directory is no share
      {t.path().c_str(), nullptr, QM_NOT_FOUND},
      {t.path().c_str(), "\\\\server\\share", 0},
      {t.path().c_str(), "//server/share", 0},
      {"/tolvane-not-mounted", "//server/share", QM_NET_FAILED},
      {"", "//server/share", QM_NET_FAILED},
  };
  // The universal name is judged first: without two leading slashes or backslashes it is no share
  // and gives QM_NOT_FOUND. For a share name, an existing local directory gives 0, and a missing
  // or empty one QM_NET_FAILED.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.universal ? c.universal : "(null)");
    EXPECT_EQ(CxeNetConnect(c.local, c.universal, "//server/share", "user", "secret"), c.rc);
  }
}

TEST(Dirs, BuildChangeAndCurrent) {
  TempDir t;
  char real[PATH_MAX];
  // The temporary path may contain symbolic links, while the current directory is reported
  // resolved, so the comparison needs the resolved form.
  ASSERT_NE(realpath(t.path().c_str(), real), nullptr);
  char before[CXE_PATH_MAX];
  ASSERT_EQ(CxeGetCurrentDir(before), 0);
  ASSERT_EQ(CxeChangeDir(real), 0);
  char now[CXE_PATH_MAX];
  ASSERT_EQ(CxeGetCurrentDir(now), 0);
  EXPECT_STREQ(now, real);
  char built[CXE_PATH_MAX];
  // "a/.." cancels out, the double slash counts as one and the last slash is dropped. None of
  // these directories exists, so the path is worked out from its text.
  ASSERT_EQ(CxeBuildPath("a/../b//c/", built), 0);
  EXPECT_EQ(std::string(built), std::string(real) + "/b/c");
  EXPECT_EQ(CxeBuildPath(("/" + std::string(CXE_PATH_MAX, 'n')).c_str(), built), QM_BAD_PATH);
  EXPECT_EQ(CxeChangeDir((std::string(real) + "/missing").c_str()), QM_NOT_FOUND);
  EXPECT_EQ(CxeChangeDir(("/" + std::string(CXE_PATH_MAX, 'n')).c_str()), QM_BAD_PATH);
  // The current directory belongs to the whole process, and this one is about to be removed with
  // TempDir; later tests need the old one back.
  ASSERT_EQ(CxeChangeDir(before), 0);
}

}  // namespace
