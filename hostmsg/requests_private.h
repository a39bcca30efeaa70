// Shared by the request recognizer and the default request slots.
#pragma once
#include <cstdint>

struct CxeCtx;
struct CxeAddr;

// The lowest administrator level (1 to 4) of adminList entries matching the
// sender's domain, post office and user id (level 1 only when asked); 0
// when the sender is no administrator.
uint16_t requester_level(CxeCtx* ctx, const CxeAddr& sender, bool level1_only);
