// Host text: the three text forms of the host and every conversion between
// them. Host 8-bit text is ASCII plus function codes (0x80-0xCF one byte,
// 0xD0-0xEF variable length, 0xF0-0xFF fixed length; F0 idx set F0 is an
// extended character). Host 16-bit text is units (set << 8) | index ended by
// unit 0. Native text is the process code page (legacy, never UTF-8); UTF-8
// exists only at the edges (CxHost*Utf8, console). Lengths are bytes unless a
// name says units. One character table (generated) serves every call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/dbcs.h"
#include "cxenv1a/qmmem.h"

// ---- limits and constants ----
inline constexpr uint16_t CX_LEN_TO_NUL = 0xFFFF;     // source length: up to and including the NUL
inline constexpr uint8_t CX_HOST_HARD_EOL = 0xCC;     // hard line end function
inline constexpr uint8_t CX_HOST_EXT_CHAR = 0xF0;     // F0 index set F0
inline constexpr uint16_t CX_HOST_MISSING_IN = '?';   // unmappable into host text
inline constexpr uint16_t CX_HOST_MISSING_OUT = '*';  // unmappable out of host text
inline constexpr int CX_LANG_NONE = 40;               // host language "none"
inline constexpr int CX_LANG_US = 14;                 // default host language

// ---- the host character table ----
// Unicode (BMP) of a host character, or 0 when it has none. `lang` picks the
// language of the shared double-byte extension area; -1 = the process one.
uint16_t CxHostCharToUnicode(uint16_t host, int lang = -1);
// Host character for a code point by the fixed priority (ASCII, sets 1-13,
// half-width katakana, the process double-byte language, then Japanese,
// Korean, simplified, traditional); 0 when none.
uint16_t CxHostCharFromUnicode(uint32_t cp);

// ---- UTF-8 edges (stable) ----
// UTF-8 -> host 16-bit units; the vector ends with the 0 terminator. LF (or
// CR LF) becomes the hard line end; a NUL ends the text. Unmappable
// characters and bytes that begin no valid UTF-8 sequence become '?'.
std::vector<uint16_t> CxHostFromUtf8(std::string_view utf8);
// Host 16-bit text (up to its 0 unit, or `units` units) -> UTF-8; host
// characters without Unicode become '*', one-byte functions are dropped
// except soft/hard spaces (blank) and hard hyphens ('-').
std::string CxHostToUtf8(const uint16_t* w);
std::string CxHostToUtf8(const uint16_t* w, size_t units);
// UTF-8 -> host 8-bit text (the string's bytes, NULs possible inside
// functions; c_str() is terminated). LF -> hard line end, TAB -> 0x09.
std::string CxHost8FromUtf8(std::string_view utf8);
// Host 8-bit text -> UTF-8; walks functions (never past `len` bytes, and
// stops at a NUL between units). Line-end functions become "\n".
std::string CxHost8ToUtf8(const uint8_t* s, size_t len);
std::string CxHost8ToUtf8(std::string_view s);

// ---- host 8-bit walker ----
// Length of the host unit at p (p[0] is read, further bytes only for D0-FF
// forms, which callers must hold whole); 1 for bytes below 0xD0.
uint16_t QmS6FuncSize(const uint8_t* p);
// Unit length with only `avail` bytes visible: 0 = incomplete (wait for
// more), else >= 1. A bad closing byte or a variable length below 4 never
// stalls the walk.
size_t HostUnitLen(const uint8_t* p, size_t avail);
// Lengths of the fixed-length functions 0xF0-0xFF (index = code - 0xF0).
extern const uint8_t cx_host_fixed_len[16];

