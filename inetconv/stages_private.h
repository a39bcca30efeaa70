// Shared by the stage handlers of the Internet side: the stretch of input a
// handler looks at in one call, and when a tail it would hold back has to be
// handed on anyway because no more input can come behind it.
#pragma once
#include <cstdint>

#include "engine/stages.h"

struct StageWindow {
  unsigned n;      // bytes to look at: min(available, room)
  bool at_end;     // the window reaches the end of the input, and no more comes
  bool must_move;  // no more input can join the window: the input ended or fills its buffer
};

inline StageWindow stage_window(const CxeStage* stage, uint16_t available, uint16_t room) {
  StageWindow w;
  w.n = available < room ? available : room;
  const bool ended = stage->state == CXE_STAGE_INPUT_ENDED;
  w.at_end = ended && w.n == available;
  w.must_move = ended || (stage->bufferSize != 0 && available >= stage->bufferSize);
  return w;
}

// Ends a transform's call: `left` input bytes not consumed, `produced` written.
inline QmRc stage_finish(uint16_t* available, uint16_t* room, unsigned left, unsigned produced) {
  *available = static_cast<uint16_t>(left);
  *room = static_cast<uint16_t>(produced);
  return 0;
}
