// The one clock of the stand-in and of the engine. Nothing else reads the
// system's time, so that retry ages, roll-overs and day ends are testable.
// Backends: real (default); manual (in-process tests); file: CXENV_CLOCK_FILE
// names a file holding "epoch-seconds", re-read at most every 50 ms, so a
// test moves the time of a running child process.
#pragma once
#include <cstdint>

// Wall-clock seconds since 1970 (UTC).
int64_t CxClockNowUtc();
// Monotonic milliseconds; under the manual clock it moves with the manual time.
int64_t CxClockNowMs();
// Sleeps; under the manual clock it advances the time and yields; under the
// clock file it ends when the file's time has moved on by ms (at most ms real).
void CxClockSleepMs(int64_t ms);
// The idle sleep of the tick loop: as CxClockSleepMs, but ended early by
// CxClockWakeIdle from any thread. A wake given while nobody sleeps ends the
// next idle sleep at once, so work handed over just before it is not kept
// waiting for the whole sleep.
void CxClockIdleSleepMs(int64_t ms);
void CxClockWakeIdle();

// In-process tests: switch to a manual clock at `utc` seconds, move it, and back.
void CxClockSetManual(int64_t utc);
void CxClockAdvance(int64_t seconds);
void CxClockSetReal();
