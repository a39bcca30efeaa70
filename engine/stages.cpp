// The stage pipeline: the pump that moves bytes from the input end toward
// record 0, and the three drivers built on it (feed into a sink, read from a
// source, write through a chain).
#include "engine/stages.h"

#include <cassert>
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Handed to handlers on their closing call, so no one writes through null.
struct StageScratch {
  unsigned char bytes[1];
};

CxeStage* stage_terminator(CxeStage* chain) {
  CxeStage* s = chain;
  while (s->bufferSize != 0) ++s;
  return s;
}

// Moves the held bytes to the start of the buffer, so a producer can append
// after the fill.
void stage_compact(CxeStage* s) {
  if (s->position == 0) return;
  if (s->fill) std::memmove(s->buffer, s->buffer + s->position, s->fill);
  s->position = 0;
}

// The pump's rule after a sink or transform call. A handler may itself set
// its state back to 2 (call me again once my output was taken) or to 4
// (nothing more to give); what it set stands.
void stage_after_call(CxeStage* s, uint16_t before, uint16_t left) {
  if (s->state != before) return;
  if (before == CXE_STAGE_NEW)
    s->state = CXE_STAGE_RUNNING;
  else if (before == CXE_STAGE_INPUT_ENDED && left == 0)
    s->state = CXE_STAGE_DRAINED;
}

enum class Step { Output, Input, Again, Return };

struct Pump {
  CxeStage* chain;
  CxeStage* term;
  CxeStage** cursor;
  QmRc rc = 0;
};

// Record 0: hand the output to the sink, or to the caller.
Step pump_record0(Pump& p) {
  CxeStage* s = p.chain;
  if (!s->handler) {
    if (p.cursor) *p.cursor = s;
    return Step::Return;
  }
  if (!s->buffer) {
    p.rc = QM_NO_MEMORY;
    return Step::Return;
  }
  stage_compact(s);
  uint16_t left = s->fill;
  const uint16_t before = s->state;
  QmRc rc = s->handler(s->buffer, &left, nullptr, nullptr, s);
  if (left > s->fill) left = s->fill;  // a sink cannot leave more than it got
  if (left && left != s->fill) std::memmove(s->buffer, s->buffer + (s->fill - left), left);
  const bool progress = left < s->fill;
  s->fill = left;
  stage_after_call(s, before, left);
  if (rc) {
    p.rc = rc;
    return Step::Return;
  }
  // A sink finishing after the end that takes a part at a time is given the
  // rest at once, called again rather than taken for stalled.
  if (s->state == CXE_STAGE_INPUT_ENDED && left && progress) return Step::Again;
  return Step::Input;
}

// A middle record: its transform reads its own buffer and appends to the
// buffer of the record before it.
Step pump_middle(Pump& p, CxeStage* s) {
  if (s->state == CXE_STAGE_DRAINED || s->state == CXE_STAGE_CLOSED) {
    // The stage said it has nothing more to give: what still reaches it is
    // not its to pass on.
    s->fill = 0;
    s->position = 0;
    return Step::Input;
  }
  if (s->fill == 0 && s->state != CXE_STAGE_INPUT_ENDED) {
    s->position = 0;
    return Step::Input;
  }
  CxeStage* out = s - 1;
  if (!s->buffer || !out->buffer) {
    p.rc = QM_NO_MEMORY;
    return Step::Return;
  }
  assert(s->handler && "a middle stage needs a transform");
  if (!s->handler) {
    p.rc = CXE_PARM_ERROR;
    return Step::Return;
  }
  stage_compact(out);
  uint16_t left = s->fill;
  uint16_t room = static_cast<uint16_t>(out->bufferSize - out->fill);
  const uint16_t room_given = room;
  const uint16_t before = s->state;
  QmRc rc = s->handler(s->buffer + s->position, &left, out->buffer + out->fill, &room, s);
  if (left > s->fill) left = s->fill;
  if (room > room_given) room = room_given;
  stage_after_call(s, before, left);
  if (rc) {
    p.rc = rc;
    return Step::Return;
  }
  const uint16_t consumed = static_cast<uint16_t>(s->fill - left);
  s->position = static_cast<uint16_t>(s->position + consumed);
  s->fill = left;
  out->fill = static_cast<uint16_t>(out->fill + room);
  if (room) return Step::Output;
  // Finishing after the end, a stage that consumed without producing is
  // called again while it makes progress.
  if (s->state == CXE_STAGE_INPUT_ENDED && consumed && left) return Step::Again;
  // A flushing stage that asks to be called again but can move nothing
  // would be called for ever.
  if (before == CXE_STAGE_INPUT_ENDED && consumed == 0 && s->state == CXE_STAGE_RUNNING) {
    p.rc = CXE_STAGE_OVERFLOW;
    return Step::Return;
  }
  stage_compact(s);
  return Step::Input;
}

