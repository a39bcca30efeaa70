// tcp-echo-probe: the engine's test gateway with one TCP listener service,
// for the listener's tests and for a look at it from a shell.
//
//   tcp-echo-probe NAME PORT MAX IDLE ACCEPT MODE /home=GW [switches]
//
// MODE is "echo" (lines back as they come; a line "write N" turns the
// connection to write mode), "return" (the handler returns at once) or
// "write:N" (N bytes of a fixed pattern, byte i = i * 31 + (i >> 16) mod 256).
// Lines it prints, each starting "probe: ":
//   port P fds F        once the listener is bound (F: open descriptors then)
//   start RC            TcpServiceStart's result
//   handler PEER MODE rc RC bytes N   when a handler returns
//   end active A running R fds F      after the listener has gone
// TCP_PROBE_FAIL, when set, is a fault plan (as CXENV_FAIL) put in force
// right after the start, so it hits the connection threads' starts.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/svtcp.h"
#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/state.h"
#include "services/tcp/tcp_service.h"
#include "tolvane_strings.h"

namespace {

constexpr int64_t PROBE_WAIT_MS = 30000;
constexpr size_t PROBE_CHUNK = 65536;

struct ProbeSetup {
  const char* name = "echo";
  uint16_t port = 0;
  uint16_t max = 2;
  uint16_t idle = 600;
  uint16_t accept = 5;
  std::string mode = "echo";
  uint64_t writeBytes = 0;
};

ProbeSetup setup;
std::atomic<int32_t> active{0};
std::atomic<int32_t> running{0};
std::mutex print_lock;
std::thread port_finder;
std::atomic<bool> finder_stop{false};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  std::lock_guard<std::mutex> hold(print_lock);
  std::fputs("probe: ", stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the walk's own descriptor
  }
  return n;
}

// The port of the one listening TCP socket among the open descriptors, or 0.
int listening_port() {
  for (int fd = 0; fd < 1024; ++fd) {
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET)
      return ntohs(a.sin_port);
  }
  return 0;
}

unsigned char pattern(uint64_t i) { return static_cast<unsigned char>(i * 31 + (i >> 16)); }

QmRc write_pattern(SvTcpEndpoint* conn, uint64_t total, uint64_t* sent_r) {
  std::vector<unsigned char> chunk(PROBE_CHUNK);
  *sent_r = 0;
  while (*sent_r < total) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(PROBE_CHUNK, total - *sent_r));
    for (size_t k = 0; k < n; ++k) chunk[k] = pattern(*sent_r + k);
    size_t done = 0;
    const QmRc rc = svTcpWrite(conn, chunk.data(), n, &done);
    *sent_r += done;
    if (rc) return rc;
  }
  return 0;
}

void handler(CxeCtx*, SvTcpEndpoint* conn) {
  char peer[64] = "";
  (void)svTcpConnectInfoPeer(conn, peer, sizeof peer, 0);  // a live connection has one
  QmRc rc = 0;
  uint64_t bytes = 0;
  std::string mode = setup.mode;
  if (mode == "write") {
    rc = write_pattern(conn, setup.writeBytes, &bytes);
  } else if (mode == "echo") {
    std::string line;
    char buf[512];
    while (rc == 0) {
      size_t got = 0;
      if ((rc = svTcpRead(conn, buf, sizeof buf, &got)) != 0) break;
      bytes += got;
      line.append(buf, got);
      size_t nl = 0;
      while ((nl = line.find('\n')) != std::string::npos && rc == 0) {
        const std::string one = line.substr(0, nl + 1);
        line.erase(0, nl + 1);
        if (one.rfind("write ", 0) == 0) {
          mode = "write";
          uint64_t sent = 0;
          rc = write_pattern(conn, std::strtoull(one.c_str() + 6, nullptr, 10), &sent);
          bytes = sent;
          break;
        }
        size_t done = 0;
        rc = svTcpWrite(conn, one.data(), one.size(), &done);
      }
      if (mode == "write") break;
    }
  }
  say("handler %s %s rc %04X bytes %llu", peer, mode.c_str(), static_cast<unsigned>(rc),
      static_cast<unsigned long long>(bytes));
}

QmRc probe_start(CxeCtx* ctx) {
  // The log entries of the server of that name; POP3's for any other.
  uint32_t entries[3] = {STR_POP3_LISTENING, STR_POP3_CONNECT, STR_POP3_DISCONNECT};
  if (std::strcmp(setup.name, "imap4") == 0)
    entries[0] = STR_IMAP4_LISTENING, entries[1] = STR_IMAP4_CONNECT, entries[2] = STR_IMAP4_DISCONNECT;
  if (std::strcmp(setup.name, "ldap") == 0)
    entries[0] = STR_LDAP_LISTENING, entries[1] = STR_LDAP_CONNECT, entries[2] = STR_LDAP_DISCONNECT;
  const QmRc rc = TcpServiceStart(ctx, setup.name, setup.port, setup.idle, setup.accept, setup.max, handler,
                                  entries[0], entries[1], entries[2], &active, &running, 0);
  if (const char* plan = std::getenv("TCP_PROBE_FAIL")) cxenv_fail_set(plan);
  say("start %04X", static_cast<unsigned>(rc));
  port_finder = std::thread([] {
    const int64_t end = CxClockNowMs() + PROBE_WAIT_MS;
    while (!finder_stop.load() && CxClockNowMs() < end) {
      if (int port = listening_port()) {
        say("port %d fds %d", port, open_fds());
        return;
      }
      CxClockSleepMs(10);
    }
  });
  return 0;
}

// The service module's shutdown: wait for the last connection and the
// listener (bounded, so a fault shows as a count rather than a hang).
QmRc probe_stop(CxeCtx*) {
  const int64_t end = CxClockNowMs() + PROBE_WAIT_MS;
  while ((active.load() > 0 || running.load() != 0) && CxClockNowMs() < end) CxClockSleepMs(20);
  finder_stop = true;
  if (port_finder.joinable()) port_finder.join();
  say("end active %d running %d fds %d", active.load(), running.load(), open_fds());
  return 0;
}

bool parse(int argc, char** argv) {
  if (argc < 7) return false;
  setup.name = argv[1];
  setup.port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
  setup.max = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
  setup.idle = static_cast<uint16_t>(std::strtoul(argv[4], nullptr, 10));
  setup.accept = static_cast<uint16_t>(std::strtoul(argv[5], nullptr, 10));
  setup.mode = argv[6];
  if (setup.mode.rfind("write:", 0) == 0) {
    setup.writeBytes = std::strtoull(setup.mode.c_str() + 6, nullptr, 10);
    setup.mode = "write";
  }
  return setup.mode == "echo" || setup.mode == "return" || setup.mode == "write";
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr, "usage: %s NAME PORT MAX IDLE ACCEPT echo|return|write:N /home=GW [switches]\n", argv[0]);
    return 2;
  }
  CxeDescriptor desc;
  (void)CxeDescDefaults(&desc);  // always 0
  desc.stringsFileName = "tolvane.fil";
  desc.stringsFileId = 5;
  desc.stringsMinStamp = 0x33DF5541;
  desc.EveryInit = probe_start;
  desc.EveryTerm = probe_stop;
  std::vector<char*> rest{argv[0]};
  for (int i = 7; i < argc; ++i) rest.push_back(argv[i]);
  rest.push_back(nullptr);
  CxeMain(static_cast<int>(rest.size() - 1), rest.data(), &desc);
}
