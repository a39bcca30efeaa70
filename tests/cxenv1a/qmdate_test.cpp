/*
 * Checks conversion between GMT seconds and local dates, zone lookup, date parsing and the local
 * clock. Zone results are compared with Python's zoneinfo when that is available, and with fixed
 * tables otherwise. A zone handle is a block from the allocator, which the Zone helper frees at
 * the end of its scope, and a null zone stands for GMT. Tests that depend on the current time set
 * a manual clock and must return it to real time, since clock and TZ are shared by the whole
 * process.
 */
#include "cxenv1a/qmdate.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"

namespace {

// Owns a zone handle for the length of a test.
struct Zone {
  QmdateZone h = nullptr;
  ~Zone() { _QmmemFree(&h); }
};

// The month counts from 0, as in QmdDate, so 11 is December. Nothing is checked here, which lets
// tests build dates that do not exist; the weekday stays 0.
QmdDate date(int y, int mon0, int d, int h, int mi, int s) {
  QmdDate r{};
  r.year = static_cast<uint16_t>(y);
  r.month = static_cast<uint8_t>(mon0);
  r.day = static_cast<uint8_t>(d);
  r.hour = static_cast<uint8_t>(h);
  r.minute = static_cast<uint8_t>(mi);
  r.second = static_cast<uint8_t>(s);
  return r;
}

// Passing no zone makes the conversion read the fields as GMT.
uint32_t gmt(int y, int mon0, int d, int h, int mi, int s) {
  QmdDate r = date(y, mon0, d, h, mi, s);
  uint32_t secs = 0;
  EXPECT_EQ(QmdateDate2Secs(&r, &secs, nullptr), 0);
  return secs;
}

// Instants around every DST change of a few years (before, inside and past
// the zone files' tables), from python3's zoneinfo: "S zone utc y m d wd h mi s"
// (GMT seconds to local) and "L zone y m d h mi s utc" (local wall time, fold 0,
// to GMT), walking wall times through each gap and overlap.
const char* ORACLE = R"PY(
import datetime as dt
from zoneinfo import ZoneInfo
U = dt.timezone.utc
for name in ["UTC", "Europe/Berlin", "America/New_York"]:
    z = ZoneInfo(name)
    for year in (1975, 1996, 2026, 2037, 2040, 2099):
        start = int(dt.datetime(year, 1, 1, tzinfo=U).timestamp())
        end = int(dt.datetime(year + 1, 1, 1, tzinfo=U).timestamp())
        prev, trans = None, []
        for t in range(start, end, 3600):
            off = dt.datetime.fromtimestamp(t, z).utcoffset()
            if prev is not None and off != prev:
                trans.append(t)
            prev = off
        for T in trans or [start + 86400 * 180]:
            for d in (-3601, -1, 0, 1, 1800, 3600):
                l = dt.datetime.fromtimestamp(T + d, z)
                print("S", name, T + d, l.year, l.month - 1, l.day, l.isoweekday() % 7,
                      l.hour, l.minute, l.second)
            w = dt.datetime.fromtimestamp(T, z).replace(tzinfo=None)
            for d in (-5400, -3600, -1800, -1, 0, 1, 1800, 3600, 5400):
                lw = w + dt.timedelta(seconds=d)
                t = int(lw.replace(tzinfo=z).timestamp())
                print("L", name, lw.year, lw.month - 1, lw.day, lw.hour, lw.minute, lw.second, t)
)PY";

