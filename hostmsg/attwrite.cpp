// The attachment writer: forks held in memory up to 4096 bytes and then in
// a spill file created exclusively in the writer's directory.
#include <cstring>

#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/att_private.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

// Releases memory and the handle but deletes no file; withdraw does that beforehand. The counters
// keep their values, so callers clear the structure afterwards.
void free_fork(CxeAttachmentFork* f) {
  if (f->file.open) (void)QmioClose(&f->file);  // withdrawn: its bytes do not matter
  _QmmmFree(f->block);
  _QmmmFree(f->pathBlock);
  f->block = nullptr;
  f->pathBlock = nullptr;
}

// Moves a fork from memory to a file. The fork is changed only after the held bytes are written,
// so a failure leaves its block, counters and directory as they were.
QmRc spill(CxeCtx* ctx, CxeAttachmentFork* f) {
  if (!f->pathBlock) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  char path[QMIO_PATH_MAX];
  // Works on a copy because the creation turns the directory into a file path; pathBlock must
  // still hold the directory if a later block tries again.
  std::memcpy(path, f->pathBlock, QMIO_PATH_MAX);
  QmioFile file{};
  if (QmioPath31CreatePrim(path, "AT", 12, &file, 14, 52, 0, _QmioCreate) != 0) {
    att_log_entry(ctx, STR_ATT_FILE_NOT_OPENED, "TempAttachment", "CxePutAttachmentBlock");
    return CXE_FILE_ERROR;
  }
  uint32_t written = 0;
  if (f->held && QmioWrite(&file, QMIO_FROM_CURRENT, 0, f->held, f->block, &written) != 0) {
    (void)QmioClose(&file);
    (void)QmioDelete(path);  // the fork stays in memory as it was
    att_log_entry(ctx, STR_ATT_WRITE_ERROR, "TempAttachment", "CxePutAttachmentBlock");
    return CXE_FILE_ERROR;
  }
  std::memcpy(f->pathBlock, path, QMIO_PATH_MAX);
  f->file = file;
  _QmmmFree(f->block);
  // A null block is the mark of a spilled fork: later blocks go to the file, and close and
  // withdraw treat pathBlock as a file path.
  f->block = nullptr;
  f->held = 0;
  f->capacity = 0;
  return 0;
}

// Drops the first attachment field of the current message whose value is
// the registered descriptor (in place, so cursors stay valid).
void drop_field(CxeCtx* ctx, const CxeAttachment* att) {
  QmfField* record = ctx->msg.message;
  if (!record) return;
  for (QmfField* f = record; f->id != QMF_END; ++f) {
    if ((f->id == CXE_FLD_ATT_FIRST || f->id == CXE_FLD_ATT_FILE || f->id == CXE_FLD_ATT_NESTED) &&
        f->vkind == QMF_OBJECT && f->value.p == att) {
      f->id = QMF_DROPPED;
      f->length = 0;
      f->value.p = nullptr;
      return;
    }
  }
}

// Undoes the whole attachment and returns rc, which changes only if it was 0 and a spilled fork
// has no path. Afterwards io->att is null, so a further close takes its early exit.
QmRc withdraw(CxeCtx* ctx, CxeAttachmentIo* io, CxeAttachment* caller, QmRc rc) {
  // The field is emptied before the descriptor is destroyed, so the message never points at freed
  // memory.
  drop_field(ctx, io->att);
  for (CxeAttachmentFork* f : {&io->data, &io->second}) {
    if (f->file.open) (void)QmioClose(&f->file);  // closed before it goes
    // While the block exists, pathBlock is only the directory and must not be passed to the
    // deletion.
    if (!f->block) {
      if (!f->pathBlock) {
        att_log_no_memory(ctx);
        if (rc == 0) rc = CXE_OUT_OF_MEMORY;
      } else {
        (void)QmioDelete(f->pathBlock);  // the spill file; the path block names it since the spill
      }
    }
    free_fork(f);
  }
  if (io->att) io->att->head.destroy(io->att);
  if (caller) caller->head.destroy(caller);
  std::memset(&io->data, 0, sizeof io->data);
  std::memset(&io->second, 0, sizeof io->second);
  io->att = nullptr;
  return rc;
}

