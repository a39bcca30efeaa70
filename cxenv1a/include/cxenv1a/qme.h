// Host messages in memory: the attachment descriptor, the distribution
// (destination packets, each with its user packets), the packet helpers,
// and the encoding of a message record into a transport message body and
// back. The mailbox store calls are declared at the end; they come later.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmf.h"

enum : uint16_t {
  QME_PKT_DEST = 42019,  // destination packet / field of the distribution
  QME_PKT_USER = 42020,  // user packet / field of a decoded destination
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

inline constexpr size_t QME_ITEM_MAX = 64u << 20;   // encoded item record
inline constexpr size_t QME_ITEM_KIND_SIZE = 13;
inline constexpr size_t QME_PKT_MAX = 0xFFFF;       // one destination / user packet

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

// One packet: an allocator block of exactly its length, owned by the list.
struct QmePacket {
  void* block = nullptr;
  size_t length = 0;
};

// Compare routine of a list: 0xA505 before, 0xA506 equal, 0xA507 after.
using QmeCompare = QmRc (*)(const void* a, size_t a_len, const void* b, size_t b_len);

// The user packets of one destination, kept in the order of `compare`
// (an insert goes before the first element it compares "before").
struct QmeUserList {
  QmeCompare compare = nullptr;
  std::vector<QmePacket> users;
};

struct QmeDestination {
  QmePacket packet;
  QmeUserList users;
};

// The distribution of a message (field 42019, object value): destinations in
// insertion order. Free with the record or QmeDistFree.
struct QmeDist {
  QmfObjectHead head;
  std::vector<std::unique_ptr<QmeDestination>> dests;
};
void QmeDistFree(QmeDist* dist);
// True when the object value of a field is a distribution.
bool QmeDistIs(const QmfObjectHead* object);

// "Greater" answers 0xA507 for every pair: insertion order is kept.
QmRc QmeCompGreater(const void* a, size_t a_len, const void* b, size_t b_len);
// Orders user packets by their field 129 (destination packets by 72).
QmRc QmeCompItemNumber(const void* a, size_t a_len, const void* b, size_t b_len);
// Sets a user list's compare routine and re-sorts it (stable); 0 or 0x8101.
[[nodiscard]] QmRc QmeUserListSort(QmeUserList* list, QmeCompare compare);
// Replaces element `index` with a copy of `packet`; 0, 0x8101 or 0x820A (no such element).
[[nodiscard]] QmRc QmeUserListReplace(QmeUserList* list, size_t index, const void* packet,
                                      size_t length);

// Encodes a field record as a packet of `kind` (42019, 42020, 420 query
// text, ...): *block_r is a new block of exactly the packet's bytes.
// 0, 0x8101, 0x8200 a value that cannot be encoded.
[[nodiscard]] QmRc QmePutStructFields(uint16_t kind, const QmfField* record, void** block_r);
// Decodes a packet block (its size is _QmmmSize) into a new record
// (caller frees). 0, 0x8101, 0xD043 malformed.
[[nodiscard]] QmRc QmeGetStructFields(const void* packet, uint16_t kind, QmfField** record_r);
// A destination of a distribution: its packet's fields plus one field 42020
// (borrowed, type 0) pointing at its live QmeUserList.
[[nodiscard]] QmRc QmeGetStructFields(const QmeDestination* dest, uint16_t kind,
                                      QmfField** record_r);
// An attachment descriptor: 16 data memory block, 17 data work-file name
// (both borrowed), 27 data size.
[[nodiscard]] QmRc QmeGetStructFields(const CxeAttachment* att, uint16_t kind,
                                      QmfField** record_r);

// Appends a copy of a destination packet (its block size is its length);
// the first insert creates *list; *current (when given) becomes it. 0 or 0x8101.
[[nodiscard]] QmRc QmeInsertHostPkt(const void* packet, QmeDist** list, unsigned mode,
                                    QmeDestination** current);
// Inserts a copy of a user packet under the current destination; 0xD043
// without one.
[[nodiscard]] QmRc QmeInsertItemPkt(const void* packet, QmeDist* list, QmeDestination* current);

// Writes *record into the bound transport message: item kind block (or
// none), the record, every fork's bytes (from its memory block, or from its
// work file in att_dir), and the distribution of field 42019. The message
// gets all of it or nothing. 0, 0x8101, 0x8209 a work file missing,
// 0x8200 a value that cannot be encoded.
[[nodiscard]] QmRc QmeTransWriteTransEcl(unsigned, QmcomMessage* encoded, unsigned flags,
                                         QmfField** record, const void* item_kind_block,
                                         const char* att_dir, const void* auth);
// (Re)writes the distribution packets from field 42019 of *record.
[[nodiscard]] QmRc QmeTransWriteDist(QmcomMessage* encoded, QmfField** record, unsigned flags);
// Rebuilds the record (*record_r, caller frees) and the item kind (0 when
// none). With QME_READ_FORKS each fork goes to a new work file in work_dir
// and its stream reference names it; without, forks are left out.
// 0xD909 anything unreadable; 0xD90A when the item was read already.
[[nodiscard]] QmRc QmeTransReadTransEcl(unsigned, QmcomMessage* encoded, const char* work_dir,
                                        unsigned flags, QmfField** record_r,
                                        uint16_t* item_kind_r, unsigned);

// ---- mailbox store (later): every call answers 0x82FE
struct QmeEngine;
struct QmeLoginSession;
[[nodiscard]] QmRc QmeInit(QmeEngine** engine_r, void* wait_routine, void* context, unsigned,
                           unsigned);
[[nodiscard]] QmRc QmeExit(QmeEngine* engine);
[[nodiscard]] QmRc QmeLogin(QmeEngine* engine, const QmfField* login_record, QmeLoginSession** login_r,
                            unsigned, unsigned mode);
[[nodiscard]] QmRc QmeLogout(QmeLoginSession** login);
