// RFC 1522 encoded words in header text ("=?" charset "?" B or Q "?" text
// "?="): received header values into host text, with the character-set state
// carried from one piece of a header value to the next; and outbound header
// text in the message's charset into words, folded within 76 columns.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cxenv1a/codes.h"
#include "inetconv/charset_multi.h"
#include "inetconv/charset_table.h"

struct CxeCharMap;
struct CxeStage;

// The characters between "=?" and "?=" of one word: charset name, letter and
// encoded text with their two "?".
inline constexpr uint16_t HEADER_WORD_MAX = 88;
// Decoded bytes of one word at most.
inline constexpr uint16_t HEADER_WORD_DECODED_MAX = 180;

// Kept by the caller across the pieces of one header value.
struct WordDecodeState {
  uint16_t afterWord;  // the previous piece ended right after an encoded word
  uint16_t init;       // set by the caller: the next call prepares `charset`
  CharsetId iso88591Substitute;
  CharsetId defaultCharset;  // for 8-bit double-byte text outside words
  const CxeCharMap* charMap;
  CharsetState charset;  // its current charset: that of the last word seen
};

// One piece of a header value into NUL-ended host 8-bit text. *length in:
// the piece's bytes, out: consumed; *room in: output size (one byte kept for
// the NUL), out: produced. When the room runs short the call ends with the
// rest left in *length and answers 0; call again with the rest. Errors:
// 0x6144 for a word with bad base64 text, 0x8101 without memory.
[[nodiscard]] QmRc DecodeHeaderText(WordDecodeState* ws, const unsigned char* text, uint16_t* length,
                                    unsigned char* out, uint16_t* room);
// As DecodeHeaderText into host 16-bit text (*room in bytes, the 0 unit
// included; out: bytes produced without it).
[[nodiscard]] QmRc DecodeHeaderTextW(WordDecodeState* ws, const unsigned char* text, uint16_t* length,
                                     uint16_t* out, uint16_t* room);
// DecodeHeaderText as a stage; data: a WordDecodeState.
[[nodiscard]] QmRc HeaderWordDecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                         uint16_t* room, CxeStage* stage);
// Text of the state's current charset into host text (counts as above).
QmRc DecodeWordText(CharsetState* state, const unsigned char* text, uint16_t* length, unsigned char* out,
                    uint16_t* room);
// The encoded text of one word (letter B or Q, either case) into its bytes:
// 0, 0x6144 for bad base64, 0x587C when the result does not fit the room.
[[nodiscard]] QmRc DecodeWordPayload(char letter, const unsigned char* text, uint16_t length, unsigned char* out,
                                     uint16_t* room);

// ---- outbound ----

// The handler data of HeaderWordEncodeStage; the caller fills charset,
// forceB, sevenBitPercentage and column (the column after the field name).
struct WordEncodeState {
  int32_t charset;  // CharsetId of the text
  int32_t mode;     // set at the first call: 2 B-words, 1 Q-words, 0 none
  int32_t forceB;
  uint16_t sevenBitPercentage;
  uint16_t doubleByteState;  // 1: the text is in its single-byte mode
  unsigned char shiftOut[4];
  uint16_t shiftOutLength;
  unsigned char shiftIn[4];
  uint16_t shiftInLength;
  uint16_t column;
  uint16_t stageState;
  char prefix[40];  // "=?" name "?" letter "?"
  uint16_t prefixLength;
};

// One header field, ended by CR LF, into encoded words (B below 90 % 7-bit
// or when forced, Q below 100 %, else copied), folded with CR LF TAB; the
// field ends at its first CR. Output NUL-ended. 1 at the first call when the
// charset has no MIME name; CXE_STAGE_OVERFLOW when the field's words exceed
// the whole output buffer.
[[nodiscard]] QmRc HeaderWordEncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                         uint16_t* room, CxeStage* stage);
// One header field's text (no line end) through HeaderWordEncodeStage in a
// single call, with the state the caller filled; the CR LF the stage ends
// with is taken off. The text as given when the stage refuses the charset.
std::string header_words_encode(WordEncodeState* ws, std::string_view text);
// The word writers over one field's text (up to its CR), appending to out.
void EncodeWordsB(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out);
void EncodeWordsIso2022(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out);
void EncodeWordsEuc(WordEncodeState* ws, const unsigned char* text, size_t n, std::string& out);
void EncodeWordsQ(WordEncodeState* ws, const unsigned char* text, size_t n, bool input_ended, std::string& out);
