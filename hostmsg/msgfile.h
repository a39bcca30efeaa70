// Host message files: taking the next outbound message (deferred queue
// first, then the host queue), reading its content into the current message
// and deciding its class, ending it (done, left in place, or written into a
// file); creating new host messages in the host's input queue with the
// standard body fields; walking and resolving attachment fields.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// Message classes of the current message.
enum : uint16_t {
  CXE_CLASS_MAIL = 0,
  CXE_CLASS_NOTE = 1,
  CXE_CLASS_TASK = 2,
  CXE_CLASS_APPOINTMENT = 3,
  CXE_CLASS_PHONE = 4,
  CXE_CLASS_STATUS = 7,
  CXE_CLASS_STATUS_OTHER = 8,
  CXE_CLASS_FLAGGED_DEST = 9,  // destination type with bit 0x8000
  CXE_CLASS_ADMIN_OTHER = 10,  // administration destination not for this gateway
};

// Field ids of the message and envelope records.
enum : uint16_t {
  CXE_FLD_STATUS_BLOCK = 3,
  CXE_FLD_DELAY = 51,
  CXE_FLD_55 = 55,
  CXE_FLD_45_CREATED = 45,
  CXE_FLD_72_DEST_NO = 72,
  CXE_FLD_76_CLASS = 76,
  CXE_FLD_103_FLAGS = 103,
  CXE_FLD_104_FOREIGN = 104,
  CXE_FLD_106 = 106,
  CXE_FLD_107_DOMAIN = 107,
  CXE_FLD_109 = 109,
  CXE_FLD_110_PO = 110,
  CXE_FLD_111_MSGID = 111,
  CXE_FLD_115_STATUS_LEVEL = 115,
  CXE_FLD_116_SUBJECT = 116,
  CXE_FLD_118_VIEW = 118,
  CXE_FLD_131_STATUS = 131,
  CXE_FLD_ITEM_TYPE = 42000,
  CXE_FLD_ATT_FIRST = 42001,
  CXE_FLD_ATT_FILE = 42002,
  CXE_FLD_ATT_NESTED = 42003,
  CXE_FLD_ATT_8 = 42008,
  CXE_FLD_ATT_9 = 42009,
  CXE_FLD_ATT_NESTED2 = 42010,
  CXE_FLD_42056 = 42056,
  CXE_FLD_ORIGIN_TEXT = 43001,
  CXE_FLD_LIFE_COUNT = 43002,
};

// Bits of field 103.
enum : uint32_t {
  CXE_F103_ENDED = 0x40,
  CXE_F103_NOTIFY = 0x8000,
  CXE_F103_NO_VIEW_FILE = 0x4000000,
};

// Status bits of a status message taken from the queue.
constexpr uint32_t CXE_STATUS_TAKEN = 0x8000000;
// The status returned to the senders of a message that is given up.
constexpr uint32_t CXE_STATUS_GIVEN_UP = 0x800000;

// One element of the envelope recipient list: index, state, then the
// domain, post office and address as host 16-bit texts, each with its
// terminator. Built in a block sized for its texts.
struct CxeRecipElem {
  uint16_t index;
  uint16_t state;
  uint16_t texts[1];  // domain, post office, address
};
// Bytes of the fixed part before the texts.
constexpr size_t CXE_RECIP_ELEM_HEAD = 4;

// Recipient element states.
enum : uint16_t {
  CXE_RECIP_OPEN = 0,
  CXE_RECIP_PASS_GROUP = 1,
  CXE_RECIP_ROUTED = 2,
  CXE_RECIP_DEFERRED = 3,
  CXE_RECIP_UNDELIVERABLE = 4,
  CXE_RECIP_PASS_LEFT = 5,
  CXE_RECIP_MARKED = 6,
  CXE_RECIP_FINISHED = 7,
  CXE_RECIP_PASS_WRITTEN = 8,
};

// Attempts of a host-queue read that answers an unlisted code, in one take.
constexpr int CXE_TAKE_TRIES = 3;
// Seconds until an entry left where it is is offered again.
constexpr uint32_t CXE_HOLD_RETRY_S = 60;

