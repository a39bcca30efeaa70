// cxhost views of the transport: `queue` lists both queues and the held
// files, `dump` prints one message file, `drain` takes the host's input
// queue and files each message per user (administration replies apart).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmas.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"

namespace {

constexpr size_t SHOW_BYTES = 64;    // bytes of a block shown in a dump
constexpr size_t TEXT_SHOWN = 4096;  // longest native name converted for a dump

std::string hex(QmRc rc) { return cxhost_rc_words(rc); }

// A block as 8-bit text when it reads as such, else as host 16-bit text
// when it is characters ended by 0 units, else as hex.
std::string show_block(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  if (!p) return "(null)";
  if (n == 0) return "(empty)";
  std::string s;
  bool text = true;
  for (size_t i = 0; text && i < n; ++i) text = std::isprint(b[i]) || (b[i] == 0 && i == n - 1) || b[i] == '\n';
  if (text) {
    for (size_t i = 0; i < n && b[i]; ++i)
      s += b[i] == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(b[i]));
    return "'" + s + "'";
  }
  std::vector<uint16_t> units(n / 2 + 1, 0);
  for (size_t i = 0; i + 1 < n; i += 2) units[i / 2] = static_cast<uint16_t>(b[i] | (b[i + 1] << 8));
  bool ws6 = n >= 2 && n % 2 == 0;
  size_t count = 0;
  for (; ws6 && count < n / 2 && units[count]; ++count)
    ws6 = units[count] >= 0x20 && CxHostCharToUnicode(units[count]) != 0;
  for (size_t k = count; ws6 && k < n / 2; ++k) ws6 = units[k] == 0;
  if (ws6) return "\"" + CxHostToUtf8(units.data(), count) + "\"";
  char h[4];
  for (size_t i = 0; i < n && i < SHOW_BYTES; ++i) {
    std::snprintf(h, sizeof h, "%02x", b[i]);
    s += h;
  }
  return "x" + s + (n > SHOW_BYTES ? "..." : "");
}

std::string units(const uint16_t* u) { return u ? CxHostToUtf8(u) : std::string(); }

// Fields the host writes as host 8-bit text: display name, message id, the
// display lists and the subject.
bool host8_field(uint16_t id) { return id == 61 || id == 111 || id == 97 || id == 39 || id == 33 || id == 116; }

// Host 8-bit text as UTF-8 in single quotes, line ends shown as \n; at most
// TEXT_SHOWN bytes are read.
std::string show_host8(const void* p, size_t n) {
  if (!p) return "(null)";
  const auto* b = static_cast<const char*>(p);
  n = std::min(n, TEXT_SHOWN);
  // The text ends at a NUL unit; a character sequence may hold a zero byte.
  size_t end = 0;
  while (end < n && b[end]) {
    const size_t unit = HostUnitLen(reinterpret_cast<const uint8_t*>(b + end), n - end);
    end += unit ? unit : n - end;
  }
  std::string s;
  for (char c : CxHost8ToUtf8(std::string_view(b, std::min(end, n))))
    s += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "'" + s + "'";
}

// The text a status block carries behind its time, bits and handle words
// (empty when none); bytes outside printable ASCII, such as the 0xCC that
// joins a failed command to its reply, are shown as \xNN.
std::string status_block_text(const QmfField* f, size_t n) {
  constexpr size_t TEXT_AT = 12;
  const auto* b = static_cast<const unsigned char*>(f->value.p);
  if (f->id != 3 || f->type != 1 || !b || n <= TEXT_AT || !b[TEXT_AT]) return {};
  std::string s;
  char h[8];
  for (size_t i = TEXT_AT; i < n && b[i]; ++i) {
    if (b[i] >= 0x20 && b[i] < 0x7F) {
      s += static_cast<char>(b[i]);
    } else {
      std::snprintf(h, sizeof h, "\\x%02X", b[i]);
      s += h;
    }
  }
  return " text '" + s + "'";
}

