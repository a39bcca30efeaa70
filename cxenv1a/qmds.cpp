// The directory calls over the cached "cxdir.txt" of a domain.
#include "cxenv1a/qmds.h"

#include <crypt.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "cxenv1a/diag.h"
#include "qmds_private.h"

// mu guards dir and the kept answers. ds_view locks it first and the cache's mutex second, so code
// holding the cache must not lock a book.
struct QmdsAddressBook {
  std::mutex mu;
  std::string file;  // the cxdir.txt this book reads
  // Readers take their own share of this copy, so a reload never changes a directory in use.
  std::shared_ptr<const DsDir> dir;
  unsigned params[4] = {};
  uint64_t kept_generation = 0;  // of every answer in `kept`
  std::unordered_map<std::string, std::string> kept;
};

// The hits are positions in one particular directory, so the cursor keeps that copy alive; later
// reloads or closing the book do not disturb it.
struct QmdsCursor {
  QmfObjectHead head;  // lets a record field own a cursor
  std::shared_ptr<const DsDir> dir;
  std::vector<size_t> hits;  // indexes into dir->recs, in result order
  // Consulted only when all_fields is false.
  std::vector<uint16_t> wanted;
  bool all_fields = true;
  size_t pos = 0;
};

namespace {

constexpr const char* DS_FILE = "cxdir.txt";
// Counts the parents only, so up to four directories are looked at.
constexpr int DS_PARENTS_SEARCHED = 3;

// (record type, index) -> member kinds and key fields in key order. Results
// come in key order, then record number.
struct DsIndex {
  // kinds[1] is 0 when the index holds a single kind, and keys ends at its first 0 or after four
  // entries.
  uint16_t type, index;
  uint16_t kinds[2];
  uint16_t keys[4];
};
// Several index numbers may list the same records in different orders: type 205 sorts by 50035
// first under 231 and by 50075 first under 249.
constexpr DsIndex DS_INDEXES[] = {
    {201, 232, {201, 0}, {50035}},
    {201, 266, {201, 204}, {50035, 50062}},  // domains, each followed by its post offices
    {204, 233, {204, 0}, {50035, 50062}},
    {204, 256, {204, 0}, {50062, 50035}},
    {205, 231, {205, 0}, {50035, 50062, 50073}},
    {205, 249, {205, 0}, {50075, 50073, 50062, 50035}},
    {205, 257, {205, 0}, {50035, 50062, 50073}},
    {205, 274, {205, 0}, {50145}},
    {205, 275, {205, 0}, {50091}},
    {205, 276, {205, 0}, {50093, 50091}},
    {212, 247, {212, 0}, {50035, 50062}},
    {219, 244, {219, 0}, {50093, 50091}},
    {219, 245, {219, 0}, {50091}},
    {219, 272, {219, 0}, {50035, 50062, 50073}},
    {220, 242, {220, 0}, {50075, 50035, 50062, 50073}},
    {224, 253, {224, 0}, {50035, 50062, 50073, 50140}},
    {224, 254, {224, 0}, {50077, 50140}},
    {227, 264, {227, 0}, {50162, 50035}},
    {228, 267, {228, 0}, {50035, 50062, 50140}},
    {228, 277, {228, 0}, {50077, 50140}},
    {QMDS_KIND_CUSTOM, 0, {QMDS_KIND_CUSTOM, 0}, {50012, 50035, 50062, 50105}},
};

// Fields that hold numbers, bytes or items rather than text.
constexpr uint16_t DS_NUMERIC[] = {50024, 50030, 50042, 50043, 50050, 50051, 50053, 50054,       50055, 50056,
                                   50057, 50059, 50075, 50102, 50121, 50123, 50124, 50139,       50150, 50154,
                                   50160, 50161, 50166, 50168, 63002, 63003, 63018, QMDS_F_GROUP};

const DsIndex* ds_index(uint16_t type, uint16_t index) {
  for (const auto& x : DS_INDEXES)
    if (x.type == type && x.index == index) return &x;
  return nullptr;
}

// Two equal idents are taken as the same contents. The change time catches an edit whose
// modification time was set back, the inode a file replaced by another; the -1 defaults stand for
// no file seen yet.
struct FileIdent {
  int64_t mtime_ns = -1, ctime_ns = -1, size = -1;
  ino_t ino = 0;
  bool operator==(const FileIdent&) const = default;
};

struct Cached {
  FileIdent ident;
  std::shared_ptr<const DsDir> dir;
  // The file is as ident says as long as no change event came since ident
  // was taken with both watches set; reads then need no stat.
  bool current = false;
  int dir_wd = -1, file_wd = -1;
  std::string base;  // the file's name in its directory
};

// One per process, shared by all books, with everything in it guarded by mu.
struct DsCache {
  std::mutex mu;
  std::map<std::string, Cached> files;
  std::string last_error;
  int notify_fd = -2;  // -2 not tried yet, -1 none: every read stats the file
  uint64_t loads = 0;  // the generation of the newest load
};

DsCache& cache() {
  static DsCache c;
  return c;
}

// A child of fork() shares the parent's notify descriptor, and what one of
// them reads the other would never see: the child starts without it.
void ds_fork_prepare() { cache().mu.lock(); }
// The prepare step holds the cache's mutex across the fork, so the child copies it in a settled
// state; parent and child each unlock their own.
void ds_fork_parent() { cache().mu.unlock(); }
void ds_fork_child() {
  DsCache& c = cache();
  if (c.notify_fd >= 0) close(c.notify_fd);
  // Lets the child open its own descriptor on its next load. Idents and parsed directories stay,
  // so an unchanged file costs it a stat and no new parse.
  c.notify_fd = -2;
  for (auto& [name, f] : c.files) {
    f.current = false;
    f.dir_wd = f.file_wd = -1;
  }
  c.mu.unlock();
}

// Changes to a file and to the names in its directory; never the reads (ours
// included).
constexpr uint32_t DS_FILE_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t DS_DIR_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Takes the pending change events (one read when there are none) and marks
// each file they may concern as no longer current. c.mu is held.
void ds_take_events(DsCache& c) {
  if (c.notify_fd < 0) return;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    // The descriptor is non-blocking, so this reads until EAGAIN reports an empty queue.
    ssize_t n = read(c.notify_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The descriptor failed: back to a stat on every read.
      close(c.notify_fd);
      c.notify_fd = -1;
      for (auto& [name, f] : c.files) f.current = false;
      return;
    }
    // Events vary in length: each is a header followed by ev->len bytes of padded name, and the
    // next one starts right after.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      const std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      for (auto& [path, f] : c.files) {
        // After a queue overflow it is unknown which events were lost, so every file has to be
        // checked again.
        if (ev->wd == -1 || (ev->mask & IN_Q_OVERFLOW)) {
          f.current = false;
        } else if (ev->wd == f.file_wd) {
          f.current = false;
        } else if (ev->wd == f.dir_wd && (name.empty() || name == f.base)) {
          f.current = false;  // the directory itself, or the file's own name
        }
        // The kernel has dropped this watch. Forgetting its number keeps a later event from being
        // matched to the wrong file.
        if (ev->mask & IN_IGNORED) {
          if (ev->wd == f.file_wd) f.file_wd = -1;
          if (ev->wd == f.dir_wd) f.dir_wd = -1;
        }
      }
    }
  }
}

