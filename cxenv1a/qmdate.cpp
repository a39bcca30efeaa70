/*
 * Turns GMT seconds into calendar records and back, reads dates from text, and hands out time-zone
 * handles. A handle is an allocator block holding either a fixed offset or a pointer to a cached
 * zone. Calls that take one unwrap it with zone_of and get the offset for an instant from
 * offset_at. fill_date then splits the shifted seconds into fields, while the way back validates
 * the fields first and resolves the local time against the zone. Months run from 0 to 11 in the
 * records but from 1 to 12 in the tz_ helpers, so each crossing adds or subtracts one.
 */
#include "cxenv1a/qmdate.h"

#include <strings.h>
#include <cctype>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "qmdate_private.h"

namespace {

// make_zone writes this and zone_of checks it, so a block that merely has the right size is still
// refused.
constexpr uint64_t ZONE_MAGIC = 0x5A4F4E4548444C45ULL;
constexpr int32_t FIXED_OFFSET_MAX = 24 * 3600;
constexpr int64_t DAY = 86400;

// What a zone handle's block holds.
struct ZoneBlock {
  uint64_t magic;
  int32_t fixed;       // seconds east of GMT when zone is null
  const TzZone* zone;  // into the process-wide cache
};

// Null handle: GMT. Answers false for a block that is no zone.
bool zone_of(QmdateZone h, const TzZone** zone_r, int32_t* fixed_r) {
  *zone_r = nullptr;
  *fixed_r = 0;
  if (!h) return true;
  // The size is compared before the block is read, so the magic check never looks past the end of
  // a smaller block.
  if (_QmmmSize(h) != sizeof(ZoneBlock)) return false;
  auto* b = static_cast<const ZoneBlock*>(h);
  if (b->magic != ZONE_MAGIC) return false;
  *zone_r = b->zone;
  *fixed_r = b->fixed;
  return true;
}

// The handle owns only its small block. The zone pointer is borrowed from the cache, and *handle_r
// is written only on success.
QmRc make_zone(const TzZone* zone, int32_t fixed, QmdateZone* handle_r) {
  QmHandle h = nullptr;
  void* addr = nullptr;
  if (QmRc rc = _QmmemAllocLocked(sizeof(ZoneBlock), &h, &addr)) return rc;
  *static_cast<ZoneBlock*>(addr) = ZoneBlock{ZONE_MAGIC, fixed, zone};
  *handle_r = h;
  return QM_OK;
}

// Takes seconds already shifted to local time, which may be negative.
void fill_date(int64_t local, QmdDate* d) {
  // Rounds down, not toward zero: local -1 gives day -1 and 86399 seconds, so 23:59:59 on 31
  // December 1969.
  int64_t days = local >= 0 ? local / DAY : (local - DAY + 1) / DAY;
  int64_t secs = local - days * DAY;
  int64_t y;
  unsigned m, dd;
  tz_civil_from_days(days, &y, &m, &dd);
  d->year = static_cast<uint16_t>(y);
  d->month = static_cast<uint8_t>(m - 1);
  d->day = static_cast<uint8_t>(dd);
  // Day 0 gives 11 % 7 = 4, Thursday counted from Sunday = 0. The remainder is at least -6 for
  // days before 1970, so adding 11 keeps the sum positive.
  d->weekday = static_cast<uint8_t>(((days % 7) + 11) % 7);
  d->hour = static_cast<uint8_t>(secs / 3600);
  d->minute = static_cast<uint8_t>(secs / 60 % 60);
  d->second = static_cast<uint8_t>(secs % 60);
  d->spare = 0;
}

int32_t offset_at(const TzZone* zone, int32_t fixed, int64_t t) {
  return zone ? tz_type_at(*zone, t).utoff : fixed;
}

const char* const ENGLISH_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Answers 0 to 11, or -1. A caller's word table replaces the English names and adds the long
// forms; without it only the three-letter names match.
int match_month(const char* p, size_t n, const char* const* words) {
  for (int m = 0; m < 12; ++m) {
    const char* cand[2] = {words ? words[QMD_WORD_MONTH_SHORT + m] : ENGLISH_MONTHS[m],
                           words ? words[QMD_WORD_MONTH_LONG + m] : nullptr};
    // The lengths must be equal because p is not terminated after n characters and a prefix such
    // as "Ma" must not match.
    for (const char* w : cand)
      if (w && *w && std::strlen(w) == n && strncasecmp(w, p, n) == 0) return m;
  }
  return -1;
}

}  // namespace

void QmdGetLocalTime(QmdDate* date_r) {
  int64_t now = CxClockNowUtc();
  fill_date(now + tz_type_at(*tz_local_zone(), now).utoff, date_r);
}

