// Listing and editing the directory: `dir`, `user add|del|passwd`.
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cxenv1a/qmds.h"
#include "cxhost.h"
#include "qmds_private.h"

namespace {

// Lists the directory file and edits its user records for the dir and user commands. A listing
// loads the file, parses it and prints record by record without taking the lock. An edit takes the
// host lock before it loads the text, finds records in the parsed form, changes the text line by
// line, and hands it to save, which parses it again before replacing the file. The lock must stay
// held from load to save, or two edits could overwrite each other. Lines that an edit doesn't
// touch keep their content, because only the affected records are formatted anew or dropped.
constexpr size_t CXHOST_PASSWORD_MAX = 256;
constexpr size_t CXHOST_NAME_MAX = 64;

// Edits of one host are serialised by a lock next to its directory file.
struct EditLock {
  // -1 means nothing was opened, so the destructor has nothing to close.
  int fd = -1;
  ~EditLock() {
    // Closing the descriptor also releases the flock, so the lock lasts exactly as long as the
    // EditLock object.
    if (fd >= 0) close(fd);
  }
};

// Waits until another edit has finished, since LOCK_EX without LOCK_NB blocks. When flock fails,
// the descriptor stays in l and is closed by its destructor.
bool lock_host(const CxhostCtx& ctx, EditLock* l) {
  std::string p = ctx.host_dir + "/cxdir.lck";
  l->fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return l->fd >= 0 && flock(l->fd, LOCK_EX) == 0;
}

// Fills both forms of the directory: the raw text, which edits change, and the parsed records,
// whose line numbers point into that text. Errors are reported here, so callers just return
// CXHOST_FAILED.
bool load(const CxhostCtx& ctx, std::string* text, DsDir* dir) {
  std::string file = cxhost_dir_file(ctx);
  if (!cxhost_read_text(file, text)) {
    cxhost_fail(file + ": cannot be read");
    return false;
  }
  int line = 0;
  std::string why;
  if (!qmds_parse(*text, dir, &line, &why)) {
    cxhost_fail(file + ":" + std::to_string(line) + ": " + why);
    return false;
  }
  return true;
}

// A missing field reads as an empty string; callers that must tell missing from empty use find.
std::string txt(const DsRecord& r, uint16_t id) {
  const DsField* f = r.find(id);
  return f ? ds_value_text(f->v) : std::string();
}

// Compares a domain, post office and name through ds_fold_compare, where 0 means equal. A record
// lacking one of the three fields never matches. The field numbers are parameters because member
// and administrator records hold the user they refer to under other numbers than their own key.
bool same_user(const DsRecord& r, const std::string& d, const std::string& p, const std::string& u,
               uint16_t fd = QMDS_F_DOMAIN, uint16_t fp = QMDS_F_PO, uint16_t fu = QMDS_F_USER) {
  return r.find(fd) && r.find(fp) && r.find(fu) && !ds_fold_compare(txt(r, fd), d) &&
         !ds_fold_compare(txt(r, fp), p) && !ds_fold_compare(txt(r, fu), u);
}

// The result points into dir.recs, so dir must outlive it and its records must not change
// meanwhile.
const DsRecord* find_user(const DsDir& dir, const std::string& d, const std::string& p, const std::string& u) {
  for (const auto& r : dir.recs)
    if (r.kind == 205 && same_user(r, d, p, u)) return &r;
  return nullptr;
}

// Keeps empty lines, so that index i is line i + 1 of the parsed file: "a\n\nb" gives "a", "" and
// "b". A final newline adds no extra element.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Ends each line with a newline, including a last one that had none in the file.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The new text must read back: an edit never leaves a broken directory.
bool save(const CxhostCtx& ctx, const std::string& text) {
  DsDir check;
  int line = 0;
  std::string why;
  if (!qmds_parse(text, &check, &line, &why)) {
    cxhost_fail("edit refused, it would break line " + std::to_string(line) + ": " + why);
    return false;
  }
  // The file holds password hashes, hence the private mode on each rewrite.
  if (!cxhost_replace_file(cxhost_dir_file(ctx), text, CXHOST_PRIVATE_FILE, &why)) {
    cxhost_fail(why);
    return false;
  }
  return true;
}

// What the directory file can hold as a name, and what the DOMAIN/PO/USER
// form shows unambiguously: UTF-8 without quotes, backslashes, slashes or
// control characters.
bool name_ok(const char* s) {
  // The limit counts bytes, not characters: 33 two-byte characters make 66 bytes and are refused.
  size_t n = std::strlen(s);
  if (n == 0 || n > CXHOST_NAME_MAX) return false;
  for (const char* c = s; *c; ++c)
    if (*c == '"' || *c == '\\' || *c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
  return ds_utf8_valid(s);
}

// Checks each argument, for user add also the given name and surname. Callers return any nonzero
// result as their exit code.
int names_refused(CxhostArgs a) {
  for (char* s : a)
    if (!name_ok(s))
      return cxhost_fail(std::string("not a usable name: \"") + s + "\" (1 to " + std::to_string(CXHOST_NAME_MAX) +
                         " bytes of UTF-8 without quotes, backslashes, slashes or control characters)");
  return CXHOST_OK;
}

// Prompts and turns echo off only on a terminal, so a piped password works too. False means that
// input ended before anything was read; an empty line gives true and an empty password, which
// user_passwd refuses.
bool read_password(std::string* pw) {
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "new password: ");
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *pw));
  if (tty) {
    // The old settings come back before the result is looked at, so a failed read doesn't leave
    // the terminal without echo.
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // getline strips only the LF; a CR from CR LF input would otherwise become part of the password.
  if (!pw->empty() && pw->back() == '\r') pw->pop_back();
  return ok;
}

