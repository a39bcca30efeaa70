// Encoding a message record into a transport message body and back:
// packets 2 (item kind), 1 (record), 3 (fork bytes), 4 (distribution).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cxenv1a/diag.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "mt_private.h"
#include "qme_private.h"
#include "qmrec_private.h"

namespace {

// Both sides count on this layout: bytes 0 and 1 hold the descriptor index, byte 2 the fork
// number, and the payload starts at byte 3. add_fork_packets repeats these bytes in front of every
// piece.
constexpr size_t FORK_HEAD = 3;  // u16 index, u8 fork
constexpr uint8_t OBJ_ATTACHMENT = 1;
constexpr uint8_t OBJ_DIST = 2;
constexpr size_t QME_ATTACHMENTS_MAX = 4096;  // descriptors in one message
constexpr unsigned WORK_NAME_TRIES = 1000;

// Shared by all threads of the process. fetch_add gives each caller its own value, so two threads
// building work-file names at once start from different counts.
std::atomic<uint32_t> g_work_counter{0};

// Notes a fork whose bytes still have to be fetched. att points into the caller's record, so the
// record must stay unchanged until qme_item_encode has gone through the list.
struct Fork {
  const CxeAttachment* att;
  uint16_t index;  // the descriptor's place in walk order
  uint8_t fork;    // 1 data, 2 second
};

// ---- writing

struct WriteCtx {
  // State of one encode run, shared by the hooks at every nesting depth. write_object fills forks
  // and dist while the record is written, and qme_item_encode works them off afterwards.
  const char* att_dir;
  std::vector<Fork> forks;
  unsigned next_index = 0;
  QmdlList* dist = nullptr;
};

// A null pointer and an empty block stay distinct: null is the marker QMREC_NULL alone, an empty
// block is a length of 0. get_opt_bytes relies on this to restore the same state.
void put_opt_bytes(QmrecBuf& b, const void* p, size_t n) {
  if (!p) {
    qmrec_put32(b, QMREC_NULL);
    return;
  }
  qmrec_put32(b, static_cast<uint32_t>(n));
  qmrec_put_bytes(b, p, n);
}

// Writes a presence byte, then the record one level deeper. rc carries over between calls, so
// after a failure the next record is not written. The output is then incomplete, and the caller
// must give up on rc.
void put_opt_record(QmrecBuf& b, const QmfField* rec, const QmrecHooks* hooks, unsigned depth, QmRc* rc) {
  qmrec_put8(b, rec ? 1 : 0);
  if (rec && *rc == QM_OK) *rc = qmrec_write(rec, hooks, depth + 1, b);
}

// Declared early because write_hooks needs its address while write_object itself calls write_hooks
// for nested records.
QmRc write_object(void* vctx, const QmfField& f, unsigned depth, QmrecBuf& out, bool* skip);

QmrecHooks write_hooks(WriteCtx* ctx) {
  QmrecHooks h;
  h.ctx = ctx;
  h.write_object = write_object;
  return h;
}

// The file a stream reference of kind 3 names (a fork handed over as a
// work file), or null.
const char* stream_file(const QmfField* stream) {
  // The returned pointer points into the field's own value, so it lives only as long as the stream
  // reference. For a 7-character path the value must be at least 8 bytes long, otherwise the
  // result is null.
  const QmfField* k = QmfLocateField(QME_FLD_STREAM_KIND, stream);
  const QmfField* p = QmfLocateField(QME_FLD_STREAM_PATH, stream);
  if (!k || k->vkind != QMF_NUM || k->value.u != 3 || !p || p->vkind == QMF_NUM || !p->value.p || !p->length)
    return nullptr;
  const char* path = static_cast<const char*>(p->value.p);
  return strnlen(path, p->length) < p->length ? path : nullptr;  // its NUL within the value
}

// A fork's work file: the descriptor's own, else its stream reference's.
const char* fork_file(const char* file, const QmfField* stream) { return file ? file : stream_file(stream); }

bool fork_present(const void* mem, const char* file, const QmfField* stream) {
  return mem || fork_file(file, stream);
}

// A data fork with neither a memory block nor a work file travels from the
// descriptor's source path (view files, help files), else it is empty.
bool data_from_source(const CxeAttachment* a) {
  // Applies to the data fork only; the second fork has no such fallback. The order matters: a
  // memory block or work file wins over source_path, and an empty source_path counts as none.
  return !a->data_mem && !fork_file(a->data_file, a->data_stream) && a->source_path && a->source_path[0];
}

// Called by qmrec_write for an object field. It writes a tag byte and the descriptor's plain
// values into the record, but only notes the forks, whose bytes travel in packets of their own.
// The order of the puts is the wire format and must match read_object step by step.
QmRc write_object(void* vctx, const QmfField& f, unsigned depth, QmrecBuf& out, bool* skip) {
  auto* ctx = static_cast<WriteCtx*>(vctx);
  auto* obj = static_cast<const QmfObjectHead*>(f.value.p);
  if (QmdlList* list = QmdlFromObject(obj)) {
    // Only the top-level distribution travels, in its own packets.
    if (depth != 0 || f.id != QME_PKT_DEST) {
      *skip = true;
      return QM_OK;
    }
    // The record gets only the tag byte as a placeholder. The list itself is encoded later by
    // put_dist, and read_object puts the decoded list back at this place.
    ctx->dist = list;
    qmrec_put8(out, OBJ_DIST);
    return QM_OK;
  }
  // An object that is neither a list nor an attachment fails the whole encode instead of being
  // skipped, so no field is lost silently.
  if (!CxeAttachmentIs(obj)) return QM_IO_ERROR;
  const auto* a = reinterpret_cast<const CxeAttachment*>(obj);
  // Checked before the index is handed out, so indexes run from 0 to 4095 and fit the 16-bit
  // field.
  if (ctx->next_index >= QME_ATTACHMENTS_MAX) return QM_IO_ERROR;
  // The number is taken before the nested records are written, so an outer descriptor gets 0 and
  // one inside its nested record gets 1. read_object counts in the same order and rejects any
  // other.
  unsigned index = ctx->next_index++;
  // Bit values equal the fork numbers: 1 for the data fork, 2 for the second, 3 for both. The
  // reader can therefore test present & fork directly.
  uint8_t present = 0;
  if (fork_present(a->data_mem, a->data_file, a->data_stream) || data_from_source(a)) {
    present |= 1;
    ctx->forks.push_back({a, static_cast<uint16_t>(index), 1});
  }
  if (fork_present(a->fork2_mem, a->fork2_file, a->fork2_stream)) {
    present |= 2;
    ctx->forks.push_back({a, static_cast<uint16_t>(index), 2});
  }
  qmrec_put8(out, OBJ_ATTACHMENT);
  qmrec_put16(out, static_cast<uint16_t>(index));
  qmrec_put16(out, a->kind);
  qmrec_put16(out, a->state);
  qmrec_put32(out, a->data_size);
  qmrec_put32(out, a->fork2_size);
  qmrec_put8(out, present);
  // The size of the whole memory block travels, not the string length, so bytes after a NUL are
  // kept and a terminator is carried only if the block contains one.
  put_opt_bytes(out, a->source_path, a->source_path ? _QmmmSize(a->source_path) : 0);
  put_opt_bytes(out, a->display_name, a->display_name ? _QmmmSize(a->display_name) : 0);
  put_opt_bytes(out, a->nested_part, a->nested_part ? _QmmmSize(a->nested_part) : 0);
  qmrec_put16(out, a->nested_part_len);
  qmrec_put_bytes(out, a->reserved58, sizeof a->reserved58);
  qmrec_put_bytes(out, a->reserved100, sizeof a->reserved100);
  // The nested records share this ctx, so descriptor numbering continues through them and their
  // forks land in the same list.
  QmrecHooks h = write_hooks(ctx);
  QmRc rc = QM_OK;
  put_opt_record(out, a->nested, &h, depth, &rc);
  put_opt_record(out, a->extra, &h, depth, &rc);
  return rc;
}

// Reads a whole file into out. A missing file gives QM_NOT_FOUND; other failures and files above
// MT_FILE_MAX give QM_IO_ERROR.
QmRc read_file(const std::string& path, QmrecBuf& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? QM_NOT_FOUND : QM_IO_ERROR;
  struct stat st {};
  QmRc rc = QM_OK;
  // The cast to unsigned turns a negative size into a huge one, so the same comparison rejects it
  // too.
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > MT_FILE_MAX) rc = QM_IO_ERROR;
  if (rc == QM_OK) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may deliver less than asked, so the loop goes on until the size from fstat is reached.
    // Bytes appended to the file meanwhile are not read, and if the file has shrunk, out is cut to
    // what arrived.
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = QM_IO_ERROR;  // a fork cut short by an error is no fork
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return rc;
}

