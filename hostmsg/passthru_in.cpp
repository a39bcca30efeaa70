// Pass-through receiving: a received pass-through file becomes a new host
// message, but only when its origin names a configured peer gateway; and a
// transport file queued with its origin folded into the routing path.
#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/mt.h"
#include "cxenv1a/qmmem.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/trace.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/dirread.h"
#include "hostmsg/links.h"
#include "hostmsg/passthru.h"
#include "hostmsg/passthru_private.h"
#include "tolvane_strings.h"

using namespace passthru;

namespace {

constexpr uint16_t LINK_TYPE = 227, LINK_INDEX = 264;
// Link records are matched on F_DIR_DOMAIN together with F_FOREIGN_ID; F_TARGET then gives the
// name that is tried with CxeGetDomainLink.
constexpr uint16_t F_DIR_DOMAIN = 50035, F_TARGET = 50162, F_FOREIGN_ID = 50077;
constexpr uint16_t F_ADDRESS = 3002, F_PO = 3003, F_DOMAIN = 3004;
// The largest size_t, which no real index can equal, so callers test for it before cutting a text.
constexpr size_t NO_DOT = static_cast<size_t>(-1);

// Scans for `c` and stops at the first hit unless `last` is set. For "a.b.c" and a dot it gives 1,
// or 3 with `last`.
size_t find(const Text& t, uint16_t c, bool last) {
  size_t at = NO_DOT;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == c) {
      at = i;
      if (!last) break;
    }
  return at;
}

// The first character is skipped without a look, so the caller must have checked that it is a
// quote. A backslash hands over the character after it: "a\"b" in quotes becomes a"b. A backslash
// with nothing after it ends the text.
Text unquote(const Text& t) {
  Text out;
  size_t end = t.size();
  if (end > 1 && t[end - 1] == '"') --end;
  for (size_t i = 1; i < end; ++i) {
    if (t[i] == '\\' && ++i >= end) break;
    out.push_back(t[i]);
  }
  return out;
}

// Owns the origin read from a file.
struct Origin {
  // The block from the read is freed on every way out of the scope. Code that copies this struct
  // clears the copy's `block`, so that ownership stays here.
  MtOriginInfo o{};
  ~Origin() { _QmmmFree(o.block); }
};

// A text field value of a recipient record (a terminated block), else null.
const uint16_t* record_text(const QmfField* f) {
  if (!f || f->vkind != QMF_BLOCK || !f->value.p) return nullptr;
  // The block's size bounds the text, and its last unit must be 0, so that later scans for the
  // terminator cannot run past the block.
  const size_t units = _QmmmSize(f->value.p) / 2;
  const auto* u = static_cast<const uint16_t*>(f->value.p);
  return units && u[units - 1] == 0 ? u : nullptr;
}

// Takes over `block`. A null block is reported as out of memory, which lets callers pass the
// result of dup_text or dup_list straight in. The old value is freed only when it was a block, so
// pointers obtained earlier from record_text for this field are dead afterwards.
QmRc set_text(QmfField* f, uint16_t* block) {
  if (!block) return CXE_OUT_OF_MEMORY;
  if (f->vkind == QMF_BLOCK) _QmmmFree(f->value.p);
  f->vkind = QMF_BLOCK;
  f->value.p = block;
  f->length = static_cast<uint16_t>(_QmmmSize(block));
  return 0;
}

// What the log says of an origin that was refused.
std::string origin_name(const MtOriginInfo& o) {
  // A domain is shown with its post office as DOMAIN.PO; without a domain the first element of the
  // routing path stands in, since text_of stops at the first terminator.
  if ((o.flags & MT_ORIGIN_DOMAIN) && o.domain) {
    std::string s = native(text_of(o.domain));
    if ((o.flags & MT_ORIGIN_PO) && o.po && *o.po) s += "." + native(text_of(o.po));
    return s;
  }
  if ((o.flags & MT_ORIGIN_ROUTE) && o.route && *o.route) return native(text_of(o.route));
  return "(no origin)";
}

