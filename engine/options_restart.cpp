// Self-restart: the program executes itself again in the same process with
// the arguments it was started with. Secrets never travel on the new command
// line: they go through a private start-up file that the new process reads
// once and deletes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/console.h"
#include "engine/main.h"
#include "engine/options_private.h"
#include "engine/result.h"

namespace {

// The longest command line a restart builds: every argument and a blank.
constexpr size_t RESTART_LINE_MAX = 255;

// No descriptor of this process may reach the new program but the three
// standard ones.
void restart_close_on_exec() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);  // a closed one needs nothing
  }
  closedir(d);
}

// Writes the private file; its path into path_r. Empty secrets need none.
bool restart_secret_file(const char* secrets, std::string* path_r) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tolvane-restart-XXXXXX";
  // mkstemp creates the file 0600 and exclusively, under an unguessable name.
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  std::string body = std::string(secrets) + "\n";
  bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = (fsync(fd) == 0) && ok;
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    return false;
  }
  *path_r = path;
  return true;
}

void restart_refused(const char* why) {
  cxenv_trace("CxeRestart", CXE_GENERAL_ERROR, "%s", why);
  (void)CxeLogMsg(nullptr, 4, "The gateway cannot restart itself: %s0", why);  // nowhere better to report
}

}  // namespace

bool cxe_restart_allowed(const CxeRestartRecord* record) {
  if (!record || !record->restartWanted) return false;
  switch (record->stopCode) {
    case CXE_STOP_NORMAL:
    case CXE_STOP_CONSOLE:
    case CXE_STOP_HOME_LOST:
    case CXE_STOP_SIGNAL:
      return false;
    default:
      return true;
  }
}

void CxeRestart(int* argc, char** argv, const CxeRestartRecord* record) {
  if (!cxe_restart_allowed(record) || !argc || *argc < 1 || !argv || !argv[0]) return;

  // The previous restart's private file is gone; the new one takes its place.
  const char* old_file = std::getenv(CXE_RESTART_FILE_ENV);
  std::string old_arg = old_file && *old_file ? std::string("@") + old_file : std::string();
  std::vector<std::string> args;
  args.emplace_back(argv[0]);
  for (int i = 1; i < *argc; ++i) {
    if (!argv[i]) continue;
    if (!old_arg.empty() && old_arg == argv[i]) continue;
    // Arguments that carried a secret were masked in place after parsing;
    // the private file comes last, so its value wins over the masked one.
    std::string copy(argv[i]);
    (void)options_mask_secrets(copy.data());  // masked already; this only makes sure
    args.push_back(std::move(copy));
  }
  std::string secret_path;
  if (record->secretOptions[0] != '\0') {
    if (!restart_secret_file(record->secretOptions, &secret_path)) {
      restart_refused("the private start-up file could not be written");
      return;
    }
    args.push_back("@" + secret_path);
  }
  size_t line = 0;
  for (const auto& a : args) line += a.size() + 1;
  if (line > RESTART_LINE_MAX) {
    if (!secret_path.empty()) unlink(secret_path.c_str());
    restart_refused("its arguments are longer than 255 characters");
    return;
  }

  std::vector<char*> vec;
  for (auto& a : args) vec.push_back(a.data());
  vec.push_back(nullptr);
  if (!secret_path.empty()) setenv(CXE_RESTART_FILE_ENV, secret_path.c_str(), 1);
  restart_close_on_exec();
  // The new instance takes the terminal up as it finds it: hand it over in
  // its original input mode, or that one would keep it raw after its end.
  (void)CxeConRestore();  // always 0
  execv("/proc/self/exe", vec.data());
  // Still here: the program could not be started again.
  if (!secret_path.empty()) {
    unlink(secret_path.c_str());
    unsetenv(CXE_RESTART_FILE_ENV);
  }
  restart_refused("the program could not be executed again");
}