// A native text (attachment names) as UTF-8, through host text.
std::string native_text(const void* p) {
  if (!p) return "(none)";
  const char* s = static_cast<const char*>(p);
  size_t n = strnlen(s, _QmmmSize(p));
  if (n == _QmmmSize(p)) return show_block(p, n);  // not terminated: not a name
  std::vector<uint16_t> w(n + 1);
  uint16_t len = CX_LEN_TO_NUL, room = static_cast<uint16_t>(w.size() * 2);
  if (n > TEXT_SHOWN || QmxltNativeToW6(s, &len, w.data(), &room) != QM_OK) return show_block(p, n);
  return "'" + CxHostToUtf8(w.data()) + "'";
}

void print_record(FILE* out, const QmfField* rec, int indent);

// At most `limit` bytes of a text item's host 8-bit text, from memory or
// from its work file; false for any other attachment.
bool text_item_bytes(const CxeAttachment* a, size_t limit, std::string* bytes) {
  if (a->kind != 4) return false;
  if (a->data_mem) {
    // The recorded size of a damaged message may exceed its block.
    const size_t n = std::min<size_t>({a->data_size, _QmmmSize(a->data_mem), limit});
    bytes->assign(static_cast<const char*>(a->data_mem), n);
    return true;
  }
  const QmfField* k = a->data_stream ? QmfLocateField(QME_FLD_STREAM_KIND, a->data_stream) : nullptr;
  const QmfField* p = a->data_stream ? QmfLocateField(QME_FLD_STREAM_PATH, a->data_stream) : nullptr;
  if (!k || k->vkind != QMF_NUM || k->value.u != 3 || !p || p->vkind == QMF_NUM || !p->value.p ||
      strnlen(static_cast<const char*>(p->value.p), p->length) >= p->length)
    return false;
  std::ifstream f(static_cast<const char*>(p->value.p), std::ios::binary);
  bytes->clear();
  char buf[8192];
  while (bytes->size() < limit) {
    f.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - bytes->size())));
    if (f.gcount() <= 0) break;
    bytes->append(buf, static_cast<size_t>(f.gcount()));
  }
  return true;
}

// Writes each text item of the record, nested messages included, as UTF-8
// into dir (text-001.utf8, text-002.utf8, ... in the order the listing shows
// them), so that a body can be compared whole with what was sent. The forks'
// folder is left to the forks: its readers take each file for an attachment.
bool write_text_items(const QmfField* rec, const std::string& dir, unsigned* count, std::string* why) {
  for (const QmfField* f = rec; f && f->id; ++f) {
    if (f->vkind != QMF_OBJECT || !f->value.p) continue;
    auto* h = static_cast<const QmfObjectHead*>(f->value.p);
    if (!CxeAttachmentIs(h)) continue;
    const auto* a = reinterpret_cast<const CxeAttachment*>(h);
    std::string bytes;
    if (text_item_bytes(a, SIZE_MAX, &bytes)) {
      char name[32];
      std::snprintf(name, sizeof name, "/text-%03u.utf8", ++*count);
      const std::string utf8 = CxHost8ToUtf8(bytes);
      const std::string path = dir + name;
      QmRc rc = cxenv_file_create_new(path.c_str(), utf8.data(), utf8.size());
      std::string before;
      if (rc == QM_EXISTS && cxhost_read_text(path, &before) && before == utf8) rc = QM_OK;  // an earlier run's
      if (rc != QM_OK) {
        *why = cxhost_code_words(path, rc);
        return false;
      }
    }
    if (a->nested && !write_text_items(a->nested, dir, count, why)) return false;
  }
  return true;
}

