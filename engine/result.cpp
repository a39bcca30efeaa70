// The code table: one row per code, in code order, so a lookup is a binary search.
#include "engine/result.h"

#include <algorithm>
#include <iterator>

namespace {

// Holds the known result codes as fixed rows of code, symbolic name and optional text, and answers
// lookups from them. cxe_result_text goes through cxe_result_row, which halves the table until it
// meets the code, so a new row must go in at its ascending place: a row out of order can make
// itself or others impossible to find, with no error shown. A null text is allowed and makes the
// name stand in for it. Texts repeat, as "No Files" does for CXE_NO_FILES and CX_NO_FILES, so a
// text does not identify a code.
constexpr CxeResultRow RESULT_TABLE[] = {
    {CXE_OK, "CXE_OK", "OK"},
    {CXE_NO_FILES, "CXE_NO_FILES", "No Files"},
    {CXE_ARGUMENT_ERROR, "CXE_ARGUMENT_ERROR", "Argument Error"},
    {CXE_DB_INIT_ERROR, "CXE_DB_INIT_ERROR", "DB Init Error"},
    {CXE_DB_OPEN_ERROR, "CXE_DB_OPEN_ERROR", "DB Open Error"},
    {CXE_DB_CONTEXT_ERROR, "CXE_DB_CONTEXT_ERROR", "DB Context Error"},
    {CXE_DB_READ_ERROR, "CXE_DB_READ_ERROR", "DB Read Error"},
    {CXE_DB_MISSING_DATA, "CXE_DB_MISSING_DATA", "DB Missing Data"},
    {CXE_TIME_ZONE_ERROR, "CXE_TIME_ZONE_ERROR", nullptr},
    {CXE_DB_TERMINATING, "CXE_DB_TERMINATING", "DB terminating"},
    {CXE_FILE_ERROR, "CXE_FILE_ERROR", "File Error"},
    {CXE_PARM_ERROR, "CXE_PARM_ERROR", "Parm Error"},
    {CXE_OUT_OF_MEMORY, "CXE_OUT_OF_MEMORY", "Out Of Memory"},
    {CXE_TRANSPORT_SESSION_ERROR, "CXE_TRANSPORT_SESSION_ERROR", "Transport Session Error"},
    {CXE_STATUS_CORRELATION_ERROR, "CXE_STATUS_CORRELATION_ERROR", "Status Correlation Error"},
    {CXE_CORRELATION_DATA_NOT_FOUND, "CXE_CORRELATION_DATA_NOT_FOUND", "Correlation Data Not Found"},
    {CXE_NOT_FOUND, "CXE_NOT_FOUND", "Not Found"},
    {CXE_REQUEUE, "CXE_REQUEUE", "Requeue"},
    {CXE_STATS_COUNTER_OVERFLOWED, "CXE_STATS_COUNTER_OVERFLOWED", "Stats Counter Overflowed"},
    {CXE_ATTACHMENT_CONVERT_ERROR, "CXE_ATTACHMENT_CONVERT_ERROR", "Attachment Convert Error"},
    {CXE_AS_TASK_UNSUPPORTED, "CXE_AS_TASK_UNSUPPORTED", "AS Task Unsupported"},
    {CXE_REBOOT, "CXE_REBOOT", "*** REBOOT ***"},
    {CXE_STOP_RESTART, "CXE_STOP_RESTART", nullptr},
    {CXE_INSTANCE_LOCKED, "CXE_INSTANCE_LOCKED", nullptr},
    {CXE_STOP_CONSOLE, "CXE_STOP_CONSOLE", nullptr},
    {CXE_STOP_SIGNAL, "CXE_STOP_SIGNAL", nullptr},
    {CXE_STOP_HOME_LOST, "CXE_STOP_HOME_LOST", nullptr},
    {CXE_STOP_NORMAL, "CXE_STOP_NORMAL", nullptr},
    {CXE_STOP_DEFAULT, "CXE_STOP_DEFAULT", nullptr},
    {CXE_RECONFIGURING, "CXE_RECONFIGURING", nullptr},
    {CXE_FOREIGN_LINK_DOWN, "CXE_FOREIGN_LINK_DOWN", "Foreign Link Down"},
    {CXE_HOST_LINK_DOWN, "CXE_HOST_LINK_DOWN", "Corvex Link Down"},
    {CXE_OK_NO_FILES, "CXE_OK_NO_FILES", "Ok/No Files"},
    {CXE_NOT_STATUS, "CXE_NOT_STATUS", "Not Status"},
    {CXE_NO_MORE, "CXE_NO_MORE", "No More"},
    {CXE_MESSAGE_TERMINATED, "CXE_MESSAGE_TERMINATED", "Message Terminated"},
    {CXE_NO_FILE_SPACE, "CXE_NO_FILE_SPACE", "No File Space"},
    {CXE_DEFERRED, "CXE_DEFERRED", "Deferred"},
    {CXE_UNDELIVERABLE, "CXE_UNDELIVERABLE", "Undeliverable"},
    {CXE_TOO_MANY_HOSTS, "CXE_TOO_MANY_HOSTS", "Too Many Hosts"},
    {CXE_TOO_MANY_USERS, "CXE_TOO_MANY_USERS", "Too Many Users"},
    {CXE_API_ERROR, "CXE_API_ERROR", "API Error"},
    {CXE_NOT_PASSTHRU, "CXE_NOT_PASSTHRU", "Not Passthru"},
    {CXE_NO_ACTIVE_DESTINATION, "CXE_NO_ACTIVE_DESTINATION", "No Active Destination"},
    {CXE_STAGE_NOT_FOUND, "CXE_STAGE_NOT_FOUND", nullptr},
    {CXE_STAGE_OVERFLOW, "CXE_STAGE_OVERFLOW", nullptr},
    {CXE_EDIT_ESCAPE, "CXE_EDIT_ESCAPE", nullptr},
    {CXE_EDIT_ENTER, "CXE_EDIT_ENTER", nullptr},
    {CXE_ACCESS_DB_VERSION, "CXE_ACCESS_DB_VERSION", nullptr},
    {CXE_MATCH_ONE, "CXE_MATCH_ONE", nullptr},
    {CXE_MATCH_PREFERRED, "CXE_MATCH_PREFERRED", nullptr},
    {CXE_MATCH_AMBIGUOUS, "CXE_MATCH_AMBIGUOUS", nullptr},
    {CXE_GENERAL_ERROR, "CXE_GENERAL_ERROR", "General Error Code"},
    {CX_NO_FILES, "CX_NO_FILES", "No Files"},
    {CX_ARGUMENT_ERROR, "CX_ARGUMENT_ERROR", "Argument Error"},
    {CX_DB_INIT_ERROR, "CX_DB_INIT_ERROR", "DB Init Error"},
    {CX_DB_OPEN_ERROR, "CX_DB_OPEN_ERROR", "DB Open Error"},
    {CX_DB_CONTEXT_ERROR, "CX_DB_CONTEXT_ERROR", "DB Context Error"},
    {CX_DB_READ_ERROR, "CX_DB_READ_ERROR", "DB Read Error"},
    {CX_DB_MISSING_DATA, "CX_DB_MISSING_DATA", "DB Missing Data"},
    {CX_DB_TERMINATING, "CX_DB_TERMINATING", "DB terminating"},
    {CX_FILE_ERROR, "CX_FILE_ERROR", "File Error"},
    {CX_PARM_ERROR, "CX_PARM_ERROR", "Parm Error"},
    {CX_OUT_OF_MEMORY, "CX_OUT_OF_MEMORY", "Out Of Memory"},
    {CX_TRANSPORT_SESSION_ERROR, "CX_TRANSPORT_SESSION_ERROR", "Transport Session Error"},
    {CX_STATUS_CORRELATION_ERROR, "CX_STATUS_CORRELATION_ERROR", "Status Correlation Error"},
    {CX_CORRELATION_DATA_NOT_FOUND, "CX_CORRELATION_DATA_NOT_FOUND", "Correlation Data Not Found"},
    {CX_NOT_FOUND, "CX_NOT_FOUND", "Not Found"},
    {CX_REQUEUE, "CX_REQUEUE", "Requeue"},
    {CX_STATS_COUNTER_OVERFLOWED, "CX_STATS_COUNTER_OVERFLOWED", "Stats Counter Overflowed"},
    {CX_ATTACHMENT_CONVERT_ERROR, "CX_ATTACHMENT_CONVERT_ERROR", "Attachment Convert Error"},
    {CX_AS_TASK_UNSUPPORTED, "CX_AS_TASK_UNSUPPORTED", "AS Task Unsupported"},
    {CX_REBOOT, "CX_REBOOT", "*** REBOOT ***"},
    {CX_NO_SYNC_ALLOWED, "CX_NO_SYNC_ALLOWED", "No Sync Allowed"},
    {CX_FOREIGN_LINK_DOWN, "CX_FOREIGN_LINK_DOWN", "Foreign Link Down"},
    {CX_HOST_LINK_DOWN, "CX_HOST_LINK_DOWN", "Corvex Link Down"},
    {CX_OK_NO_FILES, "CX_OK_NO_FILES", "Ok/No Files"},
    {CX_NOT_STATUS, "CX_NOT_STATUS", "Not Status"},
    {CX_NO_MORE, "CX_NO_MORE", "No More"},
    {CX_MESSAGE_TERMINATED, "CX_MESSAGE_TERMINATED", "Message Terminated"},
    {CX_NO_FILE_SPACE, "CX_NO_FILE_SPACE", "No File Space"},
    {CX_DEFERRED, "CX_DEFERRED", "Deferred"},
    {CX_UNDELIVERABLE, "CX_UNDELIVERABLE", "Undeliverable"},
    {CX_TOO_MANY_HOSTS, "CX_TOO_MANY_HOSTS", "Too Many Hosts"},
    {CX_TOO_MANY_USERS, "CX_TOO_MANY_USERS", "Too Many Users"},
    {CX_API_ERROR, "CX_API_ERROR", "API Error"},
    {CX_NOT_PASSTHRU, "CX_NOT_PASSTHRU", "Not Passthru"},
    {CX_OPTION_STOP, "CX_OPTION_STOP", nullptr},
    {CX_BAD_COLOR, "CX_BAD_COLOR", nullptr},
    {CX_BAD_LOGLEVEL, "CX_BAD_LOGLEVEL", nullptr},
    {CX_BAD_HOME, "CX_BAD_HOME", nullptr},
    {CX_NO_HOME, "CX_NO_HOME", nullptr},
    {CX_BAD_PID, "CX_BAD_PID", nullptr},
    {CX_BAD_LOGDAYS, "CX_BAD_LOGDAYS", nullptr},
    {CX_BAD_LOGMAX, "CX_BAD_LOGMAX", nullptr},
    {CX_GENERAL_ERROR, "CX_GENERAL_ERROR", "General Error Code"},
    {CXE_FORMAT_TOO_MANY, "CXE_FORMAT_TOO_MANY", nullptr},
    {SENDQ_REFUSED, "SENDQ_REFUSED", "Send queue refused the entry"},
    {SENDQ_NO_RING, "SENDQ_NO_RING", "Send queue has no ring"},
    {SENDQ_CANNOT_GROW, "SENDQ_CANNOT_GROW", "Send queue cannot grow"},
    {SENDQ_NOTHING, "SENDQ_NOTHING", "Nothing to send"},
    {SENDQ_DIAL_WAIT, "SENDQ_DIAL_WAIT", "Dial-up not yet allowed"},
};

}  // namespace