// Returns the script's output, or an empty string if any step fails, which the caller takes as a
// reason to skip and not as a failure.
std::string run_oracle() {
  char dir[] = "/tmp/qmdate_oracle_XXXXXX";
  if (!mkdtemp(dir)) return "";
  std::string script = std::string(dir) + "/oracle.py";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) return "";
  std::fputs(ORACLE, f);
  std::fclose(f);
  std::string out;
  if (FILE* p = popen(("python3 " + script + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A script that fails midway may already have printed lines; they are dropped so that half a
    // table is not mistaken for a full one.
    if (pclose(p) != 0) out.clear();
  }
  std::remove(script.c_str());
  rmdir(dir);
  return out;
}

TEST(QmdateZones, AgreeWithPythonZoneinfoAroundEveryDstChange) {
  std::string table = run_oracle();
  if (table.empty()) GTEST_SKIP() << "python3 with zoneinfo is not available";
  std::istringstream in(table);
  std::string kind, name;
  int s_lines = 0, l_lines = 0;
  // The first two words are common to both kinds of line; the kind then decides which numbers
  // follow.
  while (in >> kind >> name) {
    Zone z;
    ASSERT_EQ(QmdateZoneByName(name.c_str(), &z.h), 0) << name;
    if (kind == "S") {
      long long t;
      int y, m, d, wd, h, mi, s;
      in >> t >> y >> m >> d >> wd >> h >> mi >> s;
      QmdDate got{};
      ASSERT_EQ(QmdateSecs2Date(static_cast<uint32_t>(t), &got, z.h), 0);
      // Comparing whole vectors makes a mismatch print all seven fields together.
      EXPECT_EQ(std::vector<int>({got.year, got.month, got.day, got.weekday, got.hour, got.minute, got.second}),
                std::vector<int>({y, m, d, wd, h, mi, s}))
          << name << " at " << t;
      ++s_lines;
    } else {
      int y, m, d, h, mi, s;
      long long t;
      in >> y >> m >> d >> h >> mi >> s >> t;
      QmdDate local = date(y, m, d, h, mi, s);
      uint32_t got = 0;
      ASSERT_EQ(QmdateDate2Secs(&local, &got, z.h), 0);
      EXPECT_EQ(got, t) << name << " local " << y << "-" << m + 1 << "-" << d << " " << h << ":" << mi << ":" << s;
      ++l_lines;
    }
  }
  // Guards against a table that ended early. UTC has no change and gives one point a year, 6 years
  // by 6 steps or 36 lines, so passing 100 takes the other zones as well.
  EXPECT_GT(s_lines, 100);
  EXPECT_GT(l_lines, 100);
}

TEST(QmdateZones, FixedOffsetZoneGivesOffsetAsTheDateTextNeedsIt) {
  // Offsets are seconds to add to GMT: -19800 is five and a half hours behind, and the last one is
  // 49500, or 13:45 ahead.
  struct Case {
    int32_t offset;
  } cases[] = {{3600}, {-19800}, {0}, {13 * 3600 + 45 * 60}};
  for (const Case& c : cases) {
    Zone z;
    ASSERT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, c.offset, 0, &z.h), 0);
    // Sunday 6 December 2026, 06:05:54 in the zone.
    QmdDate d = date(2026, 11, 6, 6, 5, 54);
    uint32_t in_zone = 0, plain = 0;
    ASSERT_EQ(QmdateDate2Secs(&d, &in_zone, z.h), 0);
    ASSERT_EQ(QmdateDate2Secs(&d, &plain, nullptr), 0);
    // At offset 3600 the local 06:05:54 is 05:05:54 GMT, so reading the same fields as GMT gives a
    // value 3600 larger. The casts to 64 bits keep a negative offset from wrapping around.
    EXPECT_EQ(int64_t(plain) - int64_t(in_zone), c.offset);
    QmdDate back{};
    ASSERT_EQ(QmdateSecs2Date(in_zone, &back, z.h), 0);
    EXPECT_EQ(back.day, 6);
    EXPECT_EQ(back.hour, 6);
    EXPECT_EQ(back.weekday, 0);
  }
}

TEST(QmdateZones, HandlesAreAllocatorBlocksAndBadOnesAreRefused) {
  long before = cxenv_mem_live_blocks();
  {
    // The inner scope makes both handles go before the second count is taken.
    Zone a, b;
    ASSERT_EQ(QmdateZoneByName("Europe/Berlin", &a.h), 0);
    ASSERT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, 3600, 0, &b.h), 0);
    // Each handle is exactly one block, so a single free releases all of it.
    EXPECT_EQ(cxenv_mem_live_blocks(), before + 2);
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), before);

  QmdateZone h = nullptr;
  EXPECT_EQ(QmdateCreateTZ(1, 0, 0, 0, 0, 0, 0, 3600, 0, &h), QM_DS_BAD_TZ);
  EXPECT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, 3600, 1, &h), QM_DS_BAD_TZ);
  // One second more than a full day, 86401, is the nearest value beyond the limit tested here.
  EXPECT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, 24 * 3600 + 1, 0, &h), QM_DS_BAD_TZ);
  EXPECT_EQ(h, nullptr);

  // A live allocator block that was never set up as a zone: both conversions have to recognise
  // that and refuse it.
  void* not_a_zone = _QmmmAllocLocked(40);
  QmdDate d{};
  uint32_t secs;
  EXPECT_EQ(QmdateSecs2Date(0, &d, not_a_zone), QM_DS_BAD_TZ);
  EXPECT_EQ(QmdateDate2Secs(&d, &secs, not_a_zone), QM_DS_BAD_TZ);
  _QmmmFree(not_a_zone);
}

