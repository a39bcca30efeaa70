// Directory address lookups: an address given by any of its parts (domain,
// post office, user id, aliases, names, X.400 attributes, fax number) found
// in the host directory, one entry chosen among several, the record filled
// with the entry's parts and attributes; distribution lists read member by
// member.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "hostmsg/dirread.h"

struct CxeCtx;
struct CxeAddr;

// How one entry is chosen from several.
enum : uint16_t {
  CXE_PICK_SINGLE = 0,
  CXE_PICK_LOCAL = 1,
  CXE_PICK_REMOTE = 2,
  CXE_PICK_GATEWAY = 4,
  CXE_PICK_REMOTE_ONLY = 6,
};

// Search flags of CxeAddrFind.
enum : uint32_t {
  CXE_FIND_DOMAIN = 0x10000,
  CXE_FIND_PO = 0x20000,
  CXE_FIND_USER = 0x40000,
  CXE_FIND_PO_ALIAS = 0x100000,
  CXE_FIND_USER_ALIAS = 0x200000,
  CXE_FIND_X400 = 0x400000,
  CXE_FIND_NAME = 0x800000,
  CXE_FIND_FAX = 0x8000000,
};

// Attribute flags of CxeGetAddrAttr (and CxeAddrFind).
enum : uint32_t {
  CXE_ATTR_DOMAIN = 0x10000,
  CXE_ATTR_PO = 0x20000,
  CXE_ATTR_USER = 0x40000,
  CXE_ATTR_80000 = 0x80000,
  CXE_ATTR_PO_ALIAS = 0x100000,
  CXE_ATTR_USER_ALIAS = 0x200000,
  CXE_ATTR_X400 = 0x400000,
  CXE_ATTR_NAME = 0x800000,
  CXE_ATTR_FIELD50089 = 0x1000000,
  CXE_ATTR_FIELD50096 = 0x2000000,
  CXE_ATTR_PHONE = 0x4000000,
  CXE_ATTR_FAX = 0x8000000,
  CXE_ATTR_FORWARD = 0x10000000,
  CXE_ATTR_LINK = 0x20000000,
  CXE_ATTR_EXTRA = 0x40000000,
};

// Forward addresses followed before a chain counts as having no further one.
constexpr int CXE_FORWARD_DEPTH_MAX = 8;

// The members of one group being walked. A caller that stops early frees it
// with cxe_group_walk_free.
struct CxeGroupWalk {
  CxeDirList* members;
  uint16_t count;
  uint16_t next;
};
void cxe_group_walk_free(CxeGroupWalk** walk);

// Finds the address held in the record and fills it (CxeGetAddrAttr). 0
// found; CXE_NOT_FOUND not found or ambiguous (the status tells); other
// codes on failure. *status: the finder's match status, CXE_MATCH_AMBIGUOUS
// when any step was ambiguous, else CXE_NOT_FOUND or the result.
[[nodiscard]] QmRc CxeAddrFind(CxeCtx* ctx, uint32_t search, uint32_t attr, uint16_t pick, uint8_t* domain_class,
                               const uint16_t* alias_type, CxeAddr* addr, QmRc* status);
// Replaces the parts of the record named by the flags with the entry's.
[[nodiscard]] QmRc CxeGetAddrAttr(CxeCtx* ctx, uint32_t attr, const uint16_t* alias_type, const uint16_t* domain,
                                  const uint16_t* post_office, const uint16_t* user, CxeAddr* addr);

// The finders. Each leaves its result list in *list (the found values point
// into it) and its match status in *status (each output may be null).
[[nodiscard]] QmRc CxeFindDomain(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, uint8_t* domain_class,
                                 const uint16_t** found_domain, QmRc* status);
[[nodiscard]] QmRc CxeFindPostOff(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain,
                                  const uint16_t* post_office, uint16_t pick, const uint16_t** found_domain,
                                  const uint16_t** found_po, QmRc* status);
[[nodiscard]] QmRc CxeFindPOAlias(CxeCtx* ctx, CxeDirList* list, const uint16_t* alias_type, const uint16_t* alias,
                                  uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po,
                                  QmRc* status);
[[nodiscard]] QmRc CxeFindUser(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, const uint16_t* post_office,
                               const uint16_t* user, uint16_t pick, const uint16_t** found_domain,
                               const uint16_t** found_po, const uint16_t** found_user, QmRc* status);
[[nodiscard]] QmRc CxeFindUserAlias(CxeCtx* ctx, CxeDirList* list, const uint16_t* alias_type,
                                    const uint16_t* alias, uint16_t pick, const uint16_t** found_domain,
                                    const uint16_t** found_po, const uint16_t** found_user, QmRc* status);
[[nodiscard]] QmRc CxeFindUserName(CxeCtx* ctx, CxeDirList* list, const uint16_t* given, const uint16_t* surname,
                                   uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po,
                                   const uint16_t** found_user, QmRc* status);
[[nodiscard]] QmRc CxeFindUserFax(CxeCtx* ctx, CxeDirList* list, const uint16_t* fax, uint16_t pick,
                                  const uint16_t** found_domain, const uint16_t** found_po,
                                  const uint16_t** found_user, QmRc* status);
[[nodiscard]] QmRc CxeFindX400(CxeCtx* ctx, CxeDirList* list, const CxeAddr* addr, const uint16_t** found_domain,
                               const uint16_t** found_po, const uint16_t** found_user, QmRc* status);
[[nodiscard]] QmRc CxeFindGroup(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, const uint16_t* post_office,
                                const uint16_t* name, uint16_t pick, const uint16_t** found_domain,
                                const uint16_t** found_po, const uint16_t** found_name, QmRc* status);

// Chooses one entry of the list by the pick mode; the chosen entry's values
// of the three fields (0 = none) are handed out. 0 or CXE_NOT_FOUND; the
// status word receives the match status; CXE_ARGUMENT_ERROR for another
// mode; a directory failure on the way is the result.
[[nodiscard]] QmRc pick_dir_match(CxeCtx* ctx, const CxeDirList& list, uint16_t pick, const uint16_t** domain,
                                  const uint16_t** post_office, const uint16_t** third, uint16_t domain_field,
                                  uint16_t po_field, uint16_t third_field, QmRc* status);

// The group's first member (values are copies the caller frees); the walk
// is made only when there is one. 0, CXE_NOT_FOUND, or the lookup's code.
[[nodiscard]] QmRc CxeGetFirstGroupMember(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office,
                                          const uint16_t* name, uint16_t pick, CxeGroupWalk** walk,
                                          uint16_t** member_domain, uint16_t** member_po, uint16_t** member_user,
                                          uint16_t* participation, QmRc* status);
// The next member; CXE_NO_MORE after the last, when the walk is freed and
// *walk cleared (also on any other failure).
[[nodiscard]] QmRc CxeGetNextGroupMember(CxeCtx* ctx, CxeGroupWalk** walk, uint16_t** member_domain,
                                         uint16_t** member_po, uint16_t** member_user, uint16_t* participation);
// Copies member `index`: CXE_NOT_FOUND for an empty list, CXE_NO_MORE past
// the end, CXE_OUT_OF_MEMORY.
[[nodiscard]] QmRc read_group_member(const CxeDirList& list, uint16_t index, uint16_t** member_domain,
                                     uint16_t** member_po, uint16_t** member_user, uint16_t* participation);