// 0 when the origin names a configured peer; CXE_NOT_FOUND; a read failure.
QmRc check_peer(CxeCtx* ctx, const MtOriginInfo& o) {
  // A domain that is not empty decides alone; the routing path is looked at only when there is
  // none.
  if ((o.flags & MT_ORIGIN_DOMAIN) && o.domain && *o.domain) return pass_find_peer(ctx, o.domain, nullptr);
  if (!(o.flags & MT_ORIGIN_ROUTE) || !o.route || !*o.route) return CXE_NOT_FOUND;
  const Text first = text_of(o.route);
  // A quoted first element is an address form, so it is unquoted and compared with foreign ids
  // only. Going through pass_find_peer would also accept it as a domain name.
  if (first[0] == '"') {
    const Text id = unquote(first);
    uint16_t* name = dup_text(id);
    if (!name) return CXE_OUT_OF_MEMORY;
    // Only the link's foreign id may stand here, never a domain name.
    CxeDirList list;
    QmRc rc = cxe_dir_read(ctx, LINK_TYPE, LINK_INDEX,
                           {{F_DIR_DOMAIN, ctx->state->config.gatewayDomain, 0}, {F_FOREIGN_ID, name, 0}}, &list);
    QmRc found = CXE_NOT_FOUND;
    // Stops at the first link whose target domain has a gateway link. A target without one does
    // not end the search, but a failure to read a record does.
    for (uint32_t i = 0; rc == 0 && found && i < list.count(); ++i) {
      uint16_t* target = cxe_dir_text(list.record(i), F_TARGET, &rc);
      if (target && CxeGetDomainLink(ctx, target, nullptr) == 0) found = 0;
      _QmmmFree(target);
    }
    _QmmmFree(name);
    // A directory failure outranks "not found", so that an unreadable directory does not get the
    // message refused as coming from a stranger.
    return rc ? rc : found;
  }
  // The element has the form DOMAIN.PO and is cut at its first dot: PEER.PO1 is looked up as PEER,
  // and PEER alone is used whole.
  const size_t dot = find(first, '.', false);
  uint16_t* domain = dup_text(dot == NO_DOT ? first : Text(first.begin(), first.begin() + static_cast<long>(dot)));
  if (!domain) return CXE_OUT_OF_MEMORY;
  const QmRc rc = pass_find_peer(ctx, domain, nullptr);
  _QmmmFree(domain);
  return rc;
}