TEST(QmdateZones, ZoneNamesAreCheckedBeforeAnyFileIsRead) {
  // One character over the limit. It is a named string because the table keeps only the pointer
  // and needs it alive through the loop.
  std::string long_name(QMDATE_ZONE_NAME_MAX + 1, 'A');
  struct Case {
    const char* name;
    QmRc rc;
  } cases[] = {
      {"Europe/Berlin", 0},
      {"America/New_York", 0},
      {"UTC", 0},
      {"Etc/GMT+5", 0},
      {"Nowhere/Zone", QM_DS_BAD_TZ},
      {"../../../etc/passwd", QM_DS_BAD_TZ},
      {"Europe/../Europe/Berlin", QM_DS_BAD_TZ},
      {"/etc/localtime", QM_DS_BAD_TZ},
      {"Europe", QM_DS_BAD_TZ},    // a directory
      {"zone.tab", QM_DS_BAD_TZ},  // a file that is no zone
      {"Europe/Berlin\n", QM_DS_BAD_TZ},
      {"", QM_DS_BAD_TZ},
      {long_name.c_str(), QM_DS_BAD_TZ},
  };
  for (const Case& c : cases) {
    Zone z;
    EXPECT_EQ(QmdateZoneByName(c.name, &z.h), c.rc) << c.name;
    // A handle is given exactly when the call succeeds, so a caller has nothing to free after a
    // refusal.
    EXPECT_EQ(z.h != nullptr, c.rc == 0) << c.name;
  }
  EXPECT_EQ(QmdateZoneByName(nullptr, nullptr), QM_DS_BAD_TZ);
}

TEST(QmdateDates, Date2SecsRefusesFieldsOutOfRangeAndTimesBeyond32Bits) {
  // The upper edge is 2^32 - 1 seconds, 7 February 2106 at 06:28:15; one second later no longer
  // fits. The lower edge is the start of 1970. In between, 29 February is accepted in 2024 and
  // refused in 2023.
  struct Case {
    QmdDate d;
    QmRc rc;
    uint32_t secs;
  } cases[] = {
      {date(1970, 0, 1, 0, 0, 0), 0, 0},
      {date(2106, 1, 7, 6, 28, 15), 0, 4294967295u},
      {date(2106, 1, 7, 6, 28, 16), QM_DATE_NOT_A_DATE, 0},
      {date(1969, 11, 31, 23, 59, 59), QM_DATE_NOT_A_DATE, 0},
      {date(2024, 1, 29, 12, 0, 0), 0, 1709208000u},
      {date(2023, 1, 29, 12, 0, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 3, 31, 0, 0, 0), QM_DATE_NOT_A_DATE, 0},  // 31 April
      {date(2026, 12, 1, 0, 0, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 0, 0, 0, 0, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 0, 99, 0, 0, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 0, 1, 24, 0, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 0, 1, 0, 75, 0), QM_DATE_NOT_A_DATE, 0},
      {date(2026, 0, 1, 0, 0, 60), QM_DATE_NOT_A_DATE, 0},
  };
  for (const Case& c : cases) {
    uint32_t secs = 0;
    EXPECT_EQ(QmdateDate2Secs(&c.d, &secs, nullptr), c.rc) << c.d.year << "-" << int(c.d.month);
    // The seconds are compared only on success; a refused date promises nothing about them.
    if (c.rc == 0) {
      EXPECT_EQ(secs, c.secs);
    }
  }
  // Midnight of 1 January 1970 in Berlin is still 1969 in GMT.
  Zone berlin;
  ASSERT_EQ(QmdateZoneByName("Europe/Berlin", &berlin.h), 0);
  // Berlin is one hour ahead, so 00:30 is 23:30 GMT on 31 December 1969, or -1800 seconds, which
  // an unsigned result cannot hold.
  QmdDate d = date(1970, 0, 1, 0, 30, 0);
  uint32_t secs;
  EXPECT_EQ(QmdateDate2Secs(&d, &secs, berlin.h), QM_DATE_NOT_A_DATE);
}

