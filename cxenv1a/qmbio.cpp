// The stored-file reader: sequential reads of an attachment file through
// the caller's read-ahead buffer.
#include <cstring>

#include "cxenv1a/diag.h"
#include "qmio_private.h"

namespace {

// QmioSize's answer for a size already seen.
QmRc opened_size(int64_t seen, uint32_t* size_r) {
  if (QmRc f = cxenv_fail("QmioSize")) return f;
  QmRc rc = QM_OK;
  if (seen > 0xFFFFFFFFLL)
    rc = QM_IO_ERROR;  // the callers' sizes are 32 bits: never a wrapped one
  else
    *size_r = static_cast<uint32_t>(seen);
  cxenv_trace("QmioSize", rc);
  return rc;
}

}  // namespace

QmRc _QmBioOpen(const char* path, uint16_t mode, void* buffer, uint32_t buffer_size, uint16_t option,
                const char* password, QmBio* reader) {
  (void)option;    // the host's reader option changes nothing here
  (void)password;  // stored files are plain; the password is never traced
  if (!reader) return QM_NO_MEMORY;
  *reader = QmBio{};
  if (QmRc f = cxenv_fail("_QmBioOpen")) return f;
  // The open's own look at the file gives the size: no second fstat.
  int64_t seen = -1;
  QmRc rc = qmio_open_sized(path, 0x001, &reader->file, 0, &seen);
  if (rc == QM_OK) rc = seen < 0 ? QmioSize(&reader->file, &reader->size) : opened_size(seen, &reader->size);
  if (rc != QM_OK && reader->file.open) (void)QmioClose(&reader->file);  // rc says why
  if (rc == QM_OK && buffer && buffer_size) {
    reader->buf = static_cast<unsigned char*>(buffer);
    reader->buf_size = buffer_size;
  }
  cxenv_trace("_QmBioOpen", rc, "%s mode=%u", path ? path : "(null)", mode);
  return rc;
}

QmRc QmBioRead(QmBio* reader, void* buffer, uint32_t length, uint32_t* got_r) {
  if (got_r) *got_r = 0;
  if (QmRc f = cxenv_fail("QmBioRead")) return f;
  if (!reader || !reader->file.open || (!buffer && length)) return QM_NO_MEMORY;
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  QmRc rc = QM_OK;
  while (done < length) {
    if (reader->at < reader->fill) {
      uint32_t n = std::min(reader->fill - reader->at, length - done);
      std::memcpy(out + done, reader->buf + reader->at, n);
      reader->at += n;
      done += n;
      continue;
    }
    uint32_t got = 0;
    // Large reads and readers without a buffer go straight to the file.
    if (!reader->buf || length - done >= reader->buf_size) {
      rc = QmioRead(&reader->file, -1, length - done, out + done, &got);
      done += got;
      break;
    }
    // A fill stops at the size seen at open, so a file read to its end needs
    // no further read to find the end; one that grew is read on by the next fill.
    uint32_t fill = reader->buf_size;
    const int64_t pos = reader->file.pos;
    if (pos < reader->size && reader->size - pos < fill) fill = static_cast<uint32_t>(reader->size - pos);
    rc = QmioRead(&reader->file, -1, fill, reader->buf, &got);
    reader->fill = got;
    reader->at = 0;
    if (got == 0) break;
    if (rc == QM_EOF) rc = QM_OK;  // only the caller's count decides the short read
    if (rc != QM_OK) break;
  }
  if (rc == QM_OK && done < length) rc = QM_EOF;
  if (got_r) *got_r = done;
  return rc;
}

QmRc QmBioSize(const QmBio* reader, uint32_t* size_r) {
  if (QmRc f = cxenv_fail("QmBioSize")) return f;
  if (!reader || !reader->file.open || !size_r) return QM_NO_MEMORY;
  *size_r = reader->size;
  return QM_OK;
}

QmRc QmBioClose(QmBio* reader) {
  if (QmRc f = cxenv_fail("QmBioClose")) return f;
  if (!reader || !reader->file.open) return QM_NO_MEMORY;
  QmRc rc = QmioClose(&reader->file);
  *reader = QmBio{};
  return rc;
}
