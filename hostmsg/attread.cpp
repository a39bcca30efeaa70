// The attachment reader: both forks of a descriptor, from memory or from
// the work files the host library wrote, block by block or as stage sources.
#include <cstring>

#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/att_private.h"
#include "hostmsg/attread.h"
#include "hostmsg/msgfile.h"
#include "tolvane_strings.h"

namespace {

// The bytes a fork holds: a block shorter than the recorded size (or a
// recorded size of 0, when zero_takes_block) counts with the block's size.
uint32_t fork_size(const void* block, uint32_t recorded, bool zero_takes_block) {
  if (!block) return recorded;
  const size_t have = _QmmmSize(block);
  // With a recorded size of 500, a block of 300 bytes gives 300 and one of 512 still gives 500.
  if (have < recorded || (recorded == 0 && zero_takes_block)) return static_cast<uint32_t>(have);
  return recorded;
}

// Runs on the first read that needs the file. The name is taken out of the fork before anything
// can fail, so after a failure the next read finds neither an open file nor a name and reports a
// read error. The descriptor's own name pointer is not touched.
QmRc open_stored_file(CxeAttachmentIo* io, CxeAttachmentFork* f) {
  CxeCtx* ctx = io->owner;
  const char* name = f->fileName;
  f->fileName = nullptr;  // never tried twice
  char path[QMIO_PATH_MAX];
  char work[QMIO_PATH_MAX];
  if (CxeGetWorkDir(ctx, work) != 0 || QmioPathModify(path, work, nullptr, name) != 0) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  char password[QMF_PASSWORD_SIZE];
  const uint32_t auth = ctx && ctx->state ? ctx->state->config.domainAuth : 0;
  if (QmfGetPassword(auth, name, password) != 0) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  // The file reads through this buffer after the function returns, so it stays with the fork until
  // CxeGetAttachmentClose.
  f->bioBuffer = static_cast<unsigned char*>(_QmmmAlloc(CXE_ATT_READ_BUFFER));
  QmRc rc = f->bioBuffer ? _QmBioOpen(path, 2, f->bioBuffer, CXE_ATT_READ_BUFFER, 1, password, &f->bio)
                         : QmRc{QM_NO_MEMORY};
  // Cleared before the result is looked at, so success and failure both leave no copy on the
  // stack.
  std::memset(password, 0, sizeof password);
  if (rc != 0) {
    _QmmmFree(f->bioBuffer);
    f->bioBuffer = nullptr;
    // A failed buffer allocation ends here too and reaches the caller as CXE_FILE_ERROR.
    att_log_entry(ctx, STR_ATT_FILE_NOT_OPENED, name, "CxeGetAttachmentBlock");
    return CXE_FILE_ERROR;
  }
  f->bioOpen = 1;
  return 0;
}

// Turns the block reader into a stage source: *room goes in as the space at dst and comes back as
// the bytes produced. Zero bytes with a result of 0 means the fork has ended.
QmRc stream_fork(unsigned char* dst, uint16_t* room, CxeStage* stage, int fork) {
  auto* io = static_cast<CxeAttachmentIo*>(stage->data);
  uint16_t len = *room;
  QmRc rc = CxeGetAttachmentBlock(dst, &len, io, fork);
  *room = rc == 0 ? len : 0;
  return rc;
}

}  // namespace

// The forks borrow the descriptor's blocks and file names, so att must outlive the reading.
QmRc CxeGetAttachmentOpen(CxeCtx* ctx, CxeAttachment* att, CxeAttachmentIo* io, const char* target) {
  std::memset(io, 0, sizeof *io);
  io->owner = ctx;
  if (target && att) {
    // Has to come before the fields are copied below, because a conversion replaces the data
    // fork's block and file.
    if (QmRc rc = ConvertAttachment(ctx, att, target)) return rc;
  }
  io->att = att;
  if (!att) {
    att_log_no_memory(ctx);
    return CXE_OUT_OF_MEMORY;
  }
  CxeAttachmentFork& d = io->data;
  d.fileName = att->data_file;
  d.memory = static_cast<unsigned char*>(att->data_mem);
  uint32_t size = fork_size(att->data_mem, att->data_size, true);
  // Text of 5 characters is recorded as 6 bytes and read as 5. The cut applies to stored files as
  // well, since the file path is bounded by left.
  if (att->kind == CXE_ATT_KIND_TEXT && size != 0) --size;  // the closing NUL is no content
  d.left = d.leftInMemory = size;
  CxeAttachmentFork& s = io->second;
  s.fileName = att->fork2_file;
  s.memory = static_cast<unsigned char*>(att->fork2_mem);
  s.left = s.leftInMemory = fork_size(att->fork2_mem, att->fork2_size, false);
  return 0;
}

