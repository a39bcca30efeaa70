// The result policy in process: the retry rule by a name's age, the clean
// delivery test, the failure text, the status texts of a notice and a
// notice written whole on a home of the test's own.
#include "inetconv/results.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "inetconv/agent.h"
#include "inetconv/compose.h"
#include "inetconv/notice.h"
#include "inetconv/results_private.h"
#include "inetconv/textstream.h"
#include "program_fixture.h"
#include "tests/fixture_strings.h"
#include "tolvane_strings.h"

namespace fs = std::filesystem;

namespace {

std::string name_created(uint32_t seconds) {
  // A name holds only the low 28 bits of the creation time, as seven hex digits. Without the mask
  // a present-day time would print eight digits; 0x1234563C gives "s234563c.001".
  char n[16];
  std::snprintf(n, sizeof n, "s%07x.001", seconds & 0xFFFFFFFu);
  return n;
}

TEST(RetryTime, ByTheAgeInTheName) {
  const int64_t now = 0x20000000 + 500000;  // clear of the 28-bit wrap
  struct Row {
    // Up to 3599 s old the next try is 20 minutes away, from 3600 s on four hours, and the last
    // age still retried is 345600 s, four days. A name 3 s ahead of the clock counts as new, not
    // as nearly 2^28 s old.
    int64_t age;   // seconds before now (negative: ahead)
    int64_t wait;  // seconds after now, -1 for no more retries
  } rows[] = {{0, 1200}, {3599, 1200}, {3600, 14400}, {345600, 14400}, {345601, -1}, {-3, 1200}};
  for (const Row& r : rows) {
    const uint32_t got = results_retry_time(name_created(static_cast<uint32_t>(now - r.age)).c_str(), now);
    SCOPED_TRACE(r.age);
    // A result of 0 stands for no further retry, so it is never a time to wait for.
    if (r.wait < 0)
      EXPECT_EQ(got, 0u);
    else
      EXPECT_EQ(got, static_cast<uint32_t>(now + r.wait));
  }
  // The 28 bits wrap: created 16 s before they return to zero, 16 s after.
  const int64_t wrap = 0x30000000;
  // The name holds 0xFFFFFF0 and the low 28 bits of the clock are 0x0000010. Taken modulo 2^28 the
  // age is 32 s, so the short wait applies.
  EXPECT_EQ(results_retry_time(name_created(static_cast<uint32_t>(wrap - 16)).c_str(), wrap + 16),
            static_cast<uint32_t>(wrap + 16 + 1200));
  // An upper-case name reads the same.
  EXPECT_EQ(results_retry_time("S0000100.001", 0x100 + 10), 0x100u + 10 + 1200);
}

QmRc clean(std::string text) {
  LineReader r{};
  EXPECT_EQ(LineReaderInit(&r, nullptr, text.data(), static_cast<uint32_t>(text.size())), 0);
  r.current = r.buffer;
  const QmRc rc = ReplyIsCleanDelivery(&r);
  LineReaderFree(&r);
  return rc;
}

TEST(ReplyIsCleanDelivery, EveryReplyTwoAndTheLast221) {
  // 0 stands for a clean delivery, 1 for anything else. One reply outside the 200s spoils it
  // wherever it stands, even a last line without a line end, and so does a dialogue that lacks the
  // closing 221. An empty file counts as not clean, so it can't pass for a delivery.
  const std::map<std::string, QmRc> rows = {
      {"250 ok\r\n250 gw\r\n250 OK\r\n250 OK\r\n250 queued\r\n221 Bye\r\n", 0},
      {"250 ok\n250 gw\n250 OK\n221 Bye\n", 0},
      {"250 ok\r\n250 gw\r\n250 OK\r\n250 queued\r\n420 TCP read error", 1},
      {"250 ok\r\n250 gw\r\n550 no\r\n250 queued\r\n221 Bye\r\n", 1},
      {"250 ok\r\n250 gw\r\n250 queued\r\n250 more\r\n", 1},
      {"", 1},
      {"450 Host down\n", 1},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(clean(text), want) << text;
}

TEST(FailureText, OutsideBytesBecomeQuestionMarks) {
  // The length is given because the reply contains a zero byte, at which a plain literal would
  // end: 4 bytes of "550 ", 3 outside bytes and 3 of " ok" make 10.
  const std::string reply("550 \xD0\x00\xFF ok", 10);
  const std::string t = results_failure_text("RCPT TO:<b@x>", reply);
  // The literal is split after \xCC because the digits of "550" would otherwise be read as part of
  // the hex escape.
  EXPECT_EQ(t, std::string("RCPT TO:<b@x>\xCC") + "550 ??? ok");
}

TEST(StatusTexts, TheBitTable) {
  // Reason and status are chosen separately when several bits are set. For 0x20 with 0x80 the
  // reason is the deletion, yet the status stays good because of 0x20. Bits outside the table give
  // neither text.
  struct Row {
    uint32_t bits;
    uint32_t reason;
    uint32_t status;
  } rows[] = {
      {0x20, STR_NOTICE_DELIVERED, STR_NOTICE_STATUS_GOOD},
      {0x4000, STR_NOTICE_OPENED, STR_NOTICE_STATUS_GOOD},
      {0x80, STR_NOTICE_DELETED, STR_NOTICE_STATUS_BAD},
      {0x400000, STR_NOTICE_PASSED_ON, STR_NOTICE_STATUS_BAD},
      {0x800000, STR_NOTICE_UNDELIVERABLE, STR_NOTICE_STATUS_BAD},
      {0x2000000, STR_NOTICE_UNDELIVERABLE, STR_NOTICE_STATUS_BAD},
      {0x8000000, STR_NOTICE_UNDELIVERABLE, STR_NOTICE_STATUS_BAD},
      {0x20 | 0x80, STR_NOTICE_DELETED, STR_NOTICE_STATUS_GOOD},
      {0x4000 | 0x8000000, STR_NOTICE_UNDELIVERABLE, STR_NOTICE_STATUS_GOOD},
      {0x1 | 0x10000, 0, 0},
  };
  for (const Row& r : rows) {
    const NoticeTexts t = notice_texts(r.bits);
    EXPECT_EQ(t.reason, r.reason) << std::hex << r.bits;
    EXPECT_EQ(t.status, r.reason ? r.status : 0u) << std::hex << r.bits;
  }
  // An empty text counts as wholly seven-bit.
  EXPECT_EQ(SevenBitPercent(nullptr, 0), 100);
}

// Fixture with the three folders a send file moves through, "send", "result" and "defer", a store
// of retry records and a clock set by hand. Tests place files with pair() or put(), run a pass,
// move the clock on and look at the folders again.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.ready);
    home_ = program_.new_home("notice", {"send", "result", "defer"});
    ASSERT_FALSE(home_.empty());
    AgentRecord* a = program_.agent();
    std::snprintf(a->internetDomain, sizeof a->internetDomain, "gw.test");
    saved_ = program_.ctx->state->strings;
    program_.ctx->state->strings = strings_.table();
    // The store keeps its own files in a subfolder of "defer". Since in() counts regular files
    // only, this folder never shows up among the deferred messages.
    fs::create_directory(home_ / "defer" / "work");
    ASSERT_EQ(QmdstDfrOpen(&a->deferredStore, (home_ / "defer" / "work").c_str(), 0), 0);
    CxClockSetManual(NOW);
  }
  void TearDown() override {
    // An injected failure is cleared first, in case a test ended before doing so; otherwise it
    // could hit the clean-up below.
    cxenv_fail_set(nullptr);
    // The store lies under the test's home, so it is closed before drop_home(). The pointer is
    // then cleared so that the agent record does not keep a closed store.
    QmdstDfrClose(program_.agent()->deferredStore);
    program_.agent()->deferredStore = nullptr;
    CxClockSetReal();
    program_.ctx->state->strings = saved_;
    program_.drop_home();
  }
  std::vector<fs::path> sent() { return in("send"); }
  std::vector<fs::path> in(const char* sub) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home_ / sub))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A send file and, unless null, its result file in "result"; the name.
  std::string pair(const char* replies) {
    // The name makes the message 60 s old, so a temporary failure puts its next try at NOW + 1200.
    const std::string name = name_created(NOW - 60);
    put(home_ / "result" / name,
        "[198.18.0.9]\r\nHELO gw.test\r\nMAIL FROM:<alice@sender.test>\r\nRCPT TO:<b@x.test>\r\nDATA\r\n"
        "Subject: s\r\n\r\nHello.\r\n.\r\nQUIT\r\n");
    // A send file and its replies belong together by name: the same characters after the first
    // letter, "s" for the one and "r" for the other.
    if (replies) put(home_ / "result" / ("r" + name.substr(1)), replies);
    return name;
  }
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  static constexpr int64_t NOW = 0x12345678;
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ProgramState program_;
  FixtureStringTable strings_{std::map<uint32_t, const char*>{{STR_NOTICE_SUBJECT_LABEL, "Subject: "},
                                                              {STR_NOTICE_CLOSING, "About:"},
                                                              {STR_NOTICE_OPENING, "Your message was "},
                                                              {STR_NOTICE_UNDELIVERABLE, "undeliverable"},
                                                              {STR_NOTICE_RECIPIENTS_HEAD, ".\r\n"}},
                              1000, 14};
  CxeStringTable* saved_ = nullptr;
  fs::path home_;
};

