// The paired walk over a send file and its replies, and the reports of
// failed recipients: host statuses for correlated messages, else a notice
// to the Internet sender.
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/status.h"
#include "inetconv/notice.h"
#include "inetconv/results.h"
#include "inetconv/results_private.h"
#include "inetconv/textstream.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpResl";
// Bytes of an envelope line or reply kept; the rest of a longer one is read and dropped.
constexpr size_t LINE_KEEP = 1024;
constexpr uint16_t IDENTITY_LENGTH = 12;

// The message's foreign identity: "s", the name in lower case, "0" in position 10.
std::string identity_of(const char* name) {
  std::string id = results_lower(name);
  if (id.size() > 9) id[9] = '0';
  if (!id.empty()) id[0] = 's';
  return id;
}

std::string printable(std::string_view s, size_t cut) {
  std::string out(s.substr(0, cut));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) c = '?';
  }
  return out;
}

// Line-wise reading over a LineReader; whole lines without their line end.
struct Lines {
  LineReader* reader;
  bool atStart = true;
  QmRc error = 0;
  // 1 a line, 0 the end, -1 a read error (in `error`).
  int next(std::string* line) {
    line->clear();
    LinePiece p{};
    bool any = false;
    for (;;) {
      const int got = LineReaderPiece(reader, &p, &atStart, &error);
      if (got < 0) return -1;
      if (got == 0) return any ? 1 : 0;
      any = true;
      if (line->size() < LINE_KEEP) line->append(p.text, std::min<size_t>(p.length, LINE_KEEP - line->size()));
      if (p.whole) return 1;
    }
  }
};

bool is_dot_line(const LinePiece& p) { return p.lineStart && p.whole && p.length == 1 && p.text[0] == '.'; }

// The message lines after DATA up to its "." line, each handed to `copy`
// (null: passed over). 1 when the "." line came, 0 at an early end, -1 error.
template <typename Copy>
int pass_message(Lines& lines, Copy copy) {
  LinePiece p{};
  for (;;) {
    const int got = LineReaderPiece(lines.reader, &p, &lines.atStart, &lines.error);
    if (got <= 0) return got;
    copy(p);
    if (is_dot_line(p)) return 1;
  }
}

// The send file reaches its QUIT line: host, HELO, MAIL, recipients, DATA,
// the message, ".", QUIT. 0, CX_GENERAL_ERROR, or the reader's failure; the
// reader is rewound.
QmRc check_complete(LineReader* send) {
  if (QmRc rc = LineReaderSeek(send, 0)) return rc;
  Lines lines{send};
  std::string line;
  int got = 1;
  for (int i = 0; i < 3 && got == 1; ++i) got = lines.next(&line);
  if (got == 1 && line.compare(0, 4, "MAIL") != 0) got = 0;
  while (got == 1 && (got = lines.next(&line)) == 1 && line.compare(0, 1, "R") == 0) {
  }
  if (got == 1) got = pass_message(lines, [](const LinePiece&) {});
  if (got == 1) got = lines.next(&line);
  if (got < 0) return lines.error;
  if (got == 0) return CX_GENERAL_ERROR;
  return LineReaderSeek(send, 0);
}

// The reverse path of a MAIL line; empty for "MAIL FROM:<>" or a line too short.
std::string reverse_path(const std::string& mail) {
  if (mail.size() < 12 || mail[11] == '>') return {};
  const size_t end = mail.find('>', 11);
  return mail.substr(11, end == std::string::npos ? std::string::npos : end - 11);
}

std::string rcpt_address(const std::string& rcpt) {
  const size_t lt = rcpt.find('<');
  if (lt == std::string::npos) return {};
  const size_t gt = rcpt.find('>', lt + 1);
  return rcpt.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
}

void log_pair(CxeCtx* ctx, const std::string& sent, const std::string& reply) {
  const uint16_t level = !reply.empty() && reply[0] == '2' ? 1 : 3;
  if (level == 3) (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_REFUSED));
  (void)CxeLogMsg(ctx, level, results_text(ctx, STR_RESULT_SENT_LINE), printable(sent, RESULT_LOG_CUT).c_str());
  (void)CxeLogMsg(ctx, level, results_text(ctx, STR_RESULT_REPLY_LINE), printable(reply, RESULT_LOG_CUT).c_str());
}

struct Failed {
  std::string address;
  std::string reply;    // empty: none known
  std::string failure;  // host text, or empty
};