// A fork's bytes: the memory block (its recorded size when that fits), or the work file.
QmRc fork_bytes(const Fork& f, const char* att_dir, QmrecBuf& out) {
  const void* mem = f.fork == 1 ? f.att->data_mem : f.att->fork2_mem;
  const char* file = f.fork == 1 ? fork_file(f.att->data_file, f.att->data_stream)
                                 : fork_file(f.att->fork2_file, f.att->fork2_stream);
  uint32_t size = f.fork == 1 ? f.att->data_size : f.att->fork2_size;
  if (mem) {
    size_t have = _QmmmSize(mem);
    // A recorded size of 0 or one larger than the block means the whole block. With a block of 100
    // bytes, a size of 40 sends 40 bytes, while 0 or 150 sends 100.
    size_t n = (size != 0 && size <= have) ? size : have;
    const auto* p = static_cast<const unsigned char*>(mem);
    out.assign(p, p + n);
    return QM_OK;
  }
  if (!file && f.fork == 1 && data_from_source(f.att)) {
    const char* src = f.att->source_path;
    // strnlen is bounded by the block size because source_path may fill its block without a NUL.
    // This path is used as it stands and is not resolved against att_dir.
    return read_file(std::string(src, strnlen(src, _QmmmSize(src))), out);
  }
  // file cannot be null here: write_object lists a fork only if it has memory, a work file or a
  // source path, and the first and last of these have returned already.
  std::string path = file;
  // Relative names are looked up in att_dir: "x.att" with directory "/tmp/w" becomes
  // "/tmp/w/x.att". A name that starts with a slash is taken as it is.
  if (att_dir && att_dir[0] && file[0] != '/') path = std::string(att_dir) + "/" + file;
  return read_file(path, out);
}

