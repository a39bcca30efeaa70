// Trace lines as they reach the log file: nesting by depth, typed argument
// lines, result texts (known, shared by the program's codes, undefined), the
// hex dump's columns, and texts that hold "%".
#include <string>
#include <vector>

#include "engine/result.h"
#include "engine/trace.h"
#include "log_fixture.h"

namespace {

// Checks the trace calls by reading back the log file they write to. The set-up switches tracing
// on, opens the log and remembers how many lines it holds, so lines() returns just what the test
// itself added. The tests then make trace calls on the one shared context, whose traceDepth is
// raised by an enter and lowered by an exit, and compare the resulting text, mostly whole lines.
// The base class has to be set up first, and the log opened before its lines are counted.
class TraceTest : public LogEnv {
 protected:
  void SetUp() override {
    LogEnv::SetUp();
    st->log.fileLogLevel = 0;
    st->log.screenLogLevel = 5;
    st->traceOn = 1;
    ASSERT_EQ(CxeLogOpenLocked(&ctx), 0);
    skip = bare(file(current_name())).size();
  }
  // The trace lines written since the set-up.
  std::vector<std::string> lines() {
    // Reads the file afresh, so it can be called at any point of a test.
    std::vector<std::string> all = bare(file(current_name()));
    return std::vector<std::string>(all.begin() + static_cast<long>(skip), all.end());
  }
  size_t skip = 0;
};

// An enter raises the depth before it writes and an exit lowers it after, so both lines of a pair
// have the same indent: one space at depth 1, two at depth 2. Arguments stand two columns further
// in.
TEST_F(TraceTest, NestingIndentsByDepthUpToTwentyNine) {
  CxeTraceEnter(&ctx, "CXEACCT", "CxeAddAcctDest", cxe_trc(CXE_TRC_U16, 7));
  CxeTraceEnter(&ctx, "CXEACCT", "inner");
  CxeTraceExit(&ctx, "CXEACCT", "inner", cxe_trc(CXE_TRC_RESULT, QmRc{0}));
  // Without a module name the line holds the operation alone, with no colon.
  CxeTraceExit(&ctx, nullptr, "CxeAddAcctDest");
  EXPECT_EQ(ctx.traceDepth, 0);
  // The next enter raises the depth to 30, where the indent falls away and the line starts in the
  // first column.
  ctx.traceDepth = 29;
  CxeTraceEnter(&ctx, "T", "deep", cxe_trc(CXE_TRC_BOOL, 1));
  EXPECT_EQ(ctx.traceDepth, 30);
  CxeTracePoint(&ctx, "T", "point");
  EXPECT_EQ(ctx.traceDepth, 30);
  CxeTraceReset(&ctx);
  EXPECT_EQ(ctx.traceDepth, 0);
  const std::vector<std::string> want = {
      " {CXEACCT:CxeAddAcctDest", "   WUWORD 7", "  {CXEACCT:inner", "  }CXEACCT:inner", "    OK",
      " }CxeAddAcctDest",         "{T:deep",     "  TRUE",           "#T:point",
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(TraceTest, TypedArgumentLines) {
  static const char text[] = "50% done";
  static const uint16_t units[] = {0x0041, 0x3042, 0};
  int value = 0;
  // Values are cut to their type: 0x12345 keeps 0x2345, which is 9029, and 0xFFFF as a signed word
  // is -1. The end item closes the list, so the last number is not written.
  CxeTracePoint(&ctx, "M", "op", cxe_trc(CXE_TRC_TEXT, text), cxe_trc(CXE_TRC_TEXT_OR_NULL, (const char*)nullptr),
                cxe_trc(CXE_TRC_HANDLE, 77u), cxe_trc(CXE_TRC_U16, 0x12345), cxe_trc(CXE_TRC_S16, 0xFFFF),
                cxe_trc(CXE_TRC_U32, 4000000000u), cxe_trc(CXE_TRC_S32, -5), cxe_trc(CXE_TRC_HEX16, 0xABC),
                cxe_trc(CXE_TRC_HEX32, 0x1F), cxe_trc(CXE_TRC_BOOL, 0), cxe_trc(CXE_TRC_INT, -12),
                cxe_trc(CXE_TRC_TEXT16, CxeText16{units}), cxe_trc(CXE_TRC_HANDLE_BUFFER, CxeBlock{nullptr, 4}),
                cxe_arg(99),  // a plain argument is no trace item
                cxe_trc(CXE_TRC_POINTER, CxePtr{&value}), cxe_trc(CXE_TRC_END, 0), cxe_trc(CXE_TRC_U16, 1));
  char pointer[64];
  // The address differs from run to run, so the expected line is built here.
  std::snprintf(pointer, sizeof pointer, "  POINTER %016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&value)));
  const std::vector<std::string> want = {
      "#M:op",
      "  >50% done<",
      "  Bad Handle to String",
      "  HANDLE 77",
      "  WUWORD 9029",
      "  WSWORD -1",
      "  WUDWORD 4000000000",
      "  WSDWORD -5",
      "  HEX WORD 0abc",
      "  HEX DWORD 0000001f",
      "  FALSE",
      "  WINT -12",
      "  41,00 42,30 ",
      "      .     . ",
      "  BUFFER HANDLE DUMP  4 (0x4) bytes",
      "  Bad Handle to Buffer",
      pointer,
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(TraceTest, ResultTexts) {
  struct Case {
    QmRc code;
    const char* text;
  };
  const Case cases[] = {
      {CXE_OUT_OF_MEMORY, "Out Of Memory"},
      {CX_FOREIGN_LINK_DOWN, "Foreign Link Down"},
      {CXE_REBOOT, "*** REBOOT ***"},
      {CX_NO_SYNC_ALLOWED, "No Sync Allowed"},
      {CXE_GENERAL_ERROR, "General Error Code"},
      {CXE_STOP_SIGNAL, "Undefined Return Code: 22610 (X'5852')."},
      {0x1234, "Undefined Return Code: 4660 (X'1234')."},
  };
  for (const Case& c : cases) CxeTracePoint(&ctx, nullptr, "r", cxe_trc(CXE_TRC_RESULT, c.code));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[2 * i + 1], std::string("  ") + cases[i].text);
}

TEST_F(TraceTest, TwentyByteDumpTakesTwoLines) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i < 16 ? 'A' + i : i);
  // A space is shown as itself in the text column, while 0x7F in the next byte becomes a dot.
  bytes[3] = ' ';
  bytes[4] = 0x7F;
  ctx.traceDepth = 2;
  CxeTracePoint(&ctx, "D", "dump", cxe_trc_buffer(bytes, sizeof bytes));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "    BUFFER DUMP  20 (0x14) bytes");
  // Two columns of indent for depth 2, then a row of 64 columns.
  std::string first = "  " + std::string("  0000  41424320 7F464748 494A4B4C 4D4E4F50 ") + " >ABC .FGHIJKLMNOP <";
  EXPECT_EQ(got[2], first);
  // The missing 12 bytes are filled with blanks, three groups of nine columns and the closing one,
  // so the text column stays in line.
  std::string second = "    0010  10111213" + std::string(28, ' ') + " >....             <";
  EXPECT_EQ(got[3], second);
  EXPECT_EQ(got[2].size(), 2u + 64u);
}

TEST_F(TraceTest, NothingWithoutTraceOnAndEmptyDumpWritesNothing) {
  // Tracing is still on here, so it is the length of 0 that keeps the dump silent.
  CxeHexDump(&ctx, "abc", 0);
  CxeTraceOff(&ctx);
  EXPECT_EQ(st->traceOn, 0u);
  CxeTraceEnter(&ctx, "T", "silent");
  CxeTraceExit(&ctx, "T", "silent");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(ctx.traceDepth, 0);
}

TEST_F(TraceTest, LongLinesAreCutToOneLogLine) {
  std::string name(600, 'n');
  CxeTracePoint(&ctx, nullptr, name.c_str());
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 2), "#n");
  // The log line, thread column included, holds at most 511 characters.
  EXPECT_EQ(texts(file(current_name())).back().size(), 511u);
}

TEST_F(TraceTest, ScopeBracketsAnOperationWithItsResult) {
  {
    // The exit line is written when the scope ends, so the inner block must close before the lines
    // are read.
    CxeTraceScope trace(&ctx, "CXEADPAS", "CxeDeferPass");
    // The call notes the code for the exit line and hands it back, which lets it wrap a return
    // value.
    EXPECT_EQ(trace(CXE_NO_MORE), CXE_NO_MORE);
  }
  EXPECT_EQ(ctx.traceDepth, 0);
  st->traceOn = 0;
  { CxeTraceScope quiet(&ctx, "CXEADPAS", "CxeQPassMsg"); }
  const std::vector<std::string> want = {" {CXEADPAS:CxeDeferPass", " }CXEADPAS:CxeDeferPass", "   No More"};
  EXPECT_EQ(lines(), want);
}

}  // namespace
