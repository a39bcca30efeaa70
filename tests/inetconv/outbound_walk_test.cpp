// The outbound conversion of one taken host message in process, with message
// fields no host user can set through `cxhost send`: the item type, the item
// class and the rule-generated marks. Each message is sent by cxhost, taken
// as the current message, given its fields and converted; the send files are
// read back line by line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/qmf.h"
#include "demo_host.h"
#include "hostmsg/msgfile.h"
#include "inetconv/outbound.h"
#include "started_program.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

class OutboundWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DemoHost host;
    ASSERT_TRUE(make_demo_host("/tmp/outbound-walk-XXXXXX", &host));
    root_ = host.root;
    send_ = host.gateway + "/send";
    program_ = new StartedProgram;
    ASSERT_EQ(program_->start(host.gateway, {"/smtp", "/mime"}), 0);
  }
  static void TearDownTestSuite() {
    delete program_;
    (void)std::system(("rm -rf " + root_).c_str());  // this test's own folder
  }
  CxeCtx* ctx() { return program_->ctx; }

  // A message to two Internet recipients at two hosts, taken as the current
  // message with the given numeric fields set, then converted: the result
  // and the texts of the send files in name order.
  QmRc convert(const std::vector<std::pair<uint16_t, uint32_t>>& fields, std::vector<std::string>* files) {
    for (const auto& e : fs::directory_iterator(send_)) fs::remove(e.path());
    const std::string cmd = std::string(TOLVANE_BIN_DIR) + "/cxhost -d " + root_ +
                            "/host send --from jsmith --to bob@one.example dave@two.example --subject Away "
                            "--body 'I am away.' > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(CxeOpenMsgFile(ctx()), 0);
    EXPECT_EQ(CxeOpenMsgContent(ctx()), 0);
    for (const auto& [id, value] : fields) {
      if (QmfField* f = QmfLocateField(id, ctx()->msg.message))
        f->value.u = value;  // cxhost wrote the class already
      else
        EXPECT_EQ(QmfAddFieldNum(&ctx()->msg.message, id, 1, 0, value, 4), 0);
    }
    const QmRc rc = CxConvFromQmm(ctx());
    CxeCloseMsgFile(ctx(), nullptr, 1);
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(send_)) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    files->clear();
    for (const fs::path& p : names) files->push_back(slurp(p));
    return rc;
  }

  static std::string root_, send_;
  static StartedProgram* program_;
};

std::string OutboundWalk::root_, OutboundWalk::send_;
StartedProgram* OutboundWalk::program_ = nullptr;

TEST_F(OutboundWalk, ItemTypeAndClassDecideWhetherAnythingIsSent) {
  const struct {
    const char* label;
    std::vector<std::pair<uint16_t, uint32_t>> fields;
    size_t files;
  } rows[] = {
      {"plain mail", {}, 2},
      {"item type 3 is mail", {{42000, 3}}, 2},
      {"item type 77 is mail", {{42000, 77}}, 2},
      {"item type 5 is dropped", {{42000, 5}}, 0},
      {"class 8 (appointment) goes out", {{76, 8}}, 2},
      {"class 3 is no class a recipient can read", {{76, 3}}, 0},
  };
  for (const auto& r : rows) {
    std::vector<std::string> files;
    EXPECT_EQ(convert(r.fields, &files), 0) << r.label;
    EXPECT_EQ(files.size(), r.files) << r.label;
  }
}

TEST_F(OutboundWalk, RuleGeneratedMessagesAnswerToThePostmaster) {
  const struct {
    const char* label;
    std::vector<std::pair<uint16_t, uint32_t>> fields;
    std::string mail;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {"a user's own message",
       {},
       "MAIL FROM:<jsmith@demo.example>\r\n",
       {"From: Jo Smith <jsmith@demo.example>\r\n"},
       {"Sender:", "Errors-To:", "Return-path:"}},
      {"made by a rule",
       {{32, 1}},
       "MAIL FROM:<Postmaster@demo.example>\r\n",
       {"Sender: Postmaster@demo.example\r\n", "Reply-To: jsmith@demo.example\r\n",
        "Errors-To: Postmaster@demo.example\r\n"},
       {"Return-path:"}},
      {"a rule's notice of kind 4", {{32, 1}, {87, 4}}, "MAIL FROM:<>\r\n", {"DATA\r\nReturn-path: <>\r\n"}, {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> files;
    ASSERT_EQ(convert(r.fields, &files), 0) << r.label;
    ASSERT_EQ(files.size(), 2u) << r.label;
    for (const std::string& f : files) {
      EXPECT_NE(f.find("HELO demo.example\r\n" + r.mail), std::string::npos) << r.label << "\n" << f;
      for (const std::string& p : r.present) EXPECT_NE(f.find(p), std::string::npos) << r.label << "\n" << f;
      for (const std::string& a : r.absent) EXPECT_EQ(f.find(a), std::string::npos) << r.label << "\n" << f;
    }
  }
}

}  // namespace
