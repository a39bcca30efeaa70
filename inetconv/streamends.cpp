// Sources, sinks, the text measurer and the header filter.
#include "inetconv/streamends.h"

#include <strings.h>

#include <cstring>

#include "inetconv/stages_private.h"
#include "inetconv/textstream.h"

// Supplies the two ends of the conversion chains and a header filter that works between them.
// Sources write to dst and report the bytes made in *room; sinks read src and leave in *count the
// bytes not taken; the filter does both. What must last between calls lives in stage->data, while
// stage->state marks the first call, the end of the input and a closed stage. For each header line
// the filter asks HeaderLineClass, which looks the field name up in this table under the masked
// groups.
const HeaderFilterEntry HeaderFilterTable[] = {
    {"reply-to", HEADER_GROUP_ADDRESS},
    {"errors-to", HEADER_GROUP_ADDRESS},
    {"sender", HEADER_GROUP_ADDRESS},
    {"from", HEADER_GROUP_ADDRESS},
    {"to", HEADER_GROUP_ADDRESS},
    {"cc", HEADER_GROUP_ADDRESS},
    {"bcc", HEADER_GROUP_ADDRESS},
    {"apparently-to", HEADER_GROUP_ADDRESS},
    {"mime-version", HEADER_GROUP_MIME},
    {"content-type", HEADER_GROUP_MIME},
    {"content-transfer-encoding", HEADER_GROUP_MIME},
    {"content-id", HEADER_GROUP_MIME},
    {"content-description", HEADER_GROUP_MIME},
    {"content-disposition", HEADER_GROUP_MIME},
    {"encoding", HEADER_GROUP_MIME},
};
// The header declares the table without a size, so users elsewhere need this count.
const unsigned HEADER_FILTER_ENTRIES = sizeof HeaderFilterTable / sizeof HeaderFilterTable[0];

QmRc FileSourceStage(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  const uint32_t cap = *room;
  *room = 0;
  auto* file = static_cast<QmioFile*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED || cap == 0) return 0;
  if (!file) return QM_NO_MEMORY;
  uint32_t got = 0;
  const QmRc rc = QmioRead(file, -1, cap, dst, &got);
  // The end of the file is not an error: bytes read along with it are still passed on.
  if (rc != 0 && rc != QM_EOF) return rc;
  *room = static_cast<uint16_t>(got < cap ? got : cap);
  return 0;
}

QmRc MemorySourceStage(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  const uint32_t cap = *room;
  *room = 0;
  auto* m = static_cast<MemorySource*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED) return 0;
  if (!m) return QM_NO_MEMORY;
  // Restarting here lets the same MemorySource feed another chain.
  if (stage->state == CXE_STAGE_NEW) m->position = 0;
  // Producing nothing with 0 means the end. It is tested before the text pointer, so an empty
  // source may have a null text.
  if (m->position >= m->length) return 0;
  if (!m->text) return QM_NO_MEMORY;
  uint32_t n = m->length - m->position;
  // With 5000 bytes and a room of 2048 the calls give 2048, 2048, 904 and then 0.
  if (n > cap) n = cap;
  std::memcpy(dst, m->text + m->position, n);
  m->position += n;
  *room = static_cast<uint16_t>(n);
  return 0;
}

QmRc OutputStreamSink(const unsigned char* src, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  auto* out = static_cast<OutputStream*>(stage->data);
  const uint32_t n = *count;
  *count = 0;
  if (!out) return QM_NO_MEMORY;
  for (uint32_t at = 0; at < n;) {
    // No single write is larger than OUTPUT_STREAM_BUFFER.
    const uint32_t piece = n - at < OUTPUT_STREAM_BUFFER ? n - at : OUTPUT_STREAM_BUFFER;
    OutputStreamWrite(out, src + at, piece);
    at += piece;
  }
  // Failures of the writes above show only in the stream's error field, read once after the last
  // piece.
  return out->error ? INET_STREAM_FAILED : 0;
}

QmRc TextStatsSink(const unsigned char* src, uint16_t* count, unsigned char*, uint16_t*, CxeStage* stage) {
  auto* t = static_cast<TextStats*>(stage->data);
  const uint32_t n = *count;
  *count = 0;
  if (!t || stage->state == CXE_STAGE_CLOSED) return 0;
  if (stage->state == CXE_STAGE_NEW) *t = TextStats{};
  // A line may span several calls, so its length so far is carried in currentLine.
  uint32_t line = t->currentLine, longest = t->longestLine, seven = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = src[i];
    if (c == 0) {
      t->currentLine = line;
      t->longestLine = longest;
      // For "ab", NUL, "cd" bytes grows by 2 and *count comes back as 3, the NUL included.
      t->bytes += i;
      t->sevenBit += seven;
      *count = static_cast<uint16_t>(n - i);
      return INET_TEXT_HAS_NUL;
    }
    seven += c < 0x80;
    if (c == '\n') {
      if (line > longest) longest = line;
      line = 0;
    } else {
      ++line;
    }
  }
  t->currentLine = line;
  t->bytes += n;
  t->sevenBit += seven;
  if (stage->state == CXE_STAGE_INPUT_ENDED) {
    // A last line without LF is a line too.
    if (line > longest) longest = line;
    // The product needs 64 bits, as 32 would overflow from 42,949,673 seven-bit bytes on. The
    // result is rounded down: 2 of 3 gives 66.
    if (t->bytes) t->percent = static_cast<uint16_t>(uint64_t{t->sevenBit} * 100 / t->bytes);
  }
  t->longestLine = longest;
  return 0;
}

