// The socket layer on loopback: the line reader's core against a table of
// inputs cut every way, and the waits' time-outs and stops against peers
// that do not answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "services/smtp/sock.h"

namespace {

// Feeds input to the core in the given cuts and collects what it hands out.
std::vector<std::pair<int, std::string>> read_all(const std::string& input, const std::vector<size_t>& cuts,
                                                  uint32_t capacity) {
  SockLineBuffer b{};
  std::vector<std::pair<int, std::string>> out;
  std::string line(capacity, '\0');
  uint32_t len = 0;
  size_t pos = 0, cut = 0;
  for (;;) {
    // Code 2 means the buffer ran out before the piece was finished: the bytes taken so far stay
    // in line, and len must keep its value for the next call. The other codes hand out a finished
    // piece, 1 with its LF and 0 when cut at the capacity, and len starts again at 0.
    const int r = sock_line_take(&b, line.data(), capacity, &len);
    if (r != 2) {
      out.emplace_back(r, std::string(line.data(), len));
      len = 0;
      continue;
    }
    if (pos >= input.size()) break;
    uint32_t room = 0;
    unsigned char* at = sock_line_room(&b, &room);
    size_t n = cut < cuts.size() ? cuts[cut++] : input.size() - pos;
    // A cut is held down to the input left and the room offered; the part held back is not made
    // up, the next cut simply goes on from pos. Once the cuts are used up, the rest goes in as
    // large as the room allows.
    n = std::min({n, input.size() - pos, static_cast<size_t>(room)});
    std::memcpy(at, input.data() + pos, n);
    // The filler has to add the count itself; the core knows of new bytes only through have.
    b.have += static_cast<uint32_t>(n);
    pos += n;
  }
  // Input that ends without an LF leaves its last bytes here, marked with code 2. After a closing
  // LF len is 0 and nothing is added.
  if (len) out.emplace_back(2, std::string(line.data(), len));
  return out;
}

TEST(SockLineReader, LinesComeOutWhateverTheCuts) {
  // 511 bytes with the LF, the longest line that a capacity of 512 hands out in one piece.
  const std::string l511 = std::string(510, 'a') + "\n";
  // 602 bytes: the first 511 come out with code 0, the other 91 (89 letters and CR LF) with code
  // 1.
  const std::string l600 = std::string(600, 'b') + "\r\n";
  struct Row {
    std::string input;
    std::vector<std::pair<int, std::string>> lines;
  };
  const std::vector<Row> rows = {
      {"250 ok\r\n", {{1, "250 ok\r\n"}}},
      {"one\ntwo\r\n", {{1, "one\n"}, {1, "two\r\n"}}},
      {"\n\r\n", {{1, "\n"}, {1, "\r\n"}}},
      {l511, {{1, l511}}},
      // 511 bytes fill a 512-byte capacity: the LF comes in the next call.
      {std::string(511, 'c') + "\n", {{0, std::string(511, 'c')}, {1, "\n"}}},
      {l600, {{0, std::string(511, 'b')}, {1, std::string(89, 'b') + "\r\n"}}},
      {"tail without end", {{2, "tail without end"}}},
  };
  // The fixed seed gives the same cuts on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const Row& row : rows) {
    // The two extremes come first: single bytes, which part every CR from its LF, and no cuts at
    // all, which offers the whole input at once.
    std::vector<std::vector<size_t>> cut_sets = {std::vector<size_t>(row.input.size(), 1), {}};
    for (int k = 0; k < 20; ++k) {
      std::vector<size_t> cuts;
      for (size_t done = 0; done < row.input.size();) {
        cuts.push_back(1 + rng() % 64);
        done += cuts.back();
      }
      cut_sets.push_back(cuts);
    }
    for (const auto& cuts : cut_sets) {
      EXPECT_EQ(read_all(row.input, cuts, 512), row.lines) << row.input.substr(0, 20) << " cuts " << cuts.size();
    }
  }
}

// Owns a listening loopback socket and closes it at the end of its scope. The port is left 0 in
// bind, so the system picks a free one, and getsockname reads it back.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listener() { close(fd); }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each test gets a new fixture, so the stop code starts at 0. The socket layer holds only a
// pointer to it, which TearDown takes back before the fixture is destroyed.
class SockWaits : public ::testing::Test {
 protected:
  std::atomic<uint16_t> stop{0};
  void SetUp() override { sock_set_stop(&stop); }
  void TearDown() override { sock_set_stop(nullptr); }
  // A connection to l, accepted on the other side (the peer's fd).
  int connect_to(Listener& l, SmtpConn* c) {
    c->timeoutSeconds = 5;
    EXPECT_EQ(SockConnect(c, "127.0.0.1", l.port, nullptr), 0);
    return accept(l.fd, nullptr, nullptr);
  }
  // Sets the stop code after ms.
  std::thread stop_after(int ms) {
    return std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      stop = 1;
    });
  }
};

