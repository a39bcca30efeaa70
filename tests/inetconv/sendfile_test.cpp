// Send files in process on a home of the test's own: names under the manual
// clock, the counter past 99 and past a whole second's names, identities
// already in the spool, clashes at completion, discarding, rendering into
// memory and the work directory, statistics, the two-step completion and
// failing renames.
#include "inetconv/sendfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/stats.h"
#include "inetconv/agent.h"
#include "inetconv/textstream.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

// Takes send files through their whole life in a fresh home, with the clock fixed so that names
// can be predicted. A file is written under a name starting with "x", made of the low seven hex
// digits of the clock and a counter, and completion renames it to the same name with "s". Creating
// it puts nothing on disk; the first flush does, and later errors come out of CloseSendFile. The
// fixture resets clock, counter and injected failures around each test, and write_file produces
// one complete message for the tests that need no control over single steps.
constexpr int64_t CLOCK = 0x12345678;

// Binary mode keeps CRLF as written. A file that cannot be opened reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.ready);
    home_ = program_.new_home("sendfile", {"send", "result", "defer", "work"});
    ASSERT_FALSE(home_.empty());
    workDir_ = (home_ / "work").string();
    // The state only borrows this pointer, so workDir_ must not change during a test, and TearDown
    // clears the pointer before the string is destroyed.
    program_.ctx->state->paths.workDir = workDir_.data();
    CxClockSetManual(CLOCK);
    // Makes the first name of each test end in ".001", whatever ran before.
    send_file_counter_reset();
  }
  // Undoes these settings here because a failed assertion may leave a test before its own resets.
  // The injected failures go first, so the remaining steps run without them.
  void TearDown() override {
    cxenv_fail_set(nullptr);
    CxClockSetReal();
    agent_thread(program_.ctx)->mailbox.session = nullptr;
    program_.ctx->state->paths.workDir = nullptr;
    program_.drop_home();
  }

  CxeCtx* ctx() { return program_.ctx; }

  // One whole file with the given text; answers CloseSendFile's result and
  // the file's name as created.
  QmRc write_file(const std::string& body, int keep, std::string* name_r = nullptr, char** memory_r = nullptr) {
    SendFileHandle h;
    OutputStream s;
    EXPECT_EQ(CreateSendFile(ctx(), &h, &s), 0);
    SendFileWriteHost(&s, "mx.example");
    // A short text stays in the buffer until closing, so without this flush a discarded file would
    // never have been on disk.
    if (keep == SEND_FILE_DISCARD) OutputStreamFlush(&s);  // a file to discard
    SendFileWriteHelo(&s, "demo.example");
    SendFileWriteMail(&s, "a@demo.example");
    SendFileWriteRcpt(&s, "b@mx.example");
    SendFileWriteData(&s);
    SendFileWriteText(&s, body.data(), static_cast<uint32_t>(body.size()));
    SendFileWriteEnd(&s);
    // The stream's error is not looked at here; a failure while writing comes back as the result
    // of the close.
    const QmRc rc = CloseSendFile(ctx(), &h, &s, memory_r, nullptr, keep);
    if (name_r) *name_r = h.name;
    // Keeps the size for the test after the local handle is gone.
    last_ = h;
    return rc;
  }

  std::vector<std::string> names(const char* sub) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ / sub)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  ProgramState program_;
  fs::path home_;
  std::string workDir_;
  SendFileHandle last_{};
};

