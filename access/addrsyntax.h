// Internet address syntax: in-place operations on NUL-ended 8-bit address text.
// The route form writes an address's hops separated by "!", first hop first and
// the local part last (u@h is h!u, u%r@h is h!r!u, @a,@b:u@c is a!b!c!u), so the
// destination host is the text before the first "!". Quoted strings and
// backslash pairs are carried through unchanged. Callers' buffers hold 256 bytes.
// Besides the two rewrites: the first address of a header value, an address's
// first hop, and the quoting and unquoting of local parts.
#pragma once
#include <cstddef>

// Room of the callers' address and display buffers (255 characters and the NUL).
constexpr size_t ADDR_TEXT_ROOM = 256;
// Longest first hop RouteHost gives: the host buffer of a send file.
constexpr size_t ADDR_HOST_MAX = 63;

// Rewrites an RFC 822 address (u@h, u%r@h, a source route) into the route form,
// in place; the result is never longer than the address and holds no doubled "!".
void AddressToRoute(char* address);

// Rewrites a route form back into an address, in place: the first "!" becomes
// "@", every further one "%" (a!b!u becomes u%b@a, h!u becomes u@h).
void RouteToAddress(char* route);

// The first address of an address-list header value into address_r (256 bytes)
// and, when display_r (256 bytes) is given, its phrase and comments followed
// by the address in angle brackets (or the address alone when that does not
// fit). Group names are dropped; control characters become blanks.
void ExtractAddress(const char* value, char* address_r, char* display_r);
// The first hop of the value's first address in route form, at most 63
// characters, into host_r (64 bytes); empty when the address names no host.
void RouteHost(const char* value, char* host_r);
// Removes every double quote and the backslash of each backslash pair, in
// place. 1 when a double quote was removed, else 0.
int UnquoteAddress(char* text);
// The local part as it may stand before "@": unchanged when it needs no
// quotes or is quoted already, else between double quotes with quotes and
// backslashes escaped. 0, or 1 when the result and its NUL do not fit
// out_size (out_r is then empty).
int QuoteLocalPart(const char* local_part, char* out_r, size_t out_size = ADDR_TEXT_ROOM);
// Reverses the characters from first to last, both included, in place.
void ReverseSpan(char* first, char* last);
