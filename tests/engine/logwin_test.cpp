// The log window's file and rows: a new file, reopening at the marker, the
// marker search with two markers, the ring file at its limit (checked by an
// independent reader), the rewrite of a wrapped file, long texts on the
// screen and in the file, and browsing and searching (against grep).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/temp_dir.h"
#include "engine/console.h"
#include "engine/format.h"
#include "engine/logwin.h"
#include "engine/result.h"

namespace {

constexpr int64_t START = 914148000;  // 1998-12-20 10:00:00 UTC
const std::string STAMP = "12-20-98 10:00:00 ";
const std::string M = CXE_LOGWIN_MARKER;
constexpr int32_t FLAGS7 = CXE_LOGWIN_STAMPS | CXE_LOGWIN_LINE_PER_CALL | CXE_LOGWIN_WRAP;

class LogWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    CxClockSetManual(START);
    consoleFd = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cxe_con_attach(consoleFd, -1, 0);
    path = dir / "1220log.001";
  }
  void TearDown() override {
    if (opened) CxeLogWinClose(&w);
    cxe_con_attach(1, -1, 0);
    ::close(consoleFd);
    CxClockSetReal();
  }
  QmRc open(uint32_t limit = UINT32_MAX, int32_t flags = FLAGS7, int32_t search = 0, int32_t rows = 10) {
    if (opened) CxeLogWinClose(&w);
    QmRc rc = CxeLogWinOpen(&w, 1, 13, 80, 12 + rows, path.c_str(), limit, 0, flags, search);
    opened = rc == 0;
    return rc;
  }
  void line(const std::string& text) { ASSERT_EQ(CxeLogWinLine(&w, text.c_str(), 4, 0, 0, 0), 0); }
  std::string bytes() const { return TempDir::get(path); }
  std::string row(int r) const { return std::string(w.screenCopy + static_cast<size_t>(w.width) * r, w.width); }
  // What the independent reader makes of the file, one text per entry.
  std::vector<std::string> read_back() const {
    std::string cmd = "python3 " TOLVANE_SOURCE_DIR "/tests/engine/logwin_read.py '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    if (!p) return {"<no reader>"};
    char buf[2048];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    if (pclose(p) != 0) out.push_back("<reader refused the file>");
    return out;
  }
  // The browse view's top line, as text.
  std::string top_line() const {
    std::string s;
    for (uint32_t i = w.viewTop; i < w.viewCopyFill && w.viewCopy[i] != '\r' && w.viewCopy[i] != '\n'; ++i)
      s += w.viewCopy[i];
    return s;
  }

  TempDir dir;
  std::string path;
  CxeLogWindow w{};
  bool opened = false;
  int consoleFd = -1;
};

TEST_F(LogWinTest, NewFileHoldsStampTextAndMarker) {
  ASSERT_EQ(open(), 0);
  line("hello");
  EXPECT_EQ(bytes(), STAMP + "hello" + M);
  EXPECT_EQ(CxeLogWinEndPos(&w), static_cast<int32_t>(STAMP.size() + 5));
}

// The stamp's local time is kept for one second: the next second, and a
// new zone setting within the same second, give a new one.
TEST_F(LogWinTest, StampsFollowTheClockAndTheZoneSetting) {
  ASSERT_EQ(open(), 0);
  line("a");
  line("b");
  CxClockAdvance(1);
  line("c");
  setenv("TZ", "EST5", 1);
  line("d");
  setenv("TZ", "UTC", 1);
  line("e");
  EXPECT_EQ(bytes(), STAMP + "a\r\n" + STAMP + "b\r\n12-20-98 10:00:01 c\r\n12-20-98 05:00:01 d\r\n" +
                         "12-20-98 10:00:01 e" + M);
}

TEST_F(LogWinTest, ReopenContinuesAtTheMarkerAndLosesNothing) {
  ASSERT_EQ(open(), 0);
  line("first");
  ASSERT_EQ(open(), 0);
  CxClockAdvance(61);
  line("second");
  EXPECT_EQ(bytes(), STAMP + "first\r\n12-20-98 10:01:01 second" + M);
}

