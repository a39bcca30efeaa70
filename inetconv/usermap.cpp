// Inbound addresses as host addresses: the own hops, the local-part parse,
// the name lookups, and the recipients and sender of the message being built.
#include "inetconv/usermap.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "access/accessdb.h"
#include "access/addrsyntax.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"
#include "engine/trace.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/correlation.h"
#include "hostmsg/inaddr.h"
#include "inetconv/agent.h"
#include "tolvane_strings.h"

namespace {

// Maps Internet addresses to host address records for recipients, senders and logins. An address
// becomes a route of hops, the gateway's own hops are stripped from its front, and what is left is
// either foreign (a route remains) or local. A local part is tried as postmaster, then as given
// name and surname in the directory, then split into user, post office and domain. Adding a
// recipient also completes the record from the directory and applies the inbound rules, while a
// sender is moved to the configured foreign domain. A filled poForeignName marks a foreign address
// in the later steps.
constexpr const char* TAG = "SmtpRecv";
// The administrators of this level receive postmaster mail.
constexpr uint16_t POSTMASTER_LEVEL = 3;
// Directory search of a name pair, and of a record as it stands.
constexpr uint32_t FIND_NAMES = CXE_FIND_NAME | CXE_FIND_USER_ALIAS | CXE_FIND_PO_ALIAS;
constexpr uint32_t FIND_RECORD =
    CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER | CXE_FIND_PO_ALIAS | CXE_FIND_USER_ALIAS;
constexpr uint32_t ATTR_PARTS = CXE_ATTR_DOMAIN | CXE_ATTR_PO | CXE_ATTR_USER;
constexpr size_t SLOT_GIVEN = 0;
constexpr size_t SLOT_SURNAME = 1;

const uint16_t* alias_type(CxeCtx* ctx) { return ctx->state->config.gatewayAddress; }

const char* text(CxeCtx* ctx, uint32_t entry) { return cxe_string(ctx->state->strings, entry); }

// The field is set to null after the free, so it can be filled again or freed later without a
// double free.
void drop(uint16_t** field) {
  _QmmmFree(*field);
  *field = nullptr;
}

void drop_slot(CxeAddr* addr, size_t slot) {
  _QmmmFree(addr->attributes[slot]);
  addr->attributes[slot] = nullptr;
}

// A null source gives null, so a null result means a failed allocation only when the source was
// given.
uint16_t* copy_host(const uint16_t* t) {
  if (!t) return nullptr;
  auto* p = static_cast<uint16_t*>(_QmmmAlloc((static_cast<size_t>(ws6_len(t)) + 1) * sizeof(uint16_t)));
  if (p) ws6_copy(p, t);
  return p;
}

bool has_text(const uint16_t* t) { return t && *t; }

// A hop names the gateway when it is the name or the name's first labels.
bool hop_matches(std::string_view hop, const char* name) {
  if (hop.empty() || std::strlen(name) < hop.size()) return false;
  if (strncasecmp(hop.data(), name, hop.size()) != 0) return false;
  // For the name gw.example.com the hops gw and gw.example match, but gw.ex does not, because the
  // match must end at a label border.
  return name[hop.size()] == '.' || name[hop.size()] == 0;
}

struct OwnHops {
  std::string aqorPo;
  std::string aqorDomain;
};

// Drops the hops that name the gateway from the front of the route form.
// The remembered aqor parts are those of the last hop dropped.
std::string strip_own_hops(const AgentRecord* a, std::string route, OwnHops* hops) {
  for (;;) {
    const size_t bang = route.find_first_of("!\"\\");
    // A '!' behind a quote or backslash belongs to quoted text, so only one that comes before both
    // ends a hop.
    if (bang == std::string::npos || route[bang] != '!') return route;
    const std::string_view hop(route.data(), bang);
    bool matched = false;
    std::string po, domain;
    // The names lie one after another, each ended by a NUL, and an empty name ends the list.
    for (const char* name = a->foreignNames; *name && !matched; name += std::strlen(name) + 1) {
      if (hop_matches(hop, name)) {
        matched = true;
        break;
      }
      // With addressOnRight set, labels in front of the gateway name carry address parts: for the
      // name gw, sales.gw gives post office sales, and sales.north.gw gives post office sales and
      // domain north.
      if (!a->addressOnRight) continue;
      const size_t dot1 = hop.find('.');
      if (dot1 == std::string_view::npos || dot1 == 0) continue;
      if (hop_matches(hop.substr(dot1 + 1), name)) {
        po.assign(hop.substr(0, dot1));
        matched = true;
        break;
      }
      const size_t dot2 = hop.find('.', dot1 + 1);
      if (dot2 == std::string_view::npos || dot2 == dot1 + 1) continue;
      if (hop_matches(hop.substr(dot2 + 1), name)) {
        po.assign(hop.substr(0, dot1));
        domain.assign(hop.substr(dot1 + 1, dot2 - dot1 - 1));
        matched = true;
      }
    }
    if (!matched) return route;
    // Both parts are replaced even when empty, so an own hop without extra labels clears what an
    // earlier hop left.
    hops->aqorPo = po;
    hops->aqorDomain = domain;
    route.erase(0, bang + 1);
  }
}

bool is_postmaster(const std::string& local) { return strcasecmp(local.c_str(), "postmaster") == 0; }

// The first postmaster-level administrator into the record; false when none.
bool take_postmaster(CxeCtx* ctx, CxeAddr* addr, QmRc* rc) {
  const CxeAdminItem* found = agent_first_admin(ctx, POSTMASTER_LEVEL);
  if (!found) return false;
  // A failed copy still counts as found, with QM_NO_MEMORY in *rc, so the caller does not go on to
  // treat postmaster as an ordinary user.
  addr->domain = copy_host(found->domain);
  addr->postOffice = copy_host(found->po);
  addr->userId = copy_host(found->user);
  *rc = (found->domain && !addr->domain) || (found->po && !addr->postOffice) || (found->user && !addr->userId)
            ? QM_NO_MEMORY
            : 0;
  return true;
}

// Where one separator of a foreign part ends at position i: ':' or "#c#".
size_t separator_ending_at(const std::string& s, size_t i) {
  if (s[i] == ':') return 1;
  if (i >= 2 && s[i] == '#' && (s[i - 1] == 'c' || s[i - 1] == 'C') && s[i - 2] == '#') return 3;
  return 0;
}

size_t separator_at(const std::string& s, size_t i) {
  if (s[i] == ':') return 1;
  if (i + 2 < s.size() && s[i] == '#' && (s[i + 1] == 'c' || s[i + 1] == 'C') && s[i + 2] == '#') return 3;
  return 0;
}

// The local part read from its end: user, post office and domain texts.
struct LocalParse {
  int dots = 0;
  bool hasForeign = false;
  std::string domain;
  bool hasDomain = false;
  std::string po;
  bool hasPo = false;
  std::string user;
  std::string foreign;
};

// Scans from the right, so the user is what follows the last dot: dom.po.joe gives domain dom,
// post office po and user joe, and a.b.po.joe gives domain a.b. A foreign part stands between two
// separators, as in dom:x:joe, where x is foreign and joe the user.
LocalParse parse_local(const std::string& l) {
  LocalParse r;
  size_t user_from = 0;
  size_t first_end = 0;  // where the text left of the first dot (or q) ends
  size_t i = l.size();
  // Position 0 is not tested, since a separator there would have nothing on its left: .joe stays a
  // user as a whole.
  while (i > 1) {
    --i;
    if (l[i] == '.') {
      if (++r.dots == 1) {
        user_from = i + 1;
        first_end = i;
        continue;
      }
      r.po = l.substr(i + 1, first_end - i - 1);
      r.hasPo = true;
      r.domain = l.substr(0, i);
      r.hasDomain = true;
      break;
    }
    // Once a dot has set the user, separators further left are plain text: a:b:c.joe gives post
    // office a:b:c and user joe.
    if (r.dots != 0) continue;
    const size_t len = separator_ending_at(l, i);
    if (len == 0) continue;
    const size_t p = i + 1 - len;
    if (p == 0) continue;
    size_t q = 0, qlen = 0;
    // The leftmost separator is paired with the last one, so a:b:c:joe has the foreign part b:c.
    // The opening one must end at or before p, or the two would overlap.
    for (size_t j = 1; j < p; ++j) {
      const size_t jl = separator_at(l, j);
      if (jl && j + jl <= p) {
        q = j;
        qlen = jl;
        break;
      }
    }
    if (qlen == 0) continue;
    r.hasForeign = true;
    r.user = l.substr(p + len);
    user_from = p + len;
    r.foreign = l.substr(q + qlen, p - q - qlen);
    // The foreign part takes the place of the first dot. In dom.po:x:joe the scan goes on left of
    // the first colon, and the next dot splits dom from po.
    r.dots = 1;
    first_end = q;
    i = q;
  }
  if (r.dots == 0) {
    r.user = l;
    return r;
  }
  if (!r.hasForeign) r.user = l.substr(user_from);
  // With a single split, the text on the left is the domain when a foreign part was found
  // (dom:x:joe), but the post office when it was a dot (po.joe).
  if (r.hasForeign && r.dots == 1) {
    r.domain = l.substr(0, first_end);
    r.hasDomain = true;
  } else if (r.dots == 1) {
    r.po = l.substr(0, first_end);
    r.hasPo = true;
  }
  return r;
}

// Step 8: the parsed local part into the record.
QmRc store_local(CxeCtx* ctx, CxeAddr* addr, const std::string& local, int quoted, const OwnHops& hops) {
  const LocalParse p = parse_local(local);
  auto set = [](uint16_t** field, const std::string& t, int q) {
    *field = LocalPartToHost(t.c_str(), q);
    return *field != nullptr;
  };
  // Parts written in the local part win over those taken from the gateway hop. Hop parts are
  // converted with quoting off, because the quoted flag describes the local part only.
  if (p.hasDomain || !hops.aqorDomain.empty()) {
    if (p.hasForeign && ctx->state->options.ariEnabled) {
      addr->foreignParts = ForeignPartToHost(p.foreign.c_str(), quoted);
      if (!addr->foreignParts) return QM_NO_MEMORY;
    }
    bool ok = true;
    if (p.hasDomain && !p.domain.empty()) {
      ok = set(&addr->domain, p.domain, quoted);
    } else if (!hops.aqorDomain.empty()) {
      ok = set(&addr->domain, hops.aqorDomain, 0);
    } else if (p.hasForeign) {
      ok = set(&addr->domain, p.foreign, quoted);
    }
    if (!ok) return QM_NO_MEMORY;
  }
  if (p.hasPo) {
    if (!set(&addr->postOffice, p.po, quoted)) return QM_NO_MEMORY;
  } else if (!hops.aqorPo.empty()) {
    if (!set(&addr->postOffice, hops.aqorPo, 0)) return QM_NO_MEMORY;
  }
  return set(&addr->userId, p.user, quoted) ? 0 : QM_NO_MEMORY;
}

// MapQMUser; for a sender, postmaster is a local part like any other.
QmRc map_user(CxeCtx* ctx, CxeAddr* addr, char* address, int mime, bool sender) {
  // The record may hold the result of an earlier mapping, so its old parts are freed before new
  // ones are stored.
  drop(&addr->domain);
  drop(&addr->postOffice);
  drop(&addr->userId);
  drop(&addr->foreignParts);
  drop(&addr->poForeignName);
  drop(&addr->userForeignName);
  drop_slot(addr, SLOT_GIVEN);
  drop_slot(addr, SLOT_SURNAME);
  const AgentRecord* a = agent_record(ctx);
  if (!a || !a->foreignNames) return QM_NO_MEMORY;
  const size_t n = std::strlen(address);
  // An address too long for the callers' buffers would be cut, and a cut
  // address may name someone else.
  if (n >= ADDR_TEXT_ROOM) return CXE_UNDELIVERABLE;
  const bool had_bang = std::strchr(address, '!') != nullptr;
  char route_buf[ADDR_TEXT_ROOM];
  std::memcpy(route_buf, address, n + 1);
  AddressToRoute(route_buf);
  OwnHops hops;
  const std::string left = strip_own_hops(a, route_buf, &hops);
  if (left.empty()) return CXE_UNDELIVERABLE;
  // The caller's buffer is overwritten with the address without the own hops, so a caller that
  // needs the original must copy it first. It goes back from route form only if it came without a
  // '!'.
  std::memcpy(address, left.c_str(), left.size() + 1);
  if (!had_bang) RouteToAddress(address);

  size_t split = std::string::npos;
  // The last '!' outside quoted text separates route and user: a!b!joe gives route a!b and local
  // part joe.
  for (size_t i = 0; i < left.size() && left[i] != '\\' && left[i] != '"'; ++i)
    if (left[i] == '!') split = i;
  std::string route = split == std::string::npos ? std::string() : left.substr(0, split);
  char local_buf[ADDR_TEXT_ROOM];
  const std::string local_raw = split == std::string::npos ? left : left.substr(split + 1);
  std::memcpy(local_buf, local_raw.c_str(), local_raw.size() + 1);
  const int quoted = UnquoteAddress(local_buf);
  const std::string local(local_buf);

  // A remaining route makes the address foreign: the whole address and the route are kept as
  // foreign names, and the route also serves as post office. A route that starts with '[' is
  // ignored and its local part is mapped like one of the gateway's own.
  if (!route.empty() && route[0] != '[') {
    addr->userForeignName = TextToHost(ctx, address);
    addr->poForeignName = TextToHost(ctx, route.c_str());
    addr->postOffice = LocalPartToHost(route.c_str(), 0);
    addr->userId = LocalPartToHost(local.c_str(), quoted);
    if (!addr->userForeignName || !addr->poForeignName || !addr->postOffice || !addr->userId) return QM_NO_MEMORY;
    if (addr->deliver == 0) MapToForeignDomain(ctx, addr, mime, 0);
    return 0;
  }
  // If there is no administrator of that level, postmaster goes through the normal local lookup
  // below.
  if (!sender && is_postmaster(local)) {
    QmRc rc = 0;
    if (take_postmaster(ctx, addr, &rc)) return rc;
  }
  addr->userForeignName = TextToHost(ctx, local.c_str());
  if (!addr->userForeignName) return QM_NO_MEMORY;
  // The name search comes before the split at dots and colons; if it fails it leaves the name
  // slots empty, and store_local fills the record.
  if (FindByGivenSurname(ctx, local.c_str(), quoted, addr)) return 0;
  return store_local(ctx, addr, local, quoted, hops);
}

}  // namespace

