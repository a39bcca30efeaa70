// The host's side of addressing a message for the gateway: the sender and
// each recipient read against the directory, as the host's mail server
// would hand them over (transport recipients for what the gateway delivers,
// the distribution for every recipient), and the host's message counter.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cxhost.h"
#include "qmds_private.h"

namespace {

constexpr int LINK_HOPS_MAX = 16;  // indirect links followed before a chain counts as none
constexpr uint32_t LINK_INDIRECT = 2, LINK_GATEWAY = 3;
constexpr uint16_t REC_DOMAIN = 201, REC_PO = 204, REC_USER = 205, REC_LINK = 227;
constexpr uint16_t F_GIVEN = 50091, F_SURNAME = 50093;
constexpr uint16_t F_LINK_TARGET = 50162, F_LINK_KIND = 50121, F_LINK_VIA = 50120;

std::string txt(const DsRecord& r, uint16_t id) {
  const DsField* f = r.find(id);
  return f ? ds_value_text(f->v) : std::string();
}

bool same(const std::string& a, const std::string& b) { return ds_fold_compare(a, b) == 0; }

bool is(const DsRecord& r, uint16_t id, const std::string& v) { return r.find(id) && same(txt(r, id), v); }

const DsRecord* find_po(const DsDir& dir, const std::string& d, const std::string& p) {
  for (const auto& r : dir.recs)
    if (r.kind == REC_PO && is(r, QMDS_F_DOMAIN, d) && is(r, QMDS_F_PO, p)) return &r;
  return nullptr;
}

// Users and lists of one post office, or of every post office of the domain
// when po is empty.
std::vector<const DsRecord*> find_users(const DsDir& dir, const std::string& d, const std::string& p,
                                        const std::string& u) {
  std::vector<const DsRecord*> out;
  for (const auto& r : dir.recs)
    if (r.kind == REC_USER && is(r, QMDS_F_DOMAIN, d) && (p.empty() || is(r, QMDS_F_PO, p)) &&
        is(r, QMDS_F_USER, u))
      out.push_back(&r);
  return out;
}

bool known_domain(const DsDir& dir, const std::string& domain) {
  for (const auto& d : dir.recs)
    if (d.kind == REC_DOMAIN && is(d, QMDS_F_DOMAIN, domain)) return true;
  return false;
}

// True when the directory links `domain` through the gateway's post office,
// indirect links followed (bounded, so a cycle ends as no link).
bool linked_through_gateway(const DsDir& dir, std::string domain) {
  for (int hop = 0; hop <= LINK_HOPS_MAX; ++hop) {
    const DsRecord* link = nullptr;
    for (const auto& r : dir.recs)
      if (r.kind == REC_LINK && is(r, F_LINK_TARGET, domain) && is(r, QMDS_F_DOMAIN, CXHOST_HOST_DOMAIN)) {
        link = &r;
        break;
      }
    if (!link) return false;
    const std::string kind = txt(*link, F_LINK_KIND);
    if (kind == std::to_string(LINK_GATEWAY)) return is(*link, QMDS_F_PO, CXHOST_GATEWAY_PO);
    if (kind != std::to_string(LINK_INDIRECT)) return false;
    domain = txt(*link, F_LINK_VIA);
  }
  return false;
}

bool load_dir(const CxhostCtx& ctx, DsDir* dir, std::string* why) {
  std::string file = cxhost_dir_file(ctx), text;
  int line = 0;
  if (!cxhost_read_text(file, &text)) {
    *why = file + ": cannot be read";
    return false;
  }
  if (!qmds_parse(text, dir, &line, why)) {
    *why = file + ":" + std::to_string(line) + ": " + *why;
    return false;
  }
  return true;
}

// USER, PO/USER or DOMAIN/PO/USER; false when a part is empty or there are more.
bool split_name(const std::string& s, std::vector<std::string>* parts) {
  parts->clear();
  for (size_t pos = 0;;) {
    const size_t slash = s.find('/', pos);
    parts->push_back(s.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (parts->back().empty()) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts->size() <= 3;
}

// A foreign address as a user name of the distribution: in double quotes,
// a backslash before every double quote and backslash.
std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

bool cxhost_resolve_sender(const CxhostCtx& ctx, const std::string& from, CxhostSender* out, std::string* why) {
  DsDir dir;
  if (!load_dir(ctx, &dir, why)) return false;
  std::vector<std::string> p;
  if (!split_name(from, &p)) {
    *why = "--from takes USER, PO/USER or DOMAIN/PO/USER";
    return false;
  }
  const std::string domain = p.size() == 3 ? p[0] : CXHOST_HOST_DOMAIN;
  const std::string po = p.size() >= 2 ? p[p.size() - 2] : "";
  const std::vector<const DsRecord*> found = find_users(dir, domain, po, p.back());
  if (found.empty()) {
    *why = "the sender " +
           (p.size() == 1 ? p[0] + " of the domain " + domain : domain + "/" + po + "/" + p.back()) +
           " is not in the directory " + cxhost_dir_file(ctx);
    return false;
  }
  if (found.size() > 1) {
    *why = "the sender " + p.back() + " is a user of more than one post office; give PO/USER";
    return false;
  }
  const DsRecord& u = *found[0];
  const std::string who = txt(u, QMDS_F_DOMAIN) + "/" + txt(u, QMDS_F_PO) + "/" + txt(u, QMDS_F_USER);
  const std::string kind = txt(u, QMDS_F_OBJKIND);
  if (kind != "6") {
    *why = "the sender " + who + " is " +
           (kind == "2" ? "a distribution list" : "not a user (kind " + kind + ")") +
           "; a message comes from a user";
    return false;
  }
  // The directory's own spelling of the names.
  out->domain = txt(u, QMDS_F_DOMAIN);
  out->po = txt(u, QMDS_F_PO);
  out->user = txt(u, QMDS_F_USER);
  const std::string given = txt(u, F_GIVEN), surname = txt(u, F_SURNAME);
  out->display = given.empty() || surname.empty() ? given + surname : given + " " + surname;
  if (out->display.empty()) out->display = out->user;
  return true;
}

bool cxhost_resolve_recipients(const CxhostCtx& ctx, const std::vector<std::pair<std::string, int>>& given,
                               std::vector<CxhostRecipient>* out, std::string* why) {
  DsDir dir;
  if (!load_dir(ctx, &dir, why)) return false;
  out->clear();
  std::vector<CxhostRecipient> listed;
  for (const auto& [text, type] : given) {
    CxhostRecipient r;
    r.given = text;
    r.type = type;
    std::vector<std::string> p;
    // DOMAIN/PO/ADDRESS in a domain the directory knows: that domain's
    // foreign address (a second Internet link), not an Internet address.
    const bool in_domain = split_name(text, &p) && p.size() == 3 && known_domain(dir, p[0]);
    if (!in_domain && text.find('@') != std::string::npos) {
      // An Internet address: the gateway's link domain, the address in 3002.
      r.domain = CXHOST_INTERNET_DOMAIN;
      r.po = CXHOST_GATEWAY_PO;
      r.address = text;
      r.name = quoted(text);
      r.transport = true;
      out->push_back(r);
      continue;
    }
    if (!split_name(text, &p)) {
      *why = "\"" + text + "\": a recipient is ADDRESS@DOMAIN, USER, PO/USER or DOMAIN/PO/USER";
      return false;
    }
    r.domain = p.size() == 3 ? p[0] : CXHOST_HOST_DOMAIN;
    r.po = p.size() >= 2 ? p[p.size() - 2] : CXHOST_GATEWAY_PO;
    r.name = p.back();
    if (same(r.domain, CXHOST_HOST_DOMAIN)) {
      r.domain = CXHOST_HOST_DOMAIN;
      if (same(r.po, CXHOST_GATEWAY_PO)) {
        // A request to the gateway itself, as the host writes one: no 3002.
        r.po = CXHOST_GATEWAY_PO;
        r.transport = true;
        out->push_back(r);
        continue;
      }
      if (!find_po(dir, r.domain, r.po)) {
        *why = "\"" + text + "\": the post office " + r.po + " is not in the directory";
        return false;
      }
      if (find_users(dir, r.domain, r.po, r.name).empty()) {
        *why = "\"" + text + "\": no user " + r.name + " in the post office " + r.po;
        return false;
      }
      // The host delivers its own post offices itself: in the distribution only.
      listed.push_back(r);
      continue;
    }
    const bool known = known_domain(dir, r.domain);
    if (!known || !linked_through_gateway(dir, r.domain)) {
      *why = "\"" + text + "\": the domain " + r.domain + " is " +
             (known ? "not linked through the gateway" : "not in the directory");
      return false;
    }
    r.address = r.name;
    if (r.name.find('@') != std::string::npos) r.name = quoted(r.name);  // as an Internet one
    r.transport = true;
    out->push_back(r);
  }
  out->insert(out->end(), listed.begin(), listed.end());
  return true;
}

bool cxhost_next_counter(const CxhostCtx& ctx, uint32_t* value, std::string* why) {
  const std::string file = ctx.host_dir + "/" + CXHOST_COUNTER_FILE, lock = file + ".lck";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    *why = lock + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  std::string text;
  uint32_t v = 0;
  if (cxhost_read_text(file, &text) && !text.empty()) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || (*end && *end != '\n') || n > 0xFFFFFFFFul) {
      *why = file + ": not a counter; remove it to start again at 0";
      close(fd);
      return false;
    }
    v = static_cast<uint32_t>(n);
  }
  const bool ok = cxhost_replace_file(file, std::to_string(v + 1) + "\n", 0644, why);
  close(fd);  // the lock goes with it
  *value = v;
  return ok;
}
