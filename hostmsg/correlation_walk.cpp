// Walks over correlation records: the recipients of a foreign-id record,
// the foreign ids of the current outbound message, and the deletes that
// take a record with everything that points to it.
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/correlation_private.h"

namespace {

// How many records one read asks for. Longer results are fetched in further reads in continue
// mode, so these values affect the number of reads and not how many records a walk can cover.
constexpr uint32_t RECIPIENT_BATCH = 10;
constexpr uint32_t DELETE_BATCH = 20;
constexpr uint32_t WALK_BATCH = 20;

// Keys a request on one pointer field (as an index of pointers lists it).
QmRc key_on_pointer(GedPool* pool, TmbRops* rops, uint16_t tag, uint32_t recno, uint32_t count) {
  // The key node is just a holder: its child, the pointer field, is what the request receives. The
  // pool must be initialised by the caller and supplies the memory for both nodes.
  GedNode* key = GedNodeCreate(pool, 0);
  if (!key) return CXE_OUT_OF_MEMORY;
  if (QmRc rc = corr_add_num(pool, key, tag, recno)) return rc;
  if (TmbRopsSet(rops, TMB_ROPS_KEY, GedChild(key)) || TmbRopsSet(rops, TMB_ROPS_COUNT, count) ||
      TmbRopsSet(rops, TMB_ROPS_MODE, TMB_MODE_KEY))
    return CXE_OUT_OF_MEMORY;
  return 0;
}

uint32_t number_at(const uint32_t* numbers, uint16_t index) {
  uint32_t n = 0;
  // Copies the number out byte by byte, so the array inside an answer need not be aligned. No
  // length is known here; callers rely on the closing zero to stop.
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(numbers) + index * sizeof n, sizeof n);
  return n;
}

// The fields of one recipient answer into the caller's variables.
QmRc take_recipient(CxeCtx* ctx, const GedNode* rec, uint16_t* dest, uint16_t* user, uint16_t** user_id,
                    unsigned char** address, uint16_t* length) {
  const GedNode* d = GedFindChild(rec, CXE_CORR_F_DEST);
  const GedNode* u = GedFindChild(rec, CXE_CORR_F_USERNO);
  // Destination and user number are required in a recipient record even if the caller passes null
  // for both. The user id and the address may be missing.
  if (!d || !u) return CXE_OUT_OF_MEMORY;
  if (dest) *dest = static_cast<uint16_t>(GedGetWUDWORD(d));
  if (user) *user = static_cast<uint16_t>(GedGetWUDWORD(u));
  // A recipient stored without an address (length 0) has none to give.
  uint16_t len = 0;
  const unsigned char* bytes = corr_field_bytes(rec, CXE_CORR_F_ADDRESS, &len);
  // `address` and `length` must not be null here; both public callers check that first. The copy
  // belongs to the caller, as does the user id below.
  if (QmRc rc = corr_copy_bytes(bytes, len, address)) return rc;
  *length = *address ? len : 0;
  const GedNode* id = user_id ? GedFindChild(rec, CXE_CORR_F_USERID) : nullptr;
  if (id) {
    size_t bytes16 = 0;
    if (GedGetWDSTR(id, nullptr, 0, &bytes16) == 0) {
      // The measured size leaves out the terminator, hence two more bytes for one 16-bit unit: a
      // user id of four characters measures 8 bytes and takes 10.
      auto* copy = static_cast<uint16_t*>(_QmmmAlloc(bytes16 + 2));
      if (!copy || GedGetWDSTR(id, copy, bytes16 + 2, &bytes16)) {
        // The address was already copied at this point, so it is released too and its outputs
        // cleared. A failed call leaves the caller nothing to free.
        _QmmmFree(copy);
        _QmmmFree(*address);
        *address = nullptr;
        *length = 0;
        return CXE_OUT_OF_MEMORY;
      }
      *user_id = copy;
    }
  }
  (void)ctx;
  return 0;
}

void clear_recipient_outputs(uint16_t* dest, uint16_t* user, uint16_t** user_id, unsigned char** address,
                             uint16_t* length) {
  if (dest) *dest = 0;
  if (user) *user = 0;
  if (user_id) *user_id = nullptr;
  if (address) *address = nullptr;
  if (length) *length = 0;
}

