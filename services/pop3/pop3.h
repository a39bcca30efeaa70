// The POP3 server on the TCP listener service: one thread per client over
// the mailbox session layer. A client names an Internet form of a host user,
// optionally followed by option letters after ":" that choose how messages
// are listed, converted and deleted; marks are carried out at QUIT.
#pragma once
#include <atomic>
#include <cstdint>

#include "cxenv1a/codes.h"
#include "cxenv1a/svtcp.h"
#include "services/mailbox/mailbox.h"

struct CxeCtx;
struct OutputStream;

constexpr uint16_t POP3_DEFAULT_SESSIONS = 10;
constexpr uint16_t POP3_DEFAULT_PORT = 110;
constexpr uint16_t POP3_IDLE_SECONDS = 600;
constexpr uint16_t POP3_ACCEPT_VALUE = 5;

// How marked messages are carried out at QUIT.
enum : int {
  POP3_REMOVE = 0,  // taken out of the mailbox (to the trash)
  POP3_PURGE = 1,   // purged
  POP3_MARK = 2,    // left in place, the POP bit set in field 740
};

// The one service state of the process.
struct Pop3State {
  uint16_t maxSessions;  // switch "PT"
  std::atomic<int32_t> active;
  std::atomic<int32_t> running;
  std::atomic<uint32_t> connections;
  MailServiceCounters counters;
};
Pop3State& pop3_state();

// Starts the listener when the gateway has an option text: 0 or the start's
// failure; 1 (nothing started) without options.
[[nodiscard]] QmRc InitPop3(CxeCtx* ctx);
// Waits, in one-second sleeps, until no session is left and the listener ended.
void ShutdownPop3(CxeCtx* ctx);
// 'A' free sessions, 'B' active, 'C' connections, 'D' retrieved, 'E' host
// login failures, 'F' item read failures, 'G' conversion failures, 'H'
// rejected user names, 'I' bad passwords, 'J' access refusals, 'K' read
// errors, 'L' write errors: 0 with the value; -1 for any other letter.
int Pop3GetStat(char letter, int32_t* value_r);

// The dialogue of one client (the listener's connection handler).
void Pop3Session(CxeCtx* ctx, SvTcpEndpoint* conn);
// The in-box items of the last `days` days (to a year ahead), newest first,
// at most `limit` entries; in mark mode items this mask marked are left out.
// *list_r ends with record number 0 (free with _QmmmFree). 0 or the failure.
[[nodiscard]] QmRc Pop3ListItems(CxeCtx* ctx, uint32_t* count_r, MailItem** list_r, int mode, uint32_t mask,
                                 uint32_t limit, uint32_t days);
// Carries out the marks of the list and stores new sizes: 0 when every
// removal, purge and field-740 write succeeded, else the first failure.
// Entries holding the error text are never stored, removed or marked.
[[nodiscard]] QmRc Pop3Update(CxeCtx* ctx, MailItem* list, int mode, uint32_t mask);
// Streams the item's rendering to the stream, dot-stuffed, the line ends as
// they stand; with line_limit >= 0 the body stops after that many lines. The
// terminating "." is the caller's. 0 or the failure (a write error counted).
[[nodiscard]] QmRc WriteOutMessage(CxeCtx* ctx, MailItem* item, OutputStream* out, int32_t line_limit,
                                   MailServiceCounters* counters);
