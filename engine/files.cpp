// Paths and directories of the gateway, unique names, the problem directory
// and the file counts of directories and host queues.
#include "engine/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cxenv1a/clock.h"
#include "cxenv1a/qmio.h"
#include "engine/config.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "services/snmp/snmp.h"
#include "tolvane_strings.h"

namespace {

// Unique names run from 0 to this value and start again at 0.
constexpr uint32_t FILES_UNIQUE_LAST = 99999999;
// Priority subdirectories "0" to "7" of a host queue.
constexpr int FILES_QUEUE_PRIORITIES = 8;
// Level of the "directory not known" line of this module.
constexpr uint16_t FILES_NO_DIR_LEVEL = 3;

bool files_is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

QmRc files_errno_code(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return QM_NOT_FOUND;
    case EACCES:
    case EPERM:
      return QM_ACCESS;
    case ENAMETOOLONG:
      return QM_BAD_PATH;
    default:
      return QM_IO_ERROR;
  }
}

// Takes the counter's value and advances it in one atomic step. The counter
// is a set-file item, so it is a plain word of the state shared through an
// atomic view.
uint32_t files_take_counter(CxeState* state) {
  std::atomic_ref<uint32_t> counter(state->stats.set.uniqueCounter);
  uint32_t seen = counter.load();
  for (;;) {
    // A damaged set file may hold a value past the last name: start at 0.
    const uint32_t value = seen > FILES_UNIQUE_LAST ? 0 : seen;
    const uint32_t next = value == FILES_UNIQUE_LAST ? 0 : value + 1;
    if (counter.compare_exchange_weak(seen, next)) return value;
  }
}

// The set file after a name was taken, at most once a second; the skip
// ahead at the start covers the names taken since the last save.
void files_save_counter(CxeCtx* ctx) {
  std::atomic<int64_t>& saved = ctx->state->stats.uniqueSavedMs;
  const int64_t now = CxClockNowMs();
  int64_t last = saved.load();
  if (last != 0 && now - last < CXE_UNIQUE_SAVE_MS && now >= last) return;
  // One thread saves; the others go on with their names.
  if (!saved.compare_exchange_strong(last, now != 0 ? now : 1)) return;
  (void)CxeSetFileSave(ctx);  // a failed save costs nothing but skipped names after the next start
}

// A path in directory named prefix + "COUNTER.PID" that does not exist yet.
QmRc files_unique_in(CxeCtx* ctx, const char* directory, const char* prefix, char* path_r) {
  char name[QMIO_PATH_MAX];
  char path[QMIO_PATH_MAX];
  const long pid = static_cast<long>(::getpid());
  for (uint32_t tries = 0; tries < CXE_UNIQUE_TRIES; ++tries) {
    const uint32_t value = files_take_counter(ctx->state);
    const int n = std::snprintf(name, sizeof name, "%s%u.%ld", prefix, value, pid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) return QM_BAD_PATH;
    if (QmRc rc = QmioPathModify(path, directory, nullptr, name)) return rc;
    if (QmioExist(path) != QM_NOT_FOUND) continue;
    std::memcpy(path_r, path, sizeof path);
    files_save_counter(ctx);
    return 0;
  }
  return QM_EXISTS;
}

QmRc files_copy_dir(CxeCtx* ctx, const char* dir, char* path_r) {
  if (!dir || !*dir) {
    (void)CxeLogMsg(ctx, FILES_NO_DIR_LEVEL,
                    cxe_string(ctx->state->strings, STR_NO_DIRECTORY));  // the log is the report
    return CXE_OUT_OF_MEMORY;
  }
  return QmioPathCopy(path_r, dir);
}

// The gateway id (host 16-bit text) as a directory name: only plain ASCII
// letters, digits, "-" and "_" make a name; anything else refuses.
bool files_id_name(const uint16_t* id, char* name_r, size_t size) {
  if (!id || !*id) return false;
  size_t n = 0;
  for (; id[n]; ++n) {
    const uint16_t u = id[n];
    const bool ok =
        (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-' || u == '_';
    if (!ok || n + 1 >= size) return false;
    name_r[n] = static_cast<char>(u);
  }
  name_r[n] = '\0';
  return true;
}

}  // namespace