// Sets both watches of a file before its stat, so that no change after the
// stat goes unseen; false when they cannot be set (the file is then stat'ed
// on every read). A path whose directory is reached through a symbolic link
// is not watched: the link could change without an event here.
bool ds_watch(DsCache& c, const std::string& file, Cached* f) {
  if (c.notify_fd == -2) {
    c.notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A function static, so the handlers are registered once per process. Without them a forked
    // child would share the descriptor, so watching is given up.
    static const bool registered = pthread_atfork(ds_fork_prepare, ds_fork_parent, ds_fork_child) == 0;
    if (!registered && c.notify_fd >= 0) {
      close(c.notify_fd);
      c.notify_fd = -1;
    }
  }
  if (c.notify_fd < 0) return false;
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const std::string dir = file.substr(0, slash);
  char real[PATH_MAX];
  // The directory must be spelled exactly as realpath gives it; a path with a "." part or a
  // doubled slash is therefore not watched either.
  if (!realpath(dir.c_str(), real) || dir != real) return false;
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  f->base = file.substr(slash + 1);
  // Adding a watch that already exists returns the same number, so repeated loads do not pile up
  // watches. Files in one directory share this number, which is why ds_take_events also compares
  // the name.
  f->dir_wd = inotify_add_watch(c.notify_fd, dir.c_str(), DS_DIR_EVENTS | IN_ONLYDIR);
  f->file_wd = inotify_add_watch(c.notify_fd, file.c_str(), DS_FILE_EVENTS | IN_DONT_FOLLOW);
  return f->dir_wd >= 0 && f->file_wd >= 0;
}

bool ds_ident(const std::string& path, FileIdent* id) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id->ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id->size = st.st_size;
  id->ino = st.st_ino;
  return true;
}

bool ds_read_file(const std::string& path, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    // Stops within one buffer past the limit, so an oversized file is not read whole.
    if (text->size() > QMDS_FILE_MAX) break;  // the parser reports it
  }
  close(fd);
  return ok;
}

