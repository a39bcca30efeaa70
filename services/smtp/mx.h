// Mail exchangers of a destination host: the MX query on the daemon's one
// resolver state, the walk of its answer and the order in which the
// exchangers are tried (preference first, equal preferences shuffled by a
// generator whose state the caller saves and restores, so every try of one
// send file shuffles the same way).
#pragma once
#include <cstddef>
#include <cstdint>

struct CxeCtx;

// Most MX entries kept from one answer; bytes of the answer buffer.
constexpr int MX_MAX_ENTRIES = 10;
constexpr int MX_ANSWER_BYTES = 512;
// Room for an exchanger's name (dn_expand writes at most this much).
constexpr size_t MX_NAME_ROOM = 64;

// MxLookup's and MxHost's failures.
enum : int { MX_LOOKUP_FAILED = -1, MX_HOST_UNKNOWN = -2, MX_NO_FURTHER = -3 };

struct MxEntry {
  uint16_t preference;
  uint16_t name_at;  // offset of the exchange name in the answer
};

// The walk of an answer of length bytes (never read past its end): the MX
// records of the answer section into entries (at most max), in answer
// order. 0 for a truncated answer without authority and additional records,
// or for one too short to hold its header.
[[nodiscard]] int mx_walk(const unsigned char* answer, int length, MxEntry* entries, int max);
// Puts entries in the order they are tried, drawing from *state for every
// comparison of equal preferences.
void mx_order(MxEntry* entries, int count, uint32_t* state);
// One draw of the tie generator: its bit, *state advanced.
[[nodiscard]] int mx_draw(uint32_t* state);

// True when the resolver file names at least one name server ("nameserver"
// lines); read when the resolver state is set up.
[[nodiscard]] bool mx_name_servers_configured(const char* resolv_conf_path);

// The process-wide tie generator state (the resolver lock held).
uint32_t mx_generator();
void mx_set_generator(uint32_t state);

// The MX entries of host, ordered, into the process-wide table (the
// resolver lock held): 0 to 10, MX_HOST_UNKNOWN or MX_LOOKUP_FAILED.
[[nodiscard]] int MxLookup(const char* host);
// The index-th exchanger to try into out (capacity bytes, at least
// MX_NAME_ROOM), the resolver lock held: 0; MX_LOOKUP_FAILED;
// MX_HOST_UNKNOWN; MX_NO_FURTHER (host down). Called with index 0, 1, 2 ...
[[nodiscard]] int MxHost(const char* host, char* out, size_t capacity, int index);
