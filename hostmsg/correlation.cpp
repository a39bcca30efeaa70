// The correlation store's lifecycle: opening (creating, waiting for a busy
// store, rebuilding a damaged one), closing, the check and rebuild, and the
// day-end clean-up; with the internals the other files share.
#include <chrono>
#include <cstring>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/threads.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation_private.h"

namespace {

constexpr char DB_NAME[] = "cxcorr.db";
constexpr char DICT_NAME[] = "cxcorr.dc";
constexpr char NEW_NAME[] = "cxcorr.new";
constexpr char SAVED_NAME[] = "cxcorr.sav";
constexpr int64_t DAY_SECONDS = 86400;
constexpr uint32_t CLEANUP_BATCH = 20;
constexpr size_t CREATE_PARAMS_BYTES = 17;

// dir + name; false when dir is missing or the path would not fit.
bool path_in(const char* dir, const char* name, std::string* out) {
  if (!dir || !*dir) return false;
  char buf[QMIO_PATH_MAX + 1];
  if (QmioPathCopy(buf, dir) || QmioPathModify(buf, buf, nullptr, name)) return false;
  *out = buf;
  return true;
}

// The create block of a new or rebuilt store: the descriptor's block size,
// then the fixed words the host's own stores carry.
void create_params(CxeCtx* ctx, unsigned char (&p)[CREATE_PARAMS_BYTES]) {
  std::memset(p, 0, sizeof p);
  const uint16_t block = ctx->state->desc.corrBlockSize;
  p[0] = static_cast<unsigned char>(block);
  p[1] = static_cast<unsigned char>(block >> 8);
  p[6] = 16;
  p[8] = 16;
  p[12] = 113;
}

// Rebuilds the store at path (the check's repair): 0 or the failure, logged.
QmRc rebuild(CxeCtx* ctx, const std::string& path) {
  CxeState* s = ctx->state;
  std::string fresh, saved, dict;
  if (!path_in(s->paths.correlationDir, NEW_NAME, &fresh) || !path_in(s->paths.correlationDir, SAVED_NAME, &saved))
    return CXE_OUT_OF_MEMORY;
  if (!path_in(s->paths.homeDir, DICT_NAME, &dict)) {
    corr_log(ctx, 4, STR_NO_DIRECTORY, CXE_OUT_OF_MEMORY);
    return CXE_OUT_OF_MEMORY;
  }
  unsigned char params[CREATE_PARAMS_BYTES];
  create_params(ctx, params);
  CorrBusyWait wait(CXE_CORR_REBUILD_WAIT_S);
  for (;;) {
    unsigned char a[TMB_STATS_BYTES], b[TMB_STATS_BYTES];
    QmRc rc = TmbDbRebuild(path.c_str(), 0, 0, 1, 0, static_cast<TmbSession*>(ctx->dbSession), fresh.c_str(),
                           dict.c_str(), params, saved.c_str(), a, b, corr_rebuild_progress, ctx);
    if (rc == 0) {
      corr_log(ctx, 2, STR_CORR_REBUILT);
      return 0;
    }
    if (rc == QM_BUSY && wait.again(ctx)) continue;
    corr_log(ctx, 4, STR_CORR_REBUILD_FAILED, rc);
    return rc;
  }
}

// One open of the store, waiting for a busy one like a transaction begin.
QmRc open_waiting(CxeCtx* ctx, const std::string& path, TmbDb** db) {
  CorrBusyWait wait(CXE_CORR_BUSY_WAIT_S);
  for (;;) {
    QmRc rc = TmbDbOpen(static_cast<TmbSession*>(ctx->dbSession), path.c_str(), 0, 0, db, 0);
    if (rc != QM_BUSY || !wait.again(ctx)) return rc;
  }
}

// Opens, or creates when there is no store; a damaged one is rebuilt once.
QmRc open_or_create(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  std::string path, dict;
  if (!path_in(s->paths.correlationDir, DB_NAME, &path)) return CXE_OUT_OF_MEMORY;
  TmbDb* db = nullptr;
  QmRc rc = open_waiting(ctx, path, &db);
  if (rc == QM_DB_DAMAGED) {
    corr_log(ctx, 2, STR_CORR_DAMAGED);
    rc = rebuild(ctx, path);
    if (rc == 0) rc = open_waiting(ctx, path, &db);
  } else if (rc == QM_NOT_FOUND) {
    // Only a missing file is created: a store that is busy or damaged is
    // never replaced by an empty one.
    if (!path_in(s->paths.homeDir, DICT_NAME, &dict)) return CXE_OUT_OF_MEMORY;
    if (QmRc e = QmioExist(dict.c_str())) {
      corr_log(ctx, 4, STR_CORR_NO_DICTIONARY);
      return e;
    }
    unsigned char params[CREATE_PARAMS_BYTES];
    create_params(ctx, params);
    rc = TmbDbCreate(static_cast<TmbSession*>(ctx->dbSession), path.c_str(), 0, 0, dict.c_str(), 0, params, &db);
    // A peer process may have made it meanwhile.
    if (rc == QM_EXISTS) rc = open_waiting(ctx, path, &db);
  }
  if (rc == 0) ctx->corrDb = db;
  return rc;
}

// The identity of the pulse routine the progress calls share.
QmRc progress(void* context) {
  (void)CxePulse(static_cast<CxeCtx*>(context));  // a stop is seen by the caller's own loop
  return 0;
}

}  // namespace

