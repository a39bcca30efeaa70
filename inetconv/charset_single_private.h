// The generated tables behind the single-byte conversions.
#pragma once
#include <cstdint>

// Found by using the character as the index. The byte counts only for charsets whose bit is in
// mask; elsewhere the writer puts '*'.
struct SbOutMasked {
  uint8_t byte;
  uint16_t mask;  // bit per CharsetId (see sb_mask_of)
};

struct SbOutListed {
  uint8_t character;
  uint8_t byte;
  uint16_t mask;
  uint8_t koi8r;  // its KOI8-R byte, 0 = none
};

struct SbOutPair {
  uint8_t character;
  uint8_t byte;
};

extern const uint16_t sb_in_iso8859_1[96];
extern const uint16_t sb_in_iso8859_2[96];
extern const uint16_t sb_in_iso8859_3[96];
extern const uint16_t sb_in_iso8859_4[96];
extern const uint16_t sb_in_iso8859_5[96];
extern const uint16_t sb_in_iso8859_7[96];
extern const uint16_t sb_in_iso8859_9[96];
extern const uint16_t sb_in_koi8_r[128];
extern const uint16_t sb_in_cp1251[128];
// Indexed by byte - 0xC1 for bytes 0xC2-0xF2, so look-ups use entries 1 to 49.
extern const uint16_t sb_in_iso8859_6[50];
// Two ranges end to end: 0xA0-0xBE at 0-30, then 0xDF-0xFA at 31-58.
extern const uint16_t sb_in_iso8859_8[59];

extern const SbOutMasked sb_out_set1[242];
extern const SbOutListed sb_out_set4[24];
extern const SbOutListed sb_out_set6[6];
extern const uint8_t sb_out_set8[70];
extern const uint8_t sb_out_set9[27];
// Row 0 is ISO-8859-5 and row 1 KOI8-R; a 0 entry is written as '*'.
extern const uint8_t sb_out_set10[2][136];
extern const SbOutPair sb_out_set13[48];
