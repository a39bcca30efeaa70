// Relay of received messages: one send file per destination group, the
// received text copied unchanged after the new envelope.
#include "inetconv/relay.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/qmf.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/accounting.h"
#include "inetconv/agent.h"
#include "inetconv/outbound.h"
#include "inetconv/route.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"
#include "inetconv/wholemsg.h"
#include "tolvane_strings.h"

namespace {

constexpr const char* TAG = "SmtpSend";

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// The thread's send side points at the relay's file while it writes, and
// back at what it was afterwards.
struct SendSideGuard {
  AgentThreadBlock* tb;
  OutputStream* stream;
  void* sendFile;
  SendSideGuard(AgentThreadBlock* t, OutputStream* s, void* f) : tb(t), stream(t->stream), sendFile(t->sendFile) {
    tb->stream = s;
    tb->sendFile = f;
  }
  ~SendSideGuard() {
    tb->stream = stream;
    tb->sendFile = sendFile;
  }
  SendSideGuard(const SendSideGuard&) = delete;
  SendSideGuard& operator=(const SendSideGuard&) = delete;
};

// The deliverable recipients of the cursor's group, as listed and bare.
struct Group {
  std::vector<std::string> listed, bare;
  RecipientEntry first{};
};

Group collect(RecipientCursor* cursor) {
  Group g;
  RecipientEntry e;
  for (QmRc n = RecipientCursorCopy(cursor, &e); n == 0; n = RecipientCursorNext(cursor, &e)) {
    if (!e.deliver) continue;
    if (g.listed.empty()) g.first = e;
    char bare[ADDR_TEXT_ROOM];
    ExtractAddress(e.address, bare, nullptr);
    g.listed.emplace_back(e.address);
    g.bare.emplace_back(bare);
  }
  return g;
}

// The destination of a group: the forward host, else the first hop of its
// first recipient; then the route table. Whole, never cut: a cut name would
// be another host.
std::string destination(CxeCtx* ctx, const char* forward, const RecipientEntry& first) {
  char host[ADDR_TEXT_ROOM];
  if (forward) {
    std::snprintf(host, sizeof host, "%s", forward);
  } else {
    const char* bang = std::strchr(first.route, '!');
    const size_t n = bang ? static_cast<size_t>(bang - first.route) : std::strlen(first.route);
    std::snprintf(host, sizeof host, "%.*s", static_cast<int>(n), first.route);
  }
  (void)RouteLookup(agent_record(ctx)->routeTable, host, sizeof host);  // always 0
  return host;
}

// One relay file: envelope, the received text, "." and "QUIT"; complete and
// on disk before it is announced. 0 or the first failure (the file is gone).
QmRc write_file(CxeCtx* ctx, const Group& g, const std::string& host, const char* sender, LineReader* reader) {
  AgentThreadBlock* tb = agent_thread(ctx);
  SendFileHandle handle;
  OutputStream stream;
  SendSideGuard side(tb, &stream, &handle);
  if (QmRc rc = CreateSendFile(ctx, &handle, &stream)) return rc;
  // Once flushed the file exists and has its identity.
  OutputStreamFlush(&stream);
  char id[SEND_FILE_NAME_LENGTH + 1] = "";
  QmRc rc = stream.error;
  if (!rc) {
    SendFileFinalName(&handle, id);
    SendFileWriteHost(&stream, host.c_str());
    SendFileWriteHelo(&stream, agent_record(ctx)->internetDomain);
    SendFileWriteMail(&stream, sender ? sender : "");
    for (const std::string& to : g.bare) SendFileWriteRcpt(&stream, to.c_str());
    SendFileWriteData(&stream);
    rc = ExtractWholeMessage(ctx, reader, &stream, 0);
  }
  if (!rc) {
    SendFileWriteEnd(&stream);
    rc = stream.error;
  }
  AgentAcctDest acct{};
  const QmRc closed =
      CloseSendFile(ctx, &handle, &stream, nullptr, &acct, rc ? SEND_FILE_DISCARD : SEND_FILE_COMPLETE);
  if (!rc) rc = closed;
  if (rc) return rc;
  CxeCountAdd(ctx, CXE_EVT_MSG_OUT, 1);
  tb->accounting = AgentAcctDest{};
  tb->accounting.count = 1;
  tb->accounting.label = const_cast<char*>(text_of(ctx, STR_ACCT_LABEL_RECEIVED));
  tb->accounting.messageId = id;
  tb->accounting.size = handle.size;
  for (const std::string& to : g.listed) {
    (void)CxeLogMsg(ctx, 3, text_of(ctx, STR_OUTBOUND_RECIPIENT), to.c_str());
    std::snprintf(tb->addressBuffer, sizeof tb->addressBuffer, "%s", to.c_str());
    tb->accounting.address = tb->addressBuffer;
    (void)CxeAddAcctDest(ctx, &tb->accounting, 'O');  // an accounting line is no mail
  }
  tb->accounting = AgentAcctDest{};
  SendFileKick(ctx);
  return 0;
}

}  // namespace

QmRc RouteMessage(CxeCtx* ctx, const char* sender, const char* host, LineReader* reader, QmdlList* batch) {
  CxeTraceEnter(ctx, TAG, "RouteMessage");
  (void)CxePulse(ctx);
  AgentThreadBlock* tb = agent_thread(ctx);
  tb->accounting = AgentAcctDest{};
  QmRc rc = 0;
  if (ctx->msg.envelope && QmfAddFieldNum(&ctx->msg.envelope, QMF_DROPPED, 0, 0, 0, 0)) rc = QM_NO_MEMORY;
  bool refused = false;
  RecipientCursor cursor{};
  RecipientEntry e;
  for (QmRc n = rc ? QmRc{CX_NO_MORE} : RecipientCursorFirst(&cursor, batch, &e); n == 0;
       n = RecipientCursorNextGroup(&cursor, &e)) {
    const Group g = collect(&cursor);
    if (g.listed.empty()) continue;
    const std::string to = destination(ctx, host, g.first);
    if (to.size() > RECIPIENT_HOST_MAX) {
      // No file for a host that does not fit; the file reaches the
      // administrators as a problem file (CX_UNDELIVERABLE below).
      for (const std::string& r : g.listed)
        (void)CxeLogMsg(ctx, 2, text_of(ctx, STR_RELAY_HOST_TOO_LONG), r.c_str(), to.c_str());
      refused = true;
      continue;
    }
    if ((rc = write_file(ctx, g, to, sender, reader))) break;
  }
  RecipientCursorFree(&cursor);
  if (!rc && refused) rc = CX_UNDELIVERABLE;
  CxeTraceExit(ctx, TAG, "RouteMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
