// The SMTP server's session: the greeting, the command table, the envelope
// and message written to the receive file, and the replies.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "engine/datetext.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "services/smtp/daemon.h"
#include "services/smtp/receiver.h"
#include "services/smtp/sock.h"

namespace {

constexpr uint32_t LINE_ROOM = SOCK_READER_BUFFER;  // lines of at most 511 bytes
constexpr const char* DATE_PATTERN = "%6, 1 %3 4 %7:9:# |";

enum Command { C_NONE, C_MAIL, C_RCPT, C_DATA, C_QUIT, C_HELO, C_RSET, C_NOOP, C_VRFY };

// Compared as a prefix without case, in this order: the first match decides.
constexpr struct {
  const char* word;
  Command command;
} COMMANDS[] = {
    {"MAIL", C_MAIL}, {"RCPT", C_RCPT}, {"DATA", C_DATA}, {"QUIT", C_QUIT},
    {"HELO", C_HELO}, {"RSET", C_RSET}, {"NOOP", C_NOOP}, {"VRFY", C_VRFY},
};

constexpr const char* REPLY_OK = "250 Ok\r\n";
constexpr const char* REPLY_DATA = "354 Enter mail, end with \".\" on a line by itself\r\n";
constexpr const char* REPLY_VRFY = "252 Cannot VRFY non-local user\r\n";
constexpr const char* REPLY_LOCAL_ERROR = "451 Local error in processing\r\n";
constexpr const char* REPLY_STORAGE = "452 Insufficient system storage\r\n";
constexpr const char* REPLY_SYNTAX = "500 Syntax error\r\n";
constexpr const char* REPLY_ARGUMENTS = "501 Syntax error in arguments\r\n";
constexpr const char* REPLY_SEQUENCE = "503 Bad command sequence\r\n";

enum class End { Running, Quit, ReadFailed, WriteFailed };

struct Session {
  CxeCtx* ctx;
  SmtpDaemonState* d;
  SmtpConn* conn;
  SockReader reader;
  uint32_t peer;
  char peerName[NI_MAXHOST];
  char helo[SMTP_HELO_MAX + 1];
  int state;  // 0 no MAIL, 1 MAIL taken, 2 a RCPT taken
  char receiveDir[QMIO_PATH_MAX];
  End end;
  char line[LINE_ROOM];
  ReceiveFile rf;
};

bool starts_nocase(const char* text, size_t length, const char* word) {
  const size_t n = std::strlen(word);
  return length >= n && strncasecmp(text, word, n) == 0;
}

Command find_command(const char* line, size_t length) {
  for (const auto& c : COMMANDS)
    if (starts_nocase(line, length, c.word)) return c.command;
  return C_NONE;
}

// The line without its LF and a CR before it.
size_t content_length(const char* line, size_t length) {
  if (length && line[length - 1] == '\n') --length;
  if (length && line[length - 1] == '\r') --length;
  return length;
}

void reply(Session* s, const char* text) {
  if (s->end != End::Running && s->end != End::Quit) return;
  if (SockSendAll(s->conn, text, static_cast<uint32_t>(std::strlen(text))) < 0) s->end = End::WriteFailed;
}

void reply_with_host(Session* s, const char* code, const char* tail) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %s%s\r\n", code, s->d->hostName, tail);
  reply(s, text);
}

void peer_name(Session* s) {
  s->peerName[0] = 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = s->peer;
  CxeSemGuard hold(static_cast<CxeSem>(s->d->resolverLock));
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, s->peerName, sizeof s->peerName, nullptr, 0,
                  NI_NAMEREQD) != 0)
    s->peerName[0] = 0;
}

