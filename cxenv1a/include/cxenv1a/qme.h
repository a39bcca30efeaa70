// Host messages in memory: the attachment descriptor, the distribution
// (destination packets, each with its user packets), the packet helpers,
// and the encoding of a message record into a transport message body and
// back. The mailbox store calls are declared at the end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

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

// ---- mailbox store
// One store per post office ("cxstore.db" in its store directory, format
// and model: cxenv1a/cxstore-format.md) holds every user's mailbox: the
// settings, folders, items with their forks, and memberships. Each writing
// call is one transaction, on disk when it answers 0. Several sessions of
// one user may work at once; each call is atomic.
struct QmeEngine;
struct QmeStoreSession;

// The engine's wait routine: called with kind 69 between batches of a long
// read and 70 between batches of a long write; 0x61FF gives the call up.
using QmeWaitRoutine = QmRc (*)(void* context, unsigned kind, void* arg);

enum : uint16_t {
  QME_WAIT_READ = 69,
  QME_WAIT_WRITE = 70,
  QME_WAIT_GIVE_UP = 0x61FF,
  QME_STORE_BATCH = 256,  // items between two calls of the wait routine
};

// Target list entries (QmfRecordList kinds).
enum : uint16_t {
  QME_TARGET_FOLDER = 146,
  QME_TARGET_ITEM = 150,
};

// Record numbers and fields with a fixed meaning in the store.
enum : uint32_t {
  QME_SETTINGS_REC = 40003,  // the user's settings record (fields 78, 42105)
  QME_RECNO_FIRST = 100000,  // items and folders are numbered from here
};
enum : uint16_t {
  QME_FLD_MEMBER = 57,        // one membership: 17 bytes, type 28
  QME_FLD_FOLDER = 60,        // a folder value (0 = the in-box)
  QME_FLD_RECNO = 32171,      // filter pseudo-field: the record number
  QME_FLD_BODY_TEXT = 42060,  // filter pseudo-field: the body text
  QME_FLD_NESTED = 42119,     // filter: a nested record (NOT 42, OR 43)
  QME_SETTING_ZONE = 39803,   // QmeSettingsValue: the user's time zone
};

// Field-57 value: {u32 item; u8 flags (bit 0 deleted); u32 folder; u32 time filed; u32 0}.
inline constexpr size_t QME_MEMBER_SIZE = 17;

// The session record of a login. Members are what callers read; the rest is
// the store's.
struct QmeLoginSession {
  uint16_t state;          // 0, or 4 redirected (the user's mailbox moved)
  QmfField* redirect;      // state 4: {412 address (host 8-bit), 413 port}
  uint8_t cabinet[80];     // host 8-bit: given name and surname, else the user id
  uint16_t store_id;       // handed back to QmfReadRec
  uint16_t host_language;  // the user's host language code
  uint32_t login_mode;     // as given to QmeLogin
  QmfField* agent;         // the login record's 412/413, as given (null when none)
  QmeStoreSession* store;  // the store's own state
};

// A folder argument {folder value, -1}; null where a call takes "no folder".
struct QmeFolderArg {
  uint32_t folder;  // record number; 0 = the in-box
  int32_t spare;    // -1
};

// The function block of QmeConjureFun 2.
struct QmeConjureArgs {
  QmeLoginSession* session;
  const char* password;
  uintptr_t zero;
};

// A new engine; the wait routine and its context are kept for the calls of
// the sessions, the two numbers recorded. 0, 0x8101. Free with QmeExit.
[[nodiscard]] QmRc QmeInit(QmeEngine** engine_r, QmeWaitRoutine wait_routine, void* context, unsigned a,
                           unsigned b);
[[nodiscard]] QmRc QmeExit(QmeEngine* engine);
// Logs in to the mailbox of the login record {52 domain, 71 post office,
// 128 user (host 16-bit), 42136 store path, 42000, 412, 413}; mode 65 or 1.
// The user must be a directory user; the mailbox is made at the first login.
// 0; 0xD108 no such user or no store for the post office; 0x820E busy;
// 0x8209/0x8200 the store cannot be opened.
[[nodiscard]] QmRc QmeLogin(QmeEngine* engine, const QmfField* login_record, QmeLoginSession** login_r, unsigned,
                            unsigned mode);