// The terminator while input may still come: ask the source or the caller.
Step pump_terminator(Pump& p) {
  CxeStage* last = p.term - 1;
  if (!last->buffer) {
    p.rc = QM_NO_MEMORY;
    return Step::Return;
  }
  stage_compact(last);
  const uint16_t room_given = static_cast<uint16_t>(last->bufferSize - last->fill);
  if (room_given == 0) {
    // The last stage holds a full buffer it cannot consume: asking for input
    // now would read nothing, and a source's "nothing" means end of input.
    p.rc = CXE_STAGE_OVERFLOW;
    return Step::Return;
  }
  if (!p.term->handler) {
    if (p.cursor) *p.cursor = p.term;
    return Step::Return;
  }
  uint16_t room = room_given;
  QmRc rc = p.term->handler(nullptr, nullptr, last->buffer + last->fill, &room, p.term);
  if (room > room_given) room = room_given;
  if (p.term->state == CXE_STAGE_NEW) p.term->state = CXE_STAGE_RUNNING;
  if (rc) {
    p.rc = rc;
    return Step::Return;
  }
  last->fill = static_cast<uint16_t>(last->fill + room);
  if (room) return Step::Output;
  p.term->state = CXE_STAGE_DRAINED;
  return Step::Input;  // the caller sees state 4 and walks
}

// Input complete: the highest record still running is told its input ended.
// Answers the record to resume at, or null when the pump must return.
CxeStage* pump_end_walk(Pump& p) {
  for (CxeStage* s = p.term - 1;; --s) {
    if (s->state == CXE_STAGE_RUNNING) {
      s->state = CXE_STAGE_INPUT_ENDED;
      return s;
    }
    // Input put straight into a stage that was never called (the feed and
    // write drivers) is still to be handed on: call it, first call and all.
    if (s->state == CXE_STAGE_NEW && s->fill && s != p.term) return s;
    if (s->state == CXE_STAGE_INPUT_ENDED) {
      p.rc = CXE_STAGE_OVERFLOW;
      return nullptr;
    }
    if (s == p.chain) return nullptr;  // everything drained
  }
}

// Handles the caller's return to record 0 after taking output. Answers false
// when the pump must return at once.
bool pump_taken(CxeStage* s) {
  uint16_t taken = s->position;
  if (s->fill && s->position) std::memmove(s->buffer, s->buffer + s->position, s->fill);
  s->position = 0;
  if (s->state == CXE_STAGE_NEW) {
    s->state = CXE_STAGE_RUNNING;
  } else if (s->state == CXE_STAGE_INPUT_ENDED) {
    if (s->fill == 0)
      s->state = CXE_STAGE_DRAINED;
    else if (taken)
      return false;
  }
  return true;
}

// Copies the input into the last sized record for the two drivers without a
// source: 0, CXE_STAGE_OVERFLOW when it does not fit, 0x8101 without buffer.
QmRc stage_put_input(CxeStage* chain, const unsigned char* input, uint16_t length) {
  CxeStage* term = CxeStageLast(chain);
  CxeStage* last = term - 1;
  if (!last->buffer) return QM_NO_MEMORY;
  stage_compact(last);
  if (length > last->bufferSize - last->fill) return CXE_STAGE_OVERFLOW;
  if (length) std::memcpy(last->buffer + last->fill, input, length);
  last->fill = static_cast<uint16_t>(last->fill + length);
  term->state = CXE_STAGE_DRAINED;
  return 0;
}

// Takes record 0's output into out[*copied .. room); a piece that does not fit
// fills the room and answers CXE_STAGE_OVERFLOW, so no output is lost unseen.
QmRc stage_take_output(CxeStage* chain, unsigned char* out, uint16_t room, uint16_t* copied) {
  CxeStage* r0 = chain;
  const uint16_t space = static_cast<uint16_t>(room - *copied);
  const uint16_t n = r0->fill <= space ? r0->fill : space;
  if (n) std::memcpy(out + *copied, r0->buffer + r0->position, n);
  *copied = static_cast<uint16_t>(*copied + n);
  r0->position = static_cast<uint16_t>(r0->position + n);
  r0->fill = static_cast<uint16_t>(r0->fill - n);
  return r0->fill ? CXE_STAGE_OVERFLOW : 0;
}

// The loop the two copying drivers share: pump, take, until drained.
QmRc stage_drain(CxeStage* chain, CxeStage** cursor, unsigned char* out, uint16_t room, uint16_t* copied) {
  CxeStage* term = CxeStageLast(chain);
  for (;;) {
    QmRc rc = CxeStagesPump(chain, cursor);
    if (rc) return rc;
    if (*cursor == term) return 0;
    if (chain->fill == 0) return 0;
    rc = stage_take_output(chain, out, room, copied);
    if (rc) return rc;
  }
}

}  // namespace

void CxeStageAdd(CxeStage** cursor, CxeStageHandler handler, void* data, uint16_t buffer_size) {
  CxeStage* s = *cursor;
  std::memset(s, 0, sizeof *s);
  if (handler) {
    s->handler = handler;
    s->data = data;
  }
  s->bufferSize = buffer_size;
  *cursor = s + 1;
}