bool corr_guard(CxeCtx* ctx) {
  return ctx->state->config.correlationOn != 0 && CxeCorrInit(ctx) == 0 && ctx->corrDb != nullptr;
}

bool CorrBusyWait::again(CxeCtx* ctx, bool pause) {
  const int64_t now = CxClockNowUtc();
  if (now >= start + limit || ctx->state->stopCode.load() != 0) return false;
  (void)CxePulse(ctx);  // the stop code is looked at above
  // A wait of a moment (another thread's short commit) is not worth a line.
  if (now >= lastLog + CXE_CORR_WAIT_LOG_S) {
    corr_log(ctx, 0, STR_CORR_WAITING);
    lastLog = now;
  }
  if (!pause) return true;
  CxClockSleepMs(pauseMs);
  pauseMs = pauseMs * 2 > CXE_CORR_RETRY_PAUSE_MS ? CXE_CORR_RETRY_PAUSE_MS : pauseMs * 2;
  return true;
}

QmRc CorrWriteTurn::take(CxeCtx* ctx) {
  lock_ = std::unique_lock<std::timed_mutex>(ctx->state->corrWrite, std::try_to_lock);
  if (lock_.owns_lock()) return 0;
  // Another thread of this process is writing: its turn ends within
  // moments, and the wait ends with it rather than at a pause's end.
  CorrBusyWait wait(CXE_CORR_BUSY_WAIT_S);
  while (!lock_.try_lock_for(std::chrono::milliseconds(CXE_CORR_RETRY_PAUSE_MS)))
    if (!wait.again(ctx, false)) return QM_BUSY;
  return 0;
}

QmRc corr_trans_begin(CxeCtx* ctx, TmbTrans** trans) {
  CorrBusyWait wait(CXE_CORR_BUSY_WAIT_S);
  for (;;) {
    QmRc rc = TmbStoreTransBegin(corr_db(ctx), 0, 1, 1, trans);
    if (rc != QM_BUSY || !wait.again(ctx)) return rc;
  }
}