// MAIL and RCPT: the word's argument must begin with `tag`; a CR or NUL
// inside would be read as a line end later, so such a line is refused.
const char* check_envelope(const char* line, size_t length, const char* tag) {
  const size_t content = content_length(line, length);
  size_t at = 4;
  while (at < content && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (!starts_nocase(line + at, content - at, tag)) return REPLY_ARGUMENTS;
  for (size_t i = 0; i < content; ++i)
    if (line[i] == '\r' || line[i] == '\0') return REPLY_ARGUMENTS;
  return nullptr;
}

void do_mail(Session* s, size_t length) {
  if (const char* refused = check_envelope(s->line, length, "FROM:")) return reply(s, refused);
  if (s->rf.open && receive_file_restart(&s->rf)) (void)ReceiveFileClose(&s->rf, 1);  // a fresh file follows
  if (!s->rf.open && ReceiveFileCreate(s->receiveDir, &s->rf)) {
    s->state = 0;
    return reply(s, REPLY_LOCAL_ERROR);
  }
  if (receive_file_write(&s->rf, s->line, length)) {
    s->state = 0;
    return reply(s, REPLY_STORAGE);
  }
  s->state = 1;
  reply(s, REPLY_OK);
}

void do_rcpt(Session* s, size_t length) {
  if (s->state == 0) return reply(s, REPLY_SEQUENCE);
  if (const char* refused = check_envelope(s->line, length, "TO:")) return reply(s, refused);
  if (receive_file_write(&s->rf, s->line, length)) return reply(s, REPLY_STORAGE);
  s->state = 2;
  reply(s, REPLY_OK);
}

// The message lines up to the end line. Only "." CR LF ends it, and only
// after a line that ended with CR LF (or as the first line): a "." line
// with a bare LF on either side is content, so a relayed message cannot
// carry a second transaction of its own.
void do_data(Session* s) {
  if (s->state != 2) return reply(s, REPLY_SEQUENCE);
  reply(s, REPLY_DATA);
  if (s->end != End::Running) return;
  char trace[SMTP_TRACE_ROOM];
  const size_t n = SmtpReceivedHeader(s->ctx, s->peer, s->peerName, s->helo, trace);
  bool failed = receive_file_write(&s->rf, trace, n) != 0;
  bool line_start = true, after_crlf = true;
  char last = '\n';
  for (;;) {
    uint32_t length = 0;
    const int r = SockReadLine(&s->reader, s->line, LINE_ROOM, &length);
    if (r < 0) {
      s->end = End::ReadFailed;
      return;
    }
    const char* p = s->line;
    if (line_start && r == 1 && after_crlf && length == 3 && std::memcmp(p, ".\r\n", 3) == 0) break;
    if (line_start && length >= 2 && p[0] == '.' && p[1] == '.') {
      ++p;
      --length;
    }
    if (!failed && length) failed = receive_file_write(&s->rf, p, length) != 0;
    if (r == 1) after_crlf = length >= 2 ? p[length - 2] == '\r' : last == '\r';
    if (length) last = p[length - 1];
    line_start = r == 1;
  }
  s->state = 0;
  if (failed) return reply(s, REPLY_STORAGE);  // the file stays open for the next MAIL
  if (ReceiveFileClose(&s->rf, 0)) return reply(s, REPLY_LOCAL_ERROR);
  ++s->d->received;
  CxeWakeTickLoop(s->ctx);  // the inbound pass takes the file in its next tick
  reply(s, REPLY_OK);
}

void do_helo(Session* s, size_t length) {
  const size_t content = content_length(s->line, length);
  size_t at = 4;
  while (at < content && (s->line[at] == ' ' || s->line[at] == '\t')) ++at;
  size_t n = 0;
  // Cut at a control character: a CR in it would split the Received header.
  while (at + n < content && n < SMTP_HELO_MAX && static_cast<unsigned char>(s->line[at + n]) >= 0x20 &&
         s->line[at + n] != 0x7F)
    ++n;
  std::memcpy(s->helo, s->line + at, n);
  s->helo[n] = 0;
  reply_with_host(s, "250", " Ok");
}

void dispatch(Session* s, size_t length) {
  switch (find_command(s->line, length)) {
    case C_MAIL:
      return do_mail(s, length);
    case C_RCPT:
      return do_rcpt(s, length);
    case C_DATA:
      return do_data(s);
    case C_QUIT:
      reply_with_host(s, "221", " Closing transmission channel");
      if (s->end == End::Running) s->end = End::Quit;
      return;
    case C_HELO:
      return do_helo(s, length);
    case C_RSET:
      s->state = 0;  // an open receive file is kept for the next MAIL
      return reply(s, REPLY_OK);
    case C_NOOP:
      return reply(s, REPLY_OK);
    case C_VRFY:
      return reply(s, REPLY_VRFY);
    default:
      return reply(s, REPLY_SYNTAX);
  }
}

void run(Session* s) {
  reply_with_host(s, "220", " Tolvane 5.2 Ready");
  bool overlong = false;
  while (s->end == End::Running && smtpd_go_on(s->ctx)) {
    uint32_t length = 0;
    const int r = SockReadLine(&s->reader, s->line, LINE_ROOM, &length);
    if (r < 0) {
      s->end = End::ReadFailed;
      break;
    }
    if (r == 0) {
      overlong = true;  // the pieces of an overlong line draw one 500 at its end
      continue;
    }
    if (overlong) {
      overlong = false;
      reply(s, REPLY_SYNTAX);
      continue;
    }
    dispatch(s, length);
  }
}

struct SessionFree {
  void operator()(Session* s) const {
    s->~Session();
    _QmmmFree(s);
  }
};

}  // namespace

