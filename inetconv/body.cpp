// The body walk: multiparts by their boundary lines, encapsulated messages
// as nested host messages, leaf parts through their stage chains.
#include "inetconv/body.h"

#include <strings.h>

#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/msgfile.h"
#include "inetconv/body_private.h"
#include "inetconv/msgtree.h"
#include "inetconv/received.h"

namespace {

constexpr const char* TAG = "SmtpRecv";

// Where a leaf part stopped.
enum class Stop { End, Boundary };

// The open boundaries, innermost last, of the whole walk (across
// encapsulated messages, so a nested message that never closes cannot eat
// the enclosing multipart).
struct Walk {
  char open[MULTIPART_DEPTH_MAX][PART_BOUNDARY_ROOM];
  uint32_t openCount;
  uint16_t counter;  // attachment counter of the message being read
  uint32_t lastEnd;  // line-end bytes of the last line consumed
  // A text/plain part named a charset the gateway does not convert (UTF-8
  // first of all): the whole received message is kept.
  bool foreignText;
};

// The header step of the mode.
QmRc part_headers(CxeCtx* ctx, PartRecord* rec) {
  return rec->treeMode ? TreeHeaders(ctx, rec) : receive_entries(ctx)->processHeaders(ctx, rec);
}

// A part's end for the tree: before the line end that belongs to the
// boundary line after it.
QmRc tree_part_end(PartRecord* rec, const Walk& w, bool at_boundary) {
  if (!rec->treeMode) return 0;
  return tree_leave_part(rec, at_boundary ? w.lastEnd : 0, at_boundary && w.lastEnd ? 1 : 0);
}

uint32_t boundary_level(const Walk& w, const BodyLine& l, int* kind_r) {
  return body_boundary_level(w.open, w.openCount, l, kind_r);
}

QmRc walk_entity(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop);

}  // namespace

// ---- lines, boundaries, blank lines ----

uint32_t body_boundary_level(const char (*open)[70], uint32_t count, const BodyLine& l, int* kind_r) {
  if (l.length < 3 || l.text[0] != '-' || l.text[1] != '-') return 0;
  for (uint32_t i = count; i > 0; --i) {
    const int k = MatchBoundary(l.text, l.full, open[i - 1]);
    if (k) {
      *kind_r = k;
      return i;
    }
  }
  return 0;
}

int MatchBoundary(const char* line, uint32_t length, const char* boundary) {
  const size_t b = std::strlen(boundary);
  if (b == 0 || length < b + 2 || line[0] != '-' || line[1] != '-') return 0;
  if (strncasecmp(line + 2, boundary, b) != 0) return 0;
  uint32_t at = static_cast<uint32_t>(b + 2);
  int kind = 1;
  if (at + 2 <= length && line[at] == '-' && line[at + 1] == '-') {
    kind = 2;
    at += 2;
  }
  // Transport padding after the boundary is allowed.
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == length || line[at] == '\r' || line[at] == '\n') return kind;
  return 0;
}

QmRc SkipBlankLines(CxeCtx* /*ctx*/, LineReader* r, int32_t count, int stop_before_boundary) {
  for (int32_t n = 0; count < 0 || n < count; ++n) {
    if (QmRc rc = LineReaderFill(r)) return rc;
    if (body_at_end(r)) return 0;
    const ReadMark m = body_mark(r);
    const BodyLine l = body_next_line(r);
    if (l.length != 0) {
      body_back(r, m);
      return 0;
    }
    if (stop_before_boundary) {
      const BodyLine next = body_peek_line(r);
      if (next.length >= 2 && next.text[0] == '-' && next.text[1] == '-') {
        body_back(r, m);
        return 0;
      }
    }
  }
  return 0;
}

// ---- attachments ----

QmRc AttachNestedMessage(CxeCtx* ctx, QmfField* nested) {
  if (!nested) return 0;
  CxeAttachment* d = CxeAttachmentNew();
  if (!d) {
    QmfFreeField(nested, 0x200);
    return QM_NO_MEMORY;
  }
  d->kind = SMTP_ATT_NESTED;
  d->nested = nested;
  if (QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_NESTED, 1, 0, &d->head)) {
    d->head.destroy(d);  // frees the nested record with it
    return QM_NO_MEMORY;
  }
  return 0;
}

// ---- nested records ----