QmRc corr_add_field(GedPool* pool, GedNode* parent, uint16_t tag, const void* value, uint32_t number) {
  enum Kind { PTR, WDSTR, LIST, NATIVE, NUM16, NUM8, NUM32, BYTES, NONE };
  Kind kind = NONE;
  switch (tag) {
    case CXE_CORR_F_MSGPTR:
    case CXE_CORR_F_FGNPTR:
      kind = PTR;
      break;
    case CXE_CORR_F_DOMAIN:
    case CXE_CORR_F_PO:
    case CXE_CORR_F_USER:
    case CXE_CORR_F_USERID:
      kind = WDSTR;
      break;
    case CXE_CORR_F_ROUTE:
      kind = LIST;
      break;
    case CXE_CORR_F_MSGID:
      kind = NATIVE;
      break;
    case CXE_CORR_F_106:
    case CXE_CORR_F_109:
    case CXE_CORR_F_DEST:
    case CXE_CORR_F_USERNO:
      kind = NUM16;
      break;
    case CXE_CORR_F_STATUS_REQ:
    case CXE_CORR_F_RULE_FLAGS:
      kind = NUM8;
      break;
    case CXE_CORR_F_CREATED:
      kind = NUM32;
      break;
    case CXE_CORR_F_FGNID:
    case CXE_CORR_F_TEXT3:
    case CXE_CORR_F_ADDRESS:
    case CXE_CORR_F_TEXT2:
    case CXE_CORR_F_DIRECTION:
      kind = BYTES;
      break;
    default:
      return CXE_ARGUMENT_ERROR;
  }
  if ((kind == WDSTR || kind == LIST || kind == NATIVE || kind == BYTES) && !value && number)
    return CXE_ARGUMENT_ERROR;
  GedNode* node = GedNodeCreate(pool, tag);
  if (!node) return CXE_OUT_OF_MEMORY;
  QmRc rc = 0;
  switch (kind) {
    case PTR:
      rc = GedPutRecPtr(node, number);
      break;
    case WDSTR:
      rc = value ? GedPutWDSTR(node, static_cast<const uint16_t*>(value)) : QmRc{CXE_ARGUMENT_ERROR};
      break;
    case LIST: {
      // The list's units up to its last element's terminator, then the
      // closing empty element.
      if (!value) return CXE_ARGUMENT_ERROR;
      const size_t bytes = static_cast<size_t>(ws6_list_len(static_cast<const uint16_t*>(value))) * 2 + 2;
      rc = GedPutBINARY(node, value, bytes);
      break;
    }
    case NATIVE:
      rc = value ? GedPutNATIVE(node, static_cast<const char*>(value)) : QmRc{CXE_ARGUMENT_ERROR};
      break;
    case NUM16:
      rc = GedUNumToBcd(node, number & 0xFFFF);
      break;
    case NUM8:
      rc = GedUNumToBcd(node, number & 0xFF);
      break;
    case NUM32:
      rc = GedUNumToBcd(node, number);
      break;
    case BYTES:
      rc = GedPutBINARY(node, value ? value : "", number);
      break;
    default:
      return CXE_ARGUMENT_ERROR;
  }
  if (rc) return rc == CXE_ARGUMENT_ERROR ? rc : QmRc{CXE_OUT_OF_MEMORY};
  return GedChildGraft(parent, node, GED_GRAFT_LAST_CHILD) ? CXE_OUT_OF_MEMORY : 0;
}

QmRc corr_check_progress(void* context) { return progress(context); }
QmRc corr_rebuild_progress(void* context) { return progress(context); }

QmRc CxeCorrInit(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (s->config.correlationOn == 0 || ctx->corrDb) return 0;
  QmRc rc = CxeGetDbSession(ctx);
  if (rc == 0 && ctx->corrDb) return 0;  // the pooled triple brought an open store
  if (rc == 0) rc = open_or_create(ctx);
  if (rc == 0) return 0;
  corr_log_memory(ctx, rc);
  corr_log(ctx, 4, STR_CORR_OPEN_FAILED, rc);
  return CXE_DB_OPEN_ERROR;
}

QmRc CxeCorrQuit(CxeCtx* ctx) {
  CorrTrace trace(ctx, "CxeCorrQuit");
  TmbDb* db = corr_db(ctx);
  ctx->corrDb = nullptr;
  QmRc rc = TmbDbClose(db);
  if (rc) corr_log(ctx, 4, STR_CORR_CLOSE_FAILED, rc);
  return trace(rc);
}

