// Host status reports about mail that came from the Internet, and the
// pass-through copies for remote gateways: the two steps of the outbound
// conversion before its own recipients.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct AccessCheck;

// A host status report about mail from the Internet becomes one notice to
// its Internet sender listing the recipients concerned (nothing while SMTP is
// off, for an uncorrelated status or for bits no notice has a text for).
// CXE_NOT_STATUS when the current message is no such report; any other
// answer finishes the report: 0, the status reader's failure (CXE_NOT_FOUND
// for a status without correlation), or the notice's failure.
[[nodiscard]] QmRc HandleStatusMessage(CxeCtx* ctx);
// The pass-through groups of the current message: 0 or a failure that ends
// the conversion. Until pass-through sending exists there is none to send.
[[nodiscard]] QmRc SendPassthruMessages(CxeCtx* ctx, const char* sender, AccessCheck* access, uint32_t total);