uint8_t QmdWeekDay(QmdDate* date) {
  // Linear in month and day, so out-of-range fields give a defined answer.
  int64_t y = date->year + date->month / 12;
  // Month 14 of 2024 becomes March 2025: the year takes 14 / 12 = 1 and the month is 14 % 12 + 1 =
  // 3.
  unsigned m = date->month % 12 + 1;
  int64_t days = tz_days_from_civil(y, m, 1) + date->day - 1;
  date->weekday = static_cast<uint8_t>(((days % 7) + 11) % 7);
  return date->weekday;
}

void QmdCopyDatim(QmdDate* target, const QmdDate* source) { *target = *source; }

// Accepts day-month-year such as 5-Mar-2024, optionally in double quotes. *date_r is written only
// on success; the hour, minute and second come from deflt, or are zero without it.
QmRc QmdParseDateString(const char* text, QmdDate* date_r, const QmdDate* deflt, void* /*work*/, int /*opt1*/,
                        int /*opt2*/, int /*opt3*/, const void* /*limits*/, const char* const* words) {
  if (QmRc rc = cxenv_fail("QmdParseDateString")) return rc;
  if (!text) return QM_DATE_NOT_A_DATE;
  size_t len = strnlen(text, QMD_DATE_TEXT_MAX + 1);
  if (len > QMD_DATE_TEXT_MAX) return QM_DATE_NOT_A_DATE;
  const char* p = text;
  const char* end = text + len;
  // The length test stops a lone quote from counting as both the opening and the closing one.
  if (len >= 2 && *p == '"' && end[-1] == '"') ++p, --end;
  auto digits = [&](int min, int max, int* v) {
    int n = 0;
    *v = 0;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p)) && n < max) *v = *v * 10 + (*p++ - '0'), ++n;
    return n >= min;
  };
  int day, year;
  // The end is tested before the character is read, since with quotes removed the text stops
  // before its terminator.
  if (!digits(1, 2, &day) || p >= end || *p++ != '-') return QM_DATE_NOT_A_DATE;
  const char* mon = p;
  while (p < end && std::isalpha(static_cast<unsigned char>(*p))) ++p;
  int month = match_month(mon, p - mon, words);
  if (month < 0 || p >= end || *p++ != '-') return QM_DATE_NOT_A_DATE;
  if (!digits(4, 4, &year) || p != end) return QM_DATE_NOT_A_DATE;
  // The month length follows the year, so 29-Feb is accepted for 2024 and refused for 2023.
  if (year < 1 || day < 1 || day > tz_days_in_month(year, month + 1)) return QM_DATE_NOT_A_DATE;
  QmdDate d{};
  if (deflt) d = *deflt;
  d.year = static_cast<uint16_t>(year);
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(day);
  d.spare = 0;
  (void)QmdWeekDay(&d);  // stored in the record
  *date_r = d;
  return QM_OK;
}

uint32_t QmdateGetGMT(QmdateZone /*zone*/) { return static_cast<uint32_t>(CxClockNowUtc()); }

QmRc QmdateSecs2Date(uint32_t seconds, QmdDate* date_r, QmdateZone zone) {
  const TzZone* z;
  int32_t fixed;
  if (!zone_of(zone, &z, &fixed)) return QM_DS_BAD_TZ;
  // Widened to 64 bits before the offset is added: second 0 at offset -18000 becomes 19:00 on 31
  // December 1969 instead of wrapping.
  fill_date(int64_t(seconds) + offset_at(z, fixed, seconds), date_r);
  return QM_OK;
}

// The weekday in the record is not consulted. Results before 1970 or beyond 32 bits are refused,
// not truncated.
QmRc QmdateDate2Secs(const QmdDate* d, uint32_t* seconds_r, QmdateZone zone) {
  const TzZone* z;
  int32_t fixed;
  if (!zone_of(zone, &z, &fixed)) return QM_DS_BAD_TZ;
  if (d->month > 11 || d->day < 1 || d->day > tz_days_in_month(d->year, d->month + 1u) || d->hour > 23 ||
      d->minute > 59 || d->second > 59)
    return QM_DATE_NOT_A_DATE;
  int64_t local =
      tz_days_from_civil(d->year, d->month + 1u, d->day) * DAY + d->hour * 3600 + d->minute * 60 + d->second;
  int64_t utc = z ? tz_local_to_utc(*z, local) : local - fixed;
  if (utc < 0 || utc > int64_t(UINT32_MAX)) return QM_DATE_NOT_A_DATE;
  *seconds_r = static_cast<uint32_t>(utc);
  return QM_OK;
}

