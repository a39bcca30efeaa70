// Creating host messages in the host's input queue, the standard fields of
// a new message body, the view name, and the field adders.
#include <atomic>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/exports.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// Builds a transport message from the current message's records and either sends it or parks it in
// a held file for later queuing. CxeStartBody and CxeEndBody fill in standard body fields only
// where they are absent, and the adders append text in the different host string forms.
// CxeCreateMsgFile then encodes the record, passes the message on and frees the records. The state
// they work on is ctx->msg, so fields must be added before CxeCreateMsgFile runs.
constexpr uint16_t DEST_ORDINARY = 100;
constexpr unsigned WRITE_FLAGS = 0x4402;
constexpr uint16_t ITEM_KIND_STATUS = 158;
constexpr uint16_t ITEM_KIND_OTHER_STATUS = 159;
// The view file's display name: host 8-bit characters kept.
constexpr size_t VIEW_NAME_MAX = 63;

const QmfField* num_field(const QmfField* rec, uint16_t id) {
  const QmfField* f = QmfLocateField(id, rec);
  return f && f->vkind == QMF_NUM ? f : nullptr;
}

// A field that is already there wins, whatever its kind or value, so settings made earlier survive
// the defaults.
QmRc add_num_if_absent(QmfField** rec, uint16_t id, uint32_t value) {
  if (QmfLocateField(id, *rec)) return 0;
  return QmfAddFieldNum(rec, id, 1, 0, value, 4) ? CXE_OUT_OF_MEMORY : 0;
}

// The 13-byte item kind of a status item, or null for any other.
bool item_kind_of(const QmfField* rec, unsigned char* block) {
  std::memset(block, 0, QME_ITEM_KIND_SIZE);
  uint16_t kind = 0;
  const QmfField* type = QmfLocateField(CXE_FLD_ITEM_TYPE, rec);
  // An item type field decides alone: if it is present but is not the number 7, the answer is
  // false and the class and status pair is not consulted.
  if (type) {
    if (type->vkind == QMF_NUM && type->value.u == 7) kind = ITEM_KIND_STATUS;
  } else {
    const QmfField* f76 = num_field(rec, CXE_FLD_76_CLASS);
    const QmfField* f131 = num_field(rec, CXE_FLD_131_STATUS);
    if (f76 && f76->value.u == 32 && f131 && f131->value.u == 0x20000) kind = ITEM_KIND_OTHER_STATUS;
  }
  if (!kind) return false;
  // Stored low byte first whatever the machine's byte order: 158 is 0x9E and becomes 9E 00. The
  // bytes after these two stay zero.
  block[0] = static_cast<unsigned char>(kind & 0xFF);
  block[1] = static_cast<unsigned char>(kind >> 8);
  return true;
}

// Step 6: the record, its forks and its distribution into the new message.
QmRc encode(CxeCtx* ctx, MtMsg msg, const char* dir, const unsigned char* kind_block) {
  // The handles start null and each step runs only while rc is 0, so the cleanup at the end
  // releases just what was obtained.
  QmcomEnv* env = nullptr;
  QmcomSession* session = nullptr;
  QmcomMessage* encoded = nullptr;
  QmRc rc = QmcomInit(QMCOM_WRITE, &env);
  if (rc == 0) rc = QmcomOpen(env, 0, &session);
  if (rc == 0) rc = QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, msg);
  if (rc == 0) rc = QmcomBegin(session);
  const uint32_t auth = ctx->state->config.domainAuth;
  if (rc == 0) rc = QmeTransWriteTransEcl(0, encoded, WRITE_FLAGS, &ctx->msg.message, kind_block, dir, &auth);
  if (rc == 0) rc = QmeTransWriteDist(encoded, &ctx->msg.message, WRITE_FLAGS);
  // Released in the reverse order of creation. The results are dropped so that rc still reports
  // the first failure of the writing itself.
  if (encoded) (void)QmcomConfigureMessage(&encoded, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  if (session) {
    (void)QmcomAbort(session);  // writes are whole: nothing pending
    (void)QmcomClose(session);  // only frees
  }
  if (env) (void)QmcomExit(env);  // only frees
  return rc;
}

