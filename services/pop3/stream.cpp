// RETR and TOP: a rendering streamed line by line, dot-stuffed, with the
// line ends as they stand in the text.
#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "inetconv/textstream.h"
#include "services/pop3/pop3.h"

namespace {

constexpr uint16_t OPEN_READ = 0x001;

QmRc open_reader(CxeCtx* ctx, MailItem* item, QmioFile* file, LineReader* r) {
  if (item->workFile[0]) {
    char work[QMIO_PATH_MAX];
    char path[QMIO_PATH_MAX];
    if (QmRc rc = CxeGetWorkDir(ctx, work)) return rc;
    if (QmRc rc = QmioPathModify(path, work, nullptr, item->workFile)) return rc;
    if (QmRc rc = QmioOpen(path, OPEN_READ, file)) return rc;
    return LineReaderInit(r, file, nullptr, 0);
  }
  static char empty[] = "";
  char* text = item->memoryText ? static_cast<char*>(item->memoryText) : empty;
  return LineReaderInit(r, nullptr, text, item->memoryText ? item->renderedSize : 0);
}

QmRc stream_lines(CxeCtx* ctx, LineReader* r, OutputStream* out, int32_t line_limit,
                  MailServiceCounters* counters) {
  bool header = true;      // until the empty line that ends the header block
  bool line_start = true;  // the next piece begins a line
  int32_t body_lines = 0;
  for (;;) {
    if (QmRc rc = LineReaderFill(r)) return rc;
    if (!r->moreData && r->readPos == r->length) return 0;
    if (line_start && !CxePulse(ctx)) return CX_GENERAL_ERROR;  // the gateway stops
    char* start = r->buffer + r->readPos;
    if (line_start && !header && line_limit >= 0 && body_lines >= line_limit) return 0;
    char* end = LineReaderNextLine(r);
    char* after = r->buffer + r->readPos;
    const bool whole = end != after;  // a line end follows this piece
    if (line_start && *start == '.') OutputStreamWrite(out, ".", 1);
    OutputStreamWrite(out, start, static_cast<uint32_t>(after - start));
    if (out->error) {
      counters->writeErrors.fetch_add(1);
      return out->error;
    }
    if (whole) {
      if (header && line_start && end == start)
        header = false;  // sent: the body starts after it
      else if (!header)
        ++body_lines;
    }
    line_start = whole;
  }
}

}  // namespace

QmRc WriteOutMessage(CxeCtx* ctx, MailItem* item, OutputStream* out, int32_t line_limit,
                     MailServiceCounters* counters) {
  CxeTraceEnter(ctx, "Pop3", "WriteOutMessage", line_limit);
  counters->retrieved.fetch_add(1);
  QmioFile file{};
  LineReader r{};
  QmRc rc = open_reader(ctx, item, &file, &r);
  if (rc == 0) {
    r.current = r.buffer;
    rc = stream_lines(ctx, &r, out, line_limit, counters);
  }
  LineReaderFree(&r);
  if (file.open) (void)QmioClose(&file);  // read-only: nothing to lose
  CxeTraceExit(ctx, "Pop3", "WriteOutMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
