// Send files: names, creation, completion, announcement, the start-up sweep.
#include "inetconv/sendfile.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/trace.h"
#include "inetconv/agent.h"
#include "inetconv/textstream.h"
#include "services/smtp/smtp.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpSend";
constexpr uint16_t SEND_FILE_CREATE_MODE = 0x13E;  // always a new file, never an existing one
constexpr const char* NAME_DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz";

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// One value for the whole process: the time digits of the last name given,
// how many names that second has given, and the cycle position of the last
// name. A name (time digits, position) is given at most once: when a second
// has used up the cycle, the time digits run ahead to the next second.
constexpr uint64_t pack(uint32_t stamp, uint32_t used, uint32_t position) {
  return uint64_t(stamp) << 32 | uint64_t(used & 0xFFFF) << 16 | (position & 0xFFFF);
}
constexpr uint64_t COUNTER_START = pack(0, 0, SEND_FILE_NAMES_PER_SECOND - 1);  // the first name gets "01"
std::atomic<uint64_t> g_counter{COUNTER_START};

struct DrawnName {
  uint32_t stamp;
  uint32_t position;
};

DrawnName draw_name(uint32_t now) {
  uint64_t cur = g_counter.load(std::memory_order_relaxed);
  for (;;) {
    const uint32_t stamp = static_cast<uint32_t>(cur >> 32);
    const uint32_t used = static_cast<uint32_t>(cur >> 16) & 0xFFFF;
    const uint32_t position = ((cur & 0xFFFF) + 1) % SEND_FILE_NAMES_PER_SECOND;
    uint32_t next_stamp = stamp;
    uint32_t next_used = used + 1;
    if (now > stamp) {
      next_stamp = now;
      next_used = 1;
    } else if (used >= SEND_FILE_NAMES_PER_SECOND) {
      next_stamp = stamp + 1;
      next_used = 1;
    }
    if (g_counter.compare_exchange_weak(cur, pack(next_stamp, next_used, position), std::memory_order_relaxed))
      return {next_stamp, position};
  }
}

void make_name(char first, DrawnName n, char* out) {
  char counter[2];
  send_file_counter_chars(n.position, counter);
  std::snprintf(out, SEND_FILE_NAME_LENGTH + 1, "%c%07x.0%c%c", first, n.stamp & 0xFFFFFFFu, counter[0],
                counter[1]);
}

// Another file in the spool already carries this identity (a restart in
// the same second, or a peer process sharing the home).
bool identity_taken(const char* home, const char* s_name) {
  char path[QMIO_PATH_MAX];
  for (const char* sub : {"send", "result", "defer"}) {
    if (QmioPathModify(path, home, sub, s_name)) continue;
    if (QmioExist(path) == 0) return true;
  }
  return false;
}

bool rendering_thread(CxeCtx* ctx) { return agent_thread(ctx)->mailbox.session != nullptr; }

QmRc send_dir(CxeCtx* ctx, char* dir_r) {
  const char* home = agent_record(ctx)->homeDirectory;
  if (!home || !*home) return QM_NO_MEMORY;
  return QmioPathModify(dir_r, home, nullptr, "send");
}

QmRc open_routine(void* context, void* target) {
  (void)target;  // the handle's own file
  auto* handle = static_cast<SendFileHandle*>(context);
  return SendFileOpen(handle->ctx, handle);
}

// The renames of a completed file, then its directory to disk, then the
// announcement. The "x" file stays when every rename fails.
QmRc publish(CxeCtx* ctx, const char* dir, const char* x_name, uint32_t size) {
  char from[QMIO_PATH_MAX], to[QMIO_PATH_MAX];
  char final_name[SEND_FILE_NAME_LENGTH + 1];
  if (QmRc rc = QmioPathModify(from, dir, nullptr, x_name)) return rc;
  std::memcpy(final_name, x_name, sizeof final_name);
  final_name[0] = 's';
  QmRc rc = QM_EXISTS;
  for (int i = 0; i < SEND_FILE_ATTEMPTS; ++i) {
    if (i > 0) final_name[9] = static_cast<char>('9' - (i - 1));
    if ((rc = QmioPathModify(to, dir, nullptr, final_name))) break;
    if (!(rc = QmioMove(from, to))) break;
  }
  if (rc) return rc;
  // Before anyone is told, the name itself must survive a power loss.
  const QmRc synced = QmioSyncDir(dir);
  SendQueueEntry entry{};
  std::memcpy(entry.name, final_name, sizeof final_name);
  entry.size = size;
  entry.time = static_cast<uint32_t>(CxClockNowUtc());
  (void)SendQueueAdd(ctx, &entry);  // a daemon that misses it finds the file by its rescan
  return synced;
}

}  // namespace

