// The kept body text of the message being composed.
#include "inetconv/bodytext.h"

#include <cstring>

#include "engine/threads.h"
#include "hostmsg/stdmsg.h"
#include "inetconv/agent.h"
#include "inetconv/compose.h"

namespace {

// Runs at most once per BodyText, since it leaves the state at something other than
// BODY_TEXT_UNREAD. NOT_KEPT is set first, so a failed open, a failed read and an oversized body
// all end as failures; only a zero-length block turns it into KEPT.
void read_body(CxeCtx* ctx, QmfField* record, BodyText* t) {
  t->state = BODY_TEXT_NOT_KEPT;
  CxeStandardMsg m;
  if (CxeStandardMsgOpenBase(ctx, record, &m, compose_body_mask(record), CXE_STD_LABELS, 70) == 0) {
    unsigned char buf[BODY_TEXT_PIECE];
    for (;;) {
      uint16_t len = sizeof buf;
      if (CxeStandardMsgBlock(buf, &len, &m) != 0) break;
      if (len == 0) {
        t->state = BODY_TEXT_KEPT;
        break;
      }
      // A body of exactly 1048576 bytes is still kept; one byte more gives it up.
      if (t->bytes.size() + len > BODY_TEXT_MAX) break;
      t->bytes.append(reinterpret_cast<const char*>(buf), len);
      t->pieces.push_back(len);
    }
  }
  (void)CxeStandardMsgClose(ctx, &m);  // always 0
  if (t->state != BODY_TEXT_KEPT) {
    // Fresh objects, because clear() would hold on to the capacity.
    t->bytes = std::string();
    t->pieces = std::vector<uint16_t>();
  }
}

}  // namespace

BodyTextScope::BodyTextScope(CxeCtx* ctx, QmfField* record) : ctx_(ctx), saved_(agent_thread(ctx)->bodyText) {
  const auto* kept = static_cast<const BodyText*>(saved_);
  // The destructor then writes back the pointer already there, so an inner scope for the same
  // record changes nothing.
  if (kept && kept->record == record) return;
  text_.record = record;
  agent_thread(ctx)->bodyText = &text_;
}

BodyTextScope::~BodyTextScope() { agent_thread(ctx_)->bodyText = saved_; }

BodyText* body_text_of(CxeCtx* ctx, QmfField* record) {
  auto* t = static_cast<BodyText*>(agent_thread(ctx)->bodyText);
  if (!t || !record || t->record != record) return nullptr;
  if (t->state == BODY_TEXT_UNREAD) read_body(ctx, record, t);
  return t->state == BODY_TEXT_KEPT ? t : nullptr;
}

QmRc BodyTextSource(const unsigned char*, uint16_t*, unsigned char* dst, uint16_t* room, CxeStage* stage) {
  const uint16_t cap = *room;
  *room = 0;
  auto* t = static_cast<BodyText*>(stage->data);
  if (stage->state == CXE_STAGE_CLOSED || cap == 0) return 0;
  if (!t) return QM_NO_MEMORY;
  // The position lives in the BodyText, so each new pass rewinds it and two passes over one text
  // must not interleave.
  if (stage->state == CXE_STAGE_NEW) t->piece = t->offset = t->at = 0;
  if (t->piece >= t->pieces.size()) return 0;
  const size_t left = t->pieces[t->piece] - t->offset;
  // A call never crosses a piece: 4096 bytes with room for 1500 each time go out as 1500, 1500 and
  // 1096.
  const uint16_t n = static_cast<uint16_t>(left < cap ? left : cap);
  std::memcpy(dst, t->bytes.data() + t->at, n);
  t->at += n;
  t->offset += n;
  if (t->offset == t->pieces[t->piece]) {
    ++t->piece;
    t->offset = 0;
  }
  *room = n;
  return 0;
}
