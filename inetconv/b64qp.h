// The content-transfer codecs as stage handlers: base64 and quoted-printable,
// each way. Every body, attachment and header word of the Internet side goes
// through one of these on an engine stage pipeline (engine/stages.h).
//
// Conventions every handler of the Internet side keeps (these, the line
// stages and the stream ends):
//  - Forms: a transform gets (src, &available, dst, &room, stage); on return
//    `available` holds the input bytes it did NOT consume and `room` the bytes
//    it produced. A source gets (null, null, dst, &room, stage), a sink
//    (src, &count, null, null, stage) and sets count to the bytes it left.
//    0 lets the pump go on; any other result stops it and is passed up.
//  - States: 1 first call, 2 running, 3 no more input will come (finish what
//    was held back), 4 drained, 5 closed (a last call with zero lengths). A
//    handler may set 2 to be called once more, or 4 when it has nothing left.
//  - Hold-back: while the state is not 3 a transform leaves unconsumed any
//    tail it cannot finish yet (a partial group, a partial line, a possible
//    line end); the pump offers it again with more input behind it. In state
//    3 it finishes everything, given room.
//  - The quoted-printable encoder and the line stages look at no more than
//    min(available, room) input bytes in one call; a tail is "at the end of
//    the input" only when that window reaches the end of the input in state 3.
//    A tail that can never grow (the input ended, or it fills the stage's
//    whole buffer) is handed on rather than held for ever.
#pragma once
#include <cstdint>

#include "engine/stages.h"

// Base64 (RFC 2045 alphabet, "=" padding). Handler data: a uint16_t, nonzero
// for CR LF after every line of 76 characters, 0 for one unbroken run (header
// words); null counts as 0. Lines take 57 input bytes; a line is written
// only when its characters and line end fit the room. Never fails.
[[nodiscard]] QmRc Base64EncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                     uint16_t* room, CxeStage* stage);

// Base64 decoding; no handler data. White space (TAB, LF, FF, CR, blank) is
// skipped anywhere; "=" ends a group of two or three values and is ignored at
// a group start. An invalid byte (0x80-0xFF included), "=" after one value,
// or an incomplete group when the input ends answers
// CX_ATTACHMENT_CONVERT_ERROR (0x6144); what was decoded before it has been
// handed on by then (the error comes on the call that would produce nothing).
[[nodiscard]] QmRc Base64DecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                     uint16_t* room, CxeStage* stage);

// Handler data of QpEncodeStage (null: both 0).
struct QpEncodeWords {
  uint32_t encodeSpecials;  // nonzero: ! " # $ ' @ [ \ ] ^ { | } ~ are encoded
  uint32_t finalLineEnd;    // nonzero: a last line without line end gets CR LF
};

// Quoted-printable encoding: CR LF stays the line end, a lone CR or LF is
// encoded, "=" and bytes outside 33..126 are encoded, a blank or TAB before a
// line end (or at the end of the text) is encoded, lines are broken with a
// soft "=" CR LF after at most 75 characters, preferably right after a blank.
// Only whole lines leave a call until the input ends. Never fails.
[[nodiscard]] QmRc QpEncodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);

// Quoted-printable decoding; no handler data. "=XX" (either case) gives the
// byte, "=" before optional blanks and CR LF joins the lines, blanks before a
// line end are dropped; anything else, a stray "=" included, is copied. It
// looks ahead past its room (a run of blanks longer than the room is still
// decided by what follows it) but never writes past it. Never fails.
[[nodiscard]] QmRc QpDecodeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                                 CxeStage* stage);
