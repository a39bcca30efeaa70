// Internet address forms of host users: the "#" escapes that carry host
// characters an Internet local part cannot hold, their decoding for received
// addresses, and the appenders that build an address text piece by piece.
//
// Escapes, character by character of host 16-bit text:
//   a character above 0xFF        "#" and four upper-case hexadecimal digits
//   any other, with the keep flag itself
//   blank                         "_"
//   # ( ) , / : = \ _             "#h#" "#l#" "#r#" "#m#" "#s#" "#c#" "#e#" "#b#" "#u#"
//   other printable below 0x80    itself
//   " ; < > @ [ ], controls, 0x80 and above
//                                 "#", three decimal digits, "#"
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

// Results of the appenders.
enum : int {
  ADDR_FORM_OK = 0,
  ADDR_FORM_TOO_LONG = 1,  // what did not fit was left out
  ADDR_FORM_MISSING = 2,   // no text, or one that cannot be converted
};

// Writes the escaped text at out, at most capacity characters and a NUL;
// ends before the first character that does not fit whole. 0 or 1.
int EncodeLocalChars(char* out, const uint16_t* text, size_t capacity, int keep);
// The reverse escapes over a local part into host 16-bit text ended by a 0;
// out holds at least strlen(local_part) + 1 units. With the underscore flag
// "_" stays "_", else it becomes a blank.
void DecodeLocalChars(uint16_t* out, const char* local_part, int keep_underscore);
// Four hexadecimal digits (either case) as one 16-bit character: 0, or 1
// when any of them is no digit.
int HexWordToChar(const char* four, uint16_t* out);

// The appenders add to a NUL-ended text, which then holds at most capacity
// characters (its buffer has capacity + 1 bytes or more).
// The escaped host text.
int AppendHostWEncoded(char* text, const uint16_t* host, size_t capacity, int keep);
// Each foreign part (strings each ended by 0, the list by one more) after a
// ":", and a final ":".
int AppendForeignParts(char* text, const uint16_t* parts, size_t capacity, int keep);
// Plain text: the host text (cleaned in place: only set-0 characters, no
// blanks at the ends) converted for no character set; controls and DEL
// become blanks, so an address never breaks a command or header line.
int AppendHostWText(char* text, uint16_t* host, size_t capacity);

struct CxeCtx;
struct CxeAddr;

// Address flags of the record that the forms read.
enum : uint16_t {
  ADDR_FLAG_CONFIRM = 2,  // confirm the full address in the directory first
  ADDR_FLAG_PLAIN = 8,    // no shortening, no right-hand or quoted forms
};

// How much of the host address goes into the local part: 0 user only, 1
// post office and user, 2 domain, post office and user (the gateway's "aql"
// and "fnsl" switches and the directory's uniqueness answers). 0 or a
// directory failure. With names in the record that are not unique, the
// names are dropped from it.
[[nodiscard]] QmRc AddressKind(CxeCtx* ctx, CxeAddr* addr, int* kind_r);
// The user part: the name form (given name, "_" or a blank, surname) for
// kind 0 with "fnsl" out, else the user id; quoted with "qup". Answers
// ADDR_FORM_* (too long wins over nothing).
int AppendLocalUser(CxeCtx* ctx, CxeAddr* addr, int kind, char* text);
// The Internet address of a host user into out (256 bytes): 0,
// CX_UNDELIVERABLE when a part did not fit, 0x8101 when a needed part is
// missing or cannot be converted. A quoted user id moves into the
// user-alias slot; the alias texts are cleaned in place.
[[nodiscard]] QmRc TransformSendAddrToSmtp(CxeCtx* ctx, CxeAddr* addr, char* out);
