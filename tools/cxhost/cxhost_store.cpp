// cxhost store: the host's mailboxes. `add-user` makes a mailbox, `put`
// files an item built as `send` builds its messages, `list` and `show` look
// into a mailbox, `deliver` runs one delivery pass over qmcsin.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"
#include "qme_store_private.h"

namespace {

// Each subcommand takes DOMAIN PO USER as its first three words and its options from the fourth
// on, checks them, opens one mailbox session and then works on records through the store calls.
// `add-user` and `put` write, while `list` and `show` turn stored records into text on stdout.
// `put` and `list` must agree on the raw layout of a folder membership and on folder value 0 for
// the inbox, since one writes what the other decodes. Sessions close themselves when the function
// returns, but records and record lists must be freed by hand.
constexpr const char* USAGE =
    "usage: store add-user DOMAIN PO USER [--zone NAME] [--lang N]\n"
    "       store put DOMAIN PO USER --from DOMAIN/PO/USER --subject TEXT (--body TEXT | --body-file FILE)\n"
    "           [--to ADDR]... [--cc ADDR]... [--attach FILE]... [--class C] [--priority N] [--date SECONDS]\n"
    "           [--folder NAME] [--flags seen,answered,flagged,draft,deleted]\n"
    "       store list DOMAIN PO USER [--folder NAME | --trash]\n"
    "       store show DOMAIN PO USER RECNO [--forks DIR]   (RECNO decimal, or hex with 0x)\n"
    "       store deliver";

std::string rc_text(QmRc rc) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%04X", rc);
  return std::string(b) + " " + cxenv_code_text(rc);
}

// A session on one mailbox, closed on every path.
struct Mailbox {
  // Null until an open stores a session here, so a failed open leaves nothing to log out. Hand the
  // struct on by pointer: a copy would log out the same session twice.
  QmeLoginSession* ls = nullptr;
  ~Mailbox() {
    if (ls) (void)QmeLogout(&ls);  // only frees
  }
};

// Reads a[0] to a[2] without a check, so every caller first makes sure of three words. `why` is
// written only on failure, and a null `set` opens the mailbox without changing its settings.
bool open_mailbox(const CxhostCtx& ctx, CxhostArgs a, const QmeMailboxSettings* set, Mailbox* mb,
                  std::string* why) {
  QmRc rc = qme_store_open_user(ctx.host_dir.c_str(), a[0], a[1], a[2], set, &mb->ls);
  if (rc == QM_STORE_NO_USER)
    *why = std::string("no mailbox for ") + a[0] + "/" + a[1] + "/" + a[2] +
           ": not a user of the directory, or its post office has no store directory";
  else if (rc)
    *why = std::string("cannot open the mailbox of ") + a[2] + ": " + rc_text(rc);
  return rc == QM_OK;
}

// Base 0 accepts decimal, 0x hex and, after a leading 0, octal: "010" gives 8. Twenty characters
// hold the largest 64-bit decimal. A leading minus is refused because strtoull would wrap it to a
// huge positive value, and errno is cleared first because it is what tells an overflow from a real
// maximum.
bool parse_number(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Overwrites the first field with this id in place, so that a value already set by the item
// builder is not doubled. `len` counts only when the field has to be added; an existing one keeps
// its length.
QmRc set_num(QmfField** rec, uint16_t id, uint32_t v, uint16_t len = 4) {
  if (QmfField* f = QmfLocateField(id, *rec); f && f->vkind == QMF_NUM) {
    f->value.u = v;
    return QM_OK;
  }
  return QmfAddFieldNum(rec, id, 1, 0, v, len);
}

// The stored length is in bytes and includes the closing zero unit: a name of three units is
// stored as (3 + 1) * 2 = 8 bytes.
QmRc add_host16(QmfField** rec, uint16_t id, const std::string& utf8) {
  std::vector<uint16_t> w = CxHostFromUtf8(utf8);
  w.push_back(0);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(w.size() * 2), 1, 0, w.data());
}

// ---- folder names

struct FolderNames {
  std::map<uint32_t, std::string> name;  // folder value -> path ("inbox", "Work/Sub")
};