int user_add(CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() < 3 || a.size() > 5) return cxhost_fail("usage: user add DOMAIN PO USER [GIVEN-NAME [SURNAME]]");
  if (int rc = names_refused(a)) return rc;
  // Declared at function level so that the lock is held until the return, after save.
  EditLock lk;
  if (!lock_host(ctx, &lk)) return cxhost_fail("cannot lock " + ctx.host_dir);
  std::string text;
  DsDir dir;
  if (!load(ctx, &text, &dir)) return CXHOST_FAILED;
  bool po_known = false;
  for (const auto& r : dir.recs)
    if (r.kind == 204 && !ds_fold_compare(txt(r, QMDS_F_DOMAIN), a[0]) &&
        !ds_fold_compare(txt(r, QMDS_F_PO), a[1]))
      po_known = true;
  if (!po_known) return cxhost_fail(std::string("no post office ") + a[0] + "/" + a[1]);
  if (find_user(dir, a[0], a[1], a[2]))
    return cxhost_fail(std::string("user ") + a[0] + "/" + a[1] + "/" + a[2] + " exists");
  std::vector<DsField> f;
  auto text_field = [&](uint16_t id, const char* v) {
    DsField x;
    x.id = id;
    x.v.kind = DsValue::HOST16;
    x.v.text = v;
    f.push_back(x);
  };
  text_field(QMDS_F_DOMAIN, a[0]);
  text_field(QMDS_F_PO, a[1]);
  text_field(QMDS_F_USER, a[2]);
  DsField kind;
  kind.id = QMDS_F_OBJKIND;
  // Kind 6 is what list_record shows as a user; kind 2 is a list.
  kind.v.num = 6;
  f.push_back(kind);
  if (a.size() > 3) text_field(50091, a[3]);
  if (a.size() > 4) text_field(50093, a[4]);
  // Without this the new record would be glued to an unterminated last line.
  if (!text.empty() && text.back() != '\n') text += "\n";
  text += qmds_format_record(205, f) + "\n";
  if (!save(ctx, text)) return CXHOST_FAILED;
  std::printf("added user %s/%s/%s (no password yet: cxhost user passwd)\n", a[0], a[1], a[2]);
  return CXHOST_OK;
}

// Locks the host, reads its directory and finds the user named by a[0..2].
// False (the error reported) when any of it fails.
bool open_user(const CxhostCtx& ctx, CxhostArgs a, EditLock* lk, std::string* text, DsDir* dir,
               const DsRecord** u) {
  // Lock first, then read: text read earlier could be outdated by the time it is saved.
  if (!lock_host(ctx, lk)) return cxhost_fail("cannot lock " + ctx.host_dir), false;
  if (!load(ctx, text, dir)) return false;
  *u = find_user(*dir, a[0], a[1], a[2]);
  if (!*u) return cxhost_fail(std::string("no user ") + a[0] + "/" + a[1] + "/" + a[2]), false;
  return true;
}

