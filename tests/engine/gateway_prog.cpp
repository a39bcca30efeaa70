// A test gateway program: the engine's whole CxeMain on a descriptor with the
// engine defaults, of which only the slots named in GATEWAY_PROG_SLOTS (a
// comma list) are replaced. What the replaced slots see goes, one line per
// event, into the file GATEWAY_PROG_REPORT.
//
//   down-on-trigger  ConvToQmmCheck answers "host link down" once whenever the
//                    file GATEWAY_PROG_TRIGGER exists (and deletes it)
//   retry-down       HostLinkRetry answers "host link down" and reports "retry"
//   retry-reset      as retry-down, and its second call resets the statistics
//                    as F8 does
//   tick2-swap       the third Tick1 replaces Tick2 in the running state;
//                    the new one's first call is reported
//   inbound-workers  each inbound pass starts one inbound worker, up to 12;
//                    the end of the last one and the counts at the end are
//                    reported
//   flood-at-end     EveryTerm writes log lines until the log rolls over
// With GATEWAY_PROG_SECRET set, each start reports whether the password
// option arrived with that value (never the value itself).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/descriptor.h"
#include "engine/log.h"
#include "engine/main.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/threads.h"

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

// Enough lines for one roll-over of the log (0x20000 bytes) in the shutdown.
QmRc flood_at_end(CxeCtx* ctx) {
  const std::string line(100, 'f');
  for (int i = 0; i < 1500; ++i) (void)CxeLogMsg(ctx, 4, "%s0", line.c_str());
  return 0;
}

// Runs after the workers were waited for.
void final_report(CxeCtx*) {
  if (slot_wanted("tick2-swap"))
    report("tick2 first " + std::to_string(tick2_old.load()) + " second " + std::to_string(tick2_new.load()));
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
  if (slot_wanted("tick2-swap")) {
    desc.Tick1 = tick1_swap;
    desc.Tick2 = tick2_first;
  }
  if (slot_wanted("flood-at-end")) desc.EveryTerm = flood_at_end;
  if (slot_wanted("inbound-workers")) {
    desc.ConvToQmmCheck = check_work;
    desc.ConvToQmm = start_worker;
  }
  CxeMain(argc, argv, &desc);
}
