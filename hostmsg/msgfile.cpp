// Taking the next outbound host message (a due entry of the deferred-delivery
// queue first, else the host queue) and ending the current message.
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "hostmsg/addr.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/delay.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/msgfile_private.h"
#include "hostmsg/recipients.h"
#include "hostmsg/status.h"
#include "tolvane_strings.h"

namespace {

QmdstQueue queue_of(CxeState* s) { return static_cast<QmdstQueue>(s->threads.deferQueue); }

enum class Held { TAKEN, AGAIN, DONE };

// Reads the take count of a hold file, raises it and writes it back.
QmRc raise_take_count(const char* path, uint8_t* count_r) {
  QmioFile file{};
  QmRc rc = QmioOpen(path, 0x122, &file);
  if (rc) return rc;
  uint8_t count = 0;
  uint32_t got = 0;
  rc = QmioRead(&file, MT_TAKE_COUNT_OFFSET, 1, &count, &got);
  if (rc == 0 && got != 1) rc = QM_IO_ERROR;
  if (rc == 0) {
    count = static_cast<uint8_t>(count + 1);
    rc = QmioWrite(&file, 0, MT_TAKE_COUNT_OFFSET, 1, &count, &got);
    if (rc == 0 && got != 1) rc = QM_IO_ERROR;
  }
  const QmRc closed = QmioClose(&file);
  if (rc == 0) rc = closed;
  *count_r = count;
  return rc;
}

// The hold file an entry names: its last path component in this gateway's
// held-queue directory. False for an entry that names no plain file.
bool hold_path_of(CxeState* s, const CxeHoldEntry& entry, char* path_r) {
  char name[CXE_PATH_MAX];
  if (QmioExtractName(entry.path, name) != 0) return false;
  if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return QmioPathModify(path_r, s->paths.qfilesDir, nullptr, name) == 0;
}

// Steps 3-7 of the take for one due entry. An entry that stays is released,
// so it is not offered again in this pass and comes back later.
Held take_held(CxeCtx* ctx, void* entry, uint32_t length, QmRc* rc_r) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  const uint64_t id = QmdstDfrEntryId(entry);
  if (!s->paths.qfilesDir) {
    cxe_hold_release(ctx, id);
    *rc_r = CXE_OUT_OF_MEMORY;
    return Held::DONE;
  }
  char path[CXE_PATH_MAX];
  CxeHoldEntry held{};
  if (cxe_hold_entry_read(entry, length, &held) != 0 || !hold_path_of(s, held, path)) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_MSG_UNREADABLE));
    cxe_hold_mark(ctx, id);
    return Held::AGAIN;
  }
  if (QmioExist(path) == QM_NOT_FOUND) {
    cxe_hold_mark(ctx, id);
    *rc_r = CXE_OK_NO_FILES;
    return Held::DONE;
  }
  uint8_t count = 0;
  if (QmRc rc = raise_take_count(path, &count)) {
    cxe_log_file_error(ctx, rc);
    cxe_hold_release(ctx, id);
    *rc_r = rc;
    return Held::DONE;
  }
  if (count >= 4) {
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_LAST_TRY));
    // The entry goes only once the file is safe in the problem directory.
    if (QmRc rc = CxeProblemFile(ctx, nullptr, nullptr, path, 1)) {
      cxe_log_file_error(ctx, rc);
      cxe_hold_release(ctx, id);
      *rc_r = rc;
      return Held::DONE;
    }
    cxe_hold_mark(ctx, id);
    return Held::AGAIN;
  }
  MtMsg msg = nullptr;
  if (QmRc rc = mt_FileOpen(path, &msg, 0, 0, 0, 0)) {
    if (rc != QM_MT_NOT_MSG_FILE) {
      // In use, short of memory, busy: the file and its entry stay.
      cxe_hold_release(ctx, id);
      return Held::AGAIN;
    }
    (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_MSG_UNREADABLE));
    if (CxeProblemFile(ctx, nullptr, nullptr, path, 1) == 0) {
      cxe_hold_mark(ctx, id);
    } else {
      cxe_hold_release(ctx, id);
    }
    return Held::AGAIN;
  }
  if (count == 3) m.lastTry = 1;
  if (held.extraLength > 0) {
    if (m.deferExtra) _QmmmFree(m.deferExtra);
    m.deferExtra = nullptr;
    if (CxeMemCopyAlloc(nullptr, &m.deferExtra, held.extra, held.extraLength) != 0) {
      (void)mt_MsgCloseDelete(&msg, 0, 1);  // the file stays for the next take
      cxe_hold_release(ctx, id);
      *rc_r = CXE_OUT_OF_MEMORY;
      return Held::DONE;
    }
  }
  m.fromHold = 1;
  std::memcpy(m.holdPath, path, sizeof m.holdPath);
  m.deferEntryId = id;
  m.transportMsg = msg;
  *rc_r = 0;
  return Held::TAKEN;
}

}  // namespace

