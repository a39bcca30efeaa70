// Date text: the date-code formatter and the RFC 822 date-time parser.
#include "engine/datetext.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "cxenv1a/hosttext.h"

const CxeDateWords CxeEnglishDateWords = {{
    "January",  "February", "March",    "April",  "May",    "June",    "July",      "August",   "September",
    "October",  "November", "December", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
    "Saturday", "Jan",      "Feb",      "Mar",    "Apr",    "May",     "Jun",       "Jul",      "Aug",
    "Sep",      "Oct",      "Nov",      "Dec",    "Sun",    "Mon",     "Tue",       "Wed",      "Thu",
    "Fri",      "Sat",      "am",       "pm",     "n",      "m",       "a",         "p",
}};

namespace {

constexpr int DATETEXT_WORD_MONTH = 0;
constexpr int DATETEXT_WORD_WEEKDAY = 12;
constexpr int DATETEXT_WORD_MONTH_SHORT = 19;
constexpr int DATETEXT_WORD_WEEKDAY_SHORT = 31;
constexpr int DATETEXT_WORD_AM = 38;
constexpr int DATETEXT_WORD_PM = 39;
constexpr int DATETEXT_WORD_A = 42;
constexpr int DATETEXT_WORD_P = 43;
// A short name (P set) is at most this long.
constexpr int DATETEXT_SHORT_NAME_MAX = 3;
// "+hhmm"
constexpr int DATETEXT_ZONE_WIDTH = 5;

// Seconds from 1970-01-01 of the record read as GMT, on the proleptic
// Gregorian calendar, for any year the record can hold.
int64_t datetext_civil_seconds(const QmdateRecord& d) {
  int64_t y = d.year + d.month / 12;
  int64_t m = d.month % 12 + 1;
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
}

struct DateFormatter {
  const QmdateRecord* date;
  const CxeDateWords* words;
  QmdateZone zone;
  char* out;
  int left;  // room left for characters (the NUL has its own byte)
  int written;
  bool pad_zero;   // P
  bool pad_blank;  // D

  void put(char c) {
    assert(left > 0);
    out[written++] = c;
    --left;
  }

  void number(long value) {
    char digits[24];
    uint16_t n = QmstrWordToStr(static_cast<int32_t>(value), digits, 10, 0);
    int pad = value < 10 && (pad_zero || pad_blank) ? 1 : 0;
    // A value below 100 claims two characters and a larger one four; a
    // record year beyond 9999 must still fit the room it is written to.
    int need = value < 100 ? 2 : 4;
    if (n + pad > need) need = n + pad;
    if (left >= need) {
      if (pad) put(pad_zero ? '0' : ' ');
      for (uint16_t i = 0; i < n; ++i) put(digits[i]);
    }
    pad_zero = pad_blank = false;
  }

  void name(int entry) {
    const char* word = words->words[entry];
    if (!word) return;
    int max = pad_zero ? DATETEXT_SHORT_NAME_MAX : left;
    for (int i = 0; word[i] && i < max && left > 0; ++i) put(word[i]);
  }

  // Minutes east of GMT of the record's local time in the zone.
  long zone_minutes() const {
    uint32_t in_zone = 0, plain = 0;
    if (QmdateDate2Secs(date, &in_zone, zone) == QM_OK && QmdateDate2Secs(date, &plain, nullptr) == QM_OK)
      return (static_cast<int64_t>(plain) - static_cast<int64_t>(in_zone)) / 60;
    // Outside the seconds' range (a 1926 header date) the zone's offset is
    // still known: read it near that local time rather than print a wrong one.
    int64_t local = datetext_civil_seconds(*date);
    int32_t first = 0, offset = 0;
    if (QmdateZoneOffset(zone, local, &first) != QM_OK) return 0;
    if (QmdateZoneOffset(zone, local - first, &offset) != QM_OK) return 0;
    return offset / 60;
  }

  void zone_offset() {
    if (left >= DATETEXT_ZONE_WIDTH) {
      long minutes = zone_minutes();
      put(minutes < 0 ? '-' : '+');
      minutes = std::labs(minutes);
      long hours = minutes / 60 % 100;
      long rest = minutes % 60;
      put(static_cast<char>('0' + hours / 10));
      put(static_cast<char>('0' + hours % 10));
      put(static_cast<char>('0' + rest / 10));
      put(static_cast<char>('0' + rest % 10));
    }
    pad_zero = pad_blank = false;
  }

