// Mail from the gateway to its administrators and to the originator of
// something that failed (built in the context's current message, which is
// saved and given back), and problem files: the trap, the mail to the
// problem-file administrator, the copy under a unique "BAD" name in
// "cxprob", the deletion when asked.
#include "hostmsg/adminmail.h"

#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "hostmsg/accounting.h"
#include "hostmsg/addr.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/msgfile.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {
// The copy of a problem file: a new unique "BAD" file in the problem
// directory, then the bytes copied over it. 0 or the failing step's code.
QmRc copy_to_problem_dir(CxeCtx* ctx, const char* path) {
  CxeState* s = ctx->state;
  if (!s->paths.probDir) {
    (void)CxeLogMsg(ctx, 3, cxe_string(s->strings, STR_NO_DIRECTORY));
    return CXE_OUT_OF_MEMORY;
  }
  char target[CXE_PATH_MAX];
  if (QmRc rc = QmioPathCopy(target, s->paths.probDir)) return rc;
  QmioFile file{};
  if (QmRc rc = QmioPath31CreatePrim(target, "BAD", 12, &file, 0, 0, 0, _QmioCreate)) return rc;
  if (QmRc rc = QmioClose(&file)) return rc;
  if (QmRc rc = QmioCopy(path, 0x21, target, 0x28)) return rc;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_PROBLEM_FILE_KEPT), target);
  return 0;
}

// The caller's current message, put back on every path.
class SavedMsg {
 public:
  explicit SavedMsg(CxeCtx* ctx)
      : ctx_(ctx), transport_(ctx->msg.transportMsg), envelope_(ctx->msg.envelope), message_(ctx->msg.message) {
    ctx->msg.transportMsg = nullptr;
    ctx->msg.envelope = nullptr;
    ctx->msg.message = nullptr;
  }
  ~SavedMsg() {
    if (ctx_->msg.envelope && ctx_->msg.envelope != ctx_->msg.message) QmfFreeField(ctx_->msg.envelope, 0x200);
    if (ctx_->msg.message) QmfFreeField(ctx_->msg.message, 0x200);
    ctx_->msg.transportMsg = transport_;
    ctx_->msg.envelope = envelope_;
    ctx_->msg.message = message_;
  }
  SavedMsg(const SavedMsg&) = delete;
  SavedMsg& operator=(const SavedMsg&) = delete;

 private:
  CxeCtx* ctx_;
  void* transport_;
  QmfField* envelope_;
  QmfField* message_;
};

// The address record, freed on every path.
struct AddrHolder {
  CxeAddr a;
  AddrHolder() { CxeAddrInit(&a); }
  ~AddrHolder() {
    // The names are borrowed from the caller or the state.
    a.domain = a.postOffice = a.userId = nullptr;
    CxeAddrFree(&a);
  }
  AddrHolder(const AddrHolder&) = delete;
  AddrHolder& operator=(const AddrHolder&) = delete;
};

// Sets the three names (borrowed) as a host recipient of type To.
void point_at(CxeAddr* a, const uint16_t* domain, const uint16_t* po, const uint16_t* user) {
  a->domain = const_cast<uint16_t*>(domain);
  a->postOffice = const_cast<uint16_t*>(po);
  a->userId = const_cast<uint16_t*>(user);
  a->deliver = 1;
  a->recipType = 1;
}

uint32_t level_name_entry(uint16_t level) {
  switch (level) {
    case 1:
      return STR_ADMIN_LEVEL_1;
    case 2:
      return STR_ADMIN_LEVEL_2;
    case 3:
      return STR_ADMIN_LEVEL_3;
    case 4:
      return STR_ADMIN_LEVEL_4;
    default:
      return STR_ADMIN_LEVEL_OTHER;
  }
}

QmRc out_of_memory(CxeCtx* ctx) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_DIRECTORY));
  return CXE_OUT_OF_MEMORY;
}

// The text as a text attachment in host 8-bit text.
QmRc attach_text(CxeCtx* ctx, const char* text) {
  const size_t len = std::strlen(text);
  if (4 * len + 1 > 0xFFFF) return CXE_ARGUMENT_ERROR;
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) return out_of_memory(ctx);
  att->kind = 4;
  auto* host8 = static_cast<uint8_t*>(_QmmmAlloc(4 * len + 1));
  uint16_t in = CX_LEN_TO_NUL;
  uint16_t produced = static_cast<uint16_t>(4 * len + 1);
  if (!host8 || QmxltNativeTo6(text, &in, host8, &produced) != 0) {
    if (host8) _QmmmFree(host8);
    att->head.destroy(att);
    return out_of_memory(ctx);
  }
  host8[produced] = 0;
  att->data_size = produced + 1u;
  void* cut = _QmmmRealloc(host8, att->data_size);
  att->data_mem = cut ? cut : host8;
  if (QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FIRST, 1, 0, &att->head)) {
    att->head.destroy(att);
    return out_of_memory(ctx);
  }
  return 0;
}

