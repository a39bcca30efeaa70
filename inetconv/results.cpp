// The result pass: the pairs in "result", the deferred files and their store,
// the retry rule.
#include "inetconv/results.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/adminmail.h"
#include "inetconv/agent.h"
#include "inetconv/results_private.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"
#include "services/smtp/smtp.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpResl";
constexpr uint16_t OPEN_READ = 0x001;
constexpr uint32_t AGE_BITS = 0xFFFFFFFu;
constexpr uint32_t AHEAD_LIMIT = 1u << 27;

// The name of the attempt: as given first, then position 10 "9" down to "2".
std::string attempt_name(const std::string& name, int attempt) {
  std::string n = name;
  if (attempt > 0 && n.size() > 9) n[9] = static_cast<char>('9' - (attempt - 1));
  return n;
}

// The name a deferred-store record holds.
std::string record_name(const void* entry, uint32_t length) {
  const char* p = static_cast<const char*>(entry);
  return std::string(p, strnlen(p, std::min(length, DEFER_RECORD_BYTES)));
}

// Moves a file between two spool directories: the first free name of the
// nine attempts, the target directory synced. 0 with *taken_r, or the last
// failure.
QmRc move_attempts(const char* from_path, const char* to_dir, const std::string& name, std::string* taken_r) {
  QmRc rc = QM_EXISTS;
  for (int i = 0; i < RESULT_MOVE_ATTEMPTS; ++i) {
    const std::string n = attempt_name(name, i);
    char to[QMIO_PATH_MAX];
    if ((rc = QmioPathModify(to, to_dir, nullptr, n.c_str()))) return rc;
    if ((rc = QmioMove(from_path, to)) == 0) {
      *taken_r = n;
      return QmioSyncDir(to_dir);
    }
    if (rc == QM_NOT_FOUND) return rc;
  }
  return rc;
}

// The names of the send files waiting in "result", in name order.
std::vector<std::string> sent_files(const char* result_dir) {
  std::vector<std::string> names;
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(result_dir, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    const char* n = find.entry.name;
    if ((n[0] == 's' || n[0] == 'S') && std::strlen(n) > 1) names.emplace_back(n);
  }
  (void)QmioFileFindClose(&find);  // always 0
  return names;
}

// Result files whose send file is gone: a stop between the two deletes of
// a clean delivery, or after a deferral moved the send file away. The send
// file's fate was carried out before its result file goes, so nothing is
// lost; left alone the file would stay for ever, and would stand for the
// replies of a deferred file that comes back under the same name. A send
// file moves from "send" into "result" in one rename, so looking in "send"
// first cannot miss it between the two.
void sweep_lone_results(CxeCtx* ctx, const SpoolDirs& dirs) {
  std::vector<std::string> lone;
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(dirs.result, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    const char* n = find.entry.name;
    if ((n[0] == 'r' || n[0] == 'R') && std::strlen(n) > 1) lone.emplace_back(n);
  }
  (void)QmioFileFindClose(&find);  // always 0
  for (const std::string& name : lone) {
    bool paired = false;
    char path[QMIO_PATH_MAX];
    for (const char* dir : {dirs.send, dirs.result})
      for (const char* first : {"s", "S"})
        if (!paired) {
          const std::string send_name = first + name.substr(1);
          paired = QmioPathModify(path, dir, nullptr, send_name.c_str()) != 0 || QmioExist(path) != QM_NOT_FOUND;
        }
    if (paired || QmioPathModify(path, dirs.result, nullptr, name.c_str())) continue;
    if (QmioDelete(path) == 0) (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_LONE), name.c_str());
  }
}

struct OpenFile {
  QmioFile file{};
  LineReader reader{};
  bool open = false;
  QmRc openIt(const char* path) {
    if (QmRc rc = QmioOpen(path, OPEN_READ, &file)) return rc;
    open = true;
    if (QmRc rc = LineReaderInit(&reader, &file, nullptr, 0)) return rc;
    reader.current = reader.buffer;
    return 0;
  }
  void close() {
    LineReaderFree(&reader);
    if (open) (void)QmioClose(&file);  // read only: nothing to lose
    open = false;
  }
  ~OpenFile() { close(); }
};

