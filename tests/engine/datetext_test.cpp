// Date text: the formatter's codes, flags and room; the RFC 822 parser's
// states, zones and refusals; the parser held against python3's email.utils.
#include "engine/datetext.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"

namespace {

// A fixed-offset zone that frees itself.
struct Zone {
  // Stays null if creation fails. The destructor then frees nothing, and the formatter treats the
  // null zone as GMT.
  QmdateZone h = nullptr;
  // The offset is in seconds east of GMT: 3600 is +0100 and -19800 is -0530.
  explicit Zone(int32_t offset) { EXPECT_EQ(QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, offset, 0, &h), QM_OK); }
  // A copy would hold the same handle, and the second destructor would free it again.
  Zone(const Zone&) = delete;
  ~Zone() {
    if (h) _QmmemFree(&h);
  }
};

// Sunday 6 December 2026, 06:05:54 local time.
QmdateRecord sample(uint8_t hour = 6, uint8_t minute = 5, uint8_t second = 54) {
  // Months count from 0 and weekdays from Sunday as 0, but days from 1, so month 11 is December.
  // The braces zero the fields not set below.
  QmdateRecord d{};
  d.year = 2026;
  d.month = 11;
  d.day = 6;
  d.weekday = 0;
  d.hour = hour;
  d.minute = minute;
  d.second = second;
  return d;
}

// Formats into a buffer one byte longer than the size it reports. The extra byte is a guard that
// must still be 0x7f afterwards. The returned count has to equal the length of the text without
// its terminator.
std::string fmt(const char* pattern, const QmdateRecord& d, QmdateZone zone, uint16_t size = 128,
                uint16_t* count_r = nullptr) {
  std::vector<char> out(size + 1, '\x7f');
  uint16_t n = CxeFormatDate(pattern, &d, out.data(), size, &CxeEnglishDateWords, zone);
  if (count_r) *count_r = n;
  EXPECT_EQ(out[size], '\x7f') << "wrote past the buffer for " << pattern;
  // With size 0 the buffer gets no terminator, so strlen must not be reached.
  if (size == 0) return {};
  EXPECT_EQ(std::strlen(out.data()), n) << pattern;
  return std::string(out.data());
}

// In the first row %6 writes the short weekday and leaves its flag set, so the plain 1 that
// follows writes the day as 06 and spends the flag. The 4 then writes the year, %7 the padded
// hour, 9 and # the minute and second, and | the zone. Characters that are no code, such as the
// comma, are copied.
TEST(DateFormat, CodesAndFlags) {
  Zone plus1(3600), minus530(-19800);
  struct Row {
    const char* pattern;
    QmdateRecord date;
    QmdateZone zone;
    const char* want;
  } rows[] = {
      {"%6, 1 %3 4 %7:9:# |", sample(), plus1.h, "Sun, 06 Dec 2026 06:05:54 +0100"},
      {"1-%3-4 %7:9:# |", sample(), plus1.h, "6-Dec-2026 06:05:54 +0100"},
      {"%2/%1/5,7:9:#", sample(), plus1.h, "12/06/26,6:05:54"},
      {"$1", sample(), nullptr, " 6"},
      {"%4", sample(), nullptr, "%2026"},
      {"8:9 0", sample(0, 30), nullptr, "12:30 am"},
      {"%8%0", sample(13, 0), nullptr, "01p"},
      {"|", sample(), minus530.h, "-0530"},
      {"|", sample(), nullptr, "+0000"},
      // Full names, and the 12-hour clock's edges.
      {"6 3", sample(), nullptr, "Sunday December"},
      {"8 0", sample(12, 0), nullptr, "12 pm"},
      {"8 0/%0", sample(23, 0), nullptr, "11 pm/p"},
      {"8 0", sample(11, 0), nullptr, "11 am"},
      // A flag before a name stays set for the next number, and is spent by it.
      {"%3 1 1", sample(), nullptr, "Dec 06 6"},
      {"$3 1 1", sample(), nullptr, "December  6 6"},
      // P wins over D; number codes clear both.
      {"$%1", sample(), nullptr, "$06"},
      {"%$1", sample(), nullptr, "% 6"},
      // Minute and second are always two digits; the year modulo 100 too when P is set.
      {"9#", sample(6, 0, 0), nullptr, "0000"},
      {"5 %5",
       [] {
         // The year 2005 gives 5 modulo 100, the one-digit case in which the plain and the padded
         // code differ. With 2026 both would write 26.
         auto d = sample();
         d.year = 2005;
         return d;
       }(),
       nullptr, "5 05"},
      // "%" and "$" that start no flag are written; the next character is a code.
      {"%x$", sample(), nullptr, "%x$"},
      {"%", sample(), nullptr, "%"},
      {"$4", sample(), nullptr, "$2026"},
      {"%%3", sample(), nullptr, "%Dec"},
      {"a-b:c", sample(), nullptr, "a-b:c"},
  };
  for (const auto& r : rows) EXPECT_EQ(fmt(r.pattern, r.date, r.zone), r.want) << r.pattern;
}