// The descriptor's typed values as " value TYPE=..." (a mode in octal, a
// text quoted, a number, else the length), in the forms its state word
// names: one bare Mac information (2), one bare mode (5) or a list (9).
std::string typed_values(const CxeAttachment* a) {
  const auto* b = static_cast<const unsigned char*>(a->nested_part);
  const size_t n = b ? std::min<size_t>(a->nested_part_len, _QmmmSize(b)) : 0;
  auto one = [](unsigned type, const unsigned char* v, size_t len) {
    char h[48];
    if (type == 2 && len == 2) {
      std::snprintf(h, sizeof h, " value 2=%04o", v[0] | (v[1] << 8));
      return std::string(h);
    }
    if ((type == 3 || type == 4) && len) return " value " + std::to_string(type) + "=" + show_block(v, len);
    if (len == 2 || len == 4) {
      unsigned long x =
          v[0] | (v[1] << 8) | (len == 4 ? (v[2] << 16) | (static_cast<unsigned long>(v[3]) << 24) : 0);
      std::snprintf(h, sizeof h, " value %u=%lu", type, x);
      return std::string(h);
    }
    std::snprintf(h, sizeof h, " value %u=(%zu bytes)", type, len);
    return std::string(h);
  };
  if (!n) return {};
  if (a->state == 2) return one(1, b, n);
  if (a->state == 5) return one(2, b, n);
  if (a->state != 9) return {};
  std::string s;
  for (size_t at = 0; at + 4 <= n;) {
    const unsigned type = b[at] | (b[at + 1] << 8);
    const size_t len = b[at + 2] | (b[at + 3] << 8);
    if (at + 4 + len > n) break;
    s += one(type, b + at + 4, len);
    at += 4 + len;
  }
  return s;
}

void print_attachment(FILE* out, const CxeAttachment* a, int indent) {
  std::fprintf(out, "%*sattachment kind %u state %u name %s data %u bytes", indent, "", a->kind, a->state,
               native_text(a->display_name).c_str(), a->data_size);
  // The flags word (0x80 parallel, 0x100 alternative group member, ...) and
  // the typed values, as the descriptor holds them.
  uint32_t flags = 0;
  std::memcpy(&flags, a->reserved58, sizeof flags);
  if (flags) std::fprintf(out, " flags 0x%X", flags);
  std::fprintf(out, "%s", typed_values(a).c_str());
  if (a->fork2_size || a->fork2_mem || a->fork2_stream) std::fprintf(out, " second fork %u bytes", a->fork2_size);
  // A text item is host 8-bit text: shown from memory or from its work file.
  std::string bytes;
  if (text_item_bytes(a, TEXT_SHOWN, &bytes))
    std::fprintf(out, " text %s", show_host8(bytes.data(), bytes.size()).c_str());
  std::fprintf(out, "\n");
  if (a->nested) {
    std::fprintf(out, "%*snested message:\n", indent + 2, "");
    print_record(out, a->nested, indent + 4);
  }
}

// Destinations and, under each, the users of the list its field 42020 names.
void print_dist(FILE* out, QmdlList* dist, int indent) {
  for (void* e = QmdlGet(dist, QMDL_FIRST); e; e = QmdlGet(dist, QMDL_NEXT)) {
    QmfField* dr = nullptr;
    if (QmeGetStructFields(e, QME_PKT_DEST, &dr) == QM_OK) {
      std::fprintf(out, "%*sdestination\n", indent, "");
      QmfField* users = QmfLocateField(QME_PKT_USER, dr);
      if (users) users->id = QMF_DROPPED;  // a memory reference: shown as the users below
      print_record(out, dr, indent + 2);
      auto* ul = users ? static_cast<QmdlList*>(const_cast<void*>(users->value.p)) : nullptr;
      for (void* u = QmdlGet(ul, QMDL_FIRST); u; u = QmdlGet(ul, QMDL_NEXT)) {
        QmfField* ur = nullptr;
        if (QmeGetStructFields(u, QME_PKT_USER, &ur) == QM_OK) {
          std::fprintf(out, "%*suser\n", indent + 2, "");
          print_record(out, ur, indent + 4);
        }
        QmfFreeField(ur);
        _QmmmFree(u);
      }
    }
    QmfFreeField(dr);
    _QmmmFree(e);
  }
}

