// The line reader and the output stream.
#include "inetconv/textstream.h"

#include <algorithm>
#include <cstring>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/svtcp.h"

namespace {

// An LF that follows a CR which ended the previous fill belongs to that line end.
void skip_pending_lf(LineReader* r) {
  if (!r->pendingLf || r->readPos >= r->length) return;
  if (r->buffer[r->readPos] == '\n') {
    ++r->readPos;
    r->countedPos = r->readPos;
  }
  r->pendingLf = 0;
}

}  // namespace

QmRc LineReaderInit(LineReader* r, QmioFile* file, char* text, uint32_t length) {
  *r = LineReader{};
  if (text) {
    r->buffer = text;
    r->length = length;
    return 0;
  }
  r->buffer = static_cast<char*>(_QmmmAlloc(LINE_READER_BUFFER));
  if (!r->buffer) return QM_NO_MEMORY;
  r->buffer[0] = 0;
  r->file = file;
  r->moreData = 1;
  return 0;
}

void LineReaderFree(LineReader* r) {
  if (r->file) _QmmmFree(r->buffer);
  *r = LineReader{};
}

void LineReaderCountLines(LineReader* r) {
  const char* b = r->buffer;
  uint32_t at = r->countedPos;
  while (at < r->readPos) {
    const char c = b[at++];
    if (c == '\n') {
      ++r->lineCount;
    } else if (c == '\r') {
      ++r->lineCount;
      if (at < r->readPos && b[at] == '\n') ++at;
    }
  }
  r->countedPos = r->readPos;
}

QmRc LineReaderFill(LineReader* r) {
  if (r->countedPos != r->readPos) LineReaderCountLines(r);
  if (!r->file || !r->moreData || r->length - r->readPos > LINE_READER_TAIL) return 0;
  const uint32_t tail = r->length - r->readPos;
  std::memmove(r->buffer, r->buffer + r->readPos, tail);
  r->fileOffset += static_cast<int32_t>(r->readPos);
  r->readPos = r->countedPos = 0;
  r->length = tail;
  uint32_t got = 0;
  QmRc rc = QmioRead(r->file, -1, LINE_READER_READ, r->buffer + tail, &got);
  got = std::min(got, LINE_READER_READ);
  r->length += got;
  r->buffer[r->length] = 0;
  if (rc == QM_EOF) rc = 0;
  if (rc) return rc;
  if (got < LINE_READER_READ) r->moreData = 0;
  skip_pending_lf(r);
  if (!r->moreData) r->pendingLf = 0;
  return 0;
}

char* LineReaderNextLine(LineReader* r) {
  if (r->countedPos != r->readPos) LineReaderCountLines(r);
  skip_pending_lf(r);
  char* b = r->buffer;
  const uint32_t start = r->readPos;
  const uint32_t stop = start + std::min(r->length - start, LINE_READER_PIECE);
  // The first CR or LF: an LF is looked for first (a CR-only search would run
  // to the end of the buffer in LF-only text), then a CR before it.
  const char* lf = static_cast<const char*>(std::memchr(b + start, '\n', stop - start));
  const char* limit = lf ? lf : b + stop;
  const char* cr =
      static_cast<const char*>(std::memchr(b + start, '\r', static_cast<size_t>(limit - (b + start))));
  if (const char* hit = cr ? cr : lf) {
    const uint32_t at = static_cast<uint32_t>(hit - b);
    const char c = *hit;
    uint32_t next = at + 1;
    if (c == '\r') {
      if (next < r->length && b[next] == '\n')
        ++next;
      else if (next == r->length && r->moreData)
        r->pendingLf = 1;  // the next fill shows whether an LF follows
    }
    r->readPos = r->countedPos = next;
    ++r->lineCount;
    return b + at;
  }
  r->readPos = r->countedPos = stop;
  return b + stop;
}

namespace {

// The bytes from `offset` on are buffered and the file stands after them:
// they move to the front, and the buffer holds exactly one read's worth
// from there, the rest read or given back to the file.
QmRc reuse_buffered(LineReader* r, int32_t offset) {
  const uint32_t from = static_cast<uint32_t>(offset - r->fileOffset);
  uint32_t ahead = r->length - from;
  std::memmove(r->buffer, r->buffer + from, ahead);
  r->fileOffset = offset;
  r->readPos = r->countedPos = 0;
  if (ahead >= LINE_READER_READ) {
    ahead = LINE_READER_READ;
    r->file->pos = static_cast<int64_t>(offset) + ahead;
    r->moreData = 1;
  }
  r->length = ahead;
  QmRc rc = 0;
  if (r->moreData && ahead < LINE_READER_READ) {
    uint32_t got = 0;
    rc = QmioRead(r->file, -1, LINE_READER_READ - ahead, r->buffer + ahead, &got);
    got = std::min(got, LINE_READER_READ - ahead);
    r->length += got;
    if (rc == QM_EOF) rc = 0;
    if (!rc && got < LINE_READER_READ - ahead) r->moreData = 0;
  }
  r->buffer[r->length] = 0;
  if (!r->moreData) r->pendingLf = 0;
  return rc;
}

}  // namespace