// Month 12 and weekday 7 are one past the last name, so the name codes write nothing between the
// brackets. The number code does not judge the month and writes 12 + 1.
TEST(DateFormat, OutOfRangeNamesWriteNothing) {
  QmdateRecord d = sample();
  d.month = 12;
  d.weekday = 7;
  EXPECT_EQ(fmt("[3][%3][6][%6]2", d, nullptr), "[][][][]13");
}

// The buffer size bounds the text: numbers are written whole or not at all,
// names are cut, and the zone needs all five characters.
TEST(DateFormat, BufferSize) {
  // The size includes the terminator. With "%7:9:#" and size 8 there is room for seven characters:
  // "06:05:" takes six, the second needs two, and so it is left out while the colon before it
  // stays. With "ab|" and size 7, four characters are left for a zone that needs five.
  struct Row {
    const char* pattern;
    uint16_t size;
    const char* want;
  } rows[] = {
      {"4", 4, ""},
      {"4", 5, "2026"},
      {"%3", 3, "De"},
      {"%3", 4, "Dec"},
      {"3", 5, "Dece"},
      {"1", 2, ""},  // a one-digit day still claims two characters
      {"1", 3, "6"},
      {"x1", 3, "x"},
      {"|", 5, ""},
      {"|", 6, "+0000"},
      {"ab|", 7, "ab"},
      {"abc", 1, ""},
      {"abc", 2, "a"},
      {"%7:9:#", 9, "06:05:54"},
      {"%7:9:#", 8, "06:05:"},
  };
  for (const auto& r : rows) {
    uint16_t n = 0;
    EXPECT_EQ(fmt(r.pattern, sample(), nullptr, r.size, &n), r.want) << r.pattern << " size " << r.size;
    // The count is what was written, not what the full text would have needed, so it cannot be
    // used to size a second attempt as with snprintf.
    EXPECT_EQ(n, std::strlen(r.want));
  }
  // Size 0 leaves the buffer alone.
  uint16_t n = 1;
  // The count starts at 1, so the 0 checked below must come from the call.
  EXPECT_EQ(fmt("4", sample(), nullptr, 0, &n), "");
  EXPECT_EQ(n, 0);
}

// 65535 is the largest year the 16-bit field can hold. Its five digits and the terminator need six
// bytes; with five, nothing is written rather than "6553".
TEST(DateFormat, YearBeyondFourDigitsNeedsItsRoom) {
  QmdateRecord d = sample();
  d.year = 65535;
  EXPECT_EQ(fmt("4", d, nullptr, 5), "");
  EXPECT_EQ(fmt("4", d, nullptr, 6), "65535");
}

TEST(DateFormat, NullWordsAndEntries) {
  std::vector<char> out(32);
  QmdateRecord d = sample();
  // A null word table falls back to the English names, and a null zone is accepted along with it.
  EXPECT_EQ(CxeFormatDate("%6 %3", &d, out.data(), 32, nullptr, nullptr), 7u);
  EXPECT_STREQ(out.data(), "Sun Dec");
  // A copy, so that clearing an entry does not change the shared English table for other tests.
  CxeDateWords sparse = CxeEnglishDateWords;
  // Entry 11 is the full name of December. A null entry writes nothing and formatting goes on,
  // which leaves "<>6".
  sparse.words[11] = nullptr;
  EXPECT_EQ(CxeFormatDate("<3>1", &d, out.data(), 32, &sparse, nullptr), 3u);
  EXPECT_STREQ(out.data(), "<>6");
}

