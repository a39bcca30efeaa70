// Delayed delivery: field 51 of the current message, the stored form of a
// deferred-queue entry, and deferring the current message into a hold file.
#include "hostmsg/delay.h"

#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/msgfile_private.h"
#include "hostmsg/status.h"
#include "tolvane_strings.h"

QmRc cxe_hold_entry_write(const CxeHoldEntry* entry, void** block_r, uint32_t* length_r) {
  *block_r = nullptr;
  *length_r = 0;
  const size_t path_len = strnlen(entry->path, CXE_HOLD_PATH_SIZE);
  if (path_len >= CXE_HOLD_PATH_SIZE) return CXE_ARGUMENT_ERROR;
  const size_t n = entry->extraLength;
  const size_t length = n ? CXE_HOLD_ENTRY_HEAD + n : CXE_HOLD_ENTRY_MIN;
  auto* bytes = static_cast<unsigned char*>(_QmmmAlloc(length));
  if (!bytes) return CXE_OUT_OF_MEMORY;
  std::memset(bytes, 0, length);
  std::memcpy(bytes, entry->path, path_len);
  bytes[CXE_HOLD_PATH_SIZE] = static_cast<unsigned char>(n & 0xFF);
  bytes[CXE_HOLD_PATH_SIZE + 1] = static_cast<unsigned char>(n >> 8);
  if (n) std::memcpy(bytes + CXE_HOLD_ENTRY_HEAD, entry->extra, n);
  *block_r = bytes;
  *length_r = static_cast<uint32_t>(length);
  return 0;
}

QmRc cxe_hold_entry_read(const void* bytes, uint32_t length, CxeHoldEntry* entry_r) {
  *entry_r = CxeHoldEntry{};
  const auto* b = static_cast<const unsigned char*>(bytes);
  if (!b || length < CXE_HOLD_ENTRY_HEAD || !std::memchr(b, 0, CXE_HOLD_PATH_SIZE)) return CXE_ARGUMENT_ERROR;
  const uint16_t n = static_cast<uint16_t>(b[CXE_HOLD_PATH_SIZE] | (b[CXE_HOLD_PATH_SIZE + 1] << 8));
  if (CXE_HOLD_ENTRY_HEAD + n > length) return CXE_ARGUMENT_ERROR;
  std::memcpy(entry_r->path, b, CXE_HOLD_PATH_SIZE);
  entry_r->extraLength = n;
  entry_r->extra = n ? b + CXE_HOLD_ENTRY_HEAD : nullptr;
  return 0;
}

QmRc cxe_msg_write_unique(CxeCtx* ctx, const char* dir, void* msg, char* path_r) {
  MtMsg m = static_cast<MtMsg>(msg);
  for (uint32_t tries = 0; tries < CXE_UNIQUE_TRIES; ++tries) {
    char path[CXE_PATH_MAX];
    if (QmRc rc = CxeUniqueName(ctx, dir, path)) return rc;
    const QmRc rc = mt_MsgToFileMsgClose(&m, path, 0, 0);
    if (rc == QM_EXISTS) continue;  // taken since the name was chosen
    if (rc == 0) std::memcpy(path_r, path, sizeof path);
    return rc;
  }
  return QM_EXISTS;
}

uint32_t CxeDelayedDelivery(CxeCtx* ctx) {
  const QmfField* message = ctx->msg.message;
  if (!message) {
    (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
    return 0;
  }
  const QmfField* f = QmfLocateField(CXE_FLD_DELAY, message);
  return f && f->vkind == QMF_NUM ? f->value.u : 0;
}

namespace {

uint32_t put_failure_entry(QmRc rc) {
  switch (rc) {
    case QM_IO_ERROR:
      return STR_DEFER_PUT_IO;
    case QM_DFR_PUT_REFUSED:
      return STR_DEFER_PUT_UNREADABLE;
    default:
      return STR_DEFER_PUT_FAILED;
  }
}

}  // namespace

QmRc CxeDeferMessage(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  if (!m.transportMsg) return 0;
  const bool held = m.fromHold != 0;
  CxeHoldEntry entry{};
  if (m.deferExtra) {
    const size_t n = _QmmmSize(m.deferExtra);
    if (n > 0xFFFF) return CXE_ARGUMENT_ERROR;
    entry.extraLength = static_cast<uint16_t>(n);
    entry.extra = static_cast<const unsigned char*>(m.deferExtra);
  }
  if (!held && !s->paths.qfilesDir) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_NO_DIRECTORY));
    return CXE_OUT_OF_MEMORY;
  }
  const bool status_msg = m.msgClass == CXE_CLASS_STATUS || m.msgClass == CXE_CLASS_STATUS_OTHER;
  MtMsg msg = static_cast<MtMsg>(m.transportMsg);
  if (held) {
    std::memcpy(entry.path, m.holdPath, sizeof entry.path);
    entry.path[sizeof entry.path - 1] = 0;
    // Closed first, so a take of the new entry finds the file free; the
    // hold file keeps its take count.
    m.transportMsg = nullptr;
    (void)mt_MsgCloseDelete(&msg, 0, 1);  // the file stays whatever the close says
  } else if (QmRc rc = cxe_msg_write_unique(ctx, s->paths.qfilesDir, msg, entry.path)) {
    // Written with take count 0; on failure the message stays open and queued.
    cxe_log_file_error(ctx, rc);
    return CXE_FILE_ERROR;
  }
  void* block = nullptr;
  uint32_t length = 0;
  QmRc put = cxe_hold_entry_write(&entry, &block, &length);
  if (put == 0) {
    CxeSemGuard hold(s->threads.deferSem);
    put = s->threads.deferQueue
              ? QmdstDfrPut(static_cast<QmdstQueue>(s->threads.deferQueue),
                            CxClockNowUtc() + static_cast<int64_t>(m.deferSeconds), block, length)
              : static_cast<QmRc>(QM_IO_ERROR);
  }
  if (block) _QmmmFree(block);
  if (put != 0) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, put_failure_entry(put)));
    if (held) return CXE_GENERAL_ERROR;  // file and old entry stay; the close releases the entry
    if (!status_msg) (void)CxeRetMsgStatus(ctx, CXE_STATUS_GIVEN_UP, nullptr);  // the senders hear what they can
    // The copy is kept where an operator finds it; the queue file is done.
    if (QmRc moved = CxeMoveToProblem(ctx, entry.path)) cxe_log_file_error(ctx, moved);
    m.transportMsg = nullptr;
    (void)mt_MsgClose(msg);  // the hold copy is what is kept
    CxeCloseMsgFile(ctx, nullptr, 1);
    return CXE_GENERAL_ERROR;
  }
  if (held) {
    cxe_hold_mark(ctx, m.deferEntryId);
    m.deferEntryId = 0;
    m.reDeferred = 1;
  } else {
    m.transportMsg = nullptr;
    // A queue file that cannot be finished is taken again: a second copy,
    // never a lost one.
    (void)mt_MsgClose(msg);
  }
  CxeCloseMsgFile(ctx, nullptr, 0);
  return 0;
}