QmRc MapQMUser(CxeCtx* ctx, CxeAddr* addr, char* address, int mime) {
  CxeTraceEnter(ctx, TAG, "MapQMUser");
  const QmRc rc = map_user(ctx, addr, address, mime, false);
  CxeTraceExit(ctx, TAG, "MapQMUser", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

// Tries each split from the right until one gives a usable match. For anna_maria_berg it first
// looks for anna_maria with surname berg, then for anna with surname maria_berg. On success the
// two name slots stay filled.
bool FindByGivenSurname(CxeCtx* ctx, const char* local_part, int quoted, CxeAddr* addr) {
  const AgentRecord* a = agent_record(ctx);
  if (!a || a->nameForms == 0 || !local_part) return false;
  const char sep = quoted ? ' ' : '_';
  const std::string l(local_part);
  for (size_t i = l.size(); i > 0;) {
    --i;
    if (l[i] != sep) continue;
    // A separator at the very end leaves no surname. This can only be met on the first step,
    // before this call has stored any names.
    if (i + 1 == l.size()) return false;
    if (i == 0) break;
    drop_slot(addr, SLOT_GIVEN);
    drop_slot(addr, SLOT_SURNAME);
    addr->attributes[SLOT_GIVEN] = LocalPartToHost(l.substr(0, i).c_str(), quoted);
    addr->attributes[SLOT_SURNAME] = LocalPartToHost(l.substr(i + 1).c_str(), quoted);
    if (!addr->attributes[SLOT_GIVEN] || !addr->attributes[SLOT_SURNAME]) break;
    QmRc status = CXE_NOT_FOUND;
    const QmRc rc =
        CxeAddrFind(ctx, FIND_NAMES, ATTR_PARTS, CXE_PICK_LOCAL, nullptr, alias_type(ctx), addr, &status);
    // A return of 0 is not enough: status must also name one match or a preferred one, otherwise
    // the next split is tried.
    if (rc == 0 && (status == CXE_MATCH_ONE || status == CXE_MATCH_PREFERRED)) return true;
  }
  // The names of the last failed split must not stay in the record, where a later search could use
  // them.
  drop_slot(addr, SLOT_GIVEN);
  drop_slot(addr, SLOT_SURNAME);
  return false;
}

// Readdresses the record to the first configured foreign domain and post office, with the full
// Internet name, quoted, as user. Nothing changes if there is no foreign user name or no such
// domain. Unless no_lookup is set, a record that the directory already knows is kept as found.
void MapToForeignDomain(CxeCtx* ctx, CxeAddr* addr, int mime, int no_lookup) {
  if (!has_text(addr->userForeignName)) return;
  const AgentRecord* a = agent_record(ctx);
  const uint16_t* domain = mime ? a->mimeDomains[0] : a->plainDomains[0];
  const uint16_t* po = mime ? a->mimePostOffices[0] : a->plainPostOffices[0];
  if (!domain) return;
  if (!no_lookup) {
    QmRc status = CXE_NOT_FOUND;
    if (CxeAddrFind(ctx, FIND_RECORD, ATTR_PARTS, CXE_PICK_LOCAL, nullptr, alias_type(ctx), addr, &status) == 0)
      return;
  }
  uint16_t* user = QuoteHostText(addr->userForeignName);
  drop(&addr->domain);
  drop(&addr->postOffice);
  drop(&addr->userId);
  drop(&addr->foreignParts);
  drop(&addr->poForeignName);
  addr->userId = user;
  addr->domain = copy_host(domain);
  addr->postOffice = copy_host(po);
}

// Maps the address, completes missing parts from the directory, checks the inbound rules and then
// adds the recipient. An empty address is skipped with 0. *reason_r is written only when the
// result is CXE_UNDELIVERABLE.
QmRc AddQMRecipient(CxeCtx* ctx, CxeAddr* addr, char* address, uint8_t type, const char** reason_r, int mime) {
  if (!address || !*address) return 0;
  CxeTraceEnter(ctx, TAG, "AddQMRecipient", cxe_trc(CXE_TRC_TEXT, address));
  (void)CxePulse(ctx);  // only keeps the pulse file fresh
  addr->recipType = type;
  addr->deliver = type == USERMAP_TYPE_ENVELOPE ? CXE_MARK_DELIVER : CXE_MARK_LISTED;
  uint32_t reason = 0;
  // The correlation keeps the address as the sender wrote it: a report on
  // the recipient names it so in the sender's notice.
  const std::string given = address;
  QmRc rc = MapQMUser(ctx, addr, address, mime);
  if (rc == CXE_UNDELIVERABLE) reason = STR_REASON_NOT_OURS;
  bool allowed = rc == 0;
  // A record with foreign parts, or one not marked for delivery, skips both the directory search
  // and the inbound rules and is added as mapped.
  if (rc == 0 && addr->deliver && !addr->foreignParts) {
    if (!addr->domain || !addr->postOffice || !addr->userId) {
      QmRc status = CXE_NOT_FOUND;
      rc = CxeAddrFind(ctx, FIND_RECORD, ATTR_PARTS, CXE_PICK_LOCAL, nullptr, alias_type(ctx), addr, &status);
      if (rc == CXE_NOT_FOUND) {
        rc = CXE_UNDELIVERABLE;
        reason = status == CXE_MATCH_AMBIGUOUS ? STR_REASON_AMBIGUOUS : STR_REASON_UNKNOWN_USER;
      }
      allowed = rc == 0;
    }
    // Also a recipient the directory completed passes the inbound rules.
    AgentRecord* a = agent_record(ctx);
    if (allowed && a->accessDb) {
      const AgentThreadBlock* t = agent_thread(ctx);
      const std::string sender = t && t->inboundSender ? t->inboundSender : "";
      // Whole kilobytes, rounded down: 1023 bytes count as 0 and 2048 as 2.
      const uint32_t size_kb = t ? t->receivedSize / 1024 : 0;
      const AccessResult r = CxacCheckInbound(static_cast<QmdsAB>(ctx->addressBook), a->accessDb, addr->domain,
                                              addr->postOffice, addr->userId, sender.c_str(), 1, size_kb, 0);
      // Results 1 to 4 are refusals and share one reason text; another nonzero value is handed on
      // as an error code.
      if (r >= 1 && r <= 4) {
        rc = CXE_UNDELIVERABLE;
        reason = STR_REASON_REFUSED;
        allowed = false;
      } else if (r != 0) {
        rc = static_cast<QmRc>(r);
        allowed = false;
      }
    }
  }
  if (allowed) rc = CxeAddRecipient(ctx, alias_type(ctx), addr, nullptr);
  if (rc == CXE_UNDELIVERABLE) {
    // A recipient with a foreign route is not refused here: the result becomes CX_REQUEUE and no
    // reason is given.
    if (has_text(addr->poForeignName)) {
      rc = CX_REQUEUE;
    } else if (reason == 0) {
      // Only CxeAddRecipient can have returned CXE_UNDELIVERABLE without a reason, since the steps
      // before it set their own.
      reason = STR_REASON_UNKNOWN_USER;
    }
  }
  if (rc == CXE_UNDELIVERABLE && reason_r) *reason_r = text(ctx, reason);
  if (rc == 0 && addr->deliver) {
    const AgentThreadBlock* t = agent_thread(ctx);
    if (t && t->correlation) {
      // The correlation only tracks the message; the recipient stays added.
      (void)CxeCorrInAddRecip(ctx, static_cast<CxeCorrHandle*>(t->correlation), addr->destNumber, addr->userNumber,
                              given.c_str(), static_cast<uint16_t>(given.size()));
    }
  }
  CxeTraceExit(ctx, TAG, "AddQMRecipient", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}

// Maps the sender in a temporary record and adds it to the current message. Postmaster gets no
// special handling here, so the sender is not replaced by an administrator.
QmRc AddQMSender(CxeCtx* ctx, const char* address, const uint16_t* display_name, int mime) {
  if (!address) return 0;
  CxeTraceEnter(ctx, TAG, "AddQMSender");
  CxeAddr addr;
  CxeAddrInit(&addr);
  char buf[ADDR_TEXT_ROOM];
  const size_t n = std::strlen(address);
  QmRc rc = CXE_UNDELIVERABLE;
  if (n < ADDR_TEXT_ROOM) {
    std::memcpy(buf, address, n + 1);
    rc = map_user(ctx, &addr, buf, mime, true);
  }
  if (rc == 0 && has_text(addr.userForeignName)) {
    // The local parts found by the mapping are dropped so that the sender appears under the
    // foreign domain. The lookup is switched off, as the sender is to keep its Internet name even
    // if the directory knows it.
    drop(&addr.domain);
    drop(&addr.postOffice);
    drop(&addr.userId);
    MapToForeignDomain(ctx, &addr, mime, 1);
  }
  if (rc == 0) rc = CxeAddSender(ctx, &ctx->msg.message, alias_type(ctx), &addr, nullptr, display_name);
  // A sender that cannot be mapped, or is too long for the buffer, does not stop the message; it
  // goes on without this sender.
  if (rc == CXE_UNDELIVERABLE) rc = 0;
  CxeAddrFree(&addr);
  CxeTraceExit(ctx, TAG, "AddQMSender", cxe_trc(CXE_TRC_RESULT, rc));
  return rc;
}
