/*
 * Exercises the directory side of the file layer: moves, directory walks, unique names, and files
 * that appear whole or not at all. Each test works in a temporary directory of its own and checks
 * both the return code and what is left on disk. The race tests share write_files, which claims
 * numbered names, and expect_every_file_once, which reads everything back afterwards. Since walks
 * leave out unfinished temporaries, the tests that look for leftovers there also count the entries
 * with std::filesystem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/qmio.h"
#include "cxenv1a/temp_dir.h"

namespace {

// Returns the names in the order the walk gives them, with a slash added to directories, and puts
// the code that ended the walk in end_r. The caller needs that code, as an empty directory and a
// missing one both give an empty list. The close is made in every case and must succeed even when
// the first find failed.
std::vector<std::string> walk(const std::string& dir, uint16_t attr, QmRc* end_r) {
  std::vector<std::string> names;
  QmioFind find{};
  QmRc rc = QmioFileFindFirst(dir.c_str(), attr, &find);
  while (rc == QM_OK) {
    names.push_back(find.entry.name + std::string(find.entry.attr & QMIO_ENTRY_DIR ? "/" : ""));
    rc = QmioFileFindNext(&find);
  }
  *end_r = rc;
  EXPECT_EQ(QmioFileFindClose(&find), QM_OK);
  return names;
}

TEST(QmioMove, NeverReplacesAnExistingTarget) {
  TempDir dir;
  TempDir::put(dir / "S0001", "sent script");
  TempDir::put(dir / "R0001", "older result");
  // A refused move must leave both files as they were, so both contents are read back.
  EXPECT_EQ(QmioMove((dir / "S0001").c_str(), (dir / "R0001").c_str()), QM_EXISTS);
  EXPECT_EQ(TempDir::get(dir / "S0001"), "sent script");
  EXPECT_EQ(TempDir::get(dir / "R0001"), "older result");
  EXPECT_EQ(QmioMove((dir / "S0001").c_str(), (dir / "R0002").c_str()), QM_OK);
  EXPECT_EQ(TempDir::get(dir / "R0002"), "sent script");
  EXPECT_EQ(QmioExist((dir / "S0001").c_str()), QM_NOT_FOUND);
  // The source went away with the successful move, so the same source now fails although the
  // target name is free.
  EXPECT_EQ(QmioMove((dir / "S0001").c_str(), (dir / "R0003").c_str()), QM_NOT_FOUND);
  EXPECT_EQ(QmioDelete((dir / "R0002").c_str()), QM_OK);
  EXPECT_EQ(QmioDelete((dir / "R0002").c_str()), QM_NOT_FOUND);
}

TEST(QmioMoveAside, TakesTheFirstFreeVariantAndNeverReplaces) {
  TempDir dir;
  TempDir::put(dir / "kept", "first");
  TempDir::put(dir / "kept.1", "second");
  // (variants first..last, what the move answers, the name it took)
  struct Case {
    unsigned first, last;
    QmRc rc;
    const char* taken;
  } cases[] = {{0, 0, QM_EXISTS, ""},
               {1, 1, QM_EXISTS, ""},
               {0, 5, QM_OK, "kept.2"},
               {1, 5, QM_OK, "kept.3"},
               {4, 4, QM_OK, "kept.4"}};
  // The cases run in order and build on each other. Variant 0 is the plain name and variant n adds
  // ".n". The range 0..5 finds "kept" and "kept.1" taken and uses "kept.2"; then 1..5 passes over
  // .1 and .2 and uses "kept.3". Reordering the rows changes the expected names.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    // Written afresh for each case, because a successful move takes the source away.
    TempDir::put(dir / "new", "moved");
    char taken[QMIO_PATH_MAX] = "";
    EXPECT_EQ(cxenv_file_move_aside((dir / "new").c_str(), (dir / "kept").c_str(), c.first, c.last, taken), c.rc);
    if (c.rc == QM_OK) {
      EXPECT_EQ(std::string(taken), dir / c.taken);
      EXPECT_EQ(TempDir::get(dir / c.taken), "moved");
      EXPECT_EQ(QmioExist((dir / "new").c_str()), QM_NOT_FOUND);
    } else {
      EXPECT_EQ(TempDir::get(dir / "new"), "moved");  // left where it was
    }
  }
  EXPECT_EQ(TempDir::get(dir / "kept"), "first");
  EXPECT_EQ(TempDir::get(dir / "kept.1"), "second");
  // Variants 5 to 9 are free here, so the code can only come from the missing source. The last
  // argument may be null when the caller does not need the chosen name.
  EXPECT_EQ(cxenv_file_move_aside((dir / "gone").c_str(), (dir / "kept").c_str(), 5, 9, nullptr), QM_NOT_FOUND);
}

TEST(QmioDir, CreateOneLevelAndTellExistence) {
  TempDir dir;
  EXPECT_EQ(QmioDirCreate((dir / "cxprob").c_str()), QM_OK);
  EXPECT_EQ(QmioExist((dir / "cxprob").c_str()), QM_OK);
  EXPECT_EQ(QmioDirCreate((dir / "cxprob").c_str()), QM_EXISTS);
  // The parent directories do not exist, and only the last level would be created, so this fails
  // instead of building the chain.
  EXPECT_EQ(QmioDirCreate((dir / "cxhold/qfiles/x").c_str()), QM_NOT_FOUND);
  TempDir::put(dir / "file", "");
  EXPECT_EQ(QmioExist((dir / "file/below").c_str()), QM_BAD_PATH);  // "cannot tell", not absent
}

TEST(QmioFind, WalksAreSortedAndEndWith820C) {
  TempDir dir;
  // The order expected below goes by byte value, not by number or without regard to case: capitals
  // come before small letters, and "a10" comes before "a9" because '1' sorts below '9'.
  for (const char* n : {"b2", "B1", "a10", "a9", "\xC3\xA9t\xC3\xA9", "Z"}) TempDir::put(dir / n, n);
  ASSERT_EQ(mkdir((dir / "001.prc").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((dir / "000.prc").c_str(), 0777), 0);
  // Neither list below contains this name, as walks skip unfinished temporaries.
  TempDir::put(dir / ".cxtmp.12345678", "unfinished");

  // Names on disk are UTF-8; a walk hands them back in native text.
  QmRc end = 0;
  EXPECT_EQ(walk(dir.path(), QMIO_FIND_FILES, &end),
            (std::vector<std::string>{"B1", "Z", "a10", "a9", "b2", "\xE9t\xE9"}));
  EXPECT_EQ(end, QM_FIND_END);
  EXPECT_EQ(walk(dir.path(), QMIO_FIND_WITH_DIRS, &end),
            (std::vector<std::string>{"000.prc/", "001.prc/", "B1", "Z", "a10", "a9", "b2", "\xE9t\xE9"}));
  EXPECT_EQ(end, QM_FIND_END);

  // No names come back here nor for the missing directory below; only the end code tells them
  // apart.
  EXPECT_EQ(walk(dir / "000.prc", QMIO_FIND_FILES, &end).size(), 0u);
  EXPECT_EQ(end, QM_FIND_END);
  EXPECT_EQ(walk(dir / "missing", QMIO_FIND_FILES, &end).size(), 0u);
  EXPECT_EQ(end, QM_NOT_FOUND);
}

// Every name a walk gives opens again: converted ones and those kept raw
// (UTF-8 of characters the native code page lacks, bytes that are no UTF-8).
TEST(QmioFind, WalkedNamesOpenAgain) {
  TempDir dir;
  // The last name is split into two literals because a hex escape takes in every hex digit that
  // follows, and the "e" of "e.txt" would become part of it.
  for (const char* n : {"\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xFF\xFEraw",
                        "Gr\xC3\xBC\xC3\x9F"
                        "e.txt"})
    TempDir::put(dir / n, n);
  QmRc end = 0;
  const auto names = walk(dir.path(), QMIO_FIND_FILES, &end);
  // Checked first, since a name dropped from the walk would otherwise go unnoticed by the loop
  // below.
  ASSERT_EQ(names.size(), 4u);
  for (const auto& n : names) EXPECT_EQ(QmioExist((dir / n).c_str()), QM_OK) << n;
}

TEST(QmioFind, EntriesCarrySizeAndModificationTime) {
  TempDir dir;
  TempDir::put(dir / "log001", std::string(1234, 'l'));
  // The first element is the access time and the second the modification time; both are fixed so
  // that the entry can be compared with an exact value.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "log001").c_str(), times, 0), 0);
  QmioFind find{};
  ASSERT_EQ(QmioFileFindFirst(dir.path().c_str(), QMIO_FIND_FILES, &find), QM_OK);
  QmioFindEntry e{};
  ASSERT_EQ(QmioFileFindInfo(&find, &e), QM_OK);
  EXPECT_STREQ(e.name, "log001");
  EXPECT_EQ(e.size, 1234u);
  EXPECT_EQ(e.mtime, 1700000000);
  EXPECT_EQ(e.attr, 0);
  // The end releases the walk; a later close is harmless.
  EXPECT_EQ(QmioFileFindNext(&find), QM_FIND_END);
  // A null walk pointer marks the record as released, which is why the info call after it fails
  // and the close still succeeds.
  EXPECT_EQ(find.walk, nullptr);
  EXPECT_EQ(QmioFileFindInfo(&find, &e), QM_NO_MEMORY);
  EXPECT_EQ(QmioFileFindClose(&find), QM_OK);
}

TEST(QmioPath31CreatePrim, NamesAreUniqueNewAndFull) {
  TempDir dir;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    char path[QMIO_PATH_MAX];
    // The buffer goes in holding the directory and comes back holding the full name of the new
    // file, so it has to be filled again on each turn.
    std::snprintf(path, sizeof path, "%s", dir.path().c_str());
    QmioFile f{};
    ASSERT_EQ(QmioPath31CreatePrim(path, "BAD", 12, &f, 0, 0, 0, _QmioCreate), QM_OK);
    std::string p = path;
    ASSERT_EQ(p.rfind(dir.path() + "/BAD", 0), 0u) << p;
    std::string name = p.substr(dir.path().size() + 1);
    // Twelve characters are the three of the prefix, five that vary and the four of ".TMP", which
    // therefore starts at offset 8.
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(8), ".TMP");
    // The files stay on disk between turns, so each new name must differ from all those already
    // there.
    EXPECT_TRUE(seen.insert(name).second) << name;
    uint32_t n = 0;
    EXPECT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 1, "x", &n), QM_OK);
    EXPECT_EQ(QmioClose(&f), QM_OK);
  }
  char path[QMIO_PATH_MAX];
  std::snprintf(path, sizeof path, "%s", dir.path().c_str());
  QmioFile f{};
  EXPECT_EQ(QmioPath31CreatePrim(path, "TOOLONG", 12, &f, 0x20E, 52, 0, nullptr), QM_BAD_PATH);
  std::snprintf(path, sizeof path, "%s", (dir / "missing").c_str());
  // A null prefix is accepted, so the missing directory is what gets reported.
  EXPECT_EQ(QmioPath31CreatePrim(path, nullptr, 12, &f, 14, 0, 0, _QmioCreate), QM_NOT_FOUND);
}

// Create-new writers racing for the same names: every file written exactly
// once, whole, and no writer's file lost or overwritten.
constexpr int WRITERS = 8;
constexpr int FILES_EACH = 25;

// Writes FILES_EACH files, taking for each the first numbered name that nobody else holds. The
// body names the writer and the file number, and its 300 bytes of padding make a cut or mixed file
// differ from what the check expects.
void write_files(const std::string& dir, const std::string& who) {
  // The break on success leaves seq as it is, so the next file first tries the name just used,
  // gets QM_EXISTS once and moves on. After S00004 is written, the next file tries S00004 again
  // and then S00005.
  int seq = 0;  // a writer goes on from its last name, as the spool writers do
  for (int i = 0; i < FILES_EACH; ++i) {
    std::string body = who + ":" + std::to_string(i) + ":" + std::string(300, 'p');
    for (;; ++seq) {
      char name[32];
      std::snprintf(name, sizeof name, "/S%05d", seq);
      QmRc rc = cxenv_file_create_new((dir + name).c_str(), body.data(), body.size());
      if (rc == QM_OK) break;
      // Any other code ends this writer; without the check, a lasting error would keep the loop
      // running forever.
      ASSERT_EQ(rc, QM_EXISTS);  // a taken name: take the next one
    }
  }
}

// Run this only when all writers have finished. The number of names catches lost or extra files,
// and the set of bodies catches overwritten or damaged ones: with eight writers of 25 files it
// expects 200 names and each of the 200 bodies.
void expect_every_file_once(const std::string& dir, const std::vector<std::string>& writers) {
  std::set<std::string> bodies;
  QmRc end = 0;
  auto names = walk(dir, QMIO_FIND_FILES, &end);
  EXPECT_EQ(end, QM_FIND_END);
  for (const auto& n : names) bodies.insert(TempDir::get(dir + "/" + n));
  EXPECT_EQ(names.size(), writers.size() * FILES_EACH);
  for (const auto& w : writers)
    for (int i = 0; i < FILES_EACH; ++i)
      EXPECT_EQ(bodies.count(w + ":" + std::to_string(i) + ":" + std::string(300, 'p')), 1u) << w << " " << i;
  // Counted from the disk itself, since a walk would not show a temporary that was left over.
  int on_disk = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) on_disk += !e.path().empty();
  EXPECT_EQ(on_disk, static_cast<int>(names.size()));  // no temporary left behind
}

TEST(CxenvFileCreateNew, ThreadsNeverLoseAFile) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::vector<std::string> who;
  for (int t = 0; t < WRITERS; ++t) who.push_back("t" + std::to_string(t));
  // The names are all in place before the first thread starts, and std::thread keeps its own copy
  // of each argument, so the writers share nothing but the directory.
  for (int t = 0; t < WRITERS; ++t) threads.emplace_back(write_files, dir.path(), who[t]);
  for (auto& th : threads) th.join();
  expect_every_file_once(dir.path(), who);
}

TEST(CxenvFileCreateNew, ProcessesNeverLoseAFile) {
  TempDir dir;
  std::vector<pid_t> kids;
  for (const char* w : {"p0", "p1"}) {
    pid_t pid = fork();
    if (pid == 0) {
      write_files(dir.path(), w);
      // The child ends here, without going on into the parent's part of the test or running its
      // destructors on the shared directory. Its failed checks reach the parent only through the
      // exit status.
      _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // Both children must be done before the directory is counted, or files still being written
    // would be missed.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_every_file_once(dir.path(), {"p0", "p1"});
}

TEST(CxenvFileCreateNew, TakenNameKeepsTheFileOpenForTheNextName) {
  TempDir dir;
  TempDir::put(dir / "H0001", "first");
  EXPECT_EQ(cxenv_file_create_new((dir / "H0001").c_str(), "second", 6), QM_EXISTS);
  EXPECT_EQ(TempDir::get(dir / "H0001"), "first");

  QmioFile f{};
  // The temporary is opened for a name that is already taken, which is no error: the clash only
  // shows at the commit.
  ASSERT_EQ(cxenv_file_temp_open((dir / "H0001").c_str(), &f), QM_OK);
  uint32_t n = 0;
  ASSERT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 5, "third", &n), QM_OK);
  EXPECT_EQ(cxenv_file_commit_new(&f, (dir / "H0001").c_str()), QM_EXISTS);
  // A refused commit keeps the record open with its content, so the caller can try another name
  // without writing the data again. The next commit depends on this.
  ASSERT_TRUE(f.open);
  EXPECT_EQ(cxenv_file_commit_new(&f, (dir / "H0002").c_str()), QM_OK);
  EXPECT_FALSE(f.open);
  EXPECT_EQ(TempDir::get(dir / "H0002"), "third");

  // An uncommitted temporary goes away with its close.
  ASSERT_EQ(cxenv_file_temp_open((dir / "H0003").c_str(), &f), QM_OK);
  // Copied while the file is open, because the name is needed after the close to look for the
  // file.
  std::string temp = f.temp;
  EXPECT_TRUE(TempDir::exists(temp));
  EXPECT_EQ(QmioClose(&f), QM_OK);
  EXPECT_FALSE(TempDir::exists(temp));
  EXPECT_FALSE(TempDir::exists(dir / "H0003"));
}

TEST(CxenvFileReplace, ReadersSeeTheOldOrTheNewFileWhole) {
  TempDir dir;
  std::string set = dir / "set";
  const std::string a(1024, 'a'), b(1024, 'b');
  // The file must exist before the reader starts, as anything other than the full old or new
  // content counts as torn.
  ASSERT_EQ(cxenv_file_replace(set.c_str(), a.data(), a.size()), QM_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = TempDir::get(set);
      if (got != a && got != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Turn 0 writes b over the initial a, and the turns then alternate, so each replace really
    // changes the content.
    const std::string& next = i % 2 ? a : b;
    ASSERT_EQ(cxenv_file_replace(set.c_str(), next.data(), next.size()), QM_OK);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  QmRc end = 0;
  // No temporary name shows up in the walk after 201 replaces.
  EXPECT_EQ(walk(dir.path(), QMIO_FIND_FILES, &end), std::vector<std::string>{"set"});
}

TEST(CxenvFileMode, PrivateFilesAreNeverReadableByOthersWhateverTheUmask) {
  TempDir dir;
  // The mask belongs to the whole process, so it is set to a known value here and put back at the
  // end. With 022 a default file comes out as 0666 without 022, which is 0644.
  mode_t old = umask(022);
  std::string a = dir / "a", b = dir / "b";
  // Gives 0 when the file cannot be examined, so a missing file fails the comparisons below.
  auto perm = [](const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ASSERT_EQ(cxenv_file_create_new_mode(a.c_str(), "x", 1, 0600), QM_OK);
  EXPECT_EQ(perm(a), 0600u);
  // A replace takes the new bits, whatever the old file had.
  ASSERT_EQ(cxenv_file_replace(b.c_str(), "old", 3), QM_OK);
  EXPECT_EQ(perm(b), 0644u);
  ASSERT_EQ(cxenv_file_replace_mode(b.c_str(), "new", 3, 0600), QM_OK);
  EXPECT_EQ(perm(b), 0600u);
  EXPECT_EQ(TempDir::get(b), "new");
  // A refused create must not touch the content of the file already there.
  EXPECT_EQ(cxenv_file_create_new_mode(a.c_str(), "y", 1, 0600), QM_EXISTS);
  EXPECT_EQ(TempDir::get(a), "x");
  umask(old);
}

}  // namespace