// Writes id, length and bytes, the form parse_dist reads back. The length travels in 16 bits, so
// callers must check n against QME_PKT_MAX first.
void put_packet(QmrecBuf& out, uint16_t id, const unsigned char* p, size_t n) {
  qmrec_put16(out, id);
  qmrec_put16(out, static_cast<uint16_t>(n));
  qmrec_put_bytes(out, p, n);
}

// Calls `each` with every element of the list in order; the list's current
// position is kept, since the caller may be in the middle of a walk. A copy
// that cannot be made (QmdlGet answers null early) fails the whole walk.
template <typename Each>
QmRc walk_list(QmdlList* list, Each each) {
  // The walk moves the list's own position, so it is saved here and restored on success and on
  // failure alike.
  QmdlPos saved = QmdlGetPos(list);
  size_t seen = 0;
  QmRc rc = QM_OK;
  for (void* e = QmdlGet(list, QMDL_FIRST); e; e = QmdlGet(list, QMDL_NEXT)) {
    ++seen;
    rc = each(e);
    // The element is freed right after the callback, so the callback must copy what it wants to
    // keep.
    _QmmmFree(e);
    if (rc) break;
  }
  // A null from QmdlGet looks the same at the end of the list and on failure; only the count tells
  // them apart. If 2 of 3 elements were seen, the walk reports QM_NO_MEMORY instead of a shortened
  // list.
  if (rc == QM_OK && seen != QmdlCount(list)) rc = QM_NO_MEMORY;
  (void)QmdlSetPos(list, saved);  // the saved element is still listed: nothing was removed
  return rc;
}

// The distribution as files hold it: each destination packet (its memory
// reference taken out) followed by its user packets.
QmRc put_dist(QmdlList* dist, QmrecBuf& out) {
  // The casts to QmRc give all return statements of a lambda the same type, which C++ requires
  // when the return type is deduced.
  return walk_list(dist, [&](void* dest) {
    QmrecBuf plain;
    QmRc rc = qme_plain_packet(dest, plain);
    if (rc) return rc == QM_PKT_BAD_HEAD ? static_cast<QmRc>(QM_IO_ERROR) : rc;
    if (plain.size() > QME_PKT_MAX) return static_cast<QmRc>(QM_IO_ERROR);
    put_packet(out, QME_PKT_DEST, plain.data(), plain.size());
    // QmdlGetChild is told only the list, so this must run inside the callback, while the outer
    // walk still stands on the destination just written. A destination without a child list simply
    // has no user packets.
    QmdlList* users = QmdlGetChild(dist);
    if (!users) return static_cast<QmRc>(QM_OK);
    return walk_list(users, [&](void* user) {
      size_t n = _QmmmSize(user);
      if (n > QME_PKT_MAX) return static_cast<QmRc>(QM_IO_ERROR);
      put_packet(out, QME_PKT_USER, static_cast<const unsigned char*>(user), n);
      return static_cast<QmRc>(QM_OK);
    });
  });
}

}  // namespace

// Writes the record first, which fills ctx with the forks and the distribution met on the way,
// then fetches fork bytes and encodes the list. Results are appended to e, so the caller should
// pass an empty one and discard it when an error comes back.
QmRc qme_item_encode(const QmfField* record, const char* att_dir, QmeItemBytes& e) {
  WriteCtx ctx{att_dir, {}, 0, nullptr};
  QmrecHooks h = write_hooks(&ctx);
  QmRc rc = qmrec_write(record, &h, 0, e.item);
  if (rc) return rc;
  // Checked before the fork loop, so an oversized record fails without any fork file being read.
  if (e.item.size() > QME_ITEM_MAX) return QM_IO_ERROR;
  for (const Fork& f : ctx.forks) {
    QmrecBuf bytes;
    rc = fork_bytes(f, att_dir, bytes);
    if (rc) return rc;
    if (bytes.size() > MT_FILE_MAX) return QM_IO_ERROR;
    // The length goes first so that a reader can tell a fork cut short.
    QmrecBuf s;
    // A fork of 10 bytes becomes 3 head bytes, 4 length bytes and 10 data bytes, 17 in all. The
    // length counts the data alone.
    qmrec_put32(s, static_cast<uint32_t>(bytes.size()));
    qmrec_put_bytes(s, bytes.data(), bytes.size());
    QmrecBuf head;
    qmrec_put16(head, f.index);
    qmrec_put8(head, f.fork);
    head.insert(head.end(), s.begin(), s.end());
    e.forks.push_back(std::move(head));
  }
  if (ctx.dist) {
    e.has_dist = true;
    rc = put_dist(ctx.dist, e.dist);
  }
  return rc;
}

