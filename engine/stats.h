// Statistics: event counters with sliding windows, the stat file other
// processes read, and the set file that keeps settings across runs.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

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

// A sliding window over span seconds in steps of step seconds.
struct CxeStatWindow {
  uint16_t* current;
  uint16_t* oldest;
  uint16_t* last;
  uint16_t* first;
  uint32_t sum;
  int64_t stepEnd;
  uint32_t step;
  void* ringHandle;
  uint16_t slots;
};

struct CxeCounters {
  uint32_t counter0to2[3];
  struct {
    uint32_t counter;
    CxeStatWindow window;
  } events[12];  // events 3 to 14
  uint32_t counter15;
  CxeStatWindow dayWindow;
  uint32_t timeCounters[4];  // events 16 to 19, milliseconds
  int64_t statsStart;
  int64_t resetTime;
};

// The items kept in the set file.
struct CxeSetItems {
  uint32_t setItem8000;
  uint8_t lastDayEnd;  // day of month of the last day-end work
  uint32_t msgCounter;
  uint32_t savedColourScheme;
  int32_t logEndPos;
  uint32_t uniqueCounter;
  uint32_t snmpCheckMinutes;  // default 10
  uint32_t snmpThresholds[8];
};

// The statistics part of the state; guarded by statsSem.
struct CxeStatsState {
  void* statsSem;
  uint32_t statFileOpen;
  void* statFile;  // the open stat file (host file)
  CxeCounters counters;
  CxeSetItems set;
  uint32_t statsWindowSpan;
};

void CxeCountAdd(CxeCtx* ctx, uint16_t event, uint32_t amount);
void CxeCountSet(CxeCtx* ctx, uint16_t event, uint32_t value);
void CxeCountAddTime(CxeCtx* ctx, uint16_t event);
void CxeCountReset(CxeCtx* ctx);
// Writes the 104-byte stat record: 0 or CXE_FILE_ERROR.
[[nodiscard]] QmRc CxeCountSave(CxeCtx* ctx);
// Reads a stat record from an open stat file: 0 or CXE_FILE_ERROR.
[[nodiscard]] QmRc CxeCountLoad(CxeCtx* ctx, void* stat_file, CxeCounters* counters);
// 0 or CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeStatWindowInit(CxeStatWindow* window, uint32_t span_seconds, uint32_t step_seconds);
[[nodiscard]] QmRc CxeStatWindowReset(CxeStatWindow* window);
// 0 or CXE_STATS_COUNTER_OVERFLOWED.
[[nodiscard]] QmRc CxeStatWindowAdd(CxeStatWindow* window, uint32_t amount);
void CxeStatWindowFree(CxeStatWindow* window);
// Set-file items to their defaults and the program's statistics block: 0 or
// CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc CxeStatsInit(CxeCtx* ctx);
// Applies the set file's items; a missing or unusable file changes nothing.
void CxeSetFileLoad(CxeCtx* ctx);
// Writes the set file: the open or close result (0 without a set-file path).
[[nodiscard]] QmRc CxeSetFileSave(CxeCtx* ctx);
void CxeStatsFree(CxeCtx* ctx);
