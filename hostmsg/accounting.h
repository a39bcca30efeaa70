// Accounting: one comma-separated line per message and foreign destination
// in the accounting file "acct" of the process directory, and the day-end
// mailing of that file to the level-2 administrators. Every text column has
// its commas turned to blanks and its CR and LF removed, so a line is always
// one record of exactly 21 fields; dates and times are GMT.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"

struct CxeCtx;

// The foreign side of one accounting line, filled by the caller; the texts
// are native and borrowed. A null or empty text leaves its column empty.
struct CxeAcctDest {
  const char* foreignAddress;  // column 16, up to 512 characters
  const char* serviceName;     // column 15, up to 16
  const char* detail;          // column 14, up to 256
  uint32_t count;              // column 17
  const char* note;            // column 21, up to 32
  int32_t firstNumber;         // column 19
  int32_t secondNumber;        // column 20
  uint16_t smallNumber;        // column 18
};

// Longest accounting line, CR LF included.
constexpr uint32_t CXE_ACCT_LINE_MAX = 1626;
// Fields of every accounting line.
constexpr int CXE_ACCT_FIELDS = 21;

// Descriptor words the host library carries in an attachment's reserved
// bytes (reserved58 of CxeAttachment): both 160 on the accounting file.
constexpr uint32_t CXE_ATT_HOST_WORD_A_AT = 16;
constexpr uint32_t CXE_ATT_HOST_WORD_B_AT = 20;
constexpr uint32_t CXE_ACCT_ATT_HOST_WORD = 160;

// One outbound line from the current message (direction 'I' kept, any other
// letter written 'O'). 0 (also when accounting is off, and when the current
// message lacks its records: then entry 169 is logged); CXE_ARGUMENT_ERROR
// without dest; CXE_OUT_OF_MEMORY; CXE_FILE_ERROR.
[[nodiscard]] QmRc CxeAddAcctDest(CxeCtx* ctx, const CxeAcctDest* dest, char direction);
// The inbound accounting line of one delivered host user of a message the
// gateway created (direction 'O' kept, any other letter 'I'); record may be
// null (message id, class and priority columns empty, the time now).
// Results as CxeAddAcctDest.
[[nodiscard]] QmRc CxeAddAcctDestIn(CxeCtx* ctx, const QmfField* record, const uint16_t* domain,
                                    const uint16_t* post_office, const uint16_t* user, char direction);
// One line from explicit native texts and numbers (any may be null); the
// direction as CxeAddAcctDest. Results as CxeAddAcctDest.
[[nodiscard]] QmRc CxeAddAcctDestFromParms(CxeCtx* ctx, const char* domain, const char* post_office,
                                           const char* user, const char* extra, uint32_t gmt_seconds,
                                           const char* msg_id, uint32_t msg_class, uint32_t priority,
                                           const char* subject, const char* service, const char* detail,
                                           uint32_t count, uint16_t small_number, int32_t first_number,
                                           int32_t second_number, const char* note, const char* foreign_address,
                                           char direction);

// The day-end mailing: the file to every level-2 administrator, then
// deleted (deleted unsent without such administrators; an empty or missing
// file sends nothing). 0, or a failure with the file kept for the next day.
[[nodiscard]] QmRc CxeSendAcctFile(CxeCtx* ctx);
// The accounting semaphore of the state: 0 or 0x8101.
[[nodiscard]] QmRc CxeAcctInit(CxeCtx* ctx);
// Destroys it: 0.
QmRc CxeAcctQuit(CxeCtx* ctx);