QmRc sink_fork(const unsigned char* src, uint16_t* length, CxeStage* stage, int fork) {
  const uint16_t n = *length;
  *length = 0;  // all consumed, also on a failure
  if (n == 0) return 0;
  return CxePutAttachmentBlock(src, n, static_cast<CxeAttachmentIo*>(stage->data), fork);
}

}  // namespace

// The writer keeps the new descriptor in io->att even when the caller gets it through handle_r. A
// failed or withdrawn close destroys it, and the caller's pointer is then stale.
QmRc CxePutAttachmentOpen(CxeCtx* ctx, CxeAttachmentIo* io, const char* dir, CxeAttachment** handle_r) {
  std::memset(io, 0, sizeof *io);
  io->owner = ctx;
  char work[QMIO_PATH_MAX];
  bool ok = dir ? QmioPathCopy(work, dir) == 0 : CxeGetWorkDir(ctx, work) == 0;
  if (ok) {
    // All allocations are tried and then tested together; the cleared io lets one cleanup path
    // serve whichever of them failed.
    io->data.pathBlock = static_cast<char*>(_QmmmAllocLocked(QMIO_PATH_MAX));
    io->second.pathBlock = static_cast<char*>(_QmmmAllocLocked(QMIO_PATH_MAX));
    io->data.block = static_cast<unsigned char*>(_QmmmAlloc(CXE_ATT_MEMORY_STEP));
    io->second.block = static_cast<unsigned char*>(_QmmmAlloc(CXE_ATT_MEMORY_STEP));
    io->att = CxeAttachmentNew();
    ok = io->data.pathBlock && io->second.pathBlock && io->data.block && io->second.block && io->att;
  }
  if (ok) {
    std::memcpy(io->data.pathBlock, work, QMIO_PATH_MAX);
    std::memcpy(io->second.pathBlock, work, QMIO_PATH_MAX);
    io->data.capacity = io->second.capacity = CXE_ATT_MEMORY_STEP;
    if (handle_r) {
      *handle_r = io->att;
    } else {
      // Registered last, so no later step can fail and leave a field pointing at a destroyed
      // descriptor.
      ok = QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FIRST, 1, 0, &io->att->head) == 0;
    }
  }
  if (ok) return 0;
  att_log_no_memory(ctx);
  free_fork(&io->data);
  free_fork(&io->second);
  if (io->att) io->att->head.destroy(io->att);
  std::memset(io, 0, sizeof *io);
  return CXE_OUT_OF_MEMORY;
}

// Stores a block in one of two places: the memory block while it exists, otherwise the open spill
// file. A spill falls through to the file branch within the same call.
QmRc CxePutAttachmentBlock(const unsigned char* data, uint16_t length, CxeAttachmentIo* io, int fork) {
  (void)CxePulse(io->owner);  // the stop code is the caller's to act on
  CxeAttachmentFork* f = fork == CXE_FORK_SECOND ? &io->second : &io->data;
  const uint32_t n = length;
  // With 4000 bytes held, a block of 96 reaches 4096 and stays in memory, while one of 97 spills.
  // A first block above 4096 spills with nothing held and goes straight to the file.
  if (f->block && f->held + n > CXE_ATT_MEMORY_MAX) {
    if (QmRc rc = spill(io->owner, f)) return rc;
  }
  if (f->block) {
    if (f->capacity < f->held + n) {
      // Rounds up to whole steps: 1000 held plus 100 new needs 1100 and gets 2048. The limit above
      // keeps the result at 4096 or less.
      const uint32_t want = (f->held + n + CXE_ATT_MEMORY_STEP - 1) / CXE_ATT_MEMORY_STEP * CXE_ATT_MEMORY_STEP;
      // Kept in a separate pointer so that a failure does not lose the existing block.
      auto* grown = static_cast<unsigned char*>(_QmmmRealloc(f->block, want));
      if (!grown) {
        att_log_no_memory(io->owner);
        return CXE_OUT_OF_MEMORY;
      }
      f->block = grown;
      f->capacity = want;
    }
    if (n) std::memcpy(f->block + f->held, data, n);
    f->held += n;
  } else if (n) {
    uint32_t written = 0;
    if (!f->file.open || QmioWrite(&f->file, QMIO_FROM_CURRENT, 0, n, data, &written) != 0) {
      att_log_entry(io->owner, STR_ATT_WRITE_ERROR, "TempAttachment", "CxePutAttachmentBlock");
      return CXE_FILE_ERROR;
    }
  }
  // Counted only once the bytes are stored, because the close records this total as the fork's
  // size.
  f->total += n;
  return 0;
}