// The current directory of `file`, loading it when it is new or changed.
// 0; 0xD117 unreadable; 0xD11D broken (the reason kept for qmds_last_load_error).
QmRc ds_load(const std::string& file, std::shared_ptr<const DsDir>* out) {
  DsCache& c = cache();
  // Held through the whole load, so threads asking for the same file wait and then share one
  // parse.
  std::lock_guard lock(c.mu);
  // Has to come before the test of the current flag, which is only as fresh as the events taken.
  ds_take_events(c);
  auto it = c.files.find(file);
  if (it != c.files.end() && it->second.current) {
    *out = it->second.dir;
    return QM_OK;
  }
  Cached watch;
  if (it != c.files.end()) watch = it->second;
  // The order is watch, ident, read. A change during the read then either raises an event or
  // leaves an older ident behind, and both make the next call look again.
  const bool watched = ds_watch(c, file, &watch);
  // Stored at once, even if the load fails below, so that later events are matched against the
  // watches now in force.
  if (it != c.files.end()) {
    it->second.dir_wd = watch.dir_wd;
    it->second.file_wd = watch.file_wd;
    it->second.base = watch.base;
  }
  FileIdent id;
  if (!ds_ident(file, &id)) {
    c.last_error = file + ": cannot be read";
    return QM_AB_OPEN_FAIL1;
  }
  // Touched by an event but the same by ident: no parse, and the flag is set again if the watches
  // hold.
  if (it != c.files.end() && it->second.ident == id) {
    it->second.current = watched;
    *out = it->second.dir;
    return QM_OK;
  }
  std::string text;
  if (!ds_read_file(file, &text)) {
    c.last_error = file + ": cannot be read";
    return QM_AB_OPEN_FAIL1;
  }
  // Parsed into a new object, because cursors and books may still hold the previous one.
  auto dir = std::make_shared<DsDir>();
  int line = 0;
  std::string why;
  // The cached entry keeps its old ident after a failure, so the next call parses the file again.
  if (!qmds_parse(text, dir.get(), &line, &why)) {
    c.last_error = file + ":" + std::to_string(line) + ": " + why;
    cxenv_trace("cxdir", QM_AB_OPEN_FAIL2, "%s", c.last_error.c_str());
    return QM_AB_OPEN_FAIL2;
  }
  c.last_error.clear();
  // Counts successful loads across all files and starts at 1, so no two loads share a number and 0
  // can mean none.
  dir->generation = ++c.loads;
  ds_prepare_host(dir.get());
  exports_set_names(dir->mail_server, dir->ad_server, dir->dom_host);
  watch.ident = id;
  watch.dir = dir;
  watch.current = watched;
  c.files[file] = std::move(watch);
  *out = dir;
  return QM_OK;
}

// The book's directory, re-read when the file changed. A broken edit keeps
// the last good copy, so a running gateway is not cut off by a typo.
std::shared_ptr<const DsDir> ds_view(QmdsAB ab) {
  // Answers a share of the directory that stays valid after the lock is gone. An opened book
  // already has one, so a failed reload still leaves something to return.
  std::lock_guard lock(ab->mu);
  std::shared_ptr<const DsDir> fresh;
  if (ds_load(ab->file, &fresh) == QM_OK) ab->dir = fresh;
  return ab->dir;
}

// A null key gives no conditions and so matches all records. False means that a key value could
// not be read.
bool ds_key_values(const QmfField* key, std::vector<DsField>* out) {
  if (!key) return true;
  for (const QmfField* f = key; f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    DsField k;
    k.id = f->id;
    if (!ds_read_field(*f, &k.v)) return false;
    out->push_back(std::move(k));
  }
  return true;
}

// All key fields must be present in the record and equal; the order in which the key lists them
// does not matter.
bool ds_key_match(const DsRecord& r, const std::vector<DsField>& key) {
  for (const auto& k : key) {
    const DsField* f = r.find(k.id);
    if (!f || !ds_value_equal(f->v, k.v)) return false;
  }
  return true;
}

// Result order: the index's key fields (an absent field first), then record number.
void ds_sort(const DsDir& dir, const DsIndex& ix, std::vector<size_t>* hits) {
  std::stable_sort(hits->begin(), hits->end(), [&](size_t a, size_t b) {
    const DsRecord& x = dir.recs[a];
    const DsRecord& y = dir.recs[b];
    for (uint16_t id : ix.keys) {
      if (!id) break;
      const DsField* p = x.find(id);
      const DsField* q = y.find(id);
      if (!p || !q) {
        // Exactly one record has the field here, and the one without it sorts first. When both
        // lack it, the next key decides.
        if (p != q) return p == nullptr;
        continue;
      }
      int c = ds_value_compare(p->v, q->v);
      if (c) return c < 0;
    }
    return x.recno < y.recno;
  });
}