void cxe_hold_mark(CxeCtx* ctx, uint64_t id) {
  CxeState* s = ctx->state;
  if (!id || !s->threads.deferQueue) return;
  CxeSemGuard hold(s->threads.deferSem);
  (void)QmdstDfrMarkProcessed(queue_of(s), id);  // an entry left unmarked is leased again later
}

void cxe_hold_release(CxeCtx* ctx, uint64_t id) {
  CxeState* s = ctx->state;
  if (!id || !s->threads.deferQueue) return;
  CxeSemGuard hold(s->threads.deferSem);
  (void)QmdstDfrRelease(queue_of(s), id, CXE_HOLD_RETRY_S);  // its lease runs out otherwise
}

const char* cxe_msg_file_error_text(CxeCtx* ctx, QmRc code) {
  // The message files name two codes of their own and none for a taken name.
  switch (code) {
    case QM_NO_MEMORY:
      return cxe_string(ctx->state->strings, STR_FILE_ERROR_NO_MEMORY);
    case QM_DISK_FULL:
      return cxe_string(ctx->state->strings, STR_FILE_ERROR_DISK_FULL);
    case 0:
    case QM_EXISTS:
      return cxe_string(ctx->state->strings, STR_FILE_ERROR_OTHER);
    default:
      return CxeFileErrorText(ctx, code);
  }
}

void cxe_log_file_error(CxeCtx* ctx, QmRc code) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_FILE_STEP_FAILED),
                  cxe_msg_file_error_text(ctx, code), static_cast<uint32_t>(code));
}

QmRc CxeOpenMsgFile(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  int host_tries = 0;
  for (;;) {
    m.transportMsg = nullptr;
    m.lastTry = 0;
    m.reDeferred = 0;
    m.fromHold = 0;
    m.deferEntryId = 0;
    void* entry = nullptr;
    uint32_t length = 0;
    QmRc got = QM_NOT_FOUND;
    if (s->threads.deferQueue) {
      CxeSemGuard hold(s->threads.deferSem);
      got = QmdstDfrGet(queue_of(s), CxClockNowUtc(), 1, &entry, &length);
    }
    if (got == 0) {
      QmRc rc = 0;
      const Held held = take_held(ctx, entry, length, &rc);
      _QmmmFree(entry);
      if (held == Held::AGAIN) continue;
      return rc;
    }
    MtMsg msg = nullptr;
    const QmRc rc = mt_MsgGetQVer(static_cast<MtSession*>(s->startup.mainTransportSession), &msg, 255, 0, 0, 0, 0);
    switch (rc) {
      case 0: {
        uint16_t uses = 0;
        // A count past the last try (a crash during a give-up) is given up too.
        if (mt_MsgUseCountGet(msg, &uses) != 0 || uses >= 3) m.lastTry = 1;
        m.transportMsg = msg;
        return 0;
      }
      case QM_MT_QUEUE_EMPTY:
        return CXE_NO_FILES;
      case QM_NO_MEMORY:
        return CXE_OUT_OF_MEMORY;
      case QM_IO_ERROR:
      case QM_NOT_FOUND:
      case QM_NET_LOST:
        return CXE_HOST_LINK_DOWN;
      case QM_ACCESS:
      case QM_BAD_PATH:
        return rc;
      default:
        // The host queue keeps failing: the link-down rules take over.
        if (++host_tries >= CXE_TAKE_TRIES) {
          cxe_log_file_error(ctx, rc);
          return CXE_HOST_LINK_DOWN;
        }
        break;
    }
  }
}

