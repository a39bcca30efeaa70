// Status messages and the correlation store: reading a host status about
// mail that came in from the Internet (which Internet message and which of
// its recipients it concerns), and finding the host message behind an
// Internet message whose delivery failed.
#include <cstring>

#include "cxenv1a/ged.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/tmb.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/status.h"
#include "hostmsg/status_private.h"
#include "tolvane_strings.h"

namespace {

constexpr uint16_t FLD_DEST_NO = 72;
constexpr uint16_t FLD_USER_NO = 129;
constexpr uint16_t FLD_USER_ID = 128;
// The status block: u32 time, u32 bits, u32 text handle (0), then its text;
// only the first two words are read here.
constexpr size_t STATUS_BLOCK_WORDS = 8;

// An absent field reads as 0, and the callers build on that: a user number of 0 makes matches()
// fall back to the user id.
uint32_t number_of(const QmfField* record, uint16_t id) {
  const QmfField* f = QmfLocateField(id, record);
  return f ? f->value.u : 0;
}

// A new copy of a host 16-bit text field (its block's length bounds the
// read when it is given); null when absent or without memory.
QmRc copy_text16(const QmfField* f, uint16_t** copy_r) {
  *copy_r = nullptr;
  // An absent field, or one that is no text, also answers 0, so the caller has to look at the
  // pointer and not at the code.
  if (!f) return 0;
  if ((f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return 0;
  const auto* w = static_cast<const uint16_t*>(f->value.p);
  size_t units = 0;
  // The length counts bytes: 10 bytes allow 5 units. The extra unit allocated below ends the copy
  // even when no terminator lies within that length.
  const size_t limit = f->length ? f->length / 2 : SIZE_MAX;
  while (units < limit && w[units]) ++units;
  auto* c = static_cast<uint16_t*>(_QmmmAlloc((units + 1) * 2));
  if (!c) return CXE_OUT_OF_MEMORY;
  std::memcpy(c, w, units * 2);
  c[units] = 0;
  *copy_r = c;
  return 0;
}

// Runs before each new walk and when the reader is freed, so also on a reader that has not walked
// yet, its fields still zero from CxeStatGetBeg. Afterwards CxeStatGetNextForeignAddr refuses
// until a first address has been read again.
void close_walk(CxeStatReader* r) {
  TmbRopsFree(&r->rops);
  GedPoolFree(&r->pool);
  r->node = nullptr;
  r->walkOpen = 0;
}

void free_reader(CxeStatReader* r) {
  if (!r) return;
  close_walk(r);
  _QmmmFree(r->userId);
  _QmmmFree(r);
}

// Whether a recipient record belongs to what the status is about.
bool matches(const CxeStatReader* r, uint16_t dest, uint16_t user, const uint16_t* stored_id) {
  // The narrowest identification wins. Destination 2 with user 3 accepts just that pair;
  // destination 2 with user 0 accepts the records of destination 2 whose stored id equals the
  // status's user id, or all records of that destination when the status carries no id.
  if (r->userNumber != 0) return dest == r->destNumber && user == r->userNumber;
  if (dest != r->destNumber) return false;
  return !r->userId || ws6_cmp_null_safe(stored_id, r->userId) == 0;
}

// Reads on (the first record when `first`) until a recipient matches.
QmRc next_match(CxeCtx* ctx, CxeStatReader* r, bool first, uint32_t* time, unsigned char** address,
                uint16_t* length) {
  // Ends on a match or on the store's first nonzero code, which is passed on unchanged. A matching
  // address is left allocated for the caller.
  for (;;) {
    uint16_t dest = 0, user = 0;
    uint16_t* stored_id = nullptr;
    QmRc rc = first ? CxeCorrGetFirstAddr(ctx, r->corrRecord, &r->pool, &r->rops, &r->node, &dest, &user,
                                          &stored_id, address, length)
                    : CxeCorrGetNextAddr(ctx, &r->rops, &r->node, &dest, &user, &stored_id, address, length);
    // Set even when the first record does not match, because the walk's state exists from here on
    // and the next calls may continue it.
    if (first && rc == 0) r->walkOpen = 1;
    first = false;
    if (rc) return rc;
    const bool hit = matches(r, dest, user, stored_id);
    _QmmmFree(stored_id);
    if (hit) {
      if (time) *time = r->statusTime;
      return 0;
    }
    // A rejected address is released here, before the next read overwrites the only pointer to it.
    _QmmmFree(*address);
    *address = nullptr;
    *length = 0;
  }
}

}  // namespace

// Nothing to prepare: stat_corr_available opens the store when an operation needs it.
QmRc CxeStatusInit(CxeCtx* ctx) {
  StatTrace trace(ctx, "CxeStatusInit");
  return trace(0);
}

// Without correlation this answers 0 and leaves the holder null. The other calls accept that null
// reader and report "nothing" or "no more", so the caller can go through the same sequence either
// way.
QmRc CxeStatGetBeg(CxeCtx* ctx, CxeStatReader** holder) {
  if (holder) *holder = nullptr;
  if (ctx->msg.msgClass != CXE_CLASS_STATUS_OTHER) return CXE_NOT_STATUS;
  if (!stat_corr_available(ctx)) return 0;
  StatTrace trace(ctx, "CxeStatGetBeg");
  if (!holder) return trace(CXE_ARGUMENT_ERROR);
  const QmfField* m = ctx->msg.message;
  if (!m) return trace(CXE_OUT_OF_MEMORY);
  auto* r = static_cast<CxeStatReader*>(_QmmmAlloc(sizeof(CxeStatReader)));
  if (!r) return trace(CXE_OUT_OF_MEMORY);
  // The failure path below hands the block to free_reader at a point where some fields may not be
  // set yet, so they must start as zero.
  std::memset(r, 0, sizeof *r);
  // Only a fallback: the second word of a usable status block replaces it.
  r->statusBits = number_of(m, CXE_FLD_131_STATUS);
  const QmfField* block = QmfLocateField(CXE_FLD_STATUS_BLOCK, m);
  QmRc rc = 0;
  if (block && !block->value.p) rc = CXE_OUT_OF_MEMORY;
  // A block too short for its two words counts as absent.
  if (rc == 0 && block && (block->length == 0 || block->length >= STATUS_BLOCK_WORDS)) {
    uint32_t words[2];
    std::memcpy(words, block->value.p, sizeof words);
    r->statusTime = words[0];
    r->statusBits = words[1];
  } else {
    // Without a usable block the current time stands in for the time of the status.
    r->statusTime = QmdateGetGMT(static_cast<QmdateZone>(ctx->state->config.timeZone));
  }
  r->destNumber = static_cast<uint16_t>(number_of(m, FLD_DEST_NO));
  r->userNumber = static_cast<uint16_t>(number_of(m, FLD_USER_NO));
  if (rc == 0) rc = copy_text16(QmfLocateField(FLD_USER_ID, m), &r->userId);
  if (rc == 0) rc = CxeCorrFgnDrnFromQmMsg(ctx, CXE_CORR_IN, &r->corrRecord);
  // Record number 0 means that the store knows no such message, so a reader given out has a
  // nonzero record number.
  if (rc == 0 && r->corrRecord == 0) rc = CXE_NOT_FOUND;
  if (rc) {
    free_reader(r);
    return trace(rc);
  }
  r->valid = 1;
  *holder = r;
  return trace(0);
}

// Does not ask whether the store is available, so the reader's memory is released even if
// correlation can no longer be used. Clearing the holder makes a second call do nothing.
QmRc CxeStatGetEnd(CxeCtx* ctx, CxeStatReader** holder) {
  if (!holder || !*holder) return 0;
  StatTrace trace(ctx, "CxeStatGetEnd");
  free_reader(*holder);
  *holder = nullptr;
  return trace(0);
}

// Removes the store's record only; the reader itself still has to be released with CxeStatGetEnd.
QmRc CxeStatGetDel(CxeCtx* ctx, CxeStatReader* reader) {
  if (!reader || !reader->valid || !stat_corr_available(ctx)) return 0;
  StatTrace trace(ctx, "CxeStatGetDel");
  return trace(CxeCorrDelForeignMsgRec(ctx, reader->corrRecord));
}

QmRc CxeStatGetForeignInfo(CxeCtx* ctx, CxeStatReader* reader, unsigned char** text1, uint16_t* len1,
                           unsigned char** text2, uint16_t* len2, unsigned char** text3, uint16_t* len3) {
  if (!reader || !reader->valid || !stat_corr_available(ctx)) return CXE_NOT_FOUND;
  StatTrace trace(ctx, "CxeStatGetForeignInfo");
  return trace(CxeCorrInfoFromInfo(ctx, reader->corrRecord, text1, len1, text2, len2, text3, len3));
}

// The filter only decides whether the status is reported. The type handed out holds the full bits:
// with status bits 5 and a filter of 4 the caller gets 5, not 4.
QmRc CxeStatGetFirstType(CxeCtx* ctx, CxeStatReader* reader, uint32_t wanted, uint32_t* type) {
  if (type) *type = 0;
  if (!reader || !stat_corr_available(ctx)) return CXE_NO_MORE;
  StatTrace trace(ctx, "CxeStatGetFirstType");
  if (!reader->valid || !type) return trace(CXE_ARGUMENT_ERROR);
  close_walk(reader);
  reader->wantedBits = cxe_status_level_filter(ctx->state->config.statusLevel, wanted);
  if ((reader->statusBits & reader->wantedBits) == 0) return trace(CXE_NO_MORE);
  *type = reader->statusBits;
  return trace(0);
}

// A status has a single type, delivered by CxeStatGetFirstType, so there is no second one. The
// call still ends an address walk in progress.
QmRc CxeStatGetNextType(CxeCtx* ctx, CxeStatReader* reader, uint32_t* type) {
  if (type) *type = 0;
  if (!reader || !stat_corr_available(ctx)) return CXE_NO_MORE;
  StatTrace trace(ctx, "CxeStatGetNextType");
  if (!reader->valid) return trace(CXE_ARGUMENT_ERROR);
  close_walk(reader);
  return trace(CXE_NO_MORE);
}

QmRc CxeStatGetFirstForeignAddr(CxeCtx* ctx, CxeStatReader* reader, uint32_t* time, unsigned char** address,
                                uint16_t* length) {
  if (address) *address = nullptr;
  if (length) *length = 0;
  if (!reader || !stat_corr_available(ctx)) return CXE_NO_MORE;
  StatTrace trace(ctx, "CxeStatGetFirstForeignAddr");
  if (!reader->valid || !address || !length) return trace(CXE_ARGUMENT_ERROR);
  // A repeated call starts over, so the state of an earlier walk is released first.
  close_walk(reader);
  return trace(next_match(ctx, reader, true, time, address, length));
}

QmRc CxeStatGetNextForeignAddr(CxeCtx* ctx, CxeStatReader* reader, uint32_t* time, unsigned char** address,
                               uint16_t* length) {
  if (address) *address = nullptr;
  if (length) *length = 0;
  if (!reader || !stat_corr_available(ctx)) return CXE_NO_MORE;
  StatTrace trace(ctx, "CxeStatGetNextForeignAddr");
  // Either type call closes the walk, so asking for a next address after one of them is an
  // argument error until the first address is read again.
  if (!reader->valid || !reader->walkOpen || !address || !length) return trace(CXE_ARGUMENT_ERROR);
  return trace(next_match(ctx, reader, false, time, address, length));
}

// Finds the host message behind an Internet message id. As in CxeStatGetBeg, missing correlation
// gives 0 with a null holder, so success alone does not mean there is a writer.
QmRc CxeStatCreateQmoBeg(CxeCtx* ctx, const void* foreign_id, uint16_t length, CxeStatWriter** holder) {
  if (holder) *holder = nullptr;
  if (!stat_corr_available(ctx)) return 0;
  StatTrace trace(ctx, "CxeStatCreateQmoBeg");
  if (!holder) return trace(CXE_ARGUMENT_ERROR);
  auto* w = static_cast<CxeStatWriter*>(_QmmmAlloc(sizeof(CxeStatWriter)));
  QmRc rc = w ? CxeCorrQmoFromFgId(ctx, CXE_CORR_OUT, foreign_id, length, &w->identity) : QmRc{CXE_OUT_OF_MEMORY};
  if (rc) {
    if (w) _QmmmFree(w->identity);
    _QmmmFree(w);
    stat_log_memory(ctx, rc);
    return trace(rc);
  }
  *holder = w;
  return trace(0);
}

QmRc CxeStatCreateQmoEnd(CxeCtx* ctx, CxeStatWriter** holder) {
  if (!holder || !*holder) return 0;
  StatTrace trace(ctx, "CxeStatCreateQmoEnd");
  // The identity is reached through the writer and has to go before it.
  _QmmmFree((*holder)->identity);
  _QmmmFree(*holder);
  *holder = nullptr;
  return trace(0);
}

QmRc CxeStatCreateQmoDel(CxeCtx* ctx, CxeStatWriter* writer) {
  if (!writer || !writer->identity || !stat_corr_available(ctx)) return 0;
  StatTrace trace(ctx, "CxeStatCreateQmoDel");
  return trace(CxeCorrDelForeignMsgRec(ctx, writer->identity->corrRecord));
}
