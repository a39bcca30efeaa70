// Status notices: envelope, headers, text parts, returned message, finish.
#include "inetconv/notice.h"

#include <cstring>

#include "access/addrsyntax.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "inetconv/compose.h"
#include "inetconv/notice_private.h"
#include "inetconv/route.h"
#include "inetconv/wholemsg.h"
#include "tolvane_strings.h"

namespace {

// Builds a status notice as a send file, in steps that share one StatusNotice. StatusMessageStart
// puts the notice's stream, file and boundary into the thread block, writes the SMTP commands and
// the headers, and leaves the opening text in pending. Recipients and transport information only
// add to pending, which has to be flushed before anything goes straight to the stream.
// StatusMessageFinish adds the closing and completes the file or discards it. Both ways end in
// restore_thread, which gives the thread block back and clears started, so that later steps do
// nothing.
constexpr const char* TAG = "SmtpSend";
constexpr const char* MAILER_DAEMON = "Mailer-Daemon";

const char* text_of(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// Bytes that could break a line or a header become "?".
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) c = '?';
  }
  return out;
}

void write(OutputStream* s, std::string_view text) { stream_write_text(s, text); }

// The thread block points into the notice while it is being built, so this has to run before the
// notice goes out of scope.
void restore_thread(StatusNotice* n) {
  AgentThreadBlock* tb = agent_thread(n->ctx);
  tb->stream = n->savedStream;
  tb->sendFile = n->savedSendFile;
  tb->boundary = n->savedBoundary;
  tb->mimeFlag = n->savedMime;
  n->started = 0;
  n->pending.clear();
  n->pending.shrink_to_fit();
}

// Ends a notice that is not to be sent: its file goes, nothing is queued.
QmRc discard(StatusNotice* n, QmRc rc) {
  (void)CloseSendFile(n->ctx, &n->file, &n->stream, nullptr, nullptr, SEND_FILE_DISCARD);  // rc says why
  restore_thread(n);
  return rc;
}

// The destination host of the notice's recipient: its first hop, then the
// route table. Empty when the address names no host.
std::string destination_host(CxeCtx* ctx, const char* recipient) {
  char host[ADDR_HOST_MAX + 1] = "";
  RouteHost(recipient, host);
  if (!host[0]) return {};
  (void)RouteLookup(agent_record(ctx)->routeTable, host, sizeof host);  // always 0
  return host;
}

}  // namespace

NoticeTexts notice_texts(uint32_t bits) {
  NoticeTexts t{0, 0};
  // In this order; a later match replaces an earlier one.
  if (bits & 0x20) t = {STR_NOTICE_DELIVERED, STR_NOTICE_STATUS_GOOD};
  if (bits & 0x4000) t = {STR_NOTICE_OPENED, STR_NOTICE_STATUS_GOOD};
  // A status set by an earlier bit is kept and only the reason changes: 0x20 with 0x80 gives
  // "deleted" with the good status, while 0x80 alone gives the bad one.
  if (bits & 0x80) t = {STR_NOTICE_DELETED, t.status ? t.status : STR_NOTICE_STATUS_BAD};
  if (bits & 0x400000) t = {STR_NOTICE_PASSED_ON, t.status ? t.status : STR_NOTICE_STATUS_BAD};
  if (bits & (0x800000 | 0x2000000 | 0x8000000))
    t = {STR_NOTICE_UNDELIVERABLE, t.status ? t.status : STR_NOTICE_STATUS_BAD};
  return t;
}