TEST_F(SendFileTest, TheNameIsTheClockAndTheCounterWhileWrittenAndWhenComplete) {
  SendFileHandle h;
  OutputStream s;
  ASSERT_EQ(CreateSendFile(ctx(), &h, &s), 0);
  EXPECT_TRUE(names("send").empty());  // nothing on disk before the first flush
  SendFileWriteHost(&s, "mx.example");
  OutputStreamFlush(&s);
  EXPECT_EQ(names("send"), std::vector<std::string>{"x2345678.001"});
  char identity[13];
  SendFileFinalName(&h, identity);
  EXPECT_STREQ(identity, "s2345678.001");
  SendFileWriteHelo(&s, "demo.example");
  SendFileWriteMail(&s, "");
  SendFileWriteRcpt(&s, "b@mx.example");
  SendFileWriteData(&s);
  // Only a dot at the start of a line is doubled: ".a dot" becomes "..a dot" and "mid . dot"
  // stays. The last line has no end, so a CRLF is added before the closing dot.
  const std::string text = "Subject: x\r\n\r\n.a dot\r\nmid . dot\r\n..two\r\nno end";
  SendFileWriteText(&s, text.data(), static_cast<uint32_t>(text.size()));
  SendFileWriteEnd(&s);
  CxeAcctDest acct{};
  ASSERT_EQ(CloseSendFile(ctx(), &h, &s, nullptr, &acct, SEND_FILE_COMPLETE), 0);
  EXPECT_EQ(names("send"), std::vector<std::string>{"s2345678.001"});
  const std::string want =
      "mx.example\r\nHELO demo.example\r\nMAIL FROM:<>\r\nRCPT TO:<b@mx.example>\r\nDATA\r\n"
      "Subject: x\r\n\r\n..a dot\r\nmid . dot\r\n...two\r\nno end\r\n.\r\nQUIT\r\n";
  EXPECT_EQ(slurp(home_ / "send" / "s2345678.001"), want);
  EXPECT_EQ(acct.firstNumber, static_cast<int32_t>(want.size()));
}

TEST_F(SendFileTest, TheCounterRunsPast99AndPastASecondsNamesWithoutWaiting) {
  // The cycle of counter characters: the plain digits first, then the rest.
  const struct {
    uint32_t position;
    const char* chars;
  } rows[] = {{0, "01"},   {8, "09"},   {98, "99"},  {99, "00"},  {100, "0a"}, {125, "0z"},
              {126, "1a"}, {359, "9z"}, {360, "a0"}, {395, "az"}, {1295, "zz"}};
  // Positions 0 to 99 are two digits, starting at "01" with "00" last. The next 260 are a digit
  // and a letter, so 126 gives "1a" (100 plus 26), and from 360 a letter comes first. That makes
  // 100 + 260 + 936 = 1296 pairs.
  for (const auto& r : rows) {
    char c[2];
    send_file_counter_chars(r.position, c);
    EXPECT_EQ(std::string(c, 2), r.chars) << r.position;
  }
  std::set<std::string> seen;
  // The set drops duplicates, so its size equals the count only if no pair repeats within the
  // cycle.
  for (uint32_t i = 0; i < SEND_FILE_NAMES_PER_SECOND; ++i) {
    char c[2];
    send_file_counter_chars(i, c);
    seen.insert(std::string(c, 2));
  }
  EXPECT_EQ(seen.size(), SEND_FILE_NAMES_PER_SECOND);

  std::vector<std::string> got;
  // One file more than the cycle of 1296, to show the carry into the next second. Each file is
  // discarded, so the names differ because of the counter and not because older files are in the
  // way.
  for (int i = 0; i < 1297; ++i) {
    std::string name;
    ASSERT_EQ(write_file("x\r\n", SEND_FILE_DISCARD, &name), 0);
    got.push_back(name);
  }
  EXPECT_EQ(got[98], "x2345678.099");
  EXPECT_EQ(got[99], "x2345678.000");
  EXPECT_EQ(got[100], "x2345678.00a");
  EXPECT_EQ(got[1295], "x2345678.0zz");  // the whole cycle, all in the clock's second
  EXPECT_EQ(got[1296], "x2345679.001");  // the next second's digits, the clock unmoved
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  EXPECT_TRUE(names("send").empty());
}

TEST_F(SendFileTest, AnIdentityAlreadyInTheSpoolIsPassedOver) {
  // The two files hold counters 001 and 002 in different directories, and neither is in "send".
  // The new file must therefore get 003.
  std::ofstream(home_ / "result" / "s2345678.001") << "r";
  std::ofstream(home_ / "defer" / "s2345678.002") << "d";
  std::string name;
  ASSERT_EQ(write_file("x\r\n", SEND_FILE_COMPLETE, &name), 0);
  EXPECT_EQ(name, "x2345678.003");
  EXPECT_EQ(names("send"), std::vector<std::string>{"s2345678.003"});
}

