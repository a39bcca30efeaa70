// The received-message processing: the envelope of a receive file gives the
// sender and the recipients, the header and body steps the host message;
// then it is sent to its host recipients, relays and forwards go out, and
// one notice lists the recipients that could not be reached.
#include "inetconv/received.h"

#include <strings.h>

#include <cstring>

#include "access/accessdb.h"
#include "access/addrsyntax.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/body.h"
#include "inetconv/headers.h"
#include "inetconv/notice.h"
#include "inetconv/outbound.h"
#include "inetconv/received_private.h"
#include "inetconv/relay.h"
#include "inetconv/textstream.h"
#include "inetconv/usermap.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpRecv";

const char* text_of(CxeCtx* ctx, uint32_t entry) {
  const char* t = cxe_string(ctx->state->strings, entry);
  return t ? t : "";
}

const ReceiveEntries OWN_ENTRIES = {
    ProcessHeaders,           RouteMessage,        StatusMessageStart, NoticeAddRecipient,
    NoticeAddReturnedMessage, StatusMessageFinish,
};

}  // namespace

const ReceiveEntries* receive_entries(CxeCtx* ctx) {
  const ReceiveEntries* e = ctx ? agent_record(ctx)->receiveEntries : nullptr;
  return e ? e : &OWN_ENTRIES;
}

const ReceiveEntries* receive_set_entries(CxeCtx* ctx, const ReceiveEntries* entries) {
  AgentRecord* a = agent_record(ctx);
  const ReceiveEntries* before = a->receiveEntries;
  a->receiveEntries = entries;
  return before;
}

// ---- relays ----

QmRc RelayRecipient(CxeCtx* ctx, QmdlList** batch, RecipientNote** notes, const char* address,
                    const char* sender) {
  if (notes) {
    AccessDb* db = agent_record(ctx)->accessDb;
    const uint32_t size_kb = agent_thread(ctx)->receivedSize / 1024;
    // Without the access rules nothing is relayed: never an open relay.
    const AccessResult r =
        db ? CxacCheckRelay(db, sender ? sender : "", address, size_kb) : ACCESS_DEFAULT_REFUSED;
    if (r != ACCESS_ALLOWED) {
      // Logged like every refused recipient (a bounce's when its note is dropped).
      if (sender && *sender)
        (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_RECEIVED_UNDELIVERABLE), address,
                        text_of(ctx, STR_REASON_REFUSED));  // a log line only
      return PushRecipientNote(notes, address, text_of(ctx, STR_REASON_REFUSED), 0);
    }
  }
  if (!*batch) {
    if (QmRc rc = QmdlListCreate(batch, RECIPIENT_LIST_HEADER, 1, CompareRecipients)) return rc;
  }
  RecipientEntry e{};
  e.deliver = 1;
  e.type = 1;
  e.mime = static_cast<uint8_t>(agent_record(ctx)->useMime ? 1 : 0);
  CopyBounded(e.address, address, sizeof e.address);
  std::memcpy(e.route, e.address, sizeof e.route);
  AddressToRoute(e.route);
  const QmRc rc = recipient_list_insert(*batch, &e);
  return rc == QM_DUPLICATE ? 0 : rc;
}

QmRc RefuseRelays(CxeCtx* ctx, RecipientNote** notes, QmdlList* batch) {
  if (!batch) return 0;
  QmRc rc = 0;
  for (void* p = QmdlGet(batch, QMDL_FIRST); p; p = QmdlGet(batch, QMDL_NEXT)) {
    const auto* head = static_cast<const unsigned char*>(p);
    if (head[4] == 1 && !rc) {
      char bare[ADDR_TEXT_ROOM];
      ExtractAddress(reinterpret_cast<const char*>(head + RECIPIENT_HEAD), bare, nullptr);
      rc = PushRecipientNote(notes, bare, text_of(ctx, STR_REASON_LOOP), 0);
    }
    _QmmmFree(p);
  }
  return rc;
}

// ---- the file ----

QmRc ProcessSmtpFile(CxeCtx* ctx, QmioFile* file) {
  CxeTraceEnter(ctx, TAG, "ProcessSmtpFile");
  (void)CxePulse(ctx);  // the stop code is the engine's to act on
  QmRc rc = CxeOpenAddressBook(ctx);
  if (rc) {
    CxeTraceExit(ctx, TAG, "ProcessSmtpFile", rc);
    return rc;
  }
  ReceivedCall call(ctx, file);
  rc = received_envelope(&call);
  rc = received_complete(&call, rc);
  CxeTraceExit(ctx, TAG, "ProcessSmtpFile", rc);
  return rc;
}