// Reports the failed recipients of one message once: host statuses when the
// message is correlated, else one notice to the reverse path.
QmRc report(CxeCtx* ctx, const std::string& identity, const std::string& sender, const std::vector<Failed>& failed,
            const char* transport, LineReader* send) {
  if (failed.empty()) return 0;
  CxeStatWriter* writer = nullptr;
  const QmRc found = CxeStatCreateQmoBeg(ctx, identity.data(), IDENTITY_LENGTH, &writer);
  if (found == 0 && writer) {
    const uint32_t now = static_cast<uint32_t>(CxClockNowUtc());
    QmRc rc = 0;
    for (const Failed& f : failed) {
      const QmRc r =
          CxeStatCreateQmoAddAddr(ctx, writer, f.address.data(), static_cast<uint16_t>(f.address.size()),
                                  CXE_STAT_FAILED, now, f.failure.empty() ? nullptr : f.failure.c_str(), nullptr);
      if (r && !rc) rc = r;
    }
    (void)CxeStatCreateQmoEnd(ctx, &writer);  // always 0
    return rc;
  }
  if (found && found != CXE_NOT_FOUND) return found;
  StatusNotice notice{};
  if (QmRc rc = StatusMessageStart(ctx, &notice, sender.c_str(), CXE_STAT_FAILED)) return rc;
  for (const Failed& f : failed)
    (void)NoticeAddRecipient(&notice, f.address.c_str(), f.reply.empty() ? nullptr : f.reply.c_str());  // always 0
  QmRc rc = StatusMessageAddTransportInfo(&notice, transport);
  if (!rc) rc = NoticeAddReturnedMessage(&notice, send);
  const QmRc finished = StatusMessageFinish(&notice, nullptr, nullptr);
  return rc ? rc : finished;
}

// The new send file of the deferred recipients, in "defer".
struct Partial {
  bool open = false;
  QmioFile file{};
  OutputStream stream{};
  char path[QMIO_PATH_MAX] = "";
  std::string name;
  uint32_t deferred = 0;

  void line(const std::string& text) {
    if (!open) return;
    stream_line(text.data(), static_cast<uint32_t>(text.size()), "\r\n");
  }
  void stream_line(const char* text, uint32_t length, const char* end) {
    if (!open) return;
    OutputStreamWrite(&stream, text, length);
    OutputStreamWrite(&stream, end, static_cast<uint32_t>(std::strlen(end)));
  }
  void abandon() {
    if (!open) return;
    OutputStreamFinish(&stream, nullptr, nullptr);
    (void)cxenv_file_abandon(&file);  // a temporary: nothing to keep
    open = false;
  }
  ~Partial() { abandon(); }
};

// Opens the partial file under a free name of the identity's nine in "defer".
bool partial_open(CxeCtx* ctx, const std::string& identity, Partial* p) {
  SpoolDirs dirs{};
  if (results_spool_dirs(ctx, &dirs)) return false;
  for (int i = 0; i < RESULT_MOVE_ATTEMPTS; ++i) {
    std::string n = identity;
    if (i > 0) n[9] = static_cast<char>('9' - (i - 1));
    if (QmioPathModify(p->path, dirs.defer, nullptr, n.c_str())) return false;
    if (QmioExist(p->path) == 0) continue;
    if (cxenv_file_temp_open(p->path, &p->file)) return false;
    if (OutputStreamInit(&p->stream, &p->file, nullptr, nullptr, nullptr)) {
      (void)cxenv_file_abandon(&p->file);  // never written
      return false;
    }
    p->stream.current = p->stream.buffer;
    p->name = n;
    p->open = true;
    return true;
  }
  return false;
}

// Stores the partial file's record, then gives the file its name: a file in
// "defer" always has a record. 0 or the failure (the file is dropped).
QmRc partial_commit(CxeCtx* ctx, Partial* p, uint32_t retry) {
  OutputStreamFlush(&p->stream);
  QmRc rc = p->stream.error;
  OutputStreamFinish(&p->stream, nullptr, nullptr);
  if (!rc) rc = results_store_put(ctx, p->name, retry);
  if (!rc) rc = cxenv_file_commit_new(&p->file, p->path);
  if (rc) {
    (void)cxenv_file_abandon(&p->file);  // dropped: the pair is settled again
  }
  p->open = false;
  return rc;
}

enum class Judged { GoOn, Defer, Fail };

Judged judge(char first, uint32_t retry) {
  if (first == '2') return Judged::GoOn;
  if (first == '4' && retry) return Judged::Defer;
  return Judged::Fail;
}

}  // namespace

