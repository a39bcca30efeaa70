// Files of the host: reading, the atomic rewrite of the directory, hashes.
#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmio.h"
#include "cxhost.h"

// Reads and writes the host's files, recognises a host directory and hashes passwords. Writers
// turn a QmRc other than QM_OK into a message with the path in front, left in why for the caller
// to report; the hash function signals failure with an empty string instead.
std::string cxhost_dir_file(const CxhostCtx& ctx) { return ctx.host_dir + "/cxdir.txt"; }

bool cxhost_read_text(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  close(fd);
  // The loop ends with 0 at end of file and -1 on a read error; after an error, text may hold a
  // part of the file.
  return n == 0;
}

// Both writes go through the stand-in's two file primitives.
bool cxhost_replace_file(const std::string& path, const std::string& text, uint32_t perm, std::string* why) {
  QmRc rc = cxenv_file_replace_mode(path.c_str(), text.data(), text.size(), perm);
  if (rc != QM_OK) *why = cxhost_code_words(path, rc);
  return rc == QM_OK;
}

bool cxhost_create_new(const std::string& path, const std::string& text, std::string* why, uint32_t perm) {
  QmRc rc = cxenv_file_create_new_mode(path.c_str(), text.data(), text.size(), perm);
  if (rc != QM_OK) *why = cxhost_code_words(path, rc);
  return rc == QM_OK;
}

std::string cxhost_rc_words(QmRc rc) {
  char code[16];
  // At least four hex digits: a code of 5 is shown as (0x0005).
  std::snprintf(code, sizeof code, " (0x%04X)", static_cast<unsigned>(rc));
  return cxenv_code_text(rc) + std::string(code);
}

std::string cxhost_code_words(const std::string& path, QmRc rc) { return path + ": " + cxhost_rc_words(rc); }

bool cxhost_is_host(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // stat follows symbolic links, so a link to a regular file counts too.
  return stat((dir + "/cxdir.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string cxhost_hash_password(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The prefix selects SHA-512 crypt; with a null pointer the library draws the random salt bytes
  // itself, so equal passwords get different hashes.
  if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt)) return {};
  struct crypt_data cd {};
  const char* h = crypt_r(password.c_str(), salt, &cd);
  // crypt_r can report failure by a string starting with an asterisk instead of null.
  if (!h || h[0] != '$') return {};
  return h;
}
