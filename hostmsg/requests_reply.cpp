// Replies to requests: the reply built in the context's current message
// (the request saved and put back around it), and the engine's default
// request slots with the help files of "helprqst".
#include <cstring>
#include <string>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "hostmsg/addr.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/recipients.h"
#include "hostmsg/requests.h"
#include "hostmsg/requests_private.h"
#include "tolvane_strings.h"

namespace {

// Bytes of the reply's sender name in host 8-bit text.
constexpr size_t SENDER_NAME_MAX = 63;
// Subdirectories of "helprqst" by requester level 1 to 4.
constexpr const char* LEVEL_DIRS[] = {"operator", "account", "postmstr", "foreign"};

// The current message, exchanged with a reply being built.
struct MsgSlot {
  void* transport = nullptr;
  QmfField* envelope = nullptr;
  QmfField* message = nullptr;
};
void swap_current(CxeCtx* ctx, MsgSlot& other) {
  std::swap(ctx->msg.transportMsg, other.transport);
  std::swap(ctx->msg.envelope, other.envelope);
  std::swap(ctx->msg.message, other.message);
}

// Holds the request while a reply is current; the reply's records are
// freed and the request put back on every path.
class ReplyScope {
 public:
  explicit ReplyScope(CxeCtx* ctx) : ctx_(ctx) { swap_current(ctx_, request_); }
  ~ReplyScope() {
    if (ctx_->msg.envelope && ctx_->msg.envelope != ctx_->msg.message) QmfFreeField(ctx_->msg.envelope, 0x200);
    if (ctx_->msg.message) QmfFreeField(ctx_->msg.message, 0x200);
    ctx_->msg.envelope = ctx_->msg.message = nullptr;
    ctx_->msg.transportMsg = nullptr;
    swap_current(ctx_, request_);
  }
  // Runs call with the request current again.
  template <typename F>
  QmRc with_request(F call) {
    swap_current(ctx_, request_);
    const QmRc rc = call();
    swap_current(ctx_, request_);
    return rc;
  }
  ReplyScope(const ReplyScope&) = delete;
  ReplyScope& operator=(const ReplyScope&) = delete;

 private:
  CxeCtx* ctx_;
  MsgSlot request_;
};

QmRc out_of_memory(CxeCtx* ctx) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
  return CXE_OUT_OF_MEMORY;
}

// The reply's head: the requester as its To recipient, fields 102, 112 and
// 115, the sender named by the keyword the user wrote to, the subject.
QmRc start_reply(CxeCtx* ctx, const CxeAddr& requester, const char* keyword, uint32_t subject) {
  CxeState* s = ctx->state;
  const CxeConfigState& cfg = s->config;
  (void)CxeStartBody(ctx);  // the record gets its fields below if not now
  CxeAddr to;
  CxeAddrInit(&to);
  to.domain = requester.domain;
  to.postOffice = requester.postOffice;
  to.userId = requester.userId;
  to.deliver = 1;
  to.recipType = 1;
  QmRc rc = CxeAddRecipient(ctx, cfg.gatewayAddress, &to, nullptr);
  if (rc == 0) rc = CxeEndRecipient(&ctx->msg.message, 3, &to, nullptr);
  to.domain = to.postOffice = to.userId = nullptr;  // borrowed
  CxeAddrFree(&to);
  if (rc) return rc;
  for (auto [id, value] : {std::pair<uint16_t, uint32_t>{102, 100}, {112, 2}, {CXE_FLD_115_STATUS_LEVEL, 0}})
    if (QmfAddFieldNum(&ctx->msg.message, id, 1, 0, value, 4)) return out_of_memory(ctx);
  std::string host8 = CxHost8FromUtf8(keyword ? keyword : "");
  if (host8.size() > SENDER_NAME_MAX) host8.resize(SENDER_NAME_MAX);
  uint16_t name[64] = {0};
  (void)QmS6toWS6(reinterpret_cast<const uint8_t*>(host8.c_str()), name, sizeof name);
  CxeAddr from;
  CxeAddrInit(&from);
  from.domain = cfg.gatewayDomain;
  from.postOffice = cfg.gatewayPo;
  from.userId = name;
  from.deliver = 1;
  from.recipType = 1;
  rc = CxeAddSender(ctx, &ctx->msg.message, cfg.gatewayAddress, &from, nullptr);
  from.domain = from.postOffice = from.userId = nullptr;  // borrowed
  CxeAddrFree(&from);
  if (rc) return out_of_memory(ctx);
  return add_native_as_s6_field(&ctx->msg.message, CXE_FLD_116_SUBJECT, 1, cxe_string(s->strings, subject));
}

