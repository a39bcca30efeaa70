// Status reports and pass-through copies before the outbound conversion.
#include "inetconv/hoststatus.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru.h"
#include "hostmsg/status.h"
#include "inetconv/agent.h"
#include "inetconv/notice.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpSend";
// The status bits a notice has texts for.
constexpr uint32_t NOTICE_BITS = 0x0AC040A0;
// What the notice takes of the Internet message's stored texts.
constexpr size_t FOREIGN_ID_MAX = 255;
constexpr size_t SENDER_MAX = 255;
constexpr size_t CLOSING_TEXT_MAX = 97;

// A stored text, cut to at most `limit` bytes and ended at its first NUL.
std::string cut(const unsigned char* text, uint16_t length, size_t limit) {
  if (!text) return {};
  const auto* p = reinterpret_cast<const char*>(text);
  return std::string(p, strnlen(p, std::min<size_t>(length, limit)));
}

// Frees the reader's blocks on every way out.
struct StoredTexts {
  unsigned char* id = nullptr;
  unsigned char* sender = nullptr;
  unsigned char* closing = nullptr;
  uint16_t idLen = 0, senderLen = 0, closingLen = 0;
  ~StoredTexts() {
    _QmmmFree(id);
    _QmmmFree(sender);
    _QmmmFree(closing);
  }
};

// Walks the types of the status and their Internet recipients into one
// notice, started by the first type that has a text. *started_r tells
// whether the notice was started. 0 or the first failure.
QmRc write_recipients(CxeCtx* ctx, CxeStatReader* reader, const std::string& sender, StatusNotice* notice,
                      bool* started_r) {
  uint32_t type = 0;
  QmRc step = CxeStatGetFirstType(ctx, reader, 0xFFFFFFFF, &type);
  for (; step == 0; step = CxeStatGetNextType(ctx, reader, &type)) {
    const uint32_t bits = type & NOTICE_BITS;
    unsigned char* address = nullptr;
    uint16_t length = 0;
    uint32_t time = 0;
    QmRc walk = CxeStatGetFirstForeignAddr(ctx, reader, &time, &address, &length);
    for (; walk == 0; walk = CxeStatGetNextForeignAddr(ctx, reader, &time, &address, &length)) {
      if (!address) return QM_NO_MEMORY;
      // Listed whole: the SMTP server's command lines bound its length.
      const std::string text(reinterpret_cast<const char*>(address), length);
      _QmmmFree(address);
      address = nullptr;
      if (!*started_r) {
        // Bits without a text start no notice; the next type may.
        if (StatusMessageStart(ctx, notice, sender.c_str(), bits) != 0) break;
        *started_r = true;
      }
      if (QmRc rc = NoticeAddRecipient(notice, text.c_str(), nullptr)) return rc;
    }
    _QmmmFree(address);
    if (walk != 0 && walk != CXE_NO_MORE) return walk;
  }
  return step == CXE_NO_MORE ? QmRc{0} : step;
}

}  // namespace

QmRc HandleStatusMessage(CxeCtx* ctx) {
  (void)CxePulse(ctx);
  CxeStatReader* reader = nullptr;
  QmRc rc = CxeStatGetBeg(ctx, &reader);
  if (rc == CXE_NOT_STATUS) return rc;
  CxeTraceEnter(ctx, TAG, "HandleStatusMessage");
  // Without correlation there is no Internet message to report on.
  if (rc == 0 && reader && agent_record(ctx)->smtpOn) {
    StoredTexts t;
    rc = CxeStatGetForeignInfo(ctx, reader, &t.id, &t.idLen, &t.sender, &t.senderLen, &t.closing, &t.closingLen);
    const std::string id = cut(t.id, t.idLen, FOREIGN_ID_MAX);
    const std::string sender = cut(t.sender, t.senderLen, SENDER_MAX);
    const std::string closing = cut(t.closing, t.closingLen, CLOSING_TEXT_MAX);
    if (rc == 0)
      (void)CxeLogMsg(ctx, 3, cxe_string(ctx->state->strings, STR_STATUS_REPORT), id.c_str(), sender.c_str());
    StatusNotice notice{};
    bool started = false;
    if (rc == 0) rc = write_recipients(ctx, reader, sender, &notice, &started);
    // A started notice is always finished: on a failure already kept in its
    // stream the file is discarded there, so no partial notice leaves.
    if (started) {
      const QmRc finished = StatusMessageFinish(&notice, id.c_str(), closing.c_str());
      if (rc == 0) rc = finished;
    }
  }
  (void)CxeStatGetEnd(ctx, &reader);  // always 0
  CxeTraceExit(ctx, TAG, "HandleStatusMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

QmRc SendPassthruMessages(CxeCtx* ctx, const char*, AccessCheck*, uint32_t) {
  // Until the pass-through copies are written, every group is answered as
  // without SMTP: given up for the host to report.
  CxePassIter it;
  pass_iter_init(&it);
  QmRc rc = CxeGetFirstPass(ctx, &it);
  while (rc == 0) {
    const QmRc r = CxeRetPassStatus(ctx, 0, CXE_STATUS_GIVEN_UP);
    if (r && r != QM_NOT_YET) {
      rc = r;
      break;
    }
    rc = CxeGetNextPass(&it);
  }
  pass_iter_free(&it);
  // The grouping itself not built yet: no group to answer.
  return rc == CXE_NO_MORE || rc == CX_NO_MORE || rc == QM_NOT_YET ? 0 : rc;
}