int user_del(CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() != 3) return cxhost_fail("usage: user del DOMAIN PO USER");
  if (int rc = names_refused(a)) return rc;
  EditLock lk;
  std::string text;
  DsDir dir;
  const DsRecord* u = nullptr;
  if (!open_user(ctx, a, &lk, &text, &dir, &u)) return CXHOST_FAILED;
  // The user goes with its own attribute and alias records, its list
  // memberships and its administrator entries, so nothing points at a
  // missing user; a list goes with its member records.
  std::vector<int> drop;
  // In the demo directory, deleting jsmith drops three records: the user, the membership in sales
  // and the administrator entry. Deleting sales also drops three: the list and its two members.
  for (const auto& r : dir.recs) {
    bool own =
        (r.kind == 205 || r.kind == 219 || r.kind == 224 || r.kind == 220) && same_user(r, a[0], a[1], a[2]);
    // The member's name stands in either 50041 or 50118, so both are tried.
    bool member = r.kind == 220 && (same_user(r, a[0], a[1], a[2], 50039, 50040, 50041) ||
                                    same_user(r, a[0], a[1], a[2], 50039, 50040, 50118));
    bool admin = r.kind == 212 && same_user(r, a[0], a[1], a[2], 50005, 50006, 50007);
    if (own || member || admin) drop.push_back(r.line);
  }
  std::vector<std::string> lines = split_lines(text);
  std::vector<std::string> kept;
  // Record lines count from 1, the vector from 0, hence i + 1. Comments and blank lines are never
  // in drop and stay.
  for (size_t i = 0; i < lines.size(); ++i)
    if (std::find(drop.begin(), drop.end(), static_cast<int>(i + 1)) == drop.end()) kept.push_back(lines[i]);
  if (!save(ctx, join_lines(kept))) return CXHOST_FAILED;
  std::printf("deleted user %s/%s/%s (%zu records)\n", a[0], a[1], a[2], drop.size());
  return CXHOST_OK;
}

int user_passwd(CxhostCtx& ctx, CxhostArgs a) {
  if (a.size() != 3) return cxhost_fail("usage: user passwd DOMAIN PO USER  (password on stdin)");
  if (int rc = names_refused(a)) return rc;
  std::string pw;
  if (!read_password(&pw)) return cxhost_fail("no password given on standard input");
  if (pw.empty()) return cxhost_fail("an empty password is refused");
  if (pw.size() > CXHOST_PASSWORD_MAX)
    return cxhost_fail("password longer than " + std::to_string(CXHOST_PASSWORD_MAX) + " bytes");
  // The password is read and hashed before the lock is taken, so someone slow at the prompt
  // doesn't hold up other edits.
  std::string hash = cxhost_hash_password(pw);
  std::fill(pw.begin(), pw.end(), '\0');
  if (hash.empty()) return cxhost_fail("cannot hash the password");
  EditLock lk;
  std::string text;
  DsDir dir;
  const DsRecord* u = nullptr;
  if (!open_user(ctx, a, &lk, &text, &dir, &u)) return CXHOST_FAILED;
  // A copy of all fields, because the whole line is formatted anew and a field left out here would
  // be lost.
  std::vector<DsField> f = u->fields;
  DsField h;
  h.id = QMDS_F_PASSWORD;
  h.v.kind = DsValue::NATIVE;
  h.v.text = hash;
  bool replaced = false;
  for (auto& x : f)
    if (x.id == QMDS_F_PASSWORD) {
      x = h;
      replaced = true;
    }
  if (!replaced) f.push_back(h);
  std::vector<std::string> lines = split_lines(text);
  lines[static_cast<size_t>(u->line - 1)] = qmds_format_record(205, f);
  if (!save(ctx, join_lines(lines))) return CXHOST_FAILED;
  std::printf("password set for %s/%s/%s\n", a[0], a[1], a[2]);
  return CXHOST_OK;
}

struct UserVerb {
  const char* name;
  int (*run)(CxhostCtx&, CxhostArgs);
};
// A new verb needs an entry here; cxhost_user finds it by exact name.
constexpr UserVerb USER_VERBS[] = {{"add", user_add}, {"del", user_del}, {"passwd", user_passwd}};