[[nodiscard]] QmRc QmeLogout(QmeLoginSession** login);
// Function 2: the password check of args->session through the directory.
// *result_r is 1 (refused) unless the check succeeds (0). 0x82FF another
// function number.
[[nodiscard]] QmRc QmeConjureFun(unsigned function, const QmeConjureArgs* args, uint32_t* result_r);
// 39803: a zone handle of the user's time zone (the session owns it).
[[nodiscard]] QmRc QmeSettingsValue(QmeLoginSession* session, uint16_t setting, QmHandle* value_r);

// The whole item: its fields, every field-57 entry and every fork (memory
// block up to the fork bound, else a new work file in work_dir). Caller frees.
// 0xD107 no such item of this user.
[[nodiscard]] QmRc QmeReadWholeItem(QmeLoginSession* session, unsigned what, uint32_t recno, unsigned, unsigned,
                                    unsigned, const char* work_dir, unsigned, QmfField** record_r);
// Bytes that differ whenever anything a rendering of the item reads from
// the host differs: the mailbox, the record number, the item's fields but
// field 740 (a mailbox server's own sizes and marks), its attachment
// descriptors, distribution and stored size, and the identity of the
// directory file the login read. In *stamp_r (_QmmemFree), *length_r
// bytes. 0xD107 no such item of this user; 0x8200 the directory file
// cannot be looked at.
[[nodiscard]] QmRc QmeItemStamp(QmeLoginSession* session, uint32_t recno, QmHandle* stamp_r, uint32_t* length_r);
// A new item from *record: memberships from its field 57 entries (the in-box
// when none), forks from memory blocks or work files. Field 32171 of the new
// record number is added to *record.
[[nodiscard]] QmRc QmeItemCreate(QmeLoginSession* session, QmfField** record);
// Applies the change record to every target (150 item, 146 folder): type 0
// replace, 4 set bits, 5 clear bits; 57 changes the membership its value
// names. 0xD109 malformed, 0xD107 a target not this user's.
[[nodiscard]] QmRc QmeItemModify(QmeLoginSession* session, const QmfRecordList* targets, const QmfField* changes);
[[nodiscard]] QmRc QmeItemInsertFldr(QmeLoginSession* session, const QmfRecordList* targets,
                                     const QmeFolderArg* folder);
// Without a folder: the in-box membership is marked deleted.
[[nodiscard]] QmRc QmeItemRemoveFldr(QmeLoginSession* session, const QmfRecordList* targets,
                                     const QmeFolderArg* folder);
[[nodiscard]] QmRc QmeItemMoveFldr(QmeLoginSession* session, const QmfRecordList* targets,
                                   const QmeFolderArg* from, const QmeFolderArg* to);
// With a folder: that membership goes, and an item left with none is
// deleted; without a folder the items are deleted.
[[nodiscard]] QmRc QmeItemPurgeFldr(QmeLoginSession* session, const QmfRecordList* targets,
                                    const QmeFolderArg* folder);
// Per entry, the membership of the folder its field 60 names.
[[nodiscard]] QmRc QmeItemListPurgeFldr(QmeLoginSession* session, const QmfRecordList* targets);
// A new folder {92 parent, 88 name, 76, 47, 62}; field 60 of its record
// number is added. 0xD10A a sibling of that name (case-insensitive).
[[nodiscard]] QmRc QmeFldrCreate(QmeLoginSession* session, QmfField** record);
// Deletes folders {146, folder}; 0xD10B a system folder or one with subfolders.
[[nodiscard]] QmRc QmeItemPurge(QmeLoginSession* session, const QmfRecordList* targets);
// {78, 42105 = 258} merged into the settings record; {42000 = 144, 9 = 0x40}
// names the target folders ({88}) and ORs the bit into field 9. 0xD109 else.
[[nodiscard]] QmRc QmeActionDispatch(QmeLoginSession* session, const QmfRecordList* targets,
                                     const QmfField* record);

// The folders in tree order (mark = level, root 1). *new_mail_r non-zero
// when an unseen in-box item is not marked deleted. Caller frees the list.
[[nodiscard]] QmRc QmfReadFoldersRoot(QmeLoginSession* session, unsigned, unsigned, unsigned, unsigned,
                                      uint32_t* new_mail_r, QmfRecordList** list_r, uint32_t* count_r);