QmRc StatusMessageStart(CxeCtx* ctx, StatusNotice* n, const char* recipient, uint32_t bits) {
  CxeTraceEnter(ctx, TAG, "StatusMessageStart", recipient ? recipient : "", bits);
  (void)CxePulse(ctx);
  n->ctx = ctx;
  n->returnedMessage = 0;
  n->started = 0;
  n->pending.clear();
  const NoticeTexts texts = notice_texts(bits);
  // Returns before the thread block is touched, so there is nothing to restore, and started is
  // still 0.
  if (!texts.reason || !recipient) {
    CxeTraceExit(ctx, TAG, "StatusMessageStart", cxe_trc(CXE_TRC_RESULT, CX_GENERAL_ERROR));
    return CX_GENERAL_ERROR;
  }
  AgentRecord* a = agent_record(ctx);
  AgentThreadBlock* tb = agent_thread(ctx);
  // The old values are saved before the notice's own go in. From here to the finish the notice
  // must stay at the same address, because the thread block holds pointers to its members.
  n->savedStream = tb->stream;
  n->savedSendFile = tb->sendFile;
  n->savedBoundary = tb->boundary;
  n->savedMime = tb->mimeFlag;
  n->boundary[0] = 0;
  tb->stream = &n->stream;
  tb->sendFile = &n->file;
  tb->boundary = n->boundary;
  // Fixed once for the whole notice; the later steps read it from the thread block to decide
  // whether to write parts.
  tb->mimeFlag = a->useMime ? 1 : 0;
  n->charset = CharsetState{};
  n->started = 1;

  QmRc rc = CreateSendFile(ctx, &n->file, &n->stream);
  if (rc) {
    // No send file was made, so only the thread block is put back; discard would also close a
    // file.
    restore_thread(n);
    CxeTraceExit(ctx, TAG, "StatusMessageStart", cxe_trc(CXE_TRC_RESULT, rc));
    return rc;
  }
  OutputStream* s = &n->stream;
  OutputStreamFlush(s);  // the file exists from here on: its name is the identity
  char identity[SEND_FILE_NAME_LENGTH + 1] = "";
  SendFileFinalName(&n->file, identity);
  const std::string host = destination_host(ctx, recipient);
  char address[ADDR_TEXT_ROOM] = "";
  ExtractAddress(recipient, address, nullptr);
  if (s->error || host.empty() || !address[0]) {
    // A stream failure takes precedence; otherwise a missing host or address makes the notice
    // undeliverable.
    rc = s->error ? s->error : QmRc{CX_UNDELIVERABLE};
    CxeTraceExit(ctx, TAG, "StatusMessageStart", cxe_trc(CXE_TRC_RESULT, rc));
    return discard(n, rc);
  }
  const std::string domain = a->internetDomain;
  // The order is that of the SMTP dialogue: greeting, sender, recipient, then DATA. The header
  // lines below are message text and must come after it.
  SendFileWriteHost(s, host.c_str());
  SendFileWriteHelo(s, domain.c_str());
  SendFileWriteMail(s, "");
  SendFileWriteRcpt(s, address);
  SendFileWriteData(s);
  rc = smtpReceived(ctx, s, 0);
  // The id is built from the send file's final name, which is why the name was fetched first.
  write(s, "Message-Id: <" + std::string(identity) + "@" + domain + ">\r\n");
  write(s, text_of(ctx, STR_HEADER_X_MAILER));
  if (!rc) rc = smtpDate(ctx, nullptr, s);
  write(s, "Return-path: <>\r\n");
  write(s, std::string("From: ") + MAILER_DAEMON + "@" + domain + "\r\n");
  write(s, "To: " + printable(recipient) + "\r\n");
  const std::string subject = std::string(text_of(ctx, STR_NOTICE_SUBJECT)) + text_of(ctx, texts.reason);
  write(s, "Subject: " + notice_subject(ctx, subject) + "\r\n");
  if (tb->mimeFlag) {
    write(s, "Mime-Version: 1.0\r\n");
    if (!rc) rc = WriteMultipartHeader(ctx, MULTI_MIXED);
    // This empty line ends the headers, so the multipart header has to come before it and the
    // preamble after it.
    write(s, "\r\n");
    if (!rc) rc = WritePreamble(ctx);
  } else {
    write(s, "\r\n");
  }
  const std::string opening = std::string(text_of(ctx, STR_NOTICE_OPENING)) + text_of(ctx, texts.reason) +
                              text_of(ctx, texts.status) + text_of(ctx, STR_NOTICE_RECIPIENTS_HEAD);
  NoticeConvertText(n, opening.data(), static_cast<uint32_t>(opening.size()));
  // The write calls return nothing; a failure in them shows up only in the stream's error, which
  // is picked up here once for all of them.
  if (!rc) rc = s->error;
  if (rc) {
    CxeTraceExit(ctx, TAG, "StatusMessageStart", cxe_trc(CXE_TRC_RESULT, rc));
    return discard(n, rc);
  }
  CxeTraceExit(ctx, TAG, "StatusMessageStart", cxe_trc(CXE_TRC_RESULT, 0));
  return 0;
}

QmRc NoticeAddRecipient(StatusNotice* n, const char* address, const char* reply) {
  if (!n || !n->started) return 0;
  std::string line = "\t" + printable(address ? address : "");
  if (reply) line += " (" + printable(reply) + ")";
  line += "\r\n";
  // Skips NoticeConvertText, which is for text still in the strings file's code page.
  n->pending += line;  // 7-bit already: no conversion needed
  return 0;
}

void NoticeConvertText(StatusNotice* n, const char* text, uint32_t length) {
  if (!n->started || !text) return;
  // pending holds text that is already converted, so pieces from both sources can be joined in the
  // order of the calls.
  n->pending += notice_native_text(n->ctx, std::string_view(text, length));
}