namespace {

// The context's message while an encapsulated message is built.
struct SavedMessage {
  void* transport;
  QmfField* envelope;
  QmfField* message;
};

void SaveCurrentMessage(CxeCtx* ctx, SavedMessage* s) {
  *s = {ctx->msg.transportMsg, ctx->msg.envelope, ctx->msg.message};
  ctx->msg.transportMsg = nullptr;
  ctx->msg.envelope = nullptr;
  ctx->msg.message = nullptr;
}

// Gives back the outer message; the nested one (envelope dropped) is
// handed to the caller.
QmfField* RestoreCurrentMessage(CxeCtx* ctx, const SavedMessage* s) {
  QmfField* nested = ctx->msg.message;
  if (ctx->msg.envelope && ctx->msg.envelope != nested) QmfFreeField(ctx->msg.envelope, 0x200);
  ctx->msg.transportMsg = s->transport;
  ctx->msg.envelope = s->envelope;
  ctx->msg.message = s->message;
  return nested;
}

// What EnterPart keeps besides the record copy.
struct SavedPart {
  PartRecord copy;
  SavedMessage message;
};

}  // namespace

QmRc EnterPart(CxeCtx* ctx, PartRecord* rec, uint32_t body_part) {
  auto* s = static_cast<SavedPart*>(_QmmmAlloc(sizeof(SavedPart)));
  if (!s) return QM_NO_MEMORY;
  std::memset(s, 0, sizeof *s);
  std::memcpy(&s->copy, rec, sizeof *rec);
  if (rec->treeMode) {
    if (QmRc rc = tree_enter_part(rec)) {
      _QmmmFree(s);
      return rc;
    }
  }
  rec->saved = &s->copy;
  rec->bodyPart = body_part;
  // The outer record keeps its subject (and an outer message its list): the
  // part's header step starts its own.
  rec->subject = nullptr;
  if (!body_part) {
    ++rec->depth;
    SaveCurrentMessage(ctx, &s->message);
    rec->encodingHead = rec->encodingCurrent = nullptr;
  }
  InitPartRecord(rec);
  return 0;
}

QmRc LeavePart(CxeCtx* ctx, PartRecord* rec) {
  if (!rec->bodyPart) FreePartRecord(rec);
  if (!rec->saved) return 0;
  auto* s = reinterpret_cast<SavedPart*>(rec->saved);
  if (rec->bodyPart) {
    _QmmmFree(rec->subject);
    std::memcpy(rec, &s->copy, offsetof(PartRecord, sender));
  } else {
    QmfField* nested = RestoreCurrentMessage(ctx, &s->message);
    std::memcpy(rec, &s->copy, sizeof *rec);
    rec->encapsulated = nested;
  }
  _QmmmFree(s);
  return 0;
}

// ---- the walk ----

