// The relay of received messages in process, on a home of the test's own:
// send files per destination group with the received text unchanged but for
// CR LF line ends and dot-stuffing, the forward host, the route table, the
// 100-recipient groups, and the groups whose host does not fit; and the copy
// of a message text out of a receive file or a send file.
#include "inetconv/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "inetconv/agent.h"
#include "inetconv/outbound.h"
#include "inetconv/route.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"
#include "inetconv/wholemsg.h"
#include "program_fixture.h"
#include "tests/fixture_strings.h"
#include "tolvane_strings.h"

namespace fs = std::filesystem;

namespace {

// A receive file as the SMTP server writes it: the envelope lines, then the
// text as the client sent it (line ends as they came, no dot-stuffing).
std::string receive_file(const std::string& sender, const std::vector<std::string>& rcpts,
                         const std::string& text) {
  std::string f = "MAIL FROM:<" + sender + ">\r\n";
  // No DATA line goes between the envelope and the text. A text that itself opens with a DATA line
  // therefore loses it, because the relay takes that line for the end of the envelope.
  for (const std::string& r : rcpts) f += "RCPT TO:<" + r + ">\r\n";
  return f + text;
}

// Fixture that hands RouteMessage a batch of recipients and reads back the files left in "send".
// The order in a test is add(), route(), sent(); a second run in the same test must first empty
// the folder, or the files of the first run are counted again.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(program_.ready);
    home_ = program_.new_home("relay", {"send"});
    ASSERT_FALSE(home_.empty());
    AgentRecord* a = program_.agent();
    std::snprintf(a->internetDomain, sizeof a->internetDomain, "gw.test");
    // The table in use is kept and put back in TearDown, because the replacement is a member of
    // this fixture and does not outlive the test.
    saved_ = program_.ctx->state->strings;
    program_.ctx->state->strings = strings_.table();
  }
  void TearDown() override {
    // One test adds a route for far.test to the agent's table. It is dropped here, since a
    // leftover route would change the host line that other tests expect.
    RouteFree(&program_.agent()->routeTable);
    QmdlDestroy(&batch_);
    program_.ctx->state->strings = saved_;
    program_.drop_home();
  }
  void add(const std::string& address, uint8_t deliver = 1) {
    // The list is made on the first add() after batch_ is null, so a test gets an empty batch by
    // calling QmdlDestroy(&batch_) and adding again. It is created with CompareRecipients, which
    // is why recipients need not come out in the order they were added.
    if (!batch_) ASSERT_EQ(QmdlListCreate(&batch_, RECIPIENT_LIST_HEADER, 1, CompareRecipients), 0);
    RecipientEntry e{};
    e.deliver = deliver;
    e.type = 1;
    std::snprintf(e.address, sizeof e.address, "%s", address.c_str());
    // The route starts as a copy of the address and AddressToRoute then rewrites it in place. Both
    // fields are filled before the insert, so that the list receives a complete entry.
    std::memcpy(e.route, e.address, sizeof e.route);
    AddressToRoute(e.route);
    ASSERT_EQ(recipient_list_insert(batch_, &e), 0);
  }
  // Runs RouteMessage over a receive file held in memory. The text is taken by value because the
  // reader gets a writable pointer into it, and the copy lives until LineReaderFree has run.
  QmRc route(const char* sender, const char* host, std::string file) {
    LineReader r{};
    EXPECT_EQ(LineReaderInit(&r, nullptr, file.data(), static_cast<uint32_t>(file.size())), 0);
    r.current = r.buffer;
    const QmRc rc = RouteMessage(program_.ctx, sender, host, &r, batch_);
    LineReaderFree(&r);
    return rc;
  }
  // The completed send files, oldest name first.
  std::vector<std::string> sent() {
    // Directory order is unspecified, so the paths are sorted before the files are read.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(home_ / "send")) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const fs::path& p : names) {
      // A finished send file has a name that begins with "s"; a file left under another first
      // letter fails the test here.
      EXPECT_EQ(p.filename().string()[0], 's') << p;
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      out.push_back(s.str());
    }
    return out;
  }
  // ExtractWholeMessage into a send file of its own; the file's text.
  std::string extract(std::string file, uint32_t limit) {
    CxeCtx* ctx = program_.ctx;
    LineReader r{};
    EXPECT_EQ(LineReaderInit(&r, nullptr, file.data(), static_cast<uint32_t>(file.size())), 0);
    r.current = r.buffer;
    SendFileHandle h;
    OutputStream s;
    EXPECT_EQ(CreateSendFile(ctx, &h, &s), 0);
    EXPECT_EQ(ExtractWholeMessage(ctx, &r, &s, limit), 0);
    // The file has to be closed as complete before sent() looks at it, since sent() expects the
    // name of a finished file. Nothing but the extracted text was written to it, so its content is
    // exactly what ExtractWholeMessage produced.
    EXPECT_EQ(CloseSendFile(ctx, &h, &s, nullptr, nullptr, SEND_FILE_COMPLETE), 0);
    LineReaderFree(&r);
    const auto files = sent();
    for (const auto& e : fs::directory_iterator(home_ / "send")) fs::remove(e.path());
    // With other than one file the count is returned as text, which makes the caller's comparison
    // fail with a readable message.
    return files.size() == 1 ? files[0] : "(" + std::to_string(files.size()) + " files)";
  }
  static std::string head(const std::string& file) { return file.substr(0, file.find("DATA\r\n") + 6); }
  // The first DATA line is the envelope's, so a DATA line inside the text does not move the start.
  // The 9 bytes cut from the end are 3 for the dot line and 6 for QUIT with its line end.
  static std::string text(const std::string& file) {
    const size_t at = file.find("DATA\r\n") + 6;
    return file.substr(at, file.size() - at - 9);  // before ".\r\nQUIT\r\n"
  }

  ProgramState program_;
  FixtureStringTable strings_{std::map<uint32_t, const char*>{{STR_RELAY_HOST_TOO_LONG, "too long: %s0 %s1"}},
                              1200, 14};
  CxeStringTable* saved_ = nullptr;
  fs::path home_;
  QmdlList* batch_ = nullptr;
};

