/*
 * Sends administration tasks through a transport message and a file and reads them back, then
 * feeds damaged packets to the reader. The fixture stacks an admin session on a transport session
 * and closes them in reverse. Tasks are added to a QmasMsg, written into an MtMsg and later read
 * in order through a QmasBody, which rebuilds the pointers inside the task data.
 */
#include "cxenv1a/qmas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"

namespace {

struct Admin : ::testing::Test {
  std::string g;
  MtSession* s = nullptr;
  QmasSession* as = nullptr;
  void SetUp() override {
    char t[] = "/tmp/qmas_test.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    g = t;
    ASSERT_EQ(mkdir((g + "/qmcsout").c_str(), 0755), 0);
    MtSessionParams p{1, 0, g.c_str(), "gw"};
    ASSERT_EQ(mt_SessionOpen(&p, &s), QM_OK);
    ASSERT_EQ(QmasSessionOpen(s, g.c_str(), &as), QM_OK);
  }
  void TearDown() override {
    // Closed before the transport session, because the admin session was opened on top of it.
    ASSERT_EQ(QmasSessionClose(as), QM_OK);
    ASSERT_EQ(mt_SessionClose(s), QM_OK);
    ASSERT_EQ(std::system(("rm -rf " + g).c_str()), 0);
  }
};

TEST_F(Admin, TasksTravelInOrderWithTheirPointerData) {
  long live = cxenv_mem_live_blocks();
  QmasMsg* am = nullptr;
  ASSERT_EQ(QmasMsgCreate(as, &am), QM_OK);
  QmasTextTask t1{7, "POST.OFFICE"};
  // The second text is null on purpose: it must come back as null and not as an empty string.
  QmasText2Task t2{9, "first", nullptr};
  QmfField* stats = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&stats, 5001, 1, 0, 42, 4), QM_OK);
  QmasReportTask t3{0, stats};
  unsigned char raw[3] = {1, 2, 3};
  // The first three tasks hold pointers that have to be rebuilt on reading, the fourth is raw
  // bytes under a number of its own, and the last has no data at all.
  QmasTask tasks[] = {
      {QMAS_TASK_TEXT_A, sizeof t1, 0, nullptr, &t1, {}},
      {QMAS_TASK_TEXT2, sizeof t2, 0, nullptr, &t2, {}},
      {QMAS_TASK_REPORT, sizeof t3, 0, nullptr, &t3, {}},
      {7777, sizeof raw, 0, nullptr, raw, {}},
      {6020, 0, 0, nullptr, nullptr, {}},
  };
  for (const QmasTask& t : tasks) ASSERT_EQ(QmasTaskCreate(am, &t), QM_OK);
  MtMsg m = nullptr;
  ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
  ASSERT_EQ(QmasMsgWrite(am, m), QM_OK);
  // The source message and the report record are gone before anything is read, so what is read can
  // come only from the file.
  ASSERT_EQ(QmasMsgClose(am), QM_OK);
  QmfFreeField(stats);
  std::string path = g + "/a.tm";
  ASSERT_EQ(mt_MsgToFileMsgClose(&m, path.c_str(), 0, 1), QM_OK);

  ASSERT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
  QmasBody* body = nullptr;
  ASSERT_EQ(QmasBodyOpen(as, m, &body), QM_OK);
  QmasTask t{};
  ASSERT_EQ(QmasTaskReadFirst(body, &t), QM_OK);
  EXPECT_EQ(t.number, QMAS_TASK_TEXT_A);
  EXPECT_EQ(static_cast<QmasTextTask*>(t.data)->word, 7);
  EXPECT_STREQ(static_cast<QmasTextTask*>(t.data)->text, "POST.OFFICE");
  ASSERT_EQ(QmasTaskReadNext(body, &t), QM_OK);
  EXPECT_STREQ(static_cast<QmasText2Task*>(t.data)->first, "first");
  EXPECT_EQ(static_cast<QmasText2Task*>(t.data)->second, nullptr);
  ASSERT_EQ(QmasTaskReadNext(body, &t), QM_OK);
  EXPECT_EQ(QmfLocateField(5001, static_cast<QmasReportTask*>(t.data)->record)->value.u, 42u);
  ASSERT_EQ(QmasTaskReadNext(body, &t), QM_OK);
  EXPECT_EQ(t.number, 7777);
  ASSERT_EQ(t.length, 3u);
  EXPECT_EQ(std::memcmp(t.data, raw, 3), 0);
  ASSERT_EQ(QmasTaskReadNext(body, &t), QM_OK);
  EXPECT_EQ(t.number, 6020);
  QmasTask reply{};
  EXPECT_EQ(QmasTaskSendStatus(&t, 2, 0x5820, &reply), QM_TASK_STATUS_REPLY);
  EXPECT_EQ(reply.number, QMAS_TASK_STATUS);
  ASSERT_EQ(reply.length, QMAS_STATUS_SIZE);
  // Little-endian reply to the task read last: 2 in two bytes, 0x5820 in four, then the answered
  // task's number in four, where 0x84 0x17 is 0x1784, which is 6020.
  const unsigned char want[10] = {2, 0, 0x20, 0x58, 0, 0, 0x84, 0x17, 0, 0};
  EXPECT_EQ(std::memcmp(reply.data, want, 10), 0);
  QmasTaskFree(&reply);
  EXPECT_EQ(QmasTaskReadNext(body, &t), QM_MT_NO_MORE);
  ASSERT_EQ(QmasBodyClose(body), QM_OK);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST_F(Admin, OffsetsOutsideTheTaskAreRefused) {
  struct Case {
    const char* what;
    // Bytes 4 to 7 give the data length and the data follows. In the text cases that is a 2-byte
    // word, a 4-byte offset counted from the start of the data, then the text, so 6 is the lowest
    // valid offset: 0xFF lies past the end and 2 lies inside the fixed part.
    std::vector<unsigned char> pkt;
  } cases[] = {
      {"offset past the end", {1, 0, 0x0F, 0x10, 8, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 'a', 0}},
      {"text without end", {1, 0, 0x0F, 0x10, 7, 0, 0, 0, 0, 0, 6, 0, 0, 0, 'a'}},
      {"offset into the fixed part", {1, 0, 0x0F, 0x10, 8, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 0}},
      {"length past the packet", {1, 0, 0x0F, 0x10, 99, 0, 0, 0}},
      {"trailing bytes", {0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MtMsg m = nullptr;
    ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
    ASSERT_EQ(mt_MsgAddBodyPkt(m, c.pkt.data(), c.pkt.size(), QME_BODY_TASKS), QM_OK);
    QmasBody* body = nullptr;
    // Damage is found when the body is opened, before a task is handed out. The transport message
    // stays with the caller, who still closes it.
    EXPECT_EQ(QmasBodyOpen(as, m, &body), QM_MT_BODY_UNREADABLE);
    ASSERT_EQ(mt_MsgClose(m), QM_OK);
  }
}

}  // namespace