// Joins the fields with "and" when all is true, otherwise with "or". Nested groups choose their
// own way: a top level holding an any-group of A and B, then C, means (A or B) and C. An empty
// group is true for "and" and false for "or".
bool ds_query_match(const DsRecord& r, const QmfField* q, bool all, int depth) {
  for (const QmfField* f = q; f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    bool m = false;
    if (f->id == QMDS_F_GROUP && f->vkind == QMF_RECORD && f->value.p) {
      // A group below the depth limit counts as not matching, which also ends the recursion.
      m = depth < QMDS_QUERY_DEPTH_MAX &&
          ds_query_match(r, static_cast<const QmfField*>(f->value.p), f->type != QMDS_OP_ANY, depth + 1);
    } else {
      const DsField* have = r.find(f->id);
      DsValue want;
      switch (f->type) {
        case QMDS_OP_PRESENT:
          m = have != nullptr;
          break;
        case QMDS_OP_EQ:
          m = have && ds_read_field(*f, &want) && ds_value_equal(have->v, want);
          break;
        case QMDS_OP_BEGINS:
          if (have && ds_read_field(*f, &want)) {
            // For a list it is enough that one entry begins with the wanted text.
            if (have->v.kind == DsValue::LIST) {
              for (const auto& e : have->v.list) m = m || ds_fold_begins(e, ds_value_text(want));
            } else {
              m = ds_fold_begins(ds_value_text(have->v), ds_value_text(want));
            }
          }
          break;
        default:
          m = false;
          break;
      }
    }
    if (all && !m) return false;
    if (!all && m) return true;
  }
  return all;
}

// A flat query has depth 1 and one with a group inside has depth 2.
int ds_query_depth(const QmfField* q) {
  int deepest = 0;
  for (const QmfField* f = q; f && f->id != QMF_END; ++f)
    if (f->id == QMDS_F_GROUP && f->vkind == QMF_RECORD && f->value.p) {
      int d = ds_query_depth(static_cast<const QmfField*>(f->value.p));
      // The caller only needs to know that the limit is passed, so the remaining groups are not
      // measured.
      if (d > QMDS_QUERY_DEPTH_MAX) return d + 1;
      deepest = std::max(deepest, d);
    }
  return deepest + 1;
}

// Collects positions in dir.recs, not records. Key and query must both hold, and the order comes
// from the index alone.
QmRc ds_select(const DsDir& dir, const DsIndex& ix, const QmfField* key, const QmfField* query,
               std::vector<size_t>* hits) {
  std::vector<DsField> kv;
  if (!ds_key_values(key, &kv)) return QM_BAD_PATH;
  for (size_t i = 0; i < dir.recs.size(); ++i) {
    const DsRecord& r = dir.recs[i];
    if (r.kind != ix.kinds[0] && r.kind != ix.kinds[1]) continue;
    if (!ds_key_match(r, kv)) continue;
    if (query && !ds_query_match(r, query, true, 1)) continue;
    hits->push_back(i);
  }
  ds_sort(dir, ix, hits);
  return QM_OK;
}

// The result form of a record: every field, or the wanted ones; never the
// password hash.
QmRc ds_result(const DsRecord& r, const QmdsCursor& c, QmfField** out) {
  QmfField* rec = QmfAllocFields(0);
  if (!rec) return QM_NO_MEMORY;
  for (const auto& f : r.fields) {
    // Tested before the wanted list, so asking for the password field by id does not return it
    // either.
    if (f.id == QMDS_F_PASSWORD) continue;
    if (!c.all_fields && std::find(c.wanted.begin(), c.wanted.end(), f.id) == c.wanted.end()) continue;
    if (QmRc rc = ds_add_value(&rec, f.id, f.v)) {
      QmfFreeField(rec);
      return rc;
    }
  }
  *out = rec;
  return QM_OK;
}

// Turns the next n hits into a record list for the caller. No hits left is QM_OK with a null list
// and a count of 0.
QmRc ds_take(QmdsCursor* c, size_t n, QmfRecordList** list_r, uint32_t* count_r) {
  *list_r = nullptr;
  *count_r = 0;
  // pos only ever grows by take, so it cannot pass the end and the subtraction cannot wrap.
  size_t take = std::min(n, c->hits.size() - c->pos);
  if (take == 0) return QM_OK;
  QmfRecordList* list = QmfAllocRecordList(take);
  if (!list) return QM_NO_MEMORY;
  for (size_t k = 0; k < take; ++k) {
    const DsRecord& r = c->dir->recs[c->hits[c->pos + k]];
    list[k].kind = r.kind;
    list[k].recno = r.recno;
    if (QmRc rc = ds_result(r, *c, &list[k].rec)) {
      list[k].kind = 0;  // the list ends before the record that failed
      QmfFreeRecord(list);
      return rc;
    }
  }
  // Moved only after the whole batch is built; a failed call can be repeated without skipping
  // records.
  c->pos += take;
  *list_r = list;
  *count_r = static_cast<uint32_t>(take);
  return QM_OK;
}

std::unique_ptr<QmdsCursor> ds_cursor(std::shared_ptr<const DsDir> dir, const QmfField* wanted) {
  auto c = std::make_unique<QmdsCursor>();
  c->head.destroy = [](void* self) { QmfCursorDestroy(static_cast<QmdsCursor*>(self)); };
  c->dir = std::move(dir);
  // A null list means all fields, while a list with no entries means none: the records then carry
  // only their kind and number.
  if (wanted) {
    c->all_fields = false;
    for (const QmfField* f = wanted; f->id != QMF_END; ++f) c->wanted.push_back(f->id);
  }
  return c;
}

