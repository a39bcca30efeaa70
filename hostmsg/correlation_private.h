// Implementer-only parts of the correlation database: the guard, the
// transaction begin with its busy wait, record building, the read helpers
// and small owners of pools and read requests.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/ged.h"
#include "cxenv1a/tmb.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/correlation.h"
#include "tolvane_strings.h"

inline constexpr char CORR_TAG[] = "CxeCorr";

inline TmbDb* corr_db(CxeCtx* ctx) { return static_cast<TmbDb*>(ctx->corrDb); }

// The common guard: correlation on, the store open for this context.
bool corr_guard(CxeCtx* ctx);

template <class... T>
void corr_log(CxeCtx* ctx, uint16_t level, uint32_t entry, const T&... a) {
  (void)CxeLogMsg(ctx, level, cxe_string(ctx->state->strings, entry), a...);  // the log is the report
}
// Entry 169 for an out-of-memory result (with its code).
inline void corr_log_memory(CxeCtx* ctx, QmRc rc) {
  if (rc == CXE_OUT_OF_MEMORY) corr_log(ctx, 4, STR_NO_DIRECTORY, rc);
}

// Traces the operation's entry and, on leaving, its result.
class CorrTrace {
 public:
  CorrTrace(CxeCtx* ctx, const char* name) : ctx_(ctx), name_(name), on_(ctx->state->traceOn != 0) {
    if (on_) CxeTraceEnter(ctx_, CORR_TAG, name_);
  }
  ~CorrTrace() {
    if (on_) CxeTraceExit(ctx_, CORR_TAG, name_, cxe_trc(CXE_TRC_RESULT, rc_));
  }
  QmRc operator()(QmRc rc) {
    rc_ = rc;
    return rc;
  }
  CorrTrace(const CorrTrace&) = delete;
  CorrTrace& operator=(const CorrTrace&) = delete;

 private:
  CxeCtx* ctx_;
  const char* name_;
  bool on_;
  QmRc rc_ = 0;
};

// A tree pool freed on leaving.
struct CorrPool {
  GedPool* pool = nullptr;
  CorrPool() = default;
  CorrPool(const CorrPool&) = delete;
  CorrPool& operator=(const CorrPool&) = delete;
  ~CorrPool() { GedPoolFree(&pool); }
  [[nodiscard]] QmRc init(size_t block) { return GedPoolInit(&pool, block) ? CXE_OUT_OF_MEMORY : 0; }
};
// A read request freed on leaving.
struct CorrRops {
  TmbRops* rops = nullptr;
  CorrRops() = default;
  CorrRops(const CorrRops&) = delete;
  CorrRops& operator=(const CorrRops&) = delete;
  ~CorrRops() { TmbRopsFree(&rops); }
  [[nodiscard]] QmRc init(size_t block) { return TmbRopsInit(&rops, block) ? CXE_OUT_OF_MEMORY : 0; }
};

// The records of one message, gathered by the Add calls in their order and
// written by End: recipients (their foreign-id pointer still to come) and
// foreign ids (their message pointer still to come).
constexpr size_t CORR_PENDING_POOL_BLOCK = 4096;
struct CorrPending {
  struct Row {
    uint16_t kind;  // CXE_CORR_REC_RECIPIENT or CXE_CORR_REC_FOREIGN
    GedNode* root;
  };
  // A host user id as the directory lookup answers it (named false: none).
  struct UserId {
    bool named = false;
    std::vector<uint16_t> name;  // with its terminator
  };
  CorrPool pool;
  GedNode* message = nullptr;
  std::vector<Row> rows;
  bool outbound = false;
  // The outbound message's user ids by destination << 16 | user, read in
  // one pass at the first recipient; usersRead 2 when that pass failed (each
  // recipient is then looked up alone).
  int usersRead = 0;
  std::unordered_map<uint32_t, UserId> userIds;
};

// Pauses between tries on a busy store: pulse, a "waiting" line about every
// CXE_CORR_WAIT_LOG_S of waiting, then a sleep growing from 1 ms to
// CXE_CORR_RETRY_PAUSE_MS (a peer thread's commit is over in a moment).
// again() is false once `limit` seconds have passed or the gateway is
// stopping; without `pause` the caller's own wait is the pause.
struct CorrBusyWait {
  explicit CorrBusyWait(int64_t limit_s) : start(CxClockNowUtc()), limit(limit_s), lastLog(start) {}
  bool again(CxeCtx* ctx, bool pause = true);
  int64_t start;
  int64_t limit;
  int64_t lastLog;
  int64_t pauseMs = 1;
};

// The process's turn at writing the store (CxeState::corrWrite), waited
// for as a busy store is: 0 with the turn held until the object goes, or
// QM_BUSY after CXE_CORR_BUSY_WAIT_S or when the gateway stops.
class CorrWriteTurn {
 public:
  [[nodiscard]] QmRc take(CxeCtx* ctx);

 private:
  std::unique_lock<std::timed_mutex> lock_;
};

// Begins the store transaction, waiting for a busy store up to
// CXE_CORR_BUSY_WAIT_S: 0, 0x820E still busy, 0xC048 one is open on the
// handle, or the store's failure.
[[nodiscard]] QmRc corr_trans_begin(CxeCtx* ctx, TmbTrans** trans);

// Adds a field node under parent. Record pointers and numbers come in
// `number`; texts and lists in `value`; bytes in `value` with `number` as
// their length. CXE_ARGUMENT_ERROR for a tag without a type, else 0 or
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc corr_add_field(GedPool* pool, GedNode* parent, uint16_t tag, const void* value,
                                  uint32_t number);
inline QmRc corr_add_num(GedPool* pool, GedNode* parent, uint16_t tag, uint32_t number) {
  return corr_add_field(pool, parent, tag, nullptr, number);
}

// Progress routines of the check and the rebuild: a pulse, 0.
QmRc corr_check_progress(void* context);
QmRc corr_rebuild_progress(void* context);

// The number at `index` of the occurrence-th reference list of the last
// read (1-based), with the array itself: 0; CXE_NOT_FOUND without that
// list; CXE_OUT_OF_MEMORY for a list without an array.
[[nodiscard]] QmRc corr_ref_list(TmbRops* rops, uint16_t occurrence, uint32_t** numbers_r);
// Whether a read's code is an answer (with or without hits).
inline bool corr_is_answer(QmRc rc) {
  return rc == 0 || rc == QM_DB_NO_HITS || rc == QM_DB_LAST || rc == QM_DB_NO_HITS2;
}
// The bytes of a field of a record answer (null and 0 when absent).
const unsigned char* corr_field_bytes(const GedNode* record, uint16_t tag, uint16_t* length_r);
// A new block holding exactly those bytes (one more zero byte for safety);
// null for no bytes.
[[nodiscard]] QmRc corr_copy_bytes(const unsigned char* bytes, uint16_t length, unsigned char** copy_r);
// The message record of the current message in that direction (index 30);
// a missing one is logged unless quiet.
[[nodiscard]] QmRc corr_find_message(CxeCtx* ctx, const char* direction, TmbRops* rops, uint32_t* recno_r,
                                     bool quiet = false);
