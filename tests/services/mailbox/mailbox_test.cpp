// The mailbox session layer in process: the line reader over real loopback
// connections, field 740, the error rendering, and the host login, password
// check and logout against a store host with its access-control database.
#include "services/mailbox/mailbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "access/accessdb.h"
#include "access/polink.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/store_fixture.h"
#include "cxenv1a/tmb.h"
#include "engine/result.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "inetconv/program_fixture.h"
#include "services/mailbox/mailbox_host.h"

namespace {

// One accepted connection on 127.0.0.1 and the client socket toward it.
class Loopback {
 public:
  // The port is not fixed but asked from the listener, so tests don't collide on one. Connecting
  // before svTcpSrvrOpen works in a single thread because the system completes a connection to a
  // listening socket before it is accepted.
  Loopback() {
    ::setenv("CXENV_TCP_BIND", "127.0.0.1", 1);
    EXPECT_EQ(svTcpLoad(0, nullptr, &layer_), 0);
    EXPECT_EQ(svTcpSrvrBind(layer_, 0, &listener_, 0), 0);
    uint16_t port = 0;
    EXPECT_EQ(svTcpListenerPort(listener_, &port), 0);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(svTcpSrvrOpen(listener_, 20, 5, &conn_), 0);
  }
  // The connection and the listener are closed before the layer they were made from is unloaded.
  ~Loopback() {
    if (client_ >= 0) ::close(client_);
    svTcpClientClose(&conn_);
    svTcpClientClose(&listener_);
    svTcpUnload(&layer_);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(client_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  }
  void close_client() {
    ::close(client_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    client_ = -1;
  }
  SvTcpEndpoint* conn() const { return conn_; }

 private:
  SvTcpLayer* layer_ = nullptr;
  SvTcpEndpoint* listener_ = nullptr;
  SvTcpEndpoint* conn_ = nullptr;
  int client_ = -1;
};

TEST(NetReader, LinesByTheirLength) {
  // The buffer has 512 bytes, one of them for the closing zero, so 511 characters are the longest
  // line that fits. One more gives the error together with the first 511.
  struct Row {
    const char* name;
    std::string sent;
    QmRc rc;
    std::string line;
  } rows[] = {
      {"511 characters and LF", std::string(511, 'a') + "\n", 0, std::string(511, 'a')},
      {"512 characters", std::string(512, 'b') + "\n", CX_GENERAL_ERROR, std::string(511, 'b')},
      {"CR CR LF reads as CR LF", "USER x\r\r\n", 0, "USER x"},
      {"a bare CR inside is dropped", "ab\rc\r\n", 0, "abc"},
      {"an empty line", "\r\n", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Loopback lo;
    NetLineReader reader;
    NetReaderInit(&reader, lo.conn());
    // The line sent after each row shows that the reader stopped exactly behind the line under
    // test and left no stray CR or LF.
    lo.send(r.sent + "next\r\n");
    char buf[512];
    size_t n = 99;
    EXPECT_EQ(NetReadLine(&reader, buf, sizeof buf, &n), r.rc);
    EXPECT_EQ(std::string(buf), r.line);
    EXPECT_EQ(n, r.line.size());
    if (r.rc) {  // the rest of the long line stays buffered
      EXPECT_EQ(NetReadLine(&reader, buf, sizeof buf, &n), 0);
      // Of the 513 bytes sent, 511 were handed out and one is the LF, so a single 'b' is left: 513
      // - 512 = 1.
      EXPECT_EQ(std::string(buf), std::string(r.sent.size() - 512, r.sent[0]));
    }
    EXPECT_EQ(NetReadLine(&reader, buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "next");
  }
}

TEST(NetReader, ReadErrorGivesAnEmptyText) {
  Loopback lo;
  NetLineReader reader;
  NetReaderInit(&reader, lo.conn());
  lo.send("half a line");
  // The text has no line end yet when the peer closes. The half line must not be taken for a whole
  // one, so both the text and the length come back empty along with the error.
  lo.close_client();
  char buf[64];
  size_t n = 7;
  EXPECT_EQ(NetReadLine(&reader, buf, sizeof buf, &n), QM_TCP_PEER_CLOSED);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(n, 0u);
}

TEST(NetReader, BytesAcrossSeveralReads) {
  Loopback lo;
  NetLineReader reader;
  NetReaderInit(&reader, lo.conn());
  std::string literal;
  for (int i = 0; i < 3000; ++i) literal += static_cast<char>('a' + i % 26);
  // The first 100 bytes of the literal travel with the command line, so the reader may already
  // hold them when the line is read. NetReadBytes has to hand those out first.
  lo.send("A1 APPEND {3000}\r\n" + literal.substr(0, 100));
  // Sends the other 2900 bytes in two parts with pauses, so the read has to wait for more instead
  // of returning short.
  std::thread later([&] {
    CxClockSleepMs(100);
    lo.send(literal.substr(100, 1000));
    CxClockSleepMs(100);
    lo.send(literal.substr(1100) + "\r\n");
  });
  char line[128];
  ASSERT_EQ(NetReadLine(&reader, line, sizeof line, nullptr), 0);
  EXPECT_STREQ(line, "A1 APPEND {3000}");
  std::string got(3000, '\0');
  EXPECT_EQ(NetReadBytes(&reader, got.data(), got.size()), 0);
  // The thread uses lo and literal by reference, so it must be done before either goes away.
  later.join();
  EXPECT_EQ(got, literal);
  ASSERT_EQ(NetReadLine(&reader, line, sizeof line, nullptr), 0);
  // The CR LF behind the literal is not part of its 3000 bytes and is read as an empty line.
  EXPECT_STREQ(line, "");
}

TEST(MailItem, PopDataBothWays) {
  MailItem item{};
  item.popBits = 0x9;
  item.renderedSize = 5123;
  QmHandle value = nullptr;
  ASSERT_EQ(MailItemPutPopData(&value, &item), 0);
  QmfField f{MAIL_FLD_POP_DATA, 8, MAIL_POP_DATA_TYPE, 0, QMF_BLOCK, 0, {}};
  f.value.p = value;
  MailItem back{};
  // The size goes in as renderedSize and comes back as storedSize, so a size found once can be
  // used later without reading the item.
  ASSERT_EQ(MailItemGetPopData(&f, &back), 0);
  EXPECT_EQ(back.popBits, 0x9u);
  EXPECT_EQ(back.storedSize, 5123u);
  f.type = 1;  // another type: the item stays as it is
  MailItem other{};
  other.popBits = 7;
  EXPECT_EQ(MailItemGetPopData(&f, &other), 0);
  EXPECT_EQ(other.popBits, 7u);
  f.type = MAIL_POP_DATA_TYPE;
  // The right type but no block is an error, unlike a field of another type, which is passed over
  // with 0. The block itself is still held by value and freed below.
  f.value.p = nullptr;
  EXPECT_EQ(MailItemGetPopData(&f, &other), QM_NO_MEMORY);
  _QmmemFree(&value);
}

class HostLogin : public MailboxHost {};

TEST_F(HostLogin, PasswordChecksAndLogout) {
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  EXPECT_NE(mailbox().session, nullptr);
  // Right after the login both pointers name the same session.
  EXPECT_EQ(mailbox().session, mailbox().login);
  EXPECT_STREQ(mailbox().userName, "jsmith");
  EXPECT_EQ(HostMailCheckPassword(program_.ctx, "Secret-1"), 0);
  // The check tells upper from lower case, and an empty password is no way around it.
  EXPECT_NE(HostMailCheckPassword(program_.ctx, "secret-1"), 0);
  EXPECT_NE(HostMailCheckPassword(program_.ctx, ""), 0);
  HostMailLogout(program_.ctx);
  EXPECT_EQ(mailbox().session, nullptr);
  EXPECT_EQ(mailbox().store, nullptr);
  EXPECT_STREQ(mailbox().userName, "");
  // Without a login every password is refused, and a second logout is harmless.
  EXPECT_NE(HostMailCheckPassword(program_.ctx, "Secret-1"), 0);
  HostMailLogout(program_.ctx);
}

TEST_F(HostLogin, RefusedLogins) {
  // An empty user is refused with its own code. After each refusal that follows, the session has
  // to be null, so no half-made login is left behind.
  EXPECT_EQ(login("PO1", ""), CXE_PARM_ERROR);
  EXPECT_NE(login("PO3", "nobox"), 0);  // no store for that post office
  EXPECT_EQ(mailbox().session, nullptr);
  EXPECT_NE(login("PO1", "nobody"), 0);
  EXPECT_EQ(mailbox().session, nullptr);
}

TEST_F(HostLogin, AgentAddressFromTheOptionsWithoutAPort) {
  char ipa[] = "198.18.1.3";
  program_.agent()->agentAddress = ipa;
  // Port 0 means none was given: the address goes into field 412 and field 413 is left out
  // altogether. With 1700 the field is there.
  program_.agent()->agentPort = 0;
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  auto* ls = static_cast<QmeLoginSession*>(mailbox().session);
  const QmfField* a = QmfLocateField(412, ls->agent);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(static_cast<const char*>(a->value.p), "198.18.1.3");
  EXPECT_EQ(QmfLocateField(413, ls->agent), nullptr);
  HostMailLogout(program_.ctx);
  program_.agent()->agentPort = 1700;
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  // Fetched again, because the logout ended the session that ls pointed to.
  ls = static_cast<QmeLoginSession*>(mailbox().session);
  const QmfField* port = QmfLocateField(413, ls->agent);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->value.u, 1700u);
}

TEST_F(HostLogin, AnUnreadableItemBecomesTheErrorTextAndIsFlagged) {
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  MailServiceCounters counters{};
  MailItem item{};
  item.recordNumber = 0x7FFFFFF0;  // no such item
  uint32_t size = 0;
  // The call succeeds although the item can't be read: the error text takes the item's place, its
  // length is the size, and the failure shows only in the counter and the errorText flag.
  ASSERT_EQ(MailItemSize(program_.ctx, &item, &size, &counters), 0);
  EXPECT_EQ(counters.readFailures.load(), 1u);
  EXPECT_EQ(item.errorText, 1u);
  ASSERT_NE(item.memoryText, nullptr);
  EXPECT_EQ(size, std::strlen(static_cast<const char*>(item.memoryText)));
  // The text is kept in memory, so no work file is named.
  EXPECT_EQ(item.workFile[0], '\0');
  // The caller has to release the item, which frees the text and clears the pointer.
  MailItemRelease(program_.ctx, &item);
  EXPECT_EQ(item.memoryText, nullptr);
}

TEST_F(HostLogin, NetworkLoginFromTheGatewayLoginRecord) {
  struct Row {
    const char* name;
    const char* user;
    const char* context;
    const char* password;
    const char* given;  // the engine's user before, "" none
    const char* want_user;
    const char* want_password;
  } rows[] = {
      {"user and context", "gw", "corp", "pw1", "", ".gw.corp", "pw1"},
      {"context only", "", "corp", "pw2", "", ".corp", "pw2"},
      {"user only", "gw", "", "", "", "gw", ""},
      {"a user already given", "gw", "corp", "pw3", "admin", "admin", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TmbDb* h = nullptr;
    ASSERT_EQ(CxacGetDbHandle(db_, &h), QM_OK);
    GatewayLogin v{};
    v.kind = CXAC_KIND_NATIVE;
    v.net_user = const_cast<char*>(r.user);
    v.net_context = const_cast<char*>(r.context);
    v.net_password = const_cast<char*>(r.password);
    ASSERT_EQ(CxacPutGatewayLogin(h, &v), QM_OK);
    CxeOptionsState& o = program_.ctx->state->options;
    // The options outlive a row, so both are set anew. Otherwise the user from the first row would
    // count as already given in the second.
    std::snprintf(o.netUser, sizeof o.netUser, "%s", r.given);
    o.netPassword[0] = '\0';
    ASSERT_EQ(InitNetLogin(program_.ctx), 0);
    EXPECT_STREQ(o.netUser, r.want_user);
    EXPECT_STREQ(o.netPassword, r.want_password);
  }
}

TEST_F(HostLogin, ANetworkPathIsConnectedFirstWithTheGatewayLogin) {
  CxeOptionsState& o = program_.ctx->state->options;
  std::snprintf(o.netUser, sizeof o.netUser, "%s", ".gw.corp");
  std::snprintf(o.netPassword, sizeof o.netPassword, "%s", "net-secret");
  // Started before the login so that the trace has the connection as well as the login.
  Traced trace(gateway_ / "trace.txt");
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  const std::string t = trace.text();
  const size_t connect = t.find("QmioNetCreateConnection 0x0000 " + (host_.dir() / "po1") + " user=.gw.corp");
  EXPECT_NE(connect, std::string::npos) << t;
  // The post office directory has to be connected before the login opens the store in it.
  EXPECT_LT(connect, t.find("QmeLogin 0x0000")) << t;
  // The user name may appear in the trace, but the password must not.
  EXPECT_EQ(t.find("net-secret"), std::string::npos);
}

TEST_F(HostLogin, AStoredSizeIsListedWithoutAReadAndAMovedMailboxLogsIn) {
  ASSERT_EQ(login("PO1", "jsmith"), 0);
  MailServiceCounters counters{};
  MailItem item{};
  item.recordNumber = 100000;
  // A size that is already known is returned as it is. The trace without QmeReadWholeItem and the
  // null memoryText show that the item was not fetched.
  item.storedSize = 777;
  uint32_t size = 0;
  Traced trace(gateway_ / "trace.txt");
  EXPECT_EQ(MailItemSize(program_.ctx, &item, &size, &counters), 0);
  EXPECT_EQ(size, 777u);
  EXPECT_EQ(trace.text().find("QmeReadWholeItem"), std::string::npos);
  EXPECT_EQ(item.memoryText, nullptr);
  // Logged out before the store is changed from outside, so that the next login meets the new
  // values.
  HostMailLogout(program_.ctx);
  // The update has no condition, so it marks every mailbox in the store as moved. The / binds
  // tighter than the +, so the whole database path is built first and then added as the script's
  // argument.
  const std::string q =
      "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
      " c.execute(\\\"update mailbox set moved_to='mail2.example', moved_port=1143\\\"); "
      "c.commit()\" " +
      host_.dir() / "po1/cxstore.db";
  ASSERT_EQ(std::system(q.c_str()), 0);
  ASSERT_EQ(login("PO1", "jsmith"), 0);  // the session goes on
  EXPECT_EQ(session()->state, 4);
}

}  // namespace
