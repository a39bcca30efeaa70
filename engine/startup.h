// Start-up and shutdown phases: phases 1-28 bring up the process frame,
// phases 29-55 the services (also restarted in place for a re-configuration);
// the shutdown undoes them in reverse. Also the lazily taken per-thread
// sessions (record database, address book, transport).
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

struct CxeStartupState {
  int32_t phase;                // start-up phase reached, 0 to 55
  char startDir[240];           // current directory when the start-up began
  void* mainTransportSession;   // opened at start-up for the main thread
};

// Phases 1 to 28 then CxeStartServices: 0 or the failing phase's result.
[[nodiscard]] QmRc CxeStartUp(CxeCtx* ctx);
// Phases 29 to 55: 0 or the failing result.
[[nodiscard]] QmRc CxeStartServices(CxeCtx* ctx);
// Undoes the phases reached; sets phase 0. 0 or the last database-session
// release result.
[[nodiscard]] QmRc CxeShutDown(CxeCtx* ctx, QmRc loop_result);
// Undoes phases 29 to 55; sets phase 28. The database-session release result.
[[nodiscard]] QmRc CxeStopServices(CxeCtx* ctx);

// Gives the context a record-database session: 0 or CXE_DB_INIT_ERROR.
[[nodiscard]] QmRc CxeGetDbSession(CxeCtx* ctx);
// Opens the gateway's host address book into the context when it has none:
// 0, CXE_DB_OPEN_ERROR or CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeOpenAddressBook(CxeCtx* ctx);
// Gives the context a transport session: 0, CXE_TRANSPORT_SESSION_ERROR or
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeGetTransportSession(CxeCtx* ctx);
// Closes the context's database triple and every pooled one: 0 or the last
// failure.
[[nodiscard]] QmRc CxeReleaseDbSessions(CxeCtx* ctx);