// Settles one pair; the result file goes last, after the send file's fate.
void settle_pair(CxeCtx* ctx, const SpoolDirs& dirs, const std::string& name) {
  char send_path[QMIO_PATH_MAX], result_path[QMIO_PATH_MAX];
  const std::string result_name = "r" + name.substr(1);
  if (QmioPathModify(send_path, dirs.result, nullptr, name.c_str()) ||
      QmioPathModify(result_path, dirs.result, nullptr, result_name.c_str()))
    return;
  OpenFile result;
  const QmRc opened = result.openIt(result_path);
  const bool have_result = opened == 0;
  if (opened && opened != QM_NOT_FOUND) {
    // Only "no such file" means none; anything else is tried again.
    (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_OPEN_FAILED), name.c_str(), opened);
    return;
  }
  if (have_result) {
    (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_TAKEN), name.c_str());
    const QmRc clean = ReplyIsCleanDelivery(&result.reader);
    if (clean == 0) {
      result.close();
      if (QmioDelete(send_path) == 0 || QmioExist(send_path) == QM_NOT_FOUND)
        (void)QmioDelete(result_path);  // a result file left alone pairs with nothing
      return;
    }
    if (clean != 1) {
      (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_OPEN_FAILED), name.c_str(), clean);
      return;
    }
  }
  OpenFile send;
  if (send.openIt(send_path)) return;
  const uint32_t retry = RetryTime(name.c_str());
  SettleOutcome out;
  QmRc rc = 0;
  if (have_result) {
    rc = LineReaderSeek(&result.reader, 0);
    if (!rc) rc = ProcessErrors(ctx, name.c_str(), &send.reader, &result.reader, retry, &out);
  }
  if (!rc && (!have_result || out.disposition == UNDELIVERABLE)) {
    (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_UNDELIVERABLE), name.c_str());
    rc = BuildWholeMessageUndeliverable(ctx, name.c_str(), &send.reader,
                                        out.failure.empty() ? nullptr : out.failure.c_str(), out.reported);
  }
  send.close();
  result.close();
  if (rc) {
    (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_PROBLEM), name.c_str(), rc);
    if (QmRc p = CxeProblemFile(ctx, nullptr, nullptr, send_path, 1)) {
      (void)p;  // logged by the problem-file handling; the pair waits for the next pass
      return;
    }
  } else if (out.disposition == DEFER_WHOLE) {
    if (QmRc d = deferAFile(ctx, send_path, retry)) {
      (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_DEFER_FAILED), name.c_str(), d);
      return;
    }
  } else if (QmRc d = QmioDelete(send_path); d && d != QM_NOT_FOUND) {
    return;  // the pair is settled again at the next pass: at worst a repeated report
  }
  if (have_result) (void)QmioDelete(result_path);  // a result file left alone pairs with nothing
}

}  // namespace

const char* results_text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

std::string results_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

QmRc results_spool_dirs(CxeCtx* ctx, SpoolDirs* dirs) {
  const char* home = agent_record(ctx)->homeDirectory;
  if (!home || !*home) return QM_NO_MEMORY;
  if (QmRc rc = QmioPathModify(dirs->result, home, nullptr, "result")) return rc;
  if (QmRc rc = QmioPathModify(dirs->defer, home, nullptr, "defer")) return rc;
  return QmioPathModify(dirs->send, home, nullptr, "send");
}

QmRc results_store_put(CxeCtx* ctx, const std::string& name, uint32_t due) {
  QmdstQueue store = agent_record(ctx)->deferredStore;
  if (!store) return QM_IO_ERROR;
  char record[DEFER_RECORD_BYTES] = {};
  std::memcpy(record, name.data(), std::min<size_t>(name.size(), DEFER_RECORD_BYTES - 1));
  return QmdstDfrPut(store, due, record, sizeof record);
}

std::string results_failure_text(std::string_view send_line, std::string_view reply) {
  std::string out;
  out.reserve(send_line.size() + reply.size() + 1);
  auto add = [&out](std::string_view s) {
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      out += b < 0x20 || b >= 0x80 ? '?' : c;
    }
  };
  add(send_line);
  out += FAILURE_JOIN;
  add(reply);
  return out;
}

uint32_t results_retry_time(const char* name, int64_t now) {
  std::string n = results_lower(name ? name : "");
  if (n.size() < 8) return static_cast<uint32_t>(now) + RETRY_SHORT_SECONDS;
  n[0] = '0';
  uint32_t created = 0;
  for (int i = 0; i < 8; ++i) {
    const char c = n[i];
    const uint32_t digit = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                           : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                                                  : 0;
    created = created << 4 | digit;
  }
  created &= AGE_BITS;
  const uint32_t now28 = static_cast<uint32_t>(now) & AGE_BITS;
  uint32_t age = (now28 - created) & AGE_BITS;
  // Names of a burst run a few seconds ahead of the clock: such a message is new.
  const uint32_t ahead = (created - now28) & AGE_BITS;
  if (ahead != 0 && ahead < AHEAD_LIMIT) age = 0;
  if (age > RETRY_FINAL_AGE) return 0;
  if (age > RETRY_YOUNG_AGE) return static_cast<uint32_t>(now) + RETRY_LONG_SECONDS;
  return static_cast<uint32_t>(now) + RETRY_SHORT_SECONDS;
}

uint32_t RetryTime(const char* name) { return results_retry_time(name, CxClockNowUtc()); }

QmRc ReplyIsCleanDelivery(LineReader* result) {
  bool at_start = true;
  bool any = false;
  bool last_221 = false;
  LinePiece p{};
  QmRc rc = 0;
  for (;;) {
    const int got = LineReaderPiece(result, &p, &at_start, &rc);
    if (got < 0) return rc;
    if (got == 0) break;
    if (!p.lineStart) continue;
    if (p.length == 0 && p.whole) continue;  // an empty line judges nothing
    if (p.text[0] != '2') return 1;
    any = true;
    last_221 = p.length >= 3 && std::memcmp(p.text, "221", 3) == 0;
  }
  return any && last_221 ? 0 : 1;
}

