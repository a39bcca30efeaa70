// Item text rendering: notes, tasks, appointments, phone messages (and the
// text of mail) become labelled lines of host 8-bit text, driven by a fixed
// render list per item class. A generator: each call gives the next piece,
// so it also serves as a stage-pipeline source in front of the encoders.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "hostmsg/attread.h"

struct CxeCtx;
struct CxeStage;

// Markers of the render lists (any other value is a host field id).
enum : uint16_t {
  CXE_STD_SEPARATOR = 43001,
  CXE_STD_END = 43002,
  CXE_STD_HEADER = 43003,
  CXE_STD_TEXT_PART = 43004,
  CXE_STD_STATUS_PRIVATE = 43005,
  CXE_STD_STATUS_NOTIFY = 43006,
};

// Render-mask bits.
enum : uint32_t {
  CXE_STD_F30 = 0x1,
  CXE_STD_F31 = 0x2,
  CXE_STD_OCCURRENCES = 0x4,
  CXE_STD_F34 = 0x8,
  CXE_STD_SEPARATORS = 0x10,
  CXE_STD_F39 = 0x40,
  CXE_STD_F37 = 0x80,
  CXE_STD_F36 = 0x100,
  CXE_STD_F45 = 0x200,
  CXE_STD_F53 = 0x400,
  CXE_STD_F61 = 0x800,
  CXE_STD_HEADER_LINE = 0x1000,
  CXE_STD_TEXT = 0x2000,
  CXE_STD_CHECK_BOXES = 0x4000,
  CXE_STD_F38 = 0x8000,
  CXE_STD_F95 = 0x10000,
  CXE_STD_F97 = 0x20000,
  CXE_STD_F112 = 0x40000,
  CXE_STD_PRIVATE = 0x80000,
  CXE_STD_F98 = 0x100000,
  CXE_STD_F102 = 0x400000,
  CXE_STD_F116 = 0x800000,
  CXE_STD_PRIORITY = 0x1000000,
  CXE_STD_NOTIFY = 0x2000000,
};

// Style bits: labels printed; leading blanks of labels kept (and check-box
// and later occurrence lines indented by 13 blanks).
enum : uint16_t { CXE_STD_LABELS = 0x1, CXE_STD_KEEP_BLANKS = 0x2 };

// A rendering in progress; owned by the caller, filled by the open.
struct CxeStandardMsg {
  const uint16_t* position;  // current entry of the class's render list
  uint16_t subIndex;         // line of a multi-line entry
  uint32_t remembered;       // last start date rendered, or check-box bits
  uint32_t mask;
  uint16_t style;
  uint32_t linePending;  // something rendered since the last separator
  QmfField* record;
  uint16_t itemClass;
  uint16_t width;
  CxeAttachmentIo text;  // reader of the item's text part; owner = the context
  // What an entry rendered beyond the room of the call that made it; handed
  // out by the following calls before the next entry.
  unsigned char* pending;
  uint32_t pendingLength;
  uint32_t pendingOffset;
};

// Prepares rendering `record` with the mask, style and wrap width. With
// CXE_STD_TEXT the item's first text attachment (kind 4) is opened; without
// one that bit is dropped. 0; CXE_NO_MORE when nothing is left to render;
// CXE_OUT_OF_MEMORY for an attachment field without a descriptor.
[[nodiscard]] QmRc CxeStandardMsgOpenBase(CxeCtx* ctx, QmfField* record, CxeStandardMsg* msg, uint32_t mask,
                                          uint16_t style, uint16_t width);
// The next piece into buffer; *length is the room in and the bytes produced
// out (0 once the item is complete). Nothing is cut: what does not fit comes
// in the next call. 0, CXE_ARGUMENT_ERROR (a list entry or class it does not
// know), CXE_OUT_OF_MEMORY, or the text part's read error (rendering goes on).
[[nodiscard]] QmRc CxeStandardMsgBlock(unsigned char* buffer, uint16_t* length, CxeStandardMsg* msg);
// Closes the text reader and frees what the rendering holds. 0.
QmRc CxeStandardMsgClose(CxeCtx* ctx, CxeStandardMsg* msg);
// Stage source (the chain's terminator) over an opened CxeStandardMsg in
// the stage's data.
[[nodiscard]] QmRc std_msg_stream(const unsigned char* src, uint16_t* available, unsigned char* dst,
                                  uint16_t* room, CxeStage* stage);

// The first field `id` of the record, its host 8-bit text converted to
// native text into out (size bytes, NUL-ended when room allows); *length_r
// the bytes written. A missing field or value: length 0 and 0. 0 or the
// conversion's code.
[[nodiscard]] QmRc CxeGetFieldNativeText(CxeCtx* ctx, QmfField* record, uint16_t id, char* out, uint32_t size,
                                         uint32_t* length_r);