QmRc StatusMessageAddTransportInfo(StatusNotice* n, const char* host_text) {
  if (!n->started || !host_text) return 0;
  const std::string heading = std::string("\r\n") + text_of(n->ctx, STR_NOTICE_TRANSPORT);
  NoticeConvertText(n, heading.data(), static_cast<uint32_t>(heading.size()));
  std::string converted = notice_host_text(n->ctx, host_text);
  // A tab at the start and after every line feed.
  std::string tabbed = "\t";
  for (size_t i = 0; i < converted.size(); ++i) {
    tabbed += converted[i];
    // The length test keeps a lone tab from following the final line feed: "a\r\nb" becomes
    // "\ta\r\n\tb", and the line below adds the missing line end.
    if (converted[i] == '\n' && i + 1 < converted.size()) tabbed += '\t';
  }
  if (tabbed.back() != '\n') tabbed += "\r\n";
  n->pending += tabbed;
  return 0;
}

QmRc NoticeAddReturnedMessage(StatusNotice* n, LineReader* spool) {
  if (!n->started || !spool) return 0;
  const uint32_t kilobytes = agent_record(n->ctx)->noticeKilobytes;
  // With a limit of 0 the heading is left out as well, and returnedMessage stays 0, so the finish
  // can still name the message in its closing text.
  if (kilobytes == 0) return 0;
  CxeCtx* ctx = n->ctx;
  const std::string heading = std::string("\r\n") + text_of(ctx, STR_NOTICE_RETURNED) + "\r\n\r\n";
  NoticeConvertText(n, heading.data(), static_cast<uint32_t>(heading.size()));
  // The message is written directly to the stream, so the waiting text has to go out first or it
  // would end up behind the message.
  QmRc rc = notice_flush_text(n);
  if (!rc && agent_thread(ctx)->mimeFlag) rc = WritePartHeader(ctx, PART_MESSAGE, nullptr, nullptr);
  if (!rc) rc = ExtractWholeMessage(ctx, spool, &n->stream, kilobytes * 1024u);
  // Whatever follows, text or a boundary, must start on a line of its own, even when the copied
  // message ended without a line feed.
  if (n->stream.lastByte != '\n') write(&n->stream, "\r\n");
  // Set even when the copy failed, so the finish adds no closing text in that case either.
  n->returnedMessage = 1;
  return rc ? rc : n->stream.error;
}

QmRc StatusMessageFinish(StatusNotice* n, const char* message_id, const char* subject) {
  if (!n->started) return 0;
  CxeCtx* ctx = n->ctx;
  CxeTraceEnter(ctx, TAG, "StatusMessageFinish");
  const bool id = message_id && *message_id;
  const bool subj = subject && *subject;
  QmRc rc = 0;
  // One of the two is enough for the closing text; the other's line is then written with an empty
  // value.
  if (!n->returnedMessage && (id || subj)) {
    // With MIME the closing text is a part of its own.
    if (agent_thread(ctx)->mimeFlag) rc = notice_flush_text(n);
    std::string closing = std::string("\r\n") + text_of(ctx, STR_NOTICE_CLOSING) + "\r\n\t" +
                          text_of(ctx, STR_NOTICE_SUBJECT_LABEL) + printable(subj ? subject : "") + "\r\n";
    NoticeConvertText(n, closing.data(), static_cast<uint32_t>(closing.size()));
    n->pending += "\tMessage-Id: <" + printable(id ? message_id : "") + ">\r\n";
  }
  if (!rc) rc = notice_flush_text(n);
  if (!rc) rc = WriteClosingBoundary(ctx, &n->stream);
  SendFileWriteEnd(&n->stream);
  // Checked after the last write and before the file is completed, so a notice with a failed write
  // is discarded, not queued.
  if (!rc) rc = n->stream.error;
  if (rc) {
    CxeTraceExit(ctx, TAG, "StatusMessageFinish", cxe_trc(CXE_TRC_RESULT, rc));
    return discard(n, rc);
  }
  rc = CloseSendFile(ctx, &n->file, &n->stream, nullptr, nullptr, SEND_FILE_COMPLETE);
  restore_thread(n);
  // The thread block is already restored whatever the result, but only a file that was completed
  // is counted and announced.
  if (!rc) {
    CxeCountAdd(ctx, CXE_EVT_STATUS_OUT, 1);
    SendFileKick(ctx);
  }
  CxeTraceExit(ctx, TAG, "StatusMessageFinish", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
