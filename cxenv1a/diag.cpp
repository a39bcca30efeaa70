/*
 * Makes chosen calls fail on demand and logs calls to a file, both steered by environment
 * variables. The fail plan is a list of rules, parsed from CXENV_FAIL at the first question or
 * replaced by cxenv_fail_set, and cxenv_fail counts the calls of a name against it. One mutex
 * guards the plan and a second one keeps the trace lines of different threads apart. An atomic
 * flag lets a run without rules skip the plan's lock.
 */
#include "cxenv1a/diag.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct FailRule {
  std::string name;
  unsigned long nth;  // 0 = every call
  QmRc code;
  unsigned long seen = 0;
};

struct FailPlan {
  std::mutex mu;
  bool loaded = false;
  std::vector<FailRule> rules;
  // Loaded and without rules: every call of a stand-in routine asks, so the
  // usual answer is given without the lock.
  std::atomic<bool> none{false};
};

FailPlan& plan() {
  static FailPlan p;
  return p;
}

// Reads rules of the form name:nth:code, separated by commas: "NAME:2:0x10" makes the second call
// of NAME return 0x10. An item with fewer than two colons is skipped, and a count that is not a
// number reads as 0, which means every call.
void parse_plan(FailPlan& p, const char* text) {
  p.rules.clear();
  if (!text) return;
  std::string s(text);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    pos = end + 1;
    size_t c1 = item.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    FailRule r;
    r.name = item.substr(0, c1);
    r.nth = std::strtoul(item.c_str() + c1 + 1, nullptr, 10);
    r.code = static_cast<QmRc>(std::strtoul(item.c_str() + c2 + 1, nullptr, 0));
    p.rules.push_back(std::move(r));
  }
}

// The plan of CXENV_FAIL, read at the first question; p.mu held.
void load_plan(FailPlan& p) {
  if (p.loaded) return;
  parse_plan(p, std::getenv("CXENV_FAIL"));
  p.loaded = true;
  p.none.store(p.rules.empty(), std::memory_order_release);
}

std::mutex& trace_mu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

QmRc cxenv_fail(const char* name) {
  FailPlan& p = plan();
  if (p.none.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(p.mu);
  load_plan(p);
  // Every rule counts every call, the firing one included, so that
  // "NAME:4:c,NAME:5:c" fails the fourth call and the fifth.
  QmRc fired = 0;
  for (auto& r : p.rules) {
    if (r.name != name) continue;
    ++r.seen;
    if (!fired && (r.nth == 0 || r.seen == r.nth)) fired = r.code;
  }
  return fired;
}

// Either a rule or a trace path makes this false. The path is read anew on each call that gets
// that far, since only the plan is cached.
bool cxenv_diag_quiet() {
  FailPlan& p = plan();
  if (!p.none.load(std::memory_order_acquire)) {
    std::lock_guard lock(p.mu);
    load_plan(p);
    if (!p.rules.empty()) return false;
  }
  const char* trace = std::getenv("CXENV_TRACE");
  return !trace || !*trace;
}

void cxenv_fail_set(const char* text) {
  FailPlan& p = plan();
  std::lock_guard lock(p.mu);
  parse_plan(p, text);
  // Marks the plan as loaded so that a later question does not replace it with CXENV_FAIL.
  p.loaded = true;
  p.none.store(p.rules.empty(), std::memory_order_release);
}

void cxenv_trace(const char* name, QmRc rc, const char* fmt, ...) {
  const char* path = std::getenv("CXENV_TRACE");
  if (!path || !*path) return;
  char detail[512] = "";
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
  }
  std::lock_guard lock(trace_mu());
  // Opened and closed for each line, so the line has left the stdio buffer when the call returns.
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s 0x%04X %s\n", name, rc, detail);
    std::fclose(f);
  }
}

QmRc cxenv_not_yet(const char* name) {
  cxenv_trace(name, QM_NOT_YET, "not implemented yet");
  return QM_NOT_YET;
}
