// One POP3 dialogue: AUTHORIZATION (USER with its option letters, PASS),
// TRANSACTION (STAT, LIST, UIDL, RETR, TOP, DELE, RSET, NOOP) and QUIT.
// Replies and message lines go through one output stream bound to the
// connection, flushed after every reply.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "access/accessdb.h"
#include "access/mailbox.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "hostmsg/addr.h"
#include "inetconv/agent.h"
#include "inetconv/textstream.h"
#include "inetconv/userlookup.h"
#include "services/pop3/pop3.h"
#include "tolvane_strings.h"

namespace {

// Room for 511 characters and the NUL. A longer line makes NetReadLine fail, which Pop3Session
// counts as a read error and ends the session.
constexpr size_t LINE_ROOM = 512;
constexpr uint32_t DEFAULT_LIMIT = 100, DEFAULT_DAYS = 30, MOST = 1000;
constexpr size_t LOG_WORD = 4;

// The order must match COMMANDS, because command_of uses the table index as the enum value. OTHER
// stays last: it has no word and ends the search.
enum Command { USER, PASS, APOP, STAT, LIST, RETR, DELE, NOOP, RSET, TOP, UIDL, QUIT, OTHER };
constexpr const char* COMMANDS[] = {"user", "pass", "apop", "stat", "list", "retr",
                                    "dele", "noop", "rset", "top",  "uidl", "quit"};

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// The state of one client, living on the handler's stack. It owns the list and the accounting
// record, which have no destructor here and are released by drop_list and end_acct.
struct Session {
  CxeCtx* ctx;
  Pop3State& service;
  MailServiceCounters& counters;
  NetLineReader reader{};
  OutputStream out{};
  // Set only once PASS has read the list; it decides which commands dispatch accepts and whether
  // QUIT carries out marks.
  bool transaction = false;
  bool named = false;  // a user name is kept, with its host login
  int mode = POP3_MARK;
  // The bit of popBits that means deleted in this session, so clients using different bits can
  // keep separate marks on one mailbox.
  uint32_t mask = 1;
  uint32_t limit = DEFAULT_LIMIT;
  uint32_t days = DEFAULT_DAYS;
  bool quickSizes = false;
  MailItem* list = nullptr;
  uint32_t count = 0;
  QmHandle acct = nullptr;
  bool end = false;

