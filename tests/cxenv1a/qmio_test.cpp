/*
 * Tests opening, reading, writing and copying through QmioFile records, and reading through QmBio.
 * A table drives the mode words; other tests follow file positions step by step or force errors
 * with injected faults, a full device and a file-size limit. Work that needs a second process or a
 * process-wide limit runs in a forked child, which answers through its exit status. Results are
 * mostly checked twice, by the return code and by reading the file again by name.
 */
#include "cxenv1a/qmio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <filesystem>
#include "cxenv1a/diag.h"
#include "cxenv1a/temp_dir.h"

namespace {

// Returns up to 256 bytes from the start of the file. QM_EOF is the normal outcome for the small
// files used here, as they do not fill the buffer. Any other code is returned as text, so the
// comparison in the test fails and shows it.
std::string read_all(QmioFile* f) {
  char buf[256];
  uint32_t got = 0;
  QmRc rc = QmioRead(f, 0, sizeof buf, buf, &got);
  return rc == QM_OK || rc == QM_EOF ? std::string(buf, got) : "<rc " + std::to_string(rc) + ">";
}

// Runs fn in a child process; true when it exits 0.
template <class Fn>
bool in_child(Fn fn) {
  pid_t pid = fork();
  // Leaves with _exit, so that the child neither returns into the test nor runs the parent's exit
  // handlers.
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What one mode word must do to a missing file and to an existing one. When kept is null the test
// stops after the refused open, so reads and writes are not looked at for that row.
struct ModeCase {
  uint16_t mode;
  QmRc when_missing;   // open of a name that does not exist
  QmRc when_existing;  // open of a file holding "old"
  const char* kept;    // its content right after the open (nullptr: open refused)
  bool reads, writes;
};

// The rows fall into groups: words that need an existing file, words that create a missing one and
// keep or empty an existing one, and words that accept only a new name. 0x028 combines two rules,
// as it needs the file and empties it.
const ModeCase MODE_CASES[] = {
    {0x001, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x021, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x022, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x102, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x202, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x421, QM_NOT_FOUND, QM_OK, "old", true, false},
    {0x002, QM_NOT_FOUND, QM_OK, "old", true, true},
    {0x122, QM_NOT_FOUND, QM_OK, "old", true, true},
    {0x206, QM_OK, QM_OK, "old", true, true},
    {0x22E, QM_OK, QM_OK, "", true, true},
    {0x026, QM_OK, QM_OK, "", true, true},
    {0x13C, QM_OK, QM_EXISTS, nullptr, false, true},
    {0x13E, QM_OK, QM_EXISTS, nullptr, true, true},
    {0x20E, QM_OK, QM_EXISTS, nullptr, true, true},
    {0x10E, QM_OK, QM_EXISTS, nullptr, true, true},
    {0x00E, QM_OK, QM_EXISTS, nullptr, true, true},
    {0x028, QM_NOT_FOUND, QM_OK, "", false, true},
    // Replaced at close: readers see the old bytes until then.
    {0x40E, QM_OK, QM_OK, "old", true, true},
};

TEST(QmioOpen, EachModeWordKeepsTruncatesRequiresOrRefuses) {
  TempDir dir;
  for (const ModeCase& c : MODE_CASES) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
    // The mode word is part of the name, so no row meets a file left by another.
    std::string missing = dir / ("new" + std::to_string(c.mode));
    QmioFile f{};
    ASSERT_EQ(_QmioOpen(missing.c_str(), c.mode, &f, 0), c.when_missing);
    if (c.when_missing == QM_OK) {
      EXPECT_EQ(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // With O_APPEND set, Linux puts even positioned writes at the end of the file, which would
      // break writes at a given offset.
      EXPECT_EQ(fcntl(f.fd, F_GETFL) & O_APPEND, 0);
      EXPECT_EQ(QmioClose(&f), QM_OK);
      // Looked up only after the close, because 0x40E puts its file in place at that point.
      EXPECT_TRUE(TempDir::exists(missing));
    } else {
      EXPECT_FALSE(TempDir::exists(missing));
    }

    std::string old = dir / ("old" + std::to_string(c.mode));
    TempDir::put(old, "old");
    ASSERT_EQ(QmioOpen(old.c_str(), c.mode, &f, 0), c.when_existing);
    if (!c.kept) {
      EXPECT_EQ(TempDir::get(old), "old");
      continue;
    }
    // Read by name while the record is still open, before anything is written: this is where 0x40E
    // must still show the old bytes and the truncating words an empty file.
    EXPECT_EQ(TempDir::get(old), c.kept);
    char b[8];
    uint32_t n = 0;
    // A file emptied by the open answers QM_EOF and one holding "old" answers QM_OK; both prove
    // that reading is allowed.
    QmRc rrc = QmioRead(&f, 0, 3, b, &n);
    if (c.reads)
      EXPECT_TRUE(rrc == QM_OK || rrc == QM_EOF) << rrc;
    else
      EXPECT_EQ(rrc, QM_ACCESS);
    // Three bytes at offset 0 cover "old" completely and also fill an empty file, so the final
    // content is "NEW" for every writable mode.
    EXPECT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 3, "NEW", &n), c.writes ? QM_OK : QM_ACCESS);
    EXPECT_EQ(QmioClose(&f), QM_OK);
    EXPECT_EQ(TempDir::get(old), c.writes ? "NEW" : "old");
  }
}

