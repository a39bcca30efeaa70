// Host messages in memory: the attachment descriptor, the distribution
// (destination packets, each with its user packets), the packet helpers,
// and the encoding of a message record into a transport message body and
// back. The mailbox store calls are declared at the end; they come later.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"

enum : uint16_t {
  QME_PKT_DEST = 42019,        // destination packet / field of the distribution
  QME_PKT_USER = 42020,        // user packet / field of a decoded destination
  QME_PKT_DEST_OTHER = 42021,  // destination packet the message only lists
  QME_PKT_DESCRIPTOR = 42001,  // QmeGetStructFields of an attachment descriptor
  QME_FLD_STREAM_KIND = 42143,
  QME_FLD_STREAM_PATH = 42144,
  QME_FLD_STREAM_VALUE = 42146,
};

// Body packet kinds inside a transport message.
enum : uint16_t {
  QME_BODY_ITEM = 1,
  QME_BODY_ITEM_KIND = 2,  // 13 bytes
  QME_BODY_FORK = 3,       // {u16 attachment index; u8 fork; bytes}
  QME_BODY_DIST = 4,       // {u16 id; u16 length; bytes}...
  QME_BODY_TASKS = 5,      // administration tasks
};

enum : unsigned {
  QME_READ_FORKS = 0x4000,  // read flag: materialise fork data as work files
};

inline constexpr size_t QME_ITEM_MAX = 64u << 20;  // encoded item record
inline constexpr size_t QME_ITEM_KIND_SIZE = 13;
inline constexpr size_t QME_PKT_MAX = 0xFFFF;  // one destination / user packet

// Attachment descriptor, the value of fields 42001-42003 and 42008-42010
// (object value, type 1). Every pointer it holds is owned by it and freed
// with it (work files are not deleted). Names are native text; blocks are
// allocator blocks. A fork is in memory when its block is set, else in its
// work file (a bare name in the work directory), else described by its
// stream reference record {42143 kind (1 memory, 3 path); 42144 path}.
struct CxeAttachment {
  QmfObjectHead head;  // destroy; set by CxeAttachmentNew
  char* source_path;
  void* display_name;
  uint16_t kind;   // 4 text, 16 view file, 0x2000 encapsulated item, 0x9E0 bits nested message
  uint16_t state;  // 2: nested part handed over by the writer
  uint32_t fork2_size;
  QmfField* fork2_stream;
  void* fork2_mem;
  char* fork2_file;
  uint32_t data_size;
  QmfField* data_stream;
  void* data_mem;
  char* data_file;
  void* nested_part;
  uint16_t nested_part_len;
  uint8_t reserved58[38];
  QmfField* nested;  // nested message record
  uint8_t reserved100[4];
  QmfField* extra;
};

// A new zeroed descriptor, or null when memory is short.
CxeAttachment* CxeAttachmentNew();
// True when the object value of a field is a descriptor.
bool CxeAttachmentIs(const QmfObjectHead* object);

// The distribution of a message: field 42019 (object value QmdlObject(list),
// length 0, type 1) is a Qmdl list of destination packets in insertion
// order. Each destination element owns its user list (a Qmdl list of user
// packets) as its child, and its bytes refer to it, so a destination decoded
// from any copy of the element carries that live list as field 42020
// (QMF_REF, borrowed, value the QmdlList*). The reference exists only in
// memory: transport files hold the plain packets, and packets from anywhere
// else never bring one in.

// Compare routines for distribution lists (QmdlListCreate / QmdlSetCompare).
// "Greater" answers 0xA507 for every pair: insertion order is kept.
QmRc QmeCompGreater(void* context, const void* a, const void* b);
// Orders user packets by field 129 (destination packets by 72); packets
// without a number go after numbered ones. Equal numbers answer 0xA507, so
// a re-sort keeps their order and never refuses a packet.
QmRc QmeCompItemNumber(void* context, const void* a, const void* b);

// Encodes a field record as a packet of `kind` (42019, 42020, 420 query
// text, ...): *block_r is a new block of exactly the packet's bytes. A
// destination's field 42020 that names a Qmdl list stays that reference, so
// a re-encoded destination can replace its element. 0, 0x8101, 0x8200 a
// value that cannot be encoded.
[[nodiscard]] QmRc QmePutStructFields(uint16_t kind, const QmfField* record, void** block_r);
// Decodes a packet block (its size is _QmmmSize) into a new record
// (caller frees). A destination element (kind 42019 or 42021) gets its
// user list as field 42020; of a destination packet that is no list
// element, the record has no field 42020. 0, 0x8101, 0xD043 malformed.
[[nodiscard]] QmRc QmeGetStructFields(const void* packet, uint16_t kind, QmfField** record_r);
// An attachment descriptor: 16 data memory block, 17 data work-file name
// (both borrowed), 27 data size.
[[nodiscard]] QmRc QmeGetStructFields(const CxeAttachment* att, uint16_t kind, QmfField** record_r);

// Appends a copy of a destination packet (its block size is its length)
// with a new empty user list (compare QmeCompGreater); a user-list
// reference the packet carried is not taken over. The first insert creates
// *list; *current (when given) becomes the new user list, the "current
// destination" of QmeInsertItemPkt. 0, 0x8101, 0xD043 a malformed packet.
[[nodiscard]] QmRc QmeInsertHostPkt(const void* packet, QmdlList** list, unsigned mode, QmdlList** current);
// Inserts a copy of a user packet into the current destination's user list
// (in the order of its compare routine; `list` is not needed); 0xD043
// without one or for a malformed packet, 0x8101.
[[nodiscard]] QmRc QmeInsertItemPkt(const void* packet, QmdlList* list, QmdlList* current);

// Writes *record into the bound transport message: item kind block (or
// none), the record, every fork's bytes (from its memory block, or from its
// work file in att_dir), and the distribution of field 42019. The message
// gets all of it or nothing. 0, 0x8101, 0x8209 a work file missing,
// 0x8200 a value that cannot be encoded.
[[nodiscard]] QmRc QmeTransWriteTransEcl(unsigned, QmcomMessage* encoded, unsigned flags, QmfField** record,
                                         const void* item_kind_block, const char* att_dir, const void* auth);
// (Re)writes the distribution packets from field 42019 of *record.
[[nodiscard]] QmRc QmeTransWriteDist(QmcomMessage* encoded, QmfField** record, unsigned flags);
// Rebuilds the record (*record_r, caller frees) and the item kind (0 when
// none). With QME_READ_FORKS each fork goes to a new work file in work_dir
// and its stream reference names it; without, forks are left out.
// 0xD909 anything unreadable; 0xD90A when the item was read already.
[[nodiscard]] QmRc QmeTransReadTransEcl(unsigned, QmcomMessage* encoded, const char* work_dir, unsigned flags,
                                        QmfField** record_r, uint16_t* item_kind_r, unsigned);

// ---- mailbox store (later): every call answers 0x82FE
struct QmeEngine;
struct QmeLoginSession;
[[nodiscard]] QmRc QmeInit(QmeEngine** engine_r, void* wait_routine, void* context, unsigned, unsigned);
[[nodiscard]] QmRc QmeExit(QmeEngine* engine);
[[nodiscard]] QmRc QmeLogin(QmeEngine* engine, const QmfField* login_record, QmeLoginSession** login_r, unsigned,
                            unsigned mode);
[[nodiscard]] QmRc QmeLogout(QmeLoginSession** login);