namespace {

// Fork streams are split with their 3-byte head repeated in every packet.
QmRc add_fork_packets(MtMsg msg, const QmrecBuf& f) {
  // Each packet gives up 3 bytes to the repeated head, so the data per packet is smaller than
  // MT_BODY_PKT_MAX by that much.
  const size_t room = MT_BODY_PKT_MAX - FORK_HEAD;
  size_t pos = FORK_HEAD;
  unsigned char pkt[MT_BODY_PKT_MAX];
  // The head is copied once and stays in pkt; the loop overwrites only the part behind it. f must
  // hold at least these 3 bytes, which qme_item_encode guarantees.
  std::memcpy(pkt, f.data(), FORK_HEAD);
  do {
    size_t n = std::min(f.size() - pos, room);
    std::memcpy(pkt + FORK_HEAD, f.data() + pos, n);
    QmRc rc = mt_MsgAddBodyPkt(msg, pkt, FORK_HEAD + n, QME_BODY_FORK);
    if (rc) return rc;
    pos += n;
  } while (pos < f.size());
  return QM_OK;
}

// ---- reading

struct ReadCtx {
  // State of one decode run, shared by the hooks at every depth. It owns dist until read_object
  // hands the list to a field, and made lists the files to delete if the read fails later on.
  const char* work_dir;
  bool materialise;
  std::vector<QmeForkData>* forks;
  size_t memory_bound = 0;   // forks up to this size become memory blocks
  bool short_names = false;  // work-file names of at most 12 characters
  QmdlList* dist = nullptr;  // handed to field 42019 once
  unsigned next_index = 0;
  std::vector<std::string> made;  // work files, removed again when the read fails
};

QmRc read_object(void* vctx, uint16_t id, std::span<const unsigned char> bytes, unsigned depth,
                 QmfObjectHead** object_r);

QmrecHooks read_hooks(ReadCtx* ctx) {
  QmrecHooks h;
  h.ctx = ctx;
  h.read_object = read_object;
  return h;
}

// Leaves *out untouched for QMREC_NULL, so the caller must have set it to null beforehand. False
// covers both truncated input and a failed allocation, and read_object reports either as an
// unreadable body.
bool get_opt_bytes(QmrecReader& r, void** out) {
  uint32_t n = 0;
  if (!r.u32(&n)) return false;
  if (n == QMREC_NULL) return true;
  const unsigned char* p = r.take(n);
  if (!p) return false;
  *out = _QmmmAlloc(n);
  if (!*out) return false;
  if (n) std::memcpy(*out, p, n);
  return true;
}

// Reads the presence byte and then a record embedded in the middle of the descriptor. A first pass
// over the field headers finds the record's length, and qmrec_read then gets exactly that span.
bool get_opt_record(QmrecReader& r, ReadCtx* ctx, unsigned depth, QmfField** out) {
  uint8_t has = 0;
  if (!r.u8(&has) || has > 1) return false;
  if (!has) return true;
  // The nested record runs to a point only its own reader knows: read it
  // from the rest and find out how much it used by writing it again.
  QmrecHooks h = read_hooks(ctx);
  std::span<const unsigned char> rest = r.in.subspan(r.pos);
  QmrecReader sub{rest};
  uint32_t count = 0;
  if (!sub.u32(&count)) return false;
  // Walk the fields to find the record's end without building it.
  for (uint32_t i = 0; i < count; ++i) {
    // A field is 7 fixed bytes, a 4-byte length and the payload; QMREC_NULL as length means no
    // payload. A record with one field of 5 bytes thus takes 4 + 7 + 4 + 5 = 20 bytes. take fails
    // on a length beyond the input, so a false count or length ends the walk.
    if (!sub.take(7)) return false;
    uint32_t plen = 0;
    if (!sub.u32(&plen)) return false;
    if (plen != QMREC_NULL && !sub.take(plen)) return false;
  }
  if (qmrec_read(rest.first(sub.pos), &h, depth + 1, QM_MT_BODY_UNREADABLE, out)) return false;
  r.pos += sub.pos;
  return true;
}

// Creates a new file in dir, or in the current directory if none is given, and writes all n bytes.
// *path_r is set only on success; a file that could not be filled is removed again.
QmRc new_work_file(const char* dir, bool short_name, const unsigned char* p, size_t n, std::string* path_r) {
  for (unsigned i = 0; i < WORK_NAME_TRIES; ++i) {
    char name[48];
    uint32_t count = g_work_counter.fetch_add(1);
    // Within one process the short names differ for different counts, because multiplying by an
    // odd number modulo 2^32 maps no two values to one. Clashes with other processes are left to
    // O_EXCL below. The short form has 8 + 4 = 12 characters, the long one 3 + 5 + 6 + 4 = 18.
    if (short_name)  // 8 hex digits: the process id mixed with the counter
      std::snprintf(name, sizeof name, "%08x.att",
                    (static_cast<uint32_t>(getpid()) * 2654435761u) ^ (count * 40503u));
    else
      std::snprintf(name, sizeof name, "cxw%05d%06x.att", static_cast<int>(getpid() % 100000), count & 0xFFFFFF);
    std::string path = std::string(dir && dir[0] ? dir : ".") + "/" + name;
    // O_EXCL makes the name check and the creation one step, so an existing file is not
    // overwritten. On EEXIST the loop takes the next counter value, up to WORK_NAME_TRIES times.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno == ENOENT ? QM_NOT_FOUND : QM_IO_ERROR;
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    if (done != n) {
      ::unlink(path.c_str());
      return QM_IO_ERROR;
    }
    *path_r = path;
    return QM_OK;
  }
  return QM_EXISTS;
}

// A fork kept in memory: the descriptor's block, and a stream reference of
// kind 1 that names it.
QmRc fork_in_memory(const QmeForkData& f, uint8_t fork, CxeAttachment* a) {
  // Leaves out the 4-byte length prefix. The subtraction cannot wrap, because qme_item_decode has
  // rejected forks shorter than 4 bytes.
  size_t n = f.bytes.size() - 4;
  void* block = _QmmmAlloc(n);
  if (!block) return QM_NO_MEMORY;
  if (n) std::memcpy(block, f.bytes.data() + 4, n);
  QmfField* ref = nullptr;
  QmRc rc = QmfAddFieldNum(&ref, QME_FLD_STREAM_KIND, 0, 0, 1, 2);
  // The field length has 16 bits, so a block of 70000 bytes is entered as 65535. The block's real
  // size has to come from _QmmmSize.
  if (rc == QM_OK)
    rc = QmfAddFieldRef(&ref, QME_FLD_STREAM_VALUE, static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)), 1, 0,
                        block);
  // The descriptor has not been touched yet, so block and reference are released here and nothing
  // half-built is left on it.
  if (rc) {
    QmfFreeField(ref);
    _QmmmFree(block);
    return rc;
  }
  (fork == 1 ? a->data_mem : a->fork2_mem) = block;
  (fork == 1 ? a->data_stream : a->fork2_stream) = ref;
  return QM_OK;
}

