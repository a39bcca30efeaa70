// The message text of a spool file copied into an output stream: for the
// relay of received mail and for the message a notice returns. A receive
// file (its MAIL and RCPT lines first, its text stored as received) is
// copied to its end with every line that begins with "." dot-stuffed; a send
// file (its destination and HELO lines first, its text dot-stuffed already)
// is copied as it stands up to its "." line.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct LineReader;
struct OutputStream;

// Rewinds the reader and copies whole lines, each ended in CR LF, until
// `limit` bytes (0: no limit) are reached or passed. 0x8101 when the reader
// or the stream has no buffer; a reader failure (then nothing is flushed).
// A stream failure stays in the stream's error word.
[[nodiscard]] QmRc ExtractWholeMessage(CxeCtx* ctx, LineReader* reader, OutputStream* stream, uint32_t limit);
