// The SMTP server's session over any client bytes: every reply is one of
// the server's replies, whole and CR LF ended; the session ends when the
// client does; nothing is left under an "x" name, and every stored file
// begins with the MAIL line it was asked for.
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "fuzz_util.h"
#include "inetconv/entry.h"
#include "services/smtp/daemon.h"
#include "services/smtp/receiver.h"

namespace {

// A dialogue longer than this only repeats what a shorter one covers.
constexpr size_t SESSION_FUZZ_MAX = 64 * 1024;

struct Program {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;
  std::string receive;
  Program() {
    cx_describe(&desc);
    if (ctx_create(&ctx, &desc) || state_create(ctx, &stateHandle, &desc)) std::abort();
    ctx->threadNo = 1;  // as a receiver thread: the main thread's pulse keeps the console
    SmtpDaemonState& d = smtpd_state();
    std::snprintf(d.spoolRoot, sizeof d.spoolRoot, "%s", fuzz::scratch().c_str());
    std::snprintf(d.hostName, sizeof d.hostName, "fuzz.test");
    d.receiveTimeout = 5;
    receive = fuzz::path("receive");
    std::filesystem::create_directory(receive);
  }
};

Program& program() {
  static Program* p = new Program;  // never freed: the fuzzer ends the process
  return *p;
}

void check_replies(const std::string& replies) {
  static const std::set<std::string> CODES = {"220", "221", "250", "252", "354",
                                              "451", "452", "500", "501", "503"};
  size_t at = 0;
  while (at < replies.size()) {
    const size_t end = replies.find("\r\n", at);
    if (end == std::string::npos || end - at < 4 || !CODES.count(replies.substr(at, 3)) || replies[at + 3] != ' ')
      std::abort();
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > SESSION_FUZZ_MAX) return 0;
  Program& p = program();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread writer([&] {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fds[0], data + done, size - done);
      if (n <= 0) break;  // the session ended first
      done += static_cast<size_t>(n);
    }
    (void)shutdown(fds[0], SHUT_WR);
  });
  std::string replies;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) replies.append(buf, static_cast<size_t>(n));
  });
  auto* block = static_cast<SmtpAccepted*>(_QmmmAlloc(sizeof(SmtpAccepted)));
  block->socket = fds[1];
  block->peer = htonl(0x7F000001);
  SmtpDaemonState& d = smtpd_state();
  ++d.workers;
  (void)SmtpReceiverThread(p.ctx, block, 0);  // it closes its end
  writer.join();
  reader.join();
  close(fds[0]);
  if (d.workers.load() != 0) std::abort();
  if (replies.compare(0, 24, "220 fuzz.test Tolvane 5.") != 0) std::abort();
  check_replies(replies);
  for (const auto& e : std::filesystem::directory_iterator(p.receive)) {
    const std::string name = e.path().filename().string();
    if (name[0] == 'x') std::abort();
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (strncasecmp(text.c_str(), "MAIL", 4) != 0) std::abort();
  }
  fuzz::empty_dir(p.receive);
  return 0;
}