TEST(QmioOpen, UnknownModeWordIsRefusedAndCreatesNothing) {
#ifdef CXENV_TEST_BUILD
  TempDir dir;
  QmioFile f{};
  // The last value is the valid word 0x206 with one more bit set, so a known word does not excuse
  // an unknown bit.
  for (uint16_t mode : {0x0000, 0x0004, 0x1234, 0x0206 | 0x8000}) {
    EXPECT_EQ(_QmioOpen((dir / "x").c_str(), mode, &f, 0), QM_MODE_UNSUPPORTED) << mode;
  }
  EXPECT_FALSE(TempDir::exists(dir / "x"));
#else
  GTEST_SKIP() << "release builds decode unknown words best effort";
#endif
}

TEST(QmioOpen, SharedOpenIsInUseWithinAndAcrossProcesses) {
  TempDir dir;
  std::string proc = dir / "proc";
  QmioFile a{}, b{}, plain{};
  // The final argument 1 asks for exclusive use, and the conflict shows between two opens that
  // both ask for it.
  ASSERT_EQ(_QmioOpen(proc.c_str(), 0x206, &a, 1), QM_OK);
  EXPECT_EQ(_QmioOpen(proc.c_str(), 0x206, &b, 1), QM_IN_USE);
  EXPECT_FALSE(b.open);
  // Without the flag the same word shares the file (stat, accounting readers).
  ASSERT_EQ(_QmioOpen(proc.c_str(), 0x206, &plain, 0), QM_OK);
  EXPECT_EQ(QmioClose(&plain), QM_OK);
  // The child makes an open of its own, which must be refused just like the second one in this
  // process.
  EXPECT_TRUE(in_child([&] {
    QmioFile c{};
    return _QmioOpen(proc.c_str(), 0x206, &c, 1) == QM_IN_USE;
  }));

  ASSERT_EQ(QmioClose(&a), QM_OK);
  // The close must give up the claim for other processes too, and the child's own close must give
  // it up again for the open that follows here.
  EXPECT_TRUE(in_child([&] {
    QmioFile c{};
    return _QmioOpen(proc.c_str(), 0x206, &c, 1) == QM_OK && QmioClose(&c) == QM_OK;
  }));
  ASSERT_EQ(_QmioOpen(proc.c_str(), 0x206, &b, 1), QM_OK);
  EXPECT_EQ(QmioClose(&b), QM_OK);
  EXPECT_EQ(QmioClose(&b), QM_NO_MEMORY);  // a closed record is not a file
}