// The offset follows the zone's rules on the record's own date, and stays
// right for dates the seconds cannot hold.
TEST(DateFormat, ZoneOffsetOfNamedZoneAndOldDates) {
  QmdateZone berlin = nullptr;
  ASSERT_EQ(QmdateZoneByName("Europe/Berlin", &berlin), QM_OK);
  QmdateRecord winter = sample(), summer = sample();
  // Month 6 is July, when Berlin is on summer time. The weekday is now stale, but the zone code
  // does not need it.
  summer.month = 6;
  EXPECT_EQ(fmt("|", winter, berlin), "+0100");
  EXPECT_EQ(fmt("|", summer, berlin), "+0200");
  // This handle has no Zone wrapper, so the test frees it itself.
  _QmmemFree(&berlin);

  Zone minus5(-18000);
  QmdateRecord old = sample();
  // The unsigned seconds start in 1970, so 1926 has no value there. The offset must still come out
  // as -0500 and not fall back to +0000.
  old.year = 1926;
  EXPECT_EQ(fmt("4 |", old, minus5.h), "1926 -0500");
}

TEST(DateFormatSecs, ConvertsInTheZone) {
  // 2026-12-06 05:05:54 GMT is 06:05:54 one hour ahead.
  const uint32_t secs = 1796533554u;
  Zone plus1(3600);
  char out[64];
  // 31 is the length of the text without its terminator, the same count CxeFormatDate returns.
  EXPECT_EQ(CxeFormatDateSecs("%6, 1 %3 4 %7:9:# |", secs, out, sizeof out, &CxeEnglishDateWords, plus1.h), 31u);
  EXPECT_STREQ(out, "Sun, 06 Dec 2026 06:05:54 +0100");
  CxeFormatDateSecs("%7:9 |", secs, out, sizeof out, &CxeEnglishDateWords, nullptr);
  EXPECT_STREQ(out, "05:05 +0000");
  // The time now comes from the host clock.
  CxClockSetManual(secs + 3600);
  // The clock was set one hour past secs, that is 06:05:54 GMT, so the zone one hour ahead shows
  // 07:05:54.
  CxeFormatDateSecs("%7:9:# |", QmdateGetGMT(nullptr), out, sizeof out, nullptr, plus1.h);
  // The manual clock is shared by the whole process. It is put back before the check, so later
  // tests run on real time whatever the result here.
  CxClockSetReal();
  EXPECT_STREQ(out, "07:05:54 +0100");
}

TEST(DateFormatSecs, HandleThatIsNoZoneFormatsGmt) {
  // A block that is not a zone handle: the date is still true, in GMT.
  QmHandle junk = nullptr;
  void* addr = nullptr;
  // The handle itself is real and can be locked; just its content is no zone. The time and the
  // printed offset must both fall back to GMT, so that they still agree.
  ASSERT_EQ(_QmmemCallocLocked(64, &junk, &addr), QM_OK);
  char out[64];
  CxeFormatDateSecs("%7:9 |", 1796533554u, out, sizeof out, nullptr, junk);
  EXPECT_STREQ(out, "05:05 +0000");
  _QmmemFree(&junk);
}

// Carries the outcome without the handle: has_zone records whether there was one, and the offset
// stays 0 if there was none.
struct Parsed {
  int result;
  QmdateRecord date;
  bool has_zone;
  int32_t offset;  // seconds east of GMT, read back from the handle
};

Parsed parse(const char* text) {
  Parsed p{};
  // Starts as a non-null value that is no handle, so a null afterwards proves that the parser
  // cleared it.
  QmdateZone zone = reinterpret_cast<QmdateZone>(0x1);
  p.result = CxeParseRfc822Date(text, &p.date, &zone);
  p.has_zone = zone != nullptr;
  if (zone) {
    EXPECT_EQ(QmdateZoneOffset(zone, 0, &p.offset), QM_OK);
    // The caller owns the zone the parser returns. It is freed here once its offset has been
    // copied out.
    _QmmemFree(&zone);
  }
  return p;
}