// The file as a file attachment; its directory into dir_r. A host word that
// is not 0 goes into both descriptor words the host library carries.
QmRc attach_file(CxeCtx* ctx, const char* path, char* dir_r, uint32_t host_word) {
  char name[CXE_PATH_MAX];
  if (QmRc rc = QmioPathCopy(dir_r, path)) return rc;
  if (QmRc rc = QmioPathReduce(dir_r, name)) return rc;
  QmioFile file{};
  if (QmRc rc = QmioOpen(path, 0x421, &file)) return rc;
  uint32_t size = 0;
  const QmRc src = QmioSize(&file, &size);
  (void)QmioClose(&file);  // opened for reading only
  if (src) return src;
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) return out_of_memory(ctx);
  att->kind = 1;
  att->state = 4;
  att->data_size = size;
  if (host_word) {
    std::memcpy(att->reserved58 + CXE_ATT_HOST_WORD_A_AT, &host_word, sizeof host_word);
    std::memcpy(att->reserved58 + CXE_ATT_HOST_WORD_B_AT, &host_word, sizeof host_word);
  }
  const std::string host8 = CxHost8FromUtf8(name);
  constexpr size_t NAME_ROOM = 964;
  att->display_name = _QmmmAlloc(NAME_ROOM);
  att->data_file = static_cast<char*>(_QmmmAlloc(std::strlen(name) + 1));
  if (!att->display_name || !att->data_file) {
    att->head.destroy(att);
    return out_of_memory(ctx);
  }
  (void)QmS6toWS6(reinterpret_cast<const uint8_t*>(host8.c_str()), static_cast<uint16_t*>(att->display_name),
                  NAME_ROOM);
  std::memcpy(att->data_file, name, std::strlen(name) + 1);
  if (QmfAddFieldObject(&ctx->msg.message, CXE_FLD_ATT_FILE, 1, 0, &att->head)) {
    att->head.destroy(att);
    return out_of_memory(ctx);
  }
  return 0;
}

// How the file mailer differs from the notice mailers.
struct FileMailing {
  bool everyOrNothing;  // an administrator who cannot be added stops the mail
  uint32_t hostWord;    // the attachment's host descriptor words
};