TEST_F(LogWinTest, MarkerAtOrAfterTheSearchStartWinsElseTheFirst) {
  const std::string a = STAMP + "aaa", b = "\r\n" + STAMP + "bbb";
  TempDir::put(path, a + M + b + M + "tail");
  const uint32_t size = static_cast<uint32_t>(a.size() + b.size() + 2 * M.size() + 4);
  struct Case {
    int32_t search;
    uint32_t endPos;
  };
  const Case cases[] = {
      {0, static_cast<uint32_t>(a.size())},
      {static_cast<int32_t>(a.size() + 1), static_cast<uint32_t>(a.size() + M.size() + b.size())},
      {static_cast<int32_t>(size - 2), static_cast<uint32_t>(a.size())},
  };
  for (const Case& c : cases) {
    // A limit of the file's size: no rewrite, so the chosen marker shows.
    ASSERT_EQ(open(size, FLAGS7, c.search), 0);
    EXPECT_EQ(w.endPos, c.endPos) << c.search;
    EXPECT_EQ(w.oldestPos, c.endPos + M.size());
  }
}

TEST_F(LogWinTest, FileWithoutMarkerIsContinuedAtItsEnd) {
  TempDir::put(path, "text of another program");
  ASSERT_EQ(open(), 0);
  line("x");
  EXPECT_EQ(bytes(), "text of another program\r\n" + STAMP + "x" + M);
}

TEST_F(LogWinTest, RingFileWrapsAtItsLimitAndReadsInTimeOrder) {
  const uint32_t limit = 600;
  ASSERT_EQ(open(limit), 0);
  std::vector<std::string> written;
  bool wrapped = false;
  for (int i = 0; i < 40; ++i) {
    std::string t = "entry " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 7) * 5, '.');
    line(t);
    written.push_back(t);
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    EXPECT_LE(static_cast<uint32_t>(sb.st_size), limit + 2 + 18 + 40 + M.size());
    if (w.endPos == 0) {
      wrapped = true;
      // The write that reached the limit cut the file and put the marker at 0.
      EXPECT_EQ(bytes().substr(0, M.size()), M);
      EXPECT_EQ(w.oldestPos, M.size());
    }
  }
  EXPECT_TRUE(wrapped);
  std::vector<std::string> got = read_back();
  ASSERT_FALSE(got.empty());
  ASSERT_LE(got.size(), written.size());
  // The reader sees the newest texts, in order, ending with the last one.
  std::vector<std::string> tail(written.end() - static_cast<long>(got.size()), written.end());
  EXPECT_EQ(got, tail);
  EXPECT_GE(got.size(), 5u);
}

TEST_F(LogWinTest, WrappedFileWithoutLimitIsRewrittenInTimeOrder) {
  // Newest text before the marker, older after it: a ring file from a run with a limit.
  const std::string newer = "\r\n" + STAMP + "newer";
  const std::string older = "\r\n" + STAMP + "older";
  TempDir::put(path, newer + M + older);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(w.oldestPos, 0u);
  EXPECT_EQ(bytes(), older + newer + M);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  line("next");
  EXPECT_EQ(bytes(), older + newer + "\r\n" + STAMP + "next" + M);
}

TEST_F(LogWinTest, LongTextWrapsOnScreenAndInFile) {
  ASSERT_EQ(open(), 0);
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  line(text);
  // Screen: 9 + 71, 9 + 71, 9 + 58 on the bottom three rows.
  EXPECT_EQ(row(7), "10:00:00 " + text.substr(0, 71));
  EXPECT_EQ(row(8), "         " + text.substr(71, 71));
  EXPECT_EQ(row(9), "         " + text.substr(142) + std::string(80 - 9 - 58, ' '));
  // File: 18 + 62 per line, the last with the rest.
  EXPECT_EQ(bytes(), STAMP + text.substr(0, 62) + "\r\n" + std::string(18, ' ') + text.substr(62, 62) + "\r\n" +
                         std::string(18, ' ') + text.substr(124, 62) + "\r\n" + std::string(18, ' ') +
                         text.substr(186) + M);
}