// The received origin made the host's (Algorithm of the receiving side):
// a routing path's first element becomes the origin's domain and post office.
QmRc rewrite_origin(CxeCtx* ctx, const MtOriginInfo& in, const uint16_t* return_path, MtMsg out,
                    Text* link_return) {
  MtOriginInfo o = in;
  // The texts still belong to the caller's Origin; only the three blocks declared below are this
  // function's to free.
  o.block = nullptr;
  std::vector<Text> route;
  uint16_t *route_b = nullptr, *dom_b = nullptr, *po_b = nullptr;
  QmRc rc = 0;
  // An origin that already carries the domain flag, or has no routing path, is written through
  // unchanged, and `link_return` then stays empty.
  if (!(in.flags & MT_ORIGIN_DOMAIN) && (in.flags & MT_ORIGIN_ROUTE) && in.route && *in.route) {
    const std::vector<Text> old = list_of(in.route);
    const Text& first = old[0];
    const bool quoted_first = first[0] == '"';
    const size_t dot = find(first, '.', false);
    // The peer's link return is passed back because take_recipient accepts recipients addressed to
    // that domain as well as to the gateway's own.
    if (!quoted_first) {
      uint16_t* d = dup_text(dot == NO_DOT ? first : Text(first.begin(), first.begin() + static_cast<long>(dot)));
      uint16_t* lr = nullptr;
      rc = d ? CxeGetLinkReturn(ctx, d, &lr) : QmRc{CXE_OUT_OF_MEMORY};
      _QmmmFree(d);
      if (rc) return rc;
      *link_return = text_of(lr);
      _QmmmFree(lr);
    }
    // With a return path, or when the peer is known only by a quoted id, the gateway itself
    // becomes the origin and the sender's place moves into the routing path. A quoted id without a
    // return path leaves the path as it was.
    if (return_path || quoted_first) {
      o.domain = ctx->state->config.gatewayDomain;
      o.po = ctx->state->config.gatewayPo;
      o.flags |= MT_ORIGIN_DOMAIN | MT_ORIGIN_PO;
      if (return_path) {
        route.push_back(quoted(return_path));
        // The first element is left out when it is a bare domain and kept when it also names a
        // post office. PEER, X gives "return path", X, while PEER.PO1, X gives "return path",
        // PEER.PO1, X. After a quoted first element none of the old path is kept.
        if (!quoted_first) route.insert(route.end(), old.begin() + (dot == NO_DOT ? 1 : 0), old.end());
        route_b = dup_list(route);
        if (!route_b) return CXE_OUT_OF_MEMORY;
        o.route = route_b;
      }
    } else {
      // The first element moves out of the path into the origin: PEER.PO1, X becomes domain PEER,
      // post office PO1 and path X.
      const Text d = dot == NO_DOT ? first : Text(first.begin(), first.begin() + static_cast<long>(dot));
      const Text p = dot == NO_DOT ? Text() : Text(first.begin() + static_cast<long>(dot) + 1, first.end());
      if (!d.empty()) {
        dom_b = dup_text(d);
        o.domain = dom_b;
        o.flags |= MT_ORIGIN_DOMAIN;
      }
      if (!p.empty()) {
        po_b = dup_text(p);
        o.po = po_b;
        o.flags |= MT_ORIGIN_PO;
      }
      route.assign(old.begin() + 1, old.end());
      route_b = dup_list(route);
      o.route = route_b;
      // A path of one element is used up completely, so its flag must go too.
      if (route.empty()) o.flags &= ~MT_ORIGIN_ROUTE;
      // The allocations are checked together so that a partial failure still reaches the common
      // frees at the end.
      if ((!d.empty() && !dom_b) || (!p.empty() && !po_b) || !route_b) rc = CXE_OUT_OF_MEMORY;
    }
  }
  if (rc == 0 && mt_MsgSetOriginInfo(out, &o)) rc = CXE_FILE_ERROR;
  _QmmmFree(route_b);
  _QmmmFree(dom_b);
  _QmmmFree(po_b);
  return rc;
}

QmRc copy_dest(MtMsg from, MtMsg to) {
  MtDestInfo d{};
  if (mt_MsgGetDestInfo(from, &d)) return CXE_FILE_ERROR;
  // The block is detached before the struct is handed on and freed here whether or not the write
  // succeeds.
  void* block = d.block;
  d.block = nullptr;
  const QmRc rc = mt_MsgSetDestInfo(to, &d) ? QmRc{CXE_FILE_ERROR} : QmRc{0};
  _QmmmFree(block);
  return rc;
}

