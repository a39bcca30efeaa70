// cxhost serve: the host delivery daemon. It takes every host message the
// gateways put into their qmcsin and files it into the in-box of each
// recipient, durably and once per recipient; `store deliver` runs one pass.
// What the host cannot serve goes to DIR/undelivered/, never lost.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"

namespace {

constexpr size_t BATCH_MAX = 64;              // messages sharing one store transaction
constexpr int RESCAN_MS = 2000;               // a rescan even without a file event
constexpr int RETRY_PAUSE_MS = 2000;          // after a busy store or a full disk
constexpr size_t TRANSPORT_MAX = 512u << 20;  // bytes of one transport file read for its digest
constexpr uint32_t STATE_DELIVER = 6, TYPE_LISTED = 0x800;
constexpr uint16_t DEST_ADMIN = 200;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

std::string hex(QmRc rc) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04X", rc);
  return std::string(b) + " " + cxenv_code_text(rc);
}

std::string units(const void* p, size_t bytes) {
  std::vector<uint16_t> w(bytes / 2 + 1, 0);
  if (p) std::memcpy(w.data(), p, (bytes / 2) * 2);
  return CxHostToUtf8(w.data());
}

struct Recipient {
  std::string domain, po, user;
  std::string where() const { return domain + "/" + po + "/" + user; }
};

struct Message {
  MtMsg m = nullptr;
  std::string name, path;
  std::array<unsigned char, 32> digest{};
  QmfField* item = nullptr;
  std::vector<Recipient> rcpts;
  std::vector<std::pair<Recipient, std::string>> refused;  // recipient, reason
  bool retry = false;
};

struct Daemon {
  std::string host_dir, work, undelivered;
  bool one_pass = false;
};

void say(const char* verb, const std::string& name, const std::string& rest) {
  std::fprintf(stderr, "cxhost serve: %s %s%s\n", verb, name.c_str(), rest.c_str());
}

// Keeps a file the host cannot serve: moved under its own name (a free
// variant of it, never over another file), with one line per reason.
void keep_undelivered(const Daemon& d, const std::string& path, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& why) {
  (void)mkdir(d.undelivered.c_str(), 0750);  // may exist
  char taken[QMIO_PATH_MAX];
  if (QmRc rc = cxenv_file_move_aside(path.c_str(), (d.undelivered + "/" + name).c_str(), 0, 1000, taken)) {
    say("cannot keep", name, ": " + cxhost_rc_words(rc));
    return;  // it stays where it is and is tried again
  }
  std::string to = taken;
  std::string lines;
  std::string kept = to.substr(to.rfind('/') + 1);
  for (auto& [who, reason] : why) lines += kept + " " + who + " " + reason + "\n";
  if (int fd = open((d.undelivered + "/undelivered.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      fd >= 0) {
    (void)!write(fd, lines.data(), lines.size());
    (void)fsync(fd);
    close(fd);
  }
  for (auto& [who, reason] : why)
    say("undelivered", name, " for " + who + ": " + reason + " (kept as " + to + ")");
}

// The recipients this host files: user packets in state 6 without the
// listed-only bit, of destinations without it.
void recipients(QmfField* item, std::vector<Recipient>* out) {
  QmfField* f = QmfLocateField(QME_PKT_DEST, item);
  QmdlList* dist =
      f && f->vkind == QMF_OBJECT ? QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p)) : nullptr;
  for (void* e = QmdlGet(dist, QMDL_FIRST); e; e = QmdlGet(dist, QMDL_NEXT)) {
    QmfField* dr = nullptr;
    if (QmeGetStructFields(e, QME_PKT_DEST, &dr) == QM_OK) {
      const QmfField* t = QmfLocateField(44, dr);
      const QmfField* dom = QmfLocateField(52, dr);
      const QmfField* po = QmfLocateField(71, dr);
      QmfField* users = QmfLocateField(QME_PKT_USER, dr);
      auto* ul = users ? static_cast<QmdlList*>(const_cast<void*>(users->value.p)) : nullptr;
      bool listed = t && t->vkind == QMF_NUM && (t->value.u & TYPE_LISTED);
      for (void* u = listed || !dom || !po ? nullptr : QmdlGet(ul, QMDL_FIRST); u; u = QmdlGet(ul, QMDL_NEXT)) {
        QmfField* ur = nullptr;
        if (QmeGetStructFields(u, QME_PKT_USER, &ur) == QM_OK) {
          const QmfField* st = QmfLocateField(42057, ur);
          const QmfField* ut = QmfLocateField(44, ur);
          const QmfField* name = QmfLocateField(128, ur);
          bool take = st && st->vkind == QMF_NUM && st->value.u == STATE_DELIVER && name &&
                      name->vkind != QMF_NUM && !(ut && ut->vkind == QMF_NUM && (ut->value.u & TYPE_LISTED));
          if (take)
            out->push_back({units(dom->value.p, dom->length), units(po->value.p, po->length),
                            units(name->value.p, name->length)});
        }
        QmfFreeField(ur);
        _QmmmFree(u);
      }
    }
    QmfFreeField(dr);
    _QmmmFree(e);
  }
}

