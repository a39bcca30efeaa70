// Double-byte text of the native code pages of languages 6, 7, 26 and 27:
// lead and trail tests, character stepping and searches, and the mapping of
// two-byte characters to host codes. Other languages have no lead bytes.
#pragma once
#include <cstdint>

int CxeDbcsIsLead(unsigned char byte, int32_t type);
int CxeDbcsIsTrail(unsigned char byte, int32_t type);
// Low byte a lead, high byte a trail.
int CxeDbcsIsDouble(uint16_t value, int32_t type);
int CxeDbcsIsKana(unsigned char byte);
const char* CxeDbcsNextChar(const char* text, int32_t type);
const char* CxeDbcsPrevChar(const char* start, const char* position, int32_t type);
const char* CxeDbcsStrChr(const char* text, uint16_t character, int32_t type);
const char* CxeDbcsStrRChr(const char* text, uint16_t character, int32_t type);
const char* CxeDbcsStrStr(const char* text, const char* sub, int32_t type);
uint32_t CxeDbcsStrLen(const char* text, int32_t type);
uint16_t CxeDbcsNativeToHost(uint16_t native, int32_t type);
uint16_t CxeDbcsHostToNative(uint16_t host, int32_t type);
