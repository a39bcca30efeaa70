// Transport sessions, the host queues and the life of an open message.
#include "cxenv1a/mt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "mt_private.h"

namespace {

constexpr unsigned MT_PRIORITIES = MtSession::PRIORITIES;
// 65536 is the number of values the four counter digits of a queue name can have, so within one
// second the loop tries each of them once.
constexpr unsigned MT_NAME_TRIES = 65536;   // unique-name attempts before giving up
constexpr size_t MT_TEXT_MAX_UNITS = 4096;  // longest host text taken from a caller

// Seeded from the process id so that processes sharing a queue folder tend to start at different
// names. The multiplier is odd, so ids that differ in their low 16 bits also give different low 16
// bits here, the part queue_name uses.
std::atomic<uint32_t> g_name_counter{static_cast<uint32_t>(getpid()) * 2654435761u};

QmRc errno_code(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return QM_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return QM_ACCESS;
    case ENOSPC:
    case EDQUOT:
      return QM_DISK_FULL;
    case ENAMETOOLONG:
      return QM_BAD_PATH;
    case EEXIST:
      return QM_EXISTS;
    case ENOMEM:
      return QM_NO_MEMORY;
    case EWOULDBLOCK:
      return QM_IN_USE;
    default:
      return QM_IO_ERROR;
  }
}

// Avoids a doubled slash: "/gw/" and "qmcsin" give "/gw/qmcsin", as "/gw" does. An empty dir gives
// a path from the root, "/qmcsin".
std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Writes `bytes` at `path` complete or not at all, by the stand-in's
// create-new primitive (a hidden temporary name that queue walks skip).
// 0x8202 when taken.
QmRc write_new_file(const std::string& path, const QmrecBuf& bytes) {
  if (path.size() >= MT_PATH_MAX) return QM_BAD_PATH;
  return cxenv_file_create_new_mode(path.c_str(), bytes.data(), bytes.size(), 0640);
}