TEST_F(Relay, OneFilePerHostWithTheReceivedTextAndReversePath) {
  // The two far.test recipients are added with another domain between them, yet must share one
  // file. The received envelope names only x@y, which must not turn up: RCPT lines come from the
  // batch.
  add("victim@far.test");
  add("other@other.test");
  add("second@far.test");
  const std::string body = "Received: from client\r\nSubject: hi\r\n\r\nbody\r\n";
  ASSERT_EQ(route("outsider@ext.test", nullptr, receive_file("outsider@ext.test", {"x@y"}, body)), 0);
  const auto files = sent();
  ASSERT_EQ(files.size(), 2u);
  // Which group gets the lower file name is not part of the contract, so the heads are sorted
  // before they are compared.
  std::vector<std::string> heads = {head(files[0]), head(files[1])};
  std::sort(heads.begin(), heads.end());
  EXPECT_EQ(heads[0],
            "far.test\r\nHELO gw.test\r\nMAIL FROM:<outsider@ext.test>\r\nRCPT TO:<second@far.test>\r\n"
            "RCPT TO:<victim@far.test>\r\nDATA\r\n");
  EXPECT_EQ(
      heads[1],
      "other.test\r\nHELO gw.test\r\nMAIL FROM:<outsider@ext.test>\r\nRCPT TO:<other@other.test>\r\nDATA\r\n");
  for (const std::string& f : files) {
    EXPECT_EQ(text(f), body);
    EXPECT_EQ(f.substr(f.size() - 9), ".\r\nQUIT\r\n");
  }
}

