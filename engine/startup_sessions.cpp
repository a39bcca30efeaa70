// The per-thread sessions that start-up phases take and workers borrow: the
// record-database session with the address book and the correlation store
// (one pooled triple), and the transport session.
#include <cstring>
#include <string>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/tmb.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/correlation.h"
#include "tolvane_strings.h"

namespace {

// Units of a record-database session, as the host's own gateways ask.
constexpr uint32_t DB_SESSION_UNITS = 50;

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// The id that names the gateway's output queue: the configured gateway id,
// else the gateway directory's own name.
std::string transport_gateway_id(const CxeState* state) {
  if (state->config.gatewayId && state->config.gatewayId[0]) return CxHostToUtf8(state->config.gatewayId);
  return state->paths.homeName ? std::string(state->paths.homeName) : std::string();
}

}  // namespace

QmRc CxeGetDbSession(CxeCtx* ctx) {
  if (ctx->dbSession) return 0;
  CxeDbTriple triple{};
  if (cxe_pool_take(&ctx->state->threads.dbPool, &triple, sizeof triple, &ctx->dbGeneration) == 0 &&
      triple.dbSession) {
    ctx->dbSession = triple.dbSession;
    ctx->addressBook = triple.addressBook;
    ctx->corrDb = triple.corrDb;
    return 0;
  }
  TmbSession* session = nullptr;
  if (QmRc rc = TmbSessionOpen(DB_SESSION_UNITS, 0, &session)) {
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_DB_SESSION_FAILED), rc);  // the log is the report
    return CXE_DB_INIT_ERROR;
  }
  ctx->dbSession = session;
  return 0;
}

QmRc CxeOpenAddressBook(CxeCtx* ctx) {
  if (ctx->addressBook) return 0;
  if (QmRc rc = CxeGetDbSession(ctx)) return rc;
  if (ctx->addressBook) return 0;  // the pooled triple brought one
  const char* home = ctx->state->paths.homeDir;
  if (!home) {
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_NO_DIRECTORY));
    return CXE_OUT_OF_MEMORY;
  }
  // The domain directory is two levels above the gateway directory.
  char domain[QMIO_PATH_MAX];
  if (QmioPathCopy(domain, home) || QmioPathReduce(domain, nullptr) || QmioPathReduce(domain, nullptr)) {
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_DOMAIN_DIR_FAILED));
    return CXE_DB_OPEN_ERROR;
  }
  QmdsAB book = nullptr;
  QmRc rc = QmdsABOpenPrim(domain, ctx->dbSession, 20, 4, 2, 4, &book);
  if (rc == 0) {
    ctx->addressBook = book;
    return 0;
  }
  // The stand-in names the file, and for a broken one the line it could not read.
  const std::string where = qmds_last_load_error();
  if (rc == 0xD117)
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_ADDRESS_BOOK_OPEN_FAIL1), where.c_str());
  else if (rc == 0xD11D)
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_ADDRESS_BOOK_OPEN_FAIL2), where.c_str());
  else
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_ADDRESS_BOOK_FAILED), rc);
  return CXE_DB_OPEN_ERROR;
}

QmRc CxeGetTransportSession(CxeCtx* ctx) {
  if (ctx->transportSession) return 0;
  CxeState* state = ctx->state;
  void* pooled = nullptr;
  if (cxe_pool_take(&state->threads.transportPool, &pooled, sizeof pooled, &ctx->transportGeneration) == 0 &&
      pooled) {
    ctx->transportSession = pooled;
    return 0;
  }
  if (!state->paths.homeDir) {
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_NO_DIRECTORY));
    return CXE_OUT_OF_MEMORY;
  }
  const std::string id = transport_gateway_id(state);
  MtSessionParams params{1, 0, state->paths.homeDir, id.c_str()};
  MtSession* session = nullptr;
  if (QmRc rc = mt_SessionOpen(&params, &session)) {
    (void)CxeLogMsg(ctx, 4, text_of(ctx, STR_TRANSPORT_SESSION_FAILED), rc);
    return CXE_TRANSPORT_SESSION_ERROR;
  }
  ctx->transportSession = session;
  return 0;
}

namespace {

// Closes one triple and clears it: 0 or its failure.
QmRc release_triple(CxeCtx* ctx, CxeDbTriple* t) {
  QmRc result = 0;
  if (t->addressBook && QmdsABClose(static_cast<QmdsAB>(t->addressBook)) != 0) result = CXE_DB_TERMINATING;
  t->addressBook = nullptr;
  if (t->corrDb) {
    // The correlation store closes through its own module, on the context
    // (whose own triple the caller has already taken out).
    ctx->corrDb = t->corrDb;
    if (QmRc rc = CxeCorrQuit(ctx)) result = rc;
    ctx->corrDb = nullptr;
    t->corrDb = nullptr;
  }
  if (t->dbSession) (void)TmbSessionClose(static_cast<TmbSession*>(t->dbSession));  // nothing to do about it
  t->dbSession = nullptr;
  return result;
}

}  // namespace

QmRc cxe_release_own_db_triple(CxeCtx* ctx) {
  CxeDbTriple own{ctx->dbSession, ctx->addressBook, ctx->corrDb};
  ctx->dbSession = ctx->addressBook = ctx->corrDb = nullptr;
  return release_triple(ctx, &own);
}

QmRc CxeReleaseDbSessions(CxeCtx* ctx) {
  QmRc result = cxe_release_own_db_triple(ctx);
  CxePoolNode* taken = cxe_pool_detach(&ctx->state->threads.dbPool);
  CxeDbTriple pooled{};
  while (CxePoolPop(&taken, &pooled, sizeof pooled) == 0) {
    if (QmRc rc = release_triple(ctx, &pooled)) result = rc;
  }
  return result;
}
