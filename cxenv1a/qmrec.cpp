/*
 * Turns a field list into a flat byte string and back. qmrec_write appends fields depth first and
 * patches counts and lengths in once they are known; read_fields walks the same layout through
 * QmrecReader, which refuses to pass the end of its bytes. Values the format cannot express itself
 * go through the caller's hooks and are framed like other payloads. qmrec_copy chains both
 * directions to get a deep copy.
 */
#include "qmrec_private.h"

#include <cstring>

#include "cxenv1a/qmmem.h"

void qmrec_put8(QmrecBuf& b, uint8_t v) { b.push_back(v); }
void qmrec_put16(QmrecBuf& b, uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void qmrec_put32(QmrecBuf& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void qmrec_put_bytes(QmrecBuf& b, const void* p, size_t n) {
  if (n == 0) return;
  const auto* c = static_cast<const unsigned char*>(p);
  b.insert(b.end(), c, c + n);
}
void qmrec_set16(unsigned char* at, uint16_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}
void qmrec_set32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t qmrec_get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
uint32_t qmrec_get32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// A failure is sticky: once ok is false, later reads fail too, even if they would fit. Comparing n
// with left() avoids a sum that could overflow. With 10 bytes and pos 8, take(4) finds 2 left,
// returns null and leaves pos at 8.
const unsigned char* QmrecReader::take(size_t n) {
  if (!ok || n > left()) {
    ok = false;
    return nullptr;
  }
  const unsigned char* p = in.data() + pos;
  pos += n;
  return p;
}
bool QmrecReader::u8(uint8_t* v) {
  const unsigned char* p = take(1);
  if (p) *v = p[0];
  return p != nullptr;
}
bool QmrecReader::u16(uint16_t* v) {
  const unsigned char* p = take(2);
  if (p) *v = qmrec_get16(p);
  return p != nullptr;
}
bool QmrecReader::u32(uint32_t* v) {
  const unsigned char* p = take(4);
  if (p) *v = qmrec_get32(p);
  return p != nullptr;
}

// On an error the bytes appended so far stay in out, so the caller must discard them.
QmRc qmrec_write(const QmfField* rec, const QmrecHooks* hooks, unsigned depth, QmrecBuf& out) {
  if (depth > QMREC_MAX_DEPTH) return QM_IO_ERROR;
  size_t count_at = out.size();
  // Holds the place of the count, which is known only after the loop because dropped and skipped
  // fields are not counted.
  qmrec_put32(out, 0);
  uint32_t count = 0;
  for (const QmfField* f = rec; f && f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    // Kept as an index, not a pointer, because appending may move the vector's storage.
    size_t head_at = out.size();
    qmrec_put16(out, f->id);
    qmrec_put16(out, f->length);
    qmrec_put8(out, f->type);
    qmrec_put8(out, f->flags);
    qmrec_put8(out, 0);
    qmrec_put32(out, 0);
    size_t body_at = out.size();
    uint8_t form = QMREC_FORM_BYTES;
    uint32_t plen = 0;
    switch (f->vkind) {
      case QMF_NUM:
        form = QMREC_FORM_NUM;
        qmrec_put32(out, f->value.u);
        plen = 4;
        break;
      case QMF_REF:
        // A hook that answers false must leave out untouched, since the value is then written as
        // plain bytes and extra ones would shift all that follows.
        if (hooks && hooks->write_ref && hooks->write_ref(hooks->ctx, *f, out)) {
          form = QMREC_FORM_REF;
          plen = static_cast<uint32_t>(out.size() - body_at);
          break;
        }
        [[fallthrough]];
      case QMF_BLOCK: {
        // The marker keeps a null block apart from an empty one, whose payload length is 0.
        if (!f->value.p) {
          plen = QMREC_NULL;
          break;
        }
        // An owned block keeps its full size; borrowed bytes are as long as the field says.
        size_t n = f->vkind == QMF_BLOCK ? _QmmmSize(f->value.p) : f->length;
        // The length has to fit 32 bits and must not equal the null marker, or the reader would
        // take the block for null.
        if (n >= QMREC_NULL) return QM_IO_ERROR;
        qmrec_put_bytes(out, f->value.p, n);
        plen = static_cast<uint32_t>(n);
        break;
      }
      case QMF_RECORD: {
        form = QMREC_FORM_RECORD;
        QmRc rc = qmrec_write(static_cast<const QmfField*>(f->value.p), hooks, depth + 1, out);
        if (rc) return rc;
        plen = static_cast<uint32_t>(out.size() - body_at);
        break;
      }
      case QMF_OBJECT: {
        if (!hooks || !hooks->write_object) return QM_IO_ERROR;
        bool skip = false;
        form = QMREC_FORM_OBJECT;
        QmRc rc = hooks->write_object(hooks->ctx, *f, depth, out, &skip);
        if (rc) return rc;
        // Cuts off the field head and whatever the hook appended; the field is not counted either.
        if (skip) {
          out.resize(head_at);
          continue;
        }
        plen = static_cast<uint32_t>(out.size() - body_at);
        break;
      }
      default:
        return QM_IO_ERROR;
    }
    // Form and length sit 6 and 7 bytes into the head. For a number as the first field of an empty
    // buffer, head_at is 4, the form goes to 10, the length to 11-14 and the value to 15-18.
    out[head_at + 6] = form;
    qmrec_set32(out.data() + head_at + 7, plen);
    ++count;
  }
  qmrec_set32(out.data() + count_at, count);
  return QM_OK;
}

namespace {

// Builds one record and calls itself for nested ones. The result is handed over only on full
// success; otherwise *rec_r stays null and everything built is released here.
QmRc read_fields(QmrecReader& r, const QmrecHooks* hooks, unsigned depth, QmRc bad, QmfField** rec_r) {
  *rec_r = nullptr;
  if (depth > QMREC_MAX_DEPTH) return bad;
  uint32_t count = 0;
  if (!r.u32(&count) || count > QMREC_MAX_FIELDS) return bad;
  QmfField* rec = QmfAllocFields(0);
  if (!rec) return QM_NO_MEMORY;
  QmRc rc = QM_OK;
  for (uint32_t i = 0; i < count && rc == QM_OK; ++i) {
    uint16_t id = 0, length = 0;
    uint8_t type = 0, flags = 0, form = 0;
    uint32_t plen = 0;
    if (!r.u16(&id) || !r.u16(&length) || !r.u8(&type) || !r.u8(&flags) || !r.u8(&form) || !r.u32(&plen) ||
        id == QMF_END || id == QMF_DROPPED) {
      // No writer stores a dropped field, and frees skip one: its value would leak.
      rc = bad;
      break;
    }
    // Has to come before take(), because the null marker is no real length and no payload bytes
    // follow it.
    if (form == QMREC_FORM_BYTES && plen == QMREC_NULL) {
      rc = QmfAddFieldBlock(&rec, id, length, type, flags, nullptr);
      continue;
    }
    // Steps over the whole payload first, so each form decodes inside its own span and cannot run
    // into the next field.
    const unsigned char* p = r.take(plen);
    if (!p) {
      rc = bad;
      break;
    }
    std::span<const unsigned char> body(p, plen);
    switch (form) {
      case QMREC_FORM_NUM:
        if (plen != 4) {
          rc = bad;
          break;
        }
        rc = QmfAddFieldNum(&rec, id, type, flags, qmrec_get32(p), length);
        break;
      case QMREC_FORM_BYTES: {
        // An empty payload still gets a block of its own, so it does not come back as null. The
        // record owns the block once the add succeeds; until then it is freed here.
        void* block = _QmmmAlloc(plen);
        if (!block) {
          rc = QM_NO_MEMORY;
          break;
        }
        if (plen) std::memcpy(block, p, plen);
        rc = QmfAddFieldBlock(&rec, id, length, type, flags, block);
        if (rc) _QmmmFree(block);
        break;
      }
      case QMREC_FORM_RECORD: {
        // The nested reader sees only this payload, and bytes left after its last field make the
        // input malformed.
        QmrecReader sub{body};
        QmfField* nested = nullptr;
        rc = read_fields(sub, hooks, depth + 1, bad, &nested);
        if (rc == QM_OK && sub.left() != 0) rc = bad;
        if (rc == QM_OK) rc = QmfAddFieldRecord(&rec, id, type, flags, nested);
        if (rc) QmfFreeField(nested);
        break;
      }
      case QMREC_FORM_OBJECT: {
        if (!hooks || !hooks->read_object) {
          rc = bad;
          break;
        }
        QmfObjectHead* obj = nullptr;
        rc = hooks->read_object(hooks->ctx, id, body, depth, &obj);
        if (rc == QM_OK) {
          rc = QmfAddFieldObject(&rec, id, type, flags, obj);
          if (rc) obj->destroy(obj);
        }
        // The add call takes no length, so the stored one is put into the record's last field
        // afterwards.
        if (rc == QM_OK) {
          // Objects keep the length the writer gave them.
          QmfField* last = rec + QmfFieldCount(rec) - 1;
          last->length = length;
        }
        break;
      }
      case QMREC_FORM_REF: {
        const void* ref = nullptr;
        rc = hooks && hooks->read_ref ? hooks->read_ref(hooks->ctx, id, body, &ref) : bad;
        if (rc == QM_OK) rc = QmfAddFieldRef(&rec, id, length, type, flags, ref);
        break;
      }
      default:
        rc = bad;
        break;
    }
  }
  if (rc) {
    QmfFreeField(rec);
    return rc;
  }
  *rec_r = rec;
  return QM_OK;
}

}  // namespace

QmRc qmrec_read(std::span<const unsigned char> bytes, const QmrecHooks* hooks, unsigned depth, QmRc bad,
                QmfField** rec_r) {
  QmrecReader r{bytes};
  QmRc rc = read_fields(r, hooks, depth, bad, rec_r);
  // The input must be exactly one record; trailing bytes reject it, and the finished record is
  // freed again.
  if (rc == QM_OK && r.left() != 0) {
    QmfFreeField(*rec_r);
    *rec_r = nullptr;
    return bad;
  }
  return rc;
}

QmRc qmrec_copy(const QmfField* rec, QmfField** copy_r) {
  QmrecBuf buf;
  QmRc rc = qmrec_write(rec, nullptr, 0, buf);
  // A record that cannot be written, such as one holding an object while no hooks are passed, is
  // reported with the same code as lack of memory.
  if (rc) return rc == QM_IO_ERROR ? static_cast<QmRc>(QM_NO_MEMORY) : rc;
  return qmrec_read(buf, nullptr, 0, QM_NO_MEMORY, copy_r);
}
