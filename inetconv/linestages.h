// Stages that shape text line by line on its way to the Internet and back:
// uuencoding, dot-stuffing for the DATA phase, line-end normalising, folding
// of address lists, word wrap of host text, and small filters. They keep the
// handler conventions written down in inetconv/b64qp.h. None of them fails:
// with too little room they produce less and leave the rest unconsumed.
#pragma once
#include <cstdint>

#include "engine/stages.h"

inline constexpr unsigned UU_NAME_MAX = 50;  // file name bytes with the NUL

// Handler data of UuencodeStage.
struct UuencodeHeader {
  uint16_t mode;           // file mode; its low 9 bits go on the begin line
  char name[UU_NAME_MAX];  // NUL-ended file name
  uint32_t dotStuff;       // nonzero: a line that begins with "." gets a second "."
  uint32_t phase;          // the stage's own: begin line, data, trailer written (UU_PHASE_DONE)
};
inline constexpr uint32_t UU_PHASE_DONE = 2;

// "begin MODE NAME", lines of 45 bytes (length character, groups of four
// characters, the grave accent for 0), then "`" and "end", all with CR LF;
// the trailer is written once, after the last data line. Produces nothing
// with 89 bytes of room or less.
[[nodiscard]] QmRc UuencodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// Doubles every "." at a line start: after an LF, and the first byte of the
// text, so no line can read as the end of the data. No handler data.
[[nodiscard]] QmRc DotStuffStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// CR LF, LF CR, a lone CR and a lone LF each become CR LF. No handler data.
[[nodiscard]] QmRc CrlfStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                             CxeStage* stage);

inline constexpr uint32_t FOLD_LIST_WIDTH = 70;  // a line is folded before it passes this column

// Handler data of FoldListStage; kept between calls.
struct FoldListState {
  uint32_t column;        // set by the caller where the list starts (after "To: ")
  uint32_t finalLineEnd;  // nonzero: CR LF after the last item
  unsigned char separator;
  uint32_t started;  // the stage's own: the first item is written (the caller sets 0)
};

// Items ended by the separator byte, written one blank apart, folded with
// CR LF TAB before an item that would pass column 70.
[[nodiscard]] QmRc FoldListStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// Word wrap of host 8-bit text. Handler data: a uint16_t wrap column (1 to
// 512; 0 or null copies). The last blank before a character past the column
// becomes the host hard line end (204); soft spaces and hyphens become
// blanks; multi-byte functions are kept whole. A line longer than the input
// buffer without a blank is handed on as it is.
[[nodiscard]] QmRc WrapStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                             CxeStage* stage);

// Drops CR and hands on one line (with its LF) a call; a line that fills the
// input buffer is handed on in pieces. No handler data.
[[nodiscard]] QmRc StripCrStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                CxeStage* stage);
// Drops NUL bytes.
[[nodiscard]] QmRc StripNulStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);
// Writes "?" for every byte 0x80 to 0xFF.
[[nodiscard]] QmRc SevenBitStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);
// The inverse of dot-stuffing: a line that begins ".." loses one "."; the
// line "." ends the text (nothing after it is handed on).
[[nodiscard]] QmRc DotUnstuffStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                   uint16_t* room, CxeStage* stage);