// Makes `name` in the session's input-queue folder of `prio` (dir) by
// create-new, through the folder's kept descriptor. A folder removed since it
// was opened refuses new names (ENOENT): it is opened again by its path, so a
// folder made anew under the name takes the message as the path form would;
// one moved away while the session runs keeps taking them (the queue folders
// are the gateway's own, made by mt_SessionOpen).
QmRc write_queue_file(MtSession& s, unsigned prio, const std::string& dir, const std::string& name,
                      const QmrecBuf& bytes) {
  if (dir.size() + 1 + name.size() >= MT_PATH_MAX) return QM_BAD_PATH;
  QmRc rc = QM_NOT_FOUND;
  // Two rounds at most: the first uses the kept descriptor, the second runs only after
  // QM_NOT_FOUND and opens the folder anew. Any other code, QM_EXISTS included, goes straight back
  // to the caller, which then picks another name.
  for (int attempt = 0; attempt < 2 && rc == QM_NOT_FOUND; ++attempt) {
    // A reference, so the descriptor opened here stays in the session for later sends; ~MtSession
    // closes it.
    int& fd = s.in_fds[prio];
    if (attempt > 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened (gone, or not readable) is left to the path form and its code.
    if (fd < 0) return write_new_file(join(dir, name), bytes);
    rc = cxenv_file_create_new_in(fd, dir.c_str(), name.c_str(), bytes.data(), bytes.size(), 0640);
  }
  return rc;
}

// A queue name in arrival order: 8 hex digits of UTC seconds, 4 of a counter.
std::string queue_name() {
  char name[32];
  std::snprintf(name, sizeof name, "%08x%04x.tm", static_cast<unsigned>(CxClockNowUtc()),
                g_name_counter.fetch_add(1) & 0xFFFF);
  return name;
}

// The leading dot keeps out hidden temporary names, and the length test demands at least one
// character before ".tm". The "bad" folder lies beside the priority folders, so the walk does not
// meet it.
bool is_queue_name(const char* n) {
  size_t len = std::strlen(n);
  return n[0] != '.' && len > 3 && std::strcmp(n + len - 3, ".tm") == 0;
}

// The whole file of `size` bytes (from the caller's fstat under its lock).
QmRc read_fd(int fd, off_t size, QmrecBuf& out) {
  // The size is checked before the buffer is allocated, so an oversized file costs no memory; in a
  // queue its code makes take_next set it aside.
  if (static_cast<uint64_t>(size) > MT_FILE_MAX) return QM_MT_NOT_MSG_FILE;
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Fewer bytes than fstat promised means the file shrank meanwhile; the buffer is cut to what was
  // read and the parser judges the rest.
  out.resize(got);
  return QM_OK;
}

// Gives up the file and its lock but not the structure, which is why mt_FileQueue can use it on a
// message on the stack. Setting fd to -1 makes a second call harmless.
void release(MtMessage* m) {
  if (m->fd >= 0) ::close(m->fd);  // also drops the flock
  m->fd = -1;
}

void destroy(MtMessage* m) {
  release(m);
  std::unique_ptr<MtMessage> owned(m);
}

size_t units_len(const uint16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

// Copies a host text with its terminator; false when longer than the limit.
bool copy_text(const uint16_t* s, std::vector<uint16_t>& out) {
  out.clear();
  if (!s) {
    out.push_back(0);
    return true;
  }
  // One unit more than the limit is scanned, so that 4096 units pass and 4097 are noticed without
  // reading further into the caller's text.
  size_t n = units_len(s, MT_TEXT_MAX_UNITS + 1);
  if (n > MT_TEXT_MAX_UNITS) return false;
  out.assign(s, s + n + 1);
  return true;
}

// An element list: strings back to back, closed by an empty one.
bool copy_list(const uint16_t* s, std::vector<uint16_t>& out) {
  out.clear();
  if (!s) {
    out.push_back(0);
    return true;
  }
  size_t i = 0;
  while (s[i] != 0) {
    while (s[i] != 0) {
      if (++i > MT_TEXT_MAX_UNITS) return false;
    }
    ++i;
  }
  out.assign(s, s + i + 1);
  return true;
}

// Opens, locks, reads and parses in that order, so the content is read only while the lock is
// held. The descriptor and path are stored in m only on success; after a failure the file is
// closed again and m may be partly filled, so the caller must drop it.
QmRc open_message_file(const std::string& path, int flags, MtMessage& m) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  // A file that may be read but not written is opened read-only instead of being refused.
  if (fd < 0 && errno == EACCES && (flags & O_ACCMODE) == O_RDWR) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  // The lock belongs to this open of the file, so it also shuts out a second open in the same
  // process. It does not wait: a held file answers QM_IN_USE at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? QM_IN_USE : QM_IO_ERROR;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode)) {
    // Taken and finished by another holder between our open and our lock.
    ::close(fd);
    return S_ISDIR(st.st_mode) ? QM_MT_NOT_MSG_FILE : QM_NOT_FOUND;
  }
  QmrecBuf bytes;
  QmRc rc = read_fd(fd, st.st_size, bytes);
  if (rc == QM_OK) rc = mt_parse(bytes, m);
  if (rc) {
    ::close(fd);
    return rc;
  }
  m.fd = fd;
  m.path = path;
  return QM_OK;
}

}  // namespace

// ---- sessions

