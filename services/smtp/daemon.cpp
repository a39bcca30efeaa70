// The daemon's start and stop, its switches, its status objects and the
// 15-bit seconds clock.
#include "services/smtp/daemon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "services/smtp/mx.h"
#include "services/smtp/sendq.h"
#include "services/smtp/sock.h"
#include "tolvane_strings.h"

namespace {

// Runs the daemon's life around one process-wide state object that the listener, the senders and
// the status calls share. InitSmtpDaemon fills it from the option text, checks the spool, opens
// sockets, queue, resolver and locks, and starts the listener last, when all it may use is there.
// The threads poll smtpd_go_on and count themselves out when they end. ShutdownSmtpDaemon waits
// for those counts before it frees what the threads use. SmtpGetStat reads the same counters, and
// the elapsed-time helpers work on stamps that wrap at 32768 seconds.
constexpr uint32_t TIMEOUT_TEXT = 8;
constexpr uint32_t LISTENER_STACK = 0x7FFF;

// A receive file still named "x..." at start-up was being written when the
// previous process ended: its message never got a 250, so the client sends
// it again; left there it would stay in the spool for good.
void remove_unfinished_receive_files(const char* dir) {
  QmioFind find{};
  char path[QMIO_PATH_MAX];
  // Any code but 0 ends the loop, so a directory that is empty or cannot be read deletes nothing.
  for (QmRc rc = QmioFileFindFirst(dir, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find))
    if (find.entry.name[0] == 'x' && QmioPathModify(path, dir, nullptr, find.entry.name) == 0)
      (void)QmioDelete(path);
  (void)QmioFileFindClose(&find);
}

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// The kind of a text switch is its greatest length: a room of 8 gives 7, which leaves a byte for
// the NUL.
uint16_t text_kind(size_t room) { return static_cast<uint16_t>(room - 1); }

// A time-out in minutes as written; 0, below 0, above 30 or not a number
// becomes 5. Kept in seconds.
uint32_t timeout_seconds(const char* value, uint32_t default_minutes) {
  // Only an empty text takes the caller's default: "" with 2 gives 120 seconds, "12" gives 720,
  // while "45" and "5x" both give 300.
  if (!*value) return default_minutes * 60;
  char* end = nullptr;
  const long v = std::strtol(value, &end, 10);
  if (end == value || *end || v <= 0 || v > 30) return 5 * 60;
  return static_cast<uint32_t>(v) * 60;
}

// Compares device and inode, not spelling, so a path through a symbolic link still matches. A path
// that cannot be examined matches nothing.
bool same_directory(const char* a, const char* b) {
  struct stat sa {
  }, sb{};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Returns 0, or the string entry that InitSmtpDaemon logs together with spoolRoot.
uint32_t check_spool(SmtpDaemonState* d, const AgentRecord* a) {
  const char* home = a->homeDirectory ? a->homeDirectory : "";
  if (d->home[0]) {
    // Another root would be watched while the conversion side writes the
    // home's "send": every send file would stay there unsent.
    if (QmioPathBuildExt(d->spoolRoot, d->home, 0) || !same_directory(d->spoolRoot, home)) {
      // The log message names spoolRoot, so a home that could not be made into a path is still
      // shown, cut to 200 characters.
      if (!d->spoolRoot[0]) std::snprintf(d->spoolRoot, sizeof d->spoolRoot, "%.*s", 200, d->home);
      return STR_SMTP_BAD_HOME;
    }
  } else if (QmioPathCopy(d->spoolRoot, home) || !home[0]) {
    return STR_SMTP_BAD_HOME;
  }
  char path[QMIO_PATH_MAX];
  // Creating and deleting a file proves that the root can be written before any mail depends on
  // it.
  if (QmioPathModify(path, d->spoolRoot, nullptr, "xdummy.dum") || cxenv_file_create_new(path, "", 0) ||
      QmioDelete(path))
    return STR_SMTP_SPOOL_FAILED;
  for (const char* sub : {"send", "receive", "result"}) {
    if (QmioPathModify(path, d->spoolRoot, nullptr, sub)) return STR_SMTP_SPOOL_FAILED;
    const QmRc rc = QmioDirCreate(path);
    if (rc && rc != QM_EXISTS) return STR_SMTP_SPOOL_FAILED;
  }
  if (QmioPathModify(path, d->spoolRoot, nullptr, "receive")) return STR_SMTP_SPOOL_FAILED;
  // Must come before the listener starts: from then on an "x..." file may belong to a message
  // still arriving.
  remove_unfinished_receive_files(path);
  return 0;
}

// The HN switch wins, then the official name of the local host, then the agent's internet domain.
// The fallbacks leave two bytes of hostName spare. If all are empty the name stays empty, and
// InitSmtpDaemon refuses to start.
void host_name(SmtpDaemonState* d, const AgentRecord* a) {
  if (d->hostName[0]) return;
  char local[256];
  SockHostName(local, sizeof local);
  if (local[0] && sock_official_name(local, d->hostName, sizeof d->hostName - 2) == 0 && d->hostName[0]) return;
  const size_t n = std::min(std::strlen(a->internetDomain), sizeof d->hostName - 3);
  std::memcpy(d->hostName, a->internetDomain, n);
  d->hostName[n] = 0;
}

void free_locks(SmtpDaemonState* d) {
  CxeSemDestroy(&d->spoolLock);
  CxeSemDestroy(&d->resolverLock);
  // resolverReady guards the close, so a resolver that never opened, or is closed already, is left
  // alone.
  if (d->resolverReady) res_nclose(&d->resolver);
  d->resolverReady = false;
}

}  // namespace

SmtpDaemonState& smtpd_state() {
  // Built zeroed at the first call; C++ makes that first call safe between threads.
  static SmtpDaemonState state{};
  return state;
}

// Sets every default before parsing, so nothing from an earlier start survives an absent switch.
// Returns 0 or the string entry for a slot count out of range.
uint32_t smtpd_read_switches(SmtpDaemonState* d, char* option_text) {
  d->receiveSlots = 4;
  d->pollSeconds = 10;
  d->sendSlots = 2;
  d->home[0] = d->relayHost[0] = d->hostName[0] = 0;
  d->useDialUp = 0;
  d->dialUser[0] = d->dialPassword[0] = d->etrnHost[0] = d->etrnQueue[0] = 0;
  // Time-outs are read as text so that timeout_seconds can tell an absent switch from a bad value.
  char te[TIMEOUT_TEXT] = "", tg[TIMEOUT_TEXT] = "", tc[TIMEOUT_TEXT] = "", tr[TIMEOUT_TEXT] = "",
       td[TIMEOUT_TEXT] = "", tt[TIMEOUT_TEXT] = "";
  const CxeSwitch table[] = {
      {"RD", &d->receiveSlots, CXE_SWITCH_NUMBER},
      {"P", &d->pollSeconds, CXE_SWITCH_NUMBER},
      {"SD", &d->sendSlots, CXE_SWITCH_NUMBER},
      {"TE", te, text_kind(sizeof te)},
      {"TG", tg, text_kind(sizeof tg)},
      {"TC", tc, text_kind(sizeof tc)},
      {"TR", tr, text_kind(sizeof tr)},
      {"TD", td, text_kind(sizeof td)},
      {"TT", tt, text_kind(sizeof tt)},
      {"SMTPHOME", d->home, 240},
      {"MH", d->relayHost, 64},
      {"HN", d->hostName, 64},
      {"USEDIALUP", &d->useDialUp, CXE_SWITCH_FLAG},
      {"DIALUSER", d->dialUser, 32},
      {"DIALPASS", d->dialPassword, static_cast<uint16_t>(32 | CXE_SWITCH_SECRET)},
      {"ETRNHOST", d->etrnHost, 64},
      {"ETRNQUEUE", d->etrnQueue, 64},
      {"", nullptr, 0},
  };
  if (option_text) (void)CxeParseSwitches(table, option_text);  // the count is not needed
  d->connectTimeout = timeout_seconds(te, 2);
  d->greetingTimeout = timeout_seconds(tg, 5);
  d->commandTimeout = timeout_seconds(tc, 5);
  d->receiveTimeout = timeout_seconds(tr, 5);
  d->dataTimeout = timeout_seconds(td, 3);
  d->finalTimeout = timeout_seconds(tt, 10);
  if (SockInetAddr(d->relayHost) != -1) {
    // A dotted quad is at most 15 characters: the brackets always fit.
    const size_t n = std::strlen(d->relayHost);
    // The ranges overlap, hence memmove. With 8 characters the closing bracket lands at index 9
    // and the NUL at 10.
    std::memmove(d->relayHost + 1, d->relayHost, n);
    d->relayHost[0] = '[';
    d->relayHost[n + 1] = ']';
    d->relayHost[n + 2] = 0;
  }
  d->threadLimit = d->sendSlots + d->receiveSlots;
  if (d->sendSlots < 1 || d->sendSlots > 31) return STR_SMTP_BAD_SD;
  if (d->receiveSlots < 1 || d->receiveSlots > 63) return STR_SMTP_BAD_RD;
  if (d->threadLimit > SMTPD_MAX_THREADS) return STR_SMTP_TOO_MANY_SLOTS;
  return 0;
}

QmRc InitSmtpDaemon(CxeCtx* ctx) {
  SmtpDaemonState* d = &smtpd_state();
  AgentRecord* a = ctx ? agent_record(ctx) : nullptr;
  if (!a || !ctx->state->options.optionText) return 1;
  sendq_clear(&a->sendQueue);
  d->spoolRoot[0] = 0;
  const uint32_t slots = smtpd_read_switches(d, ctx->state->options.optionText);
  SendQueueState& q = a->sendQueue;
  q.useDialUp = d->useDialUp;
  // The sizes are those of the queue's fields, so the daemon's own fields must never be made
  // shorter than these.
  std::memcpy(q.dialUser, d->dialUser, sizeof q.dialUser);
  std::memcpy(q.dialPassword, d->dialPassword, sizeof q.dialPassword);
  std::memcpy(q.etrnHost, d->etrnHost, sizeof q.etrnHost);
  std::memcpy(q.etrnQueue, d->etrnQueue, sizeof q.etrnQueue);
  // A spool error is reported ahead of a bad slot count, though the switches were read first.
  if (uint32_t entry = check_spool(d, a)) {
    (void)CxeLogMsg(ctx, 3, text(ctx, entry), static_cast<const char*>(d->spoolRoot));
    return 1;
  }
  if (slots) {
    (void)CxeLogMsg(ctx, 3, text(ctx, slots));
    return 1;
  }
  if (SockStartup()) {
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_SOCKETS_FAILED));
    return 1;
  }
  if (QmioPathModify(a->sendQueue.sendDirectory, d->spoolRoot, nullptr, "send")) return 1;
  if (SendQueueInit(ctx, 32, 65536, 32)) return 1;
  d->stopCode = &ctx->state->stopCode;
  sock_set_stop(d->stopCode);
  d->resolverReady = res_ninit(&d->resolver) == 0;
  d->nameServers = d->resolverReady && mx_name_servers_configured(_PATH_RESCONF);
  if (CxeSemCreate(&d->resolverLock) || CxeSemCreate(&d->spoolLock)) {
    free_locks(d);
    SendQueueFree(&a->sendQueue);
    return 1;
  }
  host_name(d, a);
  if (!d->hostName[0]) {
    // ShutdownSmtpDaemon returns at once unless running is set; setting it here lets it release
    // the queue, the locks and the sockets.
    d->running = 1;
    ShutdownSmtpDaemon(ctx);
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_NO_HOST_NAME));
    return 1;
  }
  d->kick = 0;
  // -1 marks a stamp not yet started: the first SmtpElapsed on it stores the time and returns 0.
  d->pollStamp = -1;
  d->listenSocket = -1;
  // Counted before the thread runs: a stop right after the start waits for it.
  d->stopping = 0;
  d->listeners = 1;
  d->running = 1;
  if (QmRc rc = CxeThrdStart(ctx, SmtpListener, nullptr, 0, CXE_KIND_SERVICE, LISTENER_STACK)) {
    // No thread will count itself out, and the shutdown below would wait for it forever.
    d->listeners = 0;
    (void)CxeLogMsg(ctx, 3, text(ctx, STR_SMTP_THREAD_START_FAILED), rc);
    ShutdownSmtpDaemon(ctx);
    return 1;
  }
  return 0;
}