void remove_work_files(const std::string& work) {
  for (const std::string& n : cxhost_list_dir(work)) (void)unlink((work + "/" + n).c_str());
}

QmRc set_num(QmfField** rec, uint16_t id, uint32_t v, uint16_t len = 4) {
  if (QmfField* f = QmfLocateField(id, *rec); f && f->vkind == QMF_NUM) {
    f->value.u = v;
    return QM_OK;
  }
  return QmfAddFieldNum(rec, id, 1, 0, v, len);
}

// The fields the host adds when it receives an item.
QmRc delivery_fields(QmfField** rec) {
  for (QmfField* f = *rec; f->id; ++f)
    if (f->id == QME_FLD_MEMBER) f->id = 32170;  // never a membership from outside
  uint32_t now = static_cast<uint32_t>(CxClockNowUtc());
  QmRc rc = set_num(rec, 35, 1);
  if (rc == QM_OK) rc = set_num(rec, 34, now);
  if (rc == QM_OK) rc = set_num(rec, 528, now);
  if (rc == QM_OK) rc = set_num(rec, 131, 0);
  if (rc == QM_OK && !QmfLocateField(112, *rec)) rc = QmfAddFieldNum(rec, 112, 1, 0, 2, 2);
  return rc;
}

bool read_whole(const std::string& path, std::vector<unsigned char>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return out->size() <= TRANSPORT_MAX;
}

// Takes one message: administration replies and status items are drained,
// unreadable messages kept, others read for filing. False when done with it.
bool prepare(const Daemon& d, MtMsg m, Message* msg) {
  msg->m = m;
  msg->path = mt_MsgFilePath(m);
  msg->name = msg->path.substr(msg->path.rfind('/') + 1);
  MtDestInfo dest{};
  bool admin = mt_MsgGetDestInfo(m, &dest) == QM_OK && dest.type == DEST_ADMIN;
  _QmmmFree(dest.block);
  std::string why;
  if (admin) {
    if (!cxhost_drain_message(d.host_dir, m, &why)) {
      say("cannot drain", msg->name, ": " + why);
      (void)mt_MsgCloseDelete(&m, 0, 0);  // stays queued
      return false;
    }
    (void)mt_MsgClose(m);  // done: the file goes
    return false;
  }
  std::vector<unsigned char> bytes;
  bool ok = read_whole(msg->path, &bytes);
  // The file's name for "filed already": its bytes without the take and use
  // counts, which every take of the queue changes.
  for (size_t i = MT_TAKE_COUNT_OFFSET; ok && i < MT_TAKE_COUNT_OFFSET + 3 && i < bytes.size(); ++i) bytes[i] = 0;
  if (ok) msg->digest = cxhost_sha256(bytes.data(), bytes.size());
  QmcomMessage* enc = nullptr;
  uint16_t kind = 0;
  QmRc rc = ok ? QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m) : QmRc(QM_IO_ERROR);
  if (rc == QM_OK) rc = QmeTransReadTransEcl(0, enc, d.work.c_str(), QME_READ_FORKS | 0x102, &msg->item, &kind, 0);
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  if (rc == QM_OK && kind >= 156 && kind <= 159) {
    // Status items go where drain puts them.
    QmfFreeField(msg->item);
    msg->item = nullptr;
    remove_work_files(d.work);
    (void)mt_MsgRewindRecipients(m);
    if (!cxhost_drain_message(d.host_dir, m, &why)) {
      say("cannot drain", msg->name, ": " + why);
      (void)mt_MsgCloseDelete(&m, 0, 0);
      return false;
    }
    (void)mt_MsgClose(m);
    return false;
  }
  if (rc == QM_OK) rc = delivery_fields(&msg->item);
  if (rc) {
    QmfFreeField(msg->item);
    msg->item = nullptr;
    remove_work_files(d.work);
    keep_undelivered(d, msg->path, msg->name, {{"-", "unreadable message (" + hex(rc) + ")"}});
    (void)mt_MsgCloseDelete(&m, 0, 0);  // the file was moved
    return false;
  }
  recipients(msg->item, &msg->rcpts);
  return true;
}