// Hands out the table itself, not a copy: the rows are constant, live as long as the program and
// must not be freed. No end row closes the table, so a caller that walks it needs the count.
const CxeResultRow* cxe_result_table(size_t* count_r) {
  // A caller that wants only the pointer may pass null. The count comes from the array's own size,
  // so it follows when rows are added or removed.
  if (count_r) *count_r = std::size(RESULT_TABLE);
  return RESULT_TABLE;
}

// Finds the row of a code by binary search, or answers null for a code the table does not hold;
// callers must test for that before they use the row.
const CxeResultRow* cxe_result_row(QmRc rc) {
  const auto* end = std::end(RESULT_TABLE);
  // Stops at the first row whose code is not less than rc. The comparison takes a row on the left
  // and a bare code on the right, the argument order lower_bound uses, so no dummy row has to be
  // built for the search.
  const auto* it = std::lower_bound(std::begin(RESULT_TABLE), end, rc,
                                    [](const CxeResultRow& r, QmRc c) { return r.code < c; });
  // The search also stops somewhere for an unknown code: at the next larger code, or at end when
  // rc is above them all. Hence the test for equality, and the test against end before it, since
  // end must not be dereferenced.
  return it != end && it->code == rc ? it : nullptr;
}

// Gives a printable text in three steps: the row's text, then the row's name, then whatever
// cxenv_code_text supplies for a code without a row.
const char* cxe_result_text(QmRc rc) {
  const CxeResultRow* row = cxe_result_row(rc);
  if (row && row->text) return row->text;
  // CX_BAD_HOME, for example, has a null text and comes out as "CX_BAD_HOME".
  if (row) return row->name;
  return cxenv_code_text(rc);
}

// Turns a result into a process exit status from 0 to 255, where 0 is kept for success alone.
int cxe_exit_status(QmRc final_result) {
  if (final_result == 0) return 0;
  // A Unix parent normally sees just the low eight bits of an exit status, so they are taken here
  // on purpose: 0x82FE becomes 0xFE, which is 254. Codes that differ only in their higher bits end
  // up with the same status.
  int low = final_result & 0xFF;
  // A nonzero result with an empty low byte, such as 0x0100, would otherwise look like success to
  // the parent; it is reported as 1.
  return low ? low : 1;
}