TEST_F(Relay, TextKeepsItsBytesButEveryLineEndsInCrLfAndDotsAreStuffed) {
  // "sent" is what the client delivered, "relayed" what must stand between DATA and the closing
  // dot. A dot is doubled only in the first column, so ".." becomes "..." while a dot after a tab
  // stays single. A last line without an end gets CR LF.
  struct Row {
    const char* what;
    std::string sent, relayed;
  } rows[] = {
      {"CR LF", "a\r\n.\r\n..\r\n.QUIT\r\nend\r\n", "a\r\n..\r\n...\r\n..QUIT\r\nend\r\n"},
      {"bare LF", "a\n.\n..\nb\n", "a\r\n..\r\n...\r\nb\r\n"},
      {"bare CR", "a\rb\r", "a\r\nb\r\n"},
      {"mixed, last line without end", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
      {"empty lines and blanks", "\r\n \r\n\t.\r\n", "\r\n \r\n\t.\r\n"},
      {"a DATA line first is the envelope's", "DATA\r\nDATA\r\n", "DATA\r\n"},
      {"8-bit bytes", "\xE4\xF6\xFC\r\n", "\xE4\xF6\xFC\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& e : fs::directory_iterator(home_ / "send")) fs::remove(e.path());
    QmdlDestroy(&batch_);
    add("victim@far.test");
    ASSERT_EQ(route("outsider@ext.test", nullptr, receive_file("outsider@ext.test", {"victim@far.test"}, r.sent)),
              0);
    const auto files = sent();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(text(files[0]), r.relayed);
  }
}

TEST_F(Relay, GroupsOfAHundredForwardHostRouteTableAndEmptySender) {
  // The addresses run from u1000 to u1149, all different and all for one host. At most 100 go into
  // a file, so 150 recipients make one file of 100 and one of 50.
  for (int i = 0; i < 150; ++i) add("u" + std::to_string(1000 + i) + "@far.test");
  ASSERT_EQ(route("", nullptr, receive_file("", {"u@far.test"}, "x\r\n")), 0);
  auto files = sent();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> all;
  std::vector<size_t> counts;
  for (const std::string& f : files) {
    EXPECT_EQ(f.substr(0, f.find("RCPT")), "far.test\r\nHELO gw.test\r\nMAIL FROM:<>\r\n");
    size_t n = 0;
    // The 9 skipped characters are "RCPT TO:<"; the address runs from there to the next ">".
    for (size_t at = f.find("RCPT TO:<"); at != std::string::npos; at = f.find("RCPT TO:<", at + 1), ++n)
      all.push_back(f.substr(at + 9, f.find('>', at) - at - 9));
    counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<size_t>{50, 100}));
  std::sort(all.begin(), all.end());
  // std::unique finds only neighbouring duplicates, hence the sort before it. Together with the
  // count of 150 this shows that no recipient was lost or written twice at the group boundary.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 150u);

  // The forward host takes every group, whatever its domain; a listed entry
  // (not to deliver) gets no RCPT line.
  for (const auto& e : fs::directory_iterator(home_ / "send")) fs::remove(e.path());
  QmdlDestroy(&batch_);
  add("nobody@demo.example");
  add("listed@demo.example", 0);
  ASSERT_EQ(route("alice@ext.test", "fwd.test", receive_file("alice@ext.test", {"nobody@demo.example"}, "x\r\n")),
            0);
  files = sent();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(head(files[0]),
            "fwd.test\r\nHELO gw.test\r\nMAIL FROM:<alice@ext.test>\r\nRCPT TO:<nobody@demo.example>\r\nDATA\r\n");

  // The route table names the host of a domain.
  for (const auto& e : fs::directory_iterator(home_ / "send")) fs::remove(e.path());
  QmdlDestroy(&batch_);
  char pattern[] = "far.test";
  ASSERT_EQ(RouteAdd(&program_.agent()->routeTable, pattern, "[198.18.0.3]"), 0);
  add("victim@far.test");
  ASSERT_EQ(route("a@ext.test", nullptr, receive_file("a@ext.test", {"victim@far.test"}, "x\r\n")), 0);
  files = sent();
  ASSERT_EQ(files.size(), 1u);
  // The first line of a send file is the host to connect to; the host from the route replaces
  // far.test there.
  EXPECT_EQ(files[0].substr(0, files[0].find("\r\n")), "[198.18.0.3]");
}

TEST_F(Relay, AGroupWhoseHostDoesNotFitGetsNoFile) {
  // Allowed as "*.partner.example", but its first 63 characters would end in
  // another domain: never cut to that one.
  const std::string longer = std::string(52, 'a') + ".other.test.partner.example";
  // 52 letters and ".other.test" make exactly 63 characters, and ".partner.example" adds 16. A cut
  // after 63 would therefore leave a complete, wrong host name.
  ASSERT_EQ(longer.size(), 79u);
  const std::string host70 = std::string(61, 'h') + ".far.test";
  ASSERT_EQ(host70.size(), 70u);
  add("x@" + longer);
  add("y@" + host70);
  add("victim@far.test");
  // The result reports the two groups that were refused, although the third was still written.
  // CX_UNDELIVERABLE from RouteMessage does not mean that nothing was sent.
  EXPECT_EQ(route("a@ext.test", nullptr, receive_file("a@ext.test", {"victim@far.test"}, "x\r\n")),
            CX_UNDELIVERABLE);
  auto files = sent();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(head(files[0]),
            "far.test\r\nHELO gw.test\r\nMAIL FROM:<a@ext.test>\r\nRCPT TO:<victim@far.test>\r\nDATA\r\n");

  // A forward host too long: no file at all.
  for (const auto& e : fs::directory_iterator(home_ / "send")) fs::remove(e.path());
  // The batch still holds all three recipients. The forward host stands for every group, so even
  // far.test, which got its file above, gets none now.
  EXPECT_EQ(route("a@ext.test", host70.c_str(), receive_file("a@ext.test", {"victim@far.test"}, "x\r\n")),
            CX_UNDELIVERABLE);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Relay, ExtractWholeMessageOfASendFileStopsAtItsDotAndHonoursTheLimit) {
  const std::string send_file =
      "far.test\r\nHELO gw.test\r\nMAIL FROM:<>\r\nRCPT TO:<a@far.test>\r\nDATA\r\nline\r\n..dot\r\n.\r\nQUIT\r\n";
  // A limit of 0 means no limit. The text ends before the lone dot, and "..dot" keeps both dots:
  // it is already stuffed in a send file and must be neither stuffed again nor reduced.
  EXPECT_EQ(extract(send_file, 0), "line\r\n..dot\r\n");
  std::string lines;
  // Each line is 98 letters and CR LF, 100 bytes, with a letter of its own. The limit of 1000 thus
  // falls exactly after the tenth of twenty lines.
  for (int i = 0; i < 20; ++i) lines += std::string(98, static_cast<char>('a' + i)) + "\r\n";
  const std::string got = extract(receive_file("s@x", {"a@far.test"}, lines), 1000);
  EXPECT_EQ(got, lines.substr(0, 1000));
}

}  // namespace
