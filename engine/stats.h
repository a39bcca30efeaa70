// Statistics: event counters with sliding windows, the stat file other
// processes read, and the set file that keeps settings across runs. Counters,
// windows and the stat file are guarded by statsSem; any thread may count.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"

struct CxeCtx;

// Events (counters 0-15, time counters 16-19).
enum : uint16_t {
  CXE_EVT_START = 0,
  CXE_EVT_BYTES_OUT = 1,
  CXE_EVT_BYTES_IN = 2,
  CXE_EVT_MSG_OUT = 3,
  CXE_EVT_MSG_IN = 4,
  CXE_EVT_STATUS_OUT = 5,
  CXE_EVT_PASS_OUT = 7,
  CXE_EVT_PASS_IN = 8,
  CXE_EVT_FOREIGN_DOWN = 14,
  CXE_EVT_RETRY = 15,
  CXE_EVT_CONV_TIME = 17,
};
// Events 3 to 14 have a window each.
constexpr uint16_t CXE_EVT_FIRST_WINDOW = 3;
constexpr uint16_t CXE_EVT_LAST_WINDOW = 14;
constexpr size_t CXE_STAT_WINDOWS = 12;
constexpr uint16_t CXE_EVT_FIRST_TIME = 16;
constexpr uint16_t CXE_EVT_LAST_TIME = 19;

// Sizes of the two files; both are read and written whole at offset 0.
constexpr uint32_t CXE_STAT_FILE_SIZE = 104;
constexpr uint32_t CXE_SET_FILE_SIZE = 1024;
// The set file's first item follows its 26-byte prefix.
constexpr uint32_t CXE_SET_FIRST_ITEM = 26;
// Steps of the statistics windows and of the day window, in seconds.
constexpr uint32_t CXE_STAT_STEP = 60;
constexpr uint32_t CXE_DAY_SECONDS = 86400;

// A sliding window over span seconds in steps of step seconds: a ring of
// span / step + 1 slots. Slots hold 32 bits in memory, so a busy step (or the
// day window) never wraps; the stat file carries only the sum.
struct CxeStatWindow {
  uint32_t* current;
  uint32_t* oldest;
  uint32_t* last;
  uint32_t* first;
  uint32_t sum;     // the completed steps in the ring, never the current one
  int64_t stepEnd;  // calendar second at which the current step ends
  uint32_t step;
  QmHandle ringHandle;
  uint16_t slots;
};

struct CxeCounters {
  uint32_t counter0to2[3];
  struct {
    uint32_t counter;
    CxeStatWindow window;
  } events[CXE_STAT_WINDOWS];  // events 3 to 14
  uint32_t counter15;
  CxeStatWindow dayWindow;   // every amount of events 3 to 14
  uint32_t timeCounters[4];  // events 16 to 19, milliseconds
  int64_t statsStart;        // calendar time from which the counts run
  int64_t resetTime;
};

// The items kept in the set file (tags 0x8000-0x800D but 0x8004).
struct CxeSetItems {
  uint16_t setItem8000;  // 0: slot PreEveryInit runs at the start of the services
  uint8_t lastDayEnd;    // day of month of the last day-end work
  uint32_t msgCounter;
  uint16_t savedColourScheme;
  int32_t logEndPos;
  uint32_t uniqueCounter;      // taken through std::atomic_ref by any thread
  uint32_t snmpCheckMinutes;   // default 10
  uint32_t outQueueThreshold;  // SNMP thresholds, 0 = no check
  uint32_t inQueueThreshold;
  uint32_t holdThreshold;
  uint32_t probThreshold;
  uint32_t sizeInThreshold;
  uint32_t sizeOutThreshold;
};

// The statistics part of the state.
struct CxeStatsState {
  void* statsSem;  // host semaphore: counters, windows, stat file
  uint32_t statFileOpen;
  QmioFile statFile;  // the open stat file
  CxeCounters counters;
  CxeSetItems set;
  uint32_t statsWindowSpan;
  std::mutex setFileLock;  // two set-file saves never interleave
  // Process clock (ms) of the last set-file save for a unique name.
  std::atomic<int64_t> uniqueSavedMs;
};

// Adds to an event's counter (and for events 3-14 to its window and the day
// window); events above 15 do nothing.
void CxeCountAdd(CxeCtx* ctx, uint16_t event, uint32_t amount);
// Sets the counter of events 0-15 or the time counter of 16-19; for events
// 3-14 the window restarts with the value in its current step.
void CxeCountSet(CxeCtx* ctx, uint16_t event, uint32_t value);
// Adds the process clock since ctx->clockStamp to time counter 16-19.
void CxeCountAddTime(CxeCtx* ctx, uint16_t event);
// Clears counters 0-15 and the twelve windows; resetTime := now.
void CxeCountReset(CxeCtx* ctx);
// Draws the message counter that numbers new messages, in one atomic step
// (concurrent creators never draw one value): the value before the increment.
uint32_t cxe_stats_next_msg_counter(CxeCtx* ctx);
// Moves the twelve windows on to the present (the tick loop, every minute).
void CxeStatsAdvance(CxeCtx* ctx);
// Writes the 104-byte stat record in one write at offset 0 of the open stat
// file: 0 or CXE_FILE_ERROR (not open, or the write failed).
[[nodiscard]] QmRc CxeCountSave(CxeCtx* ctx);
// What the readers of the counters see, taken in one hold of statsSem:
// the counters of events 0 to 15, the window sums of 3 to 14 (0 elsewhere)
// and statsStart.
struct CxeCountView {
  uint32_t counter[CXE_EVT_RETRY + 1];
  uint32_t sum[CXE_EVT_RETRY + 1];
  int64_t statsStart;
};
void cxe_count_read(CxeCtx* ctx, CxeCountView* view_r);
// Reads a stat record from an open stat file into `counters` (window sums
// weighted by the record's age): 0 or CXE_FILE_ERROR (then nothing changes).
[[nodiscard]] QmRc CxeCountLoad(CxeCtx* ctx, QmioFile* stat_file, CxeCounters* counters);
// 0 or CXE_OUT_OF_MEMORY; a span shorter than the step makes a window
// without ring that ignores every call.
[[nodiscard]] QmRc CxeStatWindowInit(CxeStatWindow* window, uint32_t span_seconds, uint32_t step_seconds);
// 0.
[[nodiscard]] QmRc CxeStatWindowReset(CxeStatWindow* window);
// Moves the window on to now and adds to the current step: 0 or
// CXE_STATS_COUNTER_OVERFLOWED (the sum restarted).
[[nodiscard]] QmRc CxeStatWindowAdd(CxeStatWindow* window, uint32_t amount);
// Frees the ring; the window then ignores every call.
void CxeStatWindowFree(CxeStatWindow* window);
// Set-file items to their defaults and the program's statistics block: 0 or
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeStatsInit(CxeCtx* ctx);
// Applies the set file's items; a missing or unusable file changes nothing.
void CxeSetFileLoad(CxeCtx* ctx);
// Writes the set file (replaced whole, never torn): 0 without a set-file
// path, else the file layer's result. The items and the slot StatsSave are
// read under statsSem, so that slot must not count.
[[nodiscard]] QmRc CxeSetFileSave(CxeCtx* ctx);
// Slot StatsFree with the program's statistics block, then frees it.
void CxeStatsFree(CxeCtx* ctx);
