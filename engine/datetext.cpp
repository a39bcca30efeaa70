// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/datetext.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

uint16_t CxeFormatDateSecs(const char* pattern, uint32_t seconds, char* out, uint16_t room, const CxeDateWords* words, void* zone) {
  CXE_PLACEHOLDER_ANSWER("CxeFormatDateSecs", 0);
}

uint16_t CxeFormatDate(const char* pattern, const QmdateRecord* date, char* out, uint16_t room, const CxeDateWords* words, void* zone) {
  CXE_PLACEHOLDER_ANSWER("CxeFormatDate", 0);
}

int CxeParseRfc822Date(const char* text, QmdateRecord* date_r, void** zone_r) {
  CXE_PLACEHOLDER_ANSWER("CxeParseRfc822Date", 0);
}

const CxeDateWords CxeEnglishDateWords = {{
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
    "November", "December", "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "am", "pm", "n", "m", "a", "p",
}};