bool smtpd_go_on(CxeCtx* ctx) { return CxePulse(ctx) && !smtpd_state().stopping.load(); }

void ShutdownSmtpDaemon(CxeCtx* ctx) {
  SmtpDaemonState* d = &smtpd_state();
  // The exchange lets one caller through; a second or simultaneous call returns without freeing
  // anything twice.
  if (!d->running.exchange(0)) return;
  // Also without a stop code (a start-up that fails after this start) the
  // threads end at their next turn or wait.
  d->stopping = 1;
  while (d->workers.load() > 0 || d->listeners.load() > 0) (void)QmioTimeDelay(56);  // always 0
  if (AgentRecord* a = ctx ? agent_record(ctx) : nullptr) SendQueueFree(&a->sendQueue);
  free_locks(d);
  SockCleanup();
  d->stopping = 0;
}

void SmtpKickSender() { smtpd_state().kick = 1; }

// Returns -1 for an unknown object and leaves *value_r alone; value_r may be null. With 2 send
// slots, 3 workers and 1 sender, '0' gives 1 and '3' gives 2.
int SmtpGetStat(char object, int32_t* value_r) {
  const SmtpDaemonState& d = smtpd_state();
  // The counts are loaded one after the other, so they can be moments apart while threads come and
  // go.
  const int32_t sd = d.sendSlots, rd = d.receiveSlots, workers = d.workers.load(), senders = d.senders.load();
  int32_t v = 0;
  switch (object) {
    case '0':
      v = sd - senders;
      break;
    case '1':
      v = std::max(0, (sd + rd) - sd - workers);
      break;
    case '2':
      v = senders;
      break;
    case '3':
      v = workers - senders;
      break;
    case '4':
      v = static_cast<int32_t>(d.mxFailures.load());
      break;
    case '5':
      v = static_cast<int32_t>(d.unknownHosts.load());
      break;
    case '6':
      v = static_cast<int32_t>(d.hostsDown.load());
      break;
    case '7':
      v = static_cast<int32_t>(d.readErrors.load());
      break;
    case '8':
      v = static_cast<int32_t>(d.writeErrors.load());
      break;
    case '9':
      v = static_cast<int32_t>(d.received.load());
      break;
    // ':' follows '9' in ASCII, which makes it the eleventh object.
    case ':':
      v = static_cast<int32_t>(d.dialogues.load());
      break;
    default:
      return -1;
  }
  if (value_r) *value_r = v;
  return 0;
}

// Seconds since the stamp, from 0 to 32767; a longer gap starts again from 0. The stamp is written
// only when it is -1, so a caller restarts the count by setting that.
int32_t SmtpElapsed(int32_t* stamp) {
  const auto now = static_cast<int32_t>(CxClockNowUtc() % 32768);
  if (*stamp == -1) {
    *stamp = now;
    return 0;
  }
  // Handles the wrap: stamp 32760 and now 5 differ by -32755, and adding 32768 gives 13.
  return ((now - *stamp) % 32768 + 32768) % 32768;
}

// SmtpElapsed needs a plain integer, so it works on a copy, which is stored back to keep a stamp
// it has just started.
int32_t smtpd_elapsed(std::atomic<int32_t>* stamp) {
  int32_t v = stamp->load();
  const int32_t r = SmtpElapsed(&v);
  stamp->store(v);
  return r;
}