void print_record(FILE* out, const QmfField* rec, int indent) {
  for (const QmfField* f = rec; f && f->id; ++f) {
    if (f->id == QMF_DROPPED) continue;
    std::fprintf(out, "%*sfield %u type %u: ", indent, "", f->id, f->type);
    switch (f->vkind) {
      case QMF_NUM:
        std::fprintf(out, "%u\n", f->value.u);
        break;
      case QMF_BLOCK:
      case QMF_REF: {
        const size_t n = f->vkind == QMF_BLOCK ? _QmmmSize(f->value.p) : f->length;
        const std::string shown = host8_field(f->id) ? show_host8(f->value.p, n) : show_block(f->value.p, n);
        std::fprintf(out, "%s%s\n", shown.c_str(), status_block_text(f, n).c_str());
        break;
      }
      case QMF_RECORD:
        std::fprintf(out, "record\n");
        print_record(out, static_cast<const QmfField*>(f->value.p), indent + 2);
        break;
      case QMF_OBJECT: {
        auto* h = static_cast<const QmfObjectHead*>(f->value.p);
        if (CxeAttachmentIs(h)) {
          std::fprintf(out, "\n");
          print_attachment(out, reinterpret_cast<const CxeAttachment*>(h), indent + 2);
        } else if (QmdlList* dist = QmdlFromObject(h)) {
          std::fprintf(out, "distribution\n");
          print_dist(out, dist, indent + 2);
        } else {
          std::fprintf(out, "object\n");
        }
        break;
      }
      default:
        std::fprintf(out, "?\n");
        break;
    }
  }
}

void print_tasks(FILE* out, MtMsg m) {
  QmasSession* as = nullptr;
  if (QmasSessionOpen(nullptr, nullptr, &as)) return;
  QmasBody* body = nullptr;
  QmRc rc = QmasBodyOpen(as, m, &body);
  if (rc) {
    std::fprintf(out, "tasks: unreadable (%s)\n", hex(rc).c_str());
  } else {
    QmasTask t{};
    for (rc = QmasTaskReadFirst(body, &t); rc == QM_OK; rc = QmasTaskReadNext(body, &t)) {
      std::fprintf(out, "task %u", t.number);
      if (t.number == QMAS_TASK_STATUS && t.length == QMAS_STATUS_SIZE) {
        auto* d = static_cast<const unsigned char*>(t.data);
        unsigned st = d[0] | (d[1] << 8);
        unsigned long res = d[2] | (d[3] << 8) | (d[4] << 16) | (static_cast<unsigned long>(d[5]) << 24);
        unsigned long of = d[6] | (d[7] << 8) | (d[8] << 16) | (static_cast<unsigned long>(d[9]) << 24);
        std::fprintf(out, " status %u result 0x%04lX for task %lu\n", st, res, of);
      } else if (t.number == QMAS_TASK_TEXT_A || t.number == QMAS_TASK_TEXT_B) {
        auto* d = static_cast<const QmasTextTask*>(t.data);
        std::fprintf(out, " word %u text '%s'\n", d->word, d->text ? d->text : "");
      } else if (t.number == QMAS_TASK_TEXT2) {
        auto* d = static_cast<const QmasText2Task*>(t.data);
        std::fprintf(out, " word %u texts '%s' '%s'\n", d->word, d->first ? d->first : "",
                     d->second ? d->second : "");
      } else if (t.number == QMAS_TASK_REPORT) {
        std::fprintf(out, " report\n");
        print_record(out, static_cast<const QmasReportTask*>(t.data)->record, 2);
      } else {
        std::fprintf(out, " data %s\n", show_block(t.data, t.length).c_str());
      }
    }
    (void)QmasBodyClose(body);  // only frees
  }
  (void)QmasSessionClose(as);  // only frees
}