  void code(char c) {
    const QmdateRecord& d = *date;
    switch (c) {
      case '0':
        if (d.hour < 12)
          name(pad_zero ? DATETEXT_WORD_A : DATETEXT_WORD_AM);
        else
          name(pad_zero ? DATETEXT_WORD_P : DATETEXT_WORD_PM);
        break;
      case '1':
        number(d.day);
        break;
      case '2':
        number(d.month + 1);
        break;
      case '3':
        if (d.month <= 11) name((pad_zero ? DATETEXT_WORD_MONTH_SHORT : DATETEXT_WORD_MONTH) + d.month);
        break;
      case '4':
        number(d.year);
        break;
      case '5':
        number(d.year % 100);
        break;
      case '6':
        if (d.weekday <= 6) name((pad_zero ? DATETEXT_WORD_WEEKDAY_SHORT : DATETEXT_WORD_WEEKDAY) + d.weekday);
        break;
      case '7':
        number(d.hour);
        break;
      case '8':
        number(d.hour == 0 ? 12 : d.hour > 12 ? d.hour - 12 : d.hour);
        break;
      case '9':
        pad_zero = true;
        number(d.minute);
        break;
      case '#':
        pad_zero = true;
        number(d.second);
        break;
      case '|':
        zone_offset();
        break;
      default:
        put(c);
        break;
    }
  }
};

// The flag digits: "%4" and "$4" are literal, so the year code stays reachable.
bool datetext_flag_digit(char c) { return c >= '0' && c <= '9' && c != '4'; }

}  // namespace

uint16_t CxeFormatDate(const char* pattern, const QmdateRecord* date, char* out, uint16_t size,
                       const CxeDateWords* words, QmdateZone zone) {
  if (!out || size == 0) return 0;
  DateFormatter f{date, words ? words : &CxeEnglishDateWords, zone, out, size - 1, 0, false, false};
  const char* p = pattern ? pattern : "";
  while (*p && f.left > 0) {
    char c = *p++;
    if ((c == '%' || c == '$') && datetext_flag_digit(*p)) {
      (c == '%' ? f.pad_zero : f.pad_blank) = true;
      c = *p++;
    } else if (c == '%' || c == '$') {
      f.put(c);
      continue;
    }
    f.code(c);
  }
  out[f.written] = '\0';
  return static_cast<uint16_t>(f.written);
}

uint16_t CxeFormatDateSecs(const char* pattern, uint32_t seconds, char* out, uint16_t size,
                           const CxeDateWords* words, QmdateZone zone) {
  QmdateRecord date{};
  if (QmdateSecs2Date(seconds, &date, zone) != QM_OK) {
    // A handle that is no zone: the GMT date with a +0000 offset is true,
    // where an unfilled record would print a date that never was.
    zone = nullptr;
    (void)QmdateSecs2Date(seconds, &date, nullptr);  // cannot fail without a zone
  }
  return CxeFormatDate(pattern, &date, out, size, words, zone);
}

namespace {

constexpr const char* DATETEXT_WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* DATETEXT_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
struct DatetextZoneName {
  const char* name;
  int32_t offset;
};
constexpr DatetextZoneName DATETEXT_ZONES[10] = {
    {"UT", 0},       {"GMT", 0},      {"EST", -18000}, {"EDT", -14400}, {"CST", -21600},
    {"CDT", -18000}, {"MST", -25200}, {"MDT", -21600}, {"PST", -28800}, {"PDT", -25200},
};

bool datetext_digit(char c) { return c >= '0' && c <= '9'; }

// The military letters: A-I, K-M ahead of GMT, N-Y behind, Z at GMT; J none.
bool datetext_military(const char* token, int32_t* offset_r) {
  char c = token[0];
  if (c == '\0' || token[1] != '\0') return false;
  if (c >= 'A' && c <= 'I')
    *offset_r = (c - 'A' + 1) * 3600;
  else if (c >= 'K' && c <= 'M')
    *offset_r = (c - 'K' + 10) * 3600;
  else if (c >= 'N' && c <= 'Y')
    *offset_r = -(c - 'N' + 1) * 3600;
  else if (c == 'Z')
    *offset_r = 0;
  else
    return false;
  return true;
}

// The zone token: a named zone, a military letter or "+hhmm" / "-hhmm".
bool datetext_zone_offset(const char* token, int32_t* offset_r) {
  for (const auto& z : DATETEXT_ZONES) {
    if (std::strcmp(token, z.name) == 0) {
      *offset_r = z.offset;
      return true;
    }
  }
  if (datetext_military(token, offset_r)) return true;
  if (token[0] != '+' && token[0] != '-') return false;
  for (int i = 1; i <= 4; ++i)
    if (!datetext_digit(token[i])) return false;
  int32_t secs =
      ((token[1] - '0') * 10 + (token[2] - '0')) * 3600 + ((token[3] - '0') * 10 + (token[4] - '0')) * 60;
  *offset_r = token[0] == '-' ? -secs : secs;
  return true;
}

struct DateParser {
  const char* p;

