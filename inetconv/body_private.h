// Shared by the body step's files: the line helpers over the reader.
#pragma once
#include <cstdint>

#include "inetconv/textstream.h"

// A reader position inside its buffer, to look at a line and go back.
struct ReadMark {
  uint32_t readPos;
  uint32_t countedPos;
  int32_t lineCount;
  int32_t pendingLf;
};

inline ReadMark body_mark(const LineReader* r) { return {r->readPos, r->countedPos, r->lineCount, r->pendingLf}; }
inline void body_back(LineReader* r, const ReadMark& m) {
  r->readPos = m.readPos;
  r->countedPos = m.countedPos;
  r->lineCount = m.lineCount;
  r->pendingLf = m.pendingLf;
}
inline bool body_at_end(const LineReader* r) { return !r->moreData && r->readPos >= r->length; }
inline int32_t body_offset(const LineReader* r) { return r->fileOffset + static_cast<int32_t>(r->readPos); }

// One line as the reader holds it: text without its line end and the
// length with it. Valid until the next fill.
struct BodyLine {
  const char* text;
  uint32_t length;  // without the line end
  uint32_t full;    // with the line end
};

// Consumes the next line (the reader filled by the caller).
inline BodyLine body_next_line(LineReader* r) {
  if (r->countedPos != r->readPos) LineReaderCountLines(r);
  if (r->pendingLf && r->readPos < r->length && r->buffer[r->readPos] == '\n') {
    ++r->readPos;
    r->countedPos = r->readPos;
  }
  r->pendingLf = 0;
  const char* start = r->buffer + r->readPos;
  const char* end = LineReaderNextLine(r);
  return {start, static_cast<uint32_t>(end - start), static_cast<uint32_t>(r->buffer + r->readPos - start)};
}

// The next line without consuming it.
inline BodyLine body_peek_line(LineReader* r) {
  const ReadMark m = body_mark(r);
  const BodyLine l = body_next_line(r);
  body_back(r, m);
  return l;
}

struct CxeCtx;
struct PartRecord;

// One leaf part: its state, the lines it may take (-1: no limit), the name
// of its Encoding item, and the open boundaries that end it.
struct LeafPlan {
  int32_t state;
  int32_t lines;
  const char* itemName;
  const char (*open)[70];
  uint32_t openCount;
  uint32_t* lastEnd;  // the line-end bytes of the last line consumed
};

// Reads the leaf up to an open boundary (not consumed; *at_boundary set) or
// the end, into a body text item or an attachment. *counter numbers the
// unnamed attachments. 0, CX_ATTACHMENT_CONVERT_ERROR or an error.
[[nodiscard]] QmRc body_leaf(CxeCtx* ctx, PartRecord* rec, const LeafPlan* plan, uint16_t* counter,
                             bool* at_boundary);
// The open boundary the line is (its level, 1 innermost-last numbering) and
// its kind (1 next part, 2 close) in *kind_r; 0 when none.
uint32_t body_boundary_level(const char (*open)[70], uint32_t count, const BodyLine& line, int* kind_r);
// The record's received-message attachment, when one was made, added as
// field 42001 of the current message. 0 or 0x8101.
[[nodiscard]] QmRc body_add_message_attachment(CxeCtx* ctx, PartRecord* rec);
