// Names in directories: moves without replace, deletes, directory walks,
// unique names, and the two file primitives (create-new, replace-atomically).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "qmio_private.h"

namespace {

// Unique-name and temporary-name attempts before giving up: each attempt
// only fails on a name somebody else holds, so this is never reached in use.
constexpr int QMIO_NAME_ATTEMPTS = 1000;

struct QmioWalk {
  std::vector<QmioFindEntry> entries;
  size_t next = 0;
};

void free_walk(QmioFind* find) {
  std::unique_ptr<QmioWalk> drop(static_cast<QmioWalk*>(find->walk));
  find->walk = nullptr;
}

std::string dir_of(const std::string& os_path) {
  size_t cut = os_path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? std::string("/") : os_path.substr(0, cut);
}

// renameat2 refuses to replace atomically; file systems without it get
// link + unlink, which refuses an existing name just as well.
QmRc rename_noreplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return QM_OK;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return qmio_errno_code(errno);
  if (link(from.c_str(), to.c_str()) != 0) return qmio_errno_code(errno);
  if (unlink(from.c_str()) != 0) return qmio_errno_code(errno);
  return QM_OK;
}

void hex_upper(uint32_t v, unsigned digits, std::string* out) {
  static const char HEX[] = "0123456789ABCDEF";
  for (unsigned i = digits; i-- > 0;) out->push_back(HEX[(v >> (4 * i)) & 0xF]);
}

QmRc gather(const std::string& os_dir, uint16_t attr, QmioWalk* walk) {
  DIR* d = opendir(os_dir.c_str());
  if (!d) return qmio_errno_code(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> hold(d, closedir);
  const size_t temp_len = std::strlen(QMIO_TEMP_PREFIX);
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    if (!std::strncmp(n, QMIO_TEMP_PREFIX, temp_len)) continue;  // a primitive's unfinished file
    struct stat st;
    if (fstatat(dirfd(d), n, &st, 0) != 0) continue;  // gone since, or a broken link
    bool is_dir = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(is_dir && (attr & QMIO_ENTRY_DIR))) continue;
    std::string native;
    if (qmio_native_name(n, &native) != QM_OK || native.size() + 1 > QMIO_NAME_MAX) continue;
    QmioFindEntry entry{};
    std::memcpy(entry.name, native.c_str(), native.size() + 1);
    entry.size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    entry.mtime = st.st_mtim.tv_sec;
    entry.attr = is_dir ? QMIO_ENTRY_DIR : 0;
    walk->entries.push_back(entry);
  }
  // The host handed names out sorted and the gateway's scans rely on it.
  std::sort(walk->entries.begin(), walk->entries.end(),
            [](const QmioFindEntry& a, const QmioFindEntry& b) { return std::strcmp(a.name, b.name) < 0; });
  return QM_OK;
}

QmRc write_whole(QmioFile* file, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    uint32_t piece = len > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(len);
    uint32_t done = 0;
    if (QmRc rc = QmioWrite(file, QMIO_FROM_CURRENT, 0, piece, p, &done)) return rc;
    p += piece;
    len -= piece;
  }
  return QM_OK;
}

QmRc sync_dir_fd(const std::string& os_dir) {
  int fd = open(os_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return qmio_errno_code(errno);
  QmRc rc = qmio_sys(fsync(fd));
  close(fd);
  return rc;
}

}  // namespace

QmRc qmio_sync_dir_of(const std::string& os_path) { return sync_dir_fd(dir_of(os_path)); }

namespace {

// One per directory: syncs are numbered as they start; a caller is covered by
// the first sync that started after it arrived.
struct DirSyncState {
  uint64_t started = 0;
  uint64_t done = 0;
  QmRc lastRc = QM_OK;
  bool running = false;
};

struct DirSyncTable {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, DirSyncState> dirs;
};

DirSyncTable& dir_sync_table() {
  static DirSyncTable* table = new DirSyncTable;  // lives to the end: threads may sync during exit
  return *table;
}

}  // namespace

QmRc QmioSyncDir(const char* dir_path) {
  if (QmRc f = cxenv_fail("QmioSyncDir")) return f;
  std::string os;
  QmRc rc = qmio_os_path(dir_path, &os);
  if (rc != QM_OK) return rc;
  DirSyncTable& t = dir_sync_table();
  std::unique_lock<std::mutex> hold(t.lock);
  DirSyncState& d = t.dirs[os];
  const uint64_t need = d.started + 1;
  while (d.done < need) {
    if (d.running) {
      t.changed.wait(hold);
      continue;
    }
    d.running = true;
    const uint64_t mine = ++d.started;
    hold.unlock();
    const QmRc got = sync_dir_fd(os);
    hold.lock();
    d.running = false;
    d.done = mine;
    d.lastRc = got;
    t.changed.notify_all();
  }
  rc = d.lastRc;
  hold.unlock();
  cxenv_trace("QmioSyncDir", rc, "%s", dir_path);
  return rc;
}