QmRc LineReaderSeek(LineReader* r, int32_t offset) {
  r->pendingLf = 0;
  if (!r->file) {
    if (offset < 0 || static_cast<uint32_t>(offset) > r->length) return QM_IO_ERROR;
    r->readPos = static_cast<uint32_t>(offset);
    return LineReaderFill(r);
  }
  // A position inside the buffered bytes is reached without reading them
  // again: the reader is left as a seek and one read would leave it.
  const int64_t buffered_end = static_cast<int64_t>(r->fileOffset) + r->length;
  if (offset >= r->fileOffset && offset <= buffered_end && r->file->pos == buffered_end)
    return reuse_buffered(r, offset);
  if (QmRc rc = QmioSeek(r->file, offset, QMIO_FROM_START)) return rc;
  r->length = r->readPos = r->countedPos = 0;
  r->moreData = 1;
  r->fileOffset = offset;
  return LineReaderFill(r);
}

int LineReaderPiece(LineReader* r, LinePiece* piece, bool* at_line_start, QmRc* rc_r) {
  if (QmRc rc = LineReaderFill(r)) {
    *rc_r = rc;
    return -1;
  }
  skip_pending_lf(r);
  if (r->readPos >= r->length && !r->moreData) return 0;
  const int32_t before = r->lineCount;
  const uint32_t start = r->readPos;
  const char* end = LineReaderNextLine(r);
  piece->text = r->buffer + start;
  piece->length = static_cast<uint32_t>(end - piece->text);
  piece->lineStart = *at_line_start;
  // The end of the data ends a last line as well.
  piece->whole = r->lineCount != before || (r->readPos >= r->length && !r->moreData);
  piece->lineEnd = "";
  if (r->lineCount != before) {
    const uint32_t n = r->readPos - static_cast<uint32_t>(end - r->buffer);
    // A CR that ended the buffered data: the LF the next fill skips goes with it.
    piece->lineEnd = n == 2 || r->pendingLf ? "\r\n" : *end == '\r' ? "\r" : "\n";
  }
  *at_line_start = piece->whole;
  return 1;
}

QmRc OutputStreamInit(OutputStream* s, void* target, OutputStreamOpenFn open, void* context,
                      SvTcpEndpoint* connection) {
  *s = OutputStream{};
  s->buffer = static_cast<char*>(_QmmmAlloc(OUTPUT_STREAM_BUFFER + 1));
  if (!s->buffer) return QM_NO_MEMORY;
  s->target = target;
  s->open = open;
  s->openContext = context;
  s->connection = connection;
  s->opened = open ? 0 : 1;
  return 0;
}

OutputStream* OutputStreamWrite(OutputStream* s, const void* bytes, uint32_t count) {
  if (!s->buffer || count == 0) return s;
  count = std::min(count, OUTPUT_STREAM_BUFFER);
  if (OUTPUT_STREAM_BUFFER - s->used <= count) OutputStreamFlush(s);
  std::memcpy(s->buffer + s->used, bytes, count);
  s->lastByte = static_cast<const unsigned char*>(bytes)[count - 1];
  s->used += count;
  return s;
}

void OutputStreamFlush(OutputStream* s) {
  const uint32_t used = s->used;
  s->used = 0;
  if (s->error || !s->buffer) return;
  if (s->connection) {
    size_t written = 0;
    if (used) s->error = svTcpWrite(s->connection, s->buffer, used, &written);
    return;
  }
  if (!s->opened) {
    if (QmRc rc = s->open(s->openContext, s->target)) {
      s->error = rc;
      return;
    }
    s->opened = 1;
  }
  if (!used) return;
  uint32_t written = 0;
  // QmioWrite treats a short write as an error itself.
  s->error = QmioWrite(static_cast<QmioFile*>(s->target), QMIO_FROM_CURRENT, 0, used, s->buffer, &written);
}

void OutputStreamFinish(OutputStream* s, char** block_r, uint32_t* length_r) {
  if (block_r) *block_r = nullptr;
  if (length_r) *length_r = 0;
  if (!s->buffer) return;
  // After a failed open the output is not handed back as if it were whole.
  if (s->opened || s->connection || s->error || !block_r) {
    if (s->used && (s->opened || s->connection)) OutputStreamFlush(s);
    _QmmmFree(s->buffer);
    s->buffer = s->current = nullptr;
    s->used = 0;
    return;
  }
  char* block = s->buffer;
  block[s->used] = 0;
  if (s->used + 1 < OUTPUT_STREAM_BUFFER) {
    if (char* smaller = static_cast<char*>(_QmmmRealloc(block, s->used + 1))) block = smaller;
  }
  *block_r = block;
  if (length_r) *length_r = s->used;
  s->buffer = s->current = nullptr;
  s->used = 0;
}