// Files the batch store by store; a store that is busy or full leaves its
// messages queued for a retry.
void file_batch(const Daemon& d, std::vector<Message>& batch) {
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<size_t, size_t>>> stores;
  for (size_t i = 0; i < batch.size(); ++i)
    for (size_t k = 0; k < batch[i].rcpts.size(); ++k)
      stores[{batch[i].rcpts[k].domain, batch[i].rcpts[k].po}].push_back({i, k});
  for (auto& [key, list] : stores) {
    QmeDeliveryBatch* b = nullptr;
    QmRc rc = qme_store_batch_open(d.host_dir.c_str(), key.first.c_str(), key.second.c_str(), &b);
    if (rc == QM_STORE_NO_USER) {
      for (auto [i, k] : list) batch[i].refused.push_back({batch[i].rcpts[k], "post office without a store"});
      continue;
    }
    std::vector<std::pair<size_t, std::string>> lines;
    for (size_t j = 0; rc == QM_OK && j < list.size(); ++j) {
      auto [i, k] = list[j];
      const Recipient& r = batch[i].rcpts[k];
      bool filed = false;
      uint32_t recno = 0;
      // The forks' stream references name their work files whole.
      QmRc f =
          qme_store_batch_file(b, r.user.c_str(), batch[i].digest.data(), batch[i].item, nullptr, &filed, &recno);
      if (f == QM_BUSY || f == QM_DISK_FULL || f == QM_NO_MEMORY || f == QM_IO_ERROR) {
        rc = f;
      } else if (f == QM_STORE_NO_USER) {
        batch[i].refused.push_back({r, "not a user of the directory"});
      } else if (f) {
        batch[i].refused.push_back({r, "refused by the store (" + hex(f) + ")"});
      } else {
        lines.push_back({i, (filed ? " to " : " already filed for ") + r.where() +
                                (filed ? " as " + std::to_string(recno) : "")});
      }
    }
    if (rc == QM_OK)
      rc = qme_store_batch_commit(b);
    else
      qme_store_batch_abort(b);
    // Tests crash the daemon here, the items filed and the files still queued.
    if (rc == QM_OK && cxenv_fail("serve_after_commit")) _exit(9);
    if (rc) {
      for (auto [i, k] : list) batch[i].retry = true;
      say("store busy", key.first + "/" + key.second, ": " + hex(rc) + ", messages stay queued");
      continue;
    }
    for (auto& [i, text] : lines) say("delivered", batch[i].name, text);
  }
}

void finish(const Daemon& d, Message& msg) {
  QmfFreeField(msg.item);
  msg.item = nullptr;
  if (msg.retry) {
    (void)mt_MsgCloseDelete(&msg.m, 0, 0);  // stays queued
    return;
  }
  if (!msg.refused.empty()) {
    std::vector<std::pair<std::string, std::string>> why;
    for (auto& [r, reason] : msg.refused) why.push_back({r.where(), reason});
    keep_undelivered(d, msg.path, msg.name, why);
    (void)mt_MsgCloseDelete(&msg.m, 0, 0);  // the file was moved
    return;
  }
  if (msg.rcpts.empty()) say("no recipient of this host in", msg.name, "");
  if (QmRc rc = mt_MsgClose(msg.m)) say("cannot remove", msg.name, ": " + hex(rc));
}