// 0 taken; CXE_NO_FILES nothing queued; CXE_OK_NO_FILES a deferred entry whose
// file is gone was dropped; CXE_HOST_LINK_DOWN, CXE_OUT_OF_MEMORY or a
// file-layer code on failure.
[[nodiscard]] QmRc CxeOpenMsgFile(CxeCtx* ctx);
// 0 ready (class set); CXE_OK_NO_FILES handled here; CXE_NO_FILES or an error.
[[nodiscard]] QmRc CxeOpenMsgContent(CxeCtx* ctx);
// Mode 1 done, 0 leave in place; a path writes the message into that file.
void CxeCloseMsgFile(CxeCtx* ctx, const char* path, int mode);
// Turns the current message record into a new host message addressed to the
// host's mail server and sends it (when `send` and field 42019 is present);
// frees the envelope and message records in every case. 0 or a failure.
// With ctx->heldMsgPath set the message is written to that file instead and
// queued later by CxeQueueHeldMsgFile.
[[nodiscard]] QmRc CxeCreateMsgFile(CxeCtx* ctx, const char* att_dir, int send, int delete_files);
// Queues a host message CxeCreateMsgFile held back: the file moves into the
// host's input queue. 0; 0x8209 gone (queued already); or a failure (the
// file stays for the next try).
[[nodiscard]] QmRc CxeQueueHeldMsgFile(CxeCtx* ctx, const char* held_path);

// Standard fields of a new message body (each only when absent): 111, 106
// and 109 from the message counter; 76, 103 (bit 0x40), 115 and 45.
[[nodiscard]] QmRc CxeStartBody(CxeCtx* ctx);
[[nodiscard]] QmRc CxeEndBody(CxeCtx* ctx);
// Field 118 (the view name, by field 76 when none is given) and the view
// file as attachment field 42002 when it exists, else bit 0x4000000 of 103.
// CXE_ARGUMENT_ERROR without a record.
[[nodiscard]] QmRc CxeAddViewNameToBody(CxeCtx* ctx, QmfField** record, const char* view_name,
                                        const char* view_path);
// Draws the next value of the message counter (one atomic step).
uint32_t cxe_next_msg_counter(CxeCtx* ctx);

// Attachment field walk (42001-42003, 42008-42010): the found field copied
// into `copy`, or null at the end; the cursor keeps the position.
QmfField* CxeFindFirstAttachmentField(CxeCtx* ctx, QmfField* record, QmfField* copy, QmfField** cursor);
QmfField* CxeFindNextAttachmentField(CxeCtx* ctx, QmfField* copy, QmfField** cursor);
// The first field of an id, and the next one of the cursor's id.
QmfField* msg_find_field(QmfField* record, uint16_t id, QmfField* copy, QmfField** cursor);
QmfField* msg_find_next_field(QmfField* copy, QmfField** cursor);
// The number value of a field of the current message record, else `fallback`.
void msg_field_or_default(CxeCtx* ctx, uint16_t id, uint32_t* out, uint32_t fallback);
// The class 0-4 from the low byte of field 76: 0.
QmRc read_field76_level(const QmfField* record, uint16_t* klass);

// With depth 0 sets *total to 0; adds the data size of every attachment of
// kind 1, 4, 8 or 1024, descending into 42003 fields. 0x8101 for an
// attachment field without a descriptor.
[[nodiscard]] QmRc att_total_size(CxeCtx* ctx, const QmfField* record, int depth, uint32_t* total);
// Resolves the stream references of every attachment's forks.
[[nodiscard]] QmRc att_resolve_files(CxeCtx* ctx, QmfField* record, const char* dir);
[[nodiscard]] QmRc att_resolve_fork(QmfField** stream, void** memory, char** file_name);
// Frees what a descriptor holds and deletes its work files: 0x8101 without
// one, else the last deletion's result.
[[nodiscard]] QmRc CxeAttachmentZap(CxeCtx* ctx, CxeAttachment* att, const char* dir);
// Deletes dir/name (the work directory when null) and frees the name block.
[[nodiscard]] QmRc CxeAttachmentZapFile(CxeCtx* ctx, char** name, const char* dir);
// Deletes the work files named in every descriptor of the record.
void att_delete_files(CxeCtx* ctx, const QmfField* record, char* path_buffer);

// 1 when the transport recipient's post office and domain are the gateway's.
int recip_is_gateway(CxeCtx* ctx, const QmfField* recipient);

// Field adders: the text copied into a block the record owns. 0 or an error.
[[nodiscard]] QmRc add_ws6_field(QmfField** record, uint16_t id, uint8_t type, const uint16_t* text);
[[nodiscard]] QmRc add_s6_field(QmfField** record, uint16_t id, uint8_t type, const uint8_t* text);
[[nodiscard]] QmRc add_native_field(QmfField** record, uint16_t id, uint8_t type, const char* text);
[[nodiscard]] QmRc add_native_as_s6_field(QmfField** record, uint16_t id, uint8_t type, const char* text);

// The file-error text of a code as the message files give it.
const char* cxe_msg_file_error_text(CxeCtx* ctx, QmRc code);
// Logs the file-error line (entry 261) for a code.
void cxe_log_file_error(CxeCtx* ctx, QmRc code);
