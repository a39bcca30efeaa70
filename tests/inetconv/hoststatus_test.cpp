// Host status reports about mail from the Internet, in a gateway started on
// a demo host: the host's report is written by `cxhost report` about a host
// message whose inbound correlation the test records, taken from the queue
// as the outbound side takes it, and answered with one notice in "send".
#include "inetconv/hoststatus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/qmf.h"
#include "engine/result.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "started_program.h"
#include "tests/hostmsg/host_fixture.h"

namespace fs = std::filesystem;

namespace {

// The command's output (standard error too) and, when asked, its status.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  const int rc = hostfix::run(cmd + " 2>&1", &out);
  if (status) *status = rc;
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A host message to the Internet and to jsmith and mmuster at PO1 (their
// destinations 2 and 3), taken out of the queue: it stands for a message
// the gateway brought in from the Internet and handed to the host.
struct HandedMessage {
  std::string path, id;
  uint32_t n106 = 0, n109 = 0;
};

class HostStatus : public StartedProgramSuite<HostStatus> {
 protected:
  static void SetUpTestSuite() { start_suite("/tmp/hoststatus-XXXXXX", {}, "", {}); }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    host_ = root_ + "/host";
    agent()->smtpOn = 1;
    for (const fs::path& f : sent()) fs::remove(f);
  }
  void TearDown() override {
    if (ctx()->msg.transportMsg) CxeCloseMsgFile(ctx(), nullptr, 1);
    ctx()->state->config.statusLevel = level_;
  }
  CxeCtx* ctx() { return program_->ctx; }
  AgentRecord* agent() { return program_->agent(); }
  std::string cxhost(const std::string& args, int* status = nullptr) {
    return run(std::string(TOLVANE_BIN_DIR) + "/cxhost -d " + host_ + " " + args, status);
  }
  std::vector<fs::path> sent() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(agent()->homeDirectory) / "send"))
      if (e.path().filename().string()[0] == 's') out.push_back(e.path());
    return out;
  }

  HandedMessage handed(bool correlate) {
    HandedMessage m;
    int status = 0;
    const std::string out = cxhost(
        "send --from jsmith --to bob@example.com --cc PO1/mmuster PO1/jsmith --subject Hi --body Hello", &status);
    EXPECT_EQ(status, 0) << out;
    const std::string queued = out.substr(out.rfind(' ') + 1, out.find_last_not_of("\n") - out.rfind(' '));
    m.path = root_ + "/handed-" + std::to_string(++count_) + ".tm";
    fs::rename(queued, m.path);
    const std::string dump = run(std::string(TOLVANE_BIN_DIR) + "/cxhost dump " + m.path);
    std::smatch s;
    EXPECT_TRUE(std::regex_search(dump, s, std::regex("field 111 type 1: '([^']*)'"))) << dump;
    m.id = s[1];
    EXPECT_TRUE(std::regex_search(dump, s, std::regex("field 106 type 1: (\\d+)")));
    m.n106 = static_cast<uint32_t>(std::stoul(s[1]));
    EXPECT_TRUE(std::regex_search(dump, s, std::regex("field 109 type 1: (\\d+)")));
    m.n109 = static_cast<uint32_t>(std::stoul(s[1]));
    if (correlate) record_inbound(m);
    return m;
  }
  // What the inbound side records when it hands such a message over: two
  // Internet recipients at PO1's first destination, one at its second.
  void record_inbound(const HandedMessage& m) {
    QmfField* rec = nullptr;
    ASSERT_EQ(QmfAddFieldNum(&rec, 106, 1, 0, m.n106, 2), 0);
    ASSERT_EQ(QmfAddFieldNum(&rec, 109, 1, 0, m.n109, 2), 0);
    ASSERT_EQ(QmfAddFieldCopy(&rec, 111, static_cast<uint16_t>(m.id.size() + 1), 1, 0, m.id.c_str()), 0);
    ctx()->msg.message = rec;
    CxeCorrHandle* h = nullptr;
    ASSERT_EQ(CxeCorrInBeg(ctx(), &h), 0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(CxeCorrInAddRecip(ctx(), h, 2, 1, "mm@demo.example", 15), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx(), h, 2, 2, "max@demo.example", 16), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx(), h, 3, 1, "jo@demo.example", 15), 0);
    ASSERT_EQ(CxeCorrInAddFgnMsgId(ctx(), h, "orig.1@ext.test", 15, "alice@ext.test", 14, "Lunch plans", 11), 0);
    ASSERT_EQ(CxeCorrInEnd(ctx(), &h, 1), 0);
    QmfFreeField(ctx()->msg.message);
    ctx()->msg.message = nullptr;
  }
  // Queues the host's report and answers it as the outbound side does: the
  // reader's answer for the taken message and HandleStatusMessage's.
  std::pair<QmRc, QmRc> report(const HandedMessage& m, const std::string& args) {
    int status = 0;
    const std::string out = cxhost("report " + m.path + " " + args, &status);
    EXPECT_EQ(status, 0) << out;
    QmRc opened = CxeOpenMsgFile(ctx());
    if (opened == 0) opened = CxeOpenMsgContent(ctx());
    if (opened) return {opened, 0};
    EXPECT_EQ(ctx()->msg.msgClass, CXE_CLASS_STATUS_OTHER);
    const QmRc rc = HandleStatusMessage(ctx());
    CxeCloseMsgFile(ctx(), nullptr, 1);
    return {0, rc};
  }

  std::string host_;
  uint16_t level_ = 2;
  int count_ = 0;
};