std::string path3(const DsRecord& r, uint16_t d, uint16_t p, uint16_t u) {
  return txt(r, d) + "/" + txt(r, p) + "/" + txt(r, u);
}

void list_record(const DsDir& dir, const DsRecord& r) {
  std::string dom = txt(r, QMDS_F_DOMAIN), po = txt(r, QMDS_F_PO);
  switch (r.kind) {
    case 201:
      std::printf("domain      %-24s type %s\n", dom.c_str(), txt(r, 50161).c_str());
      return;
    case 204: {
      // A post office record counts as a gateway if it has field 50038 or if a gateway-dir entry
      // names it.
      bool gw = r.find(50038) != nullptr;
      for (const auto& g : dir.gwdirs)
        if (!ds_fold_compare(g.domain, dom) && !ds_fold_compare(g.po, po)) gw = true;
      if (gw)
        std::printf("gateway     %-24s id %s zone %s\n", (dom + "/" + po).c_str(), txt(r, 50038).c_str(),
                    txt(r, QMDS_F_ZONE).c_str());
      else
        std::printf("post office %-24s path %s\n", (dom + "/" + po).c_str(), txt(r, 59003).c_str());
      return;
    }
    case 205: {
      std::string who = path3(r, QMDS_F_DOMAIN, QMDS_F_PO, QMDS_F_USER);
      std::string k = txt(r, QMDS_F_OBJKIND);
      if (k == "2") {
        std::string members;
        // Members are separate records of kind 220 that carry the list's own name as their key, so
        // all records are searched for each list.
        for (const auto& m : dir.recs)
          if (m.kind == 220 && same_user(m, dom, po, txt(r, QMDS_F_USER)))
            members += " " + path3(m, 50039, 50040, m.find(50041) ? 50041 : 50118);
        std::printf("list        %-24s members:%s\n", who.c_str(), members.c_str());
      } else {
        std::printf("%-11s %-24s %s %s%s\n", k == "6" ? "user" : "object", who.c_str(), txt(r, 50091).c_str(),
                    txt(r, 50093).c_str(), r.find(QMDS_F_PASSWORD) ? "  [password set]" : "");
      }
      return;
    }
    case 212:
      std::printf("admin       level %s %s\n", txt(r, 50154).c_str(), path3(r, 50005, 50006, 50007).c_str());
      return;
    case 220:
      return;  // shown with their list
    case 227:
      std::printf("link        %s -> %s via %s/%s name %s\n", dom.c_str(), txt(r, 50162).c_str(), dom.c_str(),
                  po.c_str(), txt(r, 50167).c_str());
      return;
    case QMDS_KIND_CUSTOM:
      std::printf("custom      %-24s %s\n", (dom + "/" + po).c_str(), txt(r, 50105).c_str());
      return;
    default: {
      // Other kinds as stored, never showing a password hash.
      std::vector<DsField> f;
      for (const auto& x : r.fields)
        if (x.id != QMDS_F_PASSWORD) f.push_back(x);
      std::printf("%s\n", qmds_format_record(r.kind, f).c_str());
      return;
    }
  }
}

}  // namespace

int cxhost_dir(CxhostCtx& ctx, CxhostArgs args) {
  if (!args.empty()) return cxhost_fail("usage: dir");
  std::string text;
  DsDir dir;
  if (!load(ctx, &text, &dir)) return CXHOST_FAILED;
  std::printf("host names  mail server %s, administration %s, domain host %s\n", dir.mail_server.c_str(),
              dir.ad_server.c_str(), dir.dom_host.c_str());
  for (const auto& g : dir.gwdirs)
    std::printf("gateway dir %-24s -> %s/%s\n", g.name.c_str(), g.domain.c_str(), g.po.c_str());
  for (const auto& r : dir.recs) list_record(dir, r);
  return CXHOST_OK;
}

int cxhost_user(CxhostCtx& ctx, CxhostArgs args) {
  // The verb is cut off before the call, so the handlers see DOMAIN as a[0].
  if (!args.empty())
    for (const auto& v : USER_VERBS)
      if (std::strcmp(v.name, args[0]) == 0) return v.run(ctx, args.subspan(1));
  return cxhost_fail("usage: user add|del|passwd DOMAIN PO USER ...");
}
