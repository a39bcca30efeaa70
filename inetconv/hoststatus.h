// Host status reports about mail that came from the Internet, and the
// pass-through copies for remote gateways: the two steps of the outbound
// conversion before its own recipients.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct AccessCheck;

// CXE_NOT_STATUS when the current message is no status report; else the
// report is finished (0). Until Internet notices are sent, a report is
// finished as one while SMTP is off: logged, no notice.
[[nodiscard]] QmRc HandleStatusMessage(CxeCtx* ctx);
// The pass-through groups of the current message: 0 or a failure that ends
// the conversion. Until pass-through sending exists there is none to send.
[[nodiscard]] QmRc SendPassthruMessages(CxeCtx* ctx, const char* sender, AccessCheck* access, uint32_t total);
