// Between the header step and its received-message attachment.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct LineReader;
struct PartRecord;

// Where a header block began.
struct HeaderBlockStart {
  int32_t offset;
  int32_t lineCount;
};
void header_block_start(const LineReader* reader, HeaderBlockStart* start_r);

// Keeps the header block just read (from start to the reader's position),
// or with "AttachMsg" or an unknown charset the whole received message, as
// an attachment whose handle goes to record->attachment; the reader is back
// where it was. 0 or an error (nothing kept).
[[nodiscard]] QmRc KeepReceivedHeaders(CxeCtx* ctx, PartRecord* record, const HeaderBlockStart* start);
// Deletes a kept attachment and forgets it.
void DiscardReceivedHeaders(CxeCtx* ctx, PartRecord* record);