// Prints the whole message; with a work directory the forks are written
// there, and with a text directory each text item as UTF-8 (false with the
// reason when one cannot be written).
bool print_message(FILE* out, MtMsg m, const char* work_dir, const char* text_dir = nullptr,
                   std::string* why = nullptr) {
  MtDestInfo d{};
  if (mt_MsgGetDestInfo(m, &d) == QM_OK) {
    std::fprintf(out, "destination %s type %u\n", units(d.name).c_str(), d.type);
    _QmmmFree(d.block);
  }
  MtOriginInfo o{};
  if (mt_MsgGetOriginInfo(m, &o) == QM_OK) {
    std::fprintf(out, "origin flags 0x%02X", o.flags);
    if (o.text) std::fprintf(out, " from %s", units(o.text).c_str());
    if (o.po) std::fprintf(out, " po %s", units(o.po).c_str());
    if (o.domain) std::fprintf(out, " domain %s", units(o.domain).c_str());
    if (o.msg_id) std::fprintf(out, " id %s", units(o.msg_id).c_str());
    std::fprintf(out, "\n");
    _QmmmFree(o.block);
  }
  MtAttributes a{};
  if (mt_MsgGetAttributes(m, &a) == QM_OK) std::fprintf(out, "attributes %u %u %u %u\n", a.a, a.b, a.c, a.d);
  uint16_t w = 0;
  if (mt_MsgGetStatusXTD(m, &w, 0, 0, 0) == QM_OK && w) std::fprintf(out, "status word %u\n", w);
  if (mt_MsgGetLifeCount(m, &w) == QM_OK) std::fprintf(out, "life count %u\n", w);
  QmfField* r = nullptr;
  (void)mt_MsgRewindRecipients(m);  // a fresh walk
  while (mt_MsgGetRecipientQMF(m, &r) == QM_OK) {
    std::fprintf(out, "recipient\n");
    print_record(out, r, 2);
    mt_FreeRecipientQMF(r);
  }
  d = {};
  MtDestInfo dt{};
  bool admin = mt_MsgGetDestInfo(m, &dt) == QM_OK && dt.type == 200;
  _QmmmFree(dt.block);
  if (admin) {
    print_tasks(out, m);
    return true;
  }
  // A dump reads the forks into a directory of its own, gone afterwards.
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch_name = std::string(tmp && *tmp ? tmp : "/tmp") + "/cxhost-dump-XXXXXX";
  char* scratch = scratch_name.data();
  const bool own_dir = !work_dir && mkdtemp(scratch);
  if (own_dir) work_dir = scratch;
  struct Scratch {
    bool own;
    const char* dir;
    ~Scratch() {
      if (!own) return;
      for (const std::string& n : cxhost_list_dir(dir)) (void)unlink((std::string(dir) + "/" + n).c_str());
      (void)rmdir(dir);  // empty now
    }
  } cleanup{own_dir, scratch};
  QmcomMessage* enc = nullptr;
  if (QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m)) return true;
  QmfField* item = nullptr;
  uint16_t kind = 0;
  QmRc rc = QmeTransReadTransEcl(0, enc, work_dir, work_dir ? 0x4502 : 0x142, &item, &kind, 0);
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  if (rc == QM_MT_BODY_UNREADABLE) {
    std::fprintf(out, "item: unreadable (%s)\n", hex(rc).c_str());
    return true;
  }
  if (rc) return true;  // no item in this message
  std::fprintf(out, "item kind %u\n", kind);
  print_record(out, item, 2);
  unsigned count = 0;
  const bool written = !text_dir || write_text_items(item, text_dir, &count, why);
  QmfFreeField(item);
  return written;
}

void list_queue(const std::string& title, const std::string& dir, bool with_bad) {
  std::printf("%s (%s)\n", title.c_str(), dir.c_str());
  for (int p = 0; p < 8; ++p)
    for (const std::string& n : cxhost_list_dir(dir + "/" + std::to_string(p))) {
      std::string path = dir + "/" + std::to_string(p) + "/" + n;
      MtMsg m = nullptr;
      QmRc rc = mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0);
      std::string what = rc == QM_IN_USE ? "in use" : rc ? "unreadable " + hex(rc) : "";
      if (rc == QM_OK) {
        MtDestInfo d{};
        uint16_t type = mt_MsgGetDestInfo(m, &d) == QM_OK ? d.type : 0;
        _QmmmFree(d.block);
        what = type == 200 ? "administration" : "item";
        (void)mt_MsgClose(m);  // opened only to look
      }
      std::printf("  %d %s %s\n", p, n.c_str(), what.c_str());
    }
  if (with_bad)
    for (const std::string& n : cxhost_list_dir(dir + "/bad")) std::printf("  bad %s\n", n.c_str());
}

