// Rendering of the current host message for a mailbox client: a stored whole
// received message is handed back as it is; anything else is composed as
// for a send file, but into the session's work directory or into memory.
#include "inetconv/render.h"

#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "inetconv/agent.h"
#include "inetconv/compose.h"
#include "inetconv/sendfile.h"
#include "inetconv/textstream.h"
#include "services/mailbox/mailbox.h"

namespace {

constexpr const char* TAG = "SmtpSend";
constexpr uint16_t MESSAGE_ID_DIGITS = 8;

void clear_outputs(MailItem* item) {
  item->renderedSize = 0;
  item->workFile[0] = '\0';
  item->memoryText = nullptr;
}

// The whole received message as the rendering, taken over from the
// attachment: true when it is the rendering, false to compose instead (an
// empty stored message) or on a failure in *rc_r.
bool take_whole_message(CxeAttachment* att, MailItem* item, QmRc* rc_r) {
  *rc_r = 0;
  const bool file = att->data_file && att->data_file[0];
  if (att->data_size == 0 || (!file && !att->data_mem)) return false;
  if (file) {
    // A name the item cannot hold would name another file at release.
    const size_t n = std::strlen(att->data_file);
    if (n >= sizeof item->workFile) {
      *rc_r = CX_GENERAL_ERROR;
      return false;
    }
    std::memcpy(item->workFile, att->data_file, n + 1);
    _QmmmFree(att->data_file);
    att->data_file = nullptr;
  } else {
    item->memoryText = att->data_mem;
    att->data_mem = nullptr;
  }
  item->renderedSize = att->data_size;
  return true;
}

// The thread block's fields of one rendering, cleared again at the end.
struct RenderSetup {
  AgentThreadBlock* tb;
  char messageId[34] = "";
  char boundary[AGENT_BOUNDARY_ROOM] = "";

  RenderSetup(AgentThreadBlock* block, OutputStream* stream, SendFileHandle* handle, uint32_t record_number)
      : tb(block) {
    (void)QmstrUDWordToStr(record_number, messageId, 16, MESSAGE_ID_DIGITS);
    tb->stream = stream;
    tb->sendFile = handle;
    tb->sender = nullptr;
    tb->messageId = messageId;
    tb->recipients = nullptr;
    tb->cursor = nullptr;
    tb->largeList = 0;
    tb->dotStuff = 0;
    tb->boundary = boundary;
    tb->accounting = AgentAcctDest{};
    tb->openParts = 0;
    tb->depth = 0;
  }
  ~RenderSetup() {
    tb->stream = nullptr;
    tb->sendFile = nullptr;
    tb->messageId = nullptr;
    tb->boundary = nullptr;
    tb->accounting = AgentAcctDest{};
  }
  RenderSetup(const RenderSetup&) = delete;
  RenderSetup& operator=(const RenderSetup&) = delete;
};

QmRc compose(CxeCtx* ctx, QmfField* record, MailItem* item) {
  AgentThreadBlock* tb = agent_thread(ctx);
  OutputStream stream{};
  SendFileHandle handle{};
  RenderSetup setup(tb, &stream, &handle, item->recordNumber);
  QmRc rc = CreateSendFile(ctx, &handle, &stream);
  if (rc) {
    OutputStreamFinish(&stream, nullptr, nullptr);
    return rc;
  }
  rc = AddMessageAndAttachments(ctx, record);
  if (!rc && stream.lastByte != '\n') compose_write(ctx, "\r\n");
  if (!rc) rc = stream.error;
  if (rc) {
    (void)CloseSendFile(ctx, &handle, &stream, nullptr, nullptr,
                        SEND_FILE_DISCARD);  // the composition's failure counts
    return rc;
  }
  char* memory = nullptr;
  rc = CloseSendFile(ctx, &handle, &stream, &memory, &tb->accounting, SEND_FILE_COMPLETE);
  if (rc) {
    if (memory) _QmmmFree(memory);
    return rc;
  }
  if (handle.opened)
    std::memcpy(item->workFile, handle.name, std::strlen(handle.name) + 1);
  else
    item->memoryText = memory;
  item->renderedSize = handle.size;
  return 0;
}

}  // namespace

QmRc SMTPConvertMessage(CxeCtx* ctx, MailItem* item) {
  CxeTraceEnter(ctx, TAG, "SMTPConvertMessage", item->recordNumber);
  clear_outputs(item);
  (void)CxePulse(ctx);  // the stop code is the session's to act on
  QmfField* record = ctx->msg.message ? ctx->msg.message : ctx->msg.envelope;
  QmRc rc = 0;
  if (!record) rc = CX_GENERAL_ERROR;
  CxeAttachment* headers = nullptr;
  int whole = 0;
  if (!rc) FindHeadersAttachment(ctx, record, &headers, &whole);
  const bool done = !rc && headers && whole && take_whole_message(headers, item, &rc);
  if (!rc && !done) rc = compose(ctx, record, item);
  if (rc) {
    if (item->memoryText) _QmmemFree(&item->memoryText);
    clear_outputs(item);
  }
  CxeTraceExit(ctx, TAG, "SMTPConvertMessage", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
