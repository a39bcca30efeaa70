// The log directory: which files are log files, how old they are, pruning
// by age and total size, and the name of the next file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/log.h"
#include "engine/log_private.h"
#include "engine/result.h"

namespace {

// Oldest files kept in view per pass; deletions by size take them in order.
constexpr size_t PRUNE_LIST = 10;
// Passes in a row without a successful deletion before pruning gives up.
constexpr int PRUNE_IDLE_PASSES = 3;
constexpr uint32_t SEQ_MAX = 0xFFF;

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int day_of_year(int month, int day, int year) {
  static constexpr int CUM[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return CUM[month - 1] + day + (month > 2 && leap(year) ? 1 : 0);
}

struct LogEntry {
  char path[QMIO_PATH_MAX];
  char seq[QMIO_NAME_MAX];  // the name from its "." on
  uint64_t size;
  int32_t age;
};

struct Pruner {
  LogEntry list[PRUNE_LIST + 1];
  size_t count = 0;
  bool listUsable = true;
  bool haveToday = false;
  char todayName[QMIO_NAME_MAX];
  char todaySeq[QMIO_NAME_MAX];
};

void insert_oldest(Pruner& p, const LogEntry& e) {
  size_t at = 0;
  while (at < p.count) {
    const LogEntry& o = p.list[at];
    if (o.age < e.age || (o.age == e.age && std::strcmp(o.seq, e.seq) >= 0)) break;
    ++at;
  }
  if (at == p.count && p.count >= PRUNE_LIST) return;
  std::memmove(&p.list[at + 1], &p.list[at], (p.count - at) * sizeof(LogEntry));
  p.list[at] = e;
  if (++p.count > PRUNE_LIST) p.count = PRUNE_LIST;
}

// Whether a directory entry is one of the kept files (by name, in any case).
bool is_kept(const char* name, const char* const (&keep)[2]) {
  for (const char* path : keep) {
    if (!path || !*path) continue;
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (strcasecmp(base, name) == 0) return true;
  }
  return false;
}

// One walk: deletes what is past the day limit, totals the rest, and keeps
// the oldest files in view. 0 or the walk's code.
QmRc prune_pass(const char* dir, const char* base, int32_t days, const char* const (&keep)[2], Pruner& p,
                uint64_t* total_r) {
  p.count = 0;
  p.haveToday = false;
  *total_r = 0;
  QmdDate today{};
  QmdGetLocalTime(&today);
  int64_t now = CxClockNowUtc();
  QmioFind find{};
  QmRc rc = QmioFileFindFirst(dir, QMIO_FIND_FILES, &find);
  for (; rc == 0; rc = QmioFileFindNext(&find)) {
    QmioFindEntry info{};
    if (QmioFileFindInfo(&find, &info) != 0) continue;
    char lower[QMIO_NAME_MAX];
    size_t n = 0;
    for (; info.name[n] && n + 1 < sizeof lower; ++n)
      lower[n] = static_cast<char>(std::tolower(static_cast<unsigned char>(info.name[n])));
    lower[n] = 0;
    int month = 0, day = 0;
    size_t dot = 0;
    if (!log_file_name(lower, base, &month, &day, &dot)) continue;
    int32_t age = log_file_age(month, day, today);
    if (age < 0) continue;
    LogEntry e{};
    if (QmioPathModify(e.path, dir, nullptr, info.name) != 0) continue;
    // The MMDD rule cannot tell a year-old file from today's: the file's
    // own time settles it.
    bool stale = info.mtime < now - CXE_LOG_STALE_SECONDS;
    const bool kept = is_kept(info.name, keep);
    if ((age > days || stale) && !kept) {
      (void)QmioDelete(e.path);  // one that cannot be deleted is tried again next time
      continue;
    }
    e.size = info.size;
    e.age = age;
    std::snprintf(e.seq, sizeof e.seq, "%s", lower + dot);
    *total_r += info.size;
    if (p.listUsable && !kept) insert_oldest(p, e);
    if (age == 0 && (!p.haveToday || std::strcmp(e.seq, p.todaySeq) > 0)) {
      p.haveToday = true;
      std::snprintf(p.todayName, sizeof p.todayName, "%s", lower);
      std::snprintf(p.todaySeq, sizeof p.todaySeq, "%s", e.seq);
    }
  }
  (void)QmioFileFindClose(&find);  // the walk's state goes either way
  return rc == QM_FIND_END ? 0 : rc;
}

QmRc next_name(const char* dir, const char* base, const Pruner& p, char* path_r) {
  char name[QMIO_NAME_MAX];
  if (p.haveToday) {
    const char* found = std::strstr(p.todayName + 4, base);
    size_t dot = static_cast<size_t>(found - p.todayName) + std::strlen(base);
    uint32_t seq = static_cast<uint32_t>(std::strtoul(p.todayName + dot + 1, nullptr, 16));
    for (;;) {
      if (++seq > SEQ_MAX) return QM_IO_ERROR;
      std::snprintf(name, sizeof name, "%.*s.%03x", static_cast<int>(dot), p.todayName, seq);
      char full[QMIO_PATH_MAX];
      if (QmioPathModify(full, dir, nullptr, name) != 0) return QM_BAD_PATH;
      if (QmioExist(full) != 0) break;
    }
  } else {
    QmdDate today{};
    QmdGetLocalTime(&today);
    std::snprintf(name, sizeof name, "%02u%02u%s.001", today.month + 1u, static_cast<unsigned>(today.day), base);
  }
  for (char* c = name; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  return QmioPathModify(path_r, dir, nullptr, name);
}

}  // namespace

int log_file_name(const char* name, const char* base, int* month_r, int* day_r, size_t* dot_r) {
  for (int i = 0; i < 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
  size_t baseLen = std::strlen(base);
  const char* at = std::strstr(name + 4, base);
  if (!at || at[baseLen] != '.') return 0;
  const char* seq = at + baseLen + 1;
  if (!*seq) return 0;
  for (const char* c = seq; *c; ++c)
    if (!std::isxdigit(static_cast<unsigned char>(*c)) || std::isupper(static_cast<unsigned char>(*c))) return 0;
  *month_r = (name[0] - '0') * 10 + (name[1] - '0');
  *day_r = (name[2] - '0') * 10 + (name[3] - '0');
  *dot_r = static_cast<size_t>(at + baseLen - name);
  return 1;
}

int32_t log_file_age(int month, int day, const QmdDate& today) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
  int year = today.year;
  int todayNo = day_of_year(today.month + 1, today.day, year);
  int fileNo = day_of_year(month, day, year);
  if (fileNo <= todayNo) return todayNo - fileNo;
  return todayNo + (leap(year - 1) ? 366 : 365) - fileNo;
}

QmRc log_continue_newest(char* path) {
  char* dot = std::strrchr(path, '.');
  if (!dot || !dot[1]) return QM_IO_ERROR;
  uint32_t seq = static_cast<uint32_t>(std::strtoul(dot + 1, nullptr, 16));
  // The extension holds three hex digits, so the sequence never passes 0xFFF.
  if (seq >= 2 && seq <= 0xFFF) std::snprintf(dot + 1, 4, "%03x", seq - 1);
  return 0;
}

QmRc CxeLogFiles(const char* log_dir, char* path_r, const char* base_name, int32_t size_limit_kb,
                 int32_t age_limit_days) {
  const char* const none[2] = {nullptr, nullptr};
  return log_files_keep(log_dir, path_r, base_name, size_limit_kb, age_limit_days, none);
}

QmRc log_files_keep(const char* log_dir, char* path_r, const char* base_name, int32_t size_limit_kb,
                    int32_t age_limit_days, const char* const (&keep)[2]) {
  if (!log_dir || !base_name || !*base_name) return CXE_PARM_ERROR;
  int32_t days = age_limit_days > CXE_LOG_DAYS_MAX ? CXE_LOG_DAYS_MAX : age_limit_days;
  // -1 (or any negative limit) means none: an unsigned compare never reaches it.
  uint64_t limit = size_limit_kb < 0 ? UINT64_MAX : static_cast<uint64_t>(size_limit_kb) * 1024u;
  auto p = std::make_unique<Pruner>();
  int idle = 0;
  // Each pass walks afresh, so the next name never comes from a deleted file.
  for (;;) {
    uint64_t total = 0;
    QmRc rc = prune_pass(log_dir, base_name, days, keep, *p, &total);
    if (rc != 0) return rc;
    if (total <= limit || idle >= PRUNE_IDLE_PASSES) break;
    bool deleted = false;
    for (size_t i = 0; i < p->count && total > limit; ++i) {
      if (QmioDelete(p->list[i].path) == 0) {
        total -= p->list[i].size;
        deleted = true;
      }
    }
    if (!deleted) ++idle;
  }
  if (!path_r) return 0;
  return next_name(log_dir, base_name, *p, path_r);
}
