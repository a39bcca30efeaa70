// `cxhost init DIR`: the installer of the demo host. It lays out a domain
// directory with its directory file, a post office and the gateway directory
// of the gateway "tolvane", ready for the gateway to start.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/tmb.h"
#include "cxhost.h"

namespace {

constexpr const char* DEMO_DOMAIN = "DEMO";
constexpr const char* DEMO_PO = "PO1";
constexpr const char* DEMO_GATEWAY = CXHOST_GATEWAY_DIR;
constexpr const char* DEMO_GATEWAY_PO = "TOLVANE";  // the gateway object in the directory
constexpr int DEMO_PRIORITIES = 8;                  // queue subdirectories 0-7
constexpr size_t DEMO_PASSWORD_LEN = 12;

struct DemoUser {
  const char* id;
  const char* given;
  const char* surname;
  int admin_level;  // 0 = no administrator
};
constexpr DemoUser DEMO_USERS[] = {
    {"postmaster", "Post", "Master", 1},
    {"jsmith", "Jo", "Smith", 2},
    {"mmuster", "Max", "Muster", 3},
    {"ops", "Opal", "Operator", 4},
};

bool make_dir(const std::string& p, std::string* why) {
  if (mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *why = p + ": " + std::strerror(errno);
  return false;
}

bool dir_empty(const std::string& p) {
  DIR* d = opendir(p.c_str());
  if (!d) return errno == ENOENT;
  bool empty = true;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) empty = false;
  closedir(d);
  return empty;
}

// The help directory that help requests answer from: one text file in it
// and one in each requester level's directory.
bool make_help_files(const std::string& gw, std::string* why) {
  const std::string help = gw + "/helprqst";
  if (!make_dir(help, why)) return false;
  struct File {
    const char* dir;
    const char* text;
  };
  static constexpr File FILES[] = {
      {"", "Mail to user@example.com is sent to the Internet; write HELP to this gateway for this text.\r\n"},
      {"operator", "Operators: the gateway stops when a level-1 administrator mails SHUTDOWN to it.\r\n"},
      {"account", "Accounting: the accounting file is mailed to you at day end.\r\n"},
      {"postmstr", "Postmasters: problem files are mailed to you.\r\n"},
      {"foreign", "Foreign administrators: see the gateway's log for link problems.\r\n"},
  };
  for (const File& f : FILES) {
    const std::string dir = *f.dir ? help + "/" + f.dir : help;
    if (*f.dir && !make_dir(dir, why)) return false;
    const std::string path = dir + "/" + (*f.dir ? std::string(f.dir) : std::string("general")) + ".txt";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fputs(f.text, out) < 0 || std::fclose(out) != 0) {
      *why = path + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The demo users' password: a setting when given, else drawn fresh and shown once.
std::string demo_password() {
  if (const char* p = std::getenv("CXHOST_DEMO_PASSWORD"); p && *p) return p;
  static const char* alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  unsigned char raw[DEMO_PASSWORD_LEN];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
  std::string s;
  for (unsigned char c : raw) s.push_back(alphabet[c % std::strlen(alphabet)]);
  return s;
}

// hashes: one per demo user, each with a salt of its own.
std::string demo_directory(const std::string& po_path, const std::vector<std::string>& hashes) {
  std::string d = DEMO_DOMAIN, p = DEMO_PO, g = DEMO_GATEWAY_PO;
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  std::string t;
  t += "cxdir 1\n";
  t += "# Demo host made by cxhost init. Format: cxenv1a/cxdir-format.md\n";
  t += "host-names \"MAILSRV\" \"ADMSRV\" \"DOMHOST\"\n";
  t += std::string("gateway-dir ") + DEMO_GATEWAY + " " + q(d) + " " + q(g) + "\n";
  t += "record 201 50035=" + q(d) + " 50161=1 50139=4711 50166=0\n";
  t += "record 201 50035=\"ADMIN\" 50161=2 50139=815   # the task domain\n";
  t += "record 204 50035=" + q(d) + " 50062=" + q(p) + " 50168=1 59003=n" + q(po_path) + " 63018=1\n";
  t += "record 204 50035=" + q(d) + " 50062=" + q(g) + " 50038=" + q(g) +
       " 50032=\"Internet mail gateway (demo)\" 50088=\"Europe/Berlin\" 50024=2 50030=2"
       " 50043=60 50050=60 50051=0 50053=5 50054=300 50055=3600 50056=10 50057=0 50059=7"
       " 50063=\"demo\" 50123=0 50124=1 50139=4711 50150=0 50160=0 63002=1024 63003=7\n";
  for (size_t i = 0; i < std::size(DEMO_USERS); ++i) {
    const DemoUser& u = DEMO_USERS[i];
    t += "record 205 50035=" + q(d) + " 50062=" + q(p) + " 50073=" + q(u.id) + " 50075=6 50091=" + q(u.given) +
         " 50093=" + q(u.surname) + " 59990=n" + q(hashes[i]) + "\n";
  }
  for (const auto& u : DEMO_USERS)
    if (u.admin_level)
      t += "record 212 50035=" + q(d) + " 50062=" + q(g) + " 50154=" + std::to_string(u.admin_level) +
           " 50005=" + q(d) + " 50006=" + q(p) + " 50007=" + q(u.id) + "\n";
  t += "record 205 50035=" + q(d) + " 50062=" + q(p) + " 50073=\"sales\" 50075=2\n";
  for (const char* m : {"jsmith", "mmuster"})
    t += "record 220 50075=2 50035=" + q(d) + " 50062=" + q(p) + " 50073=\"sales\" 50039=" + q(d) +
         " 50040=" + q(p) + " 50041=" + q(m) + " 50042=1\n";
  t += "record 201 50035=\"INTERNET\" 50161=4   # reached through the gateway\n";
  t += "record 227 50162=\"INTERNET\" 50035=" + q(d) + " 50121=3 50062=" + q(g) +
       " 50077=\"internet\" 50167=\"demo.example\"\n";
  t += "record 230 50012=\"CXSC\" 50035=" + q(d) + " 50062=" + q(g) +
       " 50105=b\"CONFIG1\" 50102=items{1:\"demo\"}\n";
  return t;
}

// Data files the gateway needs in its directory. Each part of the system that
// ships one (record-database dictionaries, character maps) installs it here.
bool install_data_files(const std::string& gateway_dir, std::string* why) {
  // Without the dictionaries the gateway cannot create its stores.
  if (QmRc rc = cxenv_install_dictionaries(gateway_dir.c_str())) {
    *why = "cannot install the store dictionaries in " + gateway_dir + ": " + cxenv_code_text(rc);
    return false;
  }
  // The gateway's Internet domain, the first name of its name list.
  if (!cxhost_create_new(gateway_dir + "/frgnames.cfg", "demo.example\n", why)) return false;
  // The default character maps, for a gateway that converts through them.
  return cxhost_write_charmaps(gateway_dir + "/cxchars", CX_LANG_US, why);
}

}  // namespace

int cxhost_init(CxhostCtx& /*ctx*/, CxhostArgs a) {
  if (a.size() != 1) return cxhost_fail("usage: init DIR");
  std::string why;
  std::string root = a[0];
  if (!make_dir(root, &why)) return cxhost_fail(why);
  char abs[PATH_MAX];
  if (!realpath(root.c_str(), abs)) return cxhost_fail(root + ": " + std::strerror(errno));
  root = abs;
  if (!dir_empty(root)) return cxhost_fail(root + " is not empty: a host is not overwritten");
  std::string po = root + "/po1";
  std::string gw_parent = root + "/gateways";
  std::string gw = gw_parent + "/" + DEMO_GATEWAY;
  // The queues: the gateway's own output queue under qmcsout (the host
  // queues for it there) and the host's input queue, each with its priority
  // directories, so that the gateway finds them on its first start.
  std::string out_q = gw + "/qmcsout/" + CXHOST_GATEWAY_ID, in_q = gw + "/qmcsin";
  for (const std::string& d : {po, gw_parent, gw, gw + "/qmcsout", out_q, in_q})
    if (!make_dir(d, &why)) return cxhost_fail(why);
  for (const std::string& q : {out_q, in_q})
    for (int p = 0; p < DEMO_PRIORITIES; ++p)
      if (!make_dir(q + "/" + std::to_string(p), &why)) return cxhost_fail(why);
  if (!install_data_files(gw, &why)) return cxhost_fail(why);
  if (!make_help_files(gw, &why)) return cxhost_fail(why);
  std::string pw = demo_password();
  std::vector<std::string> hashes;
  for (size_t i = 0; i < std::size(DEMO_USERS) && !pw.empty(); ++i) {
    hashes.push_back(cxhost_hash_password(pw));
    if (hashes.back().empty()) pw.clear();
  }
  if (pw.empty()) return cxhost_fail("cannot make the demo password");
  if (!cxhost_create_new(root + "/cxdir.txt", demo_directory(po, hashes), &why, CXHOST_PRIVATE_FILE))
    return cxhost_fail(why);
  bool drawn = true;
  if (const char* set = std::getenv("CXHOST_DEMO_PASSWORD"); set && *set) drawn = false;
  // A drawn password is kept for its owner only, since the console hides the line below at once.
  std::string pw_file = root + "/" + CXHOST_PASSWORD_FILE;
  if (drawn && !cxhost_create_new(pw_file, pw + "\n", &why, CXHOST_PRIVATE_FILE)) return cxhost_fail(why);
  std::printf("demo host created in %s (domain %s, post office %s)\n", root.c_str(), DEMO_DOMAIN, DEMO_PO);
  if (drawn) std::printf("password of the demo users: %s (kept in %s)\n", pw.c_str(), pw_file.c_str());
  std::printf("%s\n", gw.c_str());
  return CXHOST_OK;
}