namespace {

// Status 8 with entry 273 to the first user of the message, when its sender
// asked to hear of the close.
void notify_close(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (!s->desc.notifyOnClose || !ctx->msg.message) return;
  const QmfField* f103 = QmfLocateField(CXE_FLD_103_FLAGS, ctx->msg.message);
  if (!f103 || f103->vkind != QMF_NUM || !(f103->value.u & CXE_F103_NOTIFY)) return;
  CxeAddr cursor;
  CxeAddrInit(&cursor);
  if (CxeSelFirstDest(ctx, 1, 255, 0, nullptr, &cursor) == 0 && CxeGetFirstUser(&cursor) == 0) {
    const char* text = cxe_string(s->strings, STR_CLOSE_NOTICE);
    const size_t len = std::strlen(text);
    const size_t room = 4 * (len + 1);
    if (auto* host8 = static_cast<char*>(_QmmmAlloc(room)); host8 && room <= 0xFFFF) {
      uint16_t in = CX_LEN_TO_NUL;
      uint16_t out = static_cast<uint16_t>(room);
      if (QmxltNativeTo6(text, &in, reinterpret_cast<uint8_t*>(host8), &out) == 0)
        (void)CxeRetUserStatus(ctx, cursor.destNumber, cursor.userNumber, 8, host8,
                               cursor.userExtra);  // a notice that fails changes nothing of the close
      _QmmmFree(host8);
    } else if (host8) {
      _QmmmFree(host8);
    }
  }
  CxeAddrFree(&cursor);
}

void free_42056(QmfField* message) {
  QmfField* f = QmfLocateField(CXE_FLD_42056, message);
  if (!f || f->vkind != QMF_BLOCK || !f->value.p || _QmmmSize(f->value.p) < 55 + sizeof(void*)) return;
  auto* base = static_cast<unsigned char*>(f->value.p);
  for (size_t offset : {size_t{0}, size_t{50}, size_t{55}}) {
    void* inner = nullptr;
    std::memcpy(&inner, base + offset, sizeof inner);
    if (inner) _QmmmFree(inner);
    inner = nullptr;
    std::memcpy(base + offset, &inner, sizeof inner);
  }
}

}  // namespace

void CxeCloseMsgFile(CxeCtx* ctx, const char* path, int mode) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  if (m.envelope) {
    if (CxeCheckQmMsg(ctx) != 0) (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_MSG_UNREADABLE));
    notify_close(ctx);
    // The recipient list and the origin text are owned by their fields.
    if (m.envelope != m.message) QmfFreeField(m.envelope, 0x200);
    m.envelope = nullptr;
  }
  if (m.message) {
    free_42056(m.message);
    char buffer[CXE_PATH_MAX];
    att_delete_files(ctx, m.message, buffer);
    QmfFreeField(m.message, 0x200);
    m.message = nullptr;
  }
  if (m.deferExtra) {
    _QmmmFree(m.deferExtra);
    m.deferExtra = nullptr;
  }
  if (m.transportMsg) {
    MtMsg msg = static_cast<MtMsg>(m.transportMsg);
    m.transportMsg = nullptr;
    if (path) {
      (void)mt_MsgToFileMsgClose(&msg, path, 0, 1);  // a failed write leaves the queue file queued
    } else if (mode == 1) {
      if (m.fromHold) {
        (void)mt_MsgCloseDelete(&msg, 1, 1);  // a hold file that stays is taken again
      } else {
        (void)mt_MsgClose(msg);  // a queue file that stays is taken again
      }
    } else {
      (void)mt_MsgCloseDelete(&msg, 0, 1);  // left where it was in any case
    }
  }
  if (path || !m.fromHold) return;
  // A finished hold file takes its entry with it; one left in place comes
  // back later, not in this pass.
  if (mode == 1) {
    cxe_hold_mark(ctx, m.deferEntryId);
  } else {
    cxe_hold_release(ctx, m.deferEntryId);
  }
  m.deferEntryId = 0;
}