bool safe_name(const std::string& n) {
  if (n.empty() || n.size() > 64 || n[0] == '.') return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@';
  });
}

// The users to deliver of a message without transport recipients (what the
// gateway addresses to the host's mail server), as DOMAIN.PO.USER: each user
// packet under a destination to deliver; listed users and destinations (and
// with them the addressed nicknames) are left out.
std::vector<std::string> distribution_users(MtMsg m) {
  std::vector<std::string> out;
  QmfField* item = nullptr;
  uint16_t kind = 0;
  if (cxhost_read_item(m, &item, &kind)) return out;
  auto listed = [](const QmfField* rec) {
    const QmfField* t = QmfLocateField(44, rec);
    return t && t->vkind == QMF_NUM && (t->value.u & 0x800);
  };
  std::string where;
  bool dest_listed = false;
  cxhost_walk_distribution(item, [&](const QmfField* d, const QmfField* ur) {
    if (!ur) {
      dest_listed = listed(d);
      const QmfField* dom = QmfLocateField(52, d);
      const QmfField* po = QmfLocateField(71, d);
      where = (dom ? units(static_cast<const uint16_t*>(dom->value.p)) : "") + "." +
              (po ? units(static_cast<const uint16_t*>(po->value.p)) : "*") + ".";
      return;
    }
    if (dest_listed || listed(ur)) return;
    const QmfField* name = QmfLocateField(128, ur);
    std::string who = where + (name ? units(static_cast<const uint16_t*>(name->value.p)) : "");
    if (std::find(out.begin(), out.end(), who) == out.end()) out.push_back(who);
  });
  QmfFreeField(item);
  return out;
}

// A copy of the transport file itself beside its dump, so that the host can
// later report on it; one filed by an earlier run counts when it is the same.
bool keep_copy(MtMsg m, const std::string& out, std::string* why) {
  std::string bytes, before;
  if (!cxhost_read_text(mt_MsgFilePath(m), &bytes)) {
    *why = std::string(mt_MsgFilePath(m)) + ": " + std::strerror(errno);
    return false;
  }
  QmRc rc = cxenv_file_create_new(out.c_str(), bytes.data(), bytes.size());
  if (rc == QM_EXISTS && cxhost_read_text(out, &before) && before == bytes) rc = QM_OK;
  if (rc != QM_OK) *why = cxhost_code_words(out, rc);
  return rc == QM_OK;
}

}  // namespace

std::vector<std::string> cxhost_list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void cxhost_print_record(FILE* out, const QmfField* rec, int indent) { print_record(out, rec, indent); }

QmRc cxhost_read_item(MtMsg m, QmfField** item, uint16_t* kind) {
  *item = nullptr;
  QmcomMessage* enc = nullptr;
  if (QmRc rc = QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m)) return rc;
  const QmRc rc = QmeTransReadTransEcl(0, enc, nullptr, 0x142, item, kind, 0);
  (void)QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr);  // only frees
  return rc;
}

void cxhost_walk_distribution(const QmfField* item,
                              const std::function<void(const QmfField* dest, const QmfField* user)>& visit) {
  const QmfField* f = QmfLocateField(QME_PKT_DEST, item);
  QmdlList* dests =
      f && f->vkind == QMF_OBJECT ? QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p)) : nullptr;
  for (void* e = dests ? QmdlGet(dests, QMDL_FIRST) : nullptr; e; e = QmdlGet(dests, QMDL_NEXT)) {
    QmfField* d = nullptr;
    if (QmeGetStructFields(e, QME_PKT_DEST, &d) == 0) {
      // A memory reference into the destination's element, as print_dist reads it.
      QmfField* ref = QmfLocateField(QME_PKT_USER, d);
      if (ref) ref->id = QMF_DROPPED;
      visit(d, nullptr);
      auto* users = ref ? static_cast<QmdlList*>(const_cast<void*>(ref->value.p)) : nullptr;
      for (void* u = users ? QmdlGet(users, QMDL_FIRST) : nullptr; u; u = QmdlGet(users, QMDL_NEXT)) {
        QmfField* ur = nullptr;
        if (QmeGetStructFields(u, QME_PKT_USER, &ur) == 0) visit(d, ur);
        QmfFreeField(ur);
        _QmmmFree(u);
      }
    }
    QmfFreeField(d);
    _QmmmFree(e);
  }
}