QmRc CxeBuildPath(const char* text, char* path_r) { return QmioPathBuildExt(path_r, text, 0); }

QmRc CxeMakePath(const char* path, int32_t /*language*/) {
  const size_t length = std::strlen(path);
  if (length >= CXE_PATH_MAX) return QM_BAD_PATH;
  // Only a directory counts as made: a plain file, or a path running through
  // one, is no success.
  if (files_is_dir(path)) return 0;
  char text[CXE_PATH_MAX];
  std::memcpy(text, path, length + 1);
  size_t end = length;
  while (end > 1 && text[end - 1] == '/') text[--end] = '\0';
  const char* last = std::strrchr(text, '/');
  // A relative name, or a directory right below the root, is not made here.
  if (!last || last == text) return CXE_PARM_ERROR;
  const size_t cut = static_cast<size_t>(last - text);
  text[cut] = '\0';
  if (CxeMakePath(text, 0)) return CXE_PARM_ERROR;
  text[cut] = '/';
  const QmRc rc = QmioDirCreate(text);
  // Another thread may make the same directory at the same moment.
  if (rc == 0 || (rc == QM_EXISTS && files_is_dir(text))) return 0;
  return CXE_PARM_ERROR;
}

QmRc CxeGetCurrentDir(char* buffer_r) {
  if (::getcwd(buffer_r, CXE_PATH_MAX)) return 0;
  buffer_r[0] = '\0';
  if (errno == ERANGE) return QM_BAD_PATH;
  return files_errno_code(errno);
}

QmRc CxeChangeDir(const char* path) {
  if (std::strlen(path) >= CXE_PATH_MAX) return QM_BAD_PATH;
  return ::chdir(path) == 0 ? 0 : files_errno_code(errno);
}

QmRc CxeNetConnect(const char* local_name, const char* universal_name, const char* /*connection_name*/,
                   const char* /*user*/, const char* /*password*/) {
  const bool network = universal_name && ((universal_name[0] == '\\' && universal_name[1] == '\\') ||
                                          (universal_name[0] == '/' && universal_name[1] == '/'));
  if (!network) return QM_NOT_FOUND;
  if (local_name && *local_name && files_is_dir(local_name)) return 0;
  return QM_NET_FAILED;
}

QmRc cxe_unique_skip_ahead(CxeCtx* ctx) {
  std::atomic_ref<uint32_t> counter(ctx->state->stats.set.uniqueCounter);
  uint32_t seen = counter.load();
  const uint64_t names = uint64_t(FILES_UNIQUE_LAST) + 1;
  const uint64_t from = seen > FILES_UNIQUE_LAST ? 0 : seen;
  counter.store(static_cast<uint32_t>((from + CXE_UNIQUE_SKIP_AHEAD) % names));
  ctx->state->stats.uniqueSavedMs = CxClockNowMs();
  return CxeSetFileSave(ctx);
}

uint32_t cxe_take_unique_counter(CxeCtx* ctx) {
  const uint32_t value = files_take_counter(ctx->state);
  files_save_counter(ctx);
  return value;
}

QmRc CxeUniqueName(CxeCtx* ctx, const char* directory, char* path_r) {
  return files_unique_in(ctx, directory, "", path_r);
}

QmRc cxe_file_commit_unique(CxeCtx* ctx, const char* directory, QmioFile* file, char* path_r) {
  for (uint32_t tries = 0; tries < CXE_UNIQUE_TRIES; ++tries) {
    char path[QMIO_PATH_MAX];
    if (QmRc rc = CxeUniqueName(ctx, directory, path)) return rc;
    const QmRc rc = cxenv_file_commit_new(file, path);
    if (rc == QM_EXISTS) continue;  // taken since the name was chosen
    if (rc == 0) std::memcpy(path_r, path, sizeof path);
    return rc;
  }
  return QM_EXISTS;
}