QmRc ProcessErrors(CxeCtx* ctx, const char* send_name, LineReader* send, LineReader* result, uint32_t retry,
                   SettleOutcome* out) {
  CxeTraceEnter(ctx, TAG, "ProcessErrors", send_name, retry);
  *out = SettleOutcome{};
  const std::string identity = identity_of(send_name);
  QmRc rc = check_complete(send);
  Partial partial;
  // Without the new file a temporary failure is final this time.
  if (!rc && retry && !partial_open(ctx, identity, &partial)) retry = 0;
  Lines sends{send}, replies{result};
  std::string line, reply, sender;
  std::vector<Failed> failed;
  bool null_sender = false;
  uint32_t accepted = 0;
  int disposition = SETTLED;
  bool done = rc != 0;
  // The next reply, or the walk's end when the replies have run out.
  auto take = [&](std::string* r) {
    const int got = replies.next(r);
    if (got < 0) {
      rc = replies.error;
      done = true;
      return false;
    }
    if (got == 0) {
      disposition = retry ? DEFER_WHOLE : UNDELIVERABLE;
      done = true;
      return false;
    }
    return true;
  };
  auto whole = [&](Judged j) {
    if (j == Judged::Defer) disposition = DEFER_WHOLE;
    if (j == Judged::Fail) {
      disposition = UNDELIVERABLE;
      out->failure = results_failure_text(line, reply);
    }
    done = j != Judged::GoOn;
  };
  // Destination, HELO and MAIL.
  for (int i = 0; i < 3 && !done; ++i) {
    if (sends.next(&line) != 1) {
      rc = sends.error ? sends.error : QmRc{CX_GENERAL_ERROR};
      break;
    }
    if (i == 2) {
      sender = reverse_path(line);
      null_sender = sender.empty();
    }
    if (!take(&reply)) break;
    log_pair(ctx, line, reply);
    whole(judge(reply[0], retry));
    if (!done) partial.line(line);
  }
  // The recipients, up to the first line that is not one.
  bool have_line = false;
  while (!done) {
    if (sends.next(&line) != 1) {
      rc = sends.error ? sends.error : QmRc{CX_GENERAL_ERROR};
      break;
    }
    if (line.compare(0, 1, "R") != 0) {
      have_line = true;
      break;
    }
    if (!take(&reply)) break;
    log_pair(ctx, line, reply);
    switch (judge(reply[0], retry)) {
      case Judged::GoOn:
        ++accepted;
        break;
      case Judged::Defer:
        ++partial.deferred;
        partial.line(line);
        break;
      case Judged::Fail:
      default:
        failed.push_back(
            {rcpt_address(line), printable(reply, std::string::npos), results_failure_text(line, reply)});
        break;
    }
  }
  // DATA with the reply to the message. A server that took no recipient
  // answers it for nobody: its answer judges no one.
  if (!done && have_line && take(&reply)) {
    log_pair(ctx, line, reply);
    if (accepted) whole(judge(reply[0], retry));
    if (!done) {
      partial.line(line);
      const int got = pass_message(
          sends, [&partial](const LinePiece& p) { partial.stream_line(p.text, p.length, p.whole ? "\r\n" : ""); });
      if (got != 1) rc = got < 0 ? sends.error : QmRc{CX_GENERAL_ERROR};
      // QUIT with its reply, if any came: the walk ends there.
      if (!rc && sends.next(&line) == 1) {
        partial.line(line);
        if (replies.next(&reply) == 1) log_pair(ctx, line, reply);
      } else if (!rc) {
        rc = sends.error ? sends.error : QmRc{CX_GENERAL_ERROR};
      }
      done = true;
    }
  }
  if (!rc) {
    out->disposition = disposition;
    // Reports wait for the walk's end: a whole deferral reports at the attempt that settles the file.
    if (disposition != DEFER_WHOLE && !null_sender && !failed.empty()) {
      rc = report(ctx, identity, sender, failed, nullptr, send);
      for (const Failed& f : failed) out->reported.push_back(results_lower(f.address));
    }
    if (null_sender && disposition == UNDELIVERABLE) out->disposition = NULL_SENDER;
  }
  if (partial.open) {
    if (!rc && partial.deferred && out->disposition == SETTLED) {
      rc = partial_commit(ctx, &partial, retry);
      if (!rc)
        (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_PARTLY_DEFERRED), send_name, partial.name.c_str());
    } else {
      partial.abandon();
    }
  }
  CxeTraceExit(ctx, TAG, "ProcessErrors", cxe_trc(CXE_TRC_RESULT, rc), out->disposition);
  return rc;
}

QmRc BuildWholeMessageUndeliverable(CxeCtx* ctx, const char* send_name, LineReader* send, const char* failure,
                                    const std::vector<std::string>& reported) {
  CxeTraceEnter(ctx, TAG, "BuildWholeMessageUndeliverable", send_name);
  QmRc rc = check_complete(send);
  Lines sends{send};
  std::string line, sender;
  std::vector<Failed> failed;
  for (int i = 0; i < 3 && !rc; ++i) {
    if (sends.next(&line) != 1) rc = sends.error ? sends.error : QmRc{CX_GENERAL_ERROR};
  }
  if (!rc) sender = reverse_path(line);
  // A notice that failed is dropped: nothing reports about it.
  while (!rc && !sender.empty() && sends.next(&line) == 1 && line.compare(0, 1, "R") == 0) {
    std::string address = rcpt_address(line);
    const std::string key = results_lower(address);
    bool known = false;
    for (const std::string& r : reported) known = known || r == key;
    if (!known) failed.push_back({std::move(address), {}, failure ? failure : ""});
  }
  if (!rc && sends.error) rc = sends.error;
  if (!rc && !sender.empty()) rc = report(ctx, identity_of(send_name), sender, failed, failure, send);
  CxeTraceExit(ctx, TAG, "BuildWholeMessageUndeliverable", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