// Rebuilds full paths from a flat list in which each entry carries its depth in `mark` and follows
// its parent. Depths 1, 2, 3 named root, Work, Sub grow `path` to three parts and give "Work/Sub";
// a next entry of depth 2 first cuts `path` back to the root.
QmRc read_folder_names(QmeLoginSession* ls, FolderNames* out) {
  QmfRecordList* l = nullptr;
  uint32_t n = 0, nm = 0;
  if (QmRc rc = QmfReadFoldersRoot(ls, 0, 0, 0, 1, &nm, &l, &n)) return rc;
  static const std::map<uint32_t, const char*> system = {
      {7, "inbox"}, {9, "trash"}, {10, "calendar"}, {12, "folder12"}, {13, "folder13"}};
  std::vector<std::string> path;
  for (QmfRecordEntry* e = l; e && e->kind; ++e) {
    const QmfField* t = QmfLocateField(28, e->rec);
    const QmfField* nf = QmfLocateField(88, e->rec);
    std::string name = nf ? CxHost8ToUtf8(store_field_text(*nf)) : "";
    // The built-in names only fill in for a system folder whose record has no name of its own.
    if (t && system.count(t->value.u) && name.empty()) name = system.at(t->value.u);
    // Depth 0 would make the resize below ask for -1 elements, which wraps to an enormous size.
    if (e->mark < 1) continue;
    path.resize(e->mark - 1);
    path.push_back(name);
    std::string full;
    // Starts at 1 to leave the root's own name out of the path; the root itself gets an empty
    // string.
    for (size_t i = 1; i < path.size(); ++i) full += (i > 1 ? "/" : "") + path[i];
    // The inbox is entered under 0 rather than its record number, because memberships and the
    // index key use 0 for it.
    out->name[t && t->value.u == 7 ? 0 : e->recno] = t && t->value.u == 7 ? "inbox" : full;
  }
  QmfFreeRecord(l);
  return QM_OK;
}

// ---- add-user

int add_user(const CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() < 3) return cxhost_fail(USAGE);
  std::string zone;
  // Lies outside the accepted 0 to 65535, so it can stand for "option not given".
  int lang = -1;
  for (size_t i = 3; i < a.size(); ++i) {
    std::string o = a[i];
    // Checked before the option is recognised, so both `a[++i]` below stay in range.
    if (i + 1 >= a.size()) return cxhost_fail(o + " needs a value");
    uint64_t n = 0;
    if (o == "--zone")
      zone = a[++i];
    else if (o == "--lang" && parse_number(a[++i], 0xFFFF, &n))
      lang = static_cast<int>(n);
    else
      return cxhost_fail(o == "--lang" ? "--lang takes a host language code (0 to 65535)" : "unknown option " + o);
  }
  QmeMailboxSettings set{zone.c_str(), lang};
  Mailbox mb;
  std::string why;
  QmRc rc = qme_store_open_user(ctx.host_dir.c_str(), a[0], a[1], a[2], &set, &mb.ls);
  if (rc == 0xD708) return cxhost_fail("unknown time zone \"" + zone + "\"");
  // A second open without settings finds out which half failed: if it fails too, the mailbox is
  // the problem and `why` says so; if it works, only the settings were refused.
  if (rc) {
    if (!open_mailbox(ctx, a, nullptr, &mb, &why)) return cxhost_fail(why);
    return cxhost_fail("cannot apply the settings: " + rc_text(rc));
  }
  std::printf("mailbox %s/%s/%s ready\n", a[0], a[1], a[2]);
  return CXHOST_OK;
}

// ---- put

struct PutOptions {
  // A separate marker, because 0 is a valid date (the start of 1970) and cannot mean "use the
  // clock".
  bool have_date = false;
  uint32_t date = 0;
  std::string folder;
  bool seen = false, answered = false, flagged = false, draft = false, deleted = false;
  bool have_priority = false, have_rcpt = false;
};

