// Shared by the request recognizer and the default request slots.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "hostmsg/addr.h"
#include "hostmsg/recipients.h"

struct CxeCtx;

// The sender of the current message, freed with the holder.
struct RequestSender {
  CxeAddr a;
  RequestSender() { CxeAddrInit(&a); }
  ~RequestSender() { CxeAddrFree(&a); }
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  // 0 or CxeGetSender's failure.
  [[nodiscard]] QmRc get(CxeCtx* ctx) { return CxeGetSender(ctx, 0, nullptr, &a, nullptr); }
};

// The lowest administrator level (1 to 4) of adminList entries matching the
// sender's domain, post office and user id (level 1 only when asked); 0
// when the sender is no administrator.
uint16_t requester_level(CxeCtx* ctx, const CxeAddr& sender, bool level1_only);