// Hands a fork to the descriptor as a work file named by its stream reference.
QmRc materialise(ReadCtx* ctx, unsigned index, uint8_t fork, CxeAttachment* a) {
  for (QmeForkData& f : *ctx->forks) {
    if (f.index != index || f.fork != fork) continue;
    // A memory_bound of 0 turns memory blocks off. With 4096, a fork of 4096 data bytes stays in
    // memory and one of 4097 goes to a file.
    if (ctx->memory_bound && f.bytes.size() - 4 <= ctx->memory_bound) return fork_in_memory(f, fork, a);
    std::string path;
    QmRc rc = new_work_file(ctx->work_dir, ctx->short_names, f.bytes.data() + 4, f.bytes.size() - 4, &path);
    if (rc) return rc;
    // Noted before the reference is built, so that the file is also removed when one of the next
    // steps fails.
    ctx->made.push_back(path);
    QmfField* ref = nullptr;
    rc = QmfAddFieldNum(&ref, QME_FLD_STREAM_KIND, 0, 0, 3, 2);
    if (rc == QM_OK)
      rc = QmfAddFieldCopy(&ref, QME_FLD_STREAM_PATH, static_cast<uint16_t>(path.size() + 1), 1, 0, path.c_str());
    if (rc) {
      QmfFreeField(ref);
      return rc;
    }
    (fork == 1 ? a->data_stream : a->fork2_stream) = ref;
    return QM_OK;
  }
  return QM_MT_BODY_UNREADABLE;
}

