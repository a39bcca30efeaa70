// Internet addresses of inbound mail as host addresses: the hops that name
// this gateway stripped, addresses that still name another host kept as
// relay candidates, a local part split into domain, post office and user
// (or looked up by given name and surname), and the foreign domain that
// stands for the Internet. Then the recipients and the sender of the host
// message being built.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// Recipient types of AddQMRecipient: header recipients are listed only,
// envelope recipients are delivered.
enum : uint8_t {
  USERMAP_TYPE_TO = 1,
  USERMAP_TYPE_CC = 2,
  USERMAP_TYPE_ENVELOPE = 4,
};

// Room of a host text made from a local part: 256 units.
constexpr uint16_t USERMAP_HOST_ROOM = 256;

// Rewrites the record (its domain, post office, user, foreign part, both
// alias fields and given name and surname freed first) from the address,
// which is rewritten in place (it has ADDR_TEXT_ROOM bytes) to what is left
// of it once this gateway's own hops are gone. 0; CXE_UNDELIVERABLE when
// nothing is left for this system or the address does not fit the room;
// 0x8101 without foreign names or memory (the record partly filled).
[[nodiscard]] QmRc MapQMUser(CxeCtx* ctx, CxeAddr* addr, char* address, int mime);

// Maps and completes one recipient and adds it to the message's collection
// (type: USERMAP_TYPE_*). 0; CXE_UNDELIVERABLE with *reason_r (when given)
// the strings text of the refusal; CX_REQUEUE when the address names another
// host and may be relayed; or the mapping's, the directory's or the access
// check's error. The address is rewritten as by MapQMUser.
[[nodiscard]] QmRc AddQMRecipient(CxeCtx* ctx, CxeAddr* addr, char* address, uint8_t type, const char** reason_r,
                                  int mime);

// Makes the address the sender of the current message (its display name,
// host 16-bit text, or null). An Internet sender is never a host user by name:
// it always becomes a user of the foreign domain. 0 (also for an address the
// directory cannot place) or an error.
[[nodiscard]] QmRc AddQMSender(CxeCtx* ctx, const char* address, const uint16_t* display_name, int mime);

// With the "fnsl" option on, tries the local part as given name and surname
// split at each separator ('_', or a blank when it was quoted), last first.
// True when the directory found exactly one user (the record then holds it).
bool FindByGivenSurname(CxeCtx* ctx, const char* local_part, int quoted, CxeAddr* addr);

// A user alias (user-alias field with text) moved into the first "fdmime"
// (mime) or "fd822" domain and post office with the quoted alias as user,
// unless no_lookup is 0 and the directory finds the record unchanged.
void MapToForeignDomain(CxeCtx* ctx, CxeAddr* addr, int mime, int no_lookup);

// New host 16-bit blocks the caller frees with _QmmmFree; null for null
// input or no memory.
// The local-part escapes decoded ('_' a blank unless quoted).
uint16_t* LocalPartToHost(const char* text, int quoted);
// The same, then split into a foreign-part list at every ':' outside quotes.
uint16_t* ForeignPartToHost(const char* text, int quoted);
// Native text as host text.
uint16_t* TextToHost(CxeCtx* ctx, const char* text);
// The text in double quotes, with a backslash before each quote and backslash.
uint16_t* QuoteHostText(const uint16_t* text);
