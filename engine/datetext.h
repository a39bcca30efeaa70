// Date text: formats host date records and GMT seconds by date-code
// patterns (shutdown notices, accounting rows, Date: headers, IMAP internal
// dates), and parses the date-time of RFC 822 mail headers. The words are
// fixed English words held in the program, never texts of the strings file.
#pragma once
#include <cstdint>

#include "cxenv1a/qmdate.h"

// The engine reads and writes the host date record's fields directly.
using QmdateRecord = QmdDate;

// English month and weekday names, full and short, am/pm and their letters:
// 0-11 months, 12-18 weekdays, 19-30 short months, 31-37 short weekdays,
// 38/39 "am"/"pm", 40/41 "n"/"m" (unused), 42/43 "a"/"p".
struct CxeDateWords {
  const char* words[QMD_WORDS];
};
extern const CxeDateWords CxeEnglishDateWords;

// Writes the date by the pattern into out, which holds `size` bytes: at most
// size - 1 characters, then a NUL (size 0 writes nothing). Answers the
// characters written before the NUL. `words` null means the English words;
// `zone` (null = GMT) is read by the zone-offset code alone.
uint16_t CxeFormatDate(const char* pattern, const QmdateRecord* date, char* out, uint16_t size,
                       const CxeDateWords* words, QmdateZone zone);
// The GMT seconds as a date in the zone, then formatted as CxeFormatDate.
uint16_t CxeFormatDateSecs(const char* pattern, uint32_t seconds, char* out, uint16_t size,
                           const CxeDateWords* words, QmdateZone zone);

// Answers of CxeParseRfc822Date.
enum : int {
  CXE_DATE_ZONED = 0,    // date, time and zone read
  CXE_DATE_NO_DATE = 1,  // the text is no date
  CXE_DATE_UNZONED = 2,  // date and time to the minute, no zone recognised
};
// Longest zone token read ("+0100", "GMT").
constexpr int CXE_DATE_ZONE_TOKEN_MAX = 5;
// Reads "[Sun, ]6 Dec 2026 06:05[:54] [zone]" into *date_r as written (two-
// digit years 00-49 are 20xx, 50-99 19xx). CXE_DATE_ZONED: *zone_r is a new
// fixed-offset zone handle the caller frees with _QmmemFree; otherwise
// *zone_r is null. The record is zeroed first and no field is range-checked.
int CxeParseRfc822Date(const char* text, QmdateRecord* date_r, QmdateZone* zone_r);