// The counterpart of write_object. It takes the values in the order they were written and fails
// unless the bytes are used up exactly. *object_r is set only on success.
QmRc read_object(void* vctx, uint16_t id, std::span<const unsigned char> bytes, unsigned depth,
                 QmfObjectHead** object_r) {
  auto* ctx = static_cast<ReadCtx*>(vctx);
  const QmRc bad = QM_MT_BODY_UNREADABLE;
  QmrecReader r{bytes};
  uint8_t tag = 0;
  if (!r.u8(&tag)) return bad;
  if (tag == OBJ_DIST) {
    // A distribution is accepted only at the top level, in its own field and once: ctx->dist is
    // null after the first, so a second tag is refused.
    if (depth != 0 || id != QME_PKT_DEST || !ctx->dist || r.left() != 0) return bad;
    *object_r = QmdlObject(ctx->dist);
    ctx->dist = nullptr;
    return QM_OK;
  }
  if (tag != OBJ_ATTACHMENT) return bad;
  CxeAttachment* a = CxeAttachmentNew();
  if (!a) return QM_NO_MEMORY;
  uint16_t index = 0;
  uint8_t present = 0;
  void* src = nullptr;
  // The && chain stops at the first value that is missing or wrong, so later reads do not run on a
  // broken position. index must be the next in walk order, and present can hold only the bits 1
  // and 2.
  bool ok = r.u16(&index) && index == ctx->next_index && r.u16(&a->kind) && r.u16(&a->state) &&
            r.u32(&a->data_size) && r.u32(&a->fork2_size) && r.u8(&present) && present < 4 &&
            get_opt_bytes(r, &src) && get_opt_bytes(r, &a->display_name) && get_opt_bytes(r, &a->nested_part) &&
            r.u16(&a->nested_part_len);
  a->source_path = static_cast<char*>(src);
  // Counted up before the nested records are read, since their descriptors expect the following
  // numbers.
  ++ctx->next_index;
  const unsigned char* res = ok ? r.take(sizeof a->reserved58 + sizeof a->reserved100) : nullptr;
  if (res) {
    std::memcpy(a->reserved58, res, sizeof a->reserved58);
    std::memcpy(a->reserved100, res + sizeof a->reserved58, sizeof a->reserved100);
  }
  ok = res && get_opt_record(r, ctx, depth, &a->nested) && get_opt_record(r, ctx, depth, &a->extra) &&
       r.left() == 0;
  // Every announced fork must have arrived, whether or not it is materialised.
  for (uint8_t fork = 1; ok && fork <= 2; ++fork) {
    if (!(present & fork)) continue;
    bool found = false;
    // Fork packets were collected before the record is read, so a missing one shows here. Without
    // materialising the call also fails on it, and no file is created.
    for (const QmeForkData& f : *ctx->forks) found = found || (f.index == index && f.fork == fork);
    ok = found;
  }
  QmRc rc = ok ? static_cast<QmRc>(QM_OK) : bad;
  for (uint8_t fork = 1; rc == QM_OK && ctx->materialise && fork <= 2; ++fork)
    if (present & fork) rc = materialise(ctx, index, fork, a);
  if (rc) {
    // Whatever was read so far hangs on the descriptor, so it is released through the descriptor's
    // own destroy. Work files already made stay listed in ctx->made for qme_item_decode.
    a->head.destroy(a);
    return rc;
  }
  *object_r = &a->head;
  return QM_OK;
}

// Rebuilds the list from the stream put_dist wrote. The order carries the structure: cur is set by
// a destination packet, and the user packets after it are inserted with that cur. On an error the
// part built so far stays in *dist_r, and the caller destroys it.
QmRc parse_dist(const QmrecBuf& s, QmdlList** dist_r) {
  QmrecReader r{s};
  QmdlList* cur = nullptr;
  while (r.left() > 0) {
    uint16_t id = 0, len = 0;
    if (!r.u16(&id) || !r.u16(&len)) return QM_MT_BODY_UNREADABLE;
    const unsigned char* p = r.take(len);
    if (!p || (id != QME_PKT_DEST && id != QME_PKT_USER)) return QM_MT_BODY_UNREADABLE;
    void* block = _QmmmAlloc(len);
    if (!block) return QM_NO_MEMORY;
    if (len) std::memcpy(block, p, len);
    QmRc rc =
        id == QME_PKT_DEST ? QmeInsertHostPkt(block, dist_r, 5, &cur) : QmeInsertItemPkt(block, *dist_r, cur);
    _QmmmFree(block);
    if (rc) return rc == QM_PKT_BAD_HEAD ? static_cast<QmRc>(QM_MT_BODY_UNREADABLE) : rc;
  }
  return QM_OK;
}

}  // namespace

// Cuts bytes into packets of at most MT_BODY_PKT_MAX. The do loop adds one empty packet for length
// 0, so the kind still appears in the body; a length of exactly two full packets gives two, with
// no empty one behind.
QmRc qme_add_split(MtMsg msg, uint16_t kind, const unsigned char* bytes, size_t length) {
  size_t pos = 0;
  do {
    size_t n = std::min(length - pos, MT_BODY_PKT_MAX);
    QmRc rc = mt_MsgAddBodyPkt(msg, bytes + pos, n, kind);
    if (rc) return rc;
    pos += n;
  } while (pos < length);
  return QM_OK;
}

// Checks the forks, builds the distribution, then reads the record with hooks that join both into
// it. On failure nothing is left over: the list, the partial record and the work files are all
// released, and *rec_r stays null.
QmRc qme_item_decode(const QmrecBuf& item, std::vector<QmeForkData>& forks, const QmrecBuf* dist,
                     const QmeDecodeMode& mode, QmfField** rec_r) {
  const QmRc bad = QM_MT_BODY_UNREADABLE;
  *rec_r = nullptr;
  // A fork of 10 data bytes must arrive as 14 with a prefix of 10. The size test comes first
  // because the prefix needs 4 bytes, and later code subtracts 4 without checking again.
  for (const QmeForkData& f : forks)
    if (f.bytes.size() < 4 || qmrec_get32(f.bytes.data()) != f.bytes.size() - 4) return bad;
  QmdlList* d = nullptr;
  if (dist) {
    QmRc rc = parse_dist(*dist, &d);
    if (rc) {
      QmdlDestroy(&d);
      return rc;
    }
  }
  ReadCtx ctx{mode.work_dir, mode.materialise, &forks, mode.memory_bound, mode.short_names, d, 0, {}};
  QmrecHooks h = read_hooks(&ctx);
  QmfField* rec = nullptr;
  QmRc rc = qmrec_read(item, &h, 0, bad, &rec);
  // read_object sets ctx.dist to null when a field takes the list, so this destroys only a list
  // still unclaimed. The read does not fail because of one.
  QmdlDestroy(&ctx.dist);  // not taken by a field 42019
  // next_index is now the number of descriptors read. With two of them the valid indexes are 0 and
  // 1, so a fork with index 2 is refused; with none, any fork is an error.
  if (rc == QM_OK && ctx.next_index != 0) {
    // Every fork must belong to a descriptor that was read.
    for (const QmeForkData& f : forks)
      if (f.index >= ctx.next_index) rc = bad;
  } else if (rc == QM_OK && !forks.empty()) {
    rc = bad;
  }
  if (rc) {
    QmfFreeField(rec);
    for (const std::string& path : ctx.made) ::unlink(path.c_str());
    return rc;
  }
  *rec_r = rec;
  return QM_OK;
}