void send_file_counter_reset() { g_counter.store(COUNTER_START); }

void send_file_counter_chars(uint32_t position, char* out2) {
  position %= SEND_FILE_NAMES_PER_SECOND;
  uint32_t first, second;
  if (position < 100) {
    const uint32_t n = (position + 1) % 100;
    first = n / 10;
    second = n % 10;
  } else if (position < 100 + 10 * 26) {
    const uint32_t k = position - 100;  // a digit and a letter
    first = k / 26;
    second = 10 + k % 26;
  } else {
    const uint32_t k = position - 360;  // a letter and any character
    first = 10 + k / 36;
    second = k % 36;
  }
  out2[0] = NAME_DIGITS[first];
  out2[1] = NAME_DIGITS[second];
}

QmRc CreateSendFile(CxeCtx* ctx, SendFileHandle* handle, OutputStream* stream) {
  CxeTraceEnter(ctx, TAG, "CreateSendFile");
  *handle = SendFileHandle{};
  handle->ctx = ctx;
  handle->rendering = rendering_thread(ctx) ? 1 : 0;
  QmRc rc = OutputStreamInit(stream, &handle->file, open_routine, handle, nullptr);
  if (!rc) stream->current = stream->buffer;
  CxeTraceExit(ctx, TAG, "CreateSendFile", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc SendFileOpen(CxeCtx* ctx, SendFileHandle* handle) {
  QmRc rc = handle->rendering ? CxeGetWorkDir(ctx, handle->dir) : send_dir(ctx, handle->dir);
  if (rc) return rc;
  const char* home = agent_record(ctx)->homeDirectory;
  char name[SEND_FILE_NAME_LENGTH + 1];
  rc = QM_EXISTS;
  for (int attempt = 0; attempt < SEND_FILE_ATTEMPTS; ++attempt) {
    DrawnName drawn = draw_name(QmdateGetGMT(ctx->state->config.timeZone));
    if (!handle->rendering) {
      char identity[SEND_FILE_NAME_LENGTH + 1];
      make_name('s', drawn, identity);
      // Each pass draws a new name; a full cycle of taken identities is not
      // met in practice, and the create still keeps files apart.
      for (uint32_t pass = 0; pass < SEND_FILE_NAMES_PER_SECOND && identity_taken(home, identity); ++pass) {
        drawn = draw_name(QmdateGetGMT(ctx->state->config.timeZone));
        make_name('s', drawn, identity);
      }
    }
    make_name('x', drawn, name);
    if ((rc = QmioPathModify(handle->path, handle->dir, nullptr, name))) break;
    if (!(rc = _QmioOpen(handle->path, SEND_FILE_CREATE_MODE, &handle->file, 0))) break;
  }
  if (rc) {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SEND_FILE_NO_NAME), handle->dir, rc);
    return rc;
  }
  std::memcpy(handle->name, name, sizeof name);
  handle->opened = 1;
  char final_name[SEND_FILE_NAME_LENGTH + 1];
  SendFileFinalName(handle, final_name);
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_SEND_FILE_CREATED), final_name);
  return 0;
}