size_t SmtpReceivedHeader(CxeCtx* ctx, uint32_t peer, const char* peer_name, const char* helo, char* out) {
  const SmtpDaemonState& d = smtpd_state();
  char address[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = peer;
  (void)inet_ntop(AF_INET, &a, address, sizeof address);
  char date[64] = "";
  QmdateZone zone = ctx && ctx->state ? static_cast<QmdateZone>(ctx->state->config.timeZone) : nullptr;
  (void)CxeFormatDateSecs(DATE_PATTERN, QmdateGetGMT(zone), date, sizeof date, nullptr, zone);
  const bool has_helo = helo && *helo, has_name = peer_name && *peer_name;
  std::string t = "Received: from ";
  t += has_helo ? helo : has_name ? peer_name : "";
  if (!(has_helo && has_name && strcasecmp(helo, peer_name) == 0)) {
    if (has_helo || has_name) t += "\r\n\t(";
    if (has_name) t += std::string(peer_name) + " ";
    t += std::string("[") + address + "]";
    if (has_helo || has_name) t += ")";
  }
  t += std::string("\r\n\tby ") + d.hostName + "; " + date + "\r\n";
  if (!has_helo) {
    t += std::string("X-Authentication-Warning: ") + d.hostName + ": " + (has_name ? peer_name : "");
    t += std::string("\r\n\t[") + address + "] didn't use HELO protocol\r\n";
  }
  const size_t n = std::min(t.size(), SMTP_TRACE_ROOM - 1);
  std::memcpy(out, t.data(), n);
  out[n] = 0;
  return n;
}

QmRc SmtpReceiverThread(CxeCtx* ctx, void* object, uint32_t) {
  SmtpDaemonState& d = smtpd_state();
  auto* accepted = static_cast<SmtpAccepted*>(object);
  const int32_t socket = accepted->socket;
  const uint32_t peer = accepted->peer;
  _QmmmFree(accepted);
  void* raw = _QmmmAlloc(sizeof(Session));
  if (!raw) {
    (void)SockClose(socket);
    --d.workers;
    return QM_NO_MEMORY;
  }
  std::unique_ptr<Session, SessionFree> s(new (raw) Session{});
  s->ctx = ctx;
  s->d = &d;
  AgentThreadBlock* t = agent_thread(ctx);
  s->conn = &t->smtp;
  *s->conn = SmtpConn{socket, d.receiveTimeout, 0};
  s->peer = peer;
  s->end = End::Running;
  (void)QmioPathModify(s->receiveDir, d.spoolRoot, nullptr, "receive");  // fits: the start checked the root
  SockReaderInit(&s->reader, s->conn);
  peer_name(s.get());
  run(s.get());
  if (s->end == End::ReadFailed) ++d.readErrors;
  if (s->end == End::WriteFailed) ++d.writeErrors;
  if (s->rf.open) (void)ReceiveFileClose(&s->rf, 1);  // a transaction cut off: nothing to keep
  (void)SockClose(socket);
  s->conn->socket = -1;
  s.reset();
  --d.workers;
  return 0;
}