// One record: an item or folder (all fields, or the key fields only), or the
// settings record 40003. 0xD107 none of this user's; 0xD10B another store id.
[[nodiscard]] QmRc QmfReadRec(QmeLoginSession* session, unsigned mode, uint16_t store_id, uint32_t recno,
                              const QmfField* key, QmfField** record_r);
// The items filed in the folder of key_from {60}, passing the filter, by
// (528, record number): as records with the asked fields (as_records 1;
// *out_r a QmfRecordList*) or a zero-ended uint32_t array of record numbers
// (0). Caller frees with QmfFreeRecord or _QmmmFree. 0xD109 bad filter;
// 0xD120 given up by the wait routine.
[[nodiscard]] QmRc QmfReadIndex(QmeLoginSession* session, unsigned mode, uint16_t kind, unsigned, uint16_t index,
                                unsigned as_records, const QmfField* asked, const QmfField* filter,
                                const QmfField* key_from, const QmfField* key_to, void** out_r, uint32_t* count_r);
// In-box items not marked deleted there with field 34 in [from, to], by (34, record number).
[[nodiscard]] QmRc QmfReadCalendar(QmeLoginSession* session, uint32_t from, uint32_t to, unsigned,
                                   const QmfField* asked, const QmfField* filter, QmfRecordList** list_r,
                                   uint32_t* count_r);
// Items with a membership marked deleted, each with its 57 entries.
[[nodiscard]] QmRc QmfReadDeleted(QmeLoginSession* session, unsigned, const QmfField* filter,
                                  QmfRecordList** list_r, uint32_t* count_r);
// Stable ascending sort on the key's field (528); entries without it last.
[[nodiscard]] QmRc QmfSortRecords(QmeLoginSession* session, unsigned, const QmfField* key, QmfRecordList* list);
// *a_r: a change record (caller frees) when items changed since this
// session's last look, else null; *b_r non-zero when folders changed.
[[nodiscard]] QmRc QmfPoll(QmeLoginSession* session, QmfField** a_r, uint32_t* b_r);
// The record number the store gives next.
[[nodiscard]] QmRc QmfReadNextDrn(QmeLoginSession* session, uint32_t* number_r);

// ---- host side (cxhost): mailboxes without a login session

// Mailbox settings a host tool gives: an empty zone or a negative language
// leaves that setting as it is.
struct QmeMailboxSettings {
  const char* zone;
  int language;
};
// Opens the store of domain/po (UTF-8) for user, makes the mailbox when
// missing and applies the settings; *session_r is a session as QmeLogin
// gives (free with QmeLogout). 0xD108 no such user or store.
[[nodiscard]] QmRc qme_store_open_user(const char* host_dir, const char* domain, const char* po, const char* user,
                                       const QmeMailboxSettings* settings, QmeLoginSession** session_r);
// The folder of `name` (a "/" path below the cabinet, compared
// case-insensitively; "inbox" the in-box, "trash" the trash). 0xD107 none.
[[nodiscard]] QmRc qme_store_find_folder(QmeLoginSession* session, const char* name, uint32_t* folder_r);

// A batch of deliveries into the store of domain/po (UTF-8): one write
// transaction, so many items share one commit. 0xD108 the post office has
// no store directory; 0x820E the store is busy.
struct QmeDeliveryBatch;
[[nodiscard]] QmRc qme_store_batch_open(const char* host_dir, const char* domain, const char* po,
                                        QmeDeliveryBatch** batch_r);
// Files a copy of *record (forks from memory blocks or files in att_dir)
// into the in-box of user (its mailbox made when missing), unless the
// transport file of `digest` (SHA-256) was filed for the user already
// (*filed_r false). The digest is recorded with the item. 0xD108 not a
// directory user; on any failure this recipient leaves the batch unchanged.
[[nodiscard]] QmRc qme_store_batch_file(QmeDeliveryBatch* batch, const char* user, const unsigned char digest[32],
                                        const QmfField* record, const char* att_dir, bool* filed_r,
                                        uint32_t* recno_r);
// Commits the batch (on disk when it answers 0) and frees it.
[[nodiscard]] QmRc qme_store_batch_commit(QmeDeliveryBatch* batch);
// Frees the batch; nothing of it is kept.
void qme_store_batch_abort(QmeDeliveryBatch* batch);
