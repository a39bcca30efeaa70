// The status-level masks; placeholder bodies for the rest, each replaced
// when its behaviour is built.
#include "hostmsg/status.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

namespace {

// Level N applies masks N to 3.
constexpr uint32_t LEVEL_MASKS[4] = {0xF57FFFFF, 0xFFBFFF7F, 0xEFFEBFFF, 0xFBFF7FDF};

}  // namespace

uint32_t cxe_status_level_filter(uint16_t level, uint32_t bits) {
  for (uint16_t i = level; i < 4; ++i) bits &= LEVEL_MASKS[i];
  return bits;
}

QmRc CxeRetUserStatus(CxeCtx* /*ctx*/, uint16_t /*destination*/, uint16_t /*user*/, uint32_t /*status_bits*/,
                      const char* /*text*/, uint32_t /*extra*/) {
  CXE_PLACEHOLDER_ANSWER("CxeRetUserStatus", 0);
}

QmRc CxeRetHostStatus(CxeCtx* /*ctx*/, uint16_t /*recipient_index*/, uint32_t /*status_bits*/,
                      const char* /*text*/) {
  CXE_PLACEHOLDER_ANSWER("CxeRetHostStatus", 0);
}

QmRc CxeRetMsgStatus(CxeCtx* /*ctx*/, uint32_t /*status_bits*/, const char* /*text*/) {
  CXE_PLACEHOLDER_ANSWER("CxeRetMsgStatus", 0);
}

QmRc CxeCheckQmMsg(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeCheckQmMsg", 0); }