// Takes a recipient record for this gateway, its domain and post office
// completed from the address list when missing. 1 taken, 0 dropped, or an error.
int take_recipient(CxeCtx* ctx, QmfField* r, const Text& link_return, QmRc* rc) {
  QmfField* fa = QmfLocateField(F_ADDRESS, r);
  QmfField* fp = QmfLocateField(F_PO, r);
  QmfField* fd = QmfLocateField(F_DOMAIN, r);
  const uint16_t* a = record_text(fa);
  const uint16_t* p = record_text(fp);
  const uint16_t* d = record_text(fd);
  // A record lacking one of the three texts, or holding an unterminated one, is dropped without an
  // error.
  if (!a || !p || !d) return 0;
  const Text domain = text_of(d);
  // An empty domain passes, because it may still be completed below. A domain that is neither the
  // link return nor this gateway's belongs to another destination.
  if (!domain.empty() && domain != link_return && !same(domain, ctx->state->config.gatewayDomain)) return 0;
  if (domain.empty() || !*p) {
    // The list is copied first, since set_text frees the blocks that `a`, `p` and `d` point into.
    std::vector<Text> parts = list_of(a);
    if (!parts.empty()) {
      const Text e = parts[0];
      // The cut is at the last dot here, unlike the origin's: the address A.B.PO, U gives domain
      // A.B, post office PO and remaining address U. Without a dot the whole element is the domain
      // and the post office is empty.
      const size_t dot = find(e, '.', true);
      parts.erase(parts.begin());
      const Text nd = dot == NO_DOT ? e : Text(e.begin(), e.begin() + static_cast<long>(dot));
      const Text np = dot == NO_DOT ? Text() : Text(e.begin() + static_cast<long>(dot) + 1, e.end());
      // The 0 only skips the record; the code left in `rc` is what stops the caller's loop.
      if ((*rc = set_text(fd, dup_text(nd)))) return 0;
      if ((*rc = set_text(fp, dup_text(np)))) return 0;
      if (parts.empty()) {
        // Nothing is left of the address, so the field is disabled. It becomes a number with a
        // null value, so that the freed block is no longer reachable as text.
        _QmmmFree(fa->value.p);
        fa->value.p = nullptr;
        fa->vkind = QMF_NUM;
        fa->id = QMF_DROPPED;
      } else if ((*rc = set_text(fa, dup_list(parts)))) {
        return 0;
      }
    }
  }
  return 1;
}

QmRc open_new(CxeCtx* ctx, MtMsg* msg) {
  // The session must exist first, as the create call below takes it from the context.
  if (CxeGetTransportSession(ctx)) return CXE_FILE_ERROR;
  if (mt_MsgCreate(static_cast<MtSession*>(ctx->transportSession), msg, 0, 0, 0, 0) || !*msg)
    return CXE_FILE_ERROR;
  return 0;
}

// Closes the file before handing its path to the problem file step. The result is the same whether
// or not that step works.
QmRc refuse(CxeCtx* ctx, MtMsg file, const MtOriginInfo& o, const char* path) {
  const CxeState* s = ctx->state;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_PASS_REFUSED), origin_name(o).c_str());
  (void)mt_MsgClose(file);  // opened for reading only
  (void)CxeProblemFile(ctx, cxe_string(s->strings, STR_PASS_PROBLEM_SUBJECT),
                       cxe_string(s->strings, STR_PASS_PROBLEM_TEXT), path, 1);  // the refusal is the answer
  return CXE_NOT_PASSTHRU;
}

// Sends the new message when it has recipients; else the received file
// becomes a problem file and the message is discarded.
QmRc send_or_set_aside(CxeCtx* ctx, MtMsg* msg, unsigned taken, const char* path) {
  // Sending with no recipients is avoided. When none was taken, the result is still 0 if the new
  // message closes and the problem file is made, so 0 does not prove that something was sent.
  if (taken) return mt_MsgSendId(msg, 0) ? QmRc{CXE_FILE_ERROR} : QmRc{0};
  const CxeState* s = ctx->state;
  (void)CxeLogMsg(ctx, 2, cxe_string(s->strings, STR_PASS_NO_RECIPIENT));
  QmRc rc = mt_MsgClose(*msg) ? QmRc{CXE_FILE_ERROR} : QmRc{0};
  *msg = nullptr;
  if (CxeProblemFile(ctx, cxe_string(s->strings, STR_PASS_PROBLEM_SUBJECT),
                     cxe_string(s->strings, STR_PASS_PROBLEM_TEXT), path, 1))
    rc = CXE_FILE_ERROR;
  return rc;
}