// ---- host 8-bit strings ----
uint16_t QmS6StrLen(const uint8_t* s);  // bytes before the boundary NUL
// Copies s with its NUL into dst of `room` bytes, cut at a unit boundary;
// answers the bytes copied without the NUL.
uint16_t QmS6StrCopy(uint8_t* dst, const uint8_t* src, size_t room);
void QmS6StrUpper(uint8_t* s);  // in place; ASCII and Latin/Greek/Cyrillic sets
// First unit-aligned, case-insensitive occurrence of needle, or null
// (an empty needle gives null).
const uint8_t* QmS6StrSearch(const uint8_t* hay, const uint8_t* needle);
// Compares: <0 / 0 / >0, case-insensitive on folded Unicode, functions by bytes.
// n = 0 compares whole texts, else the first n characters; mode 0 or 2.
int QmS6Cmp(const uint8_t* a, const uint8_t* b);
int QmS6Cmp_Hdl(const uint8_t* a, const uint8_t* b, uint16_t n, uint16_t mode);
// kind: 2 host 8-bit, 5 host 16-bit, 7 native (both texts in that form). The
// collation selector is accepted; ordering is folded Unicode for every selector.
int QmS6Cmpcoll_N(const void* a, const void* b, uint16_t n, uint16_t selector, uint16_t mode, uint16_t kind);

// ---- host 16-bit strings ----
uint16_t QmWS6StrLen(const uint16_t* w);  // BYTES before the 0 unit
size_t ws6Units(const uint16_t* w);       // units before the 0 unit
// Element list (strings each ended by 0, then one more 0): bytes up to and
// including the last element's terminator (a copy needs +2).
uint16_t Qmes6StrLen(const uint16_t* list);
// Copies with the terminator into `room` bytes; answers bytes copied without it.
uint16_t QmWS6StrCopy(uint16_t* dst, const uint16_t* src, size_t room);
int QmWS6Cmp(const uint16_t* a, const uint16_t* b);
int QmWS6Cmp_Hdl(const uint16_t* a, const uint16_t* b, uint16_t n, uint16_t mode);

// ---- host 8-bit <-> host 16-bit ----
// Converts and terminates within `room` bytes; answers bytes produced without
// the terminator. 8->16 at most doubles; 16->8 at most 4 bytes per unit.
uint16_t QmS6toWS6(const uint8_t* src, uint16_t* dst, size_t room);
uint16_t QmWS6toS6(const uint16_t* src, uint8_t* dst, size_t room);
// Allocating forms: *h_r is a new block the caller frees with _QmmemFree; 0x8101.
[[nodiscard]] QmRc QmS6toWS6_Hdl(const uint8_t* src, QmHandle* h_r);
[[nodiscard]] QmRc QmWS6toS6_Hdl(const uint16_t* src, QmHandle* h_r);

// ---- single characters ----
// Native code (process code page; lead << 8 | trail for pairs) -> host, 0 = none.
uint16_t QmCh6Getqm(uint16_t native);
// Host -> native code in the process code page, 0 = none.
uint16_t QmCh6Getnative(uint16_t host);
inline constexpr uint16_t CX_CHU_HOST16 = 0xC003;
inline constexpr uint16_t CX_CHU_CODEPOINT = 0xC006;
inline constexpr QmRc CX_CHU_SUBSTITUTED = 1;   // no counterpart: '*' or '?' written
inline constexpr QmRc CX_CHU_BAD_ARGUMENT = 2;  // unknown direction or out too small
// One character between host 16-bit (0xC003; out is a uint16_t, out_size >= 2)
// and a code point (0xC006; out is a uint32_t, out_size >= 4). Answers 0, or
// CX_CHU_SUBSTITUTED with '*' (to a code point) / '?' (to host) written.
[[nodiscard]] QmRc QmChUConvert(uint16_t from, uint32_t ch, uint16_t to, void* out, uint16_t out_size,
                                uint16_t in_size);

