// What the statistics files share inside the module: the stat record's
// layout and the statsSem holder.
#pragma once
#include <cstdint>

#include "engine/stats.h"

// Offsets of the stat record that are not an event's counter or sum.
constexpr uint32_t STAT_OFF_TIME = 0;
constexpr uint32_t STAT_OFF_UPTIME = 96;
constexpr uint32_t STAT_OFF_RESET = 100;

// One 32-bit value of the stat record: an event's counter or window sum.
struct StatField {
  uint8_t offset;
  uint8_t event;
  bool sum;
};
inline constexpr StatField STAT_FIELDS[] = {
    {4, 0, false},  {8, 1, false},   {12, 2, false},  {16, 3, false},  {20, 7, false},  {24, 3, true},
    {28, 7, true},  {32, 4, false},  {36, 8, false},  {40, 4, true},   {44, 8, true},   {48, 5, false},
    {52, 5, true},  {56, 6, false},  {60, 6, true},   {64, 13, false}, {68, 11, false}, {72, 13, true},
    {76, 11, true}, {80, 14, false}, {84, 12, false}, {88, 14, true},  {92, 12, true},
};

// Holds statsSem for a scope (no semaphore before start-up creates it).
struct StatsLock {
  explicit StatsLock(CxeCtx* ctx);
  ~StatsLock();
  StatsLock(const StatsLock&) = delete;
  StatsLock& operator=(const StatsLock&) = delete;
  void* sem;
};

// The 104-byte record of the state's counters, and a record read back into
// `counters` (sums weighted by the record's age).
void stats_encode(CxeCtx* ctx, unsigned char* record);
void stats_decode(CxeCtx* ctx, const unsigned char* record, CxeCounters* counters);
