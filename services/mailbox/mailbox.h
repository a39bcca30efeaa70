// The mailbox session layer shared by POP3 and IMAP4: the gateway's network
// login toward post offices, a line reader over an accepted connection, the
// session's login into the host message store as the host user, the message
// list entry with its rendering on demand, the service counters and the
// accounting line of each user name. All per-session state is the connection
// thread's own (its context and per-thread block).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/svtcp.h"

struct CxeCtx;

constexpr size_t NET_READER_ROOM = 512;
constexpr uint16_t MAIL_FLD_POP_DATA = 740;  // {u32 POP bits; u32 rendered size}, type 28
constexpr uint8_t MAIL_POP_DATA_TYPE = 28;
constexpr size_t MAIL_KEPT_BYTES = 64u << 20;    // renderings kept across sessions, in all
constexpr size_t MAIL_KEPT_ITEM_MAX = 1u << 20;  // the largest one kept

// One per session, on the handler's stack.
struct NetLineReader {
  char buffer[NET_READER_ROOM];
  SvTcpEndpoint* conn;
  uint32_t count;     // buffered bytes not yet taken
  uint32_t position;  // read position in the buffer
};

// One entry of a session's message list; a list ends with record number 0.
struct MailItem {
  uint32_t recordNumber;  // in the host store; also the POP3 unique id
  uint32_t storedSize;    // from field 740 of an earlier session, 0 unknown
  uint32_t renderedSize;  // of this session's rendering, 0 until rendered
  uint32_t popBits;       // from field 740, changed by this session's marks
  char workFile[14];      // the work file holding the rendering, or empty
  QmHandle memoryText;    // the rendering in memory, or null
  uint32_t errorText;     // 1: the rendering is the error text (never stored, removed or marked)
};

// Counters of one service, added to from every session without a lock.
struct MailServiceCounters {
  std::atomic<uint32_t> retrieved;
  std::atomic<uint32_t> loginFailures;
  std::atomic<uint32_t> readFailures;
  std::atomic<uint32_t> conversionFailures;
  std::atomic<uint32_t> rejectedUsers;
  std::atomic<uint32_t> badPasswords;
  std::atomic<uint32_t> accessRefusals;
  std::atomic<uint32_t> readErrors;
  std::atomic<uint32_t> writeErrors;
};

// ---- network login (start-up) ----
// Fills the engine's network-login user and password from the gateway-login
// record when no user was given; 0 or the read error.
[[nodiscard]] QmRc InitNetLogin(CxeCtx* ctx);
// Its shutdown counterpart; nothing to undo.
void ShutdownNetLogin(CxeCtx* ctx);

// ---- line reader ----
void NetReaderInit(NetLineReader* reader, SvTcpEndpoint* conn);
// One line into buffer (CRs dropped, the LF taken and not copied, NUL-ended;
// *length_r when given). size - 1 bytes without an LF: 0x61FF with that much,
// the rest of the line left buffered. A read error: that code, empty text.
[[nodiscard]] QmRc NetReadLine(NetLineReader* reader, char* buffer, size_t size, size_t* length_r);
// Exactly count bytes: buffered ones first, then straight from the connection.
[[nodiscard]] QmRc NetReadBytes(NetLineReader* reader, void* buffer, size_t count);

// ---- host login of a session ----
// Logs the session in to the host store as the user (host 16-bit names as
// the directory lookup left them): 0, 0x5824 a missing name, or the
// failure, logged. The per-thread block holds the engine, login and session.
[[nodiscard]] QmRc HostMailLogin(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office,
                                 const uint16_t* user);
// 0 only when the host accepts the password of the logged-in user.
[[nodiscard]] QmRc HostMailCheckPassword(CxeCtx* ctx, const char* password);
// Ends the login and the engine; safe without one.
void HostMailLogout(CxeCtx* ctx);
// The store engine's wait routine: 0x61FF for kinds 69 and 70 once the
// gateway stops, else 0. context is the block holding the context pointer.
QmRc HostMailWait(void* context, unsigned kind, void* arg);

// ---- message list entries ----
// The rendered size, else the stored size, else the size of a new rendering.
[[nodiscard]] QmRc MailItemSize(CxeCtx* ctx, MailItem* item, uint32_t* size_r, MailServiceCounters* counters);
// Renders the item once (a read or conversion failure becomes the error text).
[[nodiscard]] QmRc MailItemRender(CxeCtx* ctx, MailItem* item, MailServiceCounters* counters);
// As MailItemRender, but a rendering kept by an earlier session of the
// process is taken when the item's stamp and the session's MIME choice are
// the same, and a new memory rendering is kept (at most MAIL_KEPT_ITEM_MAX
// each, MAIL_KEPT_BYTES in all, the least recently used dropped first).
[[nodiscard]] QmRc MailItemRenderKept(CxeCtx* ctx, MailItem* item, MailServiceCounters* counters);
// Drops the kept renderings of these items (before they leave the mailbox).
void MailItemForgetKept(CxeCtx* ctx, const uint32_t* recnos, size_t count);
// Deletes the rendering (work file or memory text).
void MailItemRelease(CxeCtx* ctx, MailItem* item);
// Field 740 into the item (a field of another type leaves it as it is);
// 0x8101 a field without a value.
[[nodiscard]] QmRc MailItemGetPopData(const QmfField* field, MailItem* item);
// A new 8-byte value {POP bits; rendered size} in *value_r (_QmmemFree).
[[nodiscard]] QmRc MailItemPutPopData(QmHandle* value_r, const MailItem* item);

// ---- accounting ----
constexpr size_t SESSION_ACCT_NAME_ROOM = 33;  // 32 characters and the NUL

// What one accounting line of a user name holds, in the order the line
// takes it (the empty texts and zeros between are not kept).
struct SessionAcctRecord {
  char domain[SESSION_ACCT_NAME_ROOM];
  char postOffice[SESSION_ACCT_NAME_ROOM];
  char user[256];
  uint32_t loginTime;  // GMT seconds
  char summary[21];    // "Pop3 Summary", "Imap4 Summary"
  uint32_t count;      // 1
  uint16_t messages;   // retrieved whole
  uint32_t bytes;      // their rendered sizes
  char direction;      // 'O'
};

// One record per user name the lookup accepted (address: its CxeAddr);
// 0 or 0x8101. The line is written by End.
[[nodiscard]] QmRc SessionAcctBegin(CxeCtx* ctx, const void* address, const char* summary, QmHandle* record_r);
// After each message sent whole: one more message and its size.
void SessionAcctAddMessage(QmHandle record, uint32_t size);
// The line (when accounting is on), the record freed and the handle
// cleared; the accounting call's result. Safe without a record.
[[nodiscard]] QmRc SessionAcctEnd(CxeCtx* ctx, QmHandle* record_io);
