// Addressing the host messages the gateway creates: each recipient resolved
// in the host directory (nicknames, gateway aliases, name attributes, group
// members) and collected destination by destination in the caller's
// CxeAddr, then written as the recipient packets and display lists of the
// new message record; the sender resolved into the origin fields.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "hostmsg/dirread.h"

struct CxeCtx;
struct CxeAddr;

// Collector limits: a destination or user past these, or a pool that would
// pass its units, is refused (CXE_TOO_MANY_HOSTS / CXE_TOO_MANY_USERS).
constexpr uint16_t CXE_COLLECT_DESTS_MAX = 2560;
constexpr uint16_t CXE_COLLECT_USERS_MAX = 9142;
constexpr uint32_t CXE_COLLECT_POOL_MAX = 32000;
// Display lists (To, Cc, Bc) are cut after this many characters.
constexpr uint16_t CXE_DISPLAY_MAX = 160;
// Group expansion refuses members nested deeper than this.
constexpr uint16_t CXE_GROUP_DEPTH_MAX = 5;

// Deliver marks of a collected destination or user.
enum : uint8_t {
  CXE_MARK_LISTED = 0,
  CXE_MARK_DELIVER = 1,
  CXE_MARK_NICKNAME = 2,
};

struct CxeCollectUser {
  uint8_t deliver;
  uint8_t recipType;   // 1 To, 2 Cc, 4 Bc
  uint8_t nickTarget;  // the target of a nickname collected too
  uint16_t nameOffset;
  uint16_t number;
};

struct CxeCollectDest {
  uint8_t deliver;
  uint16_t domainOffset;  // into the CxeAddr's namePool
  uint16_t poOffset;
  uint16_t foreignOffset;  // an element list (empty: the post office's terminator)
  uint16_t number;
  CxeCollectUser* users;
  uint16_t userCapacity;
  uint16_t userCount;
  uint16_t* userPool;
  uint16_t userPoolCapacity;
  uint16_t userPoolUsed;
};

// What CxeResolveAddress found. The names point into the lists, the
// cursor or `owned`, and are valid until the result is reset or goes.
struct CxeResolved {
  const uint16_t* domain = nullptr;
  const uint16_t* postOffice = nullptr;
  const uint16_t* userId = nullptr;
  // The nickname addressed, when the names are its target.
  const uint16_t* addrDomain = nullptr;
  const uint16_t* addrPo = nullptr;
  const uint16_t* addrUser = nullptr;
  QmRc status = 0;
  CxeDirList list;
  CxeDirList second;
  uint16_t* owned = nullptr;  // a user name made here (freed with the result)
  CxeResolved() = default;
  ~CxeResolved();
  CxeResolved(const CxeResolved&) = delete;
  CxeResolved& operator=(const CxeResolved&) = delete;
  bool complete() const { return domain && postOffice && userId; }
  bool addressed() const { return addrUser != nullptr; }
};

// Resolves the address held in the cursor with the pick mode (1 for
// recipients, 4 for the sender) and the gateway alias type (or null). 0 with
// whatever was resolved in *out; a failing directory read or choice as its
// code (never taken for "no entry").
[[nodiscard]] QmRc CxeResolveAddress(CxeCtx* ctx, const CxeAddr* cursor, uint16_t pick, const uint16_t* alias_type,
                                     CxeResolved* out);

// Resolves and collects one recipient (or a group's members). 0 with
// destNumber and userNumber set (both 0 and addrFlags bit 1 for an expanded
// group); CXE_UNDELIVERABLE, CXE_TOO_MANY_HOSTS, CXE_TOO_MANY_USERS,
// CXE_OUT_OF_MEMORY, CXE_ARGUMENT_ERROR without ctx, or the resolver's code.
// *status (when given) receives the resolution status.
[[nodiscard]] QmRc CxeAddRecipient(CxeCtx* ctx, const uint16_t* alias_type, CxeAddr* cursor, QmRc* status);

// Writes the collection into *record: the packets (field 42019) and the
// display lists of the mask (1 To 97, 2 Cc 39, 4 Bc 33), and the inbound
// accounting lines when `accounting` is given; empties the collector. 0;
// CXE_NO_ACTIVE_DESTINATION when nobody is to be delivered (the record is
// complete otherwise); CXE_ARGUMENT_ERROR for an empty collector;
// CXE_API_ERROR when a packet or field cannot be added.
[[nodiscard]] QmRc CxeEndRecipient(QmfField** record, uint16_t mask, CxeAddr* collector, const void* accounting);

// Resolves the sender (pick mode 4) and writes fields 61 (the display name,
// or the names joined by dots), 107, 110, 114 and 104. 0; CXE_ARGUMENT_ERROR
// without ctx, for a sender without any resolvable or foreign name, or a
// field that cannot be added; the resolver's codes other than CXE_NOT_FOUND.
// A host 16-bit display name (display_host) stands in for a null native one.
[[nodiscard]] QmRc CxeAddSender(CxeCtx* ctx, QmfField** record, const uint16_t* alias_type, const CxeAddr* sender,
                                const char* display_name, const uint16_t* display_host = nullptr);

// Appends host 16-bit text to a display list of *length characters (the
// buffer holds CXE_DISPLAY_MAX + 8 units), or ends it with " . . ." when it
// would pass the limit.
void append_display_part(uint16_t* buffer, uint16_t* length, const uint16_t* text);

// A new copy (caller frees) of collected user `user` of destination `dest`
// of the context's collection. 0; CXE_NOT_FOUND; CXE_ARGUMENT_ERROR when
// nothing is being collected; CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc get_collected_user(CxeCtx* ctx, uint16_t dest, uint16_t user, uint16_t** copy_r);