// ---- Qmcom objects

QmRc QmcomInit(unsigned mode, QmcomEnv** env_r) {
  // A nonzero answer from cxenv_fail is returned as the result before anything else happens.
  if (QmRc f = cxenv_fail("QmcomInit")) return f;
  if (!env_r) return QM_NO_MEMORY;
  *env_r = nullptr;
  if (mode != QMCOM_READ && mode != QMCOM_WRITE) return QM_MODE_UNSUPPORTED;
  *env_r = new (std::nothrow) QmcomEnv{mode};
  return *env_r ? QM_OK : QM_NO_MEMORY;
}

QmRc QmcomOpen(QmcomEnv* env, unsigned, QmcomSession** session_r) {
  if (!env || !session_r) return QM_NO_MEMORY;
  *session_r = new (std::nothrow) QmcomSession{env};
  return *session_r ? QM_OK : QM_NO_MEMORY;
}

// Ties a message to the encoding object, which is created on first use. A null msg frees the
// object instead. The handle is stored as given, so the message must outlive its use here, and
// item_read is cleared so that the new message can be read.
QmRc QmcomConfigureMessage(QmcomMessage** encoded, unsigned what, MtMsg msg) {
  if (!encoded) return QM_NO_MEMORY;
  if (what != QMCOM_CONFIG_MESSAGE) return QM_MODE_UNSUPPORTED;
  if (!msg) {
    std::unique_ptr<QmcomMessage> gone(*encoded);
    *encoded = nullptr;
    return QM_OK;
  }
  if (!*encoded) *encoded = new (std::nothrow) QmcomMessage;
  if (!*encoded) return QM_NO_MEMORY;
  (*encoded)->msg = msg;
  (*encoded)->item_read = false;
  return QM_OK;
}

QmRc QmcomBegin(QmcomSession* session) {
  if (!session) return QM_NO_MEMORY;
  session->begun = true;
  return QM_OK;
}

// Resets the flag only; packets already put into a message stay there.
QmRc QmcomAbort(QmcomSession* session) {
  if (!session) return QM_NO_MEMORY;
  session->begun = false;
  return QM_OK;
}

// Frees the session but not its environment, which QmcomExit releases.
QmRc QmcomClose(QmcomSession* session) {
  std::unique_ptr<QmcomSession> gone(session);
  return session ? QM_OK : QM_NO_MEMORY;
}

QmRc QmcomExit(QmcomEnv* env) {
  std::unique_ptr<QmcomEnv> gone(env);
  return env ? QM_OK : QM_NO_MEMORY;
}

// ---- encoding calls

QmRc QmeTransWriteTransEcl(unsigned, QmcomMessage* encoded, unsigned flags, QmfField** record,
                           const void* item_kind_block, const char* att_dir, const void* auth) {
  if (QmRc f = cxenv_fail("QmeTransWriteTransEcl")) return f;
  if (!encoded || !encoded->msg || !record) return QM_NO_MEMORY;
  // Both are kept in the encoding object even if the encode fails. auth is stored as a pointer,
  // not copied.
  encoded->last_flags = flags;
  encoded->auth = auth;
  QmeItemBytes e;
  QmRc rc = qme_item_encode(*record, att_dir, e);
  if (rc) {
    cxenv_trace("QmeTransWriteTransEcl", rc, "encode");
    return rc;
  }
  // Built on a copy so that a failed add leaves the message as it was.
  MtMessage work = *encoded->msg;
  // The copy drops the descriptor number, so only the original message goes on referring to it.
  work.fd = -1;
  // Packets from an earlier write of these four kinds are removed first, so writing twice replaces
  // the item. Packets of other kinds stay in the body.
  for (uint16_t k : {QME_BODY_ITEM, QME_BODY_ITEM_KIND, QME_BODY_FORK, QME_BODY_DIST})
    if ((rc = mt_MsgDropBodyPkts(&work, k))) return rc;
  if (item_kind_block) rc = mt_MsgAddBodyPkt(&work, item_kind_block, QME_ITEM_KIND_SIZE, QME_BODY_ITEM_KIND);
  if (rc == QM_OK) rc = qme_add_split(&work, QME_BODY_ITEM, e.item.data(), e.item.size());
  // rc is part of the loop condition, so the first failed packet stops the rest and the copied
  // body is not moved back.
  for (size_t i = 0; rc == QM_OK && i < e.forks.size(); ++i) rc = add_fork_packets(&work, e.forks[i]);
  if (rc == QM_OK && e.has_dist) rc = qme_add_split(&work, QME_BODY_DIST, e.dist.data(), e.dist.size());
  if (rc == QM_OK) encoded->msg->body = std::move(work.body);
  encoded->msg->body_next = 0;
  cxenv_trace("QmeTransWriteTransEcl", rc, "%zu item bytes, %zu forks", e.item.size(), e.forks.size());
  return rc;
}

