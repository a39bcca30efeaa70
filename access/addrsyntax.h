// Internet address syntax: in-place operations on NUL-ended 8-bit address text.
// The route form writes an address's hops separated by "!", first hop first and
// the local part last (u@h is h!u, u%r@h is h!r!u, @a,@b:u@c is a!b!c!u), so the
// destination host is the text before the first "!". Quoted strings and
// backslash pairs are carried through unchanged. Callers' buffers hold 256 bytes.
#pragma once

// Rewrites an RFC 822 address (u@h, u%r@h, a source route) into the route form,
// in place; the result is never longer than the address and holds no doubled "!".
void AddressToRoute(char* address);

// Rewrites a route form back into an address, in place: the first "!" becomes
// "@", every further one "%" (a!b!u becomes u%b@a, h!u becomes u@h).
void RouteToAddress(char* route);