TEST_F(HostStatus, OneNoticeListsTheRecipientsTheReportConcerns) {
  struct Row {
    const char* args;
    std::vector<std::string> lines;
  } rows[] = {
      {"--dest DEMO/PO1 --bits 0x8000000", {"mm@demo.example", "max@demo.example"}},
      {"--user DEMO/PO1/jsmith --bits 0x8000000", {"jo@demo.example"}},
      {"--user DEMO/PO1/mmuster --bits 0x400000", {"mm@demo.example"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const HandedMessage m = handed(true);
    ASSERT_EQ(report(m, r.args), std::make_pair(QmRc{0}, QmRc{0}));
    const auto files = sent();
    ASSERT_EQ(files.size(), 1u);
    const std::string t = slurp(files[0]);
    fs::remove(files[0]);
    EXPECT_EQ(t.substr(0, t.find("DATA\r\n") + 6),
              "ext.test\r\nHELO demo.example\r\nMAIL FROM:<>\r\nRCPT TO:<alice@ext.test>\r\nDATA\r\n");
    EXPECT_NE(t.find("\r\nFrom: Mailer-Daemon@demo.example\r\nTo: alice@ext.test\r\n"), std::string::npos) << t;
    std::string listed;
    for (const std::string& l : r.lines) listed += "\t" + l + "\r\n";
    EXPECT_NE(t.find("\r\n" + listed + "\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\tMessage-Id: <orig.1@ext.test>\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Lunch plans"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 9), ".\r\nQUIT\r\n");
  }
}

TEST_F(HostStatus, NoNoticeWithoutTextCorrelationOrSmtp) {
  struct Row {
    const char* what;
    const char* args;
    bool correlate, smtp;
    uint16_t level;
    std::pair<QmRc, QmRc> answers;
    size_t notices;
  } rows[] = {
      {"bits without a text", "--dest DEMO/PO1 --bits 0x8", true, true, 2, {0, 0}, 0},
      {"a message that did not come from the Internet",
       "--dest DEMO/PO1 --bits 0x8000000",
       false,
       true,
       2,
       {0, CXE_NOT_FOUND},
       0},
      {"SMTP off", "--dest DEMO/PO1 --bits 0x8000000", true, false, 2, {0, 0}, 0},
      {"delivered, held back by status level 2",
       "--dest DEMO/PO1 --bits 0x20",
       true,
       true,
       2,
       {CXE_OK_NO_FILES, 0},
       0},
      {"delivered, passed by status level 4", "--dest DEMO/PO1 --bits 0x20", true, true, 4, {0, 0}, 1},
  };
  level_ = ctx()->state->config.statusLevel;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    agent()->smtpOn = r.smtp;
    ctx()->state->config.statusLevel = r.level;
    const HandedMessage m = handed(r.correlate);
    EXPECT_EQ(report(m, r.args), r.answers);
    EXPECT_EQ(sent().size(), r.notices);
    for (const fs::path& f : sent()) fs::remove(f);
    // Finished in every case: nothing of it stays queued.
    EXPECT_EQ(CxeOpenMsgFile(ctx()), CXE_NO_FILES);
  }
}

}  // namespace
