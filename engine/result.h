// Result codes of the engine and of the gateway program's link. Every engine
// operation answers one of these (or a host library code passed on
// unchanged); 0 is success. The table gives each code its name and the text
// the trace and the log show for it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

enum : QmRc {
  CXE_OK = 0,
  CXE_NO_FILES = 0x5801,
  CXE_ARGUMENT_ERROR = 0x5804,
  CXE_DB_INIT_ERROR = 0x5808,
  CXE_DB_OPEN_ERROR = 0x580C,
  CXE_DB_CONTEXT_ERROR = 0x5810,
  CXE_DB_READ_ERROR = 0x5814,
  CXE_DB_MISSING_DATA = 0x5818,
  CXE_TIME_ZONE_ERROR = 0x581A,
  CXE_DB_TERMINATING = 0x581C,
  CXE_FILE_ERROR = 0x5820,
  CXE_PARM_ERROR = 0x5824,
  CXE_OUT_OF_MEMORY = 0x5828,
  CXE_TRANSPORT_SESSION_ERROR = 0x582C,
  CXE_STATUS_CORRELATION_ERROR = 0x5830,
  CXE_CORRELATION_DATA_NOT_FOUND = 0x5834,
  CXE_NOT_FOUND = 0x5838,
  CXE_REQUEUE = 0x583C,
  CXE_STATS_COUNTER_OVERFLOWED = 0x5840,
  CXE_ATTACHMENT_CONVERT_ERROR = 0x5844,
  CXE_AS_TASK_UNSUPPORTED = 0x5848,
  CXE_REBOOT = 0x584C,
  CXE_STOP_RESTART = 0x584D,
  CXE_INSTANCE_LOCKED = 0x5850,
  // Stop codes: the state's stopCode ends every loop.
  CXE_STOP_CONSOLE = 0x5851,
  CXE_STOP_SIGNAL = 0x5852,
  CXE_STOP_HOME_LOST = 0x5853,
  CXE_STOP_NORMAL = 0x5854,
  CXE_STOP_DEFAULT = 0x5855,
  CXE_RECONFIGURING = 0x5856,
  CXE_FOREIGN_LINK_DOWN = 0x5857,
  CXE_HOST_LINK_DOWN = 0x5858,
  CXE_OK_NO_FILES = 0x585C,
  CXE_NOT_STATUS = 0x5860,
  CXE_NO_MORE = 0x5864,
  CXE_MESSAGE_TERMINATED = 0x5866,
  CXE_NO_FILE_SPACE = 0x5868,
  CXE_DEFERRED = 0x586C,
  CXE_UNDELIVERABLE = 0x586E,
  CXE_TOO_MANY_HOSTS = 0x5870,
  CXE_TOO_MANY_USERS = 0x5872,
  CXE_API_ERROR = 0x5874,
  CXE_NOT_PASSTHRU = 0x5876,
  CXE_NO_ACTIVE_DESTINATION = 0x5878,
  CXE_STAGE_NOT_FOUND = 0x587A,
  CXE_STAGE_OVERFLOW = 0x587C,
  CXE_EDIT_ESCAPE = 0x5880,
  CXE_EDIT_ENTER = 0x5884,
  CXE_ACCESS_DB_VERSION = 0x5886,
  CXE_MATCH_ONE = 0x58A5,
  CXE_MATCH_PREFERRED = 0x58A6,
  CXE_MATCH_AMBIGUOUS = 0x58A7,
  CXE_GENERAL_ERROR = 0x58FF,
  CXE_FORMAT_TOO_MANY = 0x7F01,

  // The gateway program's side of the link: the engine maps these to its own.
  CX_NO_FILES = 0x6101,
  CX_ARGUMENT_ERROR = 0x6104,
  CX_DB_INIT_ERROR = 0x6108,
  CX_DB_OPEN_ERROR = 0x610C,
  CX_DB_CONTEXT_ERROR = 0x6110,
  CX_DB_READ_ERROR = 0x6114,
  CX_DB_MISSING_DATA = 0x6118,
  CX_DB_TERMINATING = 0x611C,
  CX_FILE_ERROR = 0x6120,
  CX_PARM_ERROR = 0x6124,
  CX_OUT_OF_MEMORY = 0x6128,
  CX_TRANSPORT_SESSION_ERROR = 0x612C,
  CX_STATUS_CORRELATION_ERROR = 0x6130,
  CX_CORRELATION_DATA_NOT_FOUND = 0x6134,
  CX_NOT_FOUND = 0x6138,
  CX_REQUEUE = 0x613C,
  CX_STATS_COUNTER_OVERFLOWED = 0x6140,
  CX_ATTACHMENT_CONVERT_ERROR = 0x6144,
  CX_AS_TASK_UNSUPPORTED = 0x6148,
  CX_REBOOT = 0x614C,
  CX_NO_SYNC_ALLOWED = 0x6150,
  CX_FOREIGN_LINK_DOWN = 0x6154,
  CX_HOST_LINK_DOWN = 0x6158,
  CX_OK_NO_FILES = 0x615C,
  CX_NOT_STATUS = 0x6160,
  CX_NO_MORE = 0x6164,
  CX_MESSAGE_TERMINATED = 0x6166,
  CX_NO_FILE_SPACE = 0x6168,
  CX_DEFERRED = 0x616C,
  CX_UNDELIVERABLE = 0x616E,
  CX_TOO_MANY_HOSTS = 0x6170,
  CX_TOO_MANY_USERS = 0x6172,
  CX_API_ERROR = 0x6174,
  CX_NOT_PASSTHRU = 0x6176,
  // Results of the engine's option parser.
  CX_OPTION_STOP = 0x617C,
  CX_BAD_COLOR = 0x6180,
  CX_BAD_LOGLEVEL = 0x6184,
  CX_BAD_HOME = 0x6188,
  CX_NO_HOME = 0x618C,
  CX_BAD_PID = 0x6190,
  CX_BAD_LOGDAYS = 0x6194,
  CX_BAD_LOGMAX = 0x6198,
  CX_GENERAL_ERROR = 0x61FF,

  // The SMTP daemon's send queue.
  SENDQ_REFUSED = 0xD6C1,      // rescan pending or no room: the file stays for the next rescan
  SENDQ_NO_RING = 0xD6C2,      // no ring (or no dial entry points)
  SENDQ_CANNOT_GROW = 0xD6C3,  // the ring is at its maximum
  SENDQ_NOTHING = 0xD6C4,      // nothing to send, or mail is held
  SENDQ_DIAL_WAIT = 0xD6C5,    // the dial gap since the last failed dial has not passed
};

// One row of the code table: the code, its C++ name, the text the trace shows
// (null for codes that have no text of their own).
struct CxeResultRow {
  QmRc code;
  const char* name;
  const char* text;
};

// The whole table, in code order; `count_r` receives the number of rows.
const CxeResultRow* cxe_result_table(size_t* count_r);
// The row of a code, or null when the engine does not know it.
const CxeResultRow* cxe_result_row(QmRc rc);
// The trace text of a result: the engine text, else the host library's text
// ("0x8209 no such file"), never null.
const char* cxe_result_text(QmRc rc);

// Exit status of the process for a final result: 0 only for 0; otherwise the
// low byte, or 1 when that byte is 0. The full code stands in the last log line.
int cxe_exit_status(QmRc final_result);
