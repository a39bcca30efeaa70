// Received text in the escape-switched ISO-2022 charsets, in EUC and in the
// native double-byte code pages into host text (or native double-byte text),
// the state such a conversion keeps from one piece to the next, the stages
// that carry them, and the code arithmetic between the Chinese, Japanese and
// Korean code forms that the outbound writers share.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/charset_table.h"

struct CxeCharMap;
struct CxeStage;

// Modes of a CharsetState.
enum : uint16_t {
  CS_MODE_ASCII = 1,
  CS_MODE_KATAKANA = 4,  // JIS X 0201 katakana
  CS_MODE_JIS = 256,     // JIS X 0208
  CS_MODE_KSC = 512,
  CS_MODE_GB_CNS = 1024,  // GB2312 or CNS plane 1
  CS_MODE_IR165 = 2048,
  CS_MODES_SINGLE = 0x007,
  CS_MODES_DOUBLE = 0xFF0,
};

// What SO selects.
enum : uint16_t {
  CS_SO_NONE = 0,
  CS_SO_KSC = 1,   // ESC $ ) C
  CS_SO_CNS1 = 2,  // ESC $ ) G
  CS_SO_GB = 4,    // ESC $ ) A
  CS_SO_IR165 = 8  // ESC $ ) E
};

// Host double-byte classes.
enum : uint16_t {
  HOST_CLASS_OTHER = 1,
  HOST_CLASS_KATAKANA = 4,
  HOST_CLASS_JAPANESE = 256,
  HOST_CLASS_KOREAN = 512,
  HOST_CLASS_CHINESE = 1024,
};

// The state of one multi-byte conversion, kept by the caller from one piece
// of text to the next. The outbound fields belong to the writers.
struct CharsetState {
  int32_t outputCharset;  // outbound only; 0 while decoding
  int32_t softBreaks;     // outbound only
  int32_t currentCharset;
  int32_t spare;
  int32_t language;  // host language of the double-byte text in use
  uint16_t soDesignation;
  uint16_t ss2Designation;  // 1: CNS plane 2 for SS2
  uint16_t ss3Plane;        // CNS plane 3-7 for SS3, 0 none
  uint16_t pendingSs3;      // outbound only
  uint16_t mode;
  unsigned char shiftOut[6];
  uint16_t shiftOutLength;
  unsigned char shiftIn[6];
  uint16_t shiftInLength;
  const CxeCharMap* charMap;
  int32_t substitute;          // CharsetId assumed for 8-bit double-byte text
  int32_t substituteLanguage;  // CharsetLanguage of the substitute
};

// Clears the state: ASCII mode, language 14, the map and the substitute.
void CharsetStateInit(CharsetState* state, const CxeCharMap* map, CharsetId substitute);

uint16_t HostCharClass(uint16_t host, int32_t output_charset);
bool IsTraditionalHostChar(uint16_t host);
bool IsJapaneseHostChar(uint16_t host);
// The native double-byte code (lead << 8 | trail) of an EUC or ISO-2022 pair
// in a host language: 6 and 27 with both high bits, 7 through CNS plane 1,
// 26 into Shift_JIS; other languages give the pair.
uint16_t EucToNative(unsigned char first, unsigned char second, int32_t language);
// Native code to the 7-bit ISO-2022 code of a class.
uint16_t NativeToIsoCode(uint16_t host_class, uint16_t native);
// BIG5 code of a CNS pair (high bits ignored) of a plane; 0 when none.
uint16_t CnsToBig5(uint16_t cns, int32_t plane);
// CNS pair of a BIG5 code and its plane (1, 2 or 3) in *plane_r; 0 when none.
uint16_t Big5ToCns(uint16_t big5, int32_t* plane_r);

// The converters. *count in: the bytes given, out: consumed; *room in: the
// output size (one byte of it kept for the closing NUL, which is written),
// out: produced. A unit that is not whole is left for the next call unless
// `input_ended`, when it is written as far as it goes (a lone ESC as a
// character, half a pair as '?'). 0.
QmRc Iso2022ToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                   uint16_t* room, bool input_ended = false);
QmRc EucToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
               uint16_t* room, bool input_ended = false);
QmRc NativeToHost(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                  uint16_t* room, bool input_ended = false);
// As Iso2022ToHost, writing native double-byte text of the designated sets.
QmRc Iso2022ToNative(CharsetState* state, const unsigned char* bytes, uint16_t* count, unsigned char* out,
                     uint16_t* room, bool input_ended = false);

// Whole text (length bytes) into host 16-bit text in `out` (room in bytes,
// the 0 unit included): 0, or 0x8101 when the work buffer cannot be had or
// the result does not fit.
[[nodiscard]] QmRc Iso2022ToHostW(CharsetState* state, const unsigned char* text, uint16_t length, uint16_t* out,
                                  uint16_t room);
// True when the text holds an 8-bit byte or a multi-byte ISO-2022 designation.
bool HasIso2022Escapes(const unsigned char* text, uint16_t length);

// Handler data of the four stages; the state is prepared at the first call.
struct CharsetStageData {
  CharsetState state;
  const CxeCharMap* charMap;
  int32_t substitute;
  int32_t current;  // CharsetId of the text
};

QmRc Iso2022ToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                        CxeStage* stage);
QmRc EucToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                    CxeStage* stage);
QmRc NativeToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage);
QmRc Iso2022ToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                          CxeStage* stage);
