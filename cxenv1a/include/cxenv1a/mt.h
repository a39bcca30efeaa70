// Transport messages and the host queues. A message is held in memory while
// open; files are "CXTM" v1 (see transport file layout below) and are only
// ever written complete under a temporary name and renamed without replace.
// The gateway takes from G/qmcsout/<id>/0..7 and sends into G/qmcsin/0..7;
// every "in use" is an flock, also between opens of one process.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

// Transport file layout, all little-endian:
//   0 "CXTM"; 4 u16 version 1; 6 u16 header size 64; 8 u32 flags (bit 0 made
//   by mt_FileCreate, bit 1 status message); 12 u32 total length; 16 u8 0;
//   17 u8 take count (hold files); 18 u16 use count; 20 u16 life count
//   (0xFFFF none); 22 u16 status word; 24 u32 creation time; 28..63 zero;
//   64.. sections {u16 tag; u16 0; u32 length; bytes}: 1 destination,
//   2 origin, 3 attributes, 4 extended fields, 5 recipient (repeated),
//   6 body packet {u16 kind; bytes} (repeated).
inline constexpr size_t MT_HEADER_SIZE = 64;
inline constexpr size_t MT_TAKE_COUNT_OFFSET = 17;
inline constexpr size_t MT_BODY_PKT_MAX = 1000;    // bytes of one body packet
inline constexpr size_t MT_FILE_MAX = 256u << 20;  // largest message file accepted
inline constexpr size_t MT_PATH_MAX = 240;         // paths, terminator included
inline constexpr size_t MT_GATEWAY_ID_MAX = 64;
inline constexpr uint16_t MT_LIFE_NONE = 0xFFFF;

struct MtSession;
struct MtMessage;
using MtMsg = MtMessage*;

// What mt_SessionOpen is given: {1, 0, gateway directory, gateway id}.
struct MtSessionParams {
  uint16_t version;
  uint16_t zero;
  const char* gateway_dir;
  const char* gateway_id;  // lowered; names the output queue
};

// Destination {block to free (get) / null; name kind 3; host 16-bit name; type}.
struct MtDestInfo {
  void* block;
  uint32_t name_kind;
  const uint16_t* name;
  uint16_t type;  // 100 ordinary, 200 administration; bit 0x8000 flag
};

enum : uint32_t {
  MT_ORIGIN_TEXT = 0x01,
  MT_ORIGIN_ROUTE = 0x02,  // element list
  MT_ORIGIN_PO = 0x04,
  MT_ORIGIN_DOMAIN = 0x08,
  MT_ORIGIN_MSGID = 0x10,
  MT_ORIGIN_N109 = 0x20,
  MT_ORIGIN_N106 = 0x40,
  MT_ORIGIN_W72 = 0x80,
};

// Origin: texts are host 16-bit (route an element list). On get every text
// lies in `block`, which the caller frees with _QmmmFree; on set they are copied.
struct MtOriginInfo {
  void* block;
  uint32_t flags;
  const uint16_t* text;
  const uint16_t* route;
  const void* zero1;
  const uint16_t* po;
  const uint16_t* domain;
  const uint16_t* msg_id;
  const void* zero2;
  uint16_t number109;
  uint16_t number106;
  uint16_t word72;
};

// Attributes: status {7, 5, 0, 0}, administration reply {3, 2, 0}; b & 7
// picks the input-queue priority of a sent message.
struct MtAttributes {
  uint32_t a;
  uint16_t b;
  uint16_t c;
  uint16_t d;
  uint8_t zero[6];
};

// ---- sessions
// Opens a session on the gateway directory; creates missing priority
// directories (G/qmcsout must exist: 0x8209). 0, 0x8101, 0x820A bad params.
[[nodiscard]] QmRc mt_SessionOpen(const MtSessionParams* params, MtSession** session_r);
[[nodiscard]] QmRc mt_SessionClose(MtSession* session);

// ---- taking from the output queue
// The next message of this gateway's output queue (priorities 0..max_prio,
// names ascending), flocked and its use count raised in the file. A file
// that does not parse moves to qmcsout/<id>/bad. 0xD908 empty, 0x8209 queue
// directory missing, 0x8101, 0x8200/0x8204 file errors.
[[nodiscard]] QmRc mt_MsgGetQVer(MtSession* session, MtMsg* msg_r, unsigned max_prio, unsigned, unsigned, unsigned,
                                 unsigned);
// The host's side of the input queue (cxhost): like mt_MsgGetQVer on G/qmcsin.
[[nodiscard]] QmRc mt_MsgGetInputQ(MtSession* session, MtMsg* msg_r);
// The output queue directory (which = 0) or the input queue directory (1).
const char* mt_SessionQueueDir(MtSession* session, unsigned which);
// Takes of this queue message including this one.
[[nodiscard]] QmRc mt_MsgUseCountGet(MtMsg msg, uint16_t* count_r);

// ---- files
// Opens a message file, flocked. 0x8201 held by another open; 0xD90B not a
// transport message; 0x8209 missing. mt_MsgClose keeps the file.
[[nodiscard]] QmRc mt_FileOpen(const char* path, MtMsg* msg_r, unsigned, unsigned, unsigned, unsigned);
// unique = 1: `path` is a directory and the message is bound to a new unique
// name in it (mt_MsgFilePath); else to `path` itself. The file is written
// by mt_MsgClose (0x8202 when the name was taken meanwhile).
[[nodiscard]] QmRc mt_FileCreate(const char* path, MtMsg* msg_r, unsigned, unsigned, unsigned unique, unsigned,
                                 unsigned);