QmRc CxeGetHomeDir(CxeCtx* ctx, char* path_r) { return files_copy_dir(ctx, ctx->state->paths.homeDir, path_r); }

QmRc CxeGetWorkDir(CxeCtx* ctx, char* path_r) { return files_copy_dir(ctx, ctx->state->paths.workDir, path_r); }

QmRc CxeMoveToProblem(CxeCtx* ctx, const char* path) {
  CxeState* state = ctx->state;
  char dir[QMIO_PATH_MAX];
  if (QmRc rc = files_copy_dir(ctx, state->paths.homeDir, dir)) return rc;
  if (QmRc rc = QmioPathModify(dir, dir, "cxprob", nullptr)) return rc;
  char name[QMIO_PATH_MAX];
  if (QmRc rc = QmioExtractName(path, name)) return rc;
  char target[QMIO_PATH_MAX];
  if (QmRc rc = QmioPathModify(target, dir, nullptr, name)) return rc;
  if (state->desc.useSnmp) SnmpSendTrap(SNMP_TRAP_PROBLEM_FILE, 0, 0);
  QmRc rc = QmioMove(path, target);
  // An earlier problem file of that name stays; this one gets a name of its own.
  for (uint32_t tries = 0; rc == QM_EXISTS && tries < CXE_UNIQUE_TRIES; ++tries) {
    char prefix[QMIO_PATH_MAX];
    const int n = std::snprintf(prefix, sizeof prefix, "%s.", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return QM_BAD_PATH;
    if (QmRc unique = files_unique_in(ctx, dir, prefix, target)) return unique;
    rc = QmioMove(path, target);
  }
  return rc;
}

const char* CxeFileErrorText(CxeCtx* ctx, QmRc status) {
  uint32_t entry = STR_FILE_ERROR_OTHER;
  switch (status) {
    case 0:
      entry = STR_NO;
      break;
    case QM_IO_ERROR:
      entry = STR_FILE_ERROR_IO;
      break;
    case QM_IN_USE:
      entry = STR_FILE_ERROR_IN_USE;
      break;
    case QM_EXISTS:
      entry = STR_FILE_ERROR_EXISTS;
      break;
    case QM_ACCESS:
      entry = STR_FILE_ERROR_ACCESS;
      break;
    case QM_NOT_FOUND:
      entry = STR_FILE_ERROR_MISSING;
      break;
    case QM_BAD_PATH:
      entry = STR_FILE_ERROR_PATH;
      break;
    default:
      break;
  }
  return cxe_string(ctx && ctx->state ? ctx->state->strings : nullptr, entry);
}

int32_t CxeCountFiles(const char* directory) {
  QmioFind find{};
  QmRc rc = QmioFileFindFirst(directory, QMIO_FIND_FILES, &find);
  if (rc == QM_FIND_END) return 0;
  if (rc) return -1;
  int32_t count = 0;
  while (rc == 0) {
    ++count;
    rc = QmioFileFindNext(&find);
  }
  (void)QmioFileFindClose(&find);  // releasing a finished walk cannot fail
  return rc == QM_FIND_END ? count : -1;
}

int32_t CxeCountQueueFiles(CxeCtx* ctx, int outbound) {
  CxeState* state = ctx->state;
  const char* home = state->paths.homeDir;
  if (!home || !*home) return -1;
  char root[QMIO_PATH_MAX];
  if (outbound) {
    char id[QMIO_PATH_MAX];
    if (!files_id_name(state->config.gatewayId, id, sizeof id)) return -1;
    if (QmioPathModify(root, home, "qmcsout", id)) return -1;
  } else if (QmioPathModify(root, home, "qmcsin", nullptr)) {
    return -1;
  }
  int32_t total = 0;
  for (int priority = 0; priority < FILES_QUEUE_PRIORITIES; ++priority) {
    char sub[2] = {static_cast<char>('0' + priority), '\0'};
    char dir[QMIO_PATH_MAX];
    if (QmioPathModify(dir, root, nullptr, sub)) return -1;
    const int32_t n = CxeCountFiles(dir);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}