bool cxhost_drain_message(const std::string& host_dir, MtMsg m, std::string* why, bool keep) {
  std::string root = host_dir + "/drain";
  (void)mkdir(root.c_str(), 0750);  // may exist
  bool ok = true;
  std::string name = std::string(mt_MsgFilePath(m));
  name = name.substr(name.rfind('/') + 1);
  MtDestInfo d{};
  bool admin = mt_MsgGetDestInfo(m, &d) == QM_OK && d.type == 200;
  _QmmmFree(d.block);
  // Users: the foreign addresses of the transport recipients (first element).
  std::vector<std::string> users;
  QmfField* r = nullptr;
  while (mt_MsgGetRecipientQMF(m, &r) == QM_OK) {
    const QmfField* a = QmfLocateField(3002, r);
    if (!a) a = QmfLocateField(3003, r);
    std::string u = a ? units(static_cast<const uint16_t*>(a->value.p)) : "";
    mt_FreeRecipientQMF(r);
    if (!safe_name(u)) u = "unknown";
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
  }
  if (!admin && users.empty()) {
    for (std::string u : distribution_users(m)) {
      if (!safe_name(u)) u = "unknown";
      if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
    }
  }
  if (admin || users.empty()) users = {admin ? "admin" : "unknown"};
  for (const std::string& u : users) {
    std::string dir = root + "/" + u;
    (void)mkdir(dir.c_str(), 0750);  // may exist
    std::string work = dir + "/" + name + ".d";
    (void)mkdir(work.c_str(), 0750);  // forks of this message
    std::string out = dir + "/" + name + ".txt";
    std::string utf8 = dir + "/" + name + ".utf8";
    if (!admin) (void)mkdir(utf8.c_str(), 0750);  // text items of this message, may exist
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f) {
      *why = out + ": " + std::strerror(errno);
      ok = false;
      continue;
    }
    (void)mt_MsgRewindRecipients(m);  // print them again
    const bool texts = print_message(f, m, admin ? nullptr : work.c_str(), admin ? nullptr : utf8.c_str(), why);
    bool printed = std::fclose(f) == 0;
    if (!texts) {
      std::free(text);
      ok = false;
      continue;
    }
    std::string body(text ? text : "", text ? len : 0);
    std::free(text);
    // On disk before the queue lets the message go; a copy filed by an
    // earlier run that stopped half-way is the same text and counts as filed.
    QmRc rc = QM_NO_MEMORY;
    if (printed) rc = cxenv_file_create_new(out.c_str(), body.data(), body.size());
    std::string before;
    if (rc == QM_EXISTS && cxhost_read_text(out, &before) && before == body) rc = QM_OK;
    if (rc != QM_OK) {
      *why = cxhost_code_words(out, rc);
      ok = false;
      continue;
    }
    if (keep && !keep_copy(m, dir + "/" + name, why)) {
      ok = false;
      continue;
    }
    std::printf("%s %s -> %s\n", admin ? "reply" : "delivered", name.c_str(), out.c_str());
  }
  return ok;
}

