// Date text: formats host date records and GMT seconds by date-code
// patterns, and parses RFC 822 dates.
#pragma once
#include <cstdint>

// The host date record (dates family of the host library).
struct QmdateRecord;

// English month and weekday names, full and short, am/pm and their letters.
struct CxeDateWords {
  const char* words[44];
};
extern const CxeDateWords CxeEnglishDateWords;

// Characters written (at most room, then a NUL: out holds room + 1 bytes).
uint16_t CxeFormatDateSecs(const char* pattern, uint32_t seconds, char* out, uint16_t room,
                           const CxeDateWords* words, void* zone);
uint16_t CxeFormatDate(const char* pattern, const QmdateRecord* date, char* out, uint16_t room,
                       const CxeDateWords* words, void* zone);
// 0 date, time and zone (*zone_r a new zone handle the caller frees); 2 no
// zone recognised; 1 no date.
int CxeParseRfc822Date(const char* text, QmdateRecord* date_r, void** zone_r);