QmRc QmioMove(const char* old_path, const char* new_path) {
  if (QmRc f = cxenv_fail("QmioMove")) return f;
  std::string from, to;
  QmRc rc = qmio_os_path(old_path, &from);
  if (rc == QM_OK) rc = qmio_os_path(new_path, &to);
  if (rc == QM_OK) rc = rename_noreplace(from, to);
  cxenv_trace("QmioMove", rc, "%s -> %s", old_path ? old_path : "(null)", new_path ? new_path : "(null)");
  return rc;
}

QmRc QmioDelete(const char* path) {
  if (QmRc f = cxenv_fail("QmioDelete")) return f;
  std::string os;
  QmRc rc = qmio_os_path(path, &os);
  if (rc == QM_OK && unlink(os.c_str()) != 0) rc = qmio_errno_code(errno);
  cxenv_trace("QmioDelete", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc QmioExist(const char* path) {
  if (QmRc f = cxenv_fail("QmioExist")) return f;
  std::string os;
  QmRc rc = qmio_os_path(path, &os);
  struct stat st;
  if (rc == QM_OK && stat(os.c_str(), &st) != 0) rc = qmio_errno_code(errno);
  cxenv_trace("QmioExist", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc QmioDirCreate(const char* path) {
  if (QmRc f = cxenv_fail("QmioDirCreate")) return f;
  std::string os;
  QmRc rc = qmio_os_path(path, &os);
  if (rc == QM_OK && mkdir(os.c_str(), 0777) != 0) rc = qmio_errno_code(errno);
  cxenv_trace("QmioDirCreate", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc QmioFileFindFirst(const char* dir, uint16_t attr, QmioFind* find) {
  if (!find) return QM_NO_MEMORY;
  *find = QmioFind{};
  if (QmRc f = cxenv_fail("QmioFileFindFirst")) return f;
  std::string os;
  QmRc rc = qmio_os_path(dir, &os);
  std::unique_ptr<QmioWalk> walk;
  if (rc == QM_OK) {
    try {
      walk = std::make_unique<QmioWalk>();
      rc = gather(os, attr, walk.get());
    } catch (const std::bad_alloc&) {
      rc = QM_NO_MEMORY;
    }
  }
  if (rc == QM_OK && walk->entries.empty()) rc = QM_FIND_END;
  if (rc == QM_OK) {
    find->entry = walk->entries[0];
    walk->next = 1;
    find->walk = walk.release();
  }
  cxenv_trace("QmioFileFindFirst", rc, "%s attr=0x%X", dir ? dir : "(null)", attr);
  return rc;
}

QmRc QmioFileFindNext(QmioFind* find) {
  if (!find) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("QmioFileFindNext")) return f;
  auto* walk = static_cast<QmioWalk*>(find->walk);
  if (!walk) return QM_FIND_END;
  if (walk->next >= walk->entries.size()) {
    free_walk(find);  // callers that stop at the end need not close
    return QM_FIND_END;
  }
  find->entry = walk->entries[walk->next++];
  return QM_OK;
}

QmRc QmioFileFindClose(QmioFind* find) {
  if (!find) return QM_NO_MEMORY;
  free_walk(find);
  return QM_OK;
}

QmRc QmioFileFindInfo(const QmioFind* find, QmioFindEntry* entry_r) {
  if (QmRc f = cxenv_fail("QmioFileFindInfo")) return f;
  if (!find || !find->walk || !entry_r) return QM_NO_MEMORY;
  *entry_r = find->entry;
  return QM_OK;
}

QmRc QmioPath31CreatePrim(char* path_io, const char* prefix, unsigned name_len, QmioFile* file, uint16_t mode,
                          uint16_t option, uint32_t reserved, QmioCreateFn create) {
  (void)option;  // host options of the name search change nothing here
  (void)reserved;
  if (QmRc f = cxenv_fail("QmioPath31CreatePrim")) return f;
  if (!path_io || !file) return QM_NO_MEMORY;
  char dir[QMIO_PATH_MAX];
  if (QmRc rc = qmio_path_in(path_io, dir)) return rc;
  if (!prefix) prefix = "";
  if (name_len == 0) name_len = 12;
  const unsigned base_len = name_len >= 12 ? 8 : name_len;
  const size_t plen = std::strlen(prefix);
  // Fewer than four digits would make a full directory likely.
  if (plen + 4 > base_len) return QM_BAD_PATH;
  const unsigned digits = base_len - static_cast<unsigned>(plen);
  if (!create) create = _QmioCreate;
  QmRc rc = QM_EXISTS;
  char full[QMIO_PATH_MAX];
  for (int i = 0; i < QMIO_NAME_ATTEMPTS && rc == QM_EXISTS; ++i) {
    std::string name(prefix);
    hex_upper(qmio_unique_word(), digits, &name);
    if (name_len >= 12) name += ".TMP";
    rc = QmioPathModify(full, dir, nullptr, name.c_str());
    if (rc != QM_OK) break;  // too long: nothing may be created
    rc = create(full, mode ? mode : 0x20E, file, 0);
  }
  if (rc == QM_OK) std::memcpy(path_io, full, std::strlen(full) + 1);
  cxenv_trace("QmioPath31CreatePrim", rc, "%s", rc == QM_OK ? path_io : dir);
  return rc;
}

QmRc QmioTimeDelay(uint32_t ms) {
  if (QmRc f = cxenv_fail("QmioTimeDelay")) return f;
  CxClockSleepMs(ms);
  return QM_OK;
}

QmRc QmioNetCreateConnection(const char* net_path, const char* user, const char* password) {
  (void)password;  // never traced, never kept
  if (QmRc f = cxenv_fail("QmioNetCreateConnection")) return f;
  cxenv_trace("QmioNetCreateConnection", QM_OK, "%s user=%s (local path, nothing to connect)",
              net_path ? net_path : "(null)", user ? user : "(null)");
  return QM_OK;
}

namespace {

// A primitive's temporary name for attempt i (walks skip the prefix).
std::string temp_name(int i) {
  std::string name = QMIO_TEMP_PREFIX;
  hex_upper(qmio_unique_word(), 8, &name);
  hex_upper(static_cast<uint32_t>(i), 4, &name);
  return name;
}

}  // namespace

QmRc cxenv_file_temp_open(const char* target_path, QmioFile* file) {
  if (!file) return QM_NO_MEMORY;
  *file = QmioFile{};
  if (QmRc f = cxenv_fail("cxenv_file_temp_open")) return f;
  std::string os;
  QmRc rc = qmio_os_path(target_path, &os);
  if (rc != QM_OK) return rc;
  const std::string dir = dir_of(os);
  rc = QM_EXISTS;
  for (int i = 0; i < QMIO_NAME_ATTEMPTS && rc == QM_EXISTS; ++i) {
    const std::string temp = dir + "/" + temp_name(i);
    if (temp.size() + 1 > QMIO_TEMP_PATH_MAX) return QM_BAD_PATH;
    rc = qmio_open_fd(temp, O_RDWR | O_CREAT | O_EXCL, file);
    if (rc == QM_OK) std::memcpy(file->temp, temp.c_str(), temp.size() + 1);
  }
  cxenv_trace("cxenv_file_temp_open", rc, "%s", target_path);
  return rc;
}

namespace {

// The rename of a commit inside one open directory, with or without replace
// (the fallback of rename_noreplace, relative to the directory).
QmRc rename_in(int dir_fd, const char* from, const char* to, bool replace) {
  if (replace) return qmio_sys(renameat(dir_fd, from, dir_fd, to));
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return QM_OK;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return qmio_errno_code(errno);
  if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return qmio_errno_code(errno);
  if (unlinkat(dir_fd, from, 0) != 0) return qmio_errno_code(errno);
  return QM_OK;
}

// The rename and the directory sync of a commit. When the temporary lies in
// the target's directory (it always does from cxenv_file_temp_open), both go
// through one descriptor of that directory: the path is walked once, and the
// directory synced is the one the name was made in. A directory that cannot
// be opened (no read right) still takes the rename by path.
QmRc rename_and_sync(const char* temp, const std::string& os, bool replace) {
  const size_t cut = os.rfind('/');
  const std::string_view temp_view(temp);
  const bool same_dir = cut != std::string::npos && cut > 0 && cut + 1 < os.size() &&
                        temp_view.rfind('/') == cut && temp_view.compare(0, cut, os, 0, cut) == 0;
  const int dir_fd = same_dir ? open(os.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir_fd < 0) {
    QmRc rc = replace ? qmio_sys(rename(temp, os.c_str())) : rename_noreplace(temp, os);
    // The name is committed; a failed directory sync only weakens durability.
    if (rc == QM_OK) (void)qmio_sync_dir_of(os);
    return rc;
  }
  QmRc rc = rename_in(dir_fd, temp + cut + 1, os.c_str() + cut + 1, replace);
  if (rc == QM_OK) (void)fsync(dir_fd);  // as above: the name is committed
  close(dir_fd);
  return rc;
}

// A directory for the calls of a create-new: read-only when it can be read
// (its fsync needs that), else a path handle, with which the file is still
// made and named and only the directory sync fails (ignored, as above).
int open_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Data to disk, then the temporary takes its name; a refused name leaves the
// file open and uncommitted for the caller to decide.
QmRc commit_to(QmioFile* file, const char* path, bool replace) {
  if (!file || !file->open || !file->temp[0]) return QM_NO_MEMORY;
  std::string os;
  QmRc rc = qmio_os_path(path, &os);
  if (rc == QM_OK) rc = qmio_sys(fsync(file->fd));
  if (rc == QM_OK) rc = rename_and_sync(file->temp, os, replace);
  if (rc != QM_OK) return rc;
  rc = qmio_sys(close(file->fd));
  *file = QmioFile{};
  return rc;
}

}  // namespace

QmRc cxenv_file_commit_new(QmioFile* file, const char* path) {
  if (QmRc f = cxenv_fail("cxenv_file_commit_new")) return f;
  QmRc rc = commit_to(file, path, false);
  cxenv_trace("cxenv_file_commit_new", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc cxenv_file_commit_replace(QmioFile* file, const char* path) {
  if (QmRc f = cxenv_fail("cxenv_file_commit_replace")) return f;
  QmRc rc = commit_to(file, path, true);
  // The old file stays as it was; rc says why.
  if (rc != QM_OK && file && file->open) (void)cxenv_file_abandon(file);
  cxenv_trace("cxenv_file_commit_replace", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc cxenv_file_abandon(QmioFile* file) {
  if (!file || !file->open) return QM_NO_MEMORY;
  QmRc rc = QM_OK;
  if (file->temp[0] && unlink(file->temp) != 0) rc = qmio_errno_code(errno);
  if (close(file->fd) != 0 && rc == QM_OK) rc = qmio_errno_code(errno);
  *file = QmioFile{};
  return rc;
}

QmRc cxenv_file_replace_open(const char* path, QmioFile* file) {
  if (!file) return QM_NO_MEMORY;
  char target[QMIO_PATH_MAX];
  *file = QmioFile{};
  if (QmRc rc = qmio_path_in(path, target)) return rc;
  if (QmRc rc = cxenv_file_temp_open(target, file)) return rc;
  std::memcpy(file->target, target, sizeof target);
  file->mode = 0x40E;
  return QM_OK;
}

namespace {

constexpr uint32_t PERM_UMASK = UINT32_MAX;  // leave the bits to the umask

QmRc set_perm(QmioFile* file, uint32_t perm) {
  if (perm == PERM_UMASK) return QM_OK;
  return qmio_sys(fchmod(file->fd, static_cast<mode_t>(perm & 07777)));
}

// Create-new of a whole content inside an open directory: the temporary is
// made, written, synced and named there, then the directory is synced. The
// fault-injection points are those of cxenv_file_temp_open and
// cxenv_file_commit_new, which the path form used to pass.
QmRc create_in(int dir_fd, const std::string& dir, const char* name, const void* data, size_t len, uint32_t perm) {
  if (QmRc f = cxenv_fail("cxenv_file_temp_open")) return f;
  QmioFile file{};
  std::string temp;
  QmRc rc = QM_EXISTS;
  for (int i = 0; i < QMIO_NAME_ATTEMPTS && rc == QM_EXISTS; ++i) {
    temp = temp_name(i);
    if (dir.size() + 1 + temp.size() + 1 > QMIO_TEMP_PATH_MAX) return QM_BAD_PATH;
    int fd;
    do {
      fd = openat(dir_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    rc = fd < 0 ? qmio_errno_code(errno) : static_cast<QmRc>(QM_OK);
    if (fd >= 0) file = QmioFile{true, true, true, fd, 0, 0, {}, {}};
  }
  cxenv_trace("cxenv_file_temp_open", rc, "%s/%s", dir.c_str(), name);
  if (rc != QM_OK) return rc;
  rc = set_perm(&file, perm);
  if (rc == QM_OK) rc = write_whole(&file, data, len);
  if (rc == QM_OK) rc = cxenv_fail("cxenv_file_commit_new");
  if (rc == QM_OK) rc = qmio_sys(fsync(file.fd));
  if (rc == QM_OK) rc = rename_in(dir_fd, temp.c_str(), name, false);
  if (rc == QM_OK) (void)fsync(dir_fd);  // the name is committed; a failed sync only weakens durability
  cxenv_trace("cxenv_file_commit_new", rc, "%s/%s", dir.c_str(), name);
  if (rc != QM_OK) (void)unlinkat(dir_fd, temp.c_str(), 0);  // rc says why
  const QmRc closed = qmio_sys(close(file.fd));
  return rc != QM_OK ? rc : closed;
}

QmRc create_new(const char* path, const void* data, size_t len, uint32_t perm) {
  std::string os;
  if (QmRc rc = qmio_os_path(path, &os)) return rc;
  const size_t cut = os.rfind('/');
  const std::string dir = cut == std::string::npos ? "." : cut == 0 ? "/" : os.substr(0, cut);
  const char* name = cut == std::string::npos ? os.c_str() : os.c_str() + cut + 1;
  if (!*name) return QM_BAD_PATH;
  const int dir_fd = open_dir(dir);
  if (dir_fd < 0) return qmio_errno_code(errno);
  const QmRc rc = create_in(dir_fd, dir, name, data, len, perm);
  close(dir_fd);
  return rc;
}

QmRc replace(const char* path, const void* data, size_t len, uint32_t perm) {
  QmioFile file{};
  QmRc rc = cxenv_file_replace_open(path, &file);
  if (rc != QM_OK) return rc;
  rc = set_perm(&file, perm);
  if (rc == QM_OK) rc = write_whole(&file, data, len);
  if (rc == QM_OK) return cxenv_file_commit_replace(&file, path);
  (void)cxenv_file_abandon(&file);  // the old file stays; rc says why
  return rc;
}

}  // namespace

QmRc cxenv_file_create_new(const char* path, const void* data, size_t len) {
  if (QmRc f = cxenv_fail("cxenv_file_create_new")) return f;
  return create_new(path, data, len, PERM_UMASK);
}

QmRc cxenv_file_replace(const char* path, const void* data, size_t len) {
  if (QmRc f = cxenv_fail("cxenv_file_replace")) return f;
  return replace(path, data, len, PERM_UMASK);
}

QmRc cxenv_file_create_new_mode(const char* path, const void* data, size_t len, uint32_t perm) {
  if (QmRc f = cxenv_fail("cxenv_file_create_new")) return f;
  return create_new(path, data, len, perm);
}

QmRc cxenv_file_create_new_in(int dir_fd, const char* dir, const char* name, const void* data, size_t len,
                              uint32_t perm) {
  if (QmRc f = cxenv_fail("cxenv_file_create_new")) return f;
  if (dir_fd < 0 || !dir || !name) return QM_NO_MEMORY;
  if (!*name || std::strchr(name, '/') || std::strlen(dir) + 1 + std::strlen(name) + 1 > QMIO_PATH_MAX)
    return QM_BAD_PATH;
  return create_in(dir_fd, dir, name, data, len, perm);
}

QmRc cxenv_file_replace_mode(const char* path, const void* data, size_t len, uint32_t perm) {
  if (QmRc f = cxenv_fail("cxenv_file_replace")) return f;
  return replace(path, data, len, perm);
}

QmRc cxenv_file_move_aside(const char* from, const char* to, unsigned first, unsigned last, char* taken_r) {
  if (QmRc f = cxenv_fail("cxenv_file_move_aside")) return f;
  if (!from || !to) return QM_NO_MEMORY;
  QmRc rc = QM_EXISTS;
  std::string name;
  for (unsigned i = first; i <= last && rc == QM_EXISTS; ++i) {
    name = i == 0 ? std::string(to) : std::string(to) + "." + std::to_string(i);
    if (name.size() + 1 > QMIO_PATH_MAX) return QM_BAD_PATH;
    rc = QmioMove(from, name.c_str());
  }
  // The file has its new name; a failed directory sync only weakens durability.
  std::string os;
  if (rc == QM_OK && qmio_os_path(name.c_str(), &os) == QM_OK) (void)qmio_sync_dir_of(os);
  if (rc == QM_OK && taken_r) std::memcpy(taken_r, name.c_str(), name.size() + 1);
  cxenv_trace("cxenv_file_move_aside", rc, "%s -> %s", from, rc == QM_OK ? name.c_str() : to);
  return rc;
}