QmRc QmdateCreateTZ(int32_t rule1, int32_t rule2, int32_t rule3, int32_t rule4, int32_t rule5, int32_t rule6,
                    int32_t rule7, int32_t offset, int32_t flags, QmdateZone* handle_r) {
  if (QmRc rc = cxenv_fail("QmdateCreateTZ")) return rc;
  if (rule1 || rule2 || rule3 || rule4 || rule5 || rule6 || rule7 || flags) {
    cxenv_trace("QmdateCreateTZ", QM_DS_BAD_TZ, "DST rule words are not supported");
    return QM_DS_BAD_TZ;
  }
  // The offset is in seconds east of GMT, and both limits are included: 86400 passes and 86401
  // does not.
  if (offset < -FIXED_OFFSET_MAX || offset > FIXED_OFFSET_MAX) return QM_DS_BAD_TZ;
  return make_zone(nullptr, offset, handle_r);
}

QmRc QmdateZoneByName(const char* name, QmdateZone* handle_r) {
  if (QmRc rc = cxenv_fail("QmdateZoneByName")) return rc;
  if (!name || strnlen(name, QMDATE_ZONE_NAME_MAX + 1) > QMDATE_ZONE_NAME_MAX) return QM_DS_BAD_TZ;
  const TzZone* z = tz_zone_by_name(name);
  if (!z) {
    cxenv_trace("QmdateZoneByName", QM_DS_BAD_TZ, "no zone %.128s", name);
    return QM_DS_BAD_TZ;
  }
  return make_zone(z, 0, handle_r);
}

QmRc QmdateZoneOffset(QmdateZone zone, int64_t seconds, int32_t* offset_r) {
  const TzZone* z;
  int32_t fixed;
  if (!zone_of(zone, &z, &fixed)) return QM_DS_BAD_TZ;
  *offset_r = offset_at(z, fixed, seconds);
  return QM_OK;
}

// Describes the daylight saving of the current local year in seven numbers; any output pointer may
// be null. A zone with no switch this year reports its present offset and zeros elsewhere.
QmRc QmdateReadTZOld(QmdateZone zone, int32_t* start_day_r, int32_t* start_month_r, int32_t* end_day_r,
                     int32_t* end_month_r, int32_t* dst_shift_r, int32_t* std_offset_r, int32_t* dst_flag_r) {
  const TzZone* z;
  int32_t fixed;
  if (!zone_of(zone, &z, &fixed)) return QM_DS_BAD_TZ;
  int32_t out[7] = {0, 0, 0, 0, 0, 0, 0};
  int64_t now = CxClockNowUtc();
  out[5] = offset_at(z, fixed, now);
  if (z) {
    QmdDate today;
    fill_date(now + out[5], &today);
    int64_t jan1 = tz_days_from_civil(today.year, 1, 1) * DAY;
    int64_t next = tz_days_from_civil(today.year + 1, 1, 1) * DAY;
    // The two-day margins cover the distance between local and GMT new year; the year test in the
    // loop drops changes that belong to a neighbouring year.
    TzType prev = tz_type_at(*z, jan1 - 2 * DAY);
    bool start = false, end = false;
    int32_t std_off = prev.isdst ? 0 : prev.utoff, dst_off = prev.isdst ? prev.utoff : 0;
    for (const TzChange& c : tz_changes(*z, jan1 - 2 * DAY, next + 2 * DAY)) {
      QmdDate at;
      fill_date(c.at + c.after.utoff, &at);
      // Only a flip of the daylight flag counts as a start or end. A change of offset alone just
      // updates the offset for its kind.
      if (at.year == today.year && c.after.isdst != prev.isdst) {
        int slot = c.after.isdst ? 0 : 2;
        out[slot] = at.day;
        out[slot + 1] = at.month;
        (c.after.isdst ? start : end) = true;
      }
      (c.after.isdst ? dst_off : std_off) = c.after.utoff;
      prev = c.after;
    }
    if (start || end) {
      // With standard time at -18000 and daylight time at -14400 the shift is 3600. The standard
      // offset then replaces the current one, which may be the daylight one.
      out[4] = dst_off - std_off;
      out[5] = std_off;
      out[6] = 1;
    } else {
      out[0] = out[1] = out[2] = out[3] = 0;
    }
  }
  int32_t* outs[7] = {start_day_r, start_month_r, end_day_r, end_month_r, dst_shift_r, std_offset_r, dst_flag_r};
  for (int i = 0; i < 7; ++i)
    if (outs[i]) *outs[i] = out[i];
  return QM_OK;
}
