// The gateway's network login toward post offices whose stores lie on a
// network path: the gateway-login record fills what the command line left.
#include <cstdio>
#include <cstring>

#include "access/accessdb.h"
#include "access/polink.h"
#include "engine/state.h"
#include "inetconv/agent.h"
#include "services/mailbox/mailbox.h"

namespace {

const char* native(void* text) { return text ? static_cast<const char*>(text) : ""; }

}  // namespace

QmRc InitNetLogin(CxeCtx* ctx) {
  GatewayLogin login{};
  login.recno = 0;  // the first record
  login.kind = CXAC_KIND_NATIVE;
  if (QmRc rc = CxacGetGatewayLogin(agent_record(ctx)->accessDb, &login)) {
    (void)CxacFreeGatewayLogin(&login);
    return rc;
  }
  CxeOptionsState& o = ctx->state->options;
  if (!o.netUser[0]) {
    const char* user = native(login.net_user);
    const char* context = native(login.net_context);
    // ".user.context", ".context" or "user": the host's form of a qualified name.
    if (*context && *user)
      std::snprintf(o.netUser, sizeof o.netUser, ".%s.%s", user, context);
    else if (*context)
      std::snprintf(o.netUser, sizeof o.netUser, ".%s", context);
    else
      std::snprintf(o.netUser, sizeof o.netUser, "%s", user);
    if (login.net_password && *native(login.net_password))
      std::snprintf(o.netPassword, sizeof o.netPassword, "%s", native(login.net_password));
  }
  (void)CxacFreeGatewayLogin(&login);  // clears the password's memory
  return 0;
}

void ShutdownNetLogin(CxeCtx*) {}
