// The received header block (or the whole received message) kept as an
// attachment of the host message, byte for byte but for NUL bytes and with
// CR LF line ends, so nothing of what was received is lost to conversion.
#include "cxenv1a/qme.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/attclose.h"
#include "inetconv/attvalues.h"
#include "inetconv/headers.h"
#include "inetconv/headers_private.h"
#include "inetconv/linestages.h"
#include "inetconv/textstream.h"
#include "tolvane_strings.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t CHAIN_BUFFER = 4096;

// The source of the copy: the reader's bytes up to an offset (-1: to the
// end of the data).
struct CopySource {
  LineReader* r;
  int32_t end;
  QmRc error;
};

QmRc copy_source(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  auto* src = static_cast<CopySource*>(stage->data);
  LineReader* r = src->r;
  if (QmRc rc = LineReaderFill(r)) {
    src->error = rc;
    return rc;
  }
  uint32_t avail = r->length - r->readPos;
  if (src->end >= 0) {
    const int32_t at = r->fileOffset + static_cast<int32_t>(r->readPos);
    avail = at >= src->end ? 0 : std::min<uint32_t>(avail, static_cast<uint32_t>(src->end - at));
  }
  const uint32_t n = std::min<uint32_t>(avail, *room);
  if (n) std::memcpy(dst, r->buffer + r->readPos, n);
  r->readPos += n;
  r->countedPos = r->readPos;        // the caller puts the line count back after the copy
  *room = static_cast<uint16_t>(n);  // 0: the copy has ended
  return 0;
}

QmRc copy_into(CxeAttachmentIo* io, CopySource* src) {
  CxeStage chain[5];
  CxeStage* c = chain;
  CxeStageAdd(&c, att_put_stream1, io, CHAIN_BUFFER);
  CxeStageAdd(&c, CrlfStage, nullptr, CHAIN_BUFFER);
  CxeStageAdd(&c, StripNulStage, nullptr, CHAIN_BUFFER);
  CxeStageAdd(&c, copy_source, src, 0);
  CxeStage* cursor = nullptr;
  QmRc rc = CxeStagesAlloc(chain, &cursor);
  if (!rc) rc = CxeStagesPump(chain, &cursor);
  (void)CxeStagesFree(chain);  // always 0
  if (rc == CXE_NO_MORE) rc = 0;
  return src->error ? src->error : rc;
}

}  // namespace

void header_block_start(const LineReader* r, HeaderBlockStart* start) {
  start->offset = r->fileOffset + static_cast<int32_t>(r->readPos);
  start->lineCount = r->lineCount;
}

namespace {

QmRc keep_copy(CxeCtx* ctx, PartRecord* rec, const HeaderBlockStart* start, bool whole) {
  LineReader* r = rec->reader;
  const int32_t body_offset = r->fileOffset + static_cast<int32_t>(r->readPos);
  const int32_t body_lines = r->lineCount;
  CxeAttachmentIo io{};
  CxeAttachment* handle = nullptr;
  if (QmRc rc = CxePutAttachmentOpen(ctx, &io, nullptr, &handle)) return rc;
  CopySource src{r, whole ? -1 : body_offset, 0};
  QmRc rc = LineReaderSeek(r, start->offset);
  if (!rc) rc = copy_into(&io, &src);
  // Back to the body, whatever the copy did.
  const QmRc back = LineReaderSeek(r, body_offset);
  r->lineCount = body_lines;
  if (!rc) rc = back;
  const char* name =
      cxe_string(ctx->state->strings, whole ? STR_WHOLE_MESSAGE_ATTACHMENT_NAME : STR_HEADERS_ATTACHMENT_NAME);
  const QmRc closed = SmtpPutAttachmentClose(ctx, &io, name, SMTP_ATT_FILE, MP_MIXED, nullptr, rc == 0);
  if (!rc) rc = closed;
  if (rc) return rc;  // the writer withdrew the attachment
  const uint16_t kept = whole ? ATT_RECEIVED_WHOLE : ATT_RECEIVED_HEADERS;
  rec->attachment = handle;
  if (QmRc added = AddAttachmentValue(handle, ATT_VALUE_RECEIVED_KEPT, &kept, sizeof kept)) {
    DiscardReceivedHeaders(ctx, rec);
    return added;
  }
  if (rec->depth == 0) {
    rec->headerStartOffset = start->offset;
    rec->headerStartLines = start->lineCount;
    rec->keptWhole = whole ? 1 : 0;
  }
  return 0;
}

}  // namespace

QmRc KeepReceivedHeaders(CxeCtx* ctx, PartRecord* rec, const HeaderBlockStart* start) {
  const AgentRecord* a = agent_record(ctx);
  const bool unknown_charset = rec->contentTypeSeen && rec->charsetName[0] && rec->charset == CHARSET_NONE;
  return keep_copy(ctx, rec, start, rec->depth == 0 && (a->attachWholeMessage || unknown_charset));
}

QmRc KeepWholeReceivedMessage(CxeCtx* ctx, PartRecord* rec) {
  if (rec->depth != 0 || !rec->attachment || rec->keptWhole) return 0;
  DiscardReceivedHeaders(ctx, rec);
  const HeaderBlockStart start{rec->headerStartOffset, rec->headerStartLines};
  return keep_copy(ctx, rec, &start, true);
}

void DiscardReceivedHeaders(CxeCtx* ctx, PartRecord* rec) {
  auto* att = static_cast<CxeAttachment*>(rec->attachment);
  rec->attachment = nullptr;
  if (!att) return;
  (void)CxeAttachmentZap(ctx, att, nullptr);  // a work file left behind is the work directory's sweep
  att->head.destroy(att);
}