  // Sends what is buffered; a write error counts and ends the session.
  bool flush() {
    // put() checks nothing, so errors of buffered text are noticed here, at the end of a reply.
    OutputStreamFlush(&out);
    if (out.error) {
      counters.writeErrors.fetch_add(1);
      end = true;
      return false;
    }
    return true;
  }
  void put(const char* s) { OutputStreamWrite(&out, s, static_cast<uint32_t>(std::strlen(s))); }
  bool reply(const char* s) {
    put(s);
    return flush();
  }
  bool replyf(const char* fmt, unsigned a, unsigned b = 0) {
    char line[96];
    std::snprintf(line, sizeof line, fmt, a, b);
    return reply(line);
  }
  // Message i (1..count) is list entry count - i; 0 when i names no message
  // or a marked one.
  MailItem* message(uint32_t i) {
    // The list is newest first but numbers run from the oldest: with count 3, message 1 is list[2]
    // and message 3 is list[0]. Marking an item hides it without shifting the numbers of the
    // others.
    if (i < 1 || i > count) return nullptr;
    MailItem* e = &list[count - i];
    return (e->popBits & mask) ? nullptr : e;
  }
  void drop_list() {
    // Each rendering is released before the array goes, since the entries hold the only names and
    // handles to them here.
    for (MailItem* e = list; e && e->recordNumber; ++e) MailItemRelease(ctx, e);
    if (list) _QmmmFree(list);
    list = nullptr;
    count = 0;
  }
  void forget_user() {
    if (named) HostMailLogout(ctx);
    named = false;
  }
};

Command command_of(const char* line, size_t* word_end) {
  size_t n = 0;
  while (line[n] && line[n] != ' ' && !std::iscntrl(static_cast<unsigned char>(line[n]))) ++n;
  *word_end = n;
  // The length must match as well as the letters, so "st" and "stats" are both OTHER while "StAt"
  // is STAT.
  for (int c = USER; c < OTHER; ++c)
    if (std::strlen(COMMANDS[c]) == n && strncasecmp(line, COMMANDS[c], n) == 0) return static_cast<Command>(c);
  return OTHER;
}

// The text after the one character that follows the command word.
const char* argument(const char* line, size_t word_end) { return line[word_end] ? line + word_end + 1 : ""; }

// A message number (or TOP's line count): decimal digits that fit; 0 for
// none, digits that do not fit, or anything else (never a message).
uint32_t number(const char* s, const char** end_r = nullptr) {
  while (*s == ' ' || *s == '\t') ++s;
  // 64 bits leave room for one digit past the 32-bit range: the loop stops as soon as v exceeds
  // UINT32_MAX, so v itself cannot overflow.
  uint64_t v = 0;
  const char* p = s;
  while (std::isdigit(static_cast<unsigned char>(*p)) && v <= UINT32_MAX)
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  if (end_r) *end_r = p;
  // "12 5" gives 12 with the end at the space, where TOP finds its second number; "12x" gives 0.
  if (p == s || v > UINT32_MAX || (*p && *p != ' ' && *p != '\t')) return 0;
  return static_cast<uint32_t>(v);
}

// "=" then "-" skipped, then decimal digits; -1 without any.
long letter_number(const char** p) {
  // The minus is a separator and not a sign: "V5", "V=5" and "V=-5" all give 5.
  if (**p == '=') ++*p;
  if (**p == '-') ++*p;
  long v = -1;
  while (std::isdigit(static_cast<unsigned char>(**p))) {
    v = (v < 0 ? 0 : v) * 10 + (*(*p)++ - '0');
    // The cap keeps a long digit string from overflowing, and it lies above every range the
    // callers accept.
    if (v > 100000) v = 100000;
  }
  return v;
}

// Letters act from left to right and the last one wins: "DV3" first picks removal, then ends in
// mark mode with mask 8.
void apply_letters(Session& s, const char* p) {
  while (*p) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p++)));
    switch (c) {
      case 'C':
        s.quickSizes = false;
        break;
      case 'S':
        s.quickSizes = true;
        break;
      case 'D':
        s.mode = POP3_REMOVE;
        break;
      case 'P':
        s.mode = POP3_PURGE;
        break;
      case 'M':
        agent_thread(s.ctx)->mimeFlag = 1;
        break;
      case 'N':
        agent_thread(s.ctx)->mimeFlag = 0;
        break;
      case 'V': {
        const long n = letter_number(&p);
        s.mode = POP3_MARK;
        // Mark mode is chosen even without a usable number, and the mask then stays as it was. The
        // bound is needed because shifting a 32-bit value by 32 or more is undefined.
        if (n >= 0 && n < 32) s.mask = 1U << n;
        break;
      }
      case 'L':
      case 'T': {
        const long n = letter_number(&p);
        // Values outside 1 to 1000 are ignored, so "L50T7" sets 50 messages and 7 days while "L0"
        // changes nothing.
        if (n >= 1 && n <= static_cast<long>(MOST)) (c == 'L' ? s.limit : s.days) = static_cast<uint32_t>(n);
        break;
      }
      default:
        break;  // any other character is skipped
    }
  }
}

// Run at each USER, so the access settings and letters of an earlier name do not carry over to the
// next.
void reset_options(Session& s) {
  s.mode = POP3_MARK;
  s.mask = 1;
  s.limit = DEFAULT_LIMIT;
  s.days = DEFAULT_DAYS;
  s.quickSizes = false;
  agent_thread(s.ctx)->mimeFlag = agent_record(s.ctx)->useMime;
}

void end_acct(Session& s) {
  // SessionAcctEnd clears the handle, so calling this again, as at the end of the session, does
  // nothing.
  if (s.acct) (void)SessionAcctEnd(s.ctx, &s.acct);  // accounting never ends a session
}

