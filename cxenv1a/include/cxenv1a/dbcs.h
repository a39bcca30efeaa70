// Double-byte core: the lead/trail ranges of the four double-byte code pages
// and the exact arithmetic between native double-byte codes and host codes.
// Both the stand-in's translation calls and the engine's double-byte text
// functions use these, so the two can never disagree.
#pragma once
#include <cstdint>

// Double-byte types are the language numbers of the double-byte languages.
inline constexpr int CX_DBCS_SIMPLIFIED = 6;   // GB EUC form (+ leads 81-A0)
inline constexpr int CX_DBCS_TRADITIONAL = 7;  // Big5
inline constexpr int CX_DBCS_JAPANESE = 26;    // Shift JIS
inline constexpr int CX_DBCS_KOREAN = 27;      // KSC EUC form

// 1 when the byte is in the type's lead / trail range; 0 for other types.
int CxDbcsIsLead(uint8_t byte, int type);
int CxDbcsIsTrail(uint8_t byte, int type);
// Native code (lead << 8 | trail, or 0x00A1-0x00DF half-width katakana for
// type 26) -> host code; 0 when not valid for the type.
uint16_t CxDbcsNativeToHost(uint16_t native, int type);
// Host code -> native code of the type; 0 when it has none.
uint16_t CxDbcsHostToNative(uint16_t host, int type);
