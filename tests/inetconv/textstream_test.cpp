// The output stream: kept in memory while it never overflows, opened once at
// the first flush, a failing open kept as the stream's error.
#include "inetconv/textstream.h"

#include <gtest/gtest.h>

#include <string>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/temp_dir.h"  // tests/cxenv1a

namespace {

// Stands in for the code that opens the output file late. With answer 0 the open goes through to
// path; any other answer comes back before a file is touched.
struct OpenProbe {
  int calls = 0;
  QmRc answer = 0;
  std::string path;
};

// The stream gets this callback with &probe as its context, and target is the QmioFile that the
// stream was set up with. The call is counted before the answer is looked at, so a refused open
// counts too, which lets a test tell one failed try from several.
QmRc probe_open(void* context, void* target) {
  auto* p = static_cast<OpenProbe*>(context);
  ++p->calls;
  if (p->answer) return p->answer;
  return QmioOpen(p->path.c_str(), 0x20E, static_cast<QmioFile*>(target));
}

// Reads in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string file_bytes(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

// Each byte depends on its position, so a lost, doubled or swapped piece shows in a comparison
// unless it shifts the text by a multiple of 26. The last byte of pattern(100) is at index 99, and
// 99 % 26 = 21 gives 'v'.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class OutputStreamTest : public ::testing::Test {
 protected:
  TempDir dir;
  QmioFile file{};
  OpenProbe probe;
  // Counted while the fixture is built, before the test body runs. A block that a test or the
  // stream doesn't give back therefore fails the comparison in TearDown, and the tests need no
  // leak check of their own.
  long blocks = cxenv_mem_live_blocks();

  void SetUp() override { probe.path = dir.path() + "/out"; }
  // Some tests close the file themselves and others never open it, so the open flag decides
  // whether there is anything to close.
  void TearDown() override {
    if (file.open) (void)QmioClose(&file);
    EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
  }
  // Feeds the stream in pieces of at most 1000 bytes, so an overflow comes up in the middle of a
  // run of small writes. 9000 bytes make nine calls and 100 bytes make one; an empty text makes
  // none.
  void write(OutputStream* s, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 1000)
      OutputStreamWrite(s, bytes.data() + at, static_cast<uint32_t>(std::min<size_t>(1000, bytes.size() - at)));
  }
};

TEST_F(OutputStreamTest, NeverOverflowedOutputComesBackAsABlock) {
  OutputStream s;
  ASSERT_EQ(OutputStreamInit(&s, &file, probe_open, &probe, nullptr), 0);
  write(&s, pattern(100));
  EXPECT_EQ(s.lastByte, static_cast<unsigned char>(pattern(100).back()));
  char* block = nullptr;
  // Starts with a wrong value so that the check below proves that Finish set it.
  uint32_t length = 7;
  OutputStreamFinish(&s, &block, &length);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(probe.calls, 0);
  EXPECT_EQ(length, 100u);
  // One byte more than the length, for the closing zero that the std::string made from block
  // relies on. The caller owns the block and must free it.
  EXPECT_EQ(_QmmmSize(block), 101u);
  EXPECT_EQ(std::string(block), pattern(100));
  _QmmmFree(block);
  EXPECT_EQ(s.buffer, nullptr);
}

TEST_F(OutputStreamTest, OverflowOpensOnceAndFinishReturnsNoBlock) {
  OutputStream s;
  ASSERT_EQ(OutputStreamInit(&s, &file, probe_open, &probe, nullptr), 0);
  write(&s, pattern(9000));
  // Checked before Finish, so the open must have happened during the writes. The same check after
  // Finish shows that the last flush uses the open file.
  EXPECT_EQ(probe.calls, 1);
  // A pointer that is not null, never followed: Finish has to overwrite it with null to say that
  // the output went to the file.
  char* block = reinterpret_cast<char*>(1);
  uint32_t length = 7;
  OutputStreamFinish(&s, &block, &length);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(s.error, 0);
  // Finish leaves the file open, and closing it is up to the caller. It is closed here before the
  // bytes are read back through another handle.
  ASSERT_EQ(QmioClose(&file), 0);
  EXPECT_EQ(file_bytes(probe.path), pattern(9000));
}