TEST_F(LogWinTest, WithoutWrapTheRowIsCutAndTheFileKeepsAll) {
  ASSERT_EQ(open(UINT32_MAX, CXE_LOGWIN_STAMPS | CXE_LOGWIN_LINE_PER_CALL), 0);
  std::string text(100, 'z');
  line(text);
  line("next");
  EXPECT_EQ(row(8), "10:00:00 " + std::string(71, 'z'));
  EXPECT_EQ(row(9).substr(0, 13), "10:00:00 next");
  EXPECT_EQ(bytes(), STAMP + text + "\r\n" + STAMP + "next" + M);
}

TEST_F(LogWinTest, LongestLineFitsTheStore) {
  ASSERT_EQ(open(), 0);
  std::string text(511, 'q');
  line(text);
  line(text);
  std::string b = bytes();
  EXPECT_EQ(std::count(b.begin(), b.end(), 'q'), 1022);
}

TEST_F(LogWinTest, LevelsAndTheNoPaintFlag) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(CxeLogWinLine(&w, "hidden", 1, 2, 2, 0), 0);
  ASSERT_EQ(CxeLogWinLine(&w, "file only", 4, 0, 5, 0), 0);
  ASSERT_EQ(CxeLogWinLine(&w, "screen only", 4, 5, 0, 1), 0);
  EXPECT_EQ(bytes(), STAMP + "file only" + M);
  EXPECT_EQ(row(9).substr(9, 11), "screen only");
  EXPECT_EQ(row(8).substr(0, 9), std::string(9, ' '));
}

// The printers: which write on a formatter failure, which answer what.
TEST_F(LogWinTest, PrintersOnGoodAndRefusedFormats) {
  const char* refused = "%d0%d1%d2%d3%d4%d5%d6%d7%d8%d9%d0";  // a further directive after ten
  ASSERT_EQ(open(), 0);
  std::array<CxeArg, 1> one = {cxe_arg(5)};
  EXPECT_EQ(CxeLogWinPrintf(&w, 0, "printf %d0", 1), 0);
  EXPECT_EQ(CxeLogWinPrintf(&w, 0, refused), CXE_FORMAT_TOO_MANY);  // written all the same
  EXPECT_EQ(CxeLogWinVPrintf(&w, 0, "vprintf %d0", one), 0);
  EXPECT_EQ(CxeLogWinVPrintf(&w, 0, refused, one), CXE_FORMAT_TOO_MANY);
  EXPECT_EQ(CxeLogWinPrintfIf(3, 3, 1, &w, 2, "below both %d0", one), 0);
  EXPECT_EQ(CxeLogWinPrintfIf(3, 1, 1, &w, 2, "if %d0", one), 0);  // shown, not written
  EXPECT_EQ(CxeLogWinPrintfIf(1, 1, 1, &w, 2, refused, one), CXE_FORMAT_TOO_MANY);
  EXPECT_EQ(CxeLogWinPrintfLevel(1, 5, 1, &w, 2, "level %d0", 7), 0);
  EXPECT_EQ(bytes(),
            STAMP + "printf 1\r\n" + STAMP + refused + "\r\n" + STAMP + "vprintf 5\r\n" + STAMP + "level 7" + M);
  EXPECT_EQ(row(9).substr(9, 4), "if 5");
}

class LogWinBrowseTest : public LogWinTest {
 protected:
  void SetUp() override {
    LogWinTest::SetUp();
    ASSERT_EQ(open(), 0);
    for (int i = 0; i < 60; ++i) line("line " + std::to_string(i));
    CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
    ASSERT_EQ(w.browsing, 1);
  }
};

TEST_F(LogWinBrowseTest, EndTopAndTheEdgesOfTheText) {
  EXPECT_EQ(top_line(), STAMP + "line 50");  // the newest ten lines
  CxeLogWinBrowse(&w, CXE_BROWSE_LINE_DOWN);
  EXPECT_EQ(top_line(), STAMP + "line 50");  // at the newest already
  CxeLogWinBrowse(&w, CXE_BROWSE_PAGE_UP);
  EXPECT_EQ(top_line(), STAMP + "line 40");
  CxeLogWinBrowse(&w, CXE_BROWSE_LINE_UP);
  EXPECT_EQ(top_line(), STAMP + "line 39");
  CxeLogWinBrowse(&w, CXE_BROWSE_TOP);
  EXPECT_EQ(top_line(), STAMP + "line 0");
  CxeLogWinBrowse(&w, CXE_BROWSE_LINE_UP);
  EXPECT_EQ(top_line(), STAMP + "line 0");
  CxeLogWinBrowse(&w, CXE_BROWSE_PAGE_DOWN);
  EXPECT_EQ(top_line(), STAMP + "line 10");
  // Lines keep arriving while browsing; leaving repaints the newest rows.
  line("line 60");
  CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
  EXPECT_EQ(w.browsing, 0);
  EXPECT_EQ(row(9).substr(0, 16), "10:00:00 line 60");
}