  void skip() {
    if (*p) ++p;
  }
  // The next three characters (fewer at the end), matched against the table.
  int take_word(const char* const* table, int count) {
    char word[4] = {};
    for (int i = 0; i < 3 && *p; ++i) word[i] = *p++;
    for (int i = 0; i < count; ++i)
      if (std::strcmp(word, table[i]) == 0) return i;
    return -1;
  }
  // One or two digits; the caller has seen the first.
  int take_number() {
    int v = *p++ - '0';
    if (datetext_digit(*p)) v = v * 10 + (*p++ - '0');
    return v;
  }
};

enum class DatetextState { Weekday, Day, Month, Numbers, Zone };

}  // namespace

int CxeParseRfc822Date(const char* text, QmdateRecord* date_r, QmdateZone* zone_r) {
  assert(date_r && zone_r);
  *zone_r = nullptr;
  *date_r = QmdateRecord{};
  if (!text) return CXE_DATE_NO_DATE;
  QmdateRecord& d = *date_r;
  DateParser in{text};
  int result = CXE_DATE_NO_DATE;
  int named_weekday = -1;
  int value_index = 0;  // year, hour, minute, second
  int32_t offset = 0;
  DatetextState state = DatetextState::Weekday;
  bool zone_ended = false;
  while (result != CXE_DATE_ZONED && *in.p && !zone_ended) {
    switch (state) {
      case DatetextState::Weekday:
        if (*in.p >= 'F' && *in.p <= 'W') {
          named_weekday = in.take_word(DATETEXT_WEEKDAYS, 7);
          if (named_weekday < 0) return CXE_DATE_NO_DATE;
          in.skip();  // normally ", "
          in.skip();
        }
        state = DatetextState::Day;
        break;
      case DatetextState::Day:
        if (!datetext_digit(*in.p)) return CXE_DATE_NO_DATE;
        d.day = static_cast<uint8_t>(in.take_number());
        in.skip();
        state = DatetextState::Month;
        break;
      case DatetextState::Month:
        if (*in.p >= 'A' && *in.p <= 'S') {
          int month = in.take_word(DATETEXT_MONTHS, 12);
          if (month < 0) return CXE_DATE_NO_DATE;
          d.month = static_cast<uint8_t>(month);
          in.skip();
        }
        state = DatetextState::Numbers;
        break;
      case DatetextState::Numbers: {
        if (!datetext_digit(*in.p)) {
          if (value_index < 3) return CXE_DATE_NO_DATE;  // no minute yet
          state = DatetextState::Zone;
          break;
        }
        int v = in.take_number();
        switch (value_index) {
          case 0:
            if (datetext_digit(*in.p)) {
              if (!datetext_digit(in.p[1])) return CXE_DATE_NO_DATE;
              d.year = static_cast<uint16_t>(v * 100 + (in.p[0] - '0') * 10 + (in.p[1] - '0'));
              in.p += 2;
            } else {
              // Short years as mail readers agree (RFC 5322): 00-49 this century.
              d.year = static_cast<uint16_t>(v < 50 ? 2000 + v : 1900 + v);
            }
            break;
          case 1:
            d.hour = static_cast<uint8_t>(v);
            break;
          case 2:
            d.minute = static_cast<uint8_t>(v);
            result = CXE_DATE_UNZONED;
            break;
          default:
            d.second = static_cast<uint8_t>(v);
            state = DatetextState::Zone;
            break;
        }
        ++value_index;
        in.skip();  // the ":" or blank behind the value
        break;
      }
      case DatetextState::Zone: {
        char token[CXE_DATE_ZONE_TOKEN_MAX + 1] = {};
        for (int i = 0; i<CXE_DATE_ZONE_TOKEN_MAX&& static_cast<unsigned char>(*in.p)> 32; ++i) token[i] = *in.p++;
        zone_ended = true;
        if (datetext_zone_offset(token, &offset)) result = CXE_DATE_ZONED;
        break;
      }
      default:
        return CXE_DATE_NO_DATE;
    }
  }
  uint8_t weekday = QmdWeekDay(&d);  // also stored in the record
  if (named_weekday >= 0 && named_weekday != weekday) result = CXE_DATE_NO_DATE;
  if (result == CXE_DATE_ZONED && QmdateCreateTZ(0, 0, 0, 0, 0, 0, 0, offset, 0, zone_r) != QM_OK) {
    *zone_r = nullptr;
    result = CXE_DATE_NO_DATE;
  }
  return result;
}