TEST_F(SendFileTest, AClashAtCompletionTakesNineAndKeepsTheOtherFile) {
  SendFileHandle h;
  OutputStream s;
  ASSERT_EQ(CreateSendFile(ctx(), &h, &s), 0);
  SendFileWriteHost(&s, "mx.example");
  // The flush claims "x2345678.001" before the peer's file appears. In the other order the
  // identity would be passed over at creation and no clash would arise.
  OutputStreamFlush(&s);
  const std::string peer = "a peer's complete file\r\n";
  std::ofstream(home_ / "send" / "s2345678.001", std::ios::binary) << peer;  // as a peer process would
  SendFileWriteEnd(&s);
  ASSERT_EQ(CloseSendFile(ctx(), &h, &s, nullptr, nullptr, SEND_FILE_COMPLETE), 0);
  char identity[13];
  SendFileFinalName(&h, identity);
  // The identity worked out from the handle is still the one first planned, although the file
  // itself now lies under "s2345678.901", with the first counter character changed to 9.
  EXPECT_STREQ(identity, "s2345678.001");
  EXPECT_EQ(names("send"), (std::vector<std::string>{"s2345678.001", "s2345678.901"}));
  EXPECT_EQ(slurp(home_ / "send" / "s2345678.001"), peer);
  EXPECT_EQ(slurp(home_ / "send" / "s2345678.901"), "mx.example\r\n.\r\nQUIT\r\n");
}

TEST_F(SendFileTest, DiscardingAfterTheFirstFlushLeavesNoFile) {
  SendFileHandle h;
  OutputStream s;
  ASSERT_EQ(CreateSendFile(ctx(), &h, &s), 0);
  // Large enough to overflow the stream's buffer, so the file reaches the disk without an explicit
  // flush, as the check before the close confirms.
  const std::string big(20000, 'a');
  SendFileWriteText(&s, big.data(), static_cast<uint32_t>(big.size()));
  ASSERT_EQ(names("send").size(), 1u);
  EXPECT_EQ(CloseSendFile(ctx(), &h, &s, nullptr, nullptr, SEND_FILE_DISCARD), 0);
  EXPECT_TRUE(names("send").empty());
}

TEST_F(SendFileTest, RenderingStaysInMemoryOrInTheWorkDirectoryAndCountsNoBytes) {
  CxeCountView before{}, after{};
  cxe_count_read(ctx(), &before);
  // The fixture's address is no real session; it is there to make the pointer non-null.
  agent_thread(ctx())->mailbox.session = this;  // the thread serves a mailbox client
  char* memory = nullptr;
  ASSERT_EQ(write_file("short\r\n", SEND_FILE_COMPLETE, nullptr, &memory), 0);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(std::string(memory), std::string("mx.example\r\nHELO demo.example\r\nMAIL FROM:<a@demo.example>\r\n"
                                             "RCPT TO:<b@mx.example>\r\nDATA\r\nshort\r\n.\r\nQUIT\r\n"));
  // The size leaves out the terminator that follows the text in memory.
  EXPECT_EQ(last_.size + 1, std::strlen(memory) + 1);
  // The rendered text belongs to the caller. The pointer keeps its old value after this, so the
  // null check further down shows that the next close clears it.
  _QmmmFree(memory);
  EXPECT_TRUE(names("work").empty());

  // Too long to be handed back in memory, so the result is a file in the work directory, which
  // keeps its "x" name.
  const std::string big(9000, 'b');
  std::string name;
  ASSERT_EQ(write_file(big, SEND_FILE_COMPLETE, &name, &memory), 0);
  EXPECT_EQ(memory, nullptr);
  EXPECT_EQ(names("work"), std::vector<std::string>{name});
  EXPECT_EQ(name[0], 'x');
  EXPECT_TRUE(names("send").empty());
  cxe_count_read(ctx(), &after);
  EXPECT_EQ(after.counter[CXE_EVT_BYTES_OUT], before.counter[CXE_EVT_BYTES_OUT]);

  // With no session, the same text goes to "send" and its full size is added to the bytes-out
  // counter.
  agent_thread(ctx())->mailbox.session = nullptr;
  ASSERT_EQ(write_file(big, SEND_FILE_COMPLETE, &name), 0);
  cxe_count_read(ctx(), &after);
  EXPECT_EQ(after.counter[CXE_EVT_BYTES_OUT], before.counter[CXE_EVT_BYTES_OUT] + last_.size);
  // More than the 9000 characters of text, since host, envelope and closing lines count as well.
  EXPECT_GT(last_.size, 9000u);
}

