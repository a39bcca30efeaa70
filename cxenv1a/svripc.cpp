// Placeholders until the SNMP sub-agent builds the channel: no agent answers.
#include "cxenv1a/svripc.h"

#include "cxenv1a/diag.h"

QmRc SvrOpenIpc(uint32_t, uint16_t, uint32_t, void*, size_t, SvrIpcChannel** channel_r) {
  // The out pointer is cleared before the refusal, so the caller never keeps an uninitialised
  // channel.
  if (channel_r) *channel_r = nullptr;
  return cxenv_not_yet("SvrOpenIpc");
}
QmRc SvrReadIpc(SvrIpcChannel*, uint16_t, uint16_t, void*, size_t, size_t* length_r, uint16_t*, uint32_t*,
                uint32_t) {
  // A length of zero tells the caller that nothing was put into the buffer.
  if (length_r) *length_r = 0;
  return cxenv_not_yet("SvrReadIpc");
}
QmRc SvrWriteIpc(SvrIpcChannel*, uint16_t, uint16_t, const void*, size_t, uint16_t, const uint32_t*, uint32_t) {
  return cxenv_not_yet("SvrWriteIpc");
}
// Only the caller's pointer is reset; SvrOpenIpc creates no channel, so there is nothing to
// release.
void SvrDestroyIpc(SvrIpcChannel** channel, uint32_t) {
  if (channel) *channel = nullptr;
}
QmRc SvrEventOpen(const char*, void** event_r) {
  if (event_r) *event_r = nullptr;
  return cxenv_not_yet("SvrEventOpen");
}
QmRc SvrEventSet(void*) { return cxenv_not_yet("SvrEventSet"); }