QmRc finish_reply(CxeCtx* ctx) {
  CxeState* s = ctx->state;
  if (QmRc rc = CxeEndBody(ctx)) return rc;
  if (s->desc.countConversions == 1) CxeCountAdd(ctx, CXE_EVT_MSG_IN, 1);
  return CxeCreateMsgFile(ctx, nullptr, 1, 0);
}

// A text item (kind 4) of the host text block, which it takes over.
QmRc add_text_item(QmfField** record, void* text) {
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) {
    _QmmmFree(text);
    return CXE_OUT_OF_MEMORY;
  }
  att->kind = 4;
  att->data_mem = text;
  att->data_size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(text)) + 1);
  if (QmfAddFieldObject(record, CXE_FLD_ATT_FIRST, 1, 0, &att->head)) {
    att->head.destroy(att);
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// One help file as a file attachment that travels by its source path; the
// display name in a block sized for its host 16-bit text.
QmRc attach_help_file(QmfField** record, const char* dir, const char* name) {
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) return CXE_OUT_OF_MEMORY;
  att->kind = 1;
  std::string host8 = CxHost8FromUtf8(name);
  if (host8.size() > SENDER_NAME_MAX) host8.resize(SENDER_NAME_MAX);
  const size_t name_room = 2 * (host8.size() + 1);
  att->display_name = _QmmmAlloc(name_room);
  att->source_path = static_cast<char*>(_QmmmAlloc(CXE_PATH_MAX));
  if (!att->display_name || !att->source_path || QmioPathModify(att->source_path, dir, nullptr, name) != 0) {
    att->head.destroy(att);
    return CXE_OUT_OF_MEMORY;
  }
  (void)QmS6toWS6(reinterpret_cast<const uint8_t*>(host8.c_str()), static_cast<uint16_t*>(att->display_name),
                  name_room);
  QmioFile f{};
  uint32_t size = 0;
  if (QmioOpen(att->source_path, 0x421, &f) == 0) {
    (void)QmioSize(&f, &size);  // a size unknown is sent as 0
    (void)QmioClose(&f);        // opened for reading only
  }
  att->data_size = size;
  if (QmfAddFieldObject(record, CXE_FLD_ATT_FILE, 1, 0, &att->head)) {
    att->head.destroy(att);
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// Every plain file of dir attached; *count how many. 0, 0x8209 or 0x820C
// when there are none, or the walk's failure.
QmRc attach_dir(QmfField** record, const char* dir, int* count) {
  QmioFind find{};
  QmRc rc = QmioFileFindFirst(dir, QMIO_FIND_FILES, &find);
  for (; rc == 0; rc = QmioFileFindNext(&find)) {
    if (QmRc a = attach_help_file(record, dir, find.entry.name)) {
      (void)QmioFileFindClose(&find);  // the failure is the result
      return a;
    }
    ++*count;
  }
  (void)QmioFileFindClose(&find);  // the walk's end released it already
  return rc == 0x820C && *count ? QmRc{0} : rc;
}

}  // namespace

QmRc CxeSendHelp(CxeCtx* ctx, int argc, char** argv, int kind) {
  CxeState* s = ctx->state;
  RequestSender holder;
  if (QmRc rc = holder.get(ctx)) return rc;
  const CxeAddr& sender = holder.a;
  const uint16_t level = requester_level(ctx, sender, false);
  ReplyScope scope(ctx);
  if (QmRc rc = start_reply(ctx, sender, argc > 0 ? argv[0] : "",
                            kind == 1 ? STR_REQ_HELP_SUBJECT : STR_REQ_ASSIST_SUBJECT))
    return rc;
  QmfField* reply = ctx->msg.message;
  ctx->msg.message = nullptr;
  const QmRc slot = scope.with_request(
      [&] { return (kind == 1 ? s->desc.SendHelp : s->desc.SendAssist)(ctx, &reply, argc, argv, level); });
  ctx->msg.message = reply;
  if (slot) return CXE_OK_NO_FILES;
  return finish_reply(ctx);
}

QmRc CxSendHelp(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level) {
  CxeState* s = ctx->state;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_REQ_HELP_LOG));
  if (!s->paths.homeDir) return CXE_OUT_OF_MEMORY;
  char help[CXE_PATH_MAX];
  if (QmRc rc = QmioPathModify(help, s->paths.homeDir, nullptr, "helprqst")) return rc;
  int files = 0;
  const QmRc exists = QmioExist(help);
  if (exists != 0 && exists != 0x8209) return exists;
  if (exists == 0) {
    QmRc rc = 0x8209;
    if (level >= 1 && level <= 4) {
      char sub[CXE_PATH_MAX];
      if (QmioPathModify(sub, help, nullptr, LEVEL_DIRS[level - 1]) == 0) rc = attach_dir(reply, sub, &files);
    }
    if (files == 0 && (rc == 0x8209 || rc == 0x820C)) rc = attach_dir(reply, help, &files);
    if (rc == CXE_OUT_OF_MEMORY) return rc;
    if (rc != 0 && rc != 0x8209 && rc != 0x820C) return rc;
  }
  void* text = nullptr;
  const QmRc rc = CxHelpMessageText(ctx, argc, argv, level, files > 0, &text);
  if (rc == 0 && text) return add_text_item(reply, text);  // it takes the block over
  if (text) _QmmmFree(text);
  return rc;
}