// Replaces only the distribution packets and leaves item and forks alone. If the record has no
// distribution field, the old packets are still dropped and the message ends up without any.
QmRc QmeTransWriteDist(QmcomMessage* encoded, QmfField** record, unsigned flags) {
  if (QmRc f = cxenv_fail("QmeTransWriteDist")) return f;
  if (!encoded || !encoded->msg || !record) return QM_NO_MEMORY;
  encoded->last_flags = flags;
  QmfField* f = QmfLocateField(QME_PKT_DEST, *record);
  MtMessage work = *encoded->msg;
  work.fd = -1;
  QmRc rc = mt_MsgDropBodyPkts(&work, QME_BODY_DIST);
  QmdlList* dist =
      f && f->vkind == QMF_OBJECT ? QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p)) : nullptr;
  if (rc == QM_OK && dist) {
    QmrecBuf s;
    rc = put_dist(dist, s);
    if (rc == QM_OK) rc = qme_add_split(&work, QME_BODY_DIST, s.data(), s.size());
  }
  if (rc == QM_OK) encoded->msg->body = std::move(work.body);
  encoded->msg->body_next = 0;
  return rc;
}

QmRc QmeTransReadTransEcl(unsigned, QmcomMessage* encoded, const char* work_dir, unsigned flags,
                          QmfField** record_r, uint16_t* item_kind_r, unsigned) {
  if (QmRc f = cxenv_fail("QmeTransReadTransEcl")) return f;
  if (!encoded || !encoded->msg || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  if (item_kind_r) *item_kind_r = 0;
  // A message yields its item once. After a successful read further calls get QM_MT_NO_MORE until
  // QmcomConfigureMessage is called again; a failed read does not set the flag and can be
  // repeated.
  if (encoded->item_read) return QM_MT_NO_MORE;
  const QmRc bad = QM_MT_BODY_UNREADABLE;
  QmrecBuf item, dist;
  std::vector<QmeForkData> forks;
  uint16_t kind = 0;
  bool has_item = false, has_dist = false;
  // Joins the pieces of each kind in body order, so packets of different kinds may be mixed, but
  // the pieces of one stream must keep their order.
  for (const MtBodyPkt& p : encoded->msg->body) {
    switch (p.kind) {
      case QME_BODY_ITEM:
        has_item = true;
        if (item.size() + p.bytes.size() > QME_ITEM_MAX) return bad;
        item.insert(item.end(), p.bytes.begin(), p.bytes.end());
        break;
      case QME_BODY_ITEM_KIND:
        if (p.bytes.size() != QME_ITEM_KIND_SIZE) return bad;
        kind = qmrec_get16(p.bytes.data());
        break;
      case QME_BODY_FORK: {
        if (p.bytes.size() < FORK_HEAD) return bad;
        uint16_t idx = qmrec_get16(p.bytes.data());
        uint8_t fork = p.bytes[2];
        if (fork < 1 || fork > 2) return bad;
        // A new fork starts when index or fork number changes. Packets (0,1), (0,1), (0,2) give
        // two forks, while (0,1), (0,2), (0,1) is refused because the first would resume after
        // another.
        if (forks.empty() || forks.back().index != idx || forks.back().fork != fork) {
          for (const QmeForkData& f : forks)
            if (f.index == idx && f.fork == fork) return bad;  // a fork split by another
          forks.push_back({idx, fork, {}});
        }
        QmrecBuf& b = forks.back().bytes;
        if (b.size() + p.bytes.size() > MT_FILE_MAX) return bad;
        b.insert(b.end(), p.bytes.begin() + FORK_HEAD, p.bytes.end());
        break;
      }
      case QME_BODY_DIST:
        has_dist = true;
        dist.insert(dist.end(), p.bytes.begin(), p.bytes.end());
        break;
      default:
        break;  // packets of other readers (administration tasks)
    }
  }
  if (!has_item) return bad;
  QmfField* rec = nullptr;
  QmeDecodeMode mode;
  mode.work_dir = work_dir;
  // Without QME_READ_FORKS the forks are still checked against the descriptors, but no work files
  // or memory blocks are made.
  mode.materialise = (flags & QME_READ_FORKS) != 0;
  // A null dist means that no distribution packet came, which differs from one that came empty.
  QmRc rc = qme_item_decode(item, forks, has_dist ? &dist : nullptr, mode, &rec);
  if (rc) {
    cxenv_trace("QmeTransReadTransEcl", rc, "unreadable body");
    return rc;
  }
  encoded->item_read = true;
  *record_r = rec;
  if (item_kind_r) *item_kind_r = kind;
  return QM_OK;
}
