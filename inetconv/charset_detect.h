// The choice of the outbound charset for host text (a first pass that
// counts what the text holds), and half-width katakana made full-width
// before ISO-2022-JP output, which cannot carry them.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/charset_table.h"

struct CxeStage;

// The handler data of CharsetDetectSink.
struct DetectState {
  int32_t result;        // the chosen CharsetId; 0 until the end
  int32_t katakanaFlag;  // set by the caller (MIME): host set 11 counts as Japanese
  int32_t doubleByteSeen;
  uint32_t characters;
  uint32_t sevenBit;
  uint16_t percentage;  // 7-bit share; 100 after the reset
  uint16_t misses[9];   // per ISO-8859-1 .. -9: the characters it cannot hold
  uint32_t japanese, korean, chinese, chineseExtended;
};

// Clears the counts (the katakana flag is kept).
void CharsetDetectReset(DetectState* ds);
// Counts host text; a NUL ends it. *count in: bytes, out: consumed (a
// function not whole in the input is left for the next call).
void CharsetDetectCount(DetectState* ds, const unsigned char* text, uint16_t* count);
// Decides once the counting is over: result and percentage.
void CharsetDetectDecide(DetectState* ds);
// The sink of the first pass; decides when its input has ended.
QmRc CharsetDetectSink(const unsigned char* src, uint16_t* count, unsigned char* dst, uint16_t* room,
                       CxeStage* stage);

// Host text with its half-width katakana full-width (a following voiced or
// semi-voiced mark joins). A katakana that is the last of the input waits
// unless `input_ended`. Counts as the converters'; one byte of the room for
// the NUL. 0.
QmRc HanToZenkakuText(const unsigned char* text, uint16_t* count, unsigned char* out, uint16_t* room,
                      bool input_ended);
// The same as a stage; no handler data.
QmRc HanToZenkakuStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage);
