// Parsed time zones behind the zone handles: TZif transition tables with the
// POSIX rule of their footer for times past the table, or a bare POSIX rule
// (a TZ variable such as "EST5EDT,M3.2.0,M11.1.0").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TzType {
  int32_t utoff = 0;  // seconds east of GMT
  bool isdst = false;
};

struct TzRuleDate {
  char kind = 'M';  // 'J' (1..365, no Feb 29), 'N' (0..365), 'M' (month.week.day)
  int day = 0;      // J/N day number
  int month = 0, week = 0, wday = 0;
  int32_t time = 7200;  // local seconds after midnight (may be negative or > 24 h)
};

struct TzRule {
  TzType std_type;
  TzType dst_type;
  bool has_dst = false;
  TzRuleDate start, end;
};

struct TzZone {
  std::vector<int64_t> times;  // transition instants, GMT seconds, ascending
  std::vector<uint8_t> idx;    // type after each transition
  std::vector<TzType> types;
  bool has_rule = false;
  TzRule rule;
};

struct TzChange {
  int64_t at;  // GMT seconds
  TzType after;
};

// Civil calendar (proleptic Gregorian), 64-bit days since 1970-01-01.
int64_t tz_days_from_civil(int64_t y, unsigned m, unsigned d);  // m 1..12
void tz_civil_from_days(int64_t days, int64_t* y, unsigned* m, unsigned* d);
int tz_days_in_month(int64_t y, unsigned m);  // m 1..12

// Parses TZif bytes (v1 or v2+) into *z; false when they are not a zone.
bool tz_parse_tzif(const unsigned char* data, size_t size, TzZone* z);
// Parses a POSIX TZ rule; false when it is not one.
bool tz_parse_posix(const char* text, TzRule* rule);

TzType tz_type_at(const TzZone& z, int64_t t);
// Changes in (t0, t1], ascending.
std::vector<TzChange> tz_changes(const TzZone& z, int64_t t0, int64_t t1);
// GMT seconds of a local time; times in a gap or an overlap take the offset
// in force before the change.
int64_t tz_local_to_utc(const TzZone& z, int64_t local);

// Process-wide cache, never freed (threads may hold zones until exit).
// Null when the name is not a zone.
const TzZone* tz_zone_by_name(const std::string& name);
// The process's own zone, from TZ (re-read on every call) or /etc/localtime.
const TzZone* tz_local_zone();
