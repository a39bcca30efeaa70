// The sender thread: claims completed send files one after another, finds
// the mail exchangers of each file's destination, speaks the file's
// dialogue and leaves the send file and its result file side by side in
// "result" for the result pass. Replies are judged by their class only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "engine/log.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "hostmsg/adminmail.h"
#include "services/smtp/client.h"
#include "services/smtp/daemon.h"
#include "services/smtp/mx.h"
#include "services/smtp/sendq.h"
#include "services/smtp/sock.h"
#include "tolvane_strings.h"

namespace {

constexpr uint16_t SMTP_PORT = 25;

enum class Outcome { Complete, MxFailure, HostUnknown, HostDown, WriteError, ReadError };

struct FailureLine {
  const char* text;
  std::atomic<uint32_t> SmtpDaemonState::*counter;
};

// The last line of a failed dialogue, exactly as the result pass reads it.
FailureLine failure_line(Outcome o) {
  switch (o) {
    case Outcome::MxFailure:
      return {"450 MX lookup failure\n", &SmtpDaemonState::mxFailures};
    case Outcome::HostUnknown:
      return {"550 Host unknown\n", &SmtpDaemonState::unknownHosts};
    case Outcome::HostDown:
      return {"450 Host down\n", &SmtpDaemonState::hostsDown};
    case Outcome::WriteError:
      return {"420 TCP write error", &SmtpDaemonState::writeErrors};
    case Outcome::ReadError:
      return {"420 TCP read error", &SmtpDaemonState::readErrors};
    default:
      return {nullptr, &SmtpDaemonState::dialogues};
  }
}

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

void record(QmioFile* result, const char* data, uint32_t length) {
  uint32_t written = 0;
  (void)QmioWrite(result, QMIO_FROM_CURRENT, 0, length, data, &written);  // see SmtpReadReply
}

// One send file's dialogue over an open connection.
struct Session {
  CxeCtx* ctx;
  SendFileReader* file;
  QmioFile* result;
  SmtpConn conn;
  SockReader reader;
};

// The destination line into host (SMTPD_HOST_ROOM): Complete with host set,
// HostUnknown, or Complete with host empty when the file cannot be read.
Outcome destination(SendFileReader* file, char* host) {
  host[0] = 0;
  char line[SMTP_HOST_LINE_READ];
  uint32_t length = sizeof line;
  const int r = SendFileReadLine(file, line, &length);
  if (r < 0) return Outcome::Complete;
  if (r == 0 || length > SMTP_HOST_LINE_MAX) return Outcome::HostUnknown;
  // The line end byte by byte: a line ended by LF alone keeps its last character.
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  if (length == 0) return Outcome::HostUnknown;
  std::memcpy(host, line, length);
  host[length] = 0;
  const char* relay = smtpd_state().relayHost;
  if (relay[0]) std::snprintf(host, SMTPD_HOST_ROOM, "%s", relay);
  return Outcome::Complete;
}

// Tries the exchangers of host in turn: Complete when connected.
Outcome connect_exchanger(Session* s, const char* host) {
  SmtpDaemonState& d = smtpd_state();
  uint32_t generator = 0;
  {
    CxeSemGuard hold(static_cast<CxeSem>(d.resolverLock));
    generator = mx_generator();
  }
  for (int index = 0;; ++index) {
    char name[MX_NAME_ROOM + SMTPD_HOST_ROOM];
    int r = 0;
    {
      // Every lookup of this file shuffles equal preferences the same way.
      CxeSemGuard hold(static_cast<CxeSem>(d.resolverLock));
      mx_set_generator(generator);
      r = MxHost(host, name, sizeof name, index);
    }
    switch (r) {
      case 0:
        break;
      case MX_HOST_UNKNOWN:
        return Outcome::HostUnknown;
      case MX_NO_FURTHER:
        return Outcome::HostDown;
      default:
        return Outcome::MxFailure;
    }
    if (!smtpd_go_on(s->ctx)) return Outcome::HostDown;
    s->conn.timeoutSeconds = d.connectTimeout;
    if (SockConnect(&s->conn, name, SMTP_PORT, s->ctx) == 0) {
      // The last block of a message must not wait for the server's delayed ACK.
      const int one = 1;
      (void)setsockopt(s->conn.socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Outcome::Complete;
    }
  }
}

bool is_end_line(const char* line, uint32_t length) {
  return (length == 3 && std::memcmp(line, ".\r\n", 3) == 0) || (length == 2 && std::memcmp(line, ".\n", 2) == 0);
}

// The message after a 354, in blocks, up to and with its "." line: Complete,
// WriteError, or ReadError standing for a send file that ended first.
Outcome stream_message(Session* s) {
  char block[SMTP_DATA_BLOCK];
  uint32_t used = 0;
  bool line_start = true;
  s->conn.timeoutSeconds = smtpd_state().dataTimeout;
  for (;;) {
    uint32_t length = SMTP_DATA_BLOCK - used;
    const int r = SendFileReadLine(s->file, block + used, &length);
    if (r < 0) return Outcome::ReadError;
    const bool end = r == 1 && line_start && is_end_line(block + used, length);
    used += length;
    line_start = r == 1;
    if (end || used > SMTP_DATA_FLUSH) {
      if (!smtpd_go_on(s->ctx)) return Outcome::WriteError;
      if (SockSendAll(&s->conn, block, used) < 0) return Outcome::WriteError;
      used = 0;
      if (end) return Outcome::Complete;
    }
  }
}

// Greeting and dialogue on a connected session.
Outcome speak(Session* s) {
  SmtpDaemonState& d = smtpd_state();
  s->conn.timeoutSeconds = d.greetingTimeout;
  const int greeting = SmtpReadReply(&s->reader, nullptr, false);
  if (greeting < 0) return Outcome::ReadError;
  if (greeting != 2) return Outcome::Complete;  // unexpected: the result pass retries
  for (;;) {
    char line[SMTP_COMMAND_LINE_MAX];
    uint32_t length = sizeof line;
    // The end of the file ends the dialogue; so does a line too long to be a
    // command, which no server would answer before its end.
    if (SendFileReadLine(s->file, line, &length) != 1) return Outcome::Complete;
    s->conn.timeoutSeconds = d.commandTimeout;
    if (SockSendAll(&s->conn, line, length) < 0) return Outcome::WriteError;
    if (line[0] == 'D') {
      s->conn.timeoutSeconds = d.dataTimeout;
      const int cls = SmtpReadReply(&s->reader, s->result, true);
      if (cls < 0) return Outcome::ReadError;
      if (cls != 3) return Outcome::Complete;
      const Outcome o = stream_message(s);
      // A send file without its end: the dialogue stops short, nothing is
      // taken as a whole message.
      if (o == Outcome::ReadError) return Outcome::Complete;
      if (o != Outcome::Complete) return o;
      s->conn.timeoutSeconds = d.finalTimeout;
    }
    if (SmtpReadReply(&s->reader, s->result, false) < 0) return Outcome::ReadError;
  }
}

// The dialogue of one claimed file, recorded into its open result file.
void deliver(CxeCtx* ctx, QmioFile* send_file, QmioFile* result) {
  SmtpDaemonState& d = smtpd_state();
  SendFileReader file{};
  send_reader_init(&file, send_file);
  Session s{ctx, &file, result, SmtpConn{-1, 0, 0}, SockReader{}};
  SockReaderInit(&s.reader, &s.conn);
  char host[SMTPD_HOST_ROOM];
  Outcome o = destination(&file, host);
  if (o == Outcome::Complete && host[0]) {
    o = connect_exchanger(&s, host);
    if (o == Outcome::Complete) {
      record(result, "250 ok\r\n", 8);
      o = speak(&s);
      (void)SockClose(s.conn.socket);  // nothing is left to lose
    }
  }
  const FailureLine f = failure_line(o);
  if (f.text) record(result, f.text, static_cast<uint32_t>(std::strlen(f.text)));
  ++(d.*f.counter);
}

// The send file into "result"; when that fails it becomes a problem file,
// and when even that fails it stays where it is, its result file kept so no
// later claim speaks it again: false then (the name stays claimed).
bool settle(CxeCtx* ctx, const char* name) {
  QmRc rc = 0;
  char send_path[QMIO_PATH_MAX], result_dir[QMIO_PATH_MAX], result_path[QMIO_PATH_MAX];
  char result_name[QMIO_NAME_MAX];
  smtp_result_name(name, result_name, sizeof result_name);
  if (smtp_spool_path(send_path, "send", name) || smtp_spool_path(result_dir, "result", nullptr) ||
      smtp_spool_path(result_path, "result", result_name))
    return false;  // the names fitted when the file was claimed
  if (SmtpSpoolMove(ctx, name, SMTP_SPOOL_MOVE_SEND, nullptr, &rc) == 0) {
    // The move and the result file's name reach the disk, shared with the
    // other senders' syncs.
    (void)QmioSyncDir(result_dir);  // a lost sync can only repeat a dialogue
    return true;
  }
  const QmRc problem = CxeProblemFile(ctx, nullptr, nullptr, send_path, 1);
  if (problem) {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_RESULT_MOVE_KEPT), static_cast<const char*>(name), problem);
    return false;
  }
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_RESULT_MOVE_FAILED), static_cast<const char*>(name), rc);
  (void)QmioDelete(result_path);  // without its send file it pairs with nothing
  return true;
}

void send_one(CxeCtx* ctx, const char* name, QmioFile* send_file) {
  QmioFile result{};
  if (SmtpSpoolMove(ctx, name, SMTP_SPOOL_CREATE_RESULT, &result, nullptr) == 0) {
    deliver(ctx, send_file, &result);
    // The replies are on disk before the pair is visible to the result pass.
    (void)QmioFlush(&result);
    (void)QmioClose(&result);
  }
  // Without a new result file (an earlier attempt's is there, or none can be
  // made) the file goes to "result" as it is: never a second dialogue.
  (void)QmioClose(send_file);  // opened read-only
  if (settle(ctx, name)) sendq_claim_done(ctx, name);
}

}  // namespace

QmRc SmtpSenderThread(CxeCtx* ctx, void*, uint32_t) {
  SmtpDaemonState& d = smtpd_state();
  SendQueueSlotCheck(ctx);
  while (smtpd_go_on(ctx)) {
    char name[sizeof(SendQueueEntry{}.name)] = {0};
    QmioFile file{};
    if (SendQueueClaim(ctx, name, &file)) break;
    send_one(ctx, name, &file);
  }
  --d.senders;
  --d.workers;
  return 0;
}