// The one build of the mailers. `level` is null for "every administrator
// of admin_level" and else the first one's word, cleared when one was added.
QmRc send_mail(CxeCtx* ctx, const CxeAddr* originator, uint16_t admin_level, uint16_t* level, const char* subject,
               const char* text, const char* path, uint32_t status_level, int delete_files, FileMailing how = {}) {
  CxeState* s = ctx->state;
  const CxeConfigState& cfg = s->config;
  SavedMsg saved(ctx);
  AddrHolder addr;
  CxeAddr* a = &addr.a;
  (void)CxeStartBody(ctx);  // the record gets its fields later if not now
  QmRc rc = 0;
  {
    AddrHolder sender;
    point_at(&sender.a, cfg.gatewayDomain, cfg.gatewayPo, cfg.gatewayName);
    if (CxeAddSender(ctx, &ctx->msg.message, cfg.gatewayAddress, &sender.a, nullptr)) rc = out_of_memory(ctx);
  }
  char dir[CXE_PATH_MAX] = {0};
  if (rc == 0) {
    if (originator) {
      point_at(a, originator->domain, originator->postOffice, originator->userId);
      (void)CxeAddRecipient(ctx, cfg.gatewayAddress, a, nullptr);  // the administrators may still get it
    }
    if (admin_level && cfg.adminList) {
      for (void* p = QmlstFirst(cfg.adminList); p;) {
        const auto* item = static_cast<const CxeAdminItem*>(p);
        if (item->level == admin_level) {
          point_at(a, item->domain, item->po, item->user);
          const QmRc arc = CxeAddRecipient(ctx, cfg.gatewayAddress, a, nullptr);
          if (arc && how.everyOrNothing) {
            QmlstRelease(cfg.adminList, p);
            a->domain = a->postOffice = a->userId = nullptr;
            return arc;
          }
          if (level) {
            if (arc == 0) *level = 0;
            QmlstRelease(cfg.adminList, p);
            break;
          }
        }
        void* next = QmlstNext(cfg.adminList, p);
        QmlstRelease(cfg.adminList, p);
        p = next;
      }
    }
    if (level && *level) {
      const char* name = cxe_string(s->strings, level_name_entry(*level));
      (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_NO_ADMIN_OF_LEVEL), name, name);
    }
    a->domain = a->postOffice = a->userId = nullptr;
    // A notice that reaches no one is never reported as sent.
    rc = a->destTable ? CxeEndRecipient(&ctx->msg.message, 3, a, nullptr) : QmRc{CXE_NO_ACTIVE_DESTINATION};
  }
  if (rc == 0 && subject && *subject)
    rc = add_native_as_s6_field(&ctx->msg.message, CXE_FLD_116_SUBJECT, 1, subject);
  if (rc == 0 && text && *text) rc = attach_text(ctx, text);
  if (rc == 0 && path) rc = attach_file(ctx, path, dir, how.hostWord);
  if (rc == 0) {
    if (QmfField* f = QmfLocateField(CXE_FLD_115_STATUS_LEVEL, ctx->msg.message)) {
      f->value.u = status_level;
    } else if (QmfAddFieldNum(&ctx->msg.message, CXE_FLD_115_STATUS_LEVEL, 1, 0, status_level, 4)) {
      rc = out_of_memory(ctx);
    }
  }
  if (rc == 0) rc = CxeEndBody(ctx);
  if (rc == 0) {
    if (s->desc.countConversions == 1) CxeCountAdd(ctx, CXE_EVT_MSG_IN, 1);
    rc = CxeCreateMsgFile(ctx, path ? dir : nullptr, 1, delete_files);
  }
  return rc;
}

}  // namespace

QmRc CxeSendMailMF(CxeCtx* ctx, const CxeAddr* originator, uint16_t admin_level, const char* subject,
                   const char* text, uint32_t status_level) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  return send_mail(ctx, originator, admin_level, nullptr, subject, text, nullptr, status_level, 1);
}

QmRc CxeSendMailNew(CxeCtx* ctx, const CxeAddr* originator, uint16_t* level, const char* subject, const char* text,
                    const char* path, uint32_t status_level, int delete_files) {
  if (!ctx || !level) return CXE_ARGUMENT_ERROR;
  return send_mail(ctx, originator, *level, level, subject, text, path, status_level, delete_files);
}

QmRc CxeSendMailNewDel(CxeCtx* ctx, const CxeAddr* originator, uint16_t level, const char* subject,
                       const char* text, const char* path, uint32_t status_level) {
  return CxeSendMailNew(ctx, originator, &level, subject, text, path, status_level, 1);
}

QmRc CxeSendMailFileAll(CxeCtx* ctx, uint16_t admin_level, const char* subject, const char* text, const char* path,
                        uint32_t host_word) {
  if (!ctx || !path) return CXE_ARGUMENT_ERROR;
  return send_mail(ctx, nullptr, admin_level, nullptr, subject, text, path, 0, 0, FileMailing{true, host_word});
}

QmRc CxeProblemFile(CxeCtx* ctx, const char* subject, const char* text, const char* path, int delete_flag) {
  CxeState* s = ctx->state;
  if (s->desc.useSnmp) SnmpSendTrap(SNMP_TRAP_PROBLEM_FILE, 0, 0);
  uint16_t level = 0;
  if (s->options.badMsgSend) {
    level = 3;
    if (!subject) subject = cxe_string(s->strings, STR_PROBLEM_FILE_SUBJECT);
    if (!text) text = cxe_string(s->strings, STR_PROBLEM_FILE_TEXT);
    // Nobody of level 3 to mail is no failure here: the copy stands in.
    const QmRc rc = CxeSendMailNew(ctx, nullptr, &level, subject, text, path, 0, 0);
    if (rc && !(rc == CXE_NO_ACTIVE_DESTINATION && level == 3)) return rc;
    if (level == 0) {
      char name[CXE_PATH_MAX] = {0};
      (void)QmioExtractName(path, name);  // the log line names what it can
      (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_PROBLEM_FILE_MAILED), name);
    }
  }
  if (s->options.badMsgMove || level == 3) {
    if (QmRc rc = copy_to_problem_dir(ctx, path)) return rc;
  }
  if (delete_flag) return QmioDelete(path);
  return 0;
}
