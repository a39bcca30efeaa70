// What the engine main's sources share: the tick loop's own words, which
// live on CxeMain's stack for the run of the loop.
#pragma once
#include <cstdint>
#include <string>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Where the gateway directory came from, learnt once after the start-up, so
// a vanished network directory can be reconnected at the end.
struct MainHome {
  std::string universalName;  // empty for a local directory
  std::string connectionName;
};

struct MainLoop {
  int32_t day;       // day of month of the last date read
  int32_t hour;      // hour of the last date line
  bool hostRetried;  // a host-link retry was made since the last report
};

// The tick loop: runs until a stop code or a result ends it; the result.
[[nodiscard]] QmRc main_tick_loop(CxeCtx* ctx, MainLoop* loop);

// The access-group refusal of the current message: every host recipient
// gets a user status with the text of `entry`. 0 or a failure.
[[nodiscard]] QmRc main_refuse_message(CxeCtx* ctx, uint32_t entry);

// Sends trap 4 when SNMP is on and the host link was up, then marks it down.
void main_host_link_down(CxeCtx* ctx);
// Trap 5 under the same rule (and a foreign-trap gate) and the mark.
void main_foreign_link_down(CxeCtx* ctx);
// Mail to the administrators of a level, subject and text by entry; its
// failure is logged by the mailer and not looked at here.
void main_mail_admins(CxeCtx* ctx, uint16_t level, uint32_t subject, uint32_t text);
