// Dates and time zones of the host library. A date record holds a calendar
// date and time of day in some zone; GMT seconds are 32-bit unsigned (files
// keep that width; the limit is 2106). Zones come from the system's TZif
// data (/usr/share/zoneinfo, or $TZDIR) or are fixed offsets. Time is read
// only through the stand-in clock.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"

// The date record. On the host it is 9 packed bytes in this order; in memory
// it is a plain struct (sizeof may differ): copy it as a struct, and write its
// fields one by one where bytes are stored.
struct QmdDate {
  uint16_t year;    // in full, e.g. 2026
  uint8_t month;    // 0 = January .. 11 = December
  uint8_t day;      // 1..31
  uint8_t weekday;  // 0 = Sunday .. 6 = Saturday
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t spare;  // 0 in every record the library makes
};

// A zone handle: an allocator block (freed by the owner with _QmmemFree) that
// holds a fixed offset or refers to a parsed zone. Null means GMT.
using QmdateZone = QmHandle;

// The local date and time now, in the process's zone (TZ, else /etc/localtime).
void QmdGetLocalTime(QmdDate* date_r);
// The weekday of the record's date (0 = Sunday); also stored in date->weekday.
uint8_t QmdWeekDay(QmdDate* date);
// Copies a date record.
void QmdCopyDatim(QmdDate* target, const QmdDate* source);

// Entries of a date word table (the layout of the engine's date words):
// long month names at 0-11, short month names at 19-30. Empty or null
// entries are skipped; a null table means the English short names.
constexpr int QMD_WORD_MONTH_LONG = 0;
constexpr int QMD_WORD_MONTH_SHORT = 19;
constexpr int QMD_WORDS = 44;
// Longest date text accepted (quotes included).
constexpr int QMD_DATE_TEXT_MAX = 64;

// Reads an IMAP search date "d-Mon-yyyy" (also "dd-", also in double quotes;
// month words compared without regard to case) into *date_r; the time of
// day comes from `deflt` (null: midnight). `work`, the three option words
// and `limits` are accepted as callers pass them and have no effect.
// 0, or 0xD301 when the text is no date.
[[nodiscard]] QmRc QmdParseDateString(const char* text, QmdDate* date_r, const QmdDate* deflt, void* work,
                                      int opt1, int opt2, int opt3, const void* limits, const char* const* words);

// The time now as GMT seconds (the zone is accepted and has no effect).
uint32_t QmdateGetGMT(QmdateZone zone);
// GMT seconds to the date record in the zone (null = GMT). 0, or 0xD708 for a
// handle that is no zone.
[[nodiscard]] QmRc QmdateSecs2Date(uint32_t seconds, QmdDate* date_r, QmdateZone zone);
// The record, read as a time in the zone (null = GMT), to GMT seconds. A
// local time that does not exist or exists twice (DST changes) takes the
// offset in force before the change. 0, or 0xD301 when a field is out of
// range or the time falls outside 1970..2106, 0xD708 for a bad handle.
[[nodiscard]] QmRc QmdateDate2Secs(const QmdDate* date, uint32_t* seconds_r, QmdateZone zone);

// A fixed-offset zone (`offset` seconds east of GMT) in *handle_r, freed by
// the caller with _QmmemFree. The seven DST rule words and `flags` must be
// 0 (callers pass them so): otherwise 0xD708. 0, 0x8101, 0xD708 (offset
// beyond +-24 h).
[[nodiscard]] QmRc QmdateCreateTZ(int32_t rule1, int32_t rule2, int32_t rule3, int32_t rule4, int32_t rule5,
                                  int32_t rule6, int32_t rule7, int32_t offset, int32_t flags,
                                  QmdateZone* handle_r);

// The zone's DST rule for the current year: start day and month (0-based),
// end day and month (local dates of the changes), the DST shift and the
// standard offset in seconds, and 1 when the zone keeps DST this year (else
// the dates and shift are 0). Null outputs are skipped. 0, or 0xD708.
[[nodiscard]] QmRc QmdateReadTZOld(QmdateZone zone, int32_t* start_day_r, int32_t* start_month_r,
                                   int32_t* end_day_r, int32_t* end_month_r, int32_t* dst_shift_r,
                                   int32_t* std_offset_r, int32_t* dst_flag_r);

// Extensions.
// Longest zone name accepted.
constexpr int QMDATE_ZONE_NAME_MAX = 128;
// A zone handle for an IANA zone name ("Europe/Berlin", "UTC"), freed by the
// caller with _QmmemFree. 0, 0x8101, or 0xD708 when there is no such zone
// (names with "..", a leading "/" or other than [A-Za-z0-9_+-/] are refused).
[[nodiscard]] QmRc QmdateZoneByName(const char* name, QmdateZone* handle_r);
// The zone's offset from GMT, in seconds, at the GMT time `seconds`.
// 0, or 0xD708 for a bad handle.
[[nodiscard]] QmRc QmdateZoneOffset(QmdateZone zone, int64_t seconds, int32_t* offset_r);
