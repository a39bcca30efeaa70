// The console driver on a VT100 terminal and without one (output captured
// in a file), and the key reader: escape sequences to key codes, pieces of a
// sequence, UTF-8 input, and reading through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/temp_dir.h"
#include "engine/console.h"
#include "engine/keys.h"

namespace {

// Tests here share one driver whose state outlives a test, so each starts with attach() and
// TearDown() points the driver elsewhere. Output goes to a real file and is read back through
// written(), which makes exact byte comparison possible.
class ConDrvTest : public ::testing::Test {
 protected:
  // Can be called more than once in a test: O_TRUNC empties the capture file, so written() shows
  // just what came after the latest call. The -1 means no key input. Scheme 0 is set last, so that
  // a scheme chosen by an earlier case doesn't carry over.
  void attach(int terminal) {
    if (fd >= 0) ::close(fd);
    fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    cxe_con_attach(fd, -1, terminal);
    CxeConSetScheme(0);
  }
  // The driver moves back to descriptor 1 before the file is closed; the other way round it would
  // hold a closed number that a later open could reuse.
  void TearDown() override {
    cxe_con_attach(1, -1, 0);
    if (fd >= 0) ::close(fd);
  }
  std::string written() const { return TempDir::get(out); }
  void put(std::initializer_list<unsigned char> bytes) {
    for (unsigned char b : bytes) CxeConPutChar(b);
    CxeConPutStr("");  // writes what the driver holds
  }
  TempDir dir;
  std::string out = dir / "console";
  int fd = -1;
};

TEST_F(ConDrvTest, CursorMoveByControlBytes) {
  attach(1);
  // The driver takes the column before the row, while the terminal sequence has the row first: 16,
  // 5, 3 becomes ESC [ 3 ; 5 H, which is column 5, row 3.
  put({16, 5, 3});
  EXPECT_EQ(written(), "\x1b[3;5H");
  EXPECT_EQ(CxeConGetCol(), 5);
  EXPECT_EQ(CxeConGetRow(), 3);
  // A prefix turns 16 into a colour change: no move.
  attach(1);
  put({14, 16, 'x'});
  EXPECT_EQ(written().find('H'), std::string::npos);
  EXPECT_NE(written().find(";5m"), std::string::npos);  // blink
  // The character comes last, so the colour sequence was written ahead of the text it applies to.
  EXPECT_EQ(written().back(), 'x');
}

TEST_F(ConDrvTest, ColourBytesBySchemeAndOutOfRangeSchemes) {
  struct Case {
    int32_t scheme;
    unsigned char byte;
    const char* seq;
  };
  // Schemes 8 and -1 are out of range and must give what scheme 0 gives for the same byte: compare
  // 28 under 0 and 8, and 29 under 0 and -1.
  const Case cases[] = {
      {0, 28, "\x1b[0;37;40m"}, {0, 19, "\x1b[0;37;40m"}, {0, 29, "\x1b[0;97;40m"},  {0, 18, "\x1b[0;30;47m"},
      {1, 28, "\x1b[0;97;44m"}, {8, 28, "\x1b[0;37;40m"}, {-1, 29, "\x1b[0;97;40m"}, {4, 18, "\x1b[0;31;47m"},
  };
  for (const Case& c : cases) {
    attach(1);
    // Must follow attach(), which sets scheme 0 itself.
    CxeConSetScheme(c.scheme);
    put({c.byte});
    EXPECT_EQ(written(), c.seq) << "scheme " << c.scheme << " byte " << int(c.byte);
  }
}

TEST_F(ConDrvTest, PlainTextAndClear) {
  attach(1);
  std::string text(600, 'p');
  CxeConPutStr(text.c_str());
  EXPECT_EQ(written(), text);
  // Columns count from 1, so 600 characters leave the cursor at 601: the driver's own count does
  // not wrap at a screen width.
  EXPECT_EQ(CxeConGetCol(), 601);
  attach(1);
  CxeConClear();
  EXPECT_NE(written().find("\x1b[2J"), std::string::npos);
}

TEST_F(ConDrvTest, WriteReplacesControlBytesOfOutsideText) {
  attach(1);
  // Four bytes are control bytes: 0x1b, 0x0e, the carriage return and 0x07. Each becomes one '?',
  // so the length stays the same, and the printable "[2J" remains as harmless text.
  CxeConWrite("a\x1b[2Jb\x0e\rc\x07");
  EXPECT_EQ(written(), "a?[2Jb??c?");
  EXPECT_EQ(written().find('\x1b'), std::string::npos);
}

TEST_F(ConDrvTest, NoTerminalWritesNoEscapeSequences) {
  attach(0);
  put({16, 5, 3, 28, 12, 'a', 10, 'b'});
  CxeConGotoXY(4, 4);
  CxeConWrite("screen row");
  CxeConSetForeground(3);
  cxe_con_line("a log \x1b line");
  // Of all the calls above, cxe_con_line alone reaches the file. It still replaces the escape byte
  // and adds the newline itself.
  EXPECT_EQ(written(), "a log ? line\n");  // screen text is not drawn
  int32_t rows = 0, cols = 0;
  // Without a terminal there is no size to ask for, so the call answers 0 and fills in 25 by 80.
  // Both variables start at 0 to show that the values come from the call.
  EXPECT_EQ(CxeConInit(&rows, &cols), 0);
  EXPECT_EQ(rows, 25);
  EXPECT_EQ(cols, 80);
  EXPECT_EQ(cxe_con_terminal(), 0);
}

TEST(KeyDecode, SequencesToKeyCodes) {
  struct Case {
    const char* bytes;
    uint16_t key;
    size_t used;
  };
  // A key of 0 with a non-zero length is a complete sequence that means no key here, such as ESC [
  // 99 ~, and is skipped whole. ESC x uses one byte and leaves x for the next call; likewise ESC [
  // A x uses three.
  const Case cases[] = {
      {"\x1b[A", CXE_KEY_UP, 3},
      {"\x1b[B", CXE_KEY_DOWN, 3},
      {"\x1bOA", CXE_KEY_UP, 3},
      {"\x1b[D", CXE_KEY_LEFT, 3},
      {"\x1b[H", CXE_KEY_HOME, 3},
      {"\x1b[1~", CXE_KEY_HOME, 4},
      {"\x1b[4~", CXE_KEY_END, 4},
      {"\x1b[5~", CXE_KEY_PGUP, 4},
      {"\x1b[6~", CXE_KEY_PGDN, 4},
      {"\x1b[2~", CXE_KEY_INSERT, 4},
      {"\x1b[3~", CXE_KEY_DELETE, 4},
      {"\x1bOP", CXE_KEY_F1, 3},
      {"\x1b[11~", CXE_KEY_F1, 5},
      {"\x1b[[B", CXE_KEY_F2, 4},
      {"\x1b[15~", CXE_KEY_F5, 5},
      {"\x1b[17~", CXE_KEY_F6, 5},
      {"\x1b[18~", CXE_KEY_F7, 5},
      {"\x1b[20~", CXE_KEY_F9, 5},
      {"\x1b[21~", CXE_KEY_F10, 5},
      {"\x1b[1;2Q", CXE_KEY_SHIFT_F2, 6},
      {"\x1b[12;2~", CXE_KEY_SHIFT_F2, 7},
      {"\x1bO2Q", CXE_KEY_SHIFT_F2, 4},
      {"\x1b[1;5F", CXE_KEY_CTRL_END, 6},
      {"\x1b[99~", 0, 5},
      {"\x1b[1;3A", 0, 6},
      {"\x1bx", CXE_KEY_ESC, 1},
      {"\x7f", CXE_KEY_BACKSPACE, 1},
      {"\r", CXE_KEY_ENTER, 1},
      {"y", 'y', 1},
      {"\x1b[Ax", CXE_KEY_UP, 3},
  };
  for (const Case& c : cases) {
    // 99 is longer than any case, so a decoder that forgot to set the length would be noticed.
    size_t used = 99;
    std::string b(c.bytes);
    uint16_t key = cxe_key_decode(reinterpret_cast<const unsigned char*>(b.data()), b.size(), false, &used);
    // Dropping the first byte keeps a raw ESC out of the failure message. Every case needs at
    // least one byte, since substr(1) throws on an empty string.
    EXPECT_EQ(key, c.key) << "bytes " << b.substr(1);
    EXPECT_EQ(used, c.used) << "bytes " << b.substr(1);
  }
}

TEST(KeyDecode, PiecesOfASequenceWaitUnlessTheInputEnded) {
  const unsigned char esc[] = {27};
  const unsigned char part[] = {27, '[', '1', '5'};
  size_t used = 9;
  // Key 0 with length 0 means "wait for more". A lone ESC could still begin a sequence, so it
  // becomes the Esc key only when the third argument says that the input has ended.
  EXPECT_EQ(cxe_key_decode(esc, 1, false, &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(cxe_key_decode(esc, 1, true, &used), CXE_KEY_ESC);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(cxe_key_decode(part, sizeof part, false, &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(cxe_key_decode(part, sizeof part, true, &used), 0);
  EXPECT_EQ(used, sizeof part);  // dropped, not read as keys
}

TEST(KeyDecode, Utf8InputBecomesTheNativeCharacter) {
  const std::string e_acute = "\xc3\xa9";
  size_t used = 0;
  uint16_t key =
      cxe_key_decode(reinterpret_cast<const unsigned char*>(e_acute.data()), e_acute.size(), false, &used);
  EXPECT_EQ(used, 2u);
  ASSERT_NE(key, 0);
  // The key is one byte of the native character set. The test doesn't fix which byte, but converts
  // it back to UTF-8 and compares, so it isn't tied to one code page.
  ASSERT_LT(key, 256);
  std::string shown;
  char native = static_cast<char>(key);
  (void)CxConsoleFromNative(std::string_view(&native, 1), false, &shown);
  EXPECT_EQ(shown, e_acute);
  // Half a character waits for the rest.
  EXPECT_EQ(cxe_key_decode(reinterpret_cast<const unsigned char*>(e_acute.data()), 1, false, &used), 0);
  EXPECT_EQ(used, 0u);
}

TEST(KeyRead, KeysThroughAPipeAndNothingWithoutInput) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  cxe_con_attach(1, p[0], 0);
  // The write end is open and the pipe empty, where a plain blocking read would hang; the reader
  // must answer 0 at once.
  EXPECT_EQ(CxeReadKey(), 0);
  // Seven bytes: three for the Down key, one for x, and three that begin another sequence. The
  // reader has to keep the unfinished ESC [ 1 between calls until "5~" completes it as ESC [ 15 ~,
  // the F5 key.
  ASSERT_EQ(::write(p[1], "\x1b[Bx\x1b[1", 7), 7);
  EXPECT_EQ(CxeReadKey(), CXE_KEY_DOWN);
  EXPECT_EQ(CxeReadKey(), 'x');
  // The rest of a sequence arriving later still makes one key.
  ASSERT_EQ(::write(p[1], "5~", 2), 2);
  EXPECT_EQ(CxeReadKey(), CXE_KEY_F5);
  EXPECT_EQ(CxeReadKey(), 0);
  // Detaching the input comes before closing the pipe, and also shows that a read with no input
  // descriptor gives 0.
  cxe_con_attach(1, -1, 0);
  EXPECT_EQ(CxeReadKey(), 0);
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
