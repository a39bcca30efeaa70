// Result codes of the host environment library stand-in.
// Every call answers a 16-bit code, 0 = success; callers pass codes on
// unchanged, so the values the gateway tests by value are fixed here.
#pragma once
#include <cstdint>

using QmRc = uint16_t;

enum : QmRc {
  QM_OK = 0,
  QM_NO_MEMORY = 0x8101,  // out of memory / missing handle
  QM_IO_ERROR = 0x8200,   // general file I/O failure
  QM_IN_USE = 0x8201,     // file in use (share conflict, flock held)
  QM_EXISTS = 0x8202,     // exclusive create or no-replace move onto a name
  QM_ACCESS = 0x8204,     // permission denied / read-only
  QM_EOF = 0x8205,        // short read: the last piece
  QM_DISK_FULL = 0x8206,
  QM_NOT_FOUND = 0x8209,         // no such file or directory
  QM_BAD_PATH = 0x820A,          // path too long or malformed
  QM_FIND_END = 0x820C,          // end of a directory walk
  QM_BUSY = 0x820E,              // store or lock held elsewhere
  QM_NET_LOST = 0x8213,          // network path lost
  QM_NET_FAILED = 0x8219,        // network share could not be re-attached
  QM_NOT_YET = 0x82FE,           // routine not built yet
  QM_MODE_UNSUPPORTED = 0x82FF,  // open mode word not in the table (test builds)
  QM_CMP_LESS = 0xA505,          // compare answers of routines handed to the library
  QM_CMP_EQUAL = 0xA506,
  QM_CMP_GREATER = 0xA507,
  QM_ARRAY_CREATED = 0xA501,  // QmarrArrayCreate success
  QM_DUPLICATE = 0xA602,      // sorted insert refused an equal element
  QM_DB_NO_HITS = 0xC001,
  QM_DB_LAST = 0xC002,  // last batch / no more records
  QM_DB_NO_HITS2 = 0xC006,
  QM_DB_DAMAGED = 0xC022,
  QM_DB_DUPKEY = 0xC03E,
  QM_DB_RECNO_TAKEN = 0xC03F,
  QM_DB_TRANS_OPEN = 0xC048,
  QM_DB_NO_DICT = 0xC05D,
  QM_STORE_NO_RECORD = 0xD107,
  QM_STORE_NO_USER = 0xD108,     // no such user or mailbox (or no store for the post office)
  QM_STORE_MALFORMED = 0xD109,   // malformed filter, change or target record
  QM_STORE_NAME_TAKEN = 0xD10A,  // folder name taken under that parent
  QM_STORE_REFUSED = 0xD10B,     // system folder, folder with subfolders, another store's id
  QM_STORE_ABANDONED = 0xD120,   // given up by the wait routine
  QM_AB_OPEN_FAIL1 = 0xD117,
  QM_AB_OPEN_FAIL2 = 0xD11D,
  QM_DATE_NOT_A_DATE = 0xD301,
  QM_TASK_STATUS_REPLY = 0xD504,
  QM_DS_NO_GATEWAY = 0xD705,
  QM_DS_BAD_TZ = 0xD708,
  QM_DS_CUSTOM_FAIL = 0xD70A,
  QM_DS_END_OF_INDEX = 0xD70C,
  QM_MT_QUEUE_EMPTY = 0xD908,
  QM_MT_BODY_UNREADABLE = 0xD909,
  QM_MT_NO_MORE = 0xD90A,  // no more recipients / body packets
  QM_MT_NOT_MSG_FILE = 0xD90B,
  QM_MT_NOT_OPEN = 0xD90C,
  QM_PKT_BAD_ID = 0xD028,
  QM_PKT_BAD_HEAD = 0xD043,
  QM_DFR_PUT_REFUSED = 0xDE04,
  QM_IPC_NOTHING = 0x8806,
  QM_IPC_NOTHING2 = 0x880D,
  QM_IPC_CLOSED = 0x8807,
  QM_IPC_NO_AGENT = 0x8808,
  QM_TCP_NO_CLIENT = 0xE101,
  QM_TCP_PEER_CLOSED = 0xE102,
  QM_TCP_IDLE = 0xE103,
  QM_TCP_GAVE_UP = 0xE104,
  QM_TCP_BIND_FAILED = 0xE105,
  QM_TCP_NO_SERVICE = 0xE106,
};

// The log text of a code, for trace lines and diagnostics ("0x8209 no such file").
const char* cxenv_code_text(QmRc rc);