namespace {

bool is_multipart(ContentTypeId t) { return t >= CT_MULTIPART_MIXED && t <= CT_MULTIPART_APPLEDOUBLE; }

QmRc leaf(CxeCtx* ctx, PartRecord* rec, Walk* w, int32_t state, int32_t lines, const char* name, Stop* stop) {
  LeafPlan plan{state, lines, name, w->open, w->openCount, &w->lastEnd};
  if (rec->contentType == CT_TEXT_PLAIN && rec->contentTypeSeen && rec->charsetName[0] &&
      rec->charset == CHARSET_NONE) {
    w->foreignText = true;
  }
  bool at_boundary = false;
  QmRc rc = body_leaf(ctx, rec, &plan, &w->counter, &at_boundary);
  *stop = at_boundary ? Stop::Boundary : Stop::End;
  return rc;
}

// A plain message with an Encoding header: its items in order, each of its
// line count; what follows the list is text.
QmRc walk_encoded(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop) {
  for (EncodingItem* e = rec->encodingHead; e; e = e->next) {
    int32_t state = PSTATE_ENCODING_TEXT;
    if (e->kind == ENC_KIND_UUENCODE) state = PSTATE_UUENCODE;
    if (e->kind == ENC_KIND_BINHEX) state = PSTATE_BINHEX;
    if (QmRc rc = leaf(ctx, rec, w, state, e->lines, e->name[0] ? e->name : nullptr, stop)) return rc;
    if (*stop != Stop::End || body_at_end(rec->reader)) return 0;
    if (e->lines < 0) return 0;
  }
  return leaf(ctx, rec, w, PSTATE_ENCODING_TEXT, -1, nullptr, stop);
}

// The body of a record whose headers are read: its parts, its nested
// message, or its content as one leaf.
QmRc walk_multipart(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop);
QmRc walk_nested(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop);

QmRc walk_entity(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop) {
  if (rec->contentTypeSeen && is_multipart(rec->contentType) && rec->boundarySeen && rec->boundary[0] &&
      w->openCount < MULTIPART_DEPTH_MAX)
    return walk_multipart(ctx, rec, w, stop);
  // A digest's part without a type of its own is a message too.
  const bool message = rec->partState == PSTATE_MESSAGE || rec->contentType == CT_MESSAGE_RFC822;
  if (rec->contentTypeSeen && message && rec->depth < ENCAPSULATION_DEPTH_MAX)
    return walk_nested(ctx, rec, w, stop);
  if (!rec->contentTypeSeen && rec->encodingHead) return walk_encoded(ctx, rec, w, stop);
  const int32_t state = rec->contentTypeSeen ? rec->partState : PSTATE_PLAIN_RFC822;
  return leaf(ctx, rec, w, state, -1, nullptr, stop);
}

// The lines up to the next open boundary (not consumed) or the end, dropped.
QmRc skip_to_boundary(LineReader* r, Walk& w, Stop* stop) {
  for (;;) {
    if (QmRc rc = LineReaderFill(r)) return rc;
    if (body_at_end(r)) {
      *stop = Stop::End;
      return 0;
    }
    int kind = 0;
    if (boundary_level(w, body_peek_line(r), &kind)) {
      *stop = Stop::Boundary;
      return 0;
    }
    const BodyLine l = body_next_line(r);
    w.lastEnd = l.full - l.length > 2 ? 2 : l.full - l.length;
  }
}

QmRc walk_multipart(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop) {
  LineReader* r = rec->reader;
  const uint32_t level = ++w->openCount;
  CopyBounded(w->open[level - 1], rec->boundary, PART_BOUNDARY_ROOM);
  // The preamble: a leaf of the multipart's own type (an attachment).
  QmRc rc = leaf(ctx, rec, w, rec->partState, -1, nullptr, stop);
  while (!rc && *stop == Stop::Boundary) {
    if ((rc = LineReaderFill(r))) break;
    int kind = 0;
    const uint32_t at = boundary_level(*w, body_peek_line(r), &kind);
    if (at != level) break;  // an enclosing boundary: this multipart was never closed
    const BodyLine bl = body_next_line(r);
    w->lastEnd = bl.full - bl.length > 2 ? 2 : bl.full - bl.length;
    if (kind == 2) {
      // The epilogue is dropped up to an enclosing boundary.
      --w->openCount;
      return skip_to_boundary(r, *w, stop);
    }
    if ((rc = EnterPart(ctx, rec, 1))) break;
    rc = part_headers(ctx, rec);
    if (!rc) rc = walk_entity(ctx, rec, w, stop);
    if (!rc) rc = tree_part_end(rec, *w, *stop == Stop::Boundary);
    const QmRc lrc = LeavePart(ctx, rec);
    if (!rc) rc = lrc;
  }
  --w->openCount;
  return rc;
}

QmRc walk_nested(CxeCtx* ctx, PartRecord* rec, Walk* w, Stop* stop) {
  QmRc rc = EnterPart(ctx, rec, 0);
  if (rc) return rc;
  const uint16_t counter = w->counter;
  w->counter = 0;
  rc = part_headers(ctx, rec);
  if (!rc) rc = walk_entity(ctx, rec, w, stop);
  if (!rc) rc = tree_part_end(rec, *w, *stop == Stop::Boundary);
  if (!rc && rec->hostMode) rc = body_add_message_attachment(ctx, rec);
  w->counter = counter;
  const QmRc lrc = LeavePart(ctx, rec);
  if (!rc) rc = lrc;
  QmfField* nested = static_cast<QmfField*>(rec->encapsulated);
  rec->encapsulated = nullptr;
  if (rc) {
    if (nested) QmfFreeField(nested, 0x200);
    return rc;
  }
  return AttachNestedMessage(ctx, nested);
}

}  // namespace

QmRc body_add_message_attachment(CxeCtx* ctx, PartRecord* rec) {
  auto* att = static_cast<CxeAttachment*>(rec->attachment);
  if (!att) return 0;
  rec->attachment = nullptr;
  if (ctx->msg.message && QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FIRST, 1, 0, &att->head) == 0) return 0;
  (void)CxeAttachmentZap(ctx, att, nullptr);  // its work file goes with it
  att->head.destroy(att);
  return QM_NO_MEMORY;
}

QmRc ProcessData(CxeCtx* ctx, PartRecord* rec) {
  CxeTraceEnter(ctx, TAG, "ProcessData");
  auto* w = static_cast<Walk*>(_QmmmAlloc(sizeof(Walk)));
  QmRc rc = w ? 0 : QM_NO_MEMORY;
  if (w) {
    std::memset(w, 0, sizeof *w);
    rec->encodingCurrent = nullptr;
    Stop stop = Stop::End;
    rc = walk_entity(ctx, rec, w, &stop);
    if (!rc && w->foreignText && rec->hostMode) rc = KeepWholeReceivedMessage(ctx, rec);
    _QmmmFree(w);
  }
  const QmRc arc = rec->hostMode ? body_add_message_attachment(ctx, rec) : 0;
  if (!rc) rc = arc;
  CxeTraceExit(ctx, TAG, "ProcessData", rc);
  return rc;
}