int cxhost_queue(CxhostCtx& ctx, CxhostArgs args) {
  if (!args.empty()) return cxhost_fail("usage: queue");
  std::string g = ctx.host_dir + "/gateways/" + CXHOST_GATEWAY_DIR;
  list_queue("qmcsout", g + "/qmcsout/" + CXHOST_GATEWAY_ID, true);
  list_queue("qmcsin", g + "/qmcsin", true);
  std::string held = g + "/cxhold/qfiles";
  std::printf("held (%s)\n", held.c_str());
  for (const std::string& n : cxhost_list_dir(held)) {
    std::ifstream f(held + "/" + n, std::ios::binary);
    std::vector<unsigned char> head(MT_HEADER_SIZE);
    f.read(reinterpret_cast<char*>(head.data()), MT_HEADER_SIZE);
    if (f.gcount() == static_cast<std::streamsize>(MT_HEADER_SIZE) && std::memcmp(head.data(), "CXTM", 4) == 0)
      std::printf("  %s takes %u\n", n.c_str(), head[MT_TAKE_COUNT_OFFSET]);
    else
      std::printf("  %s not a message file\n", n.c_str());
  }
  return CXHOST_OK;
}

int cxhost_dump(CxhostCtx&, CxhostArgs args) {
  if (args.size() != 1) return cxhost_fail("usage: dump FILE");
  MtMsg m = nullptr;
  QmRc rc = mt_FileOpen(args[0], &m, 0, 0, 0, 0);
  if (rc == QM_MT_NOT_MSG_FILE) return cxhost_fail(std::string(args[0]) + ": not a transport message file");
  if (rc) return cxhost_fail(std::string(args[0]) + ": cannot open (" + hex(rc) + ")");
  std::ifstream f(args[0], std::ios::binary);
  std::vector<unsigned char> head(MT_HEADER_SIZE);
  f.read(reinterpret_cast<char*>(head.data()), MT_HEADER_SIZE);
  std::printf("file %s\nCXTM version %u flags 0x%02X take count %u use count %u\n", args[0],
              head[4] | (head[5] << 8), head[8], head[MT_TAKE_COUNT_OFFSET], head[18] | (head[19] << 8));
  print_message(stdout, m, nullptr);
  (void)mt_MsgClose(m);  // opened only to read
  return CXHOST_OK;
}

int cxhost_drain(CxhostCtx& ctx, CxhostArgs args) {
  const bool keep = args.size() == 1 && std::strcmp(args[0], "--keep") == 0;
  if (args.size() > (keep ? 1u : 0u)) return cxhost_fail("usage: drain [--keep]");
  std::string g = ctx.host_dir + "/gateways/" + CXHOST_GATEWAY_DIR;
  MtSessionParams p{1, 0, g.c_str(), CXHOST_GATEWAY_ID};
  MtSession* s = nullptr;
  if (QmRc rc = mt_SessionOpen(&p, &s)) return cxhost_fail("cannot open the queues of " + g + ": " + hex(rc));
  int status = CXHOST_OK;
  // Files that are not messages are set aside by the take; say how many.
  std::string bad = std::string(mt_SessionQueueDir(s, 1)) + "/bad";
  size_t bad_before = cxhost_list_dir(bad).size();
  for (unsigned n = 0;; ++n) {
    MtMsg m = nullptr;
    QmRc rc = mt_MsgGetInputQ(s, &m);
    if (rc == QM_MT_QUEUE_EMPTY) break;
    if (rc) {
      status = cxhost_fail("cannot take from qmcsin: " + hex(rc));
      break;
    }
    std::string why, name = mt_MsgFilePath(m);
    name = name.substr(name.rfind('/') + 1);
    if (!cxhost_drain_message(ctx.host_dir, m, &why, keep)) {
      // Not filed: the message stays in qmcsin for the next drain, which
      // would take it again at once, so this one stops here.
      (void)mt_MsgCloseDelete(&m, 0, 0);  // only lets the file go
      status = cxhost_fail(why + "; " + name + " stays in qmcsin");
      break;
    }
    if (QmRc c = mt_MsgClose(m)) status = cxhost_fail("cannot remove " + name + ": " + hex(c));
  }
  size_t bad_after = cxhost_list_dir(bad).size();
  size_t moved = bad_after > bad_before ? bad_after - bad_before : 0;
  if (moved) std::printf("moved %zu unreadable file%s aside to %s\n", moved, moved == 1 ? "" : "s", bad.c_str());
  (void)mt_SessionClose(s);  // only frees
  return status;
}