TEST(QmdateDates, WeekDayIsStoredAndSurvivesOddFields) {
  struct Case {
    QmdDate d;
    uint8_t wd;
  } cases[] = {
      {date(2026, 11, 6, 0, 0, 0), 0}, {date(1970, 0, 1, 0, 0, 0), 4},   {date(2000, 1, 29, 0, 0, 0), 2},
      {date(1900, 0, 1, 0, 0, 0), 1},  {date(2026, 11, 32, 0, 0, 0), 5},  // = 1 January 2027 (a Friday)
  };
  for (Case& c : cases) {
    // 9 is no weekday, so finding the right value afterwards proves the function wrote it.
    c.d.weekday = 9;
    EXPECT_EQ(QmdWeekDay(&c.d), c.wd) << c.d.year;
    EXPECT_EQ(c.d.weekday, c.wd);
  }
  QmdDate a = date(2026, 5, 1, 2, 3, 4), b{};
  QmdCopyDatim(&b, &a);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(QmdateDates, ParsesImapSearchDates) {
  // A valid quoted date followed by so many blanks that the whole text exceeds the limit.
  std::string too_long = "\"1-Feb-1994\"" + std::string(QMD_DATE_TEXT_MAX, ' ');
  struct Case {
    const char* text;
    QmRc rc;
    // Rows that expect a refusal leave these at 0, since the loop moves on before it compares
    // them.
    int y = 0, m = 0, d = 0;
  } cases[] = {
      {"1-Feb-1994", 0, 1994, 1, 1},           {"01-feb-1994", 0, 1994, 1, 1},
      {"\"21-DEC-2026\"", 0, 2026, 11, 21},    {"29-Feb-2024", 0, 2024, 1, 29},
      {"29-Feb-2023", QM_DATE_NOT_A_DATE},     {"32-Jan-2026", QM_DATE_NOT_A_DATE},
      {"0-Jan-2026", QM_DATE_NOT_A_DATE},      {"1-Fbr-1994", QM_DATE_NOT_A_DATE},
      {"1-February-1994", QM_DATE_NOT_A_DATE},  // only short names in the default table
      {"1-Feb-94", QM_DATE_NOT_A_DATE},        {"1-Feb-19945", QM_DATE_NOT_A_DATE},
      {"123-Feb-1994", QM_DATE_NOT_A_DATE},    {"1-Feb-1994x", QM_DATE_NOT_A_DATE},
      {"1 Feb 1994", QM_DATE_NOT_A_DATE},      {"\"1-Feb-1994", QM_DATE_NOT_A_DATE},
      {"-Feb-1994", QM_DATE_NOT_A_DATE},       {"", QM_DATE_NOT_A_DATE},
      {too_long.c_str(), QM_DATE_NOT_A_DATE},
  };
  // Supplies what the text lacks: a parsed date takes its time of day from here, so the hour must
  // be 13.
  QmdDate today = date(2026, 5, 15, 13, 14, 15);
  for (const Case& c : cases) {
    QmdDate d{};
    EXPECT_EQ(QmdParseDateString(c.text, &d, &today, nullptr, 1, 1, 0, nullptr, nullptr), c.rc) << c.text;
    if (c.rc != 0) continue;
    EXPECT_EQ(d.year, c.y) << c.text;
    EXPECT_EQ(d.month, c.m) << c.text;
    EXPECT_EQ(d.day, c.d) << c.text;
    EXPECT_EQ(d.hour, 13) << "time of day comes from the default";
    // QmdWeekDay writes its result into the date it is given, so it works on a copy; on d itself
    // it would overwrite the value under test.
    QmdDate check = d;
    EXPECT_EQ(d.weekday, QmdWeekDay(&check));
  }
  EXPECT_EQ(QmdParseDateString(nullptr, nullptr, nullptr, nullptr, 1, 1, 0, nullptr, nullptr), QM_DATE_NOT_A_DATE);
}

TEST(QmdateDates, WordTableDecidesTheMonthNames) {
  // Entries left null name no month. Index 1 of the short names and index 2 of the long ones are
  // filled, so just February and March can be parsed, in any letter case.
  const char* words[QMD_WORDS] = {};
  words[QMD_WORD_MONTH_SHORT + 1] = "Feb";
  words[QMD_WORD_MONTH_LONG + 2] = "March";
  QmdDate d{};
  EXPECT_EQ(QmdParseDateString("1-feb-2026", &d, nullptr, nullptr, 1, 1, 0, nullptr, words), 0);
  EXPECT_EQ(d.month, 1);
  // With no default date given, the time of day is zero.
  EXPECT_EQ(d.hour, 0);
  EXPECT_EQ(QmdParseDateString("1-March-2026", &d, nullptr, nullptr, 1, 1, 0, nullptr, words), 0);
  EXPECT_EQ(d.month, 2);
  // January is not in this table. A caller's table replaces the built-in names, so there is no
  // falling back to them.
  EXPECT_EQ(QmdParseDateString("1-Jan-2026", &d, nullptr, nullptr, 1, 1, 0, nullptr, words), QM_DATE_NOT_A_DATE);
}

// Sets TZ for one test and puts it back.
struct ScopedTz {
  std::string old;
  // Keeps an unset TZ apart from one set to an empty string, so the destructor can restore either
  // state.
  bool had;
  explicit ScopedTz(const char* v) {
    const char* o = std::getenv("TZ");
    had = o != nullptr;
    if (o) old = o;
    if (v)
      setenv("TZ", v, 1);
    else
      unsetenv("TZ");
  }
  ~ScopedTz() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    // Also ends a manual clock, so the destructor undoes both things the local time depends on.
    CxClockSetReal();
  }
};

