// Host text into the multi-byte Internet charsets: ISO-2022 (Japanese,
// Korean, Chinese) with its escape and shift sequences, EUC, and native
// double-byte text into ISO-2022; the stages that carry them.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_table.h"

struct CxeCharMap;
struct CxeStage;

// Classes used as output modes beyond those of HostCharClass: the single
// shifts, which do not change the mode.
enum : uint16_t {
  OUT_CLASS_CNS2 = 4096,
  OUT_CLASS_CNS3 = 8192,
};

// Prepares a state for output in `charset` (language and shift sequences).
void CharsetOutInit(CharsetState* state, CharsetId charset, const CxeCharMap* map, CharsetId substitute);

// Writes what enters the class when it differs from the current mode.
// *room in: bytes free, out: bytes written. 1 (nothing written) when the
// sequence does not fit, else 0.
int Iso2022SwitchMode(CharsetState* state, unsigned char* out, uint16_t* room, uint16_t host_class);
// The SO designation of a language (6 GB2312, 7 CNS plane 1, 27 KSC); the
// SS2 designation of CNS plane 2; the SS3 designation of the pending plane.
int Iso2022Designate(CharsetState* state, unsigned char* out, uint16_t* room, int32_t language);
int Iso2022DesignateSs2(CharsetState* state, unsigned char* out, uint16_t* room);
int Iso2022DesignateSs3(CharsetState* state, unsigned char* out, uint16_t* room);
// Back to ASCII (the shift-out sequence) unless already there.
int Iso2022Reset(CharsetState* state, unsigned char* out, uint16_t* room);

// The writers. *count in: host (or native) bytes, out: consumed; *room in:
// output size (one byte kept for the closing NUL, which is written), out:
// produced. They stop at a NUL, before a unit not whole in the input, and
// before a unit that does not fit with its sequences. A character without
// a counterpart is '*'. 0, or the character map's result.
QmRc HostToIso2022(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                   uint16_t* room);
QmRc HostToEuc(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
               uint16_t* room);
QmRc NativeToIso2022(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                     uint16_t* room, bool input_ended = false);
QmRc NativeToEuc(CharsetState* state, const unsigned char* text, uint16_t* count, unsigned char* out,
                 uint16_t* room, bool input_ended = false);

// Host 16-bit text (`units` units, or 0xFFFF for all) into ISO-2022, ending
// in ASCII: 0, or 0x8101 when the work copy cannot be had.
[[nodiscard]] QmRc HostWToIso2022(CharsetState* state, const uint16_t* text, uint16_t units, unsigned char* out,
                                  uint16_t* room);

// Handler data of the three stages; the state is prepared at the first call.
struct CharsetOutStageData {
  int32_t outputCharset;
  CharsetState state;
  const CxeCharMap* charMap;
  int32_t substitute;
};

// ISO-2022-KR output starts with its designation once; at the end of the
// input the text returns to ASCII.
QmRc HostToIso2022Stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                        CxeStage* stage);
// Native double-byte text of the process language into ISO-2022.
QmRc NativeToIso2022Stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                          CxeStage* stage);
QmRc HostToEucStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                    CxeStage* stage);