// The envelope may be the very same record as the message, and is then freed only once. Clearing
// both pointers makes a second call do nothing.
void free_records(CxeCtx* ctx) {
  CxeCurrentMsg& m = ctx->msg;
  if (m.envelope && m.envelope != m.message) QmfFreeField(m.envelope, 0x100);
  if (m.message) QmfFreeField(m.message, 0x100);
  m.envelope = nullptr;
  m.message = nullptr;
}

// The field takes over the allocated copy when it is added; only after a failed add is the block
// still ours to free. The caller's text is never kept.
QmRc add_copy(QmfField** record, uint16_t id, uint8_t type, const void* text, size_t bytes, uint16_t length) {
  void* block = _QmmmAlloc(bytes);
  if (!block) return CXE_OUT_OF_MEMORY;
  std::memcpy(block, text, bytes);
  if (QmfAddFieldBlock(record, id, length, type, 0, block)) {
    _QmmmFree(block);
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

}  // namespace

uint32_t cxe_next_msg_counter(CxeCtx* ctx) { return cxe_stats_next_msg_counter(ctx); }

// The string length is in bytes without the terminator, so the added 2 covers the closing 16-bit
// zero: three units give 6 + 2 = 8.
QmRc add_ws6_field(QmfField** record, uint16_t id, uint8_t type, const uint16_t* text) {
  const uint16_t bytes = QmWS6StrLen(text);
  return add_copy(record, id, type, text, bytes + 2u, static_cast<uint16_t>(bytes + 2));
}

QmRc add_s6_field(QmfField** record, uint16_t id, uint8_t type, const uint8_t* text) {
  const uint16_t bytes = QmS6StrLen(text);
  return add_copy(record, id, type, text, bytes + 1u, static_cast<uint16_t>(bytes + 1));
}

QmRc add_native_field(QmfField** record, uint16_t id, uint8_t type, const char* text) {
  const size_t bytes = std::strlen(text) + 1;
  // A field length is 16 bits wide and includes the terminator here, so the longest accepted text
  // has 65534 bytes.
  if (bytes > 0xFFFF) return CXE_ARGUMENT_ERROR;
  return add_copy(record, id, type, text, bytes, static_cast<uint16_t>(bytes));
}

QmRc add_native_as_s6_field(QmfField** record, uint16_t id, uint8_t type, const char* text) {
  // Reserves four output bytes per input byte, terminator included: 10 characters get 44. Because
  // the room must fit 16 bits, text of 16383 bytes or more is refused.
  const size_t room = 4 * (std::strlen(text) + 1);
  if (room > 0xFFFF) return CXE_ARGUMENT_ERROR;
  auto* host8 = static_cast<uint8_t*>(_QmmmAlloc(room));
  if (!host8) return CXE_OUT_OF_MEMORY;
  uint16_t in = CX_LEN_TO_NUL;
  uint16_t produced = static_cast<uint16_t>(room);
  QmRc rc = QmxltNativeTo6(text, &in, host8, &produced);
  if (rc == 0) {
    // Cut down to what was produced and its terminator.
    void* cut = _QmmmRealloc(host8, produced + 2u);
    // If shrinking fails, the larger block is kept and used as it is.
    if (cut) host8 = static_cast<uint8_t*>(cut);
    rc = QmfAddFieldBlock(record, id, produced, type, 0, host8) ? CXE_OUT_OF_MEMORY : 0;
  }
  // Covers a failed translation and a failed add alike; after success the buffer belongs to the
  // field.
  if (rc) _QmmmFree(host8);
  return rc;
}

// Answers 1 only when the recipient's post office and domain both compare equal to the configured
// gateway names. Anything missing on either side means 0.
int recip_is_gateway(CxeCtx* ctx, const QmfField* recipient) {
  const CxeConfigState& c = ctx->state->config;
  const QmfField* po = QmfLocateField(3003, recipient);
  const QmfField* dom = QmfLocateField(3004, recipient);
  if (!po || !dom || !po->value.p || !dom->value.p || !c.gatewayPo || !c.gatewayDomain) return 0;
  if (po->vkind != QMF_BLOCK && po->vkind != QMF_REF) return 0;
  if (dom->vkind != QMF_BLOCK && dom->vkind != QMF_REF) return 0;
  return QmWS6Cmp(static_cast<const uint16_t*>(po->value.p), c.gatewayPo) == 0 &&
         QmWS6Cmp(static_cast<const uint16_t*>(dom->value.p), c.gatewayDomain) == 0;
}

QmRc CxeStartBody(CxeCtx* ctx) {
  QmfField** rec = &ctx->msg.message;
  // One counter value is drawn on each call, even if the fields exist already, and the values
  // added below share it.
  const uint32_t counter = cxe_next_msg_counter(ctx);
  if (!QmfLocateField(CXE_FLD_111_MSGID, *rec)) {
    const uint32_t gmt = QmdateGetGMT(static_cast<QmdateZone>(ctx->state->config.timeZone));
    // The id is eight hex digits of the time, a dot and three hex digits of the counter, then a
    // zero: time 0x12345678 and counter 0x9876 give 12345678.876. The fixed widths are what make
    // the offsets 8, 9 and 12 right.
    char id[16];
    (void)QmstrUDWordToStr(gmt, id, 16, 8);
    id[8] = '.';
    (void)QmstrUWordToStr(counter & 0xFFF, id + 9, 16, 3);
    id[12] = 0;
    if (QmRc rc = add_copy(rec, CXE_FLD_111_MSGID, 1, id, 13, 13)) return rc;
  }
  // Stays within 0 to 24, while the next field keeps the low 16 bits: counter 70001 gives 1 here
  // and 4465 there.
  if (QmRc rc = add_num_if_absent(rec, CXE_FLD_106, counter % 25)) return rc;
  return add_num_if_absent(rec, CXE_FLD_109, counter & 0xFFFF);
}

QmRc CxeEndBody(CxeCtx* ctx) {
  QmfField** rec = &ctx->msg.message;
  if (QmRc rc = add_num_if_absent(rec, CXE_FLD_76_CLASS, 1)) return rc;
  if (QmRc rc = add_num_if_absent(rec, CXE_FLD_103_FLAGS, 0)) return rc;
  // The bit is or-ed in so that flags set earlier, such as the one for a missing view file,
  // survive. A flags field that is not numeric is left alone.
  if (QmfField* f = QmfLocateField(CXE_FLD_103_FLAGS, *rec); f && f->vkind == QMF_NUM)
    f->value.u |= CXE_F103_ENDED;
  // Settings outside 2 to 4 store an explicit 0 rather than leaving the field out.
  uint32_t level = 0;
  switch (ctx->state->config.statusLevel) {
    case 2:
      level = 1;
      break;
    case 3:
      level = 8;
      break;
    case 4:
      level = 255;
      break;
    default:
      break;
  }
  if (QmRc rc = add_num_if_absent(rec, CXE_FLD_115_STATUS_LEVEL, level)) return rc;
  return add_num_if_absent(rec, CXE_FLD_45_CREATED,
                           QmdateGetGMT(static_cast<QmdateZone>(ctx->state->config.timeZone)));
}

namespace {

// The view name by the item class when the caller gives none.
const char* view_name_for(CxeCtx* ctx, const QmfField* rec) {
  CxeState* s = ctx->state;
  const QmfField* f76 = num_field(rec, CXE_FLD_76_CLASS);
  const char* option = nullptr;
  uint32_t entry = STR_VIEW_MAIL;
  // A missing or non-numeric class counts as 1, which has no case of its own and so ends up with
  // the mail view, like an unknown class.
  switch (f76 ? f76->value.u : 1) {
    case 2:
      option = s->options.noteView, entry = STR_VIEW_NOTE;
      break;
    case 4:
      option = s->options.taskView, entry = STR_VIEW_TASK;
      break;
    case 8:
      option = s->options.apptView, entry = STR_VIEW_APPOINTMENT;
      break;
    case 16:
      option = s->options.phoneView, entry = STR_VIEW_PHONE;
      break;
    default:
      option = s->options.mailView;
      break;
  }
  // An option set to an empty string counts as unset and falls back to the string table.
  return option && *option ? option : cxe_string(s->strings, entry);
}

// A view-file attachment (kind 16) whose display name is the file's name.
QmRc attach_view_file(QmfField** rec, const char* path) {
  char name[CXE_PATH_MAX];
  if (QmioExtractName(path, name) != 0) return CXE_ARGUMENT_ERROR;
  uint8_t host8[VIEW_NAME_MAX + 8];
  uint16_t in = CX_LEN_TO_NUL;
  // The translation is offered 63 of the 71 bytes, which leaves a place for the zero written at
  // host8[room] once room holds the length produced.
  uint16_t room = VIEW_NAME_MAX;
  if (QmxltNativeTo6(name, &in, host8, &room) != 0) return CXE_ARGUMENT_ERROR;
  host8[room] = 0;
  CxeAttachment* att = CxeAttachmentNew();
  if (!att) return CXE_OUT_OF_MEMORY;
  att->kind = 16;
  // Each host 8-bit byte is at most one 16-bit unit: room for all of them.
  const size_t name_room = (static_cast<size_t>(room) + 1) * 2;
  att->display_name = _QmmmAlloc(name_room);
  att->source_path = static_cast<char*>(_QmmmAlloc(CXE_PATH_MAX));
  // Until QmfAddFieldObject succeeds the attachment belongs to this function, so this path and the
  // later failure both destroy it.
  if (!att->display_name || !att->source_path) {
    att->head.destroy(att);
    return CXE_OUT_OF_MEMORY;
  }
  (void)QmS6toWS6(host8, static_cast<uint16_t*>(att->display_name), name_room);
  // Clearing the whole buffer guarantees a terminator, since the copy below stops one byte short
  // of the end; a longer path is cut.
  std::memset(att->source_path, 0, CXE_PATH_MAX);
  std::strncpy(att->source_path, path, CXE_PATH_MAX - 1);
  if (QmfAddFieldObject(rec, CXE_FLD_ATT_FILE, 1, 0, &att->head)) {
    att->head.destroy(att);
    return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

}  // namespace

// Adds the view name, then either attaches the view file or flags that there is none. A null
// record selects the current message, which must exist.
QmRc CxeAddViewNameToBody(CxeCtx* ctx, QmfField** record, const char* view_name, const char* view_path) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  QmfField** rec = record ? record : &ctx->msg.message;
  if (!record && !ctx->msg.message) return CXE_ARGUMENT_ERROR;
  const char* name = view_name ? view_name : view_name_for(ctx, *rec);
  if (name && *name) {
    if (QmRc rc = add_native_field(rec, CXE_FLD_118_VIEW, 1, name)) return rc;
  }
  // QmioExist answers 0 for a file that is there, so a path to a missing file is handled like no
  // path at all.
  if (view_path && QmioExist(view_path) == 0) return attach_view_file(rec, view_path);
  // An existing numeric flags field is updated in place to keep its other bits.
  if (QmfField* f = QmfLocateField(CXE_FLD_103_FLAGS, *rec); f && f->vkind == QMF_NUM) {
    f->value.u |= CXE_F103_NO_VIEW_FILE;
    return 0;
  }
  return QmfAddFieldNum(rec, CXE_FLD_103_FLAGS, 1, 0, CXE_F103_NO_VIEW_FILE, 4) ? CXE_OUT_OF_MEMORY : 0;
}

QmRc CxeQueueHeldMsgFile(CxeCtx* ctx, const char* held_path) {
  QmRc rc = CxeGetTransportSession(ctx);
  if (rc == 0) rc = mt_FileQueue(static_cast<MtSession*>(ctx->transportSession), held_path);
  // QM_NOT_FOUND goes back to the caller without a log entry; other failures are logged and
  // returned.
  if (rc && rc != QM_NOT_FOUND)
    (void)CxeLogMsg(ctx, 1, cxe_string(ctx->state->strings, STR_MSG_FILE_FAILED), static_cast<uint32_t>(rc));
  return rc;
}

// Whatever the outcome, both records are freed at the end, so a caller cannot retry with the same
// ctx->msg after a failure.
QmRc CxeCreateMsgFile(CxeCtx* ctx, const char* att_dir, int send, int delete_files) {
  CxeState* s = ctx->state;
  CxeCurrentMsg& m = ctx->msg;
  QmRc rc = 0;
  MtMsg msg = nullptr;
  char dir[CXE_PATH_MAX] = {0};
  // Without the send request, a message record or a destination field no transport message is
  // created, yet the file deletion and the freeing below still happen.
  const bool sending = send && m.message && QmfLocateField(QME_PKT_DEST, m.message);
  if (sending) {
    // A threshold of 0 turns the check off. Exceeding it only raises a trap: the message is sent
    // all the same, as it is when the size cannot be determined.
    if (s->desc.useSnmp && s->stats.set.sizeInThreshold) {
      uint32_t total = 0;
      if (att_total_size(ctx, m.message, 0, &total) == 0 && total > s->stats.set.sizeInThreshold)
        SnmpSendTrap(SNMP_TRAP_INBOUND_SIZE, total, s->stats.set.sizeInThreshold);
    }
    rc = CxeGetTransportSession(ctx);
    if (rc == 0) rc = mt_MsgCreate(static_cast<MtSession*>(ctx->transportSession), &msg, 0, 0, 0, 0);
    // Makes sure the closing step below does not touch a message that was never created.
    if (rc) msg = nullptr;
    if (rc == 0) rc = att_dir ? QmioPathCopy(dir, att_dir) : CxeGetWorkDir(ctx, dir);
    unsigned char kind_block[QME_ITEM_KIND_SIZE];
    const bool has_kind = m.message && item_kind_of(m.message, kind_block);
    if (rc == 0) rc = encode(ctx, msg, dir, has_kind ? kind_block : nullptr);
    if (rc == 0) {
      MtDestInfo dest{nullptr, 3, MailServerName, DEST_ORDINARY};
      rc = mt_MsgSetDestInfo(msg, &dest);
    }
    if (rc == 0 && m.envelope) {
      if (const QmfField* life = num_field(m.envelope, CXE_FLD_LIFE_COUNT))
        rc = mt_MsgSetLifeCount(msg, static_cast<uint16_t>(life->value.u));
    }
  }
  // Placed after encoding, which works from the attachment directory, and before free_records,
  // because the record is needed to find the files. It also runs when encoding failed.
  if (delete_files && m.message) {
    char buffer[CXE_PATH_MAX];
    att_delete_files(ctx, m.message, buffer);
  }
  if (msg) {
    // With a held path set, the finished message goes into that file instead of the queue, and
    // CxeQueueHeldMsgFile can queue it from there.
    if (rc == 0 && ctx->heldMsgPath) {
      // A file a crash left under this name holds the same message.
      (void)QmioDelete(ctx->heldMsgPath);                       // missing is the usual case
      rc = mt_MsgToFileMsgClose(&msg, ctx->heldMsgPath, 0, 1);  // consumes the message
    } else if (rc == 0) {
      rc = mt_MsgSendId(&msg, 0);
    } else {
      (void)mt_MsgClose(msg);  // discards the unsent message
    }
  }
  if (rc == CXE_OUT_OF_MEMORY) {
    (void)CxeLogMsg(ctx, 3, cxe_string(s->strings, STR_NO_DIRECTORY));
  } else if (rc) {
    (void)CxeLogMsg(ctx, 1, cxe_string(s->strings, STR_MSG_FILE_FAILED), static_cast<uint32_t>(rc));
  }
  free_records(ctx);
  return rc;
}
