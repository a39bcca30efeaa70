// The client's readers and spool moves: the send file read line by line,
// the reply reader core, and the moves between "send" and "result" under
// the spool lock.
#include <cstdio>
#include <cstring>

#include "cxenv1a/diag.h"
#include "engine/threads.h"
#include "services/smtp/client.h"
#include "services/smtp/daemon.h"

namespace {

struct ReplySource {
  SockReader* reader;
};

int read_from_socket(void* user, char* out, uint32_t capacity, uint32_t* length_r) {
  return SockReadLine(static_cast<ReplySource*>(user)->reader, out, capacity, length_r);
}

bool final_line(const char* line, uint32_t length) {
  if (length < 4) return true;
  const char c = line[3];
  return c == ' ' || c == '\r' || c == '\n';
}

// Exclusive create, read and write.
constexpr uint16_t RESULT_CREATE_MODE = 0x13E;

}  // namespace

QmRc smtp_spool_path(char* out, const char* sub, const char* name) {
  char dir[QMIO_PATH_MAX];
  if (QmRc rc = QmioPathModify(dir, smtpd_state().spoolRoot, nullptr, sub)) return rc;
  return name ? QmioPathModify(out, dir, nullptr, name) : QmioPathCopy(out, dir);
}

void smtp_result_name(const char* name, char* out, size_t room) {
  std::snprintf(out, room, "r%s", name[0] ? name + 1 : "");
}

void send_reader_init(SendFileReader* r, QmioFile* file) {
  r->file = file;
  r->at = r->have = 0;
  r->ended = false;
}

int SendFileReadLine(SendFileReader* r, char* out, uint32_t* length_io) {
  const uint32_t capacity = *length_io;
  uint32_t n = 0;
  for (;;) {
    while (r->at < r->have) {
      if (n == capacity) {
        *length_io = n;
        return 0;
      }
      const unsigned char c = r->data[r->at++];
      out[n++] = static_cast<char>(c);
      if (c == '\n') {
        *length_io = n;
        return 1;
      }
    }
    if (n == capacity && capacity > 0) {
      *length_io = n;
      return 0;
    }
    if (r->ended) {
      *length_io = n;
      return -1;
    }
    uint32_t got = 0;
    const QmRc rc = QmioRead(r->file, -1, sizeof r->data, r->data, &got);
    r->at = 0;
    r->have = rc == 0 || rc == QM_EOF ? got : 0;
    if (rc != 0) r->ended = true;
  }
}

int smtp_reply_scan(SmtpLineSource read, void* user, SmtpReplyLine* final_r) {
  char line[SMTP_REPLY_LINE_MAX + 1];
  for (;;) {
    uint32_t length = 0;
    const int r = read(user, line, sizeof line, &length);
    if (r < 0) return -1;
    const bool whole = r == 1;
    if (!whole) {
      // The rest of a long line belongs to it: never judged as a line.
      char drop[SMTP_REPLY_LINE_MAX + 1];
      for (;;) {
        uint32_t dropped = 0;
        const int d = read(user, drop, sizeof drop, &dropped);
        if (d < 0) return -1;
        if (d == 1) break;
      }
    }
    if (!final_line(line, length)) continue;
    std::memcpy(final_r->text, line, length);
    if (!whole) {
      // A cut line still ends its line: the result file keeps one reply per line.
      final_r->text[length++] = '\r';
      final_r->text[length++] = '\n';
    }
    final_r->text[length] = 0;
    final_r->length = length;
    const char c = line[0];
    return c >= '0' && c <= '9' ? c - '0' : 0;
  }
}

int SmtpReadReply(SockReader* reader, QmioFile* result, bool data_flag) {
  ReplySource source{reader};
  SmtpReplyLine final{};
  const int cls = smtp_reply_scan(read_from_socket, &source, &final);
  if (cls < 0 || !result || (data_flag && cls == 3)) return cls;
  uint32_t written = 0;
  // A result file that cannot be written shows a short dialogue: the
  // result pass then retries the file.
  (void)QmioWrite(result, QMIO_FROM_CURRENT, 0, final.length, final.text, &written);
  return cls;
}

int SmtpSpoolMove(CxeCtx*, const char* name, int operation, QmioFile* result, QmRc* rc_r) {
  SmtpDaemonState& d = smtpd_state();
  QmRc rc = 0;
  {
    CxeSemGuard hold(static_cast<CxeSem>(d.spoolLock));
    char from[QMIO_PATH_MAX], to[QMIO_PATH_MAX];
    switch (operation) {
      case SMTP_SPOOL_CREATE_RESULT: {
        char result_name[QMIO_NAME_MAX];
        smtp_result_name(name, result_name, sizeof result_name);
        rc = smtp_spool_path(to, "result", result_name);
        if (!rc) rc = QmioOpen(to, RESULT_CREATE_MODE, result);
        break;
      }
      case SMTP_SPOOL_MOVE_SEND:
        rc = smtp_spool_path(from, "send", name);
        if (!rc) rc = smtp_spool_path(to, "result", name);
        if (!rc) rc = cxenv_fail("SmtpSpoolMove");
        if (!rc) rc = QmioMove(from, to);
        break;
      default:
        rc = QM_BAD_PATH;  // no such operation
        break;
    }
  }
  if (rc_r) *rc_r = rc;
  return rc ? -1 : 0;
}