TEST_F(SockWaits, ReceiveGivesUpAfterTheTimeOutOfTheConnection) {
  Listener l;
  SmtpConn c{};
  const int peer = connect_to(l, &c);
  c.timeoutSeconds = 2;
  char buf[16];
  const auto t = Clock::now();
  EXPECT_EQ(SockRecv(&c, buf, sizeof buf), -1);
  // The connection was made with 5 seconds; an end before 3.5 shows that the receive goes by the 2
  // set since.
  EXPECT_GE(seconds_since(t), 1.9);
  EXPECT_LT(seconds_since(t), 3.5);
  close(peer);
  EXPECT_EQ(SockClose(c.socket), 0);
}

TEST_F(SockWaits, ReceiveSendAndConnectEndWithinASecondOfTheStop) {
  {
    Listener l;
    SmtpConn c{};
    const int peer = connect_to(l, &c);
    // With 60 seconds allowed, an end within 1.5 can't be the time-out: the stop comes at 0.3 and
    // the wait has a second to notice it.
    c.timeoutSeconds = 60;
    char buf[16];
    std::thread s = stop_after(300);
    const auto t = Clock::now();
    EXPECT_EQ(SockRecv(&c, buf, sizeof buf), -1);
    EXPECT_LT(seconds_since(t), 1.5);
    s.join();
    close(peer);
    (void)SockClose(c.socket);
  }
  // The earlier thread is joined, so it cannot set the code again after this reset.
  stop = 0;
  {
    Listener l;
    SmtpConn c{};
    const int peer = connect_to(l, &c);  // never reads
    c.timeoutSeconds = 60;
    // As the peer never reads, the send can finish only if the socket buffers take all 8 MiB;
    // otherwise it is still waiting when the stop comes.
    const std::string big(8 << 20, 'x');
    std::thread s = stop_after(300);
    const auto t = Clock::now();
    EXPECT_EQ(SockSendAll(&c, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_LT(seconds_since(t), 1.5);
    s.join();
    close(peer);
    (void)SockClose(c.socket);
  }
  stop = 0;
  {
    // A listener that never accepts, its backlog filled: a connect hangs.
    Listener l(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so that filling the backlog doesn't hang the test itself. The fillers stay
      // open until the connect has been timed.
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(l.port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(f);
    }
    SmtpConn c{};
    c.timeoutSeconds = 60;
    std::thread s = stop_after(300);
    const auto t = Clock::now();
    const int r = SockConnect(&c, "127.0.0.1", l.port, nullptr);
    // Taken before the join, which would otherwise add the rest of the 300 ms to a quick connect.
    const double took = seconds_since(t);
    s.join();
    // Linux may complete the handshake into a full backlog; a connect that
    // hangs must end at the stop.
    if (r != 0) {
      EXPECT_EQ(r, 3);
      EXPECT_LT(took, 1.5);
    } else {
      (void)SockClose(c.socket);
    }
    for (int f : fillers) close(f);
  }
}

TEST_F(SockWaits, ClosedPortsAndClosedPeers) {
  int port = 0;
  {
    // The scope closes the listener again, which leaves a port number that nobody should be
    // listening on.
    Listener l;
    port = l.port;
  }
  SmtpConn c{};
  c.timeoutSeconds = 5;
  EXPECT_EQ(SockConnect(&c, "127.0.0.1", static_cast<uint16_t>(port), nullptr), 3);
  Listener l;
  const int peer = connect_to(l, &c);
  close(peer);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first send may still go out; the later ones meet the reset (no SIGPIPE).
  const std::string data(65536, 'y');
  int r = 0;
  for (int i = 0; i < 50 && r != -1; ++i) r = SockSendAll(&c, data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_EQ(r, -1);
  char buf[8];
  EXPECT_EQ(SockRecv(&c, buf, sizeof buf), -1);
  (void)SockClose(c.socket);
}

TEST(SockNames, DottedQuadsOnly) {
  EXPECT_EQ(SockInetAddr("198.18.1.3"), static_cast<int64_t>(htonl(0xC6120103)));
  // The result is 64 bits wide so that this address, 4294967295, stays distinct from the -1 of a
  // refused name.
  EXPECT_EQ(SockInetAddr("255.255.255.255"), static_cast<int64_t>(0xFFFFFFFFu));
  for (const char* name : {"1.2.3", "mail.example", "", "1.2.3.4.5", "256.1.1.1"})
    EXPECT_EQ(SockInetAddr(name), -1) << name;
}

TEST(SockListener, AcceptsAndTellsThePeer) {
  int32_t ls = -1;
  ASSERT_EQ(SockListen(0, "127.0.0.1", &ls), 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  int32_t s = -1;
  uint32_t peer = 0;
  // Nobody has connected yet: the accept answers 1 at once instead of blocking, hence the polling
  // loop below, which allows about a second.
  EXPECT_EQ(SockAccept(ls, &s, &peer), 1);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int r = 1;
  for (int i = 0; i < 100 && r == 1; ++i) {
    r = SockAccept(ls, &s, &peer);
    if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(peer, htonl(INADDR_LOOPBACK));
  int32_t other = -1;
  // The port is still held by ls; a port in use and an unreadable address give the same code 2.
  EXPECT_EQ(SockListen(ntohs(sa.sin_port), "127.0.0.1", &other), 2);
  EXPECT_EQ(SockListen(25, "not-an-address", &other), 2);
  close(c);
  (void)SockClose(s);
  (void)SockClose(ls);
}

}  // namespace
