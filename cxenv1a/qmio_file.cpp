// Open files of the file layer: the mode-word table, positioned reads and
// writes, and copies between files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cxenv1a/diag.h"
#include "qmio_private.h"

namespace {

// What a mode word means. Only the words the gateway uses are listed: the
// host's bits are not documented, and 0x22 (0x02 set) must stay read-only.
struct ModeRow {
  uint16_t word;
  int oflags;
  bool lock;     // with flag 1: the "in use" lock
  bool replace;  // written to a temporary file, committed over the name at close
};

constexpr ModeRow MODE_TABLE[] = {
    {0x001, O_RDONLY, false, false},  // start-up files, strings, copy sources
    {0x021, O_RDONLY, false, false},
    {0x022, O_RDONLY, false, false},
    {0x102, O_RDONLY, false, false},
    {0x202, O_RDONLY, false, false},  // size probes
    {0x421, O_RDONLY, false, false},  // peer stat files
    // A lock on a take would turn a busy hold file into "host link down".
    {0x002, O_RDWR, false, false},
    {0x122, O_RDWR, false, false},
    {0x206, O_RDWR | O_CREAT, true, false},  // instance lock, stat, accounting
    {0x22E, O_RDWR | O_CREAT | O_TRUNC, false, false},
    {0x026, O_RDWR | O_CREAT | O_TRUNC, false, false},
    {0x13C, O_WRONLY | O_CREAT | O_EXCL, false, false},  // command, send, receive files
    {0x13E, O_RDWR | O_CREAT | O_EXCL, false, false},
    {0x20E, O_RDWR | O_CREAT | O_EXCL, false, false},  // unique-name creates
    {0x10E, O_RDWR | O_CREAT | O_EXCL, false, false},
    {0x00E, O_RDWR | O_CREAT | O_EXCL, false, false},
    {0x028, O_WRONLY | O_TRUNC, false, false},         // copy target that must exist
    {0x40E, O_RDWR | O_CREAT | O_TRUNC, false, true},  // restore over a store
};

// Release builds meet a word outside the table with the bits as far as
// they are known: 0x01 read, 0x02 read/write, neither = write; 0x04 create,
// 0x08 truncate, 0x10 fail when it exists.
[[maybe_unused]] ModeRow decode_bits(uint16_t word) {
  int acc = (word & 0x01) ? O_RDONLY : (word & 0x02) ? O_RDWR : O_WRONLY;
  int f = acc;
  if (word & 0x04) f |= O_CREAT;
  if ((word & 0x08) && acc != O_RDONLY) f |= O_TRUNC;
  if ((word & 0x10) && (word & 0x04)) f |= O_EXCL;
  return {word, f, false, false};
}

QmRc find_mode(uint16_t word, ModeRow* row_r) {
  for (const ModeRow& r : MODE_TABLE) {
    if (r.word == word) {
      *row_r = r;
      return QM_OK;
    }
  }
#ifdef CXENV_TEST_BUILD
  return QM_MODE_UNSUPPORTED;
#else
  *row_r = decode_bits(word);
  return QM_OK;
#endif
}

bool usable(const QmioFile* f) { return f && f->open && f->fd >= 0; }

QmRc open_path(const char* path, uint16_t mode, QmioFile* file, int flag, bool force_new,
               int64_t* size_r = nullptr) {
  if (!file) return QM_NO_MEMORY;
  *file = QmioFile{};
  // A forced create is always a new read/write file, whatever the word says.
  ModeRow row{mode, O_RDWR | O_CREAT | O_EXCL, false, false};
  if (!force_new)
    if (QmRc rc = find_mode(mode, &row)) return rc;
  if (row.replace) return cxenv_file_replace_open(path, file);
  std::string os;
  if (QmRc rc = qmio_os_path(path, &os)) return rc;
  if (QmRc rc = qmio_open_fd(os, row.oflags, file, size_r)) return rc;
  file->mode = mode;
  if (row.lock && flag == 1 && flock(file->fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(file->fd);
    *file = QmioFile{};
    if (err == EWOULDBLOCK) return QM_IN_USE;
    return qmio_errno_code(err);
  }
  return QM_OK;
}

// Start offset of a write or seek; -1 when it would fall before the file.
QmRc resolve(QmioFile* file, int origin, int64_t offset, int64_t* at_r) {
  int64_t base = 0;
  switch (origin) {
    case QMIO_FROM_START:
      base = 0;
      break;
    case QMIO_FROM_CURRENT:
      base = file->pos;
      break;
    case QMIO_FROM_END: {
      struct stat st;
      if (fstat(file->fd, &st) != 0) return qmio_errno_code(errno);
      base = st.st_size;
      break;
    }
    default:
      return QM_IO_ERROR;
  }
  if (base + offset < 0) return QM_IO_ERROR;
  *at_r = base + offset;
  return QM_OK;
}

QmRc pread_all(int fd, int64_t at, unsigned char* buf, uint32_t count, uint32_t* got_r) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, buf + done, count - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *got_r = done;
      return qmio_errno_code(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got_r = done;
  return done < count ? QM_EOF : QM_OK;
}

// A write the kernel cut short is tried again from where it stopped; a
// second attempt that writes nothing means the disk or a limit is full.
QmRc pwrite_all(int fd, int64_t at, const unsigned char* buf, uint32_t count, uint32_t* done_r) {
  uint32_t done = 0;
  int stalls = 0;
  QmRc rc = QM_OK;
  while (done < count) {
    ssize_t n = pwrite(fd, buf + done, count - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = qmio_errno_code(errno);
      break;
    }
    if (n == 0 && ++stalls > 1) {
      rc = QM_DISK_FULL;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  *done_r = done;
  return rc;
}

}  // namespace

QmRc qmio_open_fd(const std::string& os, int oflags, QmioFile* file, int64_t* size_r) {
  if (size_r) *size_r = -1;
  int fd;
  do {
    fd = ::open(os.c_str(), oflags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // A directory is no file: a write open refuses it itself (EISDIR), only a
  // read-only open needs the look.
  if (fd < 0) return qmio_errno_code(errno);
  struct stat st;
  if ((oflags & O_ACCMODE) == O_RDONLY && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    return QM_ACCESS;
  }
  if ((oflags & O_ACCMODE) == O_RDONLY && size_r) *size_r = st.st_size;
  *file = QmioFile{};
  file->open = true;
  file->fd = fd;
  int acc = oflags & O_ACCMODE;
  file->can_read = acc != O_WRONLY;
  file->can_write = acc != O_RDONLY;
  return QM_OK;
}

QmRc qmio_open_sized(const char* path, uint16_t mode, QmioFile* file, int flag, int64_t* size_r) {
  if (size_r) *size_r = -1;
  if (QmRc f = cxenv_fail("QmioOpen")) return f;
  QmRc rc = open_path(path, mode, file, flag, false, size_r);
  cxenv_trace("QmioOpen", rc, "%s mode=0x%X flag=%d", path ? path : "(null)", mode, flag);
  return rc;
}

QmRc _QmioOpen(const char* path, uint16_t mode, QmioFile* file, int flag) {
  return qmio_open_sized(path, mode, file, flag, nullptr);
}

QmRc QmioOpen(const char* path, uint16_t mode, QmioFile* file, int flag) {
  return _QmioOpen(path, mode, file, flag);
}

QmRc _QmioCreate(const char* path, uint16_t mode, QmioFile* file, int flag) {
  (void)flag;  // a new file has nobody to share with
  if (QmRc f = cxenv_fail("_QmioCreate")) return f;
  QmRc rc = open_path(path, mode, file, 0, true);
  cxenv_trace("_QmioCreate", rc, "%s", path ? path : "(null)");
  return rc;
}

QmRc QmioClose(QmioFile* file) {
  if (QmRc f = cxenv_fail("QmioClose")) return f;
  if (!usable(file)) return QM_NO_MEMORY;
  QmRc rc;
  if (file->temp[0] && file->target[0]) {
    char target[QMIO_PATH_MAX];
    std::memcpy(target, file->target, sizeof target);
    rc = cxenv_file_commit_replace(file, target);
  } else if (file->temp[0]) {
    rc = cxenv_file_abandon(file);
  } else {
    rc = qmio_sys(close(file->fd));
    *file = QmioFile{};
  }
  cxenv_trace("QmioClose", rc);
  return rc;
}

QmRc QmioRead(QmioFile* file, int64_t offset, uint32_t count, void* buffer, uint32_t* got_r) {
  uint32_t got = 0;
  if (got_r) *got_r = 0;
  if (QmRc f = cxenv_fail("QmioRead")) return f;
  if (!usable(file) || (!buffer && count)) return QM_NO_MEMORY;
  if (!file->can_read) return QM_ACCESS;
  if (offset < -1) return QM_IO_ERROR;
  int64_t at = offset == -1 ? file->pos : offset;
  QmRc rc = pread_all(file->fd, at, static_cast<unsigned char*>(buffer), count, &got);
  file->pos = at + got;
  if (got_r) *got_r = got;
  cxenv_trace("QmioRead", rc, "at=%lld count=%u got=%u", static_cast<long long>(at), count, got);
  return rc;
}

QmRc QmioWrite(QmioFile* file, int origin, int64_t offset, uint32_t count, const void* buffer,
               uint32_t* written_r) {
  uint32_t done = 0;
  if (written_r) *written_r = 0;
  if (QmRc f = cxenv_fail("QmioWrite")) return f;
  if (!usable(file) || (!buffer && count)) return QM_NO_MEMORY;
  if (!file->can_write) return QM_ACCESS;
  int64_t at = 0;
  if (QmRc rc = resolve(file, origin, offset, &at)) return rc;
  QmRc rc = pwrite_all(file->fd, at, static_cast<const unsigned char*>(buffer), count, &done);
  file->pos = at + done;
  if (written_r) *written_r = done;
  cxenv_trace("QmioWrite", rc, "at=%lld count=%u written=%u", static_cast<long long>(at), count, done);
  return rc;
}

QmRc QmioSeek(QmioFile* file, int64_t offset, int origin) {
  if (QmRc f = cxenv_fail("QmioSeek")) return f;
  if (!usable(file)) return QM_NO_MEMORY;
  int64_t at = 0;
  QmRc rc = resolve(file, origin, offset, &at);
  if (rc == QM_OK) file->pos = at;
  cxenv_trace("QmioSeek", rc, "to=%lld", static_cast<long long>(at));
  return rc;
}

QmRc QmioSize(QmioFile* file, uint32_t* size_r) {
  if (QmRc f = cxenv_fail("QmioSize")) return f;
  if (!usable(file) || !size_r) return QM_NO_MEMORY;
  struct stat st;
  QmRc rc = QM_OK;
  if (fstat(file->fd, &st) != 0)
    rc = qmio_errno_code(errno);
  else if (st.st_size > 0xFFFFFFFFLL)
    rc = QM_IO_ERROR;  // the callers' sizes are 32 bits: never a wrapped one
  else
    *size_r = static_cast<uint32_t>(st.st_size);
  cxenv_trace("QmioSize", rc);
  return rc;
}

QmRc QmioFlush(QmioFile* file) {
  if (QmRc f = cxenv_fail("QmioFlush")) return f;
  if (!usable(file)) return QM_NO_MEMORY;
  QmRc rc = qmio_sys(fdatasync(file->fd));
  cxenv_trace("QmioFlush", rc);
  return rc;
}

QmRc QmioSyncFs(QmioFile* file) {
  if (QmRc f = cxenv_fail("QmioSyncFs")) return f;
  if (!usable(file)) return QM_NO_MEMORY;
  QmRc rc = qmio_sys(syncfs(file->fd));
  cxenv_trace("QmioSyncFs", rc);
  return rc;
}

QmRc QmioTruncate(QmioFile* file, int64_t size) {
  if (QmRc f = cxenv_fail("QmioTruncate")) return f;
  if (!usable(file)) return QM_NO_MEMORY;
  if (!file->can_write) return QM_ACCESS;
  if (size < 0) return QM_IO_ERROR;
  QmRc rc = qmio_sys(ftruncate(file->fd, size));
  cxenv_trace("QmioTruncate", rc, "size=%lld", static_cast<long long>(size));
  return rc;
}

QmRc QmioCopyPartial(QmioFile* src, int64_t src_offset, uint32_t count, QmioFile* dst, int64_t dst_offset) {
  if (QmRc f = cxenv_fail("QmioCopyPartial")) return f;
  if (!usable(src) || !usable(dst)) return QM_NO_MEMORY;
  if (!src->can_read || !dst->can_write) return QM_ACCESS;
  if (src_offset < -1 || dst_offset < -1) return QM_IO_ERROR;
  int64_t from = src_offset == -1 ? src->pos : src_offset;
  int64_t to = dst_offset == -1 ? dst->pos : dst_offset;
  unsigned char buf[65536];
  uint32_t left = count;
  QmRc rc = QM_OK;
  while (left > 0 && rc == QM_OK) {
    uint32_t want = left < sizeof buf ? left : static_cast<uint32_t>(sizeof buf);
    uint32_t got = 0, put = 0;
    rc = pread_all(src->fd, from, buf, want, &got);
    if (rc != QM_OK && rc != QM_EOF) break;
    QmRc wrc = pwrite_all(dst->fd, to, buf, got, &put);
    from += put;
    to += put;
    left -= put;
    if (wrc) rc = wrc;
  }
  src->pos = from;
  dst->pos = to;
  cxenv_trace("QmioCopyPartial", rc, "count=%u copied=%u", count, count - left);
  return rc;
}

QmRc QmioCopy(const char* src_path, uint16_t src_mode, const char* dst_path, uint16_t dst_mode) {
  if (QmRc f = cxenv_fail("QmioCopy")) return f;
  QmioFile src{}, dst{};
  QmRc rc = _QmioOpen(src_path, src_mode, &src, 0);
  if (rc == QM_OK) {
    rc = _QmioOpen(dst_path, dst_mode, &dst, 0);
    if (rc != QM_OK) (void)QmioClose(&src);  // the open's code is the answer
  }
  if (rc == QM_OK) {
    struct stat st;
    rc = qmio_sys(fstat(src.fd, &st));
    int64_t left = rc == QM_OK ? st.st_size : 0;
    while (rc == QM_OK && left > 0) {
      uint32_t piece = left > 0x40000000 ? 0x40000000u : static_cast<uint32_t>(left);
      rc = QmioCopyPartial(&src, -1, piece, &dst, -1);
      left -= piece;
    }
    // Over a longer target, the old tail would survive the copy.
    if (rc == QM_OK) rc = QmioTruncate(&dst, dst.pos);
    if (rc == QM_OK) rc = QmioFlush(&dst);
    if (rc != QM_OK && dst.temp[0]) {
      (void)cxenv_file_abandon(&dst);  // a failed restore must leave the old target whole
    } else {
      QmRc crc = QmioClose(&dst);
      if (rc == QM_OK) rc = crc;
    }
    (void)QmioClose(&src);  // read-only: nothing left to lose
  }
  cxenv_trace("QmioCopy", rc, "%s -> %s", src_path ? src_path : "(null)", dst_path ? dst_path : "(null)");
  return rc;
}
