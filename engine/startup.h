// Start-up and shutdown phases: phases 1-28 bring up the process frame,
// phases 29-55 the services (also restarted in place for a re-configuration);
// the shutdown undoes them in reverse. Also the lazily taken per-thread
// sessions (record database, address book, transport).
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeState;

struct CxeStartupState {
  int32_t phase;               // start-up phase reached, 0 to 55
  char startDir[240];          // current directory when the start-up began
  char procDir[240];           // the process directory "PID.prc" of the gateway directory
  void* mainTransportSession;  // opened at start-up for the main thread
  uint32_t statFileLogged;     // 1 once a stat file that would not open was logged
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

// Re-configuration in the running process, on the main thread: marks the
// state, stops and starts the services, calls slot Reconfigured after a
// good start. With set_stop_code (administration tasks, peer commands) the
// stop code is CXE_RECONFIGURING meanwhile, and the services are stopped
// only after every outbound and inbound worker has ended. 0 or the start's
// failure (the tick loop then ends with it).
[[nodiscard]] QmRc cxe_reconfigure(CxeCtx* ctx, int set_stop_code);

// Closes the pooled transport sessions and mainTransportSession; destroys
// the pool unless `reconfiguring` (workers may still run and give back).
void cxe_transport_pool_close(CxeState* s, bool reconfiguring);

// Opens the stat file for appending with the "in use" lock into the state
// and, with load (the start of the services), loads its counters; a re-open
// later in the run keeps the live ones. 0, or the open's failure
// (statFileOpen stays 0).
[[nodiscard]] QmRc cxe_stat_file_open(CxeCtx* ctx, bool load);

// Gives the context a record-database session: 0 or CXE_DB_INIT_ERROR.
[[nodiscard]] QmRc CxeGetDbSession(CxeCtx* ctx);
// Opens the gateway's host address book into the context when it has none:
// 0, CXE_DB_OPEN_ERROR or CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeOpenAddressBook(CxeCtx* ctx);
// Gives the context a transport session: 0, CXE_TRANSPORT_SESSION_ERROR or
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeGetTransportSession(CxeCtx* ctx);
// Closes the context's database triple and every pooled one: 0 or the last
// failure. The pool is emptied in one hold and starts a new generation, so a
// triple that a running worker took before is closed by that worker.
[[nodiscard]] QmRc CxeReleaseDbSessions(CxeCtx* ctx);
// Closes the context's own triple alone: 0 or its failure.
[[nodiscard]] QmRc cxe_release_own_db_triple(CxeCtx* ctx);

// Fault injection for tests: CXENV_FAIL="CxePhaseN:1:CODE" makes start-up
// phase N fail with CODE right after `phase` became N.
[[nodiscard]] QmRc cxe_phase_fault(int32_t phase);