// ---- native <-> host text (Qmxlt) ----
// Common rules: *len_io is the source length in bytes (CX_LEN_TO_NUL = up to
// and including the NUL; a length that includes the NUL converts it) and
// comes back as bytes consumed; *room_io is the output capacity and comes
// back as bytes produced without the terminator. Output is terminated when
// room allows; when room runs out the call stops at a character boundary and
// still answers 0. Into host text a missing character is '?', out of it '*'.
[[nodiscard]] QmRc QmxltNativeTo6(const char* src, uint16_t* len_io, uint8_t* dst, uint16_t* room_io);
[[nodiscard]] QmRc QmxltNativeToW6(const char* src, uint16_t* len_io, uint16_t* dst, uint16_t* room_io);
[[nodiscard]] QmRc Qmxlt6ToNative(const uint8_t* src, uint16_t* len_io, char* dst, uint16_t* room_io);
[[nodiscard]] QmRc QmxltW6ToNative(const uint16_t* src, uint16_t* len_io, char* dst, uint16_t* room_io);
// Allocating forms: whole text to a new terminated block (_QmmemFree); 0x8101.
[[nodiscard]] QmRc Qmxlt6ToNative_Hdl(const uint8_t* src, QmHandle* h_r);
[[nodiscard]] QmRc QmxltW6ToNative_Hdl(const uint16_t* src, QmHandle* h_r);
// As QmxltNativeTo6, in `lang`'s code page whatever the process language.
[[nodiscard]] QmRc QmxltLangTo6(const char* src, uint16_t* len_io, uint8_t* dst, uint16_t* room_io, int lang);
// Host character -> native code of `lang`'s code page below 0x80 for sets
// 1-13, or a same-family double-byte code; 0 = none.
uint16_t Qmxlt6ToLangChar(uint16_t host, int lang);
// Host 8-bit <-> UTF-16; lengths and room of the UTF-16 side in UNITS.
[[nodiscard]] QmRc Qmxlt6ToUni(const uint8_t* src, uint16_t* len_io, uint16_t* dst, uint16_t* room_units_io);
[[nodiscard]] QmRc QmxltUniTo6(const uint16_t* src, uint16_t* len_units_io, uint8_t* dst, uint16_t* room_io);

// ---- languages and the native code page ----
// CXENV_LANG (code or number), else the POSIX locale, else 14.
int32_t QmxltDetectLang();
// The native code page follows this language from now on (the engine calls
// it after loading its strings). Before the first call: the detected one.
void CxenvSetNativeLanguage(int lang);
int CxenvNativeLanguage();
// Double-byte type (6, 7, 26, 27) of a language, or 0 for single-byte ones.
int CxenvDbcsTypeOf(int lang);
// The ISO-8859 part (1-9) a single-byte language's native text is in.
int CxenvSingleBytePart(int lang);

// ---- full-width katakana ----
// ch of set 11 -> full-width host character in *result (0 = none); answers 2
// when `next` (a voicing mark) was joined, else 1. Other ch: *result = ch, 1.
int HanToZenkaku(uint16_t ch, uint16_t next, uint16_t* result);

// ---- numbers ----
// Digits of value in radix 2-36 (upper-case letters), zero-padded to `width`
// (0 = as many as needed, at most 32); out needs 34 bytes. Answers the length.
uint16_t QmstrWordToStr(int32_t value, char* out, uint16_t radix, uint16_t width);
uint16_t QmstrUWordToStr(uint32_t value, char* out, uint16_t radix, uint16_t width);
uint16_t QmstrUDWordToStr(uint32_t value, char* out, uint16_t radix, uint16_t width);

// ---- console edge ----
// Native text -> UTF-8 for a terminal: one native byte = one column (a narrow
// double-byte character gets a blank after it); control bytes other than
// LF..DC3 (10-19), FS, GS and BEL, and DEL and C1 bytes, become '?'. With
// more_follows a lead byte at the end is left unconsumed; without it, it
// shows as a blank. Answers the bytes consumed.
size_t CxConsoleFromNative(std::string_view native, bool more_follows, std::string* out_r);
// UTF-8 key input -> native bytes; unconvertible characters are dropped.
std::string CxConsoleKeysToNative(std::string_view utf8);
