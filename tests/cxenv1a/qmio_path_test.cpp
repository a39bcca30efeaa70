/*
 * Checks how paths are normalised, joined, split and limited in length. Most tests work on text
 * alone, through tables of input, expected code and expected output, and compare the buffer after
 * a refusal to see that it was left alone. The last two go through the calls that open, create,
 * move and look up files, to show that a bad path is refused there too and creates nothing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "cxenv1a/qmio.h"
#include "cxenv1a/temp_dir.h"

namespace {

// One row of a path table. In the normalising test a null out means that the call is refused and
// must leave the buffer untouched.
struct PathCase {
  const char* in;
  QmRc rc;
  const char* out;
};

TEST(QmioPath, BuildExtNormalisesWithoutTheDisk) {
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  const std::string here = cwd;
  // Backslashes become slashes, empty and "." parts vanish, and ".." removes the part before it:
  // "/gw//./home/../work/" goes through /gw/home back to /gw and ends as /gw/work. At the root
  // ".." has nothing to remove. Drive letters and double leading slashes are refused, not
  // rewritten.
  const PathCase cases[] = {
      {"/gw/home", QM_OK, "/gw/home"},
      {"/gw/home/", QM_OK, "/gw/home"},
      {"\\gw\\home\\log", QM_OK, "/gw/home/log"},
      {"/gw//./home/../work/", QM_OK, "/gw/work"},
      {"/../..", QM_OK, "/"},
      {"/", QM_OK, "/"},
      {"/no/such/dir/at/all", QM_OK, "/no/such/dir/at/all"},
      {"C:\\gw", QM_BAD_PATH, nullptr},
      {"\\\\server\\share", QM_BAD_PATH, nullptr},
      {"//server/share", QM_BAD_PATH, nullptr},
      {"", QM_BAD_PATH, nullptr},
  };
  for (const PathCase& c : cases) {
    char out[QMIO_PATH_MAX] = "untouched";
    EXPECT_EQ(QmioPathBuildExt(out, c.in, 0), c.rc) << c.in;
    EXPECT_STREQ(out, c.out ? c.out : "untouched") << c.in;
  }
  char out[QMIO_PATH_MAX];
  ASSERT_EQ(QmioPathBuildExt(out, "log/./x", 0), QM_OK);
  EXPECT_EQ(out, here + "/log/x");
  // A null directory stands for the current one.
  ASSERT_EQ(QmioPathBuild(out, nullptr, 0, "KX}KX01.TMP"), QM_OK);
  EXPECT_EQ(out, here + "/KX}KX01.TMP");
  ASSERT_EQ(QmioPathBuild(out, "/gw\\", 0, "CXAC.DB"), QM_OK);
  EXPECT_STREQ(out, "/gw/CXAC.DB");
  // An absolute name wins over the directory given with it.
  ASSERT_EQ(QmioPathBuild(out, "/gw", 0, "/abs/name"), QM_OK);
  EXPECT_STREQ(out, "/abs/name");
}

TEST(QmioPath, ReduceAndExtractSplitTheLastComponent) {
  const struct {
    const char* in;
    QmRc rc;
    const char* dir;
    const char* name;
  } cases[] = {
      {"/dom/po/gw", QM_OK, "/dom/po", "gw"},
      {"/dom/po/gw/", QM_OK, "/dom/po", "gw"},
      {"\\dom\\po", QM_OK, "/dom", "po"},
      {"/dom", QM_OK, "/", "dom"},
      {"name", QM_OK, "", "name"},
      {"/", QM_BAD_PATH, "/", "-"},
      {"", QM_BAD_PATH, "", "-"},
  };
  for (const auto& c : cases) {
    char path[QMIO_PATH_MAX];
    std::strcpy(path, c.in);
    // The dash shows whether the name was written: it must survive when there is no last component
    // to split off.
    char name[QMIO_PATH_MAX] = "-";
    EXPECT_EQ(QmioPathReduce(path, name), c.rc) << c.in;
    EXPECT_STREQ(path, c.dir) << c.in;
    EXPECT_STREQ(name, c.name) << c.in;
  }
  // Twice from the gateway directory is the domain directory.
  char home[QMIO_PATH_MAX] = "/corvex/dom1/po1/gwdir";
  // The path is shortened in place, first to /corvex/dom1/po1 and then to /corvex/dom1. A null
  // name buffer drops the component.
  ASSERT_EQ(QmioPathReduce(home, nullptr), QM_OK);
  ASSERT_EQ(QmioPathReduce(home, nullptr), QM_OK);
  EXPECT_STREQ(home, "/corvex/dom1");

  // Taking the name only looks behind the last separator, so a drive letter is no error here, and
  // a trailing slash gives an empty name with QM_OK. The split above drops that slash and returns
  // the component before it.
  const PathCase names[] = {
      {"/gw/cxhold/qfiles/H0001.QF", QM_OK, "H0001.QF"},
      {"G:\\qmcsout\\3\\MSG00001", QM_OK, "MSG00001"},
      {"mixed/dir\\file.txt", QM_OK, "file.txt"},
      {"bare", QM_OK, "bare"},
      {"/trailing/", QM_OK, ""},
  };
  for (const PathCase& c : names) {
    char name[QMIO_PATH_MAX];
    EXPECT_EQ(QmioExtractName(c.in, name), c.rc) << c.in;
    EXPECT_STREQ(name, c.out) << c.in;
  }
}

TEST(QmioPath, ModifyJoinsWithSlashAndNeverTruncates) {
  char out[QMIO_PATH_MAX];
  ASSERT_EQ(QmioPathModify(out, "/gw\\", "qmcsout", "3"), QM_OK);
  EXPECT_STREQ(out, "/gw/qmcsout/3");
  // A null middle part is left out, and the leading backslash of the name does not lead to a
  // double separator.
  ASSERT_EQ(QmioPathModify(out, "/gw", nullptr, "\\pulse.tmp"), QM_OK);
  EXPECT_STREQ(out, "/gw/pulse.tmp");
  ASSERT_EQ(QmioPathModify(out, out, "cxwork", nullptr), QM_OK);  // in place
  EXPECT_STREQ(out, "/gw/pulse.tmp/cxwork");

  std::string dir = "/" + std::string(200, 'd');
  // With a limit of 240 and a directory of 201 bytes this gives 37, and 201 + 1 + 37 = 239, which
  // leaves one byte for the NUL.
  std::string fits(QMIO_PATH_MAX - 1 - dir.size() - 1, 'n');  // 239 bytes in all
  ASSERT_EQ(QmioPathModify(out, dir.c_str(), nullptr, fits.c_str()), QM_OK);
  EXPECT_EQ(std::strlen(out), QMIO_PATH_MAX - 1);
  std::strcpy(out, "kept");
  // One byte more is refused as a whole, and the old content of the buffer stays.
  EXPECT_EQ(QmioPathModify(out, dir.c_str(), nullptr, (fits + "x").c_str()), QM_BAD_PATH);
  EXPECT_STREQ(out, "kept");
  EXPECT_EQ(QmioPathCopy(out, (dir + "/" + fits + "x").c_str()), QM_BAD_PATH);
  EXPECT_STREQ(out, "kept");
  ASSERT_EQ(QmioPathCopy(out, "a\\b"), QM_OK);
  EXPECT_STREQ(out, "a/b");
}

// The limit counts the NUL: 239 bytes of path work, 240 create nothing.
TEST(QmioPath, LimitOf240BytesIsCheckedBeforeTheDisk) {
  TempDir dir;
  // The room left depends on the length of the temporary directory, so it is worked out here to
  // hit 239 and 240 bytes exactly.
  const size_t room = QMIO_PATH_MAX - 1 - dir.path().size() - 1;
  std::string ok = dir / std::string(room, 'a');
  std::string too_long = dir / std::string(room + 1, 'b');
  ASSERT_EQ(ok.size(), 239u);
  ASSERT_EQ(too_long.size(), 240u);

  QmioFile f{};
  ASSERT_EQ(_QmioOpen(ok.c_str(), 0x13C, &f, 0), QM_OK);
  EXPECT_EQ(QmioClose(&f), QM_OK);
  EXPECT_EQ(QmioExist(ok.c_str()), QM_OK);

  EXPECT_EQ(_QmioOpen(too_long.c_str(), 0x13C, &f, 0), QM_BAD_PATH);
  EXPECT_EQ(QmioDirCreate(too_long.c_str()), QM_BAD_PATH);
  EXPECT_EQ(cxenv_file_create_new(too_long.c_str(), "x", 1), QM_BAD_PATH);
  // Only the target is too long; the source must still be in place afterwards, which is checked
  // below.
  EXPECT_EQ(QmioMove(ok.c_str(), too_long.c_str()), QM_BAD_PATH);
  EXPECT_EQ(QmioExist(too_long.c_str()), QM_BAD_PATH);
  EXPECT_FALSE(TempDir::exists(too_long));
  EXPECT_TRUE(TempDir::exists(ok));
  // Counting the entries also catches a file created under a shortened name, which a lookup of the
  // long name would miss.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1);
}

TEST(QmioPath, ForeignPathFormsAreRefused) {
  QmioFile f{};
  // Mode 0x206 creates a missing file, so a refusal here comes from the form of the path and not
  // from the file being absent.
  for (const char* p : {"C:\\gw\\proc", "c:/gw", "\\\\srv\\share\\f", "//srv/share/f", ""}) {
    EXPECT_EQ(_QmioOpen(p, 0x206, &f, 0), QM_BAD_PATH) << p;
    EXPECT_EQ(QmioExist(p), QM_BAD_PATH) << p;
  }
}

}  // namespace