QmRc mt_SessionOpen(const MtSessionParams* params, MtSession** session_r) {
  if (QmRc f = cxenv_fail("mt_SessionOpen")) return f;
  if (!session_r) return QM_NO_MEMORY;
  *session_r = nullptr;
  // The id becomes a folder name under qmcsout, so a slash or a leading dot is refused; "..", for
  // example, would name a folder outside the queue.
  if (!params || !params->gateway_dir || !params->gateway_id || !params->gateway_id[0] ||
      std::strlen(params->gateway_id) > MT_GATEWAY_ID_MAX || std::strchr(params->gateway_id, '/') ||
      params->gateway_id[0] == '.')
    return QM_BAD_PATH;
  auto s = std::make_unique<MtSession>();
  s->gateway_dir = params->gateway_dir;
  std::string out_root = join(s->gateway_dir, "qmcsout");
  struct stat st {};
  // The qmcsout folder must exist already, which tells a real gateway directory from a mistyped
  // one; the folders below it and qmcsin are created on demand.
  if (::stat(out_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return QM_NOT_FOUND;
  std::string id = params->gateway_id;
  // ASCII letters only, independent of the locale, so "GW1" and "gw1" share the folder "gw1".
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  s->out_dir = join(out_root, id);
  s->in_dir = join(s->gateway_dir, "qmcsin");
  if (s->out_dir.size() + 8 >= MT_PATH_MAX) return QM_BAD_PATH;
  for (const std::string& d : {s->out_dir, s->in_dir}) {
    // An existing folder is fine, so a session can be opened again on the same gateway, and a
    // half-made folder tree is completed by the next open.
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return errno_code(errno);
    for (unsigned p = 0; p < MT_PRIORITIES; ++p) {
      std::string pd = join(d, std::to_string(p));
      if (::mkdir(pd.c_str(), 0750) != 0 && errno != EEXIST) return errno_code(errno);
    }
  }
  *session_r = s.release();
  cxenv_trace("mt_SessionOpen", QM_OK, "%s", (*session_r)->out_dir.c_str());
  return QM_OK;
}

MtSession::~MtSession() {
  for (int fd : in_fds)
    if (fd >= 0) ::close(fd);
}

// Messages keep a plain pointer to their session, and mt_MsgSendId follows it, so send or close
// them before the session goes. Null is accepted.
QmRc mt_SessionClose(MtSession* session) {
  std::unique_ptr<MtSession> owned(session);
  return QM_OK;
}

// ---- taking

namespace {

// Takes the next message of a queue directory's priorities 0..last; see mt_MsgGetQVer.
QmRc take_next(MtSession* session, const std::string& queue, unsigned last, MtMsg* msg_r) {
  bool any_dir = false;
  for (unsigned p = 0; p <= last; ++p) {
    std::string pd = join(queue, std::to_string(p));
    DIR* d = ::opendir(pd.c_str());
    if (!d) continue;
    any_dir = true;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (is_queue_name(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir gives no order. The names start with fixed-width hex seconds, so comparing them as
    // text compares their times.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      auto m = std::make_unique<MtMessage>();
      std::string path = join(pd, n);
      QmRc rc = open_message_file(path, O_RDWR, *m);
      if (rc == QM_MT_NOT_MSG_FILE) {
        // Set aside so that it cannot block the queue, and keep it for a look.
        std::string bad = join(queue, "bad");
        (void)::mkdir(bad.c_str(), 0750);  // an existing directory is fine
        // A file kept there before under the same name stays: the next free variant is taken.
        if (cxenv_file_move_aside(path.c_str(), join(bad, n).c_str(), 0, 1000, nullptr) != QM_OK)
          cxenv_trace("mt_MsgGetQVer", rc, "cannot set aside %s", path.c_str());
        continue;
      }
      if (rc) continue;  // held by another taker, or gone meanwhile
      m->origin = MtOrigin::queue;
      m->session = session;
      // The count stops at 0xFFFF; wrapping to 0 would make a message taken very often look new.
      uint16_t count = m->use_count == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(m->use_count + 1);
      unsigned char b[2];
      qmrec_set16(b, count);
      // The new count is written into the file and flushed before the caller sees the message, so
      // a process that dies while handling it still leaves the attempt counted for the next taker.
      if (::pwrite(m->fd, b, 2, 18) != 2 || ::fdatasync(m->fd) != 0) {
        QmRc e = errno_code(errno);
        release(m.get());
        // QM_NOT_FOUND tells the caller that the queue folders are missing, so a failed write must
        // not answer with it.
        return e == QM_NOT_FOUND ? static_cast<QmRc>(QM_IO_ERROR) : e;
      }
      m->use_count = count;
      *msg_r = m.release();
      cxenv_trace("mt_MsgGetQVer", QM_OK, "%s use %u", path.c_str(), count);
      return QM_OK;
    }
  }
  return any_dir ? QM_MT_QUEUE_EMPTY : QM_NOT_FOUND;
}

}  // namespace

QmRc mt_MsgGetQVer(MtSession* session, MtMsg* msg_r, unsigned max_prio, unsigned, unsigned, unsigned, unsigned) {
  if (QmRc f = cxenv_fail("mt_MsgGetQVer")) return f;
  if (!session || !msg_r) return QM_NO_MEMORY;
  *msg_r = nullptr;
  // A max_prio beyond the last folder is cut to it, so a large value simply means all priorities.
  return take_next(session, session->out_dir, std::min(max_prio, MT_PRIORITIES - 1), msg_r);
}

QmRc mt_MsgGetInputQ(MtSession* session, MtMsg* msg_r) {
  if (!session || !msg_r) return QM_NO_MEMORY;
  *msg_r = nullptr;
  return take_next(session, session->in_dir, MT_PRIORITIES - 1, msg_r);
}

// The text belongs to the session and is valid until mt_SessionClose; which is 0 for the outgoing
// queue, anything else for the input queue.
const char* mt_SessionQueueDir(MtSession* session, unsigned which) {
  if (!session) return "";
  return which ? session->in_dir.c_str() : session->out_dir.c_str();
}

// The count includes the present taking: a file stored with 0 reports 1 the first time. Messages
// from other origins have no such count and answer QM_MT_NOT_OPEN.
QmRc mt_MsgUseCountGet(MtMsg msg, uint16_t* count_r) {
  if (!msg || !count_r) return QM_NO_MEMORY;
  if (msg->origin != MtOrigin::queue) return QM_MT_NOT_OPEN;
  *count_r = msg->use_count;
  return QM_OK;
}

// ---- files

QmRc mt_FileOpen(const char* path, MtMsg* msg_r, unsigned, unsigned, unsigned, unsigned) {
  if (QmRc f = cxenv_fail("mt_FileOpen")) return f;
  if (!path || !msg_r) return QM_NO_MEMORY;
  *msg_r = nullptr;
  if (std::strlen(path) >= MT_PATH_MAX) return QM_BAD_PATH;
  auto m = std::make_unique<MtMessage>();
  QmRc rc = open_message_file(path, O_RDWR, *m);
  cxenv_trace("mt_FileOpen", rc, "%s", path);
  if (rc) return rc;
  m->origin = MtOrigin::file_open;
  *msg_r = m.release();
  return QM_OK;
}

// Only reserves a path in memory; the file is written by mt_MsgClose, so a full disk or a bad
// folder shows up there. With unique set, path is a folder and a free name in it is picked.
QmRc mt_FileCreate(const char* path, MtMsg* msg_r, unsigned, unsigned, unsigned unique, unsigned, unsigned) {
  if (QmRc f = cxenv_fail("mt_FileCreate")) return f;
  if (!path || !msg_r) return QM_NO_MEMORY;
  *msg_r = nullptr;
  auto m = std::make_unique<MtMessage>();
  m->origin = MtOrigin::file_create;
  m->flags = 1;
  m->created = static_cast<uint32_t>(CxClockNowUtc());
  if (unique) {
    struct stat st {};
    if (::stat(path, &st) != 0) return errno_code(errno);
    if (!S_ISDIR(st.st_mode)) return QM_NOT_FOUND;
    for (unsigned i = 0; i < MT_NAME_TRIES && m->path.empty(); ++i) {
      std::string p = join(path, queue_name());
      // The name is free now but not held. If someone takes it before the close, write_new_file
      // refuses and the other file is kept.
      if (::access(p.c_str(), F_OK) != 0 && errno == ENOENT) m->path = p;
    }
    if (m->path.empty()) return QM_EXISTS;
  } else {
    m->path = path;
  }
  if (m->path.size() >= MT_PATH_MAX) return QM_BAD_PATH;
  *msg_r = m.release();
  return QM_OK;
}

const char* mt_MsgFilePath(MtMsg msg) { return msg ? msg->path.c_str() : ""; }

// ---- new messages

QmRc mt_MsgCreate(MtSession* session, MtMsg* msg_r, unsigned, unsigned, unsigned, unsigned) {
  if (QmRc f = cxenv_fail("mt_MsgCreate")) return f;
  if (!session || !msg_r) return QM_NO_MEMORY;
  auto m = std::make_unique<MtMessage>();
  m->session = session;
  m->created = static_cast<uint32_t>(CxClockNowUtc());
  *msg_r = m.release();
  return QM_OK;
}

// Once a message is passed in, the handle is cleared and the message freed whatever the outcome,
// so a caller that wants to retry must build it again.
QmRc mt_MsgSendId(MtMsg* msg, unsigned) {
  if (!msg || !*msg) return QM_NO_MEMORY;
  MtMessage* m = *msg;
  *msg = nullptr;
  QmRc rc = cxenv_fail("mt_MsgSendId");
  if (rc == QM_OK && !m->session) rc = QM_MT_NOT_OPEN;
  QmrecBuf bytes;
  if (rc == QM_OK) rc = mt_serialise(*m, 0, bytes);
  std::string where;
  if (rc == QM_OK) {
    // The low three bits of the attribute byte choose folder 0 to 7: 0x0D gives 5. A message
    // without attributes goes to 4.
    unsigned prio = m->has_attr ? (m->attr.b & 7u) : 4u;
    std::string dir = join(m->session->in_dir, std::to_string(prio));
    rc = QM_EXISTS;
    // A taken name is the one failure worth another try; each round draws a new counter value.
    for (unsigned i = 0; i < MT_NAME_TRIES && rc == QM_EXISTS; ++i) {
      const std::string name = queue_name();
      where = join(dir, name);
      rc = write_queue_file(*m->session, prio, dir, name, bytes);
    }
  }
  cxenv_trace("mt_MsgSendId", rc, "%s", where.c_str());
  destroy(m);
  return rc;
}

// The file is opened once to prove that it is a message and to learn its priority, then moved into
// the input queue unchanged. Something that does not parse is refused and stays where it is.
QmRc mt_FileQueue(MtSession* session, const char* path) {
  if (!session || !path) return QM_NO_MEMORY;
  QmRc rc = cxenv_fail("mt_FileQueue");
  unsigned prio = 4;
  if (rc == QM_OK) {
    MtMessage m;
    rc = open_message_file(path, O_RDONLY, m);
    if (rc == QM_OK && m.has_attr) prio = m.attr.b & 7u;
    release(&m);
  }
  std::string where;
  if (rc == QM_OK) {
    const std::string dir = join(session->in_dir, std::to_string(prio));
    rc = QM_EXISTS;
    for (unsigned i = 0; i < MT_NAME_TRIES && rc == QM_EXISTS; ++i) {
      where = join(dir, queue_name());
      rc = cxenv_file_move_aside(path, where.c_str(), 0, 0, nullptr);
    }
  }
  cxenv_trace("mt_FileQueue", rc, "%s -> %s", path, where.c_str());
  return rc;
}

// ---- closing

QmRc mt_MsgClose(MtMsg msg) {
  if (!msg) return QM_NO_MEMORY;
  // An injected failure releases the message and writes or removes nothing.
  QmRc rc = cxenv_fail("mt_MsgClose");
  // A failure set by cxenv_fail is sent to the branch that does nothing, so the message's file is
  // neither removed nor written but the message is still freed below.
  switch (rc ? MtOrigin::created : msg->origin) {
    case MtOrigin::queue:
      // Done: the message leaves the queue while we still hold its lock.
      if (::unlink(msg->path.c_str()) != 0) rc = errno_code(errno);
      break;
    case MtOrigin::file_create: {
      QmrecBuf bytes;
      rc = mt_serialise(*msg, 0, bytes);
      if (rc == QM_OK) rc = write_new_file(msg->path, bytes);
      break;
    }
    case MtOrigin::file_open:
    case MtOrigin::created:
      break;
    default:
      assert(false && "message origin out of range");
      break;
  }
  cxenv_trace("mt_MsgClose", rc, "%s", msg->path.c_str());
  destroy(msg);
  return rc;
}

// With del 0 a queue message stays in its folder and can be taken again, with its use count one
// higher. The unlink needs an open descriptor, so a path merely planned by mt_FileCreate is not
// removed.
QmRc mt_MsgCloseDelete(MtMsg* msg, unsigned del, unsigned) {
  if (!msg || !*msg) return QM_NO_MEMORY;
  MtMessage* m = *msg;
  *msg = nullptr;
  QmRc rc = QM_OK;
  if (del && !m->path.empty() && m->fd >= 0 && ::unlink(m->path.c_str()) != 0) rc = errno_code(errno);
  cxenv_trace("mt_MsgCloseDelete", rc, "%s del %u", m->path.c_str(), del);
  destroy(m);
  return rc;
}

QmRc mt_MsgToFileMsgClose(MtMsg* msg, const char* path, unsigned, unsigned close) {
  if (!msg || !*msg || !path) return QM_NO_MEMORY;
  MtMessage* m = *msg;
  QmRc rc = cxenv_fail("mt_MsgToFileMsgClose");
  QmrecBuf bytes;
  if (rc == QM_OK) rc = mt_serialise(*m, 0, bytes);
  if (rc == QM_OK) rc = write_new_file(path, bytes);
  cxenv_trace("mt_MsgToFileMsgClose", rc, "%s close %u", path, close);
  // Without close the caller keeps the handle and the queue file stays, even after a good copy.
  // With it the handle is gone in every case, so on failure only the queued file remains to work
  // from.
  if (!close) return rc;
  *msg = nullptr;
  // Only a written copy lets the queue file go; on failure it stays queued.
  if (rc == QM_OK && m->origin == MtOrigin::queue && ::unlink(m->path.c_str()) != 0) rc = errno_code(errno);
  destroy(m);
  return rc;
}

// ---- fields

QmRc mt_MsgGetDestInfo(MtMsg msg, MtDestInfo* dest_r) {
  if (!msg || !dest_r) return QM_NO_MEMORY;
  *dest_r = {};
  if (!msg->has_dest) return QM_MT_NO_MORE;
  void* block = _QmmmAlloc(msg->dest_name.size() * 2);
  if (!block) return QM_NO_MEMORY;
  std::memcpy(block, msg->dest_name.data(), msg->dest_name.size() * 2);
  dest_r->block = block;
  dest_r->name_kind = msg->dest_kind;
  dest_r->name = static_cast<const uint16_t*>(block);
  dest_r->type = msg->dest_type;
  return QM_OK;
}

QmRc mt_MsgSetDestInfo(MtMsg msg, const MtDestInfo* dest) {
  if (!msg || !dest) return QM_NO_MEMORY;
  if (!copy_text(dest->name, msg->dest_name)) return QM_BAD_PATH;
  msg->dest_kind = dest->name_kind;
  msg->dest_type = dest->type;
  msg->has_dest = true;
  return QM_OK;
}

// All selected texts are packed into one block, so a single free releases them. With text "AB" (3
// units with its zero) and msg_id "X" (2), 6 units are allocated, text starts at 0 and msg_id at
// 3. Texts whose flag is not set stay null.
QmRc mt_MsgGetOriginInfo(MtMsg msg, MtOriginInfo* origin_r) {
  if (!msg || !origin_r) return QM_NO_MEMORY;
  *origin_r = {};
  if (!msg->has_origin) return QM_MT_NO_MORE;
  const std::pair<uint32_t, const std::vector<uint16_t>*> texts[] = {{MT_ORIGIN_TEXT, &msg->o_text},
                                                                     {MT_ORIGIN_ROUTE, &msg->o_route},
                                                                     {MT_ORIGIN_PO, &msg->o_po},
                                                                     {MT_ORIGIN_DOMAIN, &msg->o_domain},
                                                                     {MT_ORIGIN_MSGID, &msg->o_msgid}};
  // The extra unit keeps the size above zero when no text flag is set.
  size_t units = 1;
  for (const auto& [bit, t] : texts)
    if (msg->origin_flags & bit) units += t->size();
  auto* block = static_cast<uint16_t*>(_QmmmAllocLocked(units * 2));
  if (!block) return QM_NO_MEMORY;
  // The slots follow the order of texts, and the assignments below rely on it; a new entry must be
  // added in both places.
  const uint16_t* at[5] = {};
  size_t pos = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (!(msg->origin_flags & texts[i].first)) continue;
    at[i] = block + pos;
    std::memcpy(block + pos, texts[i].second->data(), texts[i].second->size() * 2);
    pos += texts[i].second->size();
  }
  origin_r->block = block;
  origin_r->flags = msg->origin_flags;
  origin_r->text = at[0];
  origin_r->route = at[1];
  origin_r->po = at[2];
  origin_r->domain = at[3];
  origin_r->msg_id = at[4];
  origin_r->number109 = msg->o_n109;
  origin_r->number106 = msg->o_n106;
  origin_r->word72 = msg->o_w72;
  return QM_OK;
}

QmRc mt_MsgSetOriginInfo(MtMsg msg, const MtOriginInfo* o) {
  if (!msg || !o) return QM_NO_MEMORY;
  // The texts are gathered in a scratch message first, so one that is too long leaves msg as it
  // was. After success a text whose flag is missing is empty, not carried over from before.
  MtMessage next = {};
  uint32_t f = o->flags;
  if (((f & MT_ORIGIN_TEXT) && !copy_text(o->text, next.o_text)) ||
      ((f & MT_ORIGIN_ROUTE) && !copy_list(o->route, next.o_route)) ||
      ((f & MT_ORIGIN_PO) && !copy_text(o->po, next.o_po)) ||
      ((f & MT_ORIGIN_DOMAIN) && !copy_text(o->domain, next.o_domain)) ||
      ((f & MT_ORIGIN_MSGID) && !copy_text(o->msg_id, next.o_msgid)))
    return QM_BAD_PATH;
  msg->o_text = std::move(next.o_text);
  msg->o_route = std::move(next.o_route);
  msg->o_po = std::move(next.o_po);
  msg->o_domain = std::move(next.o_domain);
  msg->o_msgid = std::move(next.o_msgid);
  msg->origin_flags = f;
  msg->o_n109 = o->number109;
  msg->o_n106 = o->number106;
  msg->o_w72 = o->word72;
  msg->has_origin = true;
  return QM_OK;
}

QmRc mt_MsgGetAttributes(MtMsg msg, MtAttributes* attr_r) {
  if (!msg || !attr_r) return QM_NO_MEMORY;
  *attr_r = {};
  if (!msg->has_attr) return QM_MT_NO_MORE;
  *attr_r = msg->attr;
  return QM_OK;
}

QmRc mt_MsgSetAttributes(MtMsg msg, const MtAttributes* attr) {
  if (!msg || !attr) return QM_NO_MEMORY;
  msg->attr = *attr;
  msg->has_attr = true;
  return QM_OK;
}

// No length is handed out; the block carries its own size, which _QmmmSize reports.
QmRc mt_MsgGetExtFields(MtMsg msg, void** block_r) {
  if (!msg || !block_r) return QM_NO_MEMORY;
  *block_r = nullptr;
  if (!msg->has_ext) return QM_MT_NO_MORE;
  void* b = _QmmmAlloc(msg->ext.size());
  if (!b) return QM_NO_MEMORY;
  if (!msg->ext.empty()) std::memcpy(b, msg->ext.data(), msg->ext.size());
  *block_r = b;
  return QM_OK;
}

QmRc mt_MsgSetExtFields(MtMsg msg, const void* bytes, size_t length) {
  if (!msg || (!bytes && length)) return QM_NO_MEMORY;
  if (length > MT_FILE_MAX / 2) return QM_BAD_PATH;
  const auto* p = static_cast<const unsigned char*>(bytes);
  msg->ext.assign(p, p + length);
  // Set even for length 0, so a present but empty block differs from none, for which the getter
  // answers QM_MT_NO_MORE.
  msg->has_ext = true;
  return QM_OK;
}

QmRc mt_MsgGetStatusXTD(MtMsg msg, uint16_t* word_r, unsigned, unsigned, unsigned) {
  if (!msg || !word_r) return QM_NO_MEMORY;
  *word_r = msg->status_xtd;
  return QM_OK;
}

QmRc mt_MsgSetStatusXTD(MtMsg msg, uint16_t word, unsigned, unsigned, unsigned) {
  if (!msg) return QM_NO_MEMORY;
  msg->status_xtd = word;
  return QM_OK;
}

QmRc mt_MsgGetLifeCount(MtMsg msg, uint16_t* count_r) {
  if (!msg || !count_r) return QM_NO_MEMORY;
  if (msg->life == MT_LIFE_NONE) return QM_MT_NO_MORE;
  *count_r = msg->life;
  return QM_OK;
}

// Storing MT_LIFE_NONE removes the count, since the getter takes that value as absent.
QmRc mt_MsgSetLifeCount(MtMsg msg, uint16_t count) {
  if (!msg) return QM_NO_MEMORY;
  msg->life = count;
  return QM_OK;
}

// ---- recipients

QmRc mt_MsgGetRecipientQMF(MtMsg msg, QmfField** recipient_r) {
  if (!msg || !recipient_r) return QM_NO_MEMORY;
  *recipient_r = nullptr;
  if (msg->recip_next >= msg->recipients.size()) return QM_MT_NO_MORE;
  QmRc rc = qmrec_read(msg->recipients[msg->recip_next], nullptr, 0, QM_MT_NOT_MSG_FILE, recipient_r);
  // The position moves only after a good read, so a record that fails to decode is met again by
  // the next call instead of being skipped silently.
  if (rc == QM_OK) ++msg->recip_next;
  return rc;
}

QmRc mt_MsgAddRecipientQMF(MtMsg msg, const QmfField* recipient) {
  if (QmRc f = cxenv_fail("mt_MsgAddRecipientQMF")) return f;
  if (!msg || !recipient) return QM_NO_MEMORY;
  QmrecBuf b;
  // The recipient is encoded at once, so the caller keeps its own field and later changes to it do
  // not reach the message.
  QmRc rc = qmrec_write(recipient, nullptr, 0, b);
  if (rc) return rc;
  msg->recipients.push_back(std::move(b));
  return QM_OK;
}

void mt_FreeRecipientQMF(QmfField* recipient) { QmfFreeField(recipient); }

QmRc mt_MsgRewindRecipients(MtMsg msg) {
  if (!msg) return QM_NO_MEMORY;
  msg->recip_next = 0;
  return QM_OK;
}

// ---- body packets

QmRc mt_MsgRewindBody(MtMsg msg) {
  if (!msg) return QM_NO_MEMORY;
  msg->body_next = 0;
  return QM_OK;
}

QmRc mt_MsgGetBodyPkt(MtMsg msg, void* buffer, size_t limit, uint16_t* length_r, uint16_t* kind_r) {
  if (!msg || !buffer || !length_r || !kind_r) return QM_NO_MEMORY;
  if (msg->body_next >= msg->body.size()) return QM_MT_NO_MORE;
  const MtBodyPkt& p = msg->body[msg->body_next];
  // The packet is not consumed, so the caller can come back with a larger buffer and get the same
  // one.
  if (p.bytes.size() > limit) return QM_NO_MEMORY;
  if (!p.bytes.empty()) std::memcpy(buffer, p.bytes.data(), p.bytes.size());
  *length_r = static_cast<uint16_t>(p.bytes.size());
  *kind_r = p.kind;
  ++msg->body_next;
  return QM_OK;
}

QmRc mt_MsgAddBodyPkt(MtMsg msg, const void* bytes, size_t length, uint16_t kind) {
  if (QmRc f = cxenv_fail("mt_MsgAddBodyPkt")) return f;
  if (!msg || (!bytes && length)) return QM_NO_MEMORY;
  if (length > MT_BODY_PKT_MAX) return QM_BAD_PATH;
  const auto* p = static_cast<const unsigned char*>(bytes);
  msg->body.push_back({kind, std::vector<unsigned char>(p, p + length)});
  return QM_OK;
}

QmRc mt_MsgDropBodyPkts(MtMsg msg, uint16_t kind) {
  if (!msg) return QM_NO_MEMORY;
  std::erase_if(msg->body, [kind](const MtBodyPkt& p) { return p.kind == kind; });
  // Erasing shifts the packets that follow, so the old position could skip some; reading starts
  // over, even when no packet had this kind.
  msg->body_next = 0;
  return QM_OK;
}