TEST_F(OutputStreamTest, AFailingOpenStaysTheErrorAndNothingIsWritten) {
  OutputStream s;
  probe.answer = 0x8209;
  ASSERT_EQ(OutputStreamInit(&s, &file, probe_open, &probe, nullptr), 0);
  // Twenty writes of 1000 bytes. The writes after the failed open must neither try it again nor
  // replace its error.
  write(&s, pattern(20000));
  EXPECT_EQ(s.error, 0x8209);
  EXPECT_EQ(probe.calls, 1);
  // An explicit flush on a stream that already has an error makes no second try either.
  OutputStreamFlush(&s);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(s.error, 0x8209);
  char* block = nullptr;
  // The length pointer may be null. No block comes back to be freed, so the count in TearDown also
  // shows that the stream released its own buffer.
  OutputStreamFinish(&s, &block, nullptr);
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(file.open);
}

TEST_F(OutputStreamTest, AnOpenFileTargetGetsEveryByteAtTheBufferBounds) {
  // Writes of 8192 bytes each, and writes that end exactly at the buffer size.
  ASSERT_EQ(QmioOpen(probe.path.c_str(), 0x20E, &file), 0);
  OutputStream s;
  // Without a callback the stream has to write to the file that is already open.
  ASSERT_EQ(OutputStreamInit(&s, &file, nullptr, nullptr, nullptr), 0);
  const std::string big = pattern(8192);
  OutputStreamWrite(&s, big.data(), 8192);
  OutputStreamWrite(&s, big.data(), 8192);
  // The last three writes add up to one more round of 8192: 4096 + 4095 = 8191 leaves room for a
  // single byte, and the final write fills it. Each write starts again at the front of big, hence
  // the prefixes in the expected text.
  OutputStreamWrite(&s, big.data(), 4096);
  OutputStreamWrite(&s, big.data(), 4095);
  OutputStreamWrite(&s, big.data(), 1);
  char* block = nullptr;
  uint32_t length = 9;
  OutputStreamFinish(&s, &block, &length);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(QmioClose(&file), 0);
  EXPECT_EQ(file_bytes(probe.path), big + big + big.substr(0, 4096) + big.substr(0, 4095) + big.substr(0, 1));
}

TEST(LineReaderSeek, MemoryModeSeeksWithinTheTextAndKeepsTheCount) {
  char text[] = "one\r\ntwo\nthree";
  LineReader r;
  // A null file selects the memory text. Its 14 bytes are 5 for "one" with CR LF, 4 for "two" with
  // LF and 5 for "three".
  ASSERT_EQ(LineReaderInit(&r, nullptr, text, 14), 0);
  ASSERT_EQ(LineReaderFill(&r), 0);
  (void)LineReaderNextLine(&r);
  (void)LineReaderNextLine(&r);
  EXPECT_EQ(r.lineCount, 2);
  // Offset 5 is the 't' of "two". Going back doesn't lower lineCount, which still says 2.
  ASSERT_EQ(LineReaderSeek(&r, 5), 0);
  EXPECT_EQ(r.lineCount, 2);
  EXPECT_EQ(std::string(r.buffer + r.readPos, 3), "two");
  // Offset 15 is past the 14 bytes, so the seek is refused.
  EXPECT_EQ(LineReaderSeek(&r, 15), 0x8200);
  LineReaderFree(&r);
}

TEST(LineReaderSeek, FileModeReadsAgainFromTheOffset) {
  TempDir dir;
  const std::string path = dir.path() + "/in";
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + "\r\n";
  ASSERT_EQ(cxenv_file_create_new(path.c_str(), data.data(), data.size()), 0);
  QmioFile file{};
  ASSERT_EQ(QmioOpen(path.c_str(), 0x001, &file), 0);
  LineReader r;
  ASSERT_EQ(LineReaderInit(&r, &file, nullptr, 0), 0);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(LineReaderFill(&r), 0);
    (void)LineReaderNextLine(&r);
  }
  // The first ten lines take 8 bytes each, so this is offset 80, far behind the position that 1500
  // lines lead to.
  const size_t at = data.find("line 10\r\n");
  ASSERT_EQ(LineReaderSeek(&r, static_cast<int32_t>(at)), 0);
  EXPECT_EQ(r.fileOffset, static_cast<int32_t>(at));
  // Taken before LineReaderNextLine moves readPos on. The call returns the end of the line without
  // its CR LF, so start and end enclose just the text.
  const char* start = r.buffer + r.readPos;
  const char* end = LineReaderNextLine(&r);
  EXPECT_EQ(std::string(start, end), "line 10");
  LineReaderFree(&r);
  (void)QmioClose(&file);  // read only
}