// Deletes every record the reference lists of `index` name for the pointer,
// then the record itself: 0 or the failure. Each listed number goes to
// `each` (a record delete, or the delete of a foreign-id record).
template <class Each>
QmRc delete_with_refs(CxeCtx* ctx, uint16_t index, uint16_t tag, uint32_t recno, Each each) {
  // The pool and request are local to the call. This lets deletes nest: while a message's foreign
  // ids are being listed, `each` can run this same function for their recipients without
  // disturbing the outer position.
  CorrPool pool;
  CorrRops rops;
  if (QmRc rc = pool.init(512)) return rc;
  if (QmRc rc = rops.init(512)) return rc;
  if (QmRc rc = key_on_pointer(pool.pool, rops.rops, tag, recno, DELETE_BATCH)) return rc;
  for (;;) {
    QmRc read = TmbIxRefList(corr_db(ctx), 0, index, rops.rops);
    if (read == QM_DB_NO_HITS || read == QM_DB_NO_HITS2) return 0;  // stop; the parent stays
    if (read != 0 && read != QM_DB_LAST) {
      corr_log(ctx, 2, STR_CORR_READ_FAILED, read);
      return read;
    }
    if (TmbRopsHits(rops.rops) == 0) break;
    // One read can return several lists, and each of them ends with a zero. A list of 7, 8, 0
    // calls `each` with 7 and then 8, after which the next occurrence is tried until corr_ref_list
    // finds none.
    for (uint16_t occ = 1;; ++occ) {
      uint32_t* numbers = nullptr;
      QmRc rc = corr_ref_list(rops.rops, occ, &numbers);
      if (rc == CXE_NOT_FOUND) break;
      if (rc) return rc;
      for (uint16_t i = 0; number_at(numbers, i) != 0; ++i)
        if (QmRc d = each(number_at(numbers, i))) return d;
    }
    // The last batch has just been worked through, so no further read is needed and the parent's
    // own delete follows.
    if (read == QM_DB_LAST) break;
    // A continuing read resets with 1 and sets the mode alone, whereas a new search resets with 0
    // and gets a new key.
    if (TmbRopsReset(&rops.rops, 1) || TmbRopsSet(rops.rops, TMB_ROPS_MODE, TMB_MODE_CONTINUE))
      return CXE_OUT_OF_MEMORY;
  }
  return TmbRecordDelete(corr_db(ctx), 0, CXE_CORR_CONTAINER, recno, 0);
}

// Reads the walk's next batch of foreign-id lists: 0 with the first array,
// CXE_NO_MORE, or the failure.
QmRc walk_read(CxeCtx* ctx, CxeCorrFgnWalk* w) {
  QmRc rc = TmbIxRefList(corr_db(ctx), 0, CXE_CORR_IX_FGN_OF_MSG, w->rops);
  if (!corr_is_answer(rc)) {
    corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    return rc;
  }
  if (TmbRopsHits(w->rops) == 0) return CXE_NO_MORE;
  // Puts the position at the first number of the first list. Occurrences count from 1 within the
  // present answer, so they start again with every batch.
  w->occurrence = 1;
  w->index = 0;
  rc = corr_ref_list(w->rops, 1, &w->numbers);
  // An answer without any list ends the walk like one without hits, so callers have a single code
  // to test for.
  return rc == CXE_NOT_FOUND ? QmRc{CXE_NO_MORE} : rc;
}

void walk_release(CxeCorrFgnWalk* w) {
  TmbRopsFree(&w->rops);
  GedPoolFree(&w->pool);
  w->reading = 0;
  w->numbers = nullptr;
}

// Moves to the next number that is not the end of an array: 0 or CXE_NO_MORE.
QmRc walk_settle(CxeCtx* ctx, CxeCorrFgnWalk* w) {
  // With lists 5, 9, 0 and 12, 0, index 2 meets the first zero, the second list is opened and 12
  // is the next number. After its zero there is no third list, so the next batch is read and
  // tested in the same way. On failure `numbers` may be null, so both callers release the walk.
  while (number_at(w->numbers, w->index) == 0) {
    QmRc rc = corr_ref_list(w->rops, ++w->occurrence, &w->numbers);
    if (rc == 0) {
      w->index = 0;
      continue;
    }
    if (rc != CXE_NOT_FOUND) return rc;
    if (TmbRopsReset(&w->rops, 1) || TmbRopsSet(w->rops, TMB_ROPS_MODE, TMB_MODE_CONTINUE))
      return CXE_OUT_OF_MEMORY;
    if ((rc = walk_read(ctx, w))) return rc;
  }
  return 0;
}

}  // namespace