HeaderLine HeaderLineClass(const unsigned char* line, unsigned length, uint32_t mask, uint32_t* keep_r) {
  unsigned k = 0;
  while (k < length && line[k] != ':' && line[k] != '\n') ++k;
  if (k == length) return HEADER_LINE_INCOMPLETE;
  // The CR of an empty line is passed over, so CR LF ends the block just as a bare LF does.
  if (line[k] == '\n') return HEADER_LINE_END_OF_BLOCK;
  *keep_r = 1;
  for (unsigned e = 0; e < HEADER_FILTER_ENTRIES; ++e) {
    const HeaderFilterEntry& entry = HeaderFilterTable[e];
    // Equal length is required, so "to" does not match "topic".
    if (!(entry.group & mask) || std::strlen(entry.name) != k) continue;
    if (strncasecmp(entry.name, reinterpret_cast<const char*>(line), k) == 0) {
      *keep_r = 0;
      break;
    }
  }
  return HEADER_LINE_FIELD;
}

QmRc HeaderFilterStage(const unsigned char* src, uint16_t* available, unsigned char* dst, uint16_t* room,
                       CxeStage* stage) {
  auto* f = static_cast<HeaderFilterState*>(stage->data);
  const unsigned avail = *available, cap = *room;
  *room = 0;
  if (stage->state == CXE_STAGE_CLOSED || !f) return 0;
  if (stage->state == CXE_STAGE_NEW) {
    f->keep = 0;
    // Needed because phase 0 means inside a field, and the first name would then go unclassed.
    f->phase = HEADER_PHASE_LINE_START;
  }
  // Each kept byte is copied once and none is added, so o never passes i and one window can bound
  // both reading and writing.
  const StageWindow w = stage_window(stage, *available, static_cast<uint16_t>(cap));
  unsigned i = 0, o = 0;
  while (i < w.n && f->phase != HEADER_PHASE_BODY) {
    if (f->phase == HEADER_PHASE_LINE_START) {
      // Classing writes nothing, so it may look past the window.
      const HeaderLine cls = HeaderLineClass(src + i, avail - i, f->mask, &f->keep);
      if (cls == HEADER_LINE_END_OF_BLOCK) {
        f->phase = HEADER_PHASE_BODY;
        break;
      }
      if (cls == HEADER_LINE_INCOMPLETE) {
        // At the end of the input, or filling the whole buffer with neither
        // ":" nor LF, the rest counts as the end of the header block.
        if (stage->state == CXE_STAGE_INPUT_ENDED || (i == 0 && w.must_move)) f->phase = HEADER_PHASE_BODY;
        // The unfinished line is not consumed and is classed again when more input has come.
        break;
      }
      f->phase = HEADER_PHASE_FIELD;
    }
    // Inside a field: up to the next CR, then see whether the field goes on.
    const void* cr = std::memchr(src + i, '\r', w.n - i);
    // Only a CR can end the line here; a lone LF is copied or dropped with its field.
    const unsigned stop = cr ? static_cast<unsigned>(static_cast<const unsigned char*>(cr) - src) : w.n;
    if (f->keep) std::memcpy(dst + o, src + i, stop - i);
    if (f->keep) o += stop - i;
    i = stop;
    // The field goes on in the next call, with phase and keep as they are.
    if (!cr) break;
    // Two bytes after the CR are needed: the LF and the first byte of the next line, which tells a
    // fold from a new field. Until then the CR stays unconsumed.
    if (i + 2 >= w.n && !w.at_end) break;  // what follows the CR is not here yet
    if (i + 1 < w.n && src[i + 1] == '\n') {
      if (f->keep) {
        dst[o++] = '\r';
        dst[o++] = '\n';
      }
      i += 2;
      // The phase stays in the field, so with "To" masked both "To: a" and its continuation " b"
      // are dropped.
      if (i < w.n && (src[i] == ' ' || src[i] == '\t')) continue;  // a folded line
      f->phase = HEADER_PHASE_LINE_START;
      continue;
    }
    // A CR without LF is ordinary field content.
    if (f->keep) dst[o++] = '\r';
    ++i;
  }
  // After the header block nothing is copied; the body is taken as it comes.
  if (f->phase == HEADER_PHASE_BODY) i = w.n;
  return stage_finish(available, room, avail - i, o);
}