// A seek inside the buffered bytes reuses them; the reader must then hand
// out exactly what one that reads the file again from the offset hands out:
// the same buffer, the same end-of-data word, the same lines and pieces.
TEST(LineReaderSeek, InsideTheBufferItReadsAsAFreshSeek) {
  TempDir dir;
  struct Row {
    size_t size;    // bytes of the file
    int linesRead;  // lines passed before the seek
    int backBy;  // the seek goes this many bytes before the read position (-1: to the buffer's start, -2: one read
                 // before the end of the file)
  };
  // The rows with more lines than their file holds, such as 60 lines in 3000 bytes, run on past
  // the last line, so they seek from the end of the data.
  const Row
      rows[] = {{3000, 20, 100},  {3000, 60, 0},   {4700, 30, 400},    {4700, 5, 50},
                {9000, 80, 300},  {9000, 200, 10}, {4096 + 90, 1, 90}, {9000, 95, -1},
                {20000, 150, -1}, {8096, 60, -2},  {20000, 400, 4000}};  // the last one lands before the buffer
  for (const Row& row : rows) {
    std::string data;
    // Lines of varied length, some longer than the unread tail.
    for (int i = 0; data.size() < row.size; ++i)
      data += std::string(i % 17 == 0 ? 700 : 40 + i % 9, 'a' + i % 26) + "\r\n";
    // The loop stops at or above the wanted size, so this only cuts. The last line may then end
    // without its CR LF.
    data.resize(row.size);
    const std::string path = dir.path() + "/in" + std::to_string(&row - rows);
    ASSERT_EQ(cxenv_file_create_new(path.c_str(), data.data(), data.size()), 0);
    QmioFile f1{}, f2{};
    ASSERT_EQ(QmioOpen(path.c_str(), 0x001, &f1), 0);
    ASSERT_EQ(QmioOpen(path.c_str(), 0x001, &f2), 0);
    LineReader a, b;
    ASSERT_EQ(LineReaderInit(&a, &f1, nullptr, 0), 0);
    ASSERT_EQ(LineReaderInit(&b, &f2, nullptr, 0), 0);
    for (int i = 0; i < row.linesRead; ++i) {
      ASSERT_EQ(LineReaderFill(&a), 0);
      (void)LineReaderNextLine(&a);
    }
    // fileOffset is where the buffer starts in the file and readPos is the place within the
    // buffer, so their sum is the reader's position in the file.
    int32_t at = a.fileOffset + static_cast<int32_t>(a.readPos) - row.backBy;
    if (row.backBy == -1) at = a.fileOffset;
    if (row.backBy == -2) at = static_cast<int32_t>(row.size - LINE_READER_READ);
    ASSERT_EQ(LineReaderSeek(&a, at), 0);
    ASSERT_EQ(LineReaderSeek(&b, at), 0);  // b's buffer is empty: read again
    // A seek keeps the count, and b has read no lines yet. Without this the counts compared in the
    // loop would differ from the start.
    b.lineCount = a.lineCount;
    EXPECT_EQ(a.fileOffset, b.fileOffset) << row.size;
    EXPECT_EQ(a.moreData, b.moreData) << row.size;
    ASSERT_EQ(std::string(a.buffer, a.length), std::string(b.buffer, b.length)) << row.size;
    for (;;) {
      ASSERT_EQ(LineReaderFill(&a), 0);
      ASSERT_EQ(LineReaderFill(&b), 0);
      // The end needs both: no more data to come and nothing unread in the buffer. It is tested
      // after Fill, which may still bring in more.
      const bool a_end = !a.moreData && a.readPos >= a.length, b_end = !b.moreData && b.readPos >= b.length;
      ASSERT_EQ(a_end, b_end) << row.size;
      if (a_end) break;
      const char* sa = a.buffer + a.readPos;
      const char* sb = b.buffer + b.readPos;
      const char* ea = LineReaderNextLine(&a);
      const char* eb = LineReaderNextLine(&b);
      ASSERT_EQ(std::string(sa, ea), std::string(sb, eb)) << row.size;
      ASSERT_EQ(a.lineCount, b.lineCount) << row.size;
    }
    LineReaderFree(&a);
    LineReaderFree(&b);
    (void)QmioClose(&f1);  // read only
    (void)QmioClose(&f2);  // read only
  }
}

}  // namespace
