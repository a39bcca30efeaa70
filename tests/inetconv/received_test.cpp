// ProcessSmtpFile over receive files written here, on a started gateway
// over the demo host, with the notice and relay steps recorded: senders,
// the undeliverable list and its notice, relays and forwards, and the host
// message sent whatever a later step answers.
#include "inetconv/received.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/outbound.h"
#include "started_program.h"

namespace {

// A peer gateway PEER behind a link of this gateway, foreign id "peer-id".
constexpr const char* PEERS = R"(
record 201 50035="PEER" 50161=1
record 227 50162="PEER" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="peer-id" 50167="peer.example"
)";

// A pass-through file from PEER.PO2 for DEMO.PO1.mmuster, as the host's
// transport layer writes it, uuencoded by sharutils.
std::string pass_through_block(const std::string& dir) {
  const std::string path = dir + "/pass.tm";
  MtMsg m = nullptr;
  EXPECT_EQ(mt_FileCreate(path.c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
  // The origin and destination records hold bare pointers into these vectors, so the vectors must
  // live until the calls that read them are done.
  std::vector<uint16_t> d = CxHostFromUtf8("PEER"), p = CxHostFromUtf8("PO2"), text = CxHostFromUtf8("sender");
  std::vector<uint16_t> route{0};
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_TEXT | MT_ORIGIN_DOMAIN | MT_ORIGIN_PO;
  o.text = text.data();
  o.domain = d.data();
  o.po = p.data();
  o.route = route.data();
  EXPECT_EQ(mt_MsgSetOriginInfo(m, &o), QM_OK);
  std::vector<uint16_t> dn = CxHostFromUtf8("TOLVANE");
  MtDestInfo dest{nullptr, 3, dn.data(), 100};
  EXPECT_EQ(mt_MsgSetDestInfo(m, &dest), QM_OK);
  EXPECT_EQ(mt_MsgAddBodyPkt(m, "body", 4, 1), QM_OK);
  QmfField* rec = nullptr;
  std::vector<uint16_t> a = CxHostFromUtf8("mmuster"), rd = CxHostFromUtf8("DEMO"), rp = CxHostFromUtf8("PO1");
  // The recipient is spread over fields: 3002 holds the user mmuster, 3003 the post office PO1 and
  // 3004 the domain DEMO. Lengths are in bytes, hence twice the count of 16-bit units.
  EXPECT_EQ(QmfAddFieldNum(&rec, 3001, 7, 0, 1, 2), QM_OK);
  EXPECT_EQ(QmfAddFieldCopy(&rec, 3002, static_cast<uint16_t>(a.size() * 2), 7, 0, a.data()), QM_OK);
  EXPECT_EQ(QmfAddFieldCopy(&rec, 3003, static_cast<uint16_t>(rp.size() * 2), 7, 0, rp.data()), QM_OK);
  EXPECT_EQ(QmfAddFieldCopy(&rec, 3004, static_cast<uint16_t>(rd.size() * 2), 7, 0, rd.data()), QM_OK);
  EXPECT_EQ(mt_MsgAddRecipientQMF(m, rec), QM_OK);
  QmfFreeField(rec);
  // Closed before uuencode opens the same file by its path.
  EXPECT_EQ(mt_MsgClose(m), QM_OK);
  std::string out;
  if (FILE* f = popen(("uuencode " + path + " pass.tm").c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0);
  }
  std::string crlf;
  // The encoder ends its lines with a bare newline, while the receive files here use CRLF, so each
  // newline is widened.
  for (char ch : out) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  return crlf;
}

// What the recorders saw.
struct Record {
  std::vector<std::string> started;  // notice addresses
  std::vector<std::string> added;    // notice recipients
  std::vector<std::string> routed;   // "host|address" per relayed recipient
  int finished = 0;
  // What rec_route returns; a test sets it to an error to see how the conversion goes on after a
  // failed route.
  QmRc routeAnswer = 0;
};
// Global because the recorders are plain functions without a pointer to the test. The fixtures
// reset it in SetUp, and tests that convert several files in a loop reset it between runs.
Record g_seen;

// Stands in for the routing step and so takes over the batch entries: it copies the address, which
// starts RECIPIENT_HEAD bytes into the entry, then frees the entry. A null host is recorded as
// empty text, giving "|address".
QmRc rec_route(CxeCtx*, const char*, const char* host, LineReader*, QmdlList* batch) {
  for (void* p = QmdlGet(batch, QMDL_FIRST); p; p = QmdlGet(batch, QMDL_NEXT)) {
    g_seen.routed.push_back(std::string(host ? host : "") + "|" + (static_cast<const char*>(p) + RECIPIENT_HEAD));
    _QmmmFree(p);
  }
  return g_seen.routeAnswer;
}
QmRc rec_start(CxeCtx*, StatusNotice*, const char* address, uint32_t) {
  g_seen.started.push_back(address);
  return 0;
}
QmRc rec_add(StatusNotice*, const char* address, const char*) {
  g_seen.added.push_back(address);
  return 0;
}
QmRc rec_returned(StatusNotice*, LineReader*) { return 0; }
QmRc rec_finish(StatusNotice*, const char*, const char*) {
  ++g_seen.finished;
  return 0;
}

// Header processing stays the real routine; the route and notice steps are replaced, so nothing is
// relayed and no notice is sent while the decisions leading to them can be checked.
const ReceiveEntries RECORDERS = {ProcessHeaders, rec_route, rec_start, rec_add, rec_returned, rec_finish};

// Message files in the host's input queue (one folder per priority).
int count_files(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Skipping names with a leading dot also skips "." and "..", without which the recursion
      // would not end.
      if (e->d_name[0] == '.') continue;
      const std::string p = dir + "/" + e->d_name;
      // A name that opens as a folder is counted by its contents, anything else as one file.
      if (DIR* sub = opendir(p.c_str())) {
        closedir(sub);
        n += count_files(p);
      } else {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

// Runs receive files through one gateway shared by the whole suite. Queued host messages therefore
// pile up from test to test, which is why the tests compare the inbox count before and after a run
// and do not expect a fixed number.
class Received : public StartedProgramSuite<Received> {
 protected:
  static void SetUpTestSuite() { start_suite("/tmp/received-XXXXXX", {ALIAS_TYPE_EDIT}, PEERS, {}); }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before the program is used.
    if (HasFatalFailure()) return;
    g_seen = Record{};
    // The former entries are kept and put back in TearDown, so the recorders stay installed for
    // the length of one test only.
    before_ = receive_set_entries(ctx(), &RECORDERS);
    agent_thread(ctx())->relayRefused = 0;
    // Some tests name a forward host here; left set, it would make unknown recipients of a later
    // test be forwarded when a notice is expected.
    program_->agent()->missingUserHost[0] = 0;
  }
  void TearDown() override {
    (void)receive_set_entries(ctx(), before_);
    _QmmemFree(&agent_thread(ctx())->noticeText);
  }
  CxeCtx* ctx() { return program_->ctx; }
  std::string inbox() { return root_ + "/host/gateways/tolvane/qmcsin"; }
  std::string notice_text() {
    const void* t = agent_thread(ctx())->noticeText;
    return t ? static_cast<const char*>(t) : "";
  }

  // Writes the receive file and converts it as an inbound worker does.
  QmRc run(const std::string& text) {
    const std::string path = root_ + "/received.txt";
    {
      // The inner block closes the stream, so the whole text is on disk before the file is opened
      // for conversion.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << text;
    }
    AgentThreadBlock* t = agent_thread(ctx());
    // Notice text, current message and refusal mark outlive a conversion in the thread block and
    // context, so a test that calls run twice would otherwise see leftovers of the first call.
    _QmmemFree(&t->noticeText);
    ctx()->msg = CxeCurrentMsg{};
    t->relayRefused = 0;
    t->receivedSize = static_cast<uint32_t>(text.size());
    QmioFile f{};
    EXPECT_EQ(_QmioOpen(path.c_str(), 0x102, &f, 0), 0);
    const QmRc rc = ProcessSmtpFile(ctx(), &f);
    (void)QmioClose(&f);  // read only
    return rc;
  }
  const ReceiveEntries* before_ = nullptr;
};

// Builds a receive file: the envelope lines, then extra, then fixed headers and a one-line body.
// The extra text lands among the message headers, so its lines must bring their own CRLF.
std::string message(const std::string& from, const std::vector<std::string>& to, const std::string& extra = "") {
  std::string s = "MAIL FROM:<" + from + ">\r\n";
  for (const std::string& r : to) s += "RCPT TO:<" + r + ">\r\n";
  s += extra + "From: Bo <bo@other.example>\r\nTo: jsmith@demo.example\r\nSubject: hi\r\n\r\nHello.\r\n";
  return s;
}

TEST_F(Received, AKnownRecipientGetsTheMessage) {
  const int before = count_files(inbox());
  EXPECT_EQ(run(message("bo@other.example", {"jsmith@demo.example"})), 0);
  EXPECT_EQ(count_files(inbox()), before + 1);
  EXPECT_TRUE(g_seen.started.empty());
}

TEST_F(Received, UnknownRecipientsGoToOneNoticeInReverseOrder) {
  EXPECT_EQ(run(message("bo@other.example",
                        {"u1@demo.example", "jsmith@demo.example", "u2@demo.example", "u3@demo.example"})),
            CX_UNDELIVERABLE);
  ASSERT_EQ(g_seen.started.size(), 1u);
  EXPECT_EQ(g_seen.started[0], "bo@other.example");
  // Undeliverable recipients are listed last one first: u1, u2, u3 in the envelope come out as u3,
  // u2, u1, and the notice text checked below keeps that order.
  EXPECT_EQ(g_seen.added, (std::vector<std::string>{"u3@demo.example", "u2@demo.example", "u1@demo.example"}));
  EXPECT_EQ(g_seen.finished, 1);
  const std::string text = notice_text();
  EXPECT_LT(text.find("u3@demo.example"), text.find("u1@demo.example"));
}

// The limit applies to the text alone: all 150 unknown recipients are added to the notice, but
// only 99 lines name one.
TEST_F(Received, OnlyNinetyNineNotesAreListedInTheNoticeText) {
  std::vector<std::string> to;
  for (int i = 0; i < 150; ++i) to.push_back("nobody" + std::to_string(i) + "@demo.example");
  EXPECT_EQ(run(message("bo@other.example", to)), CX_UNDELIVERABLE);
  EXPECT_EQ(g_seen.added.size(), 150u);
  const std::string text = notice_text();
  size_t lines = 0;
  // Advancing by one after a match keeps find from returning the same place again.
  for (size_t at = 0; (at = text.find("@demo.example (", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 99u);
}

// Answering a null or mailer-daemon sender could set two mail systems bouncing notices at each
// other. The unknown u1 is thus dropped quietly and the result is 0, whatever the case of the
// sender's name.
TEST_F(Received, NullAndMailerDaemonSendersNeverStartANotice) {
  for (const char* sender : {"", "MAILER-DAEMON@x.example", "mailer-daemon@x.example"}) {
    g_seen = Record{};
    EXPECT_EQ(run(message(sender, {"jsmith@demo.example", "u1@demo.example"})), 0) << sender;
    EXPECT_TRUE(g_seen.started.empty()) << sender;
  }
}

// With a forward host set, an unknown local user is no error: the address goes to the route step
// with that host, and the result is 0 with no notice.
TEST_F(Received, UnknownRecipientsAreForwardedToTheFutHost) {
  std::snprintf(program_->agent()->missingUserHost, AGENT_FUT_ROOM, "%s", "fut.example");
  EXPECT_EQ(run(message("bo@other.example", {"jsmith@demo.example", "u1@demo.example"})), 0);
  EXPECT_TRUE(g_seen.started.empty());
  EXPECT_EQ(g_seen.routed, (std::vector<std::string>{"fut.example|u1@demo.example"}));
}

// The address is outside the gateway's own domain and this suite sets no relay rules, so it is
// noted as undeliverable and never reaches the route step.
TEST_F(Received, ARelayTheRulesRefuseIsNotedWith527) {
  EXPECT_EQ(run(message("bo@other.example", {"jsmith@demo.example", "far@remote.example"})), CX_UNDELIVERABLE);
  EXPECT_TRUE(g_seen.routed.empty());
  EXPECT_EQ(g_seen.added, (std::vector<std::string>{"far@remote.example"}));
  EXPECT_NE(notice_text().find("far@remote.example (refused by the access rules)"), std::string::npos);
}

TEST_F(Received, AFailingRouteStillDeliversToTheHostRecipients) {
  std::snprintf(program_->agent()->missingUserHost, AGENT_FUT_ROOM, "%s", "fut.example");
  const int before = count_files(inbox());
  // The route step is made to fail, and the error must come back as the result without costing
  // jsmith the message.
  g_seen.routeAnswer = CXE_FILE_ERROR;
  EXPECT_EQ(run(message("bo@other.example", {"jsmith@demo.example", "u1@demo.example"})), CXE_FILE_ERROR);
  EXPECT_EQ(g_seen.routed, (std::vector<std::string>{"fut.example|u1@demo.example"}));
  EXPECT_EQ(count_files(inbox()), before + 1) << "the host recipient still gets the message";
}

TEST_F(Received, ThirtyReceivedHeadersRefuseRelaysAndForwards) {
  // The forward host is set so that u1 would normally be forwarded; the thirty Received headers,
  // the usual sign of a mail loop, must turn both the forward and the relay into notes.
  std::snprintf(program_->agent()->missingUserHost, AGENT_FUT_ROOM, "%s", "fut.example");
  std::string received;
  for (int i = 0; i < 30; ++i) received += "Received: from h" + std::to_string(i) + " by gw\r\n";
  EXPECT_EQ(
      run(message("bo@other.example", {"jsmith@demo.example", "far@remote.example", "u1@demo.example"}, received)),
      CX_UNDELIVERABLE);
  EXPECT_TRUE(g_seen.routed.empty());
  // The refused relay was noted in the envelope, before the unknown user.
  EXPECT_EQ(g_seen.added, (std::vector<std::string>{"u1@demo.example", "far@remote.example"}));
}

TEST_F(Received, AMultipartWithASubjectIsConvertedWhole) {
  // Each part's header step starts its own subject: the message's stays.
  const int before = count_files(inbox());
  EXPECT_EQ(run("MAIL FROM:<bo@other.example>\r\nRCPT TO:<jsmith@demo.example>\r\n"
                "From: bo@other.example\r\nSubject: with a file\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"----=_B\"\r\n\r\n"
                "------=_B\r\nContent-Type: text/plain\r\n\r\nthe body text\r\n"
                "------=_B\r\nContent-Type: application/octet-stream; name=\"d.bin\"\r\n"
                "Content-Disposition: attachment; filename=\"d.bin\"\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
                "AAECAw==\r\n------=_B--\r\n"),
            0);
  // One more file only: the attachment travels inside the host message.
  EXPECT_EQ(count_files(inbox()), before + 1);
}

TEST_F(Received, ADigestsPartsAreNestedMessages) {
  const int before = count_files(inbox());
  // In a digest a part without a Content-Type counts as a message. The blank line right after the
  // boundary ends the part's own empty headers, so "Subject: one" belongs to the nested message.
  EXPECT_EQ(run("MAIL FROM:<bo@other.example>\r\nRCPT TO:<jsmith@demo.example>\r\n"
                "From: bo@other.example\r\nSubject: digest\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/digest; boundary=d\r\n\r\n"
                "--d\r\n\r\nSubject: one\r\n\r\nfirst\r\n--d\r\n\r\nSubject: two\r\n\r\nsecond\r\n--d--\r\n"),
            0);
  EXPECT_EQ(count_files(inbox()), before + 1);
}

TEST_F(Received, PassThroughOnlyFromAPeerGateway) {
  const std::string block = pass_through_block(root_);
  // The sender decides together with the recipient name: "gw@peer-id" carries the foreign id that
  // PEERS gives the link, and PASSTHRU5 is accepted bare or with the local domain, in either case.
  auto pass = [&](const char* from, const char* to) {
    return run("MAIL FROM:<" + std::string(from) + ">\r\nRCPT TO:<" + to + ">\r\nSubject: pass\r\n\r\n" + block);
  };
  int before = count_files(inbox());
  EXPECT_EQ(pass("gw@peer-id", "PASSTHRU5"), 0);
  EXPECT_EQ(count_files(inbox()), before + 1) << "the carried host message is queued";
  before = count_files(inbox());
  EXPECT_EQ(pass("gw@peer-id", "passthru5@demo.example"), 0);
  EXPECT_EQ(count_files(inbox()), before + 1);
  // From anyone else, and to a longer name, an ordinary (unknown) recipient.
  for (const auto& [from, to] : {std::pair{"x@stranger.example", "PASSTHRU5"}, {"gw@peer-id", "PASSTHRU5X"}}) {
    g_seen = Record{};
    before = count_files(inbox());
    EXPECT_EQ(pass(from, to), CX_UNDELIVERABLE) << from << " " << to;
    EXPECT_EQ(g_seen.added.size(), 1u);
    // The block is the same as in the accepted runs, so an unchanged count shows that the carried
    // message was not unpacked.
    EXPECT_EQ(count_files(inbox()), before);
  }
}

TEST_F(Received, AFileWithoutRecipientsIsTerminated) {
  // With no RCPT line there is nobody to deliver to or report on, so the result differs from the
  // undeliverable one; an empty file ends the same way.
  EXPECT_EQ(run("MAIL FROM:<bo@other.example>\r\nSubject: x\r\n\r\nbody\r\n"), CX_MESSAGE_TERMINATED);
  EXPECT_EQ(run(""), CX_MESSAGE_TERMINATED);
}

}  // namespace

namespace {

// A gateway whose relay rules let any sender relay to *.remote.example, set
// with `cxhost access put` before it starts.
class ReceivedRelay : public StartedProgramSuite<ReceivedRelay> {
 protected:
  // A suite of its own, because the rule has to be stored before the gateway starts and would
  // change the refusals that the Received tests expect.
  static void SetUpTestSuite() {
    start_suite("/tmp/relay-XXXXXX", {ALIAS_TYPE_EDIT}, "", {},
                {"access put settings 5001=\"  \" 4096=SmtpOut 5013=1 32807=\"   \" 32808=\"*.remote.example\""});
  }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    g_seen = Record{};
    before_ = receive_set_entries(program_->ctx, &RECORDERS);
  }
  void TearDown() override { (void)receive_set_entries(program_->ctx, before_); }
  const ReceiveEntries* before_ = nullptr;
};

TEST_F(ReceivedRelay, AnAllowedPairGoesToTheRelay) {
  CxeCtx* ctx = program_->ctx;
  const std::string path = root_ + "/relay.txt";
  // The three recipients take three ways: a local user, a host matching *.remote.example, and a
  // host that no rule covers.
  const std::string text =
      message("bo@other.example", {"jsmith@demo.example", "far@host.remote.example", "far@elsewhere.example"});
  // The unnamed stream is destroyed at the end of the statement, which closes the file before it
  // is opened below.
  std::ofstream(path, std::ios::binary) << text;
  AgentThreadBlock* t = agent_thread(ctx);
  // The same preparation as Received::run, which this fixture does not inherit.
  _QmmemFree(&t->noticeText);
  ctx->msg = CxeCurrentMsg{};
  t->relayRefused = 0;
  t->receivedSize = static_cast<uint32_t>(text.size());
  QmioFile f{};
  ASSERT_EQ(_QmioOpen(path.c_str(), 0x102, &f, 0), 0);
  EXPECT_EQ(ProcessSmtpFile(ctx, &f), CX_UNDELIVERABLE);
  (void)QmioClose(&f);  // read only
  _QmmemFree(&t->noticeText);
  // Nothing stands before the bar because a relay, unlike a forward to the missing-user host, is
  // routed without a host name.
  EXPECT_EQ(g_seen.routed, (std::vector<std::string>{"|far@host.remote.example"}));
  EXPECT_EQ(g_seen.added, (std::vector<std::string>{"far@elsewhere.example"}));
}

}  // namespace