// Settings come in three layers: defaults, then the user's access record, then the option letters.
// The earlier host login ends before the lookup, so a refused name leaves nobody for PASS to
// check.
void do_user(Session& s, const char* arg) {
  reset_options(s);
  s.forget_user();
  while (*arg == ' ' || *arg == '\t') ++arg;
  std::string name;
  const char* letters = nullptr;
  for (const char* p = arg; *p; ++p) {
    if (*p == ':') {
      letters = p + 1;
      break;
    }
    // Control characters become spaces, and trailing spaces are then cut, so "bob\t" looks up
    // "bob".
    name += std::iscntrl(static_cast<unsigned char>(*p)) ? ' ' : *p;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  CxeAddr addr;
  CxeAddrInit(&addr);
  const char* reason = nullptr;
  QmRc rc = LookupInternetUser(s.ctx, &addr, name.c_str(), &reason);
  AccessDb* db = agent_record(s.ctx)->accessDb;
  if (rc == 0) {
    // The record of an earlier USER is finished before its handle is overwritten, or its line
    // would never be written.
    end_acct(s);
    (void)SessionAcctBegin(s.ctx, &addr, "Pop3 Summary", &s.acct);  // a missing line does not refuse
    Pop3Access access{};
    rc = CxacGetPop3Access(static_cast<QmdsAB>(s.ctx->addressBook), db, addr.domain, addr.postOffice, addr.userId,
                           &access);
    // A refusal here also reaches the rejected-user branch below, so it adds one to both counters.
    if (rc == 0 && !access.allowed) {
      s.counters.accessRefusals.fetch_add(1);
      rc = CX_GENERAL_ERROR;
    }
    if (rc == 0) {
      if (access.remove) s.mode = POP3_REMOVE;
      // Tested after remove, so purge wins when the access record grants both.
      if (access.purge) s.mode = POP3_PURGE;
      agent_thread(s.ctx)->mimeFlag = access.mime ? 1 : 0;
      s.quickSizes = access.quick_sizes != 0;
      s.days = access.days;
      s.limit = access.max_messages;
    }
  }
  // Letters come last and only for an accepted user, so they override the access record.
  if (rc == 0 && letters) apply_letters(s, letters);
  if (rc) {
    s.counters.rejectedUsers.fetch_add(1);
  } else if ((rc = HostMailLogin(s.ctx, addr.domain, addr.postOffice, addr.userId)) != 0) {
    // A failed login may have left part of its state behind; named is still false, so forget_user
    // would not clear it.
    HostMailLogout(s.ctx);
    s.counters.loginFailures.fetch_add(1);
    reason = "Corvex Login Failed";
  } else {
    s.named = true;
  }
  // The host login above reads the address fields, so the address is freed only now.
  CxeAddrFree(&addr);
  if (rc == 0) {
    (void)s.reply("+OK\r\n");
    return;
  }
  s.put("-ERR");
  if (reason && *reason) {
    s.put(" ");
    s.put(reason);
  }
  (void)s.reply("\r\n");
}

// A wrong password keeps the host login and named, so the client may send PASS again without a new
// USER.
void do_pass(Session& s, const char* arg) {
  if (!s.named) {
    (void)s.reply("-ERR USER must be presented first\r\n");
    return;
  }
  if (!*arg || HostMailCheckPassword(s.ctx, arg) != 0) {
    s.counters.badPasswords.fetch_add(1);
    (void)s.reply("-ERR Invalid Password\r\n");
    return;
  }
  // An access record may hold 0 for either value, which here means the defaults of 100 messages
  // and 30 days. The limit is also cut to 1000 because, unlike the letters, the record's value has
  // not been range-checked.
  uint32_t limit = s.limit ? s.limit : DEFAULT_LIMIT;
  if (limit > MOST) limit = MOST;
  const QmRc rc = Pop3ListItems(s.ctx, &s.count, &s.list, s.mode, s.mask, limit, s.days ? s.days : DEFAULT_DAYS);
  if (rc == QM_NO_MEMORY && !s.list) {
    s.end = true;  // no room for the list: the session ends without a reply
    return;
  }
  if (rc) {
    // A store that cannot be read is no empty mailbox.
    s.counters.loginFailures.fetch_add(1);
    (void)s.reply("-ERR Corvex Login Failed\r\n");
    return;
  }
  s.transaction = true;
  (void)s.reply("+OK\r\n");
}

// A size that cannot be had ends the session, and the callers return without a further reply,
// since a listing may already be partly written.
bool size_of(Session& s, MailItem* e, uint32_t* size_r) {
  if (MailItemSize(s.ctx, e, size_r, &s.counters) == 0) return true;
  s.end = true;
  return false;
}

void do_stat(Session& s) {
  uint32_t n = 0, octets = 0;
  for (uint32_t i = 1; i <= s.count; ++i) {
    MailItem* e = s.message(i);
    if (!e) continue;
    ++n;
    uint32_t size = 0;
    // Quick sizes avoid rendering every message just to add up octets: 7 messages answer "7 1",
    // and an empty mailbox "0 0".
    if (s.quickSizes) continue;
    if (!size_of(s, e, &size)) return;
    octets += size;
  }
  if (s.quickSizes) octets = n ? 1 : 0;
  (void)s.replyf("+OK %u %u\r\n", n, octets);
}

void do_listing(Session& s, const char* arg, bool uidl) {
  // Zero selects the full listing, as when the command has no argument.
  const uint32_t i = number(arg);
  if (i) {
    MailItem* e = s.message(i);
    if (!e) {
      (void)s.reply("-ERR Invalid Message Number\r\n");
      return;
    }
    uint32_t size = 0;
    // The unique id is the record number in hexadecimal, so record 255 shows as "ff". No size is
    // needed, hence nothing is rendered.
    if (uidl)
      (void)s.replyf("+OK %u %x\r\n", i, e->recordNumber);
    else if (size_of(s, e, &size))
      (void)s.replyf("+OK %u %u\r\n", i, size);
    return;
  }
  s.put(uidl ? "+OK unique-id listing follows\r\n" : "+OK scan listing follows\r\n");
  for (uint32_t m = 1; m <= s.count; ++m) {
    MailItem* e = s.message(m);
    if (!e) continue;
    char line[48];
    uint32_t size = 0;
    if (uidl) {
      std::snprintf(line, sizeof line, "%u %x\r\n", m, e->recordNumber);
    } else {
      if (!size_of(s, e, &size)) return;
      std::snprintf(line, sizeof line, "%u %u\r\n", m, size);
    }
    // Lines are only buffered; the final "." sends the rest and is where a write error is noticed.
    s.put(line);
  }
  (void)s.reply(".\r\n");
}

void do_retr(Session& s, const char* arg, bool top) {
  const char* rest = nullptr;
  MailItem* e = s.message(number(arg, &rest));
  if (!e) {
    (void)s.reply("-ERR Invalid Message Number\r\n");
    return;
  }
  // -1 sends the whole message. TOP without a second number gives 0, which stops before the first
  // body line.
  int32_t lines = -1;
  if (top) {
    const uint32_t m = *rest ? number(rest) : 0;
    lines = m > INT32_MAX ? INT32_MAX : static_cast<int32_t>(m);
  }
  s.put("+OK\r\n");
  // "+OK" is already in the stream, so a failure can no longer be answered with "-ERR"; the
  // session ends without the closing ".".
  if (MailItemRenderKept(s.ctx, e, &s.counters) != 0 ||
      WriteOutMessage(s.ctx, e, &s.out, lines, &s.counters) != 0) {
    s.end = true;
    return;
  }
  // Accounting counts a message only after its closing "." was flushed, and not for TOP, which may
  // send just a part.
  if (s.reply(".\r\n") && !top) SessionAcctAddMessage(s.acct, e->renderedSize);
}

// The only place that carries out marks: a connection that drops without QUIT, or a QUIT before
// login, leaves the mailbox as it was.
void do_quit(Session& s) {
  if (s.transaction && Pop3Update(s.ctx, s.list, s.mode, s.mask) != 0) {
    // What was not removed stays in the mailbox.
    (void)s.reply("-ERR some deleted messages not removed\r\n");
  } else {
    (void)s.reply("+OK Corvex POP3 server signing off\r\n");
  }
  s.end = true;
}

void log_line(Session& s, Command c, const char* line, size_t word_end) {
  if (c == PASS) {
    (void)CxeLogMsg(s.ctx, 3, text(s.ctx, STR_POP3_PASS_LINE));
    return;
  }
  // A line with secrets of a command we do not know (AUTH PLAIN ...) or of
  // the login dialogue is logged by its word alone.
  if (c == USER || (c != OTHER && s.transaction)) {
    (void)CxeLogMsg(s.ctx, 3, text(s.ctx, STR_POP3_COMMAND_LINE), line);
    return;
  }
  // An unknown word is cut to 4 characters, so "capabilities" is logged as "capa", because it
  // might itself be a secret typed in the wrong place.
  const size_t n = c == OTHER && word_end > LOG_WORD ? LOG_WORD : word_end;
  const std::string word(line, n);
  (void)CxeLogMsg(s.ctx, 3, text(s.ctx, STR_POP3_COMMAND_LINE), word.c_str());
}

// QUIT works in both states; a known command in the wrong state, such as USER after login or STAT
// before it, falls through to the unknown-command reply.
void dispatch(Session& s, const char* line) {
  size_t word_end = 0;
  const Command c = command_of(line, &word_end);
  log_line(s, c, line, word_end);
  const char* arg = argument(line, word_end);
  if (c == QUIT) return do_quit(s);
  if (!s.transaction) {
    if (c == USER) return do_user(s, arg);
    if (c == PASS) return do_pass(s, arg);
  } else {
    switch (c) {
      case STAT:
        return do_stat(s);
      case LIST:
        return do_listing(s, arg, false);
      case UIDL:
        return do_listing(s, arg, true);
      case RETR:
        return do_retr(s, arg, false);
      case TOP:
        return do_retr(s, arg, true);
      case DELE: {
        MailItem* e = s.message(number(arg));
        if (!e) {
          (void)s.reply("-ERR Invalid Message Number\r\n");
          return;
        }
        // Changes only the session's copy. From now on message() hides the entry, and the store
        // learns of it at QUIT.
        e->popBits |= s.mask;  // an error text is marked here, never in the store
        (void)s.reply("+OK\r\n");
        return;
      }
      case RSET:
        // Goes through the list directly because message() would not return the marked entries.
        // Only this session's bit is cleared, so marks under other masks survive.
        for (MailItem* e = s.list; e && e->recordNumber; ++e) e->popBits &= ~s.mask;
        (void)s.reply("+OK\r\n");
        return;
      case NOOP:
        (void)s.reply("+OK\r\n");
        return;
      default:
        break;
    }
  }
  (void)s.reply("-ERR Unknown Command\r\n");
}

}  // namespace

void Pop3Session(CxeCtx* ctx, SvTcpEndpoint* conn) {
  Pop3State& state = pop3_state();
  state.connections.fetch_add(1);
  Session s{ctx, state, state.counters};
  agent_thread(ctx)->mimeFlag = agent_record(ctx)->useMime;
  // Nothing else is held yet, so leaving here skips the release steps at the end.
  if (OutputStreamInit(&s.out, nullptr, nullptr, nullptr, conn) != 0) return;
  s.out.current = s.out.buffer;
  if (!s.reply("+OK Corvex POP3 server ready\r\n")) s.end = false;  // counted; the first read tells
  NetReaderInit(&s.reader, conn);
  char line[LINE_ROOM];
  while (!s.end && CxePulse(ctx)) {
    if (NetReadLine(&s.reader, line, sizeof line, nullptr) != 0) {
      state.counters.readErrors.fetch_add(1);
      break;
    }
    dispatch(s, line);
  }
  // Reached however the loop ends. Accounting and the renderings are finished while the host login
  // still stands, and the logout runs even when no user was named.
  end_acct(s);
  s.drop_list();
  HostMailLogout(ctx);
  OutputStreamFinish(&s.out, nullptr, nullptr);
}