// Evaluates the whole selection at once. Reading from the cursor later only converts hits, so its
// order and contents are fixed here.
QmRc ds_read_all(QmdsAB ab, uint16_t type, uint16_t index, const QmfField* key, const QmfField* query,
                 const QmfField* wanted, std::unique_ptr<QmdsCursor>* out) {
  const DsIndex* ix = ds_index(type, index);
  if (!ix) return QM_BAD_PATH;
  auto c = ds_cursor(ds_view(ab), wanted);
  if (!c->dir) return QM_AB_OPEN_FAIL1;
  if (QmRc rc = ds_select(*c->dir, *ix, key, query, &c->hits)) return rc;
  *out = std::move(c);
  return QM_OK;
}

}  // namespace

// The numeric list is consulted first; an id found neither there nor in the switch is taken as
// 16-bit host text.
unsigned QmdsFieldType(uint16_t id) {
  for (uint16_t n : DS_NUMERIC)
    if (n == id) return QMDS_T_NONE;
  switch (id) {
    case 50105:
      return QMDS_T_HOST8;
    case 59001:
    case 59003:
    case QMDS_F_PASSWORD:
      return QMDS_T_NATIVE;
    default:
      return QMDS_T_HOST16;
  }
}

// Searches upward from the given directory and loads the nearest file. Unlike a later reload, this
// first load must succeed, because there is no earlier copy to fall back on.
QmRc QmdsABOpenPrim(const char* path, void* /*session*/, unsigned a, unsigned b, unsigned c, unsigned d,
                    QmdsAB* ab_r) {
  if (QmRc rc = cxenv_fail("QmdsABOpenPrim")) return rc;
  if (!ab_r) return QM_NO_MEMORY;
  *ab_r = nullptr;
  if (!path || !*path) return QM_AB_OPEN_FAIL1;
  // The file is in the directory given or in one of its parents. A relative
  // directory is taken from the current one, so that "." (a gateway running
  // in its gateway directory below the host) has parents to search too.
  std::string dir = path;
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return QM_AB_OPEN_FAIL1;
    dir = std::string(cwd) + "/" + dir;
  }
  std::string file;
  // From /a/b/c/d this tries that directory, then /a/b/c, /a/b and /a. Parents are found by
  // cutting the text of the path, so a trailing "." uses up one step.
  for (int up = 0; up <= DS_PARENTS_SEARCHED; ++up) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string cand = dir + "/" + DS_FILE;
    // Tests only that the file exists. One that exists but cannot be read ends the search, and
    // ds_load reports it.
    if (access(cand.c_str(), F_OK) == 0) {
      file = cand;
      break;
    }
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || dir == "/") break;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (file.empty()) {
    // The error text belongs to the cache, so it needs the cache's mutex; ds_load sets its own
    // messages under the same lock.
    std::lock_guard lock(cache().mu);
    cache().last_error = std::string(path) + ": no " + DS_FILE;
    cxenv_trace("QmdsABOpenPrim", QM_AB_OPEN_FAIL1, "%s", path);
    return QM_AB_OPEN_FAIL1;
  }
  std::shared_ptr<const DsDir> loaded;
  if (QmRc rc = ds_load(file, &loaded)) {
    cxenv_trace("QmdsABOpenPrim", rc, "%s", file.c_str());
    return rc;
  }
  auto ab = std::make_unique<QmdsAddressBook>();
  ab->file = file;
  ab->dir = loaded;
  unsigned p[4] = {a, b, c, d};
  std::copy(p, p + 4, ab->params);
  cxenv_trace("QmdsABOpenPrim", QM_OK, "%s", file.c_str());
  *ab_r = ab.release();
  return QM_OK;
}

// Looks at the file first, so the number belongs to its present contents. Callers pass it to the
// kept-answer calls to tie an answer to the directory it came from.
uint64_t QmdsABGeneration(QmdsAB ab) {
  if (!ab) return 0;
  auto dir = ds_view(ab);
  return dir ? dir->generation : 0;
}

bool QmdsABKeptGet(QmdsAB ab, uint64_t generation, std::string_view key, std::string* value_r) {
  if (!ab || !generation || !cxenv_diag_quiet()) return false;
  std::lock_guard lock(ab->mu);
  // An answer made from another load of the file is not returned.
  if (ab->kept_generation != generation) return false;
  auto it = ab->kept.find(std::string(key));
  if (it == ab->kept.end()) return false;
  *value_r = it->second;
  return true;
}

void QmdsABKeptPut(QmdsAB ab, uint64_t generation, std::string_view key, std::string_view value) {
  if (!ab || !generation) return;
  std::lock_guard lock(ab->mu);
  // Any other generation, even an older one, empties the store, so it never mixes answers of two
  // loads. A full store is emptied as well rather than dropping single entries.
  if (ab->kept_generation != generation || ab->kept.size() >= QMDS_KEPT_MAX) {
    ab->kept.clear();
    ab->kept_generation = generation;
  }
  ab->kept.insert_or_assign(std::string(key), std::string(value));
}