QmRc deferAFile(CxeCtx* ctx, const char* send_path, uint32_t retry) {
  CxeTraceEnter(ctx, TAG, "deferAFile", send_path, retry);
  SpoolDirs dirs{};
  QmRc rc = results_spool_dirs(ctx, &dirs);
  char name[QMIO_PATH_MAX] = "";
  if (!rc) rc = QmioExtractName(send_path, name);
  const std::string base = results_lower(name);
  QmRc moved = QM_EXISTS;
  for (int i = 0; !rc && moved == QM_EXISTS && i < RESULT_MOVE_ATTEMPTS; ++i) {
    const std::string n = attempt_name(base, i);
    char to[QMIO_PATH_MAX];
    if ((rc = QmioPathModify(to, dirs.defer, nullptr, n.c_str()))) break;
    if (QmioExist(to) == 0) continue;
    // The record first: a file in "defer" always has one that brings it back.
    if ((rc = results_store_put(ctx, n, retry))) break;
    // Only a name that is taken is worth another name.
    moved = QmioMove(send_path, to);
  }
  if (!rc) rc = moved;
  if (!rc) rc = QmioSyncDir(dirs.defer);
  CxeTraceExit(ctx, TAG, "deferAFile", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

namespace {

// Takes one due record: 1 when it brought a file back (or tried to), 0 when
// it only dropped a record whose file is gone, -1 when nothing is due.
int bring_back_one(CxeCtx* ctx, QmdstQueue store, int64_t now, QmRc* rc_r) {
  void* entry = nullptr;
  uint32_t length = 0;
  QmRc rc = QmdstDfrGet(store, now, 0, &entry, &length);
  if (rc) {
    *rc_r = rc == QM_NOT_FOUND ? 0 : rc;
    return -1;
  }
  const uint64_t id = QmdstDfrEntryId(entry);
  const std::string name = record_name(entry, length);
  _QmmmFree(entry);
  SpoolDirs dirs{};
  char from[QMIO_PATH_MAX];
  rc = results_spool_dirs(ctx, &dirs);
  if (!rc) rc = QmioPathModify(from, dirs.defer, nullptr, name.c_str());
  int outcome = 0;
  // A record whose file is gone (a move that failed after its record was
  // stored, a repeated record) is dropped.
  if (!rc && !name.empty() && name.find('/') == std::string::npos && QmioExist(from) == 0) {
    outcome = 1;
    uint32_t size = 0;
    QmioFile f{};
    if (QmioOpen(from, OPEN_READ, &f) == 0) {
      (void)QmioSize(&f, &size);  // the announced size is only a hint
      (void)QmioClose(&f);        // read only
    }
    std::string taken;
    const QmRc moved = move_attempts(from, dirs.send, name, &taken);
    if (moved == 0) {
      SendQueueEntry e{};
      std::snprintf(e.name, sizeof e.name, "%s", taken.c_str());
      e.size = size;
      e.time = static_cast<uint32_t>(now);
      (void)SendQueueAdd(ctx, &e);  // a daemon that misses it finds the file by its rescan
      (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_DEFER_BACK), taken.c_str());
      SendFileKick(ctx);
    } else {
      (void)CxeLogMsg(ctx, 3, results_text(ctx, STR_RESULT_BACK_FAILED), name.c_str(), moved);
      rc = results_store_put(ctx, name, static_cast<uint32_t>(now) + RETRY_LONG_SECONDS);
    }
  }
  // A record still in flight when this fails is offered again after its lease.
  const QmRc marked = QmdstDfrMarkProcessed(store, id);
  *rc_r = rc ? rc : marked;
  return outcome;
}

}  // namespace

QmRc checkForDeferedFiles(CxeCtx* ctx) {
  QmdstQueue store = agent_record(ctx)->deferredStore;
  if (!store) return 0;
  CxeTraceEnter(ctx, TAG, "checkForDeferedFiles");
  const int64_t now = CxClockNowUtc();
  QmRc rc = 0;
  // At most one file per pass; records of files that are gone do not count.
  for (uint32_t i = 0; i < DEFER_DROPS_PER_PASS; ++i)
    if (bring_back_one(ctx, store, now, &rc) != 0 || rc) break;
  CxeTraceExit(ctx, TAG, "checkForDeferedFiles", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc checkForSentFiles(CxeCtx* ctx) {
  CxeTraceEnter(ctx, TAG, "checkForSentFiles");
  SpoolDirs dirs{};
  const bool have_dirs = results_spool_dirs(ctx, &dirs) == 0;
  // Before a deferred file comes back: a lone result file of its name must
  // not stand for the replies of its next attempt.
  if (have_dirs) sweep_lone_results(ctx, dirs);
  (void)checkForDeferedFiles(ctx);  // its trouble waits for the next pass
  if (have_dirs) {
    for (const std::string& name : sent_files(dirs.result)) {
      if (!CxePulse(ctx)) break;  // stopping: the rest waits in "result"
      settle_pair(ctx, dirs, name);
    }
  }
  CxeTraceExit(ctx, TAG, "checkForSentFiles", cxe_trc(CXE_TRC_RESULT, 0));
  return 0;
}