TEST_F(LogWinBrowseTest, SearchWildcardAndCase) {
  CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
  line("an ERROR here");
  line("an Error there");
  line("a ?rror literal");
  line("no match at all");
  CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
  CxeLogWinBrowse(&w, CXE_BROWSE_TOP);
  EXPECT_EQ(CxeLogWinSearch(&w, 1, "err?r"), 1);
  EXPECT_EQ(top_line(), STAMP + "an ERROR here");
  EXPECT_EQ(CxeLogWinSearch(&w, 1, "err?r"), 1);
  EXPECT_EQ(top_line(), STAMP + "an Error there");
  CxeLogWinBrowse(&w, CXE_BROWSE_TOP);
  EXPECT_EQ(CxeLogWinSearch(&w, 1, "?rror"), 1);
  EXPECT_EQ(top_line(), STAMP + "a ?rror literal");
  EXPECT_EQ(CxeLogWinSearch(&w, 1, "?rror"), 0);
  // Backward: the match before the view's top line.
  EXPECT_EQ(CxeLogWinSearch(&w, 0, "ERR?R"), 1);
  EXPECT_EQ(top_line(), STAMP + "an Error there");
  EXPECT_EQ(CxeLogWinSearch(&w, 0, "nothing like it"), 0);
  EXPECT_EQ(top_line(), STAMP + "an Error there");
}

// Repeated forward searches from the top visit exactly the lines that
// grep -n -i finds (each line once; the top line itself is passed over).
TEST(LogWinSearchGrep, HitsAgreeWithGrep) {
  setenv("TZ", "UTC", 1);
  CxClockSetManual(START);
  TempDir dir;
  std::string path = dir / "1220log.001";
  CxeLogWindow w{};
  ASSERT_EQ(CxeLogWinOpen(&w, 1, 13, 80, 22, path.c_str(), UINT32_MAX, 0, FLAGS7, 0), 0);
  const char* words[] = {"alpha", "Mail", "queue", "MAIL", "beta", "mail-in", "gamma", "ma il", "e-mail"};
  unsigned seed = 7;
  ASSERT_EQ(CxeLogWinLine(&w, "first line without the word", 4, 0, 0, 1), 0);
  for (int i = 0; i < 3000; ++i) {
    seed = seed * 1103515245u + 12345u;
    std::string t = std::to_string(i);
    for (int k = 0; k < 3; ++k) t += std::string(" ") + words[(seed >> (8 + 4 * k)) % 9];
    ASSERT_EQ(CxeLogWinLine(&w, t.c_str(), 4, 0, 0, 1), 0);
    CxClockAdvance(1);
  }
  CxeLogWinBrowse(&w, CXE_BROWSE_TOGGLE);
  CxeLogWinBrowse(&w, CXE_BROWSE_TOP);
  std::vector<uint32_t> tops;
  while (CxeLogWinSearch(&w, 1, "mail") && tops.size() < 4000) tops.push_back(w.viewCopyStart + w.viewTop);
  // A hit's line number: the line feeds before its line, plus one.
  const std::string text = TempDir::get(path);
  std::set<long> hits;
  for (uint32_t at : tops) {
    long n = 1 + std::count(text.begin(), text.begin() + at, '\n');
    EXPECT_TRUE(hits.insert(n).second) << "line " << n << " found twice";
  }
  CxeLogWinClose(&w);
  std::set<long> grep;
  FILE* p = popen(("grep -n -i mail '" + path + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) grep.insert(std::atol(buf));
  pclose(p);
  EXPECT_GT(grep.size(), 1000u);
  EXPECT_EQ(hits, grep);
  CxClockSetReal();
}

}  // namespace