void SendFileFinalName(const SendFileHandle* handle, char* name_r) {
  for (uint32_t i = 0; i <= SEND_FILE_NAME_LENGTH; ++i) {
    const char c = handle->name[i];
    name_r[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (!handle->name[0]) return;
  name_r[0] = 's';
  name_r[9] = '0';
}

QmRc CloseSendFile(CxeCtx* ctx, SendFileHandle* handle, OutputStream* stream, char** memory_r, CxeAcctDest* acct,
                   int keep) {
  CxeTraceEnter(ctx, TAG, "CloseSendFile", keep);
  if (memory_r) *memory_r = nullptr;
  // A discarded text that never left the buffer needs no file at all.
  if (stream->buffer && (stream->opened || (!memory_r && keep != SEND_FILE_DISCARD))) OutputStreamFlush(stream);
  char* block = nullptr;
  uint32_t length = 0;
  OutputStreamFinish(stream, keep != SEND_FILE_DISCARD && memory_r ? &block : nullptr, &length);
  QmRc rc = stream->error;
  if (memory_r) *memory_r = block;
  uint32_t size = length;
  if (handle->opened) {
    // Every byte went through the stream from the start of a new file: its
    // position is its size.
    if (handle->file.pos < 0 || handle->file.pos > 0xFFFFFFFFLL) {
      if (!rc) rc = QM_IO_ERROR;
    } else {
      size = static_cast<uint32_t>(handle->file.pos);
    }
    // The data reach the disk before the file can take its complete name.
    if (keep != SEND_FILE_DISCARD && !handle->rendering && !rc) rc = QmioFlush(&handle->file);
    if (QmRc closed = QmioClose(&handle->file); closed && !rc) rc = closed;
  }
  handle->size = size;
  if (acct) acct->firstNumber = static_cast<int32_t>(size);
  if (!handle->rendering) CxeCountAdd(ctx, CXE_EVT_BYTES_OUT, size);
  if (handle->opened) {
    if (keep == SEND_FILE_DISCARD || rc) {
      // An incomplete file is never left for a sender to find.
      const QmRc deleted = QmioDelete(handle->path);
      if (keep == SEND_FILE_DISCARD && !rc) rc = deleted;
      handle->opened = 0;
    } else if (keep == SEND_FILE_COMPLETE && !handle->rendering) {
      rc = publish(ctx, handle->dir, handle->name, size);
    }
  }
  CxeTraceExit(ctx, TAG, "CloseSendFile", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc SendFilePublish(CxeCtx* ctx, const char* x_name, uint32_t size) {
  CxeTraceEnter(ctx, TAG, "SendFilePublish", x_name);
  char dir[QMIO_PATH_MAX];
  QmRc rc = 0;
  if (!x_name || std::strlen(x_name) != SEND_FILE_NAME_LENGTH || x_name[0] != 'x' || std::strchr(x_name, '/'))
    rc = QM_BAD_PATH;
  if (!rc) rc = send_dir(ctx, dir);
  if (!rc) rc = publish(ctx, dir, x_name, size);
  CxeTraceExit(ctx, TAG, "SendFilePublish", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

void SendFileKick(CxeCtx* ctx) {
  (void)CxeLogMsg(ctx, 3, text(ctx, STR_SEND_FILE_READY));
  SmtpKickSender();
}

uint32_t SendFileSweep(CxeCtx* ctx) {
  char dir[QMIO_PATH_MAX], path[QMIO_PATH_MAX];
  if (send_dir(ctx, dir)) return 0;
  const int64_t now = CxClockNowUtc();
  uint32_t swept = 0;
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(dir, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    const QmioFindEntry& e = find.entry;
    if (e.name[0] != 'x' || std::strlen(e.name) != SEND_FILE_NAME_LENGTH) continue;
    if (now - e.mtime <= SEND_FILE_STALE_SECONDS) continue;  // a writer may still hold it
    if (QmioPathModify(path, dir, nullptr, e.name) || QmioDelete(path)) continue;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SEND_FILE_SWEPT), path);
    ++swept;
  }
  (void)QmioFileFindClose(&find);
  return swept;
}

// ---- line writers ----

namespace {

void write_line(OutputStream* s, const char* prefix, const char* value, const char* suffix) {
  OutputStreamWrite(s, prefix, static_cast<uint32_t>(std::strlen(prefix)));
  if (value && *value) OutputStreamWrite(s, value, static_cast<uint32_t>(std::strlen(value)));
  if (*suffix) OutputStreamWrite(s, suffix, static_cast<uint32_t>(std::strlen(suffix)));
  OutputStreamWrite(s, "\r\n", 2);
}

}  // namespace

void SendFileWriteHost(OutputStream* s, const char* host) { write_line(s, host ? host : "", nullptr, ""); }
void SendFileWriteHelo(OutputStream* s, const char* domain) { write_line(s, "HELO ", domain, ""); }
void SendFileWriteMail(OutputStream* s, const char* path) { write_line(s, "MAIL FROM:<", path, ">"); }
void SendFileWriteRcpt(OutputStream* s, const char* path) { write_line(s, "RCPT TO:<", path, ">"); }
void SendFileWriteData(OutputStream* s) { write_line(s, "DATA", nullptr, ""); }

void SendFileWriteText(OutputStream* s, const char* text, uint32_t length) {
  uint32_t from = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const bool line_start = i == 0 ? s->lastByte == '\n' : text[i - 1] == '\n';
    if (text[i] != '.' || !line_start) continue;
    // Everything up to the dot, then the extra dot.
    for (uint32_t at = from; at < i;) {
      const uint32_t piece = i - at < OUTPUT_STREAM_BUFFER ? i - at : OUTPUT_STREAM_BUFFER;
      OutputStreamWrite(s, text + at, piece);
      at += piece;
    }
    OutputStreamWrite(s, ".", 1);
    from = i;
  }
  for (uint32_t at = from; at < length;) {
    const uint32_t piece = length - at < OUTPUT_STREAM_BUFFER ? length - at : OUTPUT_STREAM_BUFFER;
    OutputStreamWrite(s, text + at, piece);
    at += piece;
  }
}

void SendFileWriteEnd(OutputStream* s) {
  if (s->lastByte != '\n') OutputStreamWrite(s, "\r\n", 2);
  OutputStreamWrite(s, ".\r\nQUIT\r\n", 9);
}
