// The route table of "route.cfg": mail for given Internet domains goes to a
// fixed host instead of the domain's own mail exchangers. The same pattern
// rule serves the engine's address-pattern slots. Patterns are domain names,
// or names beginning with "." that stand for any subdomain; "*." and "*"
// at the start of a pattern are both written as ".".
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// One route; pattern and host live in the same block after the record.
struct RouteEntry {
  RouteEntry* next;
  char* pattern;
  char* host;
};

// The route table's file in the gateway directory.
inline constexpr const char* ROUTE_FILE = "route.cfg";
// The longest host a route may name: the destination buffer of a send file.
constexpr size_t ROUTE_HOST_MAX = 63;

// Reads "route.cfg" of the directory into the record's table: 0 or a failure
// (a missing file 0x8209, no memory 0x8101), after which the table is empty.
// A line whose host is longer than ROUTE_HOST_MAX is logged and skipped.
[[nodiscard]] QmRc ReadRouteTable(CxeCtx* ctx, const char* directory);
// Adds a route at the front of the table: 0 or 0x8101. The pattern text is
// normalised in place.
[[nodiscard]] QmRc RouteAdd(RouteEntry** first, char* pattern, const char* host);
// Replaces the destination (a host, or a route form whose first hop ends at
// "!") by the host of the first matching route, when that host fits the
// destination's room (bytes with the NUL). Answers 0.
QmRc RouteLookup(const RouteEntry* first, char* destination, size_t room);
// Frees every route and empties the table.
void RouteFree(RouteEntry** first);

// Slot ParseAddrPattern: the pattern in route form, normalised, in a new block
// (freed with _QmmmFree): 0 or 0x8101.
[[nodiscard]] QmRc CxParseAddrPattern(CxeCtx* ctx, const char* pattern, void** stored_r);
// Slot MatchAddrPattern: *match_r is 1 when the address, in route form,
// matches the stored pattern; a "." pattern matches only where it ends a host
// hop. Answers 0.
[[nodiscard]] QmRc CxMatchAddrPattern(CxeCtx* ctx, const char* address, const void* stored, int* match_r);

// The matching rule, compared without regard to ASCII case. A pattern without
// "." first matches the subject's beginning followed by the end or "!"; a "."
// pattern matches at a "." of the subject after its first character. With
// hops_only, a "." match must be followed by "!" and quoted strings and
// backslash pairs hold no separator.
bool route_matches(const char* subject, const char* pattern, bool hops_only);
// The normalisation of a pattern, in place.
void route_normalise(char* pattern);
