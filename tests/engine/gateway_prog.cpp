// A test gateway program: the engine's whole CxeMain on a descriptor with the
// engine defaults, of which only the slots named in GATEWAY_PROG_SLOTS (a
// comma list) are replaced. What the replaced slots see goes, one line per
// event, into the file GATEWAY_PROG_REPORT.
//
//   down-on-trigger  ConvToQmmCheck answers "host link down" once whenever the
//                    file GATEWAY_PROG_TRIGGER exists (and deletes it)
//   retry-down       HostLinkRetry answers "host link down" and reports "retry"
//   retry-up         HostLinkRetry answers 0 (the link is back) and reports
//                    "retry up"
//   retry-reset      as retry-down, and its second call resets the statistics
//                    as F8 does
//   tick2-swap       the third Tick1 replaces Tick2 in the running state;
//                    the new one's first call is reported
//   inbound-workers  each inbound pass starts one inbound worker, up to 12;
//                    the end of the last one and the counts at the end are
//                    reported
//   out-report       ConvFromQmm reports "out ID class C hold H" per message
//                    (ID the envelope's message id) and answers 0
//   out-fail         the same report, then a conversion failure (the worker
//                    defers the message)
//   out-defer        a message from the host queue is deferred by the slot
//                    for GATEWAY_PROG_DEFER_SECONDS (default 0) with
//                    GATEWAY_PROG_DEFER_EXTRA bytes of extra data; one from
//                    the held queue is reported and closed, or with
//                    GATEWAY_PROG_DEFER_HELD=1 reported and deferred again
//   out-walk         reports the message's sender as "sender DOMAIN PO USER
//                    display NAME", then walks every destination and user
//                    and reports "user DOMAIN PO USER deliver D type T" for
//                    each; the walk's first failure but "no more" is its answer
//   out-defer-second walks as out-walk does, defers the second user met
//                    (CxeDeferUser) and reports "deferred DOMAIN PO USER rc
//                    N", then answers 0
//   out-attach       writes every attachment of the message with
//                    CxeGetAttachment into GATEWAY_PROG_OUTDIR and reports
//                    "attach PATH" for each written file ("attach failed
//                    CODE" for a failure, which is also the slot's answer)
//   pass-out         ConvFromQmm writes every pass-through group of the
//                    message into GATEWAY_PROG_OUTDIR and reports "pass PATH"
//                    per file ("pass failed CODE" ends the walk with CODE)
//   pass-in          ConvToQmmCheck answers 0 while GATEWAY_PROG_INDIR holds
//                    a file; ConvToQmm queues each file there as a received
//                    pass-through file, deletes it and reports "pass-in CODE"
//   out-hold         each message takes 40 ms; the final report gives the
//                    most outbound workers at once and the number that ended
//   flood-at-end     EveryTerm writes log lines until the log rolls over
//   access-db        EveryInit opens CXAC.DB and starts a service thread that
//                    keeps calling the public access checks; EveryTerm stops
//                    and joins it, then closes the database
//   access-file      the access-group file is read and applied
//                    (useAccessFile 1), patterns by the program's own slots
//   tasks            TaskBegin, Task4111, Task4112 and TaskEnd report "task
//                    NAME [WORD TEXT]" and answer, call by call, the numbers
//                    of the comma list GATEWAY_PROG_TASK_RESULTS (hex or
//                    decimal; 0 once the list is used up)
//   help-fail        requests are looked for (findRequests 1) and SendHelp
//                    reports "help failed" and answers CXE_ARGUMENT_ERROR
// With GATEWAY_PROG_SECRET set, each start reports whether the password
// option arrived with that value (never the value itself).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/accessdb.h"
#include "access/ldap.h"
#include "access/mailbox.h"
#include "access/polink.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/threads.h"
#include "hostmsg/addr.h"
#include "hostmsg/attread.h"
#include "hostmsg/delay.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/passthru.h"
#include "hostmsg/recipients.h"
#include "inetconv/route.h"

