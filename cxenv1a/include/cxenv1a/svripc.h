// IPC channel of the host library to the platform's SNMP extension agent:
// numbered lines carrying tagged messages. Declared now so that the SNMP
// sub-agent links; the bodies come with the sub-agent and answer QM_NOT_YET
// (no agent) until then.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct SvrIpcChannel;

// Opens the channel of the agent named by `signature`; the agent's reply
// lands in reply (reply_size bytes).
[[nodiscard]] QmRc SvrOpenIpc(uint32_t signature, uint16_t version, uint32_t timeout_ms, void* reply,
                              size_t reply_size, SvrIpcChannel** channel_r);
// Reads one message of a line; QM_IPC_NOTHING / QM_IPC_NOTHING2 when nothing came.
[[nodiscard]] QmRc SvrReadIpc(SvrIpcChannel* channel, uint16_t line, uint16_t flags, void* buffer, size_t size,
                              size_t* length_r, uint16_t* kind_io, uint32_t* tag_io, uint32_t timeout_ms);
// Writes one message on a line.
[[nodiscard]] QmRc SvrWriteIpc(SvrIpcChannel* channel, uint16_t line, uint16_t flags, const void* data,
                               size_t length, uint16_t kind, const uint32_t* tag, uint32_t timeout_ms);
// Destroys the channel and clears the caller's handle.
void SvrDestroyIpc(SvrIpcChannel** channel, uint32_t timeout_ms);

// Extension: the agent's event, set after every good register, deregister or trap write.
[[nodiscard]] QmRc SvrEventOpen(const char* name, void** event_r);
[[nodiscard]] QmRc SvrEventSet(void* event);
