// The stand-in's TCP layer in process, against plain sockets on 127.0.0.1:
// the services lookup and its setting, bind failures, the peer text, and
// the read and write results (what is there, peer gone, idle, gave up).
#include "cxenv1a/svtcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"

namespace {

// Sets or clears an environment entry for one scope.
class EnvHold {
 public:
  EnvHold(const char* name, const char* value) : name_(name) {
    // Copies the old value before the variable is changed, since the pointer from getenv may not
    // survive setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvHold() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a name built at run time has to
  // be declared before it.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Answers a connected socket that the caller closes, or -1 with nothing left open.
int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A layer, a listener on 127.0.0.1 port 0, one accepted connection and the
// client's socket.
struct SvTcpPair : ::testing::Test {
  // Members are built before SetUp runs and destroyed after TearDown, so both settings hold for
  // the whole test. Clearing the idle cap keeps the caller's environment from shortening the
  // waits.
  EnvHold bind{"CXENV_TCP_BIND", "127.0.0.1"};
  EnvHold idle{"CXENV_TCP_IDLE_MAX", nullptr};
  SvTcpLayer* layer = nullptr;
  SvTcpEndpoint* listener = nullptr;
  SvTcpEndpoint* conn = nullptr;
  int client = -1;
  uint16_t port = 0;

  void SetUp() override {
    ASSERT_EQ(svTcpLoad(0, nullptr, &layer), 0);
    // Port 0 lets the system choose a free one, so tests don't collide; the real number is then
    // asked from the listener.
    ASSERT_EQ(svTcpSrvrBind(layer, 0, &listener, 0), 0);
    ASSERT_EQ(svTcpListenerPort(listener, &port), 0);
    ASSERT_NE(port, 0);
  }
  void accept_one(uint32_t idle_limit) {
    // The system completes the connection while it waits in the listener's queue, so one thread
    // can connect first and accept afterwards.
    client = connect_to(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(svTcpSrvrOpen(listener, 10, idle_limit, &conn), 0);
  }
  void TearDown() override {
    if (client >= 0) close(client);
    // Closes the connection, then the listener, then the layer they were made from. conn may still
    // be null here, as in the test where no client comes.
    svTcpClientClose(&conn);
    svTcpClientClose(&listener);
    svTcpUnload(&layer);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(layer, nullptr);
  }
};

TEST(SvTcpServiceId, SettingAheadOfTheServicesListAndBadValues) {
  SvTcpLayer* layer = nullptr;
  ASSERT_EQ(svTcpLoad(0, nullptr, &layer), 0);
  struct Case {
    const char* service;
    const char* setting;  // CXENV_TCP_PORT_<NAME>, null for unset
    QmRc rc;
    uint16_t port;
  } cases[] = {
      {"pop3", nullptr, 0, 110},  // the system's list (Debian's netbase)
      {"pop3", "2110", 0, 2110},
      {"pop3", "0", 0, 0},  // any free port
      {"pop3", "65536", QM_TCP_NO_SERVICE, 0},
      {"pop3", "11O", QM_TCP_NO_SERVICE, 0},
      {"pop3", "-1", QM_TCP_NO_SERVICE, 0},
      {"imap4", nullptr, QM_TCP_NO_SERVICE, 0},  // the list says "imap2", alias "imap"
      {"imap4", "1143", 0, 1143},
      {"no-such-service", nullptr, QM_TCP_NO_SERVICE, 0},
  };
  for (const Case& c : cases) {
    // Builds the setting's name from the service in capitals, so "pop3" reads CXENV_TCP_PORT_POP3;
    // digits and hyphens pass unchanged.
    std::string var = "CXENV_TCP_PORT_";
    for (const char* p = c.service; *p; ++p)
      var += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    EnvHold hold(var.c_str(), c.setting);
    // Starts at a value that no case expects, so the failing cases prove that the port is set to 0
    // and not left alone.
    uint16_t port = 7;
    EXPECT_EQ(svTcpServiceID(layer, c.service, &port), c.rc) << c.service << " " << (c.setting ? c.setting : "-");
    EXPECT_EQ(port, c.port) << c.service << " " << (c.setting ? c.setting : "-");
  }
  svTcpUnload(&layer);
}

TEST(SvTcpBind, HeldPortAndBadAddressFailWithNothingLeft) {
  SvTcpLayer* layer = nullptr;
  ASSERT_EQ(svTcpLoad(0, nullptr, &layer), 0);
  // Taken after the layer is loaded and compared before it is unloaded, so only blocks from the
  // bind calls count.
  const long blocks = cxenv_mem_live_blocks();
  SvTcpEndpoint* first = nullptr;
  SvTcpEndpoint* second = nullptr;
  {
    EnvHold bind("CXENV_TCP_BIND", "127.0.0.1");
    ASSERT_EQ(svTcpSrvrBind(layer, 0, &first, 0), 0);
    uint16_t port = 0;
    ASSERT_EQ(svTcpListenerPort(first, &port), 0);
    // The first listener still holds this port, so the second bind must fail and leave its handle
    // null.
    EXPECT_EQ(svTcpSrvrBind(layer, port, &second, 0), QM_TCP_BIND_FAILED);
    EXPECT_EQ(second, nullptr);
    char text[64];
    ASSERT_EQ(svTcpConnectInfoPeer(first, text, sizeof text, 0), 0);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(port));
  }
  // A host name, an IPv6 address and a number above 255: the setting has to be a dotted IPv4
  // address and names aren't looked up.
  for (const char* bad : {"localhost", "::1", "127.0.0.256"}) {
    EnvHold bind("CXENV_TCP_BIND", bad);
    EXPECT_EQ(svTcpSrvrBind(layer, 0, &second, 0), QM_TCP_BIND_FAILED) << bad;
  }
  svTcpClientClose(&first);
  EXPECT_EQ(cxenv_mem_live_blocks(), blocks);
  svTcpUnload(&layer);
}

TEST_F(SvTcpPair, NoClientWithinTheAcceptWindow) {
  const int64_t start = CxClockNowMs();
  EXPECT_EQ(svTcpSrvrOpen(listener, 3, 60, &conn), QM_TCP_NO_CLIENT);
  EXPECT_EQ(conn, nullptr);
  const int64_t took = CxClockNowMs() - start;
  // The lower bound catches a call that returns without waiting, the upper one a call that waits
  // for the idle limit of 60 in place of the accept window.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 1500);
}

TEST_F(SvTcpPair, PeerTextAReadOfWhatIsThereAndThePeerGone) {
  accept_one(60);
  char text[512];
  ASSERT_EQ(svTcpConnectInfoPeer(conn, text, sizeof text, 0), 0);
  EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(local_port(client)));
  char small[4];
  ASSERT_EQ(svTcpConnectInfoPeer(conn, small, sizeof small, 0), 0);
  // Three characters and the NUL fill the buffer; a text that is too long is cut and the call
  // still answers 0.
  EXPECT_EQ(std::string(small), "127");
  ASSERT_EQ(send(client, "a", 1, 0), 1);
  char buf[100];
  size_t got = 0;
  // Returns with the one byte that is there and doesn't wait for the buffer to fill.
  ASSERT_EQ(svTcpRead(conn, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 1u);
  ASSERT_EQ(send(client, "bcd", 3, 0), 3);
  // Gives all three bytes time to arrive, so the next read is cut short by its size of 2 and "d"
  // is left for the one after.
  CxClockSleepMs(50);
  ASSERT_EQ(svTcpRead(conn, buf, 2, &got), 0);
  EXPECT_EQ(std::string(buf, got), "bc");
  ASSERT_EQ(svTcpRead(conn, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "d");
  // Closes the client while the read below is already waiting. Setting client to -1 keeps TearDown
  // from closing the same number again, and the join comes before anything else uses it.
  std::thread closer([this] {
    CxClockSleepMs(200);
    close(client);
    client = -1;
  });
  EXPECT_EQ(svTcpRead(conn, buf, sizeof buf, &got), QM_TCP_PEER_CLOSED);
  EXPECT_EQ(got, 0u);
  closer.join();
  // Writing to a peer that has gone: an error, never SIGPIPE.
  std::string big(1 << 20, 'x');
  size_t sent = 0;
  QmRc rc = 0;
  // The first writes may still succeed, as the system can take bytes before it learns that the
  // peer has gone, so up to eight are tried.
  for (int i = 0; i < 8 && rc == 0; ++i) rc = svTcpWrite(conn, big.data(), big.size(), &sent);
  EXPECT_EQ(rc, QM_TCP_PEER_CLOSED);
}

TEST_F(SvTcpPair, IdleLimitAndItsCapForReadsAndWrites) {
  EnvHold cap("CXENV_TCP_IDLE_MAX", "1");
  accept_one(600);
  char buf[16];
  size_t got = 0;
  int64_t start = CxClockNowMs();
  // The cap of 1 wins over the limit of 600 given on accept, so the wait ends after about a
  // second.
  EXPECT_EQ(svTcpRead(conn, buf, sizeof buf, &got), QM_TCP_IDLE);
  int64_t took = CxClockNowMs() - start;
  EXPECT_GE(took, 950);
  EXPECT_LT(took, 2500);
  // A peer that never reads: the write stops after the limit with the
  // count of what went out.
  int small = 4096;
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // 8 MiB is meant to be more than the system's buffers on both sides take, so the write gets part
  // of it out and then stalls.
  std::string big(8 << 20, 'y');
  size_t sent = 0;
  start = CxClockNowMs();
  EXPECT_EQ(svTcpWrite(conn, big.data(), big.size(), &sent), QM_TCP_IDLE);
  took = CxClockNowMs() - start;
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  EXPECT_LT(took, 3500);
}

// fetch_add gives the count before the call: the first call makes 0 + 1 and answers 0, which lets
// the wait go on; the second makes 1 + 1 and answers a nonzero code, which ends it.
void give_up_after_two(void* context, uint32_t* answer_r) {
  auto* calls = static_cast<std::atomic<int>*>(context);
  *answer_r = calls->fetch_add(1) + 1 >= 2 ? 0x61FF : 0;
}

TEST_F(SvTcpPair, TheRetryRoutineIsAskedEachSecondAndEndsTheWait) {
  accept_one(600);
  std::atomic<int> calls{0};
  ASSERT_EQ(svTcpSetConnRetryFunc(conn, give_up_after_two, &calls), 0);
  ASSERT_EQ(svTcpConnSetValue(conn, 12), 0);
  char buf[16];
  size_t got = 0;
  const int64_t start = CxClockNowMs();
  EXPECT_EQ(svTcpRead(conn, buf, sizeof buf, &got), QM_TCP_GAVE_UP);
  const int64_t took = CxClockNowMs() - start;
  // One question a second and a yes at the second means two calls and about two seconds, far below
  // the idle limit of 600.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3000);
}

}  // namespace
