// Placeholder bodies: each is replaced when its behaviour is built.
#include "engine/dbcs.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

int CxeDbcsIsTrail(unsigned char byte, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsIsTrail", 0);
}

int CxeDbcsIsDouble(uint16_t value, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsIsDouble", 0);
}

int CxeDbcsIsKana(unsigned char byte) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsIsKana", 0);
}

const char* CxeDbcsNextChar(const char* text, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsNextChar", nullptr);
}

const char* CxeDbcsPrevChar(const char* start, const char* position, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsPrevChar", nullptr);
}

const char* CxeDbcsStrChr(const char* text, uint16_t character, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsStrChr", nullptr);
}

const char* CxeDbcsStrRChr(const char* text, uint16_t character, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsStrRChr", nullptr);
}

const char* CxeDbcsStrStr(const char* text, const char* sub, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsStrStr", nullptr);
}

uint32_t CxeDbcsStrLen(const char* text, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsStrLen", 0);
}

uint16_t CxeDbcsNativeToHost(uint16_t native, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsNativeToHost", 0);
}

uint16_t CxeDbcsHostToNative(uint16_t host, int32_t type) {
  CXE_PLACEHOLDER_ANSWER("CxeDbcsHostToNative", 0);
}
