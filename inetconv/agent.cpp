// The program's blocks reached from a context.
#include "inetconv/agent.h"

#include "cxenv1a/qmlist.h"
#include "engine/config.h"
#include "engine/state.h"

// Casts the engine's untyped pointers to the program's record types; contexts of one state share
// its global and statistics blocks, while the thread block hangs off the context itself.
AgentRecord* agent_record(CxeCtx* ctx) { return static_cast<AgentRecord*>(ctx->state->agentGlobal); }
AgentThreadBlock* agent_thread(CxeCtx* ctx) { return static_cast<AgentThreadBlock*>(ctx->agentCtx); }
AgentStats* agent_stats(CxeCtx* ctx) { return static_cast<AgentStats*>(ctx->state->agentStats); }

const CxeAdminItem* agent_first_admin(CxeCtx* ctx, uint16_t level) {
  QmlstList* list = ctx->state->config.adminList;
  if (!list) return nullptr;
  const CxeAdminItem* found = nullptr;
  for (void* p = QmlstFirst(list); p;) {
    auto* item = static_cast<const CxeAdminItem*>(p);
    // The first match is kept but the walk runs on, releasing each item only after its successor
    // was fetched through it.
    if (!found && item->level == level) found = item;
    void* next = QmlstNext(list, p);
    QmlstRelease(list, p);
    p = next;
  }
  return found;
}
