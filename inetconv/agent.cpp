// The program's blocks reached from a context.
#include "inetconv/agent.h"

#include "engine/state.h"

AgentRecord* agent_record(CxeCtx* ctx) { return static_cast<AgentRecord*>(ctx->state->agentGlobal); }
AgentThreadBlock* agent_thread(CxeCtx* ctx) { return static_cast<AgentThreadBlock*>(ctx->agentCtx); }
AgentStats* agent_stats(CxeCtx* ctx) { return static_cast<AgentStats*>(ctx->state->agentStats); }
