// The gateway program's records inside the engine: its global block in the
// state and its per-thread block in every context. Their fields come with
// the program's conversion code; until then they only reserve the room the
// program asks the engine for.
#pragma once
#include <cstdint>

struct AgentRecord {
  unsigned char reserved[1546];
};

struct AgentThreadBlock {
  unsigned char reserved[479];
};

// The engine sizes the blocks by these records.
static_assert(sizeof(AgentRecord) <= UINT16_MAX && sizeof(AgentThreadBlock) <= UINT16_MAX);