TEST_F(SendFileTest, KeepTwoLeavesACompleteFileThatPublishingRenames) {
  std::string name;
  ASSERT_EQ(write_file("later\r\n", SEND_FILE_SYNC_ONLY, &name), 0);
  EXPECT_EQ(names("send"), std::vector<std::string>{name});
  const std::string text = slurp(home_ / "send" / name);
  EXPECT_TRUE(text.ends_with("later\r\n.\r\nQUIT\r\n"));
  // Only the first letter of the name changes; the content was already complete after the close.
  ASSERT_EQ(SendFilePublish(ctx(), name.c_str(), last_.size), 0);
  EXPECT_EQ(names("send"), std::vector<std::string>{"s" + name.substr(1)});
  EXPECT_EQ(slurp(home_ / "send" / ("s" + name.substr(1))), text);
  // This has the 12 characters of a real name, so its length alone cannot be the reason for the
  // refusal. The next name is well formed but already starts with "s".
  EXPECT_EQ(SendFilePublish(ctx(), "../etc/passw", 1), QM_BAD_PATH);
  EXPECT_EQ(SendFilePublish(ctx(), "s2345678.001", 1), QM_BAD_PATH);
}

TEST_F(SendFileTest, EveryRenameFailingLeavesTheWrittenFile) {
  cxenv_fail_set("QmioMove:0:0x8200");
  std::string name;
  // The rename's code is returned and the finished text stays under its "x" name, so no mail text
  // is lost.
  EXPECT_EQ(write_file("stays\r\n", SEND_FILE_COMPLETE, &name), 0x8200);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(names("send"), std::vector<std::string>{name});
  EXPECT_TRUE(slurp(home_ / "send" / name).ends_with("stays\r\n.\r\nQUIT\r\n"));
}

TEST_F(SendFileTest, NoNameInNineAttemptsIsTheStreamsError) {
  cxenv_fail_set("QmioOpen:0:0x8202");
  SendFileHandle h;
  OutputStream s;
  // Creation still answers 0 because the file is opened at the first flush, which for this short
  // text falls within the close.
  ASSERT_EQ(CreateSendFile(ctx(), &h, &s), 0);
  SendFileWriteHost(&s, "mx.example");
  EXPECT_EQ(CloseSendFile(ctx(), &h, &s, nullptr, nullptr, SEND_FILE_COMPLETE), QM_EXISTS);
  cxenv_fail_set(nullptr);
  EXPECT_TRUE(names("send").empty());
  // Without a home nothing can be created at all.
  _QmmmFree(program_.agent()->homeDirectory);
  // Cleared at once so that nothing later, TearDown included, finds the freed buffer.
  program_.agent()->homeDirectory = nullptr;
  // Handle and stream are used again; creating sets them up afresh, and the new error differs from
  // the one before.
  ASSERT_EQ(CreateSendFile(ctx(), &h, &s), 0);
  SendFileWriteHost(&s, "mx.example");
  EXPECT_EQ(CloseSendFile(ctx(), &h, &s, nullptr, nullptr, SEND_FILE_COMPLETE), QM_NO_MEMORY);
}

}  // namespace
