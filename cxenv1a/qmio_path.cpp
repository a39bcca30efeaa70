// Path texts of the file layer: checks, joins, splits and normalisation.
// Nothing here touches the disk except reading the current directory.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "qmio_private.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Drive letters ("X:...") and UNC forms ("\\server", "//server") have no
// meaning on POSIX; a path that uses them would land somewhere unexpected.
bool foreign_form(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return true;
  return p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]);
}

// Copies text into out (QMIO_PATH_MAX) when it fits with its NUL.
QmRc put_path(char* out, std::string_view text) {
  if (text.size() + 1 > QMIO_PATH_MAX) return QM_BAD_PATH;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return QM_OK;
}

std::string slashed(std::string_view in) {
  std::string s(in);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

QmRc current_dir(std::string* cwd_r) {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return qmio_errno_code(errno);
  cwd_r->assign(buf);
  return QM_OK;
}

// "." ".." and repeated separators collapsed, trailing "/" dropped; ".."
// at the root stays at the root. abs must begin with "/".
std::string normalised(const std::string& abs) {
  std::vector<std::string_view> parts;
  std::string_view s(abs);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    std::string_view part = s.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

// text made full below base (or the current directory), then normalised.
QmRc full_path(const char* base, const char* text, char* out_r) {
  if (!text || !*text || foreign_form(text)) return QM_BAD_PATH;
  std::string s = slashed(text);
  if (s[0] != '/') {
    std::string dir;
    if (base && *base) {
      if (foreign_form(base)) return QM_BAD_PATH;
      dir = slashed(base);
      if (dir[0] != '/') {
        std::string cwd;
        if (QmRc rc = current_dir(&cwd)) return rc;
        dir = cwd + "/" + dir;
      }
    } else if (QmRc rc = current_dir(&dir)) {
      return rc;
    }
    s = dir + "/" + s;
  }
  return put_path(out_r, normalised(s));
}

}  // namespace

QmRc qmio_errno_code(int err) {
  switch (err) {
    case ENOENT:
      return QM_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
      return QM_BAD_PATH;
    case EACCES:
    case EPERM:
    case EROFS:
      return QM_ACCESS;
    case EEXIST:
      return QM_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return QM_DISK_FULL;
    case ESTALE:
    case EHOSTDOWN:
    case ENOTCONN:
      return QM_NET_LOST;
    case ENOMEM:
      return QM_NO_MEMORY;
    default:
      return QM_IO_ERROR;
  }
}

QmRc qmio_path_in(const char* path, char* out) {
  if (!path || !*path || foreign_form(path)) return QM_BAD_PATH;
  return put_path(out, slashed(path));
}

QmRc qmio_os_path(const char* path, std::string* os_r) {
  char p[QMIO_PATH_MAX];
  if (QmRc rc = qmio_path_in(path, p)) return rc;
  return qmio_os_name(p, os_r);
}

namespace {

// The process id, asked once (it was a system call for every unique name);
// a forked child asks again.
std::atomic<uint32_t> g_own_pid{0};

void forget_own_pid() { g_own_pid.store(0, std::memory_order_relaxed); }

uint32_t own_pid() {
  uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_own_pid);
  (void)registered;  // fails only without memory; a clashing name then costs one retry
  pid = static_cast<uint32_t>(getpid());
  g_own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace

uint32_t qmio_unique_word() {
  static std::atomic<uint32_t> counter{0};
  uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  // Peers share directories: the pid keeps two processes' sequences apart,
  // the multiplier spreads neighbours over the digits a short name keeps.
  uint32_t pid = own_pid();
  return (n * 0x9E3779B1u) ^ (pid * 0x85EBCA77u) ^ (pid >> 16);
}

QmRc QmioExtractName(const char* path, char* name_r) {
  if (QmRc f = cxenv_fail("QmioExtractName")) return f;
  if (!path || !name_r) return QM_BAD_PATH;
  std::string_view p(path);
  size_t cut = p.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? p : p.substr(cut + 1);
  return put_path(name_r, name);
}

QmRc QmioPathModify(char* out_r, const char* dir, const char* sub, const char* name) {
  if (QmRc f = cxenv_fail("QmioPathModify")) return f;
  if (!out_r || !dir) return QM_BAD_PATH;
  std::string s = slashed(dir);
  for (const char* part : {sub, name}) {
    if (!part || !*part) continue;
    std::string p = slashed(part);
    size_t lead = p.find_first_not_of('/');
    if (lead == std::string::npos) continue;
    if (!s.empty() && s.back() != '/') s += '/';
    s.append(p, lead);
  }
  QmRc rc = put_path(out_r, s);
  cxenv_trace("QmioPathModify", rc, "%s", s.c_str());
  return rc;
}

QmRc QmioPathReduce(char* path, char* name_r) {
  if (QmRc f = cxenv_fail("QmioPathReduce")) return f;
  if (!path) return QM_BAD_PATH;
  std::string s = slashed(path);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return QM_BAD_PATH;
  size_t cut = s.rfind('/');
  std::string name = cut == std::string::npos ? s : s.substr(cut + 1);
  std::string dir = cut == std::string::npos ? std::string() : s.substr(0, cut == 0 ? 1 : cut);
  if (name_r)
    if (QmRc rc = put_path(name_r, name)) return rc;
  // dir is never longer than path, so it fits where path was.
  std::memcpy(path, dir.c_str(), dir.size() + 1);
  return QM_OK;
}

QmRc QmioPathCopy(char* target_r, const char* source) {
  if (QmRc f = cxenv_fail("QmioPathCopy")) return f;
  if (!target_r || !source) return QM_BAD_PATH;
  return put_path(target_r, slashed(source));
}

namespace {

QmRc build_traced(const char* call, char* out_r, const char* base, const char* text) {
  if (QmRc f = cxenv_fail(call)) return f;
  if (!out_r) return QM_BAD_PATH;
  QmRc rc = full_path(base, text, out_r);
  cxenv_trace(call, rc, "%s", text ? text : "(null)");
  return rc;
}

}  // namespace

QmRc QmioPathBuild(char* out_r, const char* base, int flags, const char* name) {
  (void)flags;  // the host's flag word changes nothing here
  return build_traced("QmioPathBuild", out_r, base, name);
}

QmRc QmioPathBuildExt(char* out_r, const char* text, int flags) {
  (void)flags;  // the host's flag word changes nothing here
  return build_traced("QmioPathBuildExt", out_r, nullptr, text);
}
