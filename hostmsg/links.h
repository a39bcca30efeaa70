// Domain links and destination identification: domain and post-office
// types from the directory, the gateway's links to other domains, and the
// destination kind of a recipient element. A directory read that fails is
// answered with its own code, never taken for a missing entry.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// Destination-kind bits.
enum : uint8_t {
  DEST_VIA_GATEWAY = 0x01,
  DEST_IN_HOST = 0x02,
  DEST_UNREACHABLE = 0x04,
  DEST_RETURN_PATH = 0x08,
  DEST_QUOTED = 0x10,
  DEST_TYPE5 = 0x20,
};

// Indirect links followed before a chain counts as no link (a cycle too).
constexpr int CXE_LINK_HOPS_MAX = 16;

// The domain's type (field 50161), 0 when the domain is not in the
// directory: 0, CXE_API_ERROR without the field, or the read's code.
[[nodiscard]] QmRc get_domain_type(CxeCtx* ctx, const uint16_t* domain, uint16_t* type);
// The post office's type (field 50168): 0, CXE_NOT_FOUND without the
// record, CXE_API_ERROR without the field, or the read's code.
[[nodiscard]] QmRc get_host_type(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office, uint16_t* type);
// 0 when the domain is reached through a gateway link of the gateway's own
// post office (indirect links followed); then addr->linkForeignId (when addr
// is given) holds the link's foreign id. CXE_NOT_FOUND otherwise.
[[nodiscard]] QmRc CxeGetDomainLink(CxeCtx* ctx, const uint16_t* domain, CxeAddr* addr);
// The link return name of the direct gateway link to the domain through the
// gateway's own post office, else null; 0 or a failure.
[[nodiscard]] QmRc CxeGetLinkReturn(CxeCtx* ctx, const uint16_t* domain, uint16_t** link_return);
// Classifies a recipient element and normalises it (*element may be
// replaced by a new block): *kind is the wanted mask in and the destination
// kind out; the outputs (each may be null) are new blocks the caller frees.
// 0 or a failure (then the kind is not written).
[[nodiscard]] QmRc g_ident_dest(CxeCtx* ctx, void** element, uint8_t* kind, uint16_t** first, uint16_t** second,
                                uint16_t** third);