namespace {

constexpr int WORKERS_TOTAL = 12;
constexpr int64_t WORKER_BUSY_MS = 40;

std::mutex report_lock;
std::atomic<int> tick2_old{0};
std::atomic<int> tick2_new{0};
std::atomic<int> tick1_calls{0};
std::atomic<int> workers_started{0};
std::atomic<int> workers_running{0};
std::atomic<int> workers_most{0};
std::atomic<int> workers_ended{0};
std::atomic<int> out_running{0};
std::atomic<int> out_most{0};
std::atomic<int> out_ended{0};

void report(const std::string& line) {
  const char* path = std::getenv("GATEWAY_PROG_REPORT");
  if (!path || !*path) return;
  std::lock_guard<std::mutex> hold(report_lock);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool slot_wanted(const char* name) {
  const char* list = std::getenv("GATEWAY_PROG_SLOTS");
  if (!list) return false;
  std::string all = std::string(",") + list + ",";
  return all.find(std::string(",") + name + ",") != std::string::npos;
}

QmRc check_down_on_trigger(CxeCtx*) {
  const char* trigger = std::getenv("GATEWAY_PROG_TRIGGER");
  if (!trigger || std::remove(trigger) != 0) return CX_NO_FILES;
  report("link down");
  return CX_HOST_LINK_DOWN;
}

QmRc retry_down(CxeCtx*) {
  report("retry");
  return CX_HOST_LINK_DOWN;
}

QmRc retry_up(CxeCtx*) {
  report("retry up");
  return 0;
}

std::atomic<int> retry_calls{0};
QmRc retry_reset(CxeCtx* ctx) {
  report("retry");
  if (retry_calls.fetch_add(1) + 1 == 2) CxeCountReset(ctx);
  return CX_HOST_LINK_DOWN;
}

void tick2_first(CxeCtx*) { tick2_old.fetch_add(1); }
void tick2_second(CxeCtx*) {
  if (tick2_new.fetch_add(1) == 0) report("tick2 second called");
}
void tick1_swap(CxeCtx* ctx) {
  if (tick1_calls.fetch_add(1) + 1 == 3) ctx->state->desc.Tick2 = tick2_second;
}

QmRc busy_worker(CxeCtx*, void*, uint32_t) {
  const int now = workers_running.fetch_add(1) + 1;
  int most = workers_most.load();
  while (now > most && !workers_most.compare_exchange_weak(most, now)) {
  }
  CxClockSleepMs(WORKER_BUSY_MS);
  workers_running.fetch_sub(1);
  if (workers_ended.fetch_add(1) + 1 == WORKERS_TOTAL) report("last worker ended");
  return 0;
}

QmRc check_work(CxeCtx*) { return workers_started.load() < WORKERS_TOTAL ? QmRc{0} : QmRc{CX_NO_FILES}; }

QmRc start_worker(CxeCtx* ctx) {
  if (QmRc rc = CxeThrdStart(ctx, busy_worker, nullptr, 0, CXE_KIND_INBOUND, 0x7FFF)) return rc;
  workers_started.fetch_add(1);
  return 0;
}

QmRc report_secret(CxeCtx* ctx) {
  const char* want = std::getenv("GATEWAY_PROG_SECRET");
  report(std::strcmp(ctx->state->options.netPassword, want) == 0 ? "secret given" : "secret not given");
  return 0;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

void report_out(CxeCtx* ctx) {
  std::string id = "-";
  if (const QmfField* f = ctx->msg.envelope ? QmfLocateField(111, ctx->msg.envelope) : nullptr; f && f->value.p)
    id = CxHostToUtf8(static_cast<const uint16_t*>(f->value.p));
  report("out " + id + " class " + std::to_string(ctx->msg.msgClass) + " hold " +
         std::to_string(ctx->msg.fromHold));
}

QmRc out_report(CxeCtx* ctx) {
  report_out(ctx);
  return 0;
}

QmRc out_fail(CxeCtx* ctx) {
  report_out(ctx);
  return CX_GENERAL_ERROR;
}

QmRc out_defer(CxeCtx* ctx) {
  CxeCurrentMsg& m = ctx->msg;
  if (m.fromHold) {
    report_out(ctx);
    if (env_number("GATEWAY_PROG_DEFER_HELD", 0) != 1) return 0;
  }
  m.deferSeconds = static_cast<uint32_t>(env_number("GATEWAY_PROG_DEFER_SECONDS", 0));
  const long extra = env_number("GATEWAY_PROG_DEFER_EXTRA", 0);
  if (m.deferExtra) _QmmmFree(m.deferExtra);
  m.deferExtra = nullptr;
  if (extra > 0) {
    m.deferExtra = _QmmmAlloc(static_cast<size_t>(extra));
    if (!m.deferExtra) return CX_OUT_OF_MEMORY;
    std::memset(m.deferExtra, 'x', static_cast<size_t>(extra));
  }
  const QmRc rc = CxeDeferMessage(ctx);
  if (rc) report("defer failed " + std::to_string(rc));
  return rc ? QmRc{CX_GENERAL_ERROR} : QmRc{0};
}

std::string utf8(const uint16_t* t) { return t ? CxHostToUtf8(t) : "-"; }

// The walk of out-walk; with defer_second the second user met is deferred
// and reported.
QmRc walk_users(CxeCtx* ctx, bool defer_second) {
  CxeAddr c;
  CxeAddrInit(&c);
  uint16_t* display = nullptr;
  QmRc rc = CxeGetSender(ctx, 0, nullptr, &c, &display);
  report("sender " + utf8(c.domain) + " " + utf8(c.postOffice) + " " + utf8(c.userId) + " display " +
         utf8(display) + " rc " + std::to_string(rc));
  if (display) _QmmmFree(display);
  int met = 0;
  rc = CxeSelFirstDest(ctx, CXE_SEL_ALL, 7, 0, nullptr, &c);
  while (rc == 0) {
    for (rc = CxeGetFirstUser(&c); rc == 0; rc = CxeGetNextUser(&c)) {
      const std::string who =
          utf8(c.domain) + " " + utf8(c.postOffice) + " " + (c.userId ? utf8(c.userId) : utf8(c.userForeignName));
      report("user " + who + " deliver " + std::to_string(c.deliver) + " type " + std::to_string(c.recipType));
      if (defer_second && ++met == 2)
        report("deferred " + who + " rc " + std::to_string(CxeDeferUser(ctx, c.destNumber, c.userNumber)));
    }
    if (rc == CXE_NO_MORE) rc = CxeSelNextDest(&c);
  }
  CxeAddrFree(&c);
  return rc == CXE_NO_MORE ? QmRc{0} : rc;
}

QmRc out_walk(CxeCtx* ctx) { return walk_users(ctx, false); }

QmRc out_defer_second(CxeCtx* ctx) {
  (void)walk_users(ctx, true);  // the slot answers 0 in any case
  return 0;
}

QmRc out_attach(CxeCtx* ctx) {
  const char* dir = std::getenv("GATEWAY_PROG_OUTDIR");
  if (!dir || !*dir) return CX_GENERAL_ERROR;
  QmfField copy{};
  QmfField* cursor = nullptr;
  for (QmfField* f = CxeFindFirstAttachmentField(ctx, nullptr, &copy, &cursor); f;
       f = CxeFindNextAttachmentField(ctx, &copy, &cursor)) {
    if (f->vkind != QMF_OBJECT || !CxeAttachmentIs(static_cast<QmfObjectHead*>(f->value.p))) continue;
    char path[QMIO_PATH_MAX] = {};
    if (std::strlen(dir) >= sizeof path) return CX_GENERAL_ERROR;
    std::strcpy(path, dir);
    const QmRc rc = CxeGetAttachment(ctx, static_cast<CxeAttachment*>(f->value.p), nullptr, path, nullptr);
    if (rc) {
      report("attach failed " + std::to_string(rc));
      return rc;
    }
    report(std::string("attach ") + path);
  }
  return 0;
}

QmRc pass_out(CxeCtx* ctx) {
  const char* dir = std::getenv("GATEWAY_PROG_OUTDIR");
  if (!dir || !*dir || std::strlen(dir) >= CXE_PASS_DIR_MAX) return CX_GENERAL_ERROR;
  CxePassIter it;
  pass_iter_init(&it);
  QmRc rc = 0;
  while ((rc = CxeGetFirstPass(ctx, &it)) == 0) {
    char path[CXE_PASS_DIR_MAX] = {};
    std::strcpy(path, dir);
    rc = CxePutPassMsg(&it, nullptr, path, nullptr, nullptr, nullptr, 0);
    if (rc) {
      report("pass failed " + std::to_string(rc));
      break;
    }
    report(std::string("pass ") + path);
  }
  pass_iter_free(&it);
  return rc == CXE_NO_MORE ? QmRc{0} : rc;
}

std::vector<std::string> pass_in_files() {
  std::vector<std::string> out;
  const char* dir = std::getenv("GATEWAY_PROG_INDIR");
  std::error_code ec;
  if (!dir || !*dir) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

QmRc pass_in_check(CxeCtx*) { return pass_in_files().empty() ? QmRc{CX_NO_FILES} : QmRc{0}; }

QmRc pass_in(CxeCtx* ctx) {
  for (const std::string& path : pass_in_files()) {
    const QmRc rc = CxeQPassMsg(ctx, path.c_str(), nullptr);
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a refused file is gone already
    report("pass-in " + std::to_string(rc));
  }
  return 0;
}

QmRc out_hold(CxeCtx*) {
  const int now = out_running.fetch_add(1) + 1;
  int most = out_most.load();
  while (now > most && !out_most.compare_exchange_weak(most, now)) {
  }
  CxClockSleepMs(WORKER_BUSY_MS);
  out_running.fetch_sub(1);
  out_ended.fetch_add(1);
  return 0;
}

// Enough lines for one roll-over of the log (0x20000 bytes) in the shutdown.
QmRc flood_at_end(CxeCtx* ctx) {
  const std::string line(100, 'f');
  for (int i = 0; i < 1500; ++i) (void)CxeLogMsg(ctx, 4, "%s0", line.c_str());
  return 0;
}

// The access database and a service thread of its own that uses it, as the
// Internet services will: stopped and joined before the database is closed.
AccessDb* access_db = nullptr;
std::thread access_service;
std::atomic<bool> access_stop{false};
std::atomic<long> access_calls{0};
std::atomic<long> access_failures{0};

QmRc access_open(CxeCtx* ctx) {
  if (QmRc rc = CxeGetDbSession(ctx)) return rc;
  if (QmRc rc = CxeOpenAddressBook(ctx)) return rc;
  CxeState* st = ctx->state;
  QmRc rc = CxacDbOpen(static_cast<TmbSession*>(ctx->dbSession), static_cast<QmdsAB>(ctx->addressBook), nullptr,
                       st->config.gatewayDomain, st->config.gatewayPo, st->paths.homeDir, &access_db);
  report("access open " + std::to_string(rc));
  if (rc) return rc;
  // The start-up reads the network login once; its password goes nowhere else.
  GatewayLogin login{};
  login.kind = 7;
  if (CxacGetGatewayLogin(access_db, &login) == 0)
    report(std::string("login user ") + (login.net_user ? static_cast<const char*>(login.net_user) : "") +
           (login.net_password && *static_cast<const char*>(login.net_password) ? " with a password" : ""));
  (void)CxacFreeGatewayLogin(&login);  // always 0 for a view
  access_stop = false;
  QmdsAB ab = static_cast<QmdsAB>(ctx->addressBook);
  access_service = std::thread([ab] {
    const uint16_t dom[] = {'D', 'E', 'M', 'O', 0}, po[] = {'P', 'O', '1', 0},
                   user[] = {'j', 's', 'm', 'i', 't', 'h', 0};
    while (!access_stop.load()) {
      bool ok = CxacCheckInbound(ab, access_db, dom, po, user, "a@b.example", 1, 1, 0) == 0;
      ok = CxacCheckRelay(access_db, "a@b.example", "c@d.example", 1) == 1 && ok;
      Pop3Access pa{};
      ok = CxacGetPop3Access(ab, access_db, dom, po, user, &pa) == 0 && pa.allowed && ok;
      LdapAccess la{};
      ok = CxacGetLdapAccess(access_db, &la) == 0 && ok;
      (void)CxacFreeLdapAccess(&la);  // always 0
      access_calls.fetch_add(1);
      if (!ok) access_failures.fetch_add(1);
    }
  });
  return 0;
}

QmRc access_close(CxeCtx*) {
  access_stop = true;
  if (access_service.joinable()) access_service.join();
  QmRc rc = CxacDbClose(&access_db);
  report("access closed " + std::to_string(rc) + " calls " +
         std::string(access_calls.load() > 0 ? "some" : "none") + " failures " +
         std::to_string(access_failures.load()));
  return 0;
}

// The next answer of GATEWAY_PROG_TASK_RESULTS.
QmRc next_task_result() {
  static size_t next = 0;
  const char* list = std::getenv("GATEWAY_PROG_TASK_RESULTS");
  if (!list) return 0;
  std::string all = list;
  size_t at = 0;
  for (size_t i = 0; i < next && at != std::string::npos; ++i) {
    at = all.find(',', at);
    if (at != std::string::npos) ++at;
  }
  ++next;
  if (at == std::string::npos || at >= all.size()) return 0;
  return static_cast<QmRc>(std::strtoul(all.c_str() + at, nullptr, 0));
}
QmRc task_begin(CxeCtx*) {
  report("task begin");
  return next_task_result();
}
QmRc task_end(CxeCtx*) {
  report("task end");
  return 0;
}
QmRc task_text(const char* name, uint16_t word, void* data) {
  report(std::string("task ") + name + " " + std::to_string(word) + " " + (data ? static_cast<char*>(data) : "-"));
  return next_task_result();
}
QmRc task_4111(CxeCtx*, uint16_t word, void* data) { return task_text("4111", word, data); }
QmRc task_4112(CxeCtx*, uint16_t word, void* data) { return task_text("4112", word, data); }

QmRc help_fail(CxeCtx*, QmfField**, int, char**, uint16_t) {
  report("help failed");
  return CXE_ARGUMENT_ERROR;
}

// Runs after the workers were waited for.
void final_report(CxeCtx*) {
  if (slot_wanted("tick2-swap"))
    report("tick2 first " + std::to_string(tick2_old.load()) + " second " + std::to_string(tick2_new.load()));
  if (slot_wanted("out-hold"))
    report("outbound most " + std::to_string(out_most.load()) + " ended " + std::to_string(out_ended.load()));
  if (slot_wanted("inbound-workers"))
    report("workers started " + std::to_string(workers_started.load()) + " ended " +
           std::to_string(workers_ended.load()) + " most " + std::to_string(workers_most.load()));
}

}  // namespace

int main(int argc, char** argv) {
  CxeDescriptor desc;
  (void)CxeDescDefaults(&desc);  // always 0
  desc.stringsFileName = "tolvane.fil";
  desc.stringsFileId = 5;
  desc.stringsMinStamp = 0x33DF5541;
  desc.FinalTerm = final_report;
  if (std::getenv("GATEWAY_PROG_SECRET")) desc.AfterOptions = report_secret;
  if (slot_wanted("down-on-trigger")) desc.ConvToQmmCheck = check_down_on_trigger;
  if (slot_wanted("retry-down")) desc.HostLinkRetry = retry_down;
  if (slot_wanted("retry-reset")) desc.HostLinkRetry = retry_reset;
  if (slot_wanted("retry-up")) desc.HostLinkRetry = retry_up;
  if (slot_wanted("tick2-swap")) {
    desc.Tick1 = tick1_swap;
    desc.Tick2 = tick2_first;
  }
  if (slot_wanted("out-report")) desc.ConvFromQmm = out_report;
  if (slot_wanted("out-fail")) desc.ConvFromQmm = out_fail;
  if (slot_wanted("out-defer")) desc.ConvFromQmm = out_defer;
  if (slot_wanted("out-hold")) desc.ConvFromQmm = out_hold;
  if (slot_wanted("out-walk")) desc.ConvFromQmm = out_walk;
  if (slot_wanted("out-defer-second")) desc.ConvFromQmm = out_defer_second;
  if (slot_wanted("out-attach")) desc.ConvFromQmm = out_attach;
  if (slot_wanted("pass-out")) desc.ConvFromQmm = pass_out;
  if (slot_wanted("pass-in")) {
    desc.ConvToQmmCheck = pass_in_check;
    desc.ConvToQmm = pass_in;
  }
  if (slot_wanted("tasks")) {
    desc.TaskBegin = task_begin;
    desc.Task4111 = task_4111;
    desc.Task4112 = task_4112;
    desc.TaskEnd = task_end;
  }
  if (slot_wanted("help-fail")) {
    desc.findRequests = 1;
    desc.SendHelp = help_fail;
  }
  if (slot_wanted("flood-at-end")) desc.EveryTerm = flood_at_end;
  if (slot_wanted("access-db")) {
    desc.EveryInit = access_open;
    desc.EveryTerm = access_close;
  }
  if (slot_wanted("access-file")) {
    desc.useAccessFile = 1;
    desc.ParseAddrPattern = CxParseAddrPattern;
    desc.MatchAddrPattern = CxMatchAddrPattern;
  }
  if (slot_wanted("inbound-workers")) {
    desc.ConvToQmmCheck = check_work;
    desc.ConvToQmm = start_worker;
  }
  CxeMain(argc, argv, &desc);
}