TEST(QmioReadWrite, ShortReadIsTheLastPieceWithItsCount) {
  TempDir dir;
  TempDir::put(dir / "f", "abcdefghij");
  QmioFile f{};
  ASSERT_EQ(_QmioOpen((dir / "f").c_str(), 0x21, &f, 0), QM_OK);
  char buf[8] = {};
  // Starts at a value no read here can return, so a count that was never set would show.
  uint32_t got = 99;
  // Ten bytes read in fours give 4, 4, 2 and then 0. An offset of -1 goes on from the current
  // position. The piece of 2 already comes with QM_EOF, so a caller must use the count before it
  // stops.
  EXPECT_EQ(QmioRead(&f, 0, 4, buf, &got), QM_OK);
  EXPECT_EQ(std::string(buf, got), "abcd");
  EXPECT_EQ(QmioRead(&f, -1, 4, buf, &got), QM_OK);
  EXPECT_EQ(std::string(buf, got), "efgh");
  EXPECT_EQ(QmioRead(&f, -1, 4, buf, &got), QM_EOF);
  EXPECT_EQ(std::string(buf, got), "ij");
  EXPECT_EQ(QmioRead(&f, -1, 4, buf, &got), QM_EOF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(QmioRead(&f, 8, 1, buf, &got), QM_OK);  // absolute offsets ignore the position
  EXPECT_EQ(buf[0], 'i');
  uint32_t size = 0;
  EXPECT_EQ(QmioSize(&f, &size), QM_OK);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(QmioClose(&f), QM_OK);
}

TEST(QmioReadWrite, WritesArePositionedByOrigin) {
  TempDir dir;
  QmioFile f{};
  ASSERT_EQ(_QmioOpen((dir / "acct").c_str(), 0x206, &f, 1), QM_OK);
  uint32_t n = 0;
  // The content grows step by step: "abcdef", then "abcdefXY", then "aBcdefXY" with the position
  // at 2. One further on from there is offset 3, which gives "aBcDefXY", and the seek to 4 gives
  // "aBcDEfXY".
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 6, "abcdef", &n), QM_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_END, 0, 2, "XY", &n), QM_OK);
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_START, 1, 1, "B", &n), QM_OK);  // not appended
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_CURRENT, 1, 1, "D", &n), QM_OK);
  EXPECT_EQ(QmioSeek(&f, 4, QMIO_FROM_START), QM_OK);
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_CURRENT, 0, 1, "E", &n), QM_OK);
  EXPECT_EQ(read_all(&f), "aBcDEfXY");
  // A position before the start and an unknown origin are both refused; neither changes the
  // content.
  EXPECT_EQ(QmioSeek(&f, -1, QMIO_FROM_START), QM_IO_ERROR);
  EXPECT_EQ(QmioWrite(&f, 7, 0, 1, "?", &n), QM_IO_ERROR);
  EXPECT_EQ(QmioTruncate(&f, 3), QM_OK);
  EXPECT_EQ(QmioFlush(&f), QM_OK);
  EXPECT_EQ(read_all(&f), "aBc");
  EXPECT_EQ(QmioClose(&f), QM_OK);
}

TEST(QmioReadWrite, ShortWriteIsAnErrorWithTheCountWritten) {
  QmioFile f{};
  // On Linux this device fails each write with "no space left", which gives a full disk without
  // filling one.
  ASSERT_EQ(_QmioOpen("/dev/full", 2, &f, 0), QM_OK);
  uint32_t n = 99;
  EXPECT_EQ(QmioWrite(&f, QMIO_FROM_START, 0, 4, "abcd", &n), QM_DISK_FULL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(QmioClose(&f), QM_OK);

  // A file-size limit cuts the first write short; the retry must report it.
  TempDir dir;
  std::string path = dir / "limited";
  EXPECT_TRUE(in_child([&] {
    // By default this signal ends a process that writes past its size limit; ignored, the write
    // call returns an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // Set in the child only, as the limit holds for the whole process and would affect later
    // tests. Of the 100 bytes, 50 fit; the attempt to write the rest fails, and the count must
    // still say 50.
    struct rlimit lim = {50, 50};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
    QmioFile g{};
    if (_QmioOpen(path.c_str(), 0x22E, &g, 0) != QM_OK) return false;
    char buf[100];
    std::memset(buf, 'x', sizeof buf);
    uint32_t w = 0;
    QmRc rc = QmioWrite(&g, QMIO_FROM_START, 0, sizeof buf, buf, &w);
    return rc == QM_IO_ERROR && w == 50 && QmioClose(&g) == QM_OK;
  }));
  EXPECT_EQ(TempDir::get(path).size(), 50u);
}

TEST(QmioCopy, TargetEndsWithExactlyTheSourceBytes) {
  TempDir dir;
  TempDir::put(dir / "src", "short");
  TempDir::put(dir / "dst", "a much longer old content");
  // The old target has 25 bytes and the source 5, so without truncation the end of the old content
  // would remain.
  EXPECT_EQ(QmioCopy((dir / "src").c_str(), 0x21, (dir / "dst").c_str(), 0x28), QM_OK);
  EXPECT_EQ(TempDir::get(dir / "dst"), "short");
  // Mode 0x28 needs an existing target, so the copy fails and must not create one.
  EXPECT_EQ(QmioCopy((dir / "src").c_str(), 0x21, (dir / "none").c_str(), 0x28), QM_NOT_FOUND);
  EXPECT_EQ(QmioCopy((dir / "none").c_str(), 1, (dir / "dst").c_str(), 2), QM_NOT_FOUND);
  EXPECT_FALSE(TempDir::exists(dir / "none"));
}

TEST(QmioCopy, RestoreReplacesWholeOrNotAtAll) {
  TempDir dir;
  std::string big(200000, 'n');
  TempDir::put(dir / "saved", big);
  TempDir::put(dir / "store", "old store");
  // A failure half-way must leave the old store and no stray temporary file.
  cxenv_fail_set("QmioCopyPartial:1:0x8206");
  // The fault hits the copy step after the target was opened. With 0x40E the new bytes take the
  // place of the old file only on success, so the old store must still be complete.
  EXPECT_EQ(QmioCopy((dir / "saved").c_str(), 1, (dir / "store").c_str(), 0x40E), QM_DISK_FULL);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(TempDir::get(dir / "store"), "old store");
  QmioFind find{};
  // The two successful finds are the two files put there at the start; a third name would be a
  // leftover.
  EXPECT_EQ(QmioFileFindFirst(dir.path().c_str(), QMIO_FIND_FILES, &find), QM_OK);
  EXPECT_EQ(QmioFileFindNext(&find), QM_OK);
  EXPECT_EQ(QmioFileFindNext(&find), QM_FIND_END);  // saved, store: nothing else
  // Walks hide unfinished temporaries; the disk itself must not hold one either.
  int on_disk = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) on_disk += e.is_regular_file();
  EXPECT_EQ(on_disk, 2);

  // With the fault cleared, the same call goes through, so the failed attempt left nothing that
  // blocks a retry.
  EXPECT_EQ(QmioCopy((dir / "saved").c_str(), 1, (dir / "store").c_str(), 0x40E), QM_OK);
  EXPECT_EQ(TempDir::get(dir / "store"), big);
}