TEST(DateParse, Table) {
  struct Row {
    const char* text;
    int result;
    int year, month, day, hour, minute, second;  // checked when result is not 1
    int32_t offset;                              // checked when result is 0
  } rows[] = {
      {"Sun, 06 Dec 2026 06:05:54 +0100", 0, 2026, 11, 6, 6, 5, 54, 3600},
      {"6 Dec 2026 06:05 GMT", 0, 2026, 11, 6, 6, 5, 0, 0},
      {"06 Dec 2026 06:05:54", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 +01", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 J", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 A", 0, 2026, 11, 6, 6, 5, 54, 3600},
      {"06 Dec 2026 06:05:54 Y", 0, 2026, 11, 6, 6, 5, 54, -43200},
      {"06 Dec 2026 06:05:54 I", 0, 2026, 11, 6, 6, 5, 54, 32400},
      {"06 Dec 2026 06:05:54 K", 0, 2026, 11, 6, 6, 5, 54, 36000},
      {"06 Dec 2026 06:05:54 M", 0, 2026, 11, 6, 6, 5, 54, 43200},
      {"06 Dec 2026 06:05:54 N", 0, 2026, 11, 6, 6, 5, 54, -3600},
      {"06 Dec 2026 06:05:54 Z", 0, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 a", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05 EST", 0, 2026, 11, 6, 6, 5, 0, -18000},
      {"06 Dec 2026 06:05:54 PDT", 0, 2026, 11, 6, 6, 5, 54, -25200},
      {"06 Dec 2026 06:05:54 UT", 0, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 -0530", 0, 2026, 11, 6, 6, 5, 54, -19800},
      {"06 Dec 2026 06:05:54 -0530 (comment)", 0, 2026, 11, 6, 6, 5, 54, -19800},
      {"06 Dec 2026 06:05:54 +01x0", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 gmt", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54 GMTXX", 2, 2026, 11, 6, 6, 5, 54, 0},
      {"06 Dec 2026 06:05:54  GMT", 2, 2026, 11, 6, 6, 5, 54, 0},
      // An offset beyond a day makes no zone, and so no date.
      {"06 Dec 2026 06:05:54 +9900", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Mon, 06 Dec 2026 06:05:54 GMT", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Mon, 06 Dec 2026 06:05", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Sun, 06 Dec 2026 06:05", 2, 2026, 11, 6, 6, 5, 0, 0},
      {"06 Dec 2026 06", 1, 0, 0, 0, 0, 0, 0, 0},
      {"06 Dec 2026", 1, 0, 0, 0, 0, 0, 0, 0},
      {"06 dec 2026 06:05 GMT", 1, 0, 0, 0, 0, 0, 0, 0},
      {" Sun, 06 Dec 2026 06:05:54 +0100", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Feb 06 2026", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Sux, 06 Dec 2026 06:05 GMT", 1, 0, 0, 0, 0, 0, 0, 0},
      {"06 Dex 2026 06:05 GMT", 1, 0, 0, 0, 0, 0, 0, 0},
      {"06 Dec 202 06:05 GMT", 1, 0, 0, 0, 0, 0, 0, 0},
      {"", 1, 0, 0, 0, 0, 0, 0, 0},
      {"S", 1, 0, 0, 0, 0, 0, 0, 0},
      {"Su", 1, 0, 0, 0, 0, 0, 0, 0},
      // Without a month name the month stays January.
      {"6 2026 06:05 GMT", 0, 2026, 0, 6, 6, 5, 0, 0},
      // Fields are stored as read; only the conversion to seconds judges them.
      {"99 Dec 2026 06:75 GMT", 0, 2026, 11, 99, 6, 75, 0, 0},
      // Two-digit (and one-digit) years: 00-49 are this century, 50-99 the last.
      {"6 Dec 26 06:05 GMT", 0, 2026, 11, 6, 6, 5, 0, 0},
      {"6 Dec 49 06:05 GMT", 0, 2049, 11, 6, 6, 5, 0, 0},
      {"6 Dec 50 06:05 GMT", 0, 1950, 11, 6, 6, 5, 0, 0},
      {"6 Dec 99 06:05 GMT", 0, 1999, 11, 6, 6, 5, 0, 0},
      {"6 Dec 00 06:05 GMT", 0, 2000, 11, 6, 6, 5, 0, 0},
      {"6 Dec 5 06:05 GMT", 0, 2005, 11, 6, 6, 5, 0, 0},
  };
  for (const auto& r : rows) {
    Parsed p = parse(r.text);
    EXPECT_EQ(p.result, r.result) << r.text;
    // A handle comes back with result 0 and with no other, so callers have nothing to free after 1
    // or 2.
    EXPECT_EQ(p.has_zone, r.result == 0) << r.text;
    // Without a date there are no fields to compare. A wrong result also stops here, so that one
    // bad row does not report each field as well.
    if (r.result == 1 || p.result != r.result) continue;
    const QmdateRecord& d = p.date;
    EXPECT_EQ(d.year, r.year) << r.text;
    EXPECT_EQ(d.month, r.month) << r.text;
    EXPECT_EQ(d.day, r.day) << r.text;
    EXPECT_EQ(d.hour, r.hour) << r.text;
    EXPECT_EQ(d.minute, r.minute) << r.text;
    EXPECT_EQ(d.second, r.second) << r.text;
    EXPECT_EQ(d.spare, 0) << r.text;
    if (r.result == 0) {
      EXPECT_EQ(p.offset, r.offset) << r.text;
    }
  }
}

TEST(DateParse, WeekdayIsFilledAndZoneCleared) {
  // The text names no weekday, so it has to be worked out from the date: 6 December 2026 is a
  // Sunday, which is 0.
  Parsed p = parse("06 Dec 2026 06:05:54 GMT");
  EXPECT_EQ(p.date.weekday, 0);
  // A failed parse still clears a stale handle and the record.
  QmdateRecord d = sample();
  // Set so that the check below can tell a cleared record from an untouched one.
  d.spare = 9;
  QmdateZone zone = reinterpret_cast<QmdateZone>(0x1);
  EXPECT_EQ(CxeParseRfc822Date("nonsense", &d, &zone), CXE_DATE_NO_DATE);
  EXPECT_EQ(zone, nullptr);
  EXPECT_EQ(d.spare, 0);
  EXPECT_EQ(d.year, 0);
  // A null text is refused like an unreadable one, not dereferenced.
  EXPECT_EQ(CxeParseRfc822Date(nullptr, &d, &zone), CXE_DATE_NO_DATE);
}

// Parse, then format back: the header date survives the round trip through
// GMT seconds in its own zone.
TEST(DateParse, RoundTripThroughSeconds) {
  const char* text = "Sun, 06 Dec 2026 06:05:54 -0530";
  QmdateRecord d{};
  QmdateZone zone = nullptr;
  ASSERT_EQ(CxeParseRfc822Date(text, &d, &zone), CXE_DATE_ZONED);
  uint32_t secs = 0;
  // Turns local time into GMT: 06:05:54 at -0530 is 11:35:54 GMT, or 1796556954. Formatting in the
  // same zone adds the offset back.
  ASSERT_EQ(QmdateDate2Secs(&d, &secs, zone), QM_OK);
  char out[64];
  CxeFormatDateSecs("%6, 1 %3 4 %7:9:# |", secs, out, sizeof out, nullptr, zone);
  // Freed after the last use: both the conversion and the formatter need the zone.
  _QmmemFree(&zone);
  EXPECT_STREQ(out, text);
}

// The common header forms, held against python3's email.utils.parsedate_tz.
const char* const PY_ORACLE = R"PY(
import sys
from email.utils import parsedate_tz
for line in open(sys.argv[1], encoding="ascii"):
    t = parsedate_tz(line.rstrip("\n"))
    if t is None or t[9] is None:
        print("none")
    else:
        print(" ".join(str(v) for v in (t[0], t[1], t[2], t[3], t[4], t[5], t[9])))
)PY";

// Writes 400 generated dates and two fixed ones to a file, lets python3 parse them, and compares
// its output line by line with this parser. The texts keep to forms that both sides should read
// alike; the odd ones are in the table above.
TEST(DateParse, AgreesWithPythonOnCommonForms) {
  const char* zones[] = {"+0100", "-0530", "+0000", "-1200", "+1345", "GMT", "UT", "EST",
                         "EDT",   "CST",   "CDT",   "MST",   "MDT",   "PST", "PDT"};
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::vector<std::string> texts;
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  unsigned seed = 12345;
  auto next = [&](unsigned mod) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so they are shifted out before
    // the modulo.
    return (seed >> 8) % mod;
  };
  for (int i = 0; i < 400; ++i) {
    QmdateRecord d{};
    // Years run from 1970 to 2099, inside the range of the unsigned 32-bit seconds. Days stop at
    // 28 below, so the day exists whatever the month.
    d.year = static_cast<uint16_t>(1970 + next(130));
    d.month = static_cast<uint8_t>(next(12));
    d.day = static_cast<uint8_t>(1 + next(28));
    d.hour = static_cast<uint8_t>(next(24));
    d.minute = static_cast<uint8_t>(next(60));
    d.second = static_cast<uint8_t>(next(60));
    // Worked out from the date, not drawn at random, because the parser refuses a weekday that
    // does not match.
    uint8_t wd = QmdWeekDay(&d);
    char buf[80];
    std::string zone = zones[next(sizeof zones / sizeof *zones)];
    // The three draws happen from left to right, so the sequence stays repeatable. Reordering them
    // would change the texts that follow.
    bool with_weekday = next(2), with_seconds = next(2), pad_day = next(2);
    std::snprintf(buf, sizeof buf, "%s%s%s%d %s %d %02d:%02d", with_weekday ? weekdays[wd] : "",
                  with_weekday ? ", " : "", pad_day && d.day < 10 ? "0" : "", d.day, months[d.month], d.year,
                  d.hour, d.minute);
    // Copies the buffer before the seconds are printed into it.
    std::string text = buf;
    if (with_seconds) {
      std::snprintf(buf, sizeof buf, ":%02d", d.second);
      text += buf;
    }
    texts.push_back(text + " " + zone);
  }
  // The two ends of the unsigned 32-bit seconds: 0 and 4294967295.
  texts.push_back("Thu, 01 Jan 1970 00:00:00 +0000");
  texts.push_back("Sun, 07 Feb 2106 06:28:15 GMT");

  // Must be a writable array, since mkdtemp puts the real name in place of the X characters.
  char dir_template[] = "/tmp/datetext_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  {
    // The unnamed stream closes at the end of this statement and the list at the end of the block,
    // so both files are complete before python3 opens them.
    std::ofstream(dir + "/oracle.py") << PY_ORACLE;
    std::ofstream list(dir + "/dates.txt");
    for (const auto& t : texts) list << t << "\n";
  }
  std::string cmd = "python3 " + dir + "/oracle.py " + dir + "/dates.txt";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  // The exit status is nonzero if python3 is missing or the script fails, so a broken oracle is
  // not taken for a disagreement between the parsers.
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::remove((dir + "/oracle.py").c_str());
  std::remove((dir + "/dates.txt").c_str());
  // rmdir works on an empty directory alone, so the two files are removed first.
  rmdir(dir.c_str());

  std::istringstream lines(output);
  std::string want;
  size_t i = 0;
  for (; std::getline(lines, want); ++i) {
    ASSERT_LT(i, texts.size());
    Parsed p = parse(texts[i].c_str());
    std::ostringstream got_line;
    // A date without a usable zone counts as "none" too, as it does in the script, which needs the
    // offset as well.
    if (p.result != CXE_DATE_ZONED) {
      got_line << "none";
    } else {
      // The record counts months from 0 and Python from 1. The casts are needed because a stream
      // prints 8-bit fields as characters.
      got_line << p.date.year << " " << p.date.month + 1 << " " << int(p.date.day) << " " << int(p.date.hour)
               << " " << int(p.date.minute) << " " << int(p.date.second) << " " << p.offset;
    }
    EXPECT_EQ(got_line.str(), want) << texts[i];
  }
  // Catches output that ends early: the loop compares just the lines that did arrive.
  EXPECT_EQ(i, texts.size());
}

}  // namespace