// Callers repeat this until *length comes back 0. A fork with a memory block never touches its
// file.
QmRc CxeGetAttachmentBlock(unsigned char* buffer, uint16_t* length, CxeAttachmentIo* io, int fork) {
  (void)CxePulse(io->owner);  // the stop code is the caller's to act on
  const uint16_t asked = *length;
  if (asked == 0) return 0;
  CxeAttachmentFork* f = fork == CXE_FORK_SECOND ? &io->second : &io->data;
  if (f->memory) {
    // A block of 10000 bytes read with room for 4096 gives 4096, 4096, 1808 and then 0.
    const uint32_t n = std::min<uint32_t>(f->leftInMemory, asked);
    std::memcpy(buffer, f->memory + f->position, n);
    f->position += n;
    f->leftInMemory -= n;
    f->left -= n;
    *length = static_cast<uint16_t>(n);
    return 0;
  }
  const uint32_t n = std::min<uint32_t>(f->left, asked);
  *length = 0;
  // Tested before the opening, so an empty or finished fork needs no file.
  if (n == 0) return 0;
  if (!f->bioOpen) {
    if (!f->fileName) {
      att_log_entry(io->owner, STR_ATT_READ_ERROR, "", "CxeGetAttachmentBlock");
      return CXE_FILE_ERROR;
    }
    if (QmRc rc = open_stored_file(io, f)) return rc;
  }
  uint32_t got = 0;
  const QmRc rc = QmBioRead(&f->bio, buffer, n, &got);
  // 0x8205 is accepted like 0: the bytes in got are delivered, even when they are fewer than n.
  if (rc != 0 && rc != 0x8205) {
    att_log_entry(io->owner, STR_ATT_READ_ERROR, "", "CxeGetAttachmentBlock");
    return CXE_FILE_ERROR;
  }
  *length = static_cast<uint16_t>(got);
  f->left -= got;
  return 0;
}

QmRc CxeGetAttachmentClose(CxeCtx* /*ctx*/, CxeAttachmentIo* io) {
  for (CxeAttachmentFork* f : {&io->data, &io->second}) {
    // The file goes before its buffer, which it was opened on. Both members are reset, so a second
    // close finds nothing to do.
    if (f->bioOpen) (void)QmBioClose(&f->bio);  // a read-only file: nothing to lose
    f->bioOpen = 0;
    _QmmmFree(f->bioBuffer);
    f->bioBuffer = nullptr;
  }
  return 0;
}

QmRc att_get_stream1(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  return stream_fork(dst, room, stage, CXE_FORK_DATA);
}

QmRc att_get_stream2(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  return stream_fork(dst, room, stage, CXE_FORK_SECOND);
}

QmRc CxeOstel(CxeCtx* ctx, QmfField* record, QmfField** nested_r) {
  *nested_r = nullptr;
  QmfField copy{};
  QmfField* cursor = nullptr;
  for (QmfField* f = CxeFindFirstAttachmentField(ctx, record, &copy, &cursor); f;
       f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
    // The type checks come before the cast, as an object field may hold something other than an
    // attachment.
    if (f->vkind != QMF_OBJECT || !f->value.p) continue;
    auto* head = static_cast<QmfObjectHead*>(f->value.p);
    if (!CxeAttachmentIs(head)) continue;
    auto* a = reinterpret_cast<CxeAttachment*>(head);
    // One bit of the mask is enough: kind 0x20 matches, 0x2000 does not. The search ends at the
    // first match, and the record stays the attachment's own.
    if (a->kind & CXE_ATT_KIND_NESTED_BITS) {
      *nested_r = a->nested;
      break;
    }
  }
  return 0;
}