// Copies to the new message each recipient of the file that `take` keeps
// (it may set the result), closes the file, then sends the message or sets
// it aside; after an error the unsent message is only discarded.
template <class Take>
QmRc copy_recipients_and_send(CxeCtx* ctx, MtMsg file, MtMsg msg, QmRc rc, const char* path, Take take) {
  // All ways out after the new message is opened come through here. With `rc` already set the loop
  // is skipped, and only the closing of both messages remains.
  unsigned taken = 0;
  while (rc == 0) {
    QmfField* r = nullptr;
    const QmRc g = mt_MsgGetRecipientQMF(file, &r);
    if (g == QM_MT_NO_MORE) break;
    if (g)
      rc = CXE_FILE_ERROR;
    else if (take(r, &rc) && rc == 0) {
      if (mt_MsgAddRecipientQMF(msg, r))
        rc = CXE_FILE_ERROR;
      else
        ++taken;
    }
    // Freed on each round, whether the record was taken, dropped or failed.
    mt_FreeRecipientQMF(r);
  }
  // A close failure is reported only if nothing failed before, so the first error is kept.
  if (mt_MsgClose(file) && rc == 0) rc = CXE_FILE_ERROR;
  if (rc) {
    if (msg) (void)mt_MsgClose(msg);  // an unsent new message is only discarded
    return rc;
  }
  return send_or_set_aside(ctx, &msg, taken, path);
}

}  // namespace

QmRc pass_find_peer(CxeCtx* ctx, const uint16_t* name, uint16_t** domain_r) {
  if (domain_r) *domain_r = nullptr;
  if (!ctx || !ctx->state || !name || !*name) return CXE_NOT_FOUND;
  const CxeConfigState& c = ctx->state->config;
  // The gateway's own domain is not a peer, so a file that claims to come from here is refused.
  if (c.gatewayDomain && QmWS6Cmp(name, c.gatewayDomain) == 0) return CXE_NOT_FOUND;
  QmRc rc = CxeGetDomainLink(ctx, name, nullptr);
  if (rc == 0) {
    if (domain_r && !(*domain_r = dup_text(text_of(name)))) return CXE_OUT_OF_MEMORY;
    return 0;
  }
  // Only "not found" leads on to the foreign ids; other failures are returned, so that a directory
  // fault is not mistaken for an unknown name.
  if (rc != CXE_NOT_FOUND) return rc;
  CxeDirList list;
  if ((rc = cxe_dir_read(ctx, LINK_TYPE, LINK_INDEX, {{F_DIR_DOMAIN, c.gatewayDomain, 0}, {F_FOREIGN_ID, name, 0}},
                         &list)))
    return rc;
  for (uint32_t i = 0; i < list.count(); ++i) {
    uint16_t* target = cxe_dir_text(list.record(i), F_TARGET, &rc);
    if (rc) return rc;
    // The first link whose target is reachable wins, and its text passes to the caller when
    // wanted.
    if (target && CxeGetDomainLink(ctx, target, nullptr) == 0) {
      if (domain_r)
        *domain_r = target;
      else
        _QmmmFree(target);
      return 0;
    }
    _QmmmFree(target);
  }
  return CXE_NOT_FOUND;
}

static QmRc CxeQPassMsg_run(CxeCtx* ctx, const char* path, const uint16_t* return_path) {
  if (!ctx || !ctx->state || !path) return CXE_ARGUMENT_ERROR;
  MtMsg file = nullptr;
  // A file that does not open as a transport message ends here, without a problem file.
  if (mt_FileOpen(path, &file, 0, 0, 0, 0) || !file) return CXE_NOT_PASSTHRU;
  Origin origin;
  if (mt_MsgGetOriginInfo(file, &origin.o)) {
    (void)mt_MsgClose(file);  // opened for reading only
    return CXE_FILE_ERROR;
  }
  // The peer is checked before the new message is created, so a refusal leaves nothing to discard.
  // Codes other than CXE_NOT_FOUND are not refusals and run on to the common cleanup.
  QmRc rc = check_peer(ctx, origin.o);
  if (rc == CXE_NOT_FOUND) return refuse(ctx, file, origin.o, path);
  MtMsg msg = nullptr;
  if (rc == 0) rc = open_new(ctx, &msg);
  if (rc == 0) rc = copy_content(file, msg);
  // Filled by rewrite_origin, which therefore has to run before the recipients are copied.
  Text link_return;
  if (rc == 0) rc = rewrite_origin(ctx, origin.o, return_path, msg, &link_return);
  if (rc == 0) rc = copy_dest(file, msg);
  return copy_recipients_and_send(ctx, file, msg, rc, path, [&](QmfField* r, QmRc* rc_r) {
    return take_recipient(ctx, r, link_return, rc_r);
  });
}