TEST(QmdateClock, LocalTimeFollowsTheClockAndTheProcessZone) {
  // 2026-07-01 10:00:00 GMT.
  const uint32_t noon = gmt(2026, 6, 1, 10, 0, 0);
  CxClockSetManual(noon);
  // At 10:00 GMT in July, Berlin is two hours ahead, giving 12:00, and New York four behind,
  // giving 6:00. In rule strings the sign is reversed: "<+0530>-5:30" lies ahead of GMT and gives
  // 15:30, and "AEST-10" gives 20:00. Text that is no zone counts as GMT.
  struct Case {
    const char* tz;
    int hour, minute;
  } cases[] = {
      {"Europe/Berlin", 12, 0},
      {":America/New_York", 6, 0},
      {"UTC", 10, 0},
      {"", 10, 0},
      {"<+0530>-5:30", 15, 30},
      {"EST5EDT,M3.2.0,M11.1.0", 6, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 12, 0},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 20, 0},  // southern winter: standard time
      {"not a zone!", 10, 0},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    // Set again on each pass, because the ScopedTz of the pass before returned the clock to real
    // time when it went out of scope.
    CxClockSetManual(noon);
    QmdDate d{};
    QmdGetLocalTime(&d);
    EXPECT_EQ(d.hour, c.hour) << c.tz;
    EXPECT_EQ(d.minute, c.minute) << c.tz;
    // The GMT reading must stay the same whatever TZ says.
    EXPECT_EQ(QmdateGetGMT(nullptr), noon);
  }
}

TEST(QmdateClock, ReadTZOldGivesThisYearsDstRule) {
  struct Case {
    const char* zone;
    int year;
    // Start day and month of summer time, end day and month, the shift, the standard offset and a
    // flag for having summer time, with months from 0. Berlin 2026 reads 29 March to 25 October,
    // one hour on top of 3600. Sydney shows that the start comes first even when it falls later in
    // the year: 4 October, then 5 April.
    int32_t out[7];
  } cases[] = {
      {"Europe/Berlin", 2026, {29, 2, 25, 9, 3600, 3600, 1}},
      {"Europe/Berlin", 2040, {25, 2, 28, 9, 3600, 3600, 1}},
      {"America/New_York", 2026, {8, 2, 1, 10, 3600, -18000, 1}},
      {"Australia/Sydney", 2026, {4, 9, 5, 3, 3600, 36000, 1}},
      {"Asia/Tokyo", 2026, {0, 0, 0, 0, 0, 32400, 0}},
      {"UTC", 2026, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The rule is worked out for the year the clock shows, so the same zone gives different days
    // in 2026 and 2040.
    CxClockSetManual(gmt(c.year, 5, 15, 0, 0, 0));
    Zone z;
    ASSERT_EQ(QmdateZoneByName(c.zone, &z.h), 0);
    // Filled with -1 so that an output the call leaves alone cannot pass for a zero.
    int32_t o[7] = {-1, -1, -1, -1, -1, -1, -1};
    ASSERT_EQ(QmdateReadTZOld(z.h, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6]), 0);
    EXPECT_EQ(std::vector<int32_t>(o, o + 7), std::vector<int32_t>(c.out, c.out + 7)) << c.zone << " " << c.year;
  }
  Zone fixed;
  ASSERT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, -19800, 0, &fixed.h), 0);
  int32_t std_off = 0, flag = -1;
  // Outputs that are not wanted may be null; a fixed zone still reports its offset and a flag of
  // 0.
  ASSERT_EQ(QmdateReadTZOld(fixed.h, nullptr, nullptr, nullptr, nullptr, nullptr, &std_off, &flag), 0);
  EXPECT_EQ(std_off, -19800);
  EXPECT_EQ(flag, 0);
  // No ScopedTz is used in this test, so the real clock has to be restored by hand for the tests
  // that follow.
  CxClockSetReal();
}

}  // namespace