QmRc CxeCorrGetFirstAddr(CxeCtx* ctx, uint32_t recno, GedPool** pool, TmbRops** rops, GedNode** current,
                         uint16_t* dest, uint16_t* user, uint16_t** user_id, unsigned char** address,
                         uint16_t* length) {
  clear_recipient_outputs(dest, user, user_id, address, length);
  if (current) *current = nullptr;
  if (!corr_guard(ctx)) return CXE_NO_MORE;
  CorrTrace trace(ctx, "CxeCorrGetFirstAddr");
  if (!pool || !rops || !current || !address || !length) return trace(CXE_ARGUMENT_ERROR);
  *pool = nullptr;
  *rops = nullptr;
  QmRc rc = GedPoolInit(pool, 512) || TmbRopsInit(rops, 512) ? QmRc{CXE_OUT_OF_MEMORY} : QmRc{0};
  if (rc == 0) rc = key_on_pointer(*pool, *rops, CXE_CORR_F_FGNPTR, recno, RECIPIENT_BATCH);
  if (rc == 0) {
    rc = TmbIxRead(corr_db(ctx), 0, CXE_CORR_IX_RCPT_OF_FGN, *rops);
    if (!corr_is_answer(rc)) {
      corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
    } else if (TmbRopsHits(*rops) == 0 || !TmbRopsAnswer(*rops)) {
      rc = CXE_NO_MORE;
    } else {
      *current = TmbRopsAnswer(*rops);
      rc = take_recipient(ctx, *current, dest, user, user_id, address, length);
    }
  }
  // On any result but 0, end of data included, pool and request are freed here. After success they
  // belong to the caller, who passes the request to CxeCorrGetNextAddr; that call frees neither.
  if (rc) {
    *current = nullptr;
    TmbRopsFree(rops);
    GedPoolFree(pool);
  }
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrGetNextAddr(CxeCtx* ctx, TmbRops** rops, GedNode** current, uint16_t* dest, uint16_t* user,
                        uint16_t** user_id, unsigned char** address, uint16_t* length) {
  clear_recipient_outputs(dest, user, user_id, address, length);
  if (!corr_guard(ctx)) return CXE_NO_MORE;
  CorrTrace trace(ctx, "CxeCorrGetNextAddr");
  if (!rops || !*rops || !current || !address || !length) return trace(CXE_ARGUMENT_ERROR);
  // The answers of one read hang together as siblings. With a full batch of 10, the first call and
  // nine steps use it up, and the next step reads again.
  GedNode* next = *current ? GedSib(*current) : nullptr;
  if (!next) {
    if (TmbRopsReset(rops, 1) || TmbRopsSet(*rops, TMB_ROPS_MODE, TMB_MODE_CONTINUE))
      return trace(CXE_OUT_OF_MEMORY);
    *current = nullptr;
    QmRc rc = TmbIxRead(corr_db(ctx), 0, CXE_CORR_IX_RCPT_OF_FGN, *rops);
    if (!corr_is_answer(rc)) {
      corr_log(ctx, 2, STR_CORR_READ_FAILED, rc);
      return trace(rc);
    }
    if (TmbRopsHits(*rops) == 0) return trace(CXE_NO_MORE);
    next = TmbRopsAnswer(*rops);
  }
  *current = next;
  QmRc rc = next ? take_recipient(ctx, next, dest, user, user_id, address, length) : QmRc{CXE_NO_MORE};
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrDelForeignMsgRec(CxeCtx* ctx, uint32_t recno) {
  CorrTrace trace(ctx, "CxeCorrDelForeignMsgRec");
  // Tests just for an open store instead of calling corr_guard. Without a store there is nothing
  // to delete, which counts as success.
  if (!ctx->corrDb) return trace(0);
  TmbTrans* trans = nullptr;
  QmRc rc = corr_trans_begin(ctx, &trans);
  // Remembers who began the transaction. If one was already open, as when the caller groups
  // several deletes, the work joins it and the commit is left to whoever opened it.
  const bool own = rc == 0;
  if (rc != 0 && rc != QM_DB_TRANS_OPEN) {
    corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
    return trace(rc);
  }
  rc = delete_with_refs(ctx, CXE_CORR_IX_RCPT_OF_FGN, CXE_CORR_F_FGNPTR, recno,
                        [&](uint32_t r) { return TmbRecordDelete(corr_db(ctx), 0, CXE_CORR_CONTAINER, r, 0); });
  if (own) {
    // What was deleted stays deleted, also after a failed delete.
    if (QmRc c = TmbTransCommit(trans)) {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, c);
      rc = c;
    }
  }
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrDelQmoMore(CxeCtx* ctx, uint32_t recno) {
  CorrTrace trace(ctx, "CxeCorrDelQmoMore");
  if (!ctx->corrDb) return trace(0);
  // Begins no transaction itself. Unless the caller has one open, the delete of each foreign-id
  // record commits separately, so after a failure halfway the earlier ones are gone while the
  // message record stays for another try.
  QmRc rc = delete_with_refs(ctx, CXE_CORR_IX_FGN_OF_MSG, CXE_CORR_F_MSGPTR, recno,
                             [&](uint32_t r) { return CxeCorrDelForeignMsgRec(ctx, r); });
  corr_log_memory(ctx, rc);
  return trace(rc);
}

QmRc CxeCorrGetFgnFromQmBeg(CxeCtx* ctx, CxeCorrFgnWalk** walk) {
  if (walk) *walk = nullptr;
  // With correlation off the result is 0 and *walk stays null, so success alone does not mean
  // there is a walk. The later calls then answer CXE_NO_MORE.
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, "CxeCorrGetFgnFromQmBeg");
  if (!walk) return trace(CXE_ARGUMENT_ERROR);
  if (!ctx->msg.message) return trace(CXE_OUT_OF_MEMORY);
  auto* w = static_cast<CxeCorrFgnWalk*>(_QmmmAlloc(sizeof(CxeCorrFgnWalk)));
  if (!w) return trace(CXE_OUT_OF_MEMORY);
  // Zeroed so that pool, request and `reading` start out empty: CxeCorrGetFgnFirstMsgId releases
  // the walk before using it, also on the very first call.
  std::memset(w, 0, sizeof *w);
  if (QmRc rc = CxeCorrQmoDrnFromQmMsg(ctx, CXE_CORR_OUT, &w->msgRecord, nullptr)) {
    _QmmmFree(w);
    return trace(rc);
  }
  *walk = w;
  return trace(0);
}

QmRc CxeCorrGetFgnFirstMsgId(CxeCtx* ctx, CxeCorrFgnWalk* walk, unsigned char** text, uint16_t* length) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (!corr_guard(ctx)) return CXE_NO_MORE;
  CorrTrace trace(ctx, "CxeCorrGetFgnFirstMsgId");
  if (!walk || !text || !length || walk->msgRecord == 0) return trace(CXE_ARGUMENT_ERROR);
  // Drops what an earlier round left, so a walk can be started over. The message's record number
  // is kept, and it is the one thing the new search needs.
  walk_release(walk);
  if (GedPoolInit(&walk->pool, 512) || TmbRopsInit(&walk->rops, 512)) {
    walk_release(walk);
    return trace(CXE_OUT_OF_MEMORY);
  }
  QmRc rc = key_on_pointer(walk->pool, walk->rops, CXE_CORR_F_MSGPTR, walk->msgRecord, WALK_BATCH);
  if (rc == 0) rc = walk_read(ctx, walk);
  if (rc == 0) rc = walk_settle(ctx, walk);
  if (rc) {
    walk_release(walk);
    return trace(rc);
  }
  // Set once the position rests on a real number; the next and delete calls depend on it. It stays
  // set if reading the text then fails, so the caller can still move on.
  walk->reading = 1;
  return trace(CxeCorrInfoFromInfo(ctx, number_at(walk->numbers, walk->index), text, length, nullptr, nullptr,
                                   nullptr, nullptr));
}