QmRc CxeCorrDbCheck(CxeCtx* ctx) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, "CxeCorrDbCheck");
  CxeState* s = ctx->state;
  std::string path;
  QmRc rc = 0;
  if (!path_in(s->paths.correlationDir, DB_NAME, &path)) {
    rc = CXE_OUT_OF_MEMORY;
  } else {
    corr_log(ctx, 1, STR_CORR_CHECK_BEGIN);
    CorrPool pool;
    if ((rc = pool.init(512)) == 0) {
      unsigned char stats[TMB_STATS_BYTES];
      rc = TmbDbCheck(path.c_str(), 0, 0, &pool.pool, stats, corr_check_progress, ctx);
      if (rc == 0 || rc == QM_BUSY) {
        corr_log(ctx, 1, STR_CORR_CHECK_SOUND);
        rc = 0;
      } else if (rc == QM_DB_DAMAGED) {
        corr_log(ctx, 2, STR_CORR_DAMAGED);
        rc = rebuild(ctx, path);
        // A store that could not be rebuilt in place was replaced by a new
        // file: this context's handle must not go on writing to the old one.
        if (rc == 0) {
          (void)CxeCorrQuit(ctx);  // the old handle's close is not the point
          if (CxeCorrInit(ctx) != 0) rc = CXE_DB_OPEN_ERROR;
        }
      } else {
        corr_log(ctx, 4, STR_CORR_CHECK_FAILED, rc);
        // A file gone from under the running gateway (its directory removed,
        // say) is not the store's fault: the gateway's own directory check
        // decides, and the next start creates the store again.
        if (rc == QM_NOT_FOUND) rc = 0;
      }
    }
  }
  if (rc == CXE_OUT_OF_MEMORY) corr_log(ctx, 4, STR_NO_DIRECTORY, rc);
  return trace(rc);
}

QmRc CxeCorrCleanup(CxeCtx* ctx) {
  if (!corr_guard(ctx)) return 0;
  CorrTrace trace(ctx, "CxeCorrCleanup");
  // In 64 bits and never below 0, so no day count wraps into "everything".
  int64_t cutoff = CxClockNowUtc() - static_cast<int64_t>(ctx->state->config.correlationDays) * DAY_SECONDS;
  if (cutoff < 0) cutoff = 0;
  CorrPool pool;
  CorrRops rops;
  if (QmRc rc = pool.init(512)) return trace(rc);
  if (QmRc rc = rops.init(512)) return trace(rc);
  GedNode* tmpl = GedNodeCreate(pool.pool, CXE_CORR_REC_MESSAGE);
  GedNode* created = GedNodeCreate(pool.pool, CXE_CORR_F_CREATED);
  if (!tmpl || !created || GedChildGraft(tmpl, created, GED_GRAFT_LAST_CHILD)) return trace(CXE_OUT_OF_MEMORY);
  if (TmbRopsSet(rops.rops, TMB_ROPS_TEMPLATE, tmpl) || TmbRopsSet(rops.rops, TMB_ROPS_COUNT, CLEANUP_BATCH) ||
      TmbRopsSet(rops.rops, TMB_ROPS_MODE, TMB_MODE_CONTINUE))
    return trace(CXE_OUT_OF_MEMORY);
  corr_log(ctx, 1, STR_CORR_CLEANUP_BEGIN);
  for (;;) {
    QmRc read = TmbRecRead(corr_db(ctx), 0, CXE_CORR_CONTAINER, rops.rops);
    if (read != 0 && read != QM_DB_NO_HITS && read != QM_DB_LAST) {
      corr_log(ctx, 2, STR_CORR_READ_FAILED, read);
      return trace(read);
    }
    if (TmbRopsHits(rops.rops) == 0) break;
    TmbTrans* trans = nullptr;
    if (QmRc rc = corr_trans_begin(ctx, &trans)) {
      if (rc == QM_BUSY) break;  // tried again at the next day end
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
      return trace(rc);
    }
    for (GedNode* rec = TmbRopsAnswer(rops.rops); rec; rec = GedSib(rec)) {
      (void)CxePulse(ctx);  // housekeeping only
      const GedNode* f = GedFindChild(rec, CXE_CORR_F_CREATED);
      if (!f || GedValKind(f) != GED_NUMBER) continue;
      if (static_cast<int64_t>(GedGetWUDWORD(f)) < cutoff)
        (void)CxeCorrDelQmoMore(ctx, GedGetDrn(rec));  // what could not go now goes at a later clean-up
    }
    if (QmRc rc = TmbTransCommit(trans)) {
      corr_log(ctx, 2, STR_CORR_UPDATE_FAILED, rc);
      return trace(rc);
    }
    if (read == QM_DB_LAST || TmbRopsReset(&rops.rops, 1)) break;
  }
  corr_log(ctx, 1, STR_CORR_CLEANUP_DONE);
  return trace(0);
}