TEST_F(SpoolTest, BitsWithoutTextMakeNoFile) {
  StatusNotice n{};
  // Without a known status bit the start fails, but the notice can still be passed to the other
  // two calls. They return 0 and write nothing, so no half-made file appears in "send".
  EXPECT_EQ(StatusMessageStart(program_.ctx, &n, "alice@sender.test", 0), CX_GENERAL_ERROR);
  EXPECT_EQ(NoticeAddRecipient(&n, "b@x.test", nullptr), 0);
  EXPECT_EQ(StatusMessageFinish(&n, "id@x", "S"), 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SpoolTest, ClosingTextWithoutReturnedMessage) {
  program_.agent()->noticeKilobytes = 0;
  program_.agent()->useMime = 0;
  StatusNotice n{};
  ASSERT_EQ(StatusMessageStart(program_.ctx, &n, "alice@sender.test", 0x8000000), 0);
  EXPECT_EQ(NoticeAddRecipient(&n, "b@x.test", "550 no such user"), 0);
  ASSERT_EQ(StatusMessageFinish(&n, "orig.1@sender.test", "Lunch"), 0);
  const auto files = sent();
  ASSERT_EQ(files.size(), 1u);
  const std::string t = slurp(files[0]);
  const std::string name = files[0].filename().string();
  // The notice is itself a send file, addressed to the sender's domain. Its reverse path is empty,
  // as usual for delivery reports, so that a failing notice does not cause another one.
  EXPECT_EQ(t.substr(0, t.find("DATA\r\n") + 6),
            "sender.test\r\nHELO gw.test\r\nMAIL FROM:<>\r\nRCPT TO:<alice@sender.test>\r\nDATA\r\n");
  // The id of the notice is built from the name of its own send file and the gateway's domain.
  EXPECT_NE(t.find("\r\nMessage-Id: <" + name + "@gw.test>\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\r\nReturn-path: <>\r\nFrom: Mailer-Daemon@gw.test\r\nTo: alice@sender.test\r\n"),
            std::string::npos)
      << t;
  // The sentence is put together from three table strings, with the reason picked by the 0x8000000
  // bit. The reply stands in parentheses after the recipient; the subject and id of the message
  // follow the closing text.
  EXPECT_NE(t.find("\r\n\r\nYour message was undeliverable.\r\n\tb@x.test (550 no such user)\r\n"
                   "\r\nAbout:\r\n\tSubject: Lunch\r\n\tMessage-Id: <orig.1@sender.test>\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("Mime-Version"), std::string::npos);
}

TEST_F(SpoolTest, AFailedResultOpenLeavesThePairAndReportsNothing) {
  const std::string name = pair("550 Host unknown\n");
  cxenv_fail_set("QmioOpen:1:0x8201");
  // A result file that can't be opened must not be taken for a verdict. The pass still returns 0,
  // leaves both files and writes no notice, so the next pass can judge the pair again.
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  EXPECT_EQ(in("result").size(), 2u);
  EXPECT_TRUE(sent().empty());
  cxenv_fail_set(nullptr);
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  EXPECT_TRUE(in("result").empty());
  ASSERT_EQ(sent().size(), 1u);
  // The address is followed directly by the line end: this notice carries no reply text for the
  // recipient.
  EXPECT_NE(slurp(sent()[0]).find("\tb@x.test\r\n"), std::string::npos);
}

TEST_F(SpoolTest, EveryNameTakenKeepsBothFilesForTheNextPass) {
  const std::string name = pair("450 Host down\n");
  cxenv_fail_set("QmioMove:0:0x8202");
  // The send file can't be moved to "defer", so its replies must stay as well. Without them the
  // next pass would not know that the message has to be tried again.
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  EXPECT_EQ(in("result").size(), 2u);
  EXPECT_TRUE(in("defer").empty());
  cxenv_fail_set(nullptr);
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  EXPECT_TRUE(in("result").empty());
  ASSERT_EQ(in("defer").size(), 1u);
  EXPECT_EQ(in("defer")[0].filename().string(), name);
  // Not due yet; then due: the nine records of the failed moves are dropped and the file comes back once.
  EXPECT_EQ(checkForDeferedFiles(program_.ctx), 0);
  EXPECT_EQ(in("defer").size(), 1u);
  // The retry is due at NOW + 1200; one second later it must be taken.
  CxClockSetManual(NOW + 1201);
  EXPECT_EQ(checkForDeferedFiles(program_.ctx), 0);
  EXPECT_TRUE(in("defer").empty());
  ASSERT_EQ(sent().size(), 1u);
  // The file returns under its old name. That matters because its age, and with it the end of the
  // retries, is read from the name.
  EXPECT_EQ(sent()[0].filename().string(), name);
  // A record naming the file twice: the next pass drops the one left.
  EXPECT_EQ(checkForDeferedFiles(program_.ctx), 0);
  void* entry = nullptr;
  uint32_t length = 0;
  // Asking far beyond the due times shows that no record is left behind, not merely that none is
  // due yet.
  EXPECT_EQ(QmdstDfrGet(program_.agent()->deferredStore, NOW + 100000, 0, &entry, &length), QM_NOT_FOUND);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(SpoolTest, ALoneResultFileGoesOnlyWhenItsSendFileIsGone) {
  // Left by a stop between the two deletes of a clean delivery.
  const std::string gone = "r" + name_created(NOW - 70).substr(1);
  put(home_ / "result" / gone, "250 ok\n221 bye\n");
  // A dialogue in progress: its send file is still in "send".
  const std::string busy = name_created(NOW - 80);
  put(home_ / "send" / busy, "[198.18.0.9]\r\n");
  put(home_ / "result" / ("r" + busy.substr(1)), "250 ok\n");
  // One pass must treat the two result files differently: the one without a send file goes, the
  // other stays because its dialogue may still be adding replies.
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  ASSERT_EQ(in("result").size(), 1u);
  EXPECT_EQ(in("result")[0].filename().string(), "r" + busy.substr(1));
  ASSERT_EQ(sent().size(), 1u);
  fs::remove(home_ / "send" / busy);
  fs::remove(home_ / "result" / ("r" + busy.substr(1)));

  // A stop after a deferral moved the send file away: the stale replies must
  // not stand for the next attempt when the file comes back under its name.
  const std::string name = pair("450 Host down\n");
  // The temporary failure moves the send file to "defer" and removes its replies. The next step
  // puts the replies back, as a stop before their removal would have left them.
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  ASSERT_EQ(in("defer").size(), 1u);
  put(home_ / "result" / ("r" + name.substr(1)), "450 Host down\n");
  CxClockSetManual(NOW + 1201);
  // This one call has to do both: drop the stale replies and bring the due file back to "send". If
  // the replies survived, they would form a pair with the returned file and be judged as its new
  // result.
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  EXPECT_TRUE(in("result").empty());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].filename().string(), name);
}

TEST_F(SpoolTest, ARecordWhoseFileIsGoneIsDropped) {
  // The record is due at once, since its time equals the clock, but no file of that name exists in
  // "defer". The pass must drop it without an error, or it would come up again each time.
  ASSERT_EQ(results_store_put(program_.ctx, "s1234567.001", NOW), 0);
  EXPECT_EQ(checkForDeferedFiles(program_.ctx), 0);
  void* entry = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(QmdstDfrGet(program_.agent()->deferredStore, NOW + 100000, 0, &entry, &length), QM_NOT_FOUND);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SpoolTest, AJapaneseNoticeIsIso2022WithAnEncodedSubject) {
  // "undeliverable" in the native code page of language 26 (Shift-JIS).
  FixtureStringTable jp{
      std::map<uint32_t, const char*>{{STR_NOTICE_SUBJECT, "Report: "},
                                      {STR_NOTICE_OPENING, "Message: "},
                                      {STR_NOTICE_UNDELIVERABLE, "\x94\x7a\x92\x42\x95\x73\x94\x5c"},
                                      {STR_NOTICE_RECIPIENTS_HEAD, "\r\n"}},
      1000, 26};
  program_.ctx->state->strings = jp.table();
  // The native language is set without a context, so it would outlast this test; the old value is
  // kept and put back once the notice is written.
  const int native = CxenvNativeLanguage();
  CxenvSetNativeLanguage(26);
  program_.agent()->useMime = 1;
  StatusNotice n{};
  ASSERT_EQ(StatusMessageStart(program_.ctx, &n, "alice@sender.test", 0x8000000), 0);
  // Both the id and the subject of the returned message may be null.
  ASSERT_EQ(StatusMessageFinish(&n, nullptr, nullptr), 0);
  CxenvSetNativeLanguage(native);
  ASSERT_EQ(sent().size(), 1u);
  const std::string t = slurp(sent()[0]);
  // python3: "Report: 配達不能" in ISO-2022-JP, base64 words; the body unencoded.
  EXPECT_NE(t.find("\r\nSubject: =?ISO-2022-JP?B?UmVwb3J0OiAbJEJHW0MjSVRHPRsoQg==?=\r\n"), std::string::npos) << t;
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII before the line ends. The
  // Shift-JIS bytes 94 7A, for example, become "G[". All bytes are then below 0x80, so the body
  // needs no transfer encoding and no header for one.
  EXPECT_NE(t.find("Content-Type: text/plain; charset=ISO-2022-JP\r\n\r\nMessage: \x1b$BG[C#ITG=\x1b(B\r\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("Content-Transfer-Encoding"), std::string::npos);
}

TEST_F(SpoolTest, NineFailedMovesIntoSendWaitFourHours) {
  const std::string name = pair("450 Host down\n");
  EXPECT_EQ(checkForSentFiles(program_.ctx), 0);
  ASSERT_EQ(in("defer").size(), 1u);
  CxClockSetManual(NOW + 1201);
  cxenv_fail_set("QmioMove:0:0x8202");
  EXPECT_EQ(checkForDeferedFiles(program_.ctx), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(in("defer").size(), 1u);
  EXPECT_TRUE(sent().empty());
  void* entry = nullptr;
  uint32_t length = 0;
  QmdstQueue store = program_.agent()->deferredStore;
  // The wait is counted from the failed pass, and a record is found from its exact due second on.
  // By age the message, 1261 s old, would still be in the 20-minute stage, so four hours is a rule
  // of its own for failed moves.
  EXPECT_EQ(QmdstDfrGet(store, NOW + 1201 + 14399, 0, &entry, &length), QM_NOT_FOUND);
  ASSERT_EQ(QmdstDfrGet(store, NOW + 1201 + 14400, 0, &entry, &length), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(entry)), name);
  EXPECT_EQ(length, DEFER_RECORD_BYTES);
  // An entry that QmdstDfrGet returns belongs to the caller, who has to free it.
  _QmmmFree(entry);
}

}  // namespace