static QmRc CxeQRmtMsg_run(CxeCtx* ctx, const char* path, const uint16_t* return_path) {
  if (!ctx || !ctx->state || !path) return CXE_ARGUMENT_ERROR;
  MtMsg file = nullptr;
  if (mt_FileOpen(path, &file, 0, 0, 0, 0) || !file) return CXE_NOT_PASSTHRU;
  MtMsg msg = nullptr;
  // On failure `msg` may still be null; copy_recipients_and_send closes it only when set.
  QmRc rc = open_new(ctx, &msg);
  if (rc == 0) rc = copy_content(file, msg);
  Origin origin;
  if (rc == 0 && mt_MsgGetOriginInfo(file, &origin.o)) rc = CXE_FILE_ERROR;
  uint16_t* route_b = nullptr;
  if (rc == 0) {
    const MtOriginInfo& in = origin.o;
    std::vector<Text> route;
    // The new path runs from the nearest hop to the farthest: the quoted return path, then the old
    // origin as DOMAIN.PO, then the old path. Origin D1.P1 with path R and a return path gives
    // "return path", D1.P1, R, and the gateway becomes the origin.
    if (return_path) route.push_back(quoted(return_path));
    Text here;
    if ((in.flags & MT_ORIGIN_DOMAIN) && in.domain) here = text_of(in.domain);
    if ((in.flags & MT_ORIGIN_PO) && in.po) {
      here.push_back('.');
      const Text p = text_of(in.po);
      here.insert(here.end(), p.begin(), p.end());
    }
    if (in.flags & (MT_ORIGIN_DOMAIN | MT_ORIGIN_PO)) route.push_back(here);
    if (in.flags & MT_ORIGIN_ROUTE) {
      const std::vector<Text> old = list_of(in.route);
      route.insert(route.end(), old.begin(), old.end());
    }
    MtOriginInfo o = in;
    o.block = nullptr;
    o.domain = ctx->state->config.gatewayDomain;
    o.po = ctx->state->config.gatewayPo;
    o.flags |= MT_ORIGIN_DOMAIN | MT_ORIGIN_PO;
    // Cleared first and set again only with a new list, so that the flag matches the route
    // actually written.
    o.flags &= ~MT_ORIGIN_ROUTE;
    if (!route.empty()) {
      route_b = dup_list(route);
      if (!route_b) rc = CXE_OUT_OF_MEMORY;
      o.route = route_b;
      o.flags |= MT_ORIGIN_ROUTE;
    }
    if (rc == 0 && mt_MsgSetOriginInfo(msg, &o)) rc = CXE_FILE_ERROR;
  }
  _QmmmFree(route_b);
  if (rc == 0) rc = copy_dest(file, msg);
  // Each recipient is taken as it stands; no link return or address completion is applied.
  return copy_recipients_and_send(ctx, file, msg, rc, path, [](QmfField*, QmRc*) { return 1; });
}

QmRc CxeQPassMsg(CxeCtx* ctx, const char* path, const uint16_t* return_path) {
  CxeTraceScope trace(ctx, PASS_TRACE_TAG, "CxeQPassMsg");
  return trace(CxeQPassMsg_run(ctx, path, return_path));
}

QmRc CxeQRmtMsg(CxeCtx* ctx, const char* path, const uint16_t* return_path) {
  CxeTraceScope trace(ctx, PASS_TRACE_TAG, "CxeQRmtMsg");
  return trace(CxeQRmtMsg_run(ctx, path, return_path));
}
