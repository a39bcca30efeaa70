// The result table (its lookup is a binary search, so order matters), the
// exit status rule of the program, and the tagged arguments of the log.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/args.h"
#include "engine/result.h"

namespace {

TEST(ResultTable, SortedUniqueAndFound) {
  size_t n = 0;
  const CxeResultRow* t = cxe_result_table(&n);
  // A lower bound on the size keeps the two loops below from passing on an empty or cut-down
  // table.
  ASSERT_GT(n, 90u);
  // Strictly less rules out duplicates as well as disorder; with two equal codes the search could
  // return either row.
  for (size_t i = 1; i < n; ++i) EXPECT_LT(t[i - 1].code, t[i].code) << t[i].name;
  // Comparing addresses shows that the lookup returns the table's own row. The code after the
  // loops is in no row and must give null.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(cxe_result_row(t[i].code), &t[i]) << t[i].name;
  EXPECT_EQ(cxe_result_row(0x5802), nullptr);
}

TEST(ResultTable, Texts) {
  struct Case {
    QmRc rc;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {CXE_NO_FILES, "No Files"},
      {CX_NO_FILES, "No Files"},
      {CXE_HOST_LINK_DOWN, "Corvex Link Down"},
      {CXE_OK_NO_FILES, "Ok/No Files"},
      {CX_NO_SYNC_ALLOWED, "No Sync Allowed"},
      {CXE_NO_ACTIVE_DESTINATION, "No Active Destination"},
      {CXE_GENERAL_ERROR, "General Error Code"},
      {CXE_STOP_SIGNAL, "CXE_STOP_SIGNAL"},  // codes without a text show their name
  };
  for (const Case& c : cases) EXPECT_STREQ(cxe_result_text(c.rc), c.text) << std::hex << c.rc;
  // Host library codes fall through to the library's own text.
  EXPECT_STREQ(cxe_result_text(QM_NOT_FOUND), cxenv_code_text(QM_NOT_FOUND));
}

// The status is the low byte, except that a nonzero code whose low byte is 0 gives 1. So 0x5800
// becomes 1, not 0, which the shell would take for success, while 0xFFFF becomes 0xFF.
TEST(ExitStatus, LowByteOrOne) {
  struct Case {
    QmRc rc;
    int status;
  } cases[] = {
      {0, 0}, {CXE_STOP_NORMAL, 0x54}, {CXE_STOP_RESTART, 0x4D}, {0x5800, 1}, {0x0100, 1}, {1, 1}, {0xFFFF, 0xFF},
  };
  for (const Case& c : cases) EXPECT_EQ(cxe_exit_status(c.rc), c.status) << std::hex << c.rc;
}

TEST(TaggedArgs, EachValueKeepsItsKindAndWidth) {
  const uint16_t units[] = {'G', 'W', 0};
  const char block[] = "abc";
  const int16_t minus = -2;
  const uint32_t big = 0xFFFFFFFFu;
  auto a = cxe_args(minus, big, "text", CxeText16{units}, CxePtr{block}, CxeBlock{block, 3});
  static_assert(a.size() == 6);
  EXPECT_EQ(a[0].kind, CxeArgKind::Number);
  EXPECT_TRUE(a[0].isSigned);
  EXPECT_EQ(a[0].num, -2);
  EXPECT_FALSE(a[1].isSigned);
  // Read as a signed 32-bit number these bits would be -1; the wider num field holds 4294967295.
  EXPECT_EQ(a[1].num, 0xFFFFFFFFll) << "an unsigned 32-bit value is not sign-extended";
  EXPECT_EQ(a[2].kind, CxeArgKind::Text);
  EXPECT_STREQ(a[2].text, "text");
  EXPECT_EQ(a[3].kind, CxeArgKind::Text16);
  // This compares pointers, not characters: the argument refers to the caller's array, which must
  // outlive it.
  EXPECT_EQ(a[3].text16, units);
  EXPECT_EQ(a[4].kind, CxeArgKind::Pointer);
  EXPECT_EQ(a[5].kind, CxeArgKind::Block);
  EXPECT_EQ(a[5].length, 3u);
  for (const CxeArg& x : a) EXPECT_EQ(x.traceKind, CXE_TRC_NONE);

  // The wrappers add a trace kind and leave the value or length as it was; the plain arguments
  // above carry CXE_TRC_NONE.
  auto t = cxe_args(cxe_trc(CXE_TRC_RESULT, QmRc{CXE_NO_MORE}), cxe_trc_buffer(block, 3));
  EXPECT_EQ(t[0].traceKind, CXE_TRC_RESULT);
  EXPECT_EQ(t[0].num, CXE_NO_MORE);
  EXPECT_EQ(t[1].traceKind, CXE_TRC_BUFFER);
  EXPECT_EQ(t[1].length, 3u);
  EXPECT_EQ(cxe_args().size(), 0u);
}

}  // namespace
