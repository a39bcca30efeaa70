// The multi-byte decoders as pipeline stages, and the 16-bit form for names.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/stages.h"
#include "inetconv/charset_multi.h"

namespace {

using Converter = QmRc (*)(CharsetState*, const unsigned char*, uint16_t*, unsigned char*, uint16_t*, bool);

// The converter reads count as the bytes offered and leaves in it the bytes it consumed, so
// available ends as what is still unread: 100 offered and 97 consumed leave 3 for the next call.
// The final flag is true only once the stage's input has ended.
QmRc run_stage(Converter fn, CharsetState* st, const unsigned char* src, uint16_t* available, unsigned char* dst,
               uint16_t* room, const CxeStage* stage) {
  uint16_t count = *available;
  const QmRc rc = fn(st, src, &count, dst, room, stage->state == CXE_STAGE_INPUT_ENDED);
  *available = static_cast<uint16_t>(*available - count);
  return rc;
}

}  // namespace

QmRc Iso2022ToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                        CxeStage* stage) {
  auto* d = static_cast<CharsetStageData*>(stage->data);
  // The state lives in the stage data and is set up on the first call only. Later calls carry on
  // from it, so a text split between two pieces keeps its mode; setting it up again would lose
  // that.
  if (stage->state == CXE_STAGE_NEW) {
    CharsetStateInit(&d->state, d->charMap, static_cast<CharsetId>(d->substitute));
    d->state.currentCharset = d->current;
  }
  return run_stage(Iso2022ToHost, &d->state, src, available, dst, room, stage);
}

QmRc EucToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                    CxeStage* stage) {
  auto* d = static_cast<CharsetStageData*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) {
    CharsetStateInit(&d->state, d->charMap, static_cast<CharsetId>(d->substitute));
    d->state.currentCharset = d->current;
    // Unlike the ISO-2022 stage, this one also fixes the language here, taken from the charset.
    d->state.language = CharsetLanguage(static_cast<CharsetId>(d->current));
  }
  return run_stage(EucToHost, &d->state, src, available, dst, room, stage);
}

QmRc NativeToHostStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  auto* d = static_cast<CharsetStageData*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) {
    CharsetStateInit(&d->state, d->charMap, static_cast<CharsetId>(d->substitute));
    d->state.currentCharset = d->current;
    // Both Chinese charsets start in HOST_LANG_CT, and a charset not listed starts in
    // HOST_LANG_US.
    switch (d->current) {
      case CHARSET_ISO_2022_JP:
        d->state.language = HOST_LANG_JP;
        break;
      case CHARSET_ISO_2022_KR:
        d->state.language = HOST_LANG_KR;
        break;
      case CHARSET_ISO_2022_CN:
      case CHARSET_ISO_2022_CN_EXT:
        d->state.language = HOST_LANG_CT;
        break;
      default:
        d->state.language = HOST_LANG_US;
        break;
    }
  }
  return run_stage(NativeToHost, &d->state, src, available, dst, room, stage);
}

QmRc Iso2022ToNativeStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                          CxeStage* stage) {
  auto* d = static_cast<CharsetStageData*>(stage->data);
  if (stage->state == CXE_STAGE_NEW) {
    // No substitute charset is passed here, so the stage data's substitute has no effect on this
    // stage.
    CharsetStateInit(&d->state, d->charMap, CHARSET_NONE);
    d->state.currentCharset = d->current;
  }
  return run_stage(Iso2022ToNative, &d->state, src, available, dst, room, stage);
}

// The room is in bytes, not units, and includes the terminator.
QmRc Iso2022ToHostW(CharsetState* state, const unsigned char* text, uint16_t length, uint16_t* out,
                    uint16_t room) {
  // The worst case: a TAB becomes the 12-byte tab function.
  const size_t need = static_cast<size_t>(length) * 12 + 2;
  // The 16-bit counts limit the text to 5461 bytes: 5461 * 12 + 2 is 65534, and one byte more
  // passes 65535. Room for one unit is needed for the empty string written below; this early
  // return leaves out untouched.
  if (need > UINT16_MAX || room < 2) return QM_NO_MEMORY;
  auto* buf = static_cast<unsigned char*>(_QmmmAlloc(need));
  if (!buf) return QM_NO_MEMORY;
  uint16_t count = length;
  uint16_t produced = static_cast<uint16_t>(need);
  (void)Iso2022ToHost(state, text, &count, buf, &produced, true);  // always 0
  // Host 16-bit text holds at most one unit a byte.
  auto* wide = static_cast<uint16_t*>(_QmmmAlloc((static_cast<size_t>(produced) + 1) * sizeof(uint16_t)));
  if (!wide) {
    _QmmmFree(buf);
    return QM_NO_MEMORY;
  }
  const uint16_t bytes = QmS6toWS6(buf, wide, (static_cast<size_t>(produced) + 1) * sizeof(uint16_t));
  _QmmmFree(buf);
  QmRc rc = 0;
  // The result is whole or empty, never cut short: 10 units are 20 bytes and need a room of 22
  // with the terminator.
  if (static_cast<size_t>(bytes) + sizeof(uint16_t) > room) {
    rc = QM_NO_MEMORY;
    out[0] = 0;
  } else {
    std::memcpy(out, wide, bytes + sizeof(uint16_t));
  }
  _QmmmFree(wide);
  return rc;
}

bool HasIso2022Escapes(const unsigned char* text, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    // A byte with the high bit set also counts, so true does not prove that an escape is present.
    // ESC with anything but '$' after it, as in ESC ( B, does not count.
    if (text[i] >= 0x80) return true;
    if (text[i] == 0x1B && i + 1 < length && text[i + 1] == '$') return true;
  }
  return false;
}
