// The message text of a receive or send file into a stream.
#include "inetconv/wholemsg.h"

#include <strings.h>
#include <cstring>

#include "inetconv/textstream.h"

namespace {

enum class Walk { Envelope, Recipients, Text };

bool begins(const LinePiece& p, const char* word) {
  const size_t n = std::strlen(word);
  return p.length >= n && strncasecmp(p.text, word, n) == 0;
}

}  // namespace

QmRc ExtractWholeMessage(CxeCtx*, LineReader* reader, OutputStream* stream, uint32_t limit) {
  if (!reader->buffer || !stream->buffer) return QM_NO_MEMORY;
  reader->current = reader->buffer;
  stream->current = stream->buffer;
  if (QmRc rc = LineReaderSeek(reader, 0)) return rc;
  Walk state = Walk::Envelope;
  bool before_mail = false;  // lines before MAIL: a send file, dot-stuffed already
  bool skipping = false;     // the rest of an envelope line that came in pieces
  bool at_start = true;
  uint32_t total = 0;
  LinePiece p{};
  QmRc rc = 0;
  for (;;) {
    const int got = LineReaderPiece(reader, &p, &at_start, &rc);
    if (got < 0) return rc;
    if (got == 0) break;
    if (skipping) {
      skipping = !p.whole;
      continue;
    }
    if (p.lineStart && state == Walk::Envelope) {
      if (begins(p, "MAIL ")) {
        state = Walk::Recipients;
      } else {
        before_mail = true;
      }
      skipping = !p.whole;
      continue;
    }
    if (p.lineStart && state == Walk::Recipients) {
      if (begins(p, "RCPT")) {
        skipping = !p.whole;
        continue;
      }
      state = Walk::Text;
      if (begins(p, "DATA") && p.length == 4 && p.whole) continue;
    }
    if (p.lineStart && before_mail && p.whole && p.length == 1 && p.text[0] == '.') break;
    if (p.lineStart && !before_mail && p.length && p.text[0] == '.') OutputStreamWrite(stream, ".", 1);
    OutputStreamWrite(stream, p.text, p.length);
    // Every copied line ends in CR LF: a receive file keeps a client's bare
    // LF or CR as it came, and SMTP DATA may carry CR LF only.
    const uint32_t end = static_cast<uint32_t>(std::strlen(p.lineEnd));
    if (end) OutputStreamWrite(stream, "\r\n", 2);
    total += p.length + end;
    if (limit && p.whole && total >= limit) break;
  }
  OutputStreamFlush(stream);
  return 0;
}
