/*
 * Turns a numeric result code into a short fixed English text. The codes and their texts sit side
 * by side in one constant table, and the lookup walks it from the top until a code matches, so a
 * new code gets its text by gaining a row and the lookup stays as it is. The table is never
 * written, so lookups from several threads need no lock.
 */
#include "cxenv1a/codes.h"

namespace {
// Pairs one code with its text. Two codes may share a text, as QM_DB_NO_HITS and QM_DB_NO_HITS2 do
// with "no hits", so a text does not lead back to one code.
struct CodeRow {
  QmRc code;
  const char* text;
};
// One row per code; the order is the header's.
constexpr CodeRow kRows[] = {
    {QM_OK, "success"},
    {QM_NO_MEMORY, "out of memory"},
    {QM_IO_ERROR, "file I/O failure"},
    {QM_IN_USE, "file in use"},
    {QM_EXISTS, "already exists"},
    {QM_ACCESS, "access denied"},
    {QM_EOF, "end of file"},
    {QM_DISK_FULL, "disk full"},
    {QM_NOT_FOUND, "no such file or directory"},
    {QM_BAD_PATH, "bad path"},
    {QM_FIND_END, "no more directory entries"},
    {QM_BUSY, "busy"},
    {QM_NET_LOST, "network path lost"},
    {QM_NET_FAILED, "network connection failed"},
    {QM_NOT_YET, "not implemented yet"},
    {QM_MODE_UNSUPPORTED, "open mode not supported"},
    {QM_CMP_LESS, "compares before"},
    {QM_CMP_EQUAL, "compares equal"},
    {QM_CMP_GREATER, "compares after"},
    {QM_ARRAY_CREATED, "array created"},
    {QM_DUPLICATE, "duplicate element"},
    {QM_DB_NO_HITS, "no hits"},
    {QM_DB_LAST, "no more records"},
    {QM_DB_NO_HITS2, "no hits"},
    {QM_DB_DAMAGED, "damaged store"},
    {QM_DB_DUPKEY, "duplicate key"},
    {QM_DB_RECNO_TAKEN, "record number already taken"},
    {QM_DB_TRANS_OPEN, "transaction already open"},
    {QM_DB_NO_DICT, "dictionary missing"},
    {QM_STORE_NO_RECORD, "store record does not exist"},
    {QM_STORE_NO_USER, "no such user or mailbox"},
    {QM_STORE_MALFORMED, "malformed filter, change or target record"},
    {QM_STORE_NAME_TAKEN, "folder name taken under that parent"},
    {QM_STORE_REFUSED, "refused by the store"},
    {QM_STORE_ABANDONED, "abandoned by the wait routine"},
    {QM_AB_OPEN_FAIL1, "address book cannot be opened"},
    {QM_AB_OPEN_FAIL2, "address book cannot be opened"},
    {QM_DATE_NOT_A_DATE, "not a date"},
    {QM_TASK_STATUS_REPLY, "task status travels in a reply"},
    {QM_DS_NO_GATEWAY, "gateway not in the directory"},
    {QM_DS_BAD_TZ, "bad time zone"},
    {QM_DS_CUSTOM_FAIL, "custom record read failed"},
    {QM_DS_END_OF_INDEX, "end of index"},
    {QM_MT_QUEUE_EMPTY, "queue empty"},
    {QM_MT_BODY_UNREADABLE, "message body unreadable"},
    {QM_MT_NO_MORE, "no more items"},
    {QM_MT_NOT_MSG_FILE, "not a transport message file"},
    {QM_MT_NOT_OPEN, "message not open"},
    {QM_PKT_BAD_ID, "bad packet id"},
    {QM_PKT_BAD_HEAD, "bad packet head"},
    {QM_DFR_PUT_REFUSED, "deferred put refused"},
    {QM_IPC_NOTHING, "nothing came"},
    {QM_IPC_NOTHING2, "nothing came"},
    {QM_IPC_CLOSED, "channel closed"},
    {QM_IPC_NO_AGENT, "no agent"},
    {QM_TCP_NO_CLIENT, "no client"},
    {QM_TCP_PEER_CLOSED, "peer closed"},
    {QM_TCP_IDLE, "idle limit"},
    {QM_TCP_GAVE_UP, "retry gave up"},
    {QM_TCP_BIND_FAILED, "bind or listen failed"},
    {QM_TCP_NO_SERVICE, "service not listed"},
};
}  // namespace

// The result points to a string literal: it stays valid for the whole run, is never null and must
// not be freed or changed by the caller.
const char* cxenv_code_text(QmRc rc) {
  for (const auto& row : kRows)
    if (row.code == rc) return row.text;
  // A code without a row ends here, so the caller can print the result without a check of its own.
  return "unknown code";
}
