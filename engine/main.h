// The engine's main and its tick loop: runs a whole gateway process on a
// descriptor (start-up, the non-blocking tick loop on the main thread,
// outbound workers and inbound passes, shutdown and self-restart).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeDescriptor;

// Kept in CxeMain's own storage; decides whether CxeRestart starts a new
// instance. The descriptor's restartRecord points at it.
// Room for the secret switch tokens a restart hands over.
constexpr size_t CXE_RESTART_SECRETS_MAX = 256;

struct CxeRestartRecord {
  uint16_t restartWanted;
  int32_t consoleRows;
  int32_t consoleCols;
  uint16_t stopCode;
  // Switch tokens that must not travel on a command line ("/upw=..."),
  // filled by CxeParseOptions; a restart passes them in a private file.
  char secretOptions[CXE_RESTART_SECRETS_MAX];
};

// Tick-loop times and files, part of the state.
struct CxeTickState {
  int64_t nextPulse;     // next pulse-file write
  char* pulsePath;       // "pulse.tmp" of the process directory
  char* shutdownPath;    // "shutdown" of the process directory
  int64_t wakeTime;      // end of the idle sleep, or next link-down retry
  int64_t stopTime;      // scheduled stop; 0x7FFFFFFF = none
  int64_t nextStatFile;  // next stat-file write and peer-command poll
  int64_t nextWindows;   // next advance of the statistics windows
};

// Runs the gateway process; ends the process with the exit status of the
// loop's result (see cxe_exit_status) and does not return.
[[noreturn]] void CxeMain(int argc, char** argv, CxeDescriptor* desc);

// The run of CxeMain without the process exit: the final result. Tests and
// CxeMain itself use it.
[[nodiscard]] QmRc cxe_main_run(int argc, char** argv, CxeDescriptor* desc);

// Task of an outbound worker thread; object and value are not used and the
// result is not looked at.
QmRc CxeOutboundWorker(CxeCtx* ctx, void* object, uint32_t value);

// One inbound pass on the main thread: the pass result.
[[nodiscard]] QmRc CxeInboundPass(CxeCtx* ctx);

// Waits `ms` milliseconds on the one clock.
void CxeSleep(uint32_t ms);
// The default of slot IdleSleep: as CxeSleep, but CxeWakeTickLoop and a
// worker's end cut it short, so handed-over work starts at once.
void CxeIdleSleep(uint32_t ms);