QmRc CxeCorrGetFgnNextMsgId(CxeCtx* ctx, CxeCorrFgnWalk* walk, unsigned char** text, uint16_t* length) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (!corr_guard(ctx)) return CXE_NO_MORE;
  CorrTrace trace(ctx, "CxeCorrGetFgnNextMsgId");
  if (!walk || !text || !length) return trace(CXE_ARGUMENT_ERROR);
  if (!walk->reading) return trace(CXE_NO_MORE);
  // Steps off the current number, then lets walk_settle skip list ends. At the end the walk is
  // released and `reading` cleared, so further calls answer CXE_NO_MORE without a read.
  ++walk->index;
  if (QmRc rc = walk_settle(ctx, walk)) {
    walk_release(walk);
    return trace(rc);
  }
  return trace(CxeCorrInfoFromInfo(ctx, number_at(walk->numbers, walk->index), text, length, nullptr, nullptr,
                                   nullptr, nullptr));
}

QmRc CxeCorrGetFgnDel(CxeCtx* ctx, CxeCorrFgnWalk* walk) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, "CxeCorrGetFgnDel");
  if (!walk || !walk->reading) return trace(0);
  // Deletes the foreign-id record the walk stands on, with its recipients. The position does not
  // change, and the numbers of this batch are already in memory, so the caller continues with
  // CxeCorrGetFgnNextMsgId.
  return trace(CxeCorrDelForeignMsgRec(ctx, number_at(walk->numbers, walk->index)));
}

QmRc CxeCorrGetFgnEnd(CxeCtx* ctx, CxeCorrFgnWalk** walk) {
  (void)ctx;
  if (!walk || !*walk) return 0;
  // Freed whatever the guard says: the walk is the caller's memory.
  walk_release(*walk);
  _QmmmFree(*walk);
  *walk = nullptr;
  return 0;
}