bool parse_flags(const std::string& list, PutOptions* p, std::string* why) {
  size_t pos = 0;
  // The `<=` lets an empty last part be seen and refused: for "seen," the second round starts at
  // 5, the length of the list, and finds the unknown flag "". An empty list fails the same way.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string f = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (f == "seen")
      p->seen = true;
    else if (f == "answered")
      p->answered = true;
    else if (f == "flagged")
      p->flagged = true;
    else if (f == "draft")
      p->draft = true;
    else if (f == "deleted")
      p->deleted = true;
    else {
      *why = "unknown flag \"" + f + "\" (seen, answered, flagged, draft, deleted)";
      return false;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// The store's own options are taken out; the rest are `send`'s.
bool split_put(CxhostArgs a, PutOptions* p, std::vector<std::string>* rest, std::string* why) {
  for (size_t i = 3; i < a.size(); ++i) {
    std::string o = a[i];
    bool store_opt = o == "--date" || o == "--folder" || o == "--flags";
    // Only the store's own options are checked here, which keeps the `++i` in their branches in
    // range.
    if (store_opt && i + 1 >= a.size()) {
      *why = o + " needs a value";
      return false;
    }
    uint64_t n = 0;
    if (o == "--date") {
      if (!parse_number(a[++i], 0xFFFFFFFFu, &n)) {
        *why = "--date takes seconds since 1970 (0 to 4294967295)";
        return false;
      }
      p->have_date = true;
      p->date = static_cast<uint32_t>(n);
    } else if (o == "--folder") {
      p->folder = a[++i];
    } else if (o == "--flags") {
      if (!parse_flags(a[++i], p, why)) return false;
    } else {
      // These options are only noted, not consumed: the word still goes into `rest`, and its value
      // follows in the next round.
      p->have_priority = p->have_priority || o == "--priority";
      p->have_rcpt = p->have_rcpt || o == "--to" || o == "--cc";
      rest->push_back(o);
    }
  }
  return true;
}

// Arguments are checked before the mailbox is opened, and nothing is filed until QmeItemCreate
// near the end. From cxhost_build_item on, `rec` belongs to this function and every return has to
// free it.
int put(const CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() < 3) return cxhost_fail(USAGE);
  PutOptions p;
  std::vector<std::string> rest;
  std::string why;
  if (!split_put(a, &p, &rest, &why)) return cxhost_fail(why);
  if (std::find(rest.begin(), rest.end(), "--subject") == rest.end())
    return cxhost_fail("store put needs --subject TEXT");
  // The mailbox owner is the recipient when none is named.
  if (!p.have_rcpt) {
    rest.push_back("--to");
    rest.push_back(std::string(a[0]) + "/" + a[1] + "/" + a[2]);
  }
  // These pointers lead into the strings of `rest`, so `rest` must not grow or change until the
  // message is parsed; a reallocation would leave them dangling.
  std::vector<char*> argv;
  for (std::string& s : rest) argv.push_back(s.data());
  CxhostMessage m;
  if (!cxhost_parse_message(CxhostArgs(argv.data(), argv.size()), &m, &why)) return cxhost_fail(why);
  // The sender: DOMAIN/PO/USER.
  std::vector<std::string> from;
  // Empty parts are kept so that the check below can refuse them: "A//B" splits into three parts
  // with an empty middle, "A/B" into only two.
  for (size_t pos = 0;;) {
    size_t slash = m.from.find('/', pos);
    from.push_back(m.from.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (from.size() != 3 || from[0].empty() || from[1].empty() || from[2].empty())
    return cxhost_fail("--from takes DOMAIN/PO/USER");
  Mailbox mb;
  uint32_t folder = 0;
  if (!open_mailbox(ctx, a, nullptr, &mb, &why)) return cxhost_fail(why);
  // The distribution as the host's delivery leaves it in a mailbox, so that
  // a reader of the item finds its recipients.
  std::vector<CxhostRecipient> rcpts;
  if (!cxhost_resolve_recipients(ctx, m.rcpts, &rcpts, &why)) return cxhost_fail(why);
  QmfField* rec = nullptr;
  QmRc rc = cxhost_build_item(m, &rcpts, &rec, &why);
  if (rc) {
    QmfFreeField(rec);
    return cxhost_fail(why.empty() ? "cannot build the item: " + rc_text(rc) : why);
  }
  // Folder names belong to one mailbox, so this lookup needs the open session. Without --folder
  // the value stays 0, the inbox.
  if (!p.folder.empty() && qme_store_find_folder(mb.ls, p.folder.c_str(), &folder) != QM_OK) {
    QmfFreeField(rec);
    return cxhost_fail("no folder \"" + p.folder + "\" in the mailbox of " + a[2]);
  }
  uint32_t date = p.have_date ? p.date : static_cast<uint32_t>(CxClockNowUtc());
  std::string display = CxHost8FromUtf8(from[0] + "." + from[1] + "." + from[2]);
  // Starts a chain in which each step runs only if the one before succeeded, so `rc` keeps the
  // first error. A draft stores 1 | 8 = 9 here, and print_item tests the 8.
  rc = set_num(&rec, 35, 1u | (p.draft ? 8u : 0u));
  if (rc == QM_OK) rc = set_num(&rec, 131, (p.seen ? 0x10000u : 0u) | (p.answered ? 0x20000u : 0u));
  // --flags flagged wins over --priority, as both share this field: 4 is the bit that print_item
  // shows as "flagged". With neither, 2 is stored.
  if (rc == QM_OK) rc = set_num(&rec, 112, p.flagged ? 4 : p.have_priority ? m.priority : 2, 2);
  if (rc == QM_OK) rc = set_num(&rec, 34, date);
  if (rc == QM_OK) rc = set_num(&rec, 528, date);
  if (rc == QM_OK)
    rc = QmfAddFieldCopy(&rec, 61, static_cast<uint16_t>(display.size() + 1), 2, 0, display.c_str());
  if (rc == QM_OK) rc = add_host16(&rec, 107, from[0]);
  if (rc == QM_OK) rc = add_host16(&rec, 110, from[1]);
  if (rc == QM_OK) rc = add_host16(&rec, 114, from[2]);
  // Byte 4 holds the deleted bit and bytes 5 to 8 the folder value; the rest stay zero. The value
  // is unaligned, hence memcpy. print_item reads the same offsets, so change both together.
  unsigned char member[QME_MEMBER_SIZE] = {};
  member[4] = p.deleted ? 1 : 0;
  std::memcpy(member + 5, &folder, 4);
  if (rc == QM_OK) rc = QmfAddFieldCopy(&rec, QME_FLD_MEMBER, QME_MEMBER_SIZE, 28, 0, member);
  if (rc == QM_OK) rc = QmeItemCreate(mb.ls, &rec);
  // The number has to be read before the record is freed on the next line, and only after success,
  // when the field is there to be dereferenced.
  uint32_t recno = rc == QM_OK ? QmfLocateField(QME_FLD_RECNO, rec)->value.u : 0;
  QmfFreeField(rec);
  if (rc) return cxhost_fail("cannot file the item: " + rc_text(rc));
  std::printf("%u\n", recno);
  return CXHOST_OK;
}

// ---- list

std::string iso_time(uint32_t t) {
  // The unsigned value is widened first, so with a 64-bit time_t dates after 2038 do not turn
  // negative. 0 prints as 1970-01-01T00:00:00Z.
  time_t v = t;
  struct tm tm {};
  gmtime_r(&v, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

// An absent or non-numeric field reads as 0, so in a listing it looks like a size of 0, a 1970
// date or a flag that is off.
uint32_t num(const QmfField* rec, uint16_t id) {
  const QmfField* f = QmfLocateField(id, rec);
  return f && f->vkind == QMF_NUM ? f->value.u : 0;
}

// One line per item: number (hex), date 34 (UTC), size, field 740 (bits/size),
// flags, folders (a deleted membership marked "*"), subject.
void print_item(const QmfRecordEntry& e, const FolderNames& names) {
  const QmfField* r = e.rec;
  uint32_t pop_bits = 0, pop_size = 0;
  // Only a field of exactly 8 bytes is split into its two 4-byte halves; otherwise both print as
  // zero.
  if (const QmfField* p = QmfLocateField(740, r); p && p->vkind != QMF_NUM && p->length == 8) {
    std::memcpy(&pop_bits, p->value.p, 4);
    std::memcpy(&pop_size, static_cast<const char*>(p->value.p) + 4, 4);
  }
  std::string flags, folders;
  auto flag = [&](bool on, const char* n) {
    if (on) flags += (flags.empty() ? "" : ",") + std::string(n);
  };
  flag(num(r, 131) & 0x10000, "seen");
  flag(num(r, 131) & 0x20000, "answered");
  flag(num(r, 112) & 4, "flagged");
  flag(num(r, 35) & 8, "draft");
  // An item can carry several memberships, so the whole record is walked up to the closing id 0.
  // Short fields are skipped because bytes 4 to 8 are read below.
  for (const QmfField* f = r; f->id; ++f) {
    if (f->id != QME_FLD_MEMBER || f->vkind == QMF_NUM || f->length < QME_MEMBER_SIZE) continue;
    const auto* p = static_cast<const unsigned char*>(f->value.p);
    uint32_t fv = 0;
    std::memcpy(&fv, p + 5, 4);
    // A folder value without a known name is printed as its number, so the membership still shows.
    auto it = names.name.find(fv);
    folders += (folders.empty() ? "" : ",") + (it != names.name.end() ? it->second : std::to_string(fv));
    if (p[4] & 1) folders += "*";
  }
  const QmfField* s = QmfLocateField(116, r);
  std::string subject = s ? CxHost8ToUtf8(store_field_text(*s)) : "";
  // Line breaks and other control characters would split the one line per item. The unsigned cast
  // matters: where char is signed, UTF-8 bytes from 0x80 up are negative and would be blanked as
  // well.
  for (char& c : subject)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  std::printf("%08X %s %u 740=%08X/%u flags=%s folders=%s subject=%s\n", e.recno, iso_time(num(r, 34)).c_str(),
              num(r, 27), pop_bits, pop_size, flags.empty() ? "-" : flags.c_str(),
              folders.empty() ? "-" : folders.c_str(), subject.c_str());
}

int list(const CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() < 3) return cxhost_fail(USAGE);
  std::string folder_name;
  bool trash = false;
  for (size_t i = 3; i < a.size(); ++i) {
    std::string o = a[i];
    // --trash and --folder exclude each other in either order: whichever comes second fails its
    // condition and ends in the usage text.
    if (o == "--trash" && folder_name.empty())
      trash = true;
    else if (o == "--folder" && i + 1 < a.size() && !trash)
      folder_name = a[++i];
    else
      return cxhost_fail("usage: store list DOMAIN PO USER [--folder NAME | --trash]");
  }
  Mailbox mb;
  std::string why;
  if (!open_mailbox(ctx, a, nullptr, &mb, &why)) return cxhost_fail(why);
  FolderNames names;
  if (QmRc rc = read_folder_names(mb.ls, &names)) return cxhost_fail("cannot read the folders: " + rc_text(rc));
  QmfRecordList* l = nullptr;
  uint32_t n = 0;
  QmRc rc = QM_OK;
  if (trash) {
    rc = QmfReadDeleted(mb.ls, 0, nullptr, &l, &n);
  } else {
    uint32_t folder = 0;
    if (!folder_name.empty() && qme_store_find_folder(mb.ls, folder_name.c_str(), &folder) != QM_OK)
      return cxhost_fail("no folder \"" + folder_name + "\" in the mailbox of " + a[2]);
    // The zeroed second entry closes the key with id 0, the way a record ends.
    QmfField key[2] = {};
    key[0].id = QME_FLD_FOLDER;
    key[0].value.u = folder;
    void* out = nullptr;
    rc = QmfReadIndex(mb.ls, 0x100, QME_TARGET_ITEM, 0, 140, 1, nullptr, nullptr, key, key, &out, &n);
    l = static_cast<QmfRecordList*>(out);
  }
  if (rc) return cxhost_fail("cannot read the mailbox: " + rc_text(rc));
  // An empty result prints nothing and still counts as success.
  for (QmfRecordEntry* e = l; e && e->kind; ++e) print_item(*e, names);
  QmfFreeRecord(l);
  return CXHOST_OK;
}

// ---- show

// A fork's file name in DIR: the attachment's own name when it is a plain
// file name, else "fork-N".
std::string fork_name(const CxeAttachment* a, unsigned n) {
  // The length is bounded by the size of the memory block, so a name without a closing zero is not
  // read past its end.
  std::string name;
  if (a->display_name) {
    const char* p = static_cast<const char*>(a->display_name);
    name.assign(p, strnlen(p, _QmmmSize(a->display_name)));
  }
  // A leading dot rules out "." and ".." as well as hidden files, and a slash would lead out of
  // DIR. So "../x" on the first attachment becomes "fork-1".
  bool plain = !name.empty() && name.size() <= 200 && name[0] != '.' && name.find('/') == std::string::npos;
  return plain ? name : "fork-" + std::to_string(n);
}

int show(const CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() != 4 && !(a.size() == 6 && std::strcmp(a[4], "--forks") == 0))
    return cxhost_fail("usage: store show DOMAIN PO USER RECNO [--forks DIR]");
  uint64_t recno = 0;
  // `list` prints numbers in bare hex, which must be given here with 0x: its 00000010 is item 16,
  // but typed without the prefix it reads as octal 8.
  if (!parse_number(a[3], 0xFFFFFFFFu, &recno)) return cxhost_fail(std::string("not a record number: ") + a[3]);
  std::string dir = a.size() == 6 ? a[5] : "";
  Mailbox mb;
  std::string why;
  if (!open_mailbox(ctx, a, nullptr, &mb, &why)) return cxhost_fail(why);
  std::string work;
  if (!dir.empty()) {
    // The work directory sits inside DIR, next to where the forks end up, and the process id keeps
    // two runs at once apart.
    work = dir + "/.cxhost-forks-" + std::to_string(getpid());
    if (mkdir(work.c_str(), 0700) != 0) return cxhost_fail(work + ": " + std::strerror(errno));
  }
  // Without a directory every fork stays in memory; with one each is a file.
  ::setenv("CXENV_STORE_MEMORY_FORK", dir.empty() ? "4294967295" : "0", 1);
  QmfField* rec = nullptr;
  QmRc rc = QmeReadWholeItem(mb.ls, 57, static_cast<uint32_t>(recno), 0, 0, 0, work.c_str(), 0, &rec);
  // A failure is recorded here instead of returned at once, so that the record and the work
  // directory are cleaned up on every path below.
  int status = CXHOST_OK;
  if (rc == QM_STORE_NO_RECORD)
    status = cxhost_fail("no item " + std::string(a[3]) + " in the mailbox of " + a[2]);
  else if (rc)
    status = cxhost_fail("cannot read the item: " + rc_text(rc));
  if (rc == QM_OK) {
    std::printf("item %u\n", static_cast<uint32_t>(recno));
    cxhost_print_record(stdout, rec, 2);
    unsigned n = 0;
    for (QmfField* f = rec; !dir.empty() && f->id; ++f) {
      if (f->vkind != QMF_OBJECT || !CxeAttachmentIs(static_cast<const QmfObjectHead*>(f->value.p))) continue;
      auto* att = static_cast<CxeAttachment*>(f->value.p);
      const QmfField* path = QmfLocateField(QME_FLD_STREAM_PATH, att->data_stream);
      // `n` counts attachments, not files written: if the second has no stream path, a nameless
      // third one is still "fork-3".
      std::string to = dir + "/" + fork_name(att, ++n);
      if (!path) continue;
      // An existing file is never replaced.
      const char* from = static_cast<const char*>(path->value.p);
      // One failed move does not stop the others; it only makes the final status a failure. `from`
      // points into `rec`, which is why the record is freed after the loop.
      if (QmRc m = QmioMove(from, to.c_str())) {
        status = cxhost_fail(cxhost_code_words(to, m));
        (void)unlink(from);  // the work copy goes either way
      } else {
        std::printf("fork %s\n", to.c_str());
      }
    }
  }
  QmfFreeField(rec);
  // rmdir removes only an empty directory, which is why a work copy that could not be moved is
  // unlinked above.
  if (!work.empty()) (void)rmdir(work.c_str());
  return status;
}

}  // namespace

int cxhost_store(CxhostCtx& ctx, CxhostArgs args) {
  if (args.empty()) return cxhost_fail(USAGE);
  std::string sub = args[0];
  CxhostArgs rest = args.subspan(1);
  if (sub == "add-user") return add_user(ctx, rest);
  if (sub == "put") return put(ctx, rest);
  if (sub == "list") return list(ctx, rest);
  if (sub == "show") return show(ctx, rest);
  // Passes `args`, not `rest`: cxhost_serve looks for the word "deliver" in front to choose a
  // single pass over the endless loop.
  if (sub == "deliver") return cxhost_serve(ctx, args);
  return cxhost_fail(USAGE);
}