// Needs no lock, since the name does not change after the book is opened.
std::string qmds_file_of(QmdsAB ab) { return ab ? ab->file : std::string(); }

// Open cursors hold their own share of the directory and outlive the book. The book is not freed
// when the call returns an error.
QmRc QmdsABClose(QmdsAB ab) {
  if (QmRc rc = cxenv_fail("QmdsABClose")) return rc;
  std::unique_ptr<QmdsAddressBook> gone(ab);
  return QM_OK;
}

// Finds the gateway directory with this name, compared with case folding, and answers a two-field
// record of its domain and post office. The first match wins, and the caller owns the record.
QmRc QmdsCxGetName(QmdsAB ab, const char* home_name, QmfField** record_r) {
  if (QmRc rc = cxenv_fail("QmdsCxGetName")) return rc;
  if (!ab || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  auto dir = ds_view(ab);
  if (!home_name) return QM_DS_NO_GATEWAY;
  for (const auto& g : dir->gwdirs) {
    if (ds_fold_compare(g.name, home_name) != 0) continue;
    QmfField* rec = nullptr;
    DsValue dom{DsValue::HOST16, 0, g.domain, {}, {}, {}};
    DsValue po{DsValue::HOST16, 0, g.po, {}, {}, {}};
    if (QmRc rc = ds_add_value(&rec, QMDS_F_DOMAIN, dom)) return rc;
    if (QmRc rc = ds_add_value(&rec, QMDS_F_PO, po)) {
      QmfFreeField(rec);
      return rc;
    }
    *record_r = rec;
    cxenv_trace("QmdsCxGetName", QM_OK, "%s", home_name);
    return QM_OK;
  }
  cxenv_trace("QmdsCxGetName", QM_DS_NO_GATEWAY, "%s", home_name);
  return QM_DS_NO_GATEWAY;
}

// Reads everything in one batch through a temporary cursor. No match is QM_OK with a count of 0.
QmRc QmdsEntryReadNoIterPrim(QmdsAB ab, unsigned /*mode*/, uint16_t type, uint16_t index, const QmfField* key,
                             const QmfField* wanted, QmfRecordList** list_r, uint32_t* count_r) {
  if (QmRc rc = cxenv_fail("QmdsEntryReadNoIterPrim")) return rc;
  if (!ab || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  std::unique_ptr<QmdsCursor> c;
  if (QmRc rc = ds_read_all(ab, type, index, key, nullptr, wanted, &c)) return rc;
  QmRc rc = ds_take(c.get(), c->hits.size(), list_r, count_r);
  cxenv_trace("QmdsEntryReadNoIterPrim", rc, "%u/%u -> %u", type, index, *count_r);
  return rc;
}

// A null *cursor starts a selection and leaves the new cursor there. Later calls pass it back, and
// their type, index, key and wanted fields no longer affect the result. The caller ends it with
// QmfCursorDestroy, also after the end of the index.
QmRc QmdsEntryReadPrim(QmdsAB ab, unsigned /*mode*/, uint16_t type, uint16_t index, const QmfField* key,
                       const QmfField* wanted, uint32_t batch, QmdsCursor** cursor, QmfRecordList** list_r,
                       uint32_t* count_r) {
  if (QmRc rc = cxenv_fail("QmdsEntryReadPrim")) return rc;
  if (!ab || !cursor || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  if (!*cursor) {
    std::unique_ptr<QmdsCursor> c;
    if (QmRc rc = ds_read_all(ab, type, index, key, nullptr, wanted, &c)) return rc;
    *cursor = c.release();
  }
  QmdsCursor* c = *cursor;
  if (QmRc rc = ds_take(c, batch ? batch : 1, list_r, count_r)) return rc;
  // The end is reported together with the last records, not after them: five hits in batches of
  // two give 2 and 2 with QM_OK, then 1 with QM_DS_END_OF_INDEX.
  QmRc rc = c->pos >= c->hits.size() ? QM_DS_END_OF_INDEX : QM_OK;
  cxenv_trace("QmdsEntryReadPrim", rc, "%u/%u -> %u", type, index, *count_r);
  return rc;
}

// Updates the caller's record in place. Fields the entry does not have, and the password field,
// keep what they held; after an error, fields before the failing one are already replaced.
QmRc QmdsEntryGetAttrPrim(QmdsAB ab, unsigned /*mode*/, uint16_t /*type*/, uint32_t recno, unsigned /*flags*/,
                          QmfField** wanted) {
  if (QmRc rc = cxenv_fail("QmdsEntryGetAttrPrim")) return rc;
  if (!ab || !wanted || !*wanted) return QM_NO_MEMORY;
  auto dir = ds_view(ab);
  // Entry ids are record numbers, which come from any index of the directory.
  if (recno == 0 || recno > dir->recs.size()) return QM_STORE_NO_RECORD;
  // Record numbers start at 1, hence the test for 0 above.
  const DsRecord& r = dir->recs[recno - 1];
  for (QmfField* w = *wanted; w->id != QMF_END; ++w) {
    if (w->id == QMF_DROPPED || w->id == QMDS_F_PASSWORD) continue;
    const DsField* have = r.find(w->id);
    if (!have) continue;
    QmfField* one = nullptr;
    if (QmRc rc = ds_add_value(&one, w->id, have->v)) return rc;
    // The old value goes with a one-field record; the new one moves in.
    QmfField* old = QmfAllocFields(1);
    if (!old) {
      QmfFreeField(one);
      return QM_NO_MEMORY;
    }
    // A field cannot be freed alone here, so it moves into a record of its own that is freed as a
    // whole.
    old[0] = *w;
    QmfFreeField(old);
    *w = one[0];
    // Frees just the outer block; the value inside now belongs to *w.
    _QmmmFree(one);
  }
  return QM_OK;
}

// Works in two steps: membership records (220) that match the key, then for each the group objects
// (205) with the same domain, post office and user. Results follow the order of the memberships,
// not an index.
QmRc QmdsEntryGetGroupsIn(QmdsAB ab, const QmfField* key, const QmfField* wanted, QmfRecordList** list_r,
                          uint32_t* count_r) {
  if (QmRc rc = cxenv_fail("QmdsEntryGetGroupsIn")) return rc;
  if (!ab || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  std::vector<DsField> kv;
  if (!ds_key_values(key, &kv)) return QM_BAD_PATH;
  auto c = ds_cursor(ds_view(ab), wanted);
  const DsDir& dir = *c->dir;
  for (const DsRecord& m : dir.recs) {
    if (m.kind != 220) continue;
    bool ok = true;
    for (const auto& k : kv) {
      const DsField* f = m.find(k.id);
      if (!f && k.id == 50041) f = m.find(50118);  // members named by their other id
      if (!f || !ds_value_equal(f->v, k.v)) ok = false;
    }
    if (!ok) continue;
    for (size_t i = 0; i < dir.recs.size(); ++i) {
      const DsRecord& g = dir.recs[i];
      if (g.kind != 205) continue;
      const DsField* kind = g.find(QMDS_F_OBJKIND);
      // Of the 205 records only those whose object kind is the number 2 are taken as groups.
      if (!kind || kind->v.kind != DsValue::NUM || kind->v.num != 2) continue;
      bool same = true;
      for (uint16_t id : {QMDS_F_DOMAIN, QMDS_F_PO, QMDS_F_USER}) {
        const DsField* a = g.find(id);
        const DsField* b = m.find(id);
        if (!a || !b || !ds_value_equal(a->v, b->v)) same = false;
      }
      // Several memberships can lead to one group, which is listed once.
      if (same && std::find(c->hits.begin(), c->hits.end(), i) == c->hits.end()) c->hits.push_back(i);
    }
  }
  return ds_take(c.get(), c->hits.size(), list_r, count_r);
}

// Checks the items of all hits before building any result, so one malformed record fails the whole
// call.
QmRc QmdsCustomRecRead(QmdsAB ab, const QmfField* key, unsigned /*flags*/, QmfRecordList** list_r,
                       uint32_t* count_r) {
  if (QmRc rc = cxenv_fail("QmdsCustomRecRead")) return rc;
  if (!ab || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  std::unique_ptr<QmdsCursor> c;
  if (QmRc rc = ds_read_all(ab, QMDS_KIND_CUSTOM, 0, key, nullptr, nullptr, &c)) return rc;
  for (size_t i : c->hits) {
    const DsField* items = c->dir->recs[i].find(QMDS_F_CUSTOM_ITEMS);
    // Items already held in parsed form need no walk; a value that is neither items nor bytes is
    // refused.
    if (!items || items->v.kind == DsValue::ITEMS) continue;
    bool ok = items->v.kind == DsValue::BYTES;
    // Raw bytes must walk to an id 0 inside the value.
    const std::string& b = items->v.text;
    size_t p = 0;
    while (ok) {
      // Each item is a 2-byte id, a 2-byte length, both low byte first, and its data. The bytes 05
      // 00 02 00 AA BB 00 00 step from 0 to 6 and end at id 0. A length that runs past the value
      // is caught here on the next round.
      if (p + 2 > b.size()) {
        ok = false;
        break;
      }
      unsigned id = static_cast<unsigned char>(b[p]) | static_cast<unsigned char>(b[p + 1]) << 8;
      if (id == 0) break;
      if (p + 4 > b.size()) {
        ok = false;
        break;
      }
      unsigned len = static_cast<unsigned char>(b[p + 2]) | static_cast<unsigned char>(b[p + 3]) << 8;
      p += 4 + len;
    }
    if (!ok) {
      cxenv_trace("QmdsCustomRecRead", QM_DS_CUSTOM_FAIL, "record %u", c->dir->recs[i].recno);
      return QM_DS_CUSTOM_FAIL;
    }
  }
  QmRc rc = ds_take(c.get(), c->hits.size(), list_r, count_r);
  cxenv_trace("QmdsCustomRecRead", rc, "-> %u", *count_r);
  return rc;
}

// The start key is used as an equality filter, like the key of the read calls, and not as a lower
// bound. The end key and direction are not looked at.
QmRc QmdsIteratorNewPrim(QmdsAB ab, unsigned /*mode*/, uint16_t type, unsigned /*dir*/, uint16_t index,
                         const QmfField* start_key, const QmfField* /*end_key*/, unsigned /*flags*/,
                         const QmfField* query, unsigned /*flags2*/, QmdsCursor** iterator_r) {
  if (QmRc rc = cxenv_fail("QmdsIteratorNewPrim")) return rc;
  if (!ab || !iterator_r) return QM_NO_MEMORY;
  *iterator_r = nullptr;
  // Refused up front, since ds_query_match would otherwise quietly treat the groups that are too
  // deep as not matching.
  if (query && ds_query_depth(query) > QMDS_QUERY_DEPTH_MAX) return QM_BAD_PATH;
  std::unique_ptr<QmdsCursor> c;
  if (QmRc rc = ds_read_all(ab, type, index, start_key, query, nullptr, &c)) return rc;
  *iterator_r = c.release();
  return QM_OK;
}

// The end shows as QM_OK with a count of 0, unlike QmdsEntryReadPrim, which has its own code for
// it. Asking for 0 records reads one.
QmRc QmdsIteratorRead(QmdsCursor* it, unsigned /*mode*/, uint32_t n, unsigned /*flags*/, QmfRecordList** list_r,
                      uint32_t* count_r) {
  if (QmRc rc = cxenv_fail("QmdsIteratorRead")) return rc;
  if (!it || !list_r || !count_r) return QM_NO_MEMORY;
  return ds_take(it, n ? n : 1, list_r, count_r);
}

// Also reached through the cursor's object head when a record field owns it. Null does nothing.
void QmfCursorDestroy(QmdsCursor* cursor) { std::unique_ptr<QmdsCursor> gone(cursor); }

// The first user record with matching domain, post office and name decides. No such user is
// QM_STORE_NO_RECORD; a user without a stored hash, or with another password, is QM_ACCESS.
QmRc qmds_check_password(QmdsAB ab, const char* domain, const char* po, const char* user, const char* password) {
  if (QmRc f = cxenv_fail("qmds_check_password")) return f;
  if (!ab || !domain || !po || !user || !password) return QM_NO_MEMORY;
  auto dir = ds_view(ab);
  for (const DsRecord& r : dir->recs) {
    if (r.kind != 205) continue;
    const DsField* d = r.find(QMDS_F_DOMAIN);
    const DsField* p = r.find(QMDS_F_PO);
    const DsField* u = r.find(QMDS_F_USER);
    if (!d || !p || !u || ds_fold_compare(d->v.text, domain) || ds_fold_compare(p->v.text, po) ||
        ds_fold_compare(u->v.text, user))
      continue;
    const DsField* h = r.find(QMDS_F_PASSWORD);
    if (!h) return QM_ACCESS;
    // crypt_r works in this local block, so threads do not share state, and its result points into
    // it.
    struct crypt_data cd {};
    // The stored hash doubles as the setting: it names the method and salt with which the password
    // is hashed again.
    const char* got = crypt_r(password, h->v.text.c_str(), &cd);
    // crypt_r reports failure by null or by a string starting with '*', which must not be compared
    // as a hash.
    if (!got || got[0] == '*') return QM_ACCESS;
    size_t n = h->v.text.size();
    if (std::strlen(got) != n) return QM_ACCESS;
    unsigned char diff = 0;  // constant time over the hash
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(got[i] ^ h->v.text[i]);
    return diff ? QM_ACCESS : QM_OK;
  }
  return QM_STORE_NO_RECORD;
}

// Copies the first match out, so the result does not depend on the directory staying loaded. A
// null user leaves the user field untested.
bool qmds_find_record(QmdsAB ab, uint16_t kind, std::string_view domain, std::string_view po, const char* user,
                      DsRecord* out) {
  if (!ab) return false;
  auto dir = ds_view(ab);
  if (!dir) return false;
  for (const DsRecord& r : dir->recs) {
    if (r.kind != kind) continue;
    const DsField* d = r.find(QMDS_F_DOMAIN);
    const DsField* p = r.find(QMDS_F_PO);
    if (!d || !p || ds_fold_compare(d->v.text, domain) || ds_fold_compare(p->v.text, po)) continue;
    if (user) {
      const DsField* u = r.find(QMDS_F_USER);
      if (!u || ds_fold_compare(u->v.text, user)) continue;
    }
    *out = r;
    return true;
  }
  return false;
}

// Answers a copy made under the lock. The text is empty again after the next successful parse.
std::string qmds_last_load_error() {
  std::lock_guard lock(cache().mu);
  return cache().last_error;
}