QmRc CxeStageSetData(CxeStage* chain, CxeStageHandler handler, void* data) {
  for (CxeStage* s = chain;; ++s) {
    if (s->handler == handler && handler) {
      s->data = data;
      return 0;
    }
    if (s->bufferSize == 0) return CXE_STAGE_NOT_FOUND;
  }
}

CxeStage* CxeStageLast(CxeStage* chain) { return stage_terminator(chain); }

QmRc CxeStagesAlloc(CxeStage* chain, CxeStage** cursor) {
  assert(chain->bufferSize != 0 && "record 0 must have a buffer");
  CxeStage* term = stage_terminator(chain);
  for (CxeStage* s = chain; s <= term; ++s) {
    s->fill = 0;
    s->position = 0;
    s->state = CXE_STAGE_NEW;
    s->buffer = nullptr;
  }
  for (CxeStage* s = chain; s < term; ++s) {
    s->buffer = static_cast<unsigned char*>(_QmmmAlloc(s->bufferSize));
    if (!s->buffer) {
      for (CxeStage* f = chain; f < s; ++f) {
        _QmmmFree(f->buffer);
        f->buffer = nullptr;
      }
      return QM_NO_MEMORY;
    }
  }
  if (cursor) *cursor = term->handler ? term : term - 1;
  return 0;
}

void CxeStagesFlush(CxeStage* chain) {
  StageScratch scratch{};
  CxeStage* term = stage_terminator(chain);
  for (CxeStage* s = chain; s <= term; ++s) {
    if (s->state != CXE_STAGE_RUNNING && s->state != CXE_STAGE_INPUT_ENDED) continue;
    s->state = CXE_STAGE_CLOSED;
    if (!s->handler) continue;
    uint16_t zero_a = 0, zero_b = 0;
    QmRc rc;
    if (s == chain)
      rc = s->handler(scratch.bytes, &zero_a, nullptr, nullptr, s);
    else if (s == term)
      rc = s->handler(nullptr, nullptr, scratch.bytes, &zero_b, s);
    else
      rc = s->handler(scratch.bytes, &zero_a, scratch.bytes, &zero_b, s);
    (void)rc;  // a closing call has nothing left to stop
  }
}

QmRc CxeStagesFree(CxeStage* chain) {
  CxeStagesFlush(chain);
  CxeStage* term = stage_terminator(chain);
  for (CxeStage* s = chain; s < term; ++s) {
    _QmmmFree(s->buffer);
    s->buffer = nullptr;
    s->fill = 0;
    s->position = 0;
  }
  return 0;
}

QmRc CxeStagesPump(CxeStage* chain, CxeStage** cursor) {
  Pump p{chain, stage_terminator(chain), cursor};
  CxeStage* at = chain + 1;
  CxeStage* c = cursor ? *cursor : nullptr;
  if (c && c->handler) {
    at = c;
  } else if (c == p.term) {
    at = p.term - 1;
  } else if (c == chain) {
    if (!chain->buffer) return QM_NO_MEMORY;
    if (!pump_taken(chain)) return 0;
  }
  for (;;) {
    Step step;
    if (at == chain) {
      step = pump_record0(p);
    } else if (at != p.term) {
      step = pump_middle(p, at);
    } else if (p.term->state != CXE_STAGE_DRAINED) {
      step = pump_terminator(p);
      if (step == Step::Input) continue;  // now in state 4: walk below
    } else {
      at = pump_end_walk(p);
      if (!at) return p.rc;
      continue;
    }
    switch (step) {
      case Step::Output:
        --at;
        break;
      case Step::Input:
        ++at;
        break;
      case Step::Again:
        break;
      case Step::Return:
      default:
        return p.rc;
    }
  }
}

QmRc CxeStagesFeed(CxeStage* chain, const unsigned char* input, uint16_t length) {
  QmRc rc = CxeStagesAlloc(chain, nullptr);
  if (rc) return rc;
  rc = stage_put_input(chain, input, length);
  if (!rc) rc = CxeStagesPump(chain, nullptr);
  (void)CxeStagesFree(chain);  // always 0
  return rc;
}

QmRc CxeStagesRead(CxeStage* chain, unsigned char* output, uint16_t* room) {
  uint16_t copied = 0;
  CxeStage* cursor = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) {
    rc = stage_drain(chain, &cursor, output, *room, &copied);
    (void)CxeStagesFree(chain);  // always 0
  }
  *room = copied;
  return rc;
}

QmRc CxeStagesWrite(CxeStage* chain, const unsigned char* input, uint16_t* input_length, unsigned char* output,
                    uint16_t* room) {
  uint16_t copied = 0;
  CxeStage* cursor = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) {
    rc = stage_put_input(chain, input, *input_length);
    if (!rc) {
      *input_length = 0;
      rc = stage_drain(chain, &cursor, output, *room, &copied);
    }
    (void)CxeStagesFree(chain);  // always 0
  }
  *room = copied;
  return rc;
}