// One pass over a gateway's qmcsin. False when a store asked for a pause.
bool pass(const Daemon& d, const std::string& gw) {
  std::string id = gw.substr(gw.rfind('/') + 1);
  MtSessionParams p{1, 0, gw.c_str(), id.c_str()};
  MtSession* s = nullptr;
  if (QmRc rc = mt_SessionOpen(&p, &s)) {
    say("cannot open the queues of", gw, ": " + hex(rc));
    return true;
  }
  bool go_on = true;
  for (;;) {
    std::vector<Message> batch;
    while (batch.size() < BATCH_MAX) {
      MtMsg m = nullptr;
      QmRc rc = mt_MsgGetInputQ(s, &m);
      if (rc) break;
      Message msg;
      if (prepare(d, m, &msg)) batch.push_back(std::move(msg));
    }
    if (batch.empty()) break;
    file_batch(d, batch);
    bool retry = false;
    for (Message& msg : batch) {
      retry = retry || msg.retry;
      finish(d, msg);
    }
    remove_work_files(d.work);
    if (retry) {
      go_on = false;
      break;
    }
    if (g_stop.load()) break;  // the batch in hand is done
  }
  // Files the queue set aside as not transport files are kept too.
  std::string bad = std::string(mt_SessionQueueDir(s, 1)) + "/bad";
  for (const std::string& n : cxhost_list_dir(bad))
    keep_undelivered(d, bad + "/" + n, n, {{"-", "not a transport file"}});
  (void)mt_SessionClose(s);  // only frees
  return go_on;
}

std::vector<std::string> gateway_dirs(const Daemon& d) {
  std::vector<std::string> out;
  std::string root = d.host_dir + "/gateways";
  for (const std::string& n : cxhost_list_dir(root)) {
    struct stat st {};
    if (stat((root + "/" + n + "/qmcsin").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(root + "/" + n);
  }
  return out;
}

// inotify on every priority directory; a failed watch leaves the rescan.
int watch(const std::vector<std::string>& gws) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  for (const std::string& g : gws)
    for (int p = 0; p < 8; ++p)
      (void)inotify_add_watch(fd, (g + "/qmcsin/" + std::to_string(p)).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  return fd;
}

}  // namespace

int cxhost_serve(CxhostCtx& ctx, CxhostArgs args) {
  Daemon d;
  d.one_pass = !args.empty() && std::strcmp(args[0], "deliver") == 0;
  if (args.size() > (d.one_pass ? 1u : 0u))
    return cxhost_fail(d.one_pass ? "usage: store deliver" : "usage: serve");
  char abs[PATH_MAX];
  if (!realpath(ctx.host_dir.c_str(), abs)) return cxhost_fail(ctx.host_dir + ": " + std::strerror(errno));
  d.host_dir = abs;
  d.work = d.host_dir + "/serve.work";
  d.undelivered = d.host_dir + "/undelivered";
  if (mkdir(d.work.c_str(), 0700) != 0 && errno != EEXIST)
    return cxhost_fail(d.work + ": " + std::strerror(errno));
  remove_work_files(d.work);  // left by a daemon that was killed
  if (d.one_pass) {
    for (const std::string& g : gateway_dirs(d)) (void)pass(d, g);
    return CXHOST_OK;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: the wait below wakes
  sigaction(SIGINT, &sa, nullptr);
  std::vector<std::string> gws = gateway_dirs(d);
  int fd = watch(gws);
  say("serving", d.host_dir, " (" + std::to_string(gws.size()) + " gateway directories)");
  while (!g_stop.load()) {
    bool go_on = true;
    for (const std::string& g : gws) go_on = pass(d, g) && go_on;
    if (g_stop.load()) break;
    // A busy store or a full disk: a real pause, which new files do not cut short.
    for (int waited = 0; !go_on && waited < RETRY_PAUSE_MS && !g_stop.load(); waited += 100) CxClockSleepMs(100);
    pollfd pf{fd, POLLIN, 0};
    if (go_on) (void)poll(fd >= 0 ? &pf : nullptr, fd >= 0 ? 1 : 0, RESCAN_MS);
    char buf[4096];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    std::vector<std::string> now = gateway_dirs(d);
    if (now != gws) {
      gws = now;
      if (fd >= 0) close(fd);
      fd = watch(gws);
    }
  }
  if (fd >= 0) close(fd);
  say("stopped", d.host_dir, "");
  return CXHOST_OK;
}