TEST(QmioCopy, PartialCopiesBetweenPositions) {
  TempDir dir;
  TempDir::put(dir / "src", "0123456789");
  TempDir::put(dir / "dst", "abcdefghij");
  QmioFile s{}, d{};
  ASSERT_EQ(_QmioOpen((dir / "src").c_str(), 0x21, &s, 0), QM_OK);
  ASSERT_EQ(_QmioOpen((dir / "dst").c_str(), 2, &d, 0), QM_OK);
  // Copies "234" over offsets 5 to 7 of the target, making "abcde234ij". Both positions end just
  // behind the piece, at 5 and 8.
  EXPECT_EQ(QmioCopyPartial(&s, 2, 3, &d, 5), QM_OK);
  EXPECT_EQ(s.pos, 5);
  EXPECT_EQ(d.pos, 8);
  // The target offset -1 goes on at 8. Five bytes are asked for but only "89" is left, so these
  // are written and QM_EOF is returned.
  EXPECT_EQ(QmioCopyPartial(&s, 8, 5, &d, -1), QM_EOF);  // the source ran out after "89"
  EXPECT_EQ(read_all(&d), "abcde23489");
  EXPECT_EQ(QmioCopyPartial(&d, 0, 1, &s, 0), QM_ACCESS);  // the target is read-only
  EXPECT_EQ(QmioClose(&s), QM_OK);
  EXPECT_EQ(QmioClose(&d), QM_OK);
}

TEST(QmioFaults, InjectedCodesComeBackOnceAndLeaveNoFile) {
  TempDir dir;
  std::string p = dir / "f";
  QmioFile f{};
  // Several faults fit in one string, separated by commas. The one for opening fires on the first
  // call only, which is why the second open below succeeds.
  cxenv_fail_set("QmioOpen:1:0x8201,QmioRead:0:0x8209");
  EXPECT_EQ(_QmioOpen(p.c_str(), 0x22E, &f, 0), QM_IN_USE);
  EXPECT_FALSE(TempDir::exists(p));
  ASSERT_EQ(_QmioOpen(p.c_str(), 0x22E, &f, 0), QM_OK);
  char b[4];
  uint32_t got = 7;
  EXPECT_EQ(QmioRead(&f, 0, 4, b, &got), QM_NOT_FOUND);
  // A failed read must set the count to 0 and not leave the old 7, or a caller would use bytes
  // that were never read.
  EXPECT_EQ(got, 0u);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(QmioClose(&f), QM_OK);
}