// Takes over the caller's descriptor on every path, so the caller must not use it afterwards.
QmRc CxePutAttachmentClose(CxeCtx* ctx, CxeAttachmentIo* io, CxeAttachment* caller, int keep) {
  if (!io->att) {
    if (caller) caller->head.destroy(caller);
    return CXE_OUT_OF_MEMORY;
  }
  if (!keep) return withdraw(ctx, io, caller, 0);
  if (!caller) {
    att_log_no_memory(ctx);
    return withdraw(ctx, io, nullptr, CXE_OUT_OF_MEMORY);
  }
  if (caller->kind == CXE_ATT_KIND_TEXT) {
    static const unsigned char nul = 0;
    // Goes through the normal write so that the size includes it: 5 characters are recorded as 6
    // bytes. It can also cause the spill, as when exactly 4096 bytes are held.
    if (QmRc rc = CxePutAttachmentBlock(&nul, 1, io, CXE_FORK_DATA)) return withdraw(ctx, io, caller, rc);
  }
  CxeAttachment* reg = io->att;
  // The nested part sits in the registered descriptor, which the copy below overwrites, so it
  // travels by way of the caller's.
  if (reg->state == 2) {
    caller->state = reg->state;
    caller->nested_part = reg->nested_part;
    caller->nested_part_len = reg->nested_part_len;
    reg->nested_part = nullptr;
    reg->nested_part_len = 0;
  }
  // Everything but the header moves over; the field keeps pointing at reg.
  const QmfObjectHead head = reg->head;
  std::memcpy(reg, caller, sizeof *reg);
  reg->head = head;
  // Only the shell is freed, since what its members point to now belongs to reg. From here on
  // withdraw gets a null caller.
  _QmmmFree(caller);
  reg->data_size = io->data.total;
  reg->fork2_size = io->second.total;
  QmRc rc = 0;
  struct Slot {
    CxeAttachmentFork* fork;
    void** mem;
    char** file;
  } slots[] = {{&io->data, &reg->data_mem, &reg->data_file}, {&io->second, &reg->fork2_mem, &reg->fork2_file}};
  for (Slot& s : slots) {
    CxeAttachmentFork* f = s.fork;
    if (f->file.open && QmioClose(&f->file) != 0 && rc == 0) rc = CXE_FILE_ERROR;
    // After a failure the loop still closes the remaining file but attaches nothing more.
    if (rc) continue;
    if (!f->block) {
      auto* name = f->pathBlock ? static_cast<char*>(_QmmmAllocLocked(QMIO_PATH_MAX)) : nullptr;
      // The descriptor gets the bare file name without its directory; the reader puts the work
      // directory in front again.
      if (!name || QmioExtractName(f->pathBlock, name) != 0) {
        _QmmmFree(name);
        att_log_no_memory(ctx);
        rc = CXE_OUT_OF_MEMORY;
        continue;
      }
      _QmmmFree(*s.file);
      *s.file = name;
    } else if (f->total) {
      _QmmmFree(*s.mem);
      *s.mem = f->block;
      f->block = nullptr;  // the descriptor owns it now
    }
  }
  if (rc) {
    // The descriptor may already own a fork: take it back for the withdrawal.
    for (Slot& s : slots) {
      // Without this, withdraw would see a null block, take the fork for spilled and try to delete
      // the directory in pathBlock.
      if (*s.mem && !s.fork->block) {
        s.fork->block = static_cast<unsigned char*>(*s.mem);
        *s.mem = nullptr;
      }
    }
    return withdraw(ctx, io, nullptr, rc);
  }
  // Frees what was not handed over, such as the block of an empty fork. Spill files stay on disk,
  // as the descriptor now names them.
  free_fork(&io->data);
  free_fork(&io->second);
  std::memset(io, 0, sizeof *io);
  return 0;
}

// The output side is unused because a sink passes nothing on.
QmRc att_put_stream1(const unsigned char* src, uint16_t* length, unsigned char*, uint16_t*, CxeStage* stage) {
  return sink_fork(src, length, stage, CXE_FORK_DATA);
}

QmRc att_put_stream2(const unsigned char* src, uint16_t* length, unsigned char*, uint16_t*, CxeStage* stage) {
  return sink_fork(src, length, stage, CXE_FORK_SECOND);
}