QmRc CxSendAssist(CxeCtx* ctx, QmfField** reply, int argc, char** argv, uint16_t level) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_REQ_ASSIST_LOG));
  return ctx->state->desc.SendHelp(ctx, reply, argc, argv, level);
}

QmRc CxSetPrefs(CxeCtx* ctx, int argc, char** argv, uint16_t /*level*/) {
  CxeState* s = ctx->state;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_REQ_PREFS_LOG));
  RequestSender holder;
  if (QmRc rc = holder.get(ctx)) return rc;
  const CxeAddr& sender = holder.a;
  ReplyScope scope(ctx);
  if (QmRc rc = start_reply(ctx, sender, argc > 0 ? argv[0] : "", STR_REQ_PREFS_SUBJECT)) return rc;
  void* text = nullptr;
  if (CxeAppendTextf(&text, "%s0", cxe_string(s->strings, STR_REQ_PREFS_TEXT)) != 0 || !text) {
    if (text) _QmmmFree(text);
    return CXE_OK_NO_FILES;
  }
  if (add_text_item(&ctx->msg.message, text) != 0) return CXE_OK_NO_FILES;  // it freed the block
  return finish_reply(ctx);
}

QmRc CxHelpMessageText(CxeCtx* ctx, int /*argc*/, char** /*argv*/, uint16_t /*level*/, int files_attached,
                       void** text) {
  const CxeStringTable* t = ctx->state->strings;
  return CxeAppendTextf(text, "%s0", cxe_string(t, files_attached ? STR_REQ_FILES_ATTACHED : STR_REQ_NO_FILES));
}