TEST(QmBio, ReadsInPiecesUntilTheShortLastOne) {
  TempDir dir;
  std::string content;
  // The pattern repeats every 26 bytes, which does not divide the piece size of 257, so a piece
  // that is lost, repeated or swapped changes the joined text.
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  TempDir::put(dir / "stored", content);
  // Covers a read-ahead buffer larger than a piece, none at all, and one much smaller than a
  // piece; the bytes returned must be the same.
  for (uint32_t bufsize : {4096u, 0u, 16u}) {
    SCOPED_TRACE(bufsize);
    unsigned char readahead[4096];
    QmBio r{};
    ASSERT_EQ(_QmBioOpen((dir / "stored").c_str(), 2, bufsize ? readahead : nullptr, bufsize, 1, "pw", &r), QM_OK);
    uint32_t size = 0;
    EXPECT_EQ(QmBioSize(&r, &size), QM_OK);
    EXPECT_EQ(size, 10000u);
    std::string back;
    char piece[257];
    uint32_t got = 0;
    QmRc rc;
    while ((rc = QmBioRead(&r, piece, sizeof piece, &got)) == QM_OK) back.append(piece, got);
    EXPECT_EQ(rc, QM_EOF);
    // 10000 bytes make 38 full pieces of 257, together 9766, and a last one of 234. That piece
    // arrives with QM_EOF, so the loop leaves it to the append below.
    EXPECT_EQ(got, 10000u % 257u);
    back.append(piece, got);
    EXPECT_EQ(back, content);
    // Reading on after the end stays at the end, with a count of 0.
    EXPECT_EQ(QmBioRead(&r, piece, 4, &got), QM_EOF);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(QmBioClose(&r), QM_OK);
  }
  QmBio r{};
  EXPECT_EQ(_QmBioOpen((dir / "none").c_str(), 2, nullptr, 0, 1, "pw", &r), QM_NOT_FOUND);
}

// The reader stops its read-ahead at the size seen at open; a file that grew
// since is still read to its new end.
TEST(QmBio, ReadsOnPastTheSizeSeenAtOpen) {
  TempDir dir;
  const std::string first(5000, 'a'), more(3000, 'b');
  TempDir::put(dir / "stored", first);
  unsigned char readahead[4096];
  QmBio r{};
  ASSERT_EQ(_QmBioOpen((dir / "stored").c_str(), 2, readahead, sizeof readahead, 1, "pw", &r), QM_OK);
  char piece[4096];
  uint32_t got = 0;
  // Takes 4000 of the 5000 bytes known at open, so the next read has to cross the old end of the
  // file.
  ASSERT_EQ(QmBioRead(&r, piece, 4000, &got), QM_OK);  // read ahead up to the size seen
  std::string back(piece, got);
  TempDir::put(dir / "stored", first + more);
  // Of the 8000 bytes now in the file 4000 are left, less than one piece of 4096. They can come in
  // a single short read with QM_EOF, so the append after the loop is essential.
  QmRc rc;
  while ((rc = QmBioRead(&r, piece, sizeof piece, &got)) == QM_OK) back.append(piece, got);
  EXPECT_EQ(rc, QM_EOF);
  back.append(piece, got);
  EXPECT_EQ(back, first + more);
  EXPECT_EQ(QmBioClose(&r), QM_OK);
}

TEST(QmioTrace, PasswordsNeverReachTheTrace) {
  TempDir dir;
  std::string trace = dir / "trace";
  TempDir::put(dir / "stored", "x");
  // Tracing is switched on for the two calls below only, and switched off before the checks.
  setenv("CXENV_TRACE", trace.c_str(), 1);
  QmBio r{};
  QmRc open_rc = _QmBioOpen((dir / "stored").c_str(), 2, nullptr, 0, 1, "s3cretA", &r);
  QmRc net_rc = QmioNetCreateConnection("/srv/po1", "gwuser", "s3cretB");
  unsetenv("CXENV_TRACE");
  EXPECT_EQ(open_rc, QM_OK);
  EXPECT_EQ(net_rc, QM_OK);
  EXPECT_EQ(QmBioClose(&r), QM_OK);
  std::string lines = TempDir::get(trace);
  // The trace must show both calls first; otherwise an empty trace would pass the search for
  // passwords.
  EXPECT_NE(lines.find("_QmBioOpen"), std::string::npos);
  EXPECT_NE(lines.find("QmioNetCreateConnection"), std::string::npos);
  // Both passwords share this beginning, so one search covers the two calls and also finds a
  // password cut short after it.
  EXPECT_EQ(lines.find("s3cret"), std::string::npos);
}

}  // namespace
