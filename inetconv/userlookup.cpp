// The login user of a mailbox client found from the Internet address.
#include "inetconv/userlookup.h"

#include <cstring>

#include "access/addrsyntax.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/inaddr.h"
#include "inetconv/usermap.h"
#include "tolvane_strings.h"

// Turns a login address into a host user in two steps: MapQMUser parses a local copy of the
// address into the record, then CxeAddrFind completes the domain, post office and user from the
// directory. An address that cannot be mapped or found ends as CXE_UNDELIVERABLE with a reason
// text, and other errors pass through unchanged.
QmRc LookupInternetUser(CxeCtx* ctx, CxeAddr* addr, const char* address, const char** reason_r) {
  auto reason = [&](uint32_t entry) {
    if (reason_r) *reason_r = cxe_string(ctx->state->strings, entry);
  };
  char buf[ADDR_TEXT_ROOM];
  const size_t n = address ? std::strlen(address) : 0;
  if (n >= ADDR_TEXT_ROOM) {
    reason(STR_REASON_NOT_OURS);
    return CXE_UNDELIVERABLE;
  }
  std::memcpy(buf, address ? address : "", n + 1);
  addr->deliver = CXE_MARK_DELIVER;
  QmRc rc = MapQMUser(ctx, addr, buf, 0);
  if (rc == CXE_UNDELIVERABLE) reason(STR_REASON_NOT_OURS);
  if (rc != 0) return rc;
  QmRc status = CXE_NOT_FOUND;
  rc = CxeAddrFind(ctx, CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER | CXE_FIND_PO_ALIAS | CXE_FIND_USER_ALIAS,
                   CXE_ATTR_DOMAIN | CXE_ATTR_PO | CXE_ATTR_USER, CXE_PICK_LOCAL, nullptr,
                   ctx->state->config.gatewayAddress, addr, &status);
  if (rc != CXE_NOT_FOUND) return rc;
  // A search without a result leaves its cause in status, which separates an ambiguous name from
  // an unknown user.
  reason(status == CXE_MATCH_AMBIGUOUS ? STR_REASON_AMBIGUOUS : STR_REASON_UNKNOWN_USER);
  return CXE_UNDELIVERABLE;
}
