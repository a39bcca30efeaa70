// The outbound multi-byte writers as stages, and host 16-bit text into
// ISO-2022.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/stages.h"
#include "inetconv/charset_out.h"

namespace {

// A NUL that produced nothing ends the host text: the rest is consumed so
// that the pipeline does not stall on it.
void take_consumed(const unsigned char* src, uint16_t* available, uint16_t count, uint16_t produced) {
  // Both counts must be zero. If a designation was written ahead of a leading NUL, produced is not
  // 0, so the NUL stays available and is only dropped by a call that writes nothing.
  if (count == 0 && produced == 0 && *available > 0 && src[0] == 0) {
    *available = 0;
    return;
  }
  *available = static_cast<uint16_t>(*available - count);
}

// At the end of the input the text returns to ASCII; without room for that
// the stage asks to be called again.
void finish_in_ascii(CxeStage* stage, CharsetState* st, uint16_t left, unsigned char* dst, uint16_t room_given,
                     uint16_t* produced) {
  // Bytes still unread mean that more text has to be converted in the current mode, so the reset
  // waits for the call that takes the last of them.
  if (stage->state != CXE_STAGE_INPUT_ENDED || left != 0 || st->mode == CS_MODE_ASCII) return;
  uint16_t r = static_cast<uint16_t>(room_given - *produced);
  // Iso2022Reset takes the free room in r and gives back the bytes it wrote. With room 100 and 98
  // produced, r is 2 and the reset is put off.
  if (r >= 4 && Iso2022Reset(st, dst + *produced, &r) == 0) {
    *produced = static_cast<uint16_t>(*produced + r);
    return;
  }
  stage->state = CXE_STAGE_RUNNING;
}

}  // namespace

QmRc HostToIso2022Stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                        CxeStage* stage) {
  auto* d = static_cast<CharsetOutStageData*>(stage->data);
  const uint16_t room_given = *room;
  uint16_t lead = 0;
  // Set up on the first call only: the mode and designations in d->state have to carry over from
  // one buffer to the next.
  if (stage->state == CXE_STAGE_NEW) {
    CharsetOutInit(&d->state, static_cast<CharsetId>(d->outputCharset), d->charMap,
                   static_cast<CharsetId>(d->substitute));
    if (d->outputCharset == CHARSET_ISO_2022_KR) {
      // ISO-2022-KR designates its set once, at the start of the text.
      lead = room_given;
      // lead goes in as the room and comes back as the length written. On failure it must be 0, or
      // the text would start behind bytes that were never filled.
      if (Iso2022Designate(&d->state, dst, &lead, HOST_LANG_KR) != 0) lead = 0;
    }
  }
  uint16_t count = *available;
  uint16_t r = static_cast<uint16_t>(room_given - lead);
  const QmRc rc = HostToIso2022(&d->state, src, &count, dst + lead, &r);
  uint16_t produced = static_cast<uint16_t>(lead + r);
  // This comes before finish_in_ascii, which needs *available to hold what is left, not what was
  // offered. A leading NUL sets it to 0 and so lets the closing reset go out.
  take_consumed(src, available, count, produced);
  finish_in_ascii(stage, &d->state, *available, dst, room_given, &produced);
  *room = produced;
  return rc;
}

QmRc NativeToIso2022Stage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                          CxeStage* stage) {
  auto* d = static_cast<CharsetOutStageData*>(stage->data);
  const uint16_t room_given = *room;
  uint16_t lead = 0;
  if (stage->state == CXE_STAGE_NEW) {
    CharsetOutInit(&d->state, static_cast<CharsetId>(d->outputCharset), nullptr, CHARSET_NONE);
    // The native text is in the process's code page.
    const int dbcs = CxenvDbcsTypeOf(CxenvNativeLanguage());
    // A language type of 0 means the code page is not double-byte, and HOST_LANG_US stands in for
    // it.
    d->state.language = dbcs ? dbcs : HOST_LANG_US;
    if (d->outputCharset == CHARSET_ISO_2022_KR) {
      lead = room_given;
      if (Iso2022Designate(&d->state, dst, &lead, HOST_LANG_KR) != 0) lead = 0;
    }
  }
  uint16_t count = *available;
  uint16_t r = static_cast<uint16_t>(room_given - lead);
  // The last argument tells the converter whether more input can follow. It has to be read here,
  // because finish_in_ascii may set the state back to running.
  const QmRc rc = NativeToIso2022(&d->state, src, &count, dst + lead, &r, stage->state == CXE_STAGE_INPUT_ENDED);
  uint16_t produced = static_cast<uint16_t>(lead + r);
  take_consumed(src, available, count, produced);
  finish_in_ascii(stage, &d->state, *available, dst, room_given, &produced);
  *room = produced;
  return rc;
}

// EUC has no shift mode to leave and no designation to send first, so the whole buffer goes to the
// converter and *room comes back as its byte count.
QmRc HostToEucStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                    CxeStage* stage) {
  auto* d = static_cast<CharsetOutStageData*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) {
    CharsetOutInit(&d->state, static_cast<CharsetId>(d->outputCharset), d->charMap,
                   static_cast<CharsetId>(d->substitute));
  }
  uint16_t count = *available;
  const QmRc rc = HostToEuc(&d->state, src, &count, dst, room);
  take_consumed(src, available, count, *room);
  return rc;
}

QmRc HostWToIso2022(CharsetState* state, const uint16_t* text, uint16_t units, unsigned char* out,
                    uint16_t* room) {
  // Counting stops at a NUL or after units, whichever comes first; 0xFFFF sets no limit but the
  // NUL.
  size_t n = 0;
  while ((units == 0xFFFF || n < units) && text[n]) ++n;
  // A unit becomes at most 4 bytes of host 8-bit text.
  const size_t size = n * 4 + 1;
  auto* wide = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * sizeof(uint16_t)));
  auto* host = static_cast<unsigned char*>(_QmmmAlloc(size));
  // One of the two allocations may have succeeded, so both pointers are released. *room still
  // holds the caller's size on this path.
  if (!wide || !host) {
    _QmmmFree(wide);
    _QmmmFree(host);
    return QM_NO_MEMORY;
  }
  // The caller's text may stop at units without a NUL, and QmWS6toS6 is given no length, so it
  // needs this terminated copy.
  std::memcpy(wide, text, n * sizeof(uint16_t));
  wide[n] = 0;
  const uint16_t len = QmWS6toS6(wide, host, size);
  uint16_t count = len;
  const uint16_t room_given = *room;
  QmRc rc = HostToIso2022(state, host, &count, out, room);
  // The reset is added only when all the text went through, and needs 4 bytes plus one for the
  // NUL. With room 20 and 15 produced, 19 < 20 holds and r is 4; with 16 produced it is skipped.
  if (rc == 0 && count == len && state->mode != CS_MODE_ASCII && *room + 4 < room_given) {
    uint16_t r = static_cast<uint16_t>(room_given - 1 - *room);
    if (Iso2022Reset(state, out + *room, &r) == 0) {
      *room = static_cast<uint16_t>(*room + r);
      out[*room] = 0;
    }
  }
  _QmmmFree(wide);
  _QmmmFree(host);
  return rc;
}