// The path a message is bound to (its file, or the mt_FileCreate name); "" for none.
const char* mt_MsgFilePath(MtMsg msg);

// ---- new messages
// A new in-memory message to send with mt_MsgSendId (mt_MsgClose discards it).
[[nodiscard]] QmRc mt_MsgCreate(MtSession* session, MtMsg* msg_r, unsigned, unsigned, unsigned, unsigned);
// Writes the message into G/qmcsin/<p>/ and consumes it in every case
// (*msg cleared). 0, 0x8101 no message, 0x8200/0x8206 file errors.
[[nodiscard]] QmRc mt_MsgSendId(MtMsg* msg, unsigned);

// ---- closing
// By origin: taken from the queue -> done (file removed); created, unsent ->
// discarded; mt_FileCreate -> file written and kept; mt_FileOpen -> closed,
// file kept. Accepts the message (consumed) and clears nothing else.
[[nodiscard]] QmRc mt_MsgClose(MtMsg msg);
// del = 0: close and leave the file where it was; del = 1: delete it. *msg cleared.
[[nodiscard]] QmRc mt_MsgCloseDelete(MtMsg* msg, unsigned del, unsigned);
// Writes the message (in-memory state, take count 0) at `path` without
// replace (0x8202 exists, nothing lost); close = 1 then closes as "done".
[[nodiscard]] QmRc mt_MsgToFileMsgClose(MtMsg* msg, const char* path, unsigned, unsigned close);
// Moves a message file written by mt_MsgToFileMsgClose into the input queue
// of its priority under a fresh name: the file itself, not a copy, so a
// caller that retires its own input between the write and this call never
// queues the message twice. 0; 0x8209 the file is gone (queued already);
// 0x8200 across file systems; a message file it cannot read, its code.
[[nodiscard]] QmRc mt_FileQueue(MtSession* session, const char* path);

// ---- fields of the open message (in memory until a writing close)
[[nodiscard]] QmRc mt_MsgGetDestInfo(MtMsg msg, MtDestInfo* dest_r);
[[nodiscard]] QmRc mt_MsgSetDestInfo(MtMsg msg, const MtDestInfo* dest);
[[nodiscard]] QmRc mt_MsgGetOriginInfo(MtMsg msg, MtOriginInfo* origin_r);
[[nodiscard]] QmRc mt_MsgSetOriginInfo(MtMsg msg, const MtOriginInfo* origin);
// 0xD90A when the message has none.
[[nodiscard]] QmRc mt_MsgGetAttributes(MtMsg msg, MtAttributes* attr_r);
[[nodiscard]] QmRc mt_MsgSetAttributes(MtMsg msg, const MtAttributes* attr);
// Extended fields, opaque bytes: get gives a new block (caller frees) or 0xD90A.
[[nodiscard]] QmRc mt_MsgGetExtFields(MtMsg msg, void** block_r);
[[nodiscard]] QmRc mt_MsgSetExtFields(MtMsg msg, const void* bytes, size_t length);
[[nodiscard]] QmRc mt_MsgGetStatusXTD(MtMsg msg, uint16_t* word_r, unsigned, unsigned, unsigned);
[[nodiscard]] QmRc mt_MsgSetStatusXTD(MtMsg msg, uint16_t word, unsigned, unsigned, unsigned);
// 0xD90A when the message carries no life count.
[[nodiscard]] QmRc mt_MsgGetLifeCount(MtMsg msg, uint16_t* count_r);
[[nodiscard]] QmRc mt_MsgSetLifeCount(MtMsg msg, uint16_t count);

// Recipients in the order added: each get gives the next as a new record
// (free with mt_FreeRecipientQMF); 0xD90A after the last.
[[nodiscard]] QmRc mt_MsgGetRecipientQMF(MtMsg msg, QmfField** recipient_r);
// Copies the record (numbers, blocks, nested records; any field order).
[[nodiscard]] QmRc mt_MsgAddRecipientQMF(MtMsg msg, const QmfField* recipient);
void mt_FreeRecipientQMF(QmfField* recipient);
// Restarts the recipient walk.
[[nodiscard]] QmRc mt_MsgRewindRecipients(MtMsg msg);

// Body packets in order: get copies the next into buffer (0x8101 when it
// exceeds limit) with its length and kind; 0xD90A at the end.
[[nodiscard]] QmRc mt_MsgRewindBody(MtMsg msg);
[[nodiscard]] QmRc mt_MsgGetBodyPkt(MtMsg msg, void* buffer, size_t limit, uint16_t* length_r, uint16_t* kind_r);
// Appends a packet of at most MT_BODY_PKT_MAX bytes (longer: 0x820A).
[[nodiscard]] QmRc mt_MsgAddBodyPkt(MtMsg msg, const void* bytes, size_t length, uint16_t kind);
// Drops every body packet of a kind (the encoder rewrites its distribution).
[[nodiscard]] QmRc mt_MsgDropBodyPkts(MtMsg msg, uint16_t kind);
