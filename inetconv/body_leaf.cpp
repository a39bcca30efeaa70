// One leaf part of a received body: its lines through a stage chain (the
// decoder, NUL and line-end stages, the charset converter) into a body text
// item or an attachment; uuencoded and BinHex blocks inside it are taken out.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/attwrite.h"
#include "inetconv/agent.h"
#include "inetconv/b64qp.h"
#include "inetconv/body.h"
#include "inetconv/body_private.h"
#include "inetconv/charset_stages.h"
#include "inetconv/linestages.h"
#include "tolvane_strings.h"

namespace {

constexpr uint16_t CHAIN_BUFFER = 4096;
constexpr uint32_t CHAIN_RECORDS = 7;

struct Leaf {
  CxeCtx* ctx;
  PartRecord* rec;
  int32_t state;
  bool text;
  CxeAttachmentIo io;
  bool itemOpen;
  CxeStage chain[CHAIN_RECORDS];
  CxeStage* cursor;
  bool allocated;
  CharsetStageRecord charset;
  uint32_t fed;
  bool failed;
  unsigned char pendingEnd[2];
  uint32_t pendingLength;
};

bool is_text_part(const PartRecord* rec, int32_t state) {
  if (state == PSTATE_ENCODING_TEXT || state == PSTATE_PLAIN_RFC822) return true;
  if (state != PSTATE_BASE64 && state != PSTATE_QP && state != PSTATE_PLAIN) return false;
  return rec->contentType == CT_TEXT_PLAIN && rec->disposition != DISP_ATTACHMENT;
}

CharsetId text_charset(const PartRecord* rec) {
  if (!rec->contentTypeSeen || !rec->charsetName[0]) return CHARSET_US_ASCII;
  return static_cast<CharsetId>(rec->charset);
}

// The chain, output end first: the writer, the charset stage of a text
// part (or the native stage of an ISO-2022 text attachment), line ends,
// NULs, the decoder.
QmRc chain_build(Leaf* f) {
  CxeStage* c = f->chain;
  CxeStageAdd(&c, att_put_stream1, &f->io, CHAIN_BUFFER);
  const PartRecord* rec = f->rec;
  const CharsetId id = text_charset(rec);
  const bool native_attachment =
      !f->text && rec->contentType == CT_TEXT_PLAIN && id >= CHARSET_ISO_2022_JP && id <= CHARSET_ISO_2022_CN_EXT;
  if (f->text || native_attachment) {
    const CharsetStageRow row =
        CharsetStageFor(id, native_attachment, f->ctx->state->charMap,
                        static_cast<CharsetId>(agent_record(f->ctx)->eightBitCharset), &f->charset);
    CxeStageAdd(&c, row.handler, row.data, CHAIN_BUFFER);
  }
  if (f->state == PSTATE_ENCODING_TEXT) CxeStageAdd(&c, CrlfStage, nullptr, CHAIN_BUFFER);
  if (f->text || f->state == PSTATE_ENCODING_TEXT || rec->contentType == CT_TEXT_PLAIN)
    CxeStageAdd(&c, StripNulStage, nullptr, CHAIN_BUFFER);
  if (f->state == PSTATE_BASE64) CxeStageAdd(&c, Base64DecodeStage, nullptr, CHAIN_BUFFER);
  if (f->state == PSTATE_QP) CxeStageAdd(&c, QpDecodeStage, nullptr, CHAIN_BUFFER);
  CxeStageAdd(&c, nullptr, nullptr, 0);
  if (QmRc rc = CxeStagesAlloc(f->chain, &f->cursor)) return rc;
  f->allocated = true;
  return 0;
}

void note_failure(Leaf* f, QmRc rc, QmRc* error) {
  if (rc == CX_ATTACHMENT_CONVERT_ERROR)
    f->failed = true;
  else if (rc && !*error)
    *error = rc;
}

// Lines gather in the input stage's buffer; the chain runs once it is full
// (and at the end), not once a line: each run costs every stage a call and
// the writer a block.
QmRc chain_put(Leaf* f, const unsigned char* bytes, uint32_t n) {
  CxeStage* input = CxeStageLast(f->chain) - 1;
  f->fed += n;
  while (n && !f->failed) {
    if (input->position) {
      if (input->fill) std::memmove(input->buffer, input->buffer + input->position, input->fill);
      input->position = 0;
    }
    const uint32_t room = input->bufferSize - input->fill;
    const uint32_t k = n < room ? n : room;
    std::memcpy(input->buffer + input->fill, bytes, k);
    input->fill = static_cast<uint16_t>(input->fill + k);
    bytes += k;
    n -= k;
    if (input->fill < input->bufferSize) break;
    QmRc error = 0;
    note_failure(f, CxeStagesPump(f->chain, &f->cursor), &error);
    if (error) return error;
  }
  return 0;
}

// Ends the chain: what is gathered run through, then drained when it
// carried data, then freed.
QmRc chain_end(Leaf* f) {
  if (!f->allocated) return 0;
  QmRc error = 0;
  if (f->fed && !f->failed) {
    if ((CxeStageLast(f->chain) - 1)->fill) note_failure(f, CxeStagesPump(f->chain, &f->cursor), &error);
    if (!error && !f->failed) {
      CxeStageLast(f->chain)->state = CXE_STAGE_DRAINED;
      note_failure(f, CxeStagesPump(f->chain, &f->cursor), &error);
    }
  }
  (void)CxeStagesFree(f->chain);  // always 0
  f->allocated = false;
  return error;
}

bool starts_with_ci(const BodyLine& l, const char* word) {
  const size_t n = std::strlen(word);
  return l.length >= n && strncasecmp(l.text, word, n) == 0;
}

// The display name of an attachment: its name parameter or filename, its
// Encoding item's name, or the counter's name.
void attachment_name(const Leaf* f, const LeafPlan* plan, uint16_t counter, char* out, size_t room) {
  if (f->rec->name[0]) {
    // Read in the default charset of the strings language.
    const CxeStringTable* strings = f->ctx->state->strings;
    const CharsetId cs = LanguageCharset(static_cast<uint16_t>(strings ? strings->language : CXE_LANG_NONE));
    if (!charset_name_to_native(f->ctx->state->charMap, cs, f->rec->name, out, room))
      CopyBounded(out, f->rec->name, static_cast<uint32_t>(room));
  } else if (plan->itemName && plan->itemName[0]) {
    CopyBounded(out, plan->itemName, static_cast<uint32_t>(room));
  } else {
    const char* base = cxe_string(f->ctx->state->strings, STR_PART_ATTACHMENT_NAME);
    std::snprintf(out, room, "%s%03u", base ? base : "", static_cast<unsigned>(counter % 1000));
  }
}

QmRc leaf_once(Leaf* f, const LeafPlan* plan, uint16_t* counter, bool* at_boundary, bool* retry_plain) {
  PartRecord* rec = f->rec;
  LineReader* r = rec->reader;
  const bool host = rec->hostMode != 0;
  QmRc rc = 0;
  if (host) {
    rc = chain_build(f);
    if (!rc && !rec->passThrough) {
      rc = CxePutAttachmentOpen(f->ctx, &f->io, nullptr, nullptr);
      f->itemOpen = rc == 0;
    }
  }
  int32_t lines = 0;
  bool offer_blocks = true;
  while (!rc) {
    if ((rc = LineReaderFill(r))) break;
    if (body_at_end(r)) break;
    if (plan->lines >= 0 && lines >= plan->lines) {
      rc = SkipBlankLines(f->ctx, r, -1, 0);
      break;
    }
    const BodyLine l = body_peek_line(r);
    int kind = 0;
    if (plan->openCount && body_boundary_level(plan->open, plan->openCount, l, &kind)) {
      *at_boundary = true;
      f->pendingLength = 0;  // the line end before a boundary belongs to it
      break;
    }
    const bool uu =
        (f->state == PSTATE_UUENCODE || f->state == PSTATE_PLAIN_RFC822) && starts_with_ci(l, "begin ");
    const bool bh = (f->state == PSTATE_BINHEX || f->state == PSTATE_PLAIN_RFC822) && l.length && l.text[0] == '(';
    if (host && offer_blocks && (uu || bh)) {
      const int32_t offset = body_offset(r);
      const int32_t start_lines = r->lineCount;
      rc = uu ? uuDecode(f->ctx, r, rec->passThrough, rec->multipartKind) : binHex(f->ctx, r, rec->multipartKind);
      if (rc == CX_ATTACHMENT_CONVERT_ERROR) {
        // Read as ordinary lines, never offered to a decoder again.
        rc = LineReaderSeek(r, offset);
        r->lineCount = start_lines;
        offer_blocks = false;
        continue;
      }
      if (rc) break;
      ++*counter;
      lines += r->lineCount - start_lines;
      const int32_t left = plan->lines >= 0 ? plan->lines - lines : -1;
      const int32_t before = r->lineCount;
      rc = SkipBlankLines(f->ctx, r, left, plan->openCount != 0);
      lines += r->lineCount - before;
      continue;
    }
    offer_blocks = true;
    (void)body_next_line(r);
    ++lines;
    if (plan->lastEnd) *plan->lastEnd = l.full - l.length > 2 ? 2 : l.full - l.length;
    if (!host || rec->passThrough) continue;
    if (f->pendingLength) rc = chain_put(f, f->pendingEnd, f->pendingLength);
    if (!rc) rc = chain_put(f, reinterpret_cast<const unsigned char*>(l.text), l.length);
    f->pendingLength = l.full - l.length > 2 ? 2 : l.full - l.length;
    std::memcpy(f->pendingEnd, l.text + l.length, f->pendingLength);
    if (f->failed) break;
  }
  if (!rc && f->pendingLength && !f->failed) rc = chain_put(f, f->pendingEnd, f->pendingLength);
  const QmRc erc = chain_end(f);
  if (!rc) rc = erc;
  if (!f->itemOpen) return rc;
  f->itemOpen = false;
  const bool keep = !rc && f->fed && !f->failed;
  if (f->failed && f->state == PSTATE_BASE64) *retry_plain = true;
  QmRc crc;
  if (f->text) {
    crc = SmtpPutAttachmentClose(f->ctx, &f->io, nullptr, SMTP_ATT_TEXT, MP_MIXED, nullptr, keep);
  } else {
    char name[PART_NAME_ROOM + 8];
    attachment_name(f, plan, *counter, name, sizeof name);
    crc = SmtpPutAttachmentClose(f->ctx, &f->io, name, SMTP_ATT_FILE, rec->multipartKind, nullptr, keep);
    if (keep && !crc) ++*counter;
  }
  if (!rc) rc = crc;
  if (!rc && f->failed && !*retry_plain) rc = CX_ATTACHMENT_CONVERT_ERROR;
  return rc;
}

}  // namespace

QmRc body_leaf(CxeCtx* ctx, PartRecord* rec, const LeafPlan* plan, uint16_t* counter, bool* at_boundary) {
  auto* f = static_cast<Leaf*>(_QmmmAlloc(sizeof(Leaf)));
  if (!f) return QM_NO_MEMORY;
  LineReader* r = rec->reader;
  const int32_t offset = body_offset(r);
  const int32_t start_lines = r->lineCount;
  LeafPlan s = *plan;
  QmRc rc = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::memset(f, 0, sizeof *f);
    f->ctx = ctx;
    f->rec = rec;
    f->state = s.state;
    f->text = is_text_part(rec, s.state);
    *at_boundary = false;
    bool retry_plain = false;
    rc = leaf_once(f, &s, counter, at_boundary, &retry_plain);
    if (rc || !retry_plain) break;
    // Broken base64: the part is read again as it stands.
    rc = LineReaderSeek(r, offset);
    r->lineCount = start_lines;
    if (rc) break;
    s.state = PSTATE_PLAIN;
  }
  _QmmmFree(f);
  return rc;
}
