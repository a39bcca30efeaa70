// Outbound recipient selection: walks the destinations of the current
// message and the users of each, by destination kind and recipient type,
// with a CxeAddr as the cursor; the sender of the current message; the user
// name of one recipient; deferring one user.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// Kind filters of the walk.
enum : uint8_t {
  CXE_SEL_DELIVER = 1,
  CXE_SEL_LISTED = 2,
  CXE_SEL_ALL = 255,
};

// User status of a deferred user (later walks skip it).
constexpr uint32_t CXE_USER_DEFERRED = 2048;

// 0 with the cursor on the first selected destination; CXE_NO_MORE;
// CXE_ARGUMENT_ERROR without ctx, cursor, envelope or message record;
// CXE_OUT_OF_MEMORY; a directory or library failure as its code.
[[nodiscard]] QmRc CxeSelFirstDest(CxeCtx* ctx, uint8_t kind_filter, uint32_t type_mask, uint32_t flags,
                                   const uint16_t* alias_type, CxeAddr* cursor);
[[nodiscard]] QmRc CxeSelNextDest(CxeAddr* cursor);
// The cursor must stand on a destination (asserted).
[[nodiscard]] QmRc CxeGetFirstUser(CxeAddr* cursor);
[[nodiscard]] QmRc CxeGetNextUser(CxeAddr* cursor);
// A new copy of the user name (field 128) of that user; 0, CXE_NOT_FOUND
// without the field, CXE_ARGUMENT_ERROR without such a user, CXE_OUT_OF_MEMORY.
// A walk in progress over the same lists stays where it was.
[[nodiscard]] QmRc CxeFindOutUserId(CxeCtx* ctx, uint16_t destination, uint16_t user, uint16_t** user_name);
// Every user of the current message in one pass, as CxeFindOutUserId finds
// them: for the first destination of each number, each user with a number,
// in list order, with its user name (null without the field; the callee
// copies what it keeps). 0, CXE_ARGUMENT_ERROR without destinations, or a
// packet's failure (the users before it were given). Walks stay where they
// were.
using CxeOutUserFn = void (*)(void* arg, uint16_t destination, uint16_t user, const uint16_t* user_name);
[[nodiscard]] QmRc CxeEachOutUser(CxeCtx* ctx, CxeOutUserFn each, void* arg);
// Marks the user deferred (status 2048).
[[nodiscard]] QmRc CxeDeferUser(CxeCtx* ctx, uint16_t destination, uint16_t user);
// The sender of the current message into the emptied cursor; the display
// name (host 16-bit, new) when asked for and present.
[[nodiscard]] QmRc CxeGetSender(CxeCtx* ctx, uint32_t flags, const uint16_t* alias_type, CxeAddr* cursor,
                                uint16_t** display_name);
// Sets the user packet's status and the envelope element's state 2 to 6.
[[nodiscard]] QmRc mark_user(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status);
// The attribute flags of selection flags.
uint32_t cxe_selection_attr_flags(uint32_t flags, const uint16_t* alias_type);
