// Resolving an address the gateway writes to: the stages tried in order
// until domain, post office and user are all known.
#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/inaddr.h"
#include "hostmsg/links.h"

namespace {

constexpr uint16_t F_DOMAIN = 50035, F_PO = 50062, F_USER = 50073, F_KIND = 50075, F_ALIAS = 50077,
                   F_ALIAS_TYPE = 50140, F_NICK_DOMAIN = 50068, F_NICK_PO = 50069, F_NICK_USER = 50070;
constexpr uint32_t KIND_USER = 6, KIND_OTHER = 5, KIND_NICKNAME = 3;

const uint16_t* slot(const CxeAddr* a, size_t i) { return static_cast<const uint16_t*>(a->attributes[i]); }

const uint16_t* value_of(const QmfField* rec, uint16_t id) {
  const QmfField* f = rec ? QmfLocateField(id, rec) : nullptr;
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return nullptr;
  return static_cast<const uint16_t*>(f->value.p);
}

void clear_names(CxeResolved* r) { r->domain = r->postOffice = r->userId = nullptr; }

// A finder's or a choice's result: 0 and "not found" go on, anything else
// ends the resolution.
bool failed(QmRc rc) { return rc != 0 && rc != CXE_NOT_FOUND; }

// The user entries of that name (kind 6, else kind 5), in the post office
// when one is given.
QmRc read_users(CxeCtx* ctx, const uint16_t* user, const uint16_t* po, uint32_t kind, CxeDirList* list) {
  if (po) return cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, kind}, {F_USER, user, 0}, {F_PO, po, 0}}, list);
  return cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, kind}, {F_USER, user, 0}}, list);
}

QmRc read_user_kinds(CxeCtx* ctx, const uint16_t* user, const uint16_t* po, CxeDirList* list) {
  if (QmRc rc = read_users(ctx, user, po, KIND_USER, list)) return rc;
  if (!list->empty()) return 0;
  return read_users(ctx, user, po, KIND_OTHER, list);
}

// Stage 1: a complete address, taken as the target of a nickname of it.
QmRc stage_complete(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, CxeResolved* r) {
  if (c->foreignParts) return 0;
  if (QmRc rc = cxe_dir_read(ctx, 205, 249,
                             {{F_KIND, nullptr, KIND_NICKNAME},
                              {F_USER, c->userId, 0},
                              {F_PO, c->postOffice, 0},
                              {F_DOMAIN, c->domain, 0}},
                             &r->list))
    return rc;
  const uint16_t *d = nullptr, *p = nullptr, *u = nullptr;
  const QmRc rc = pick_dir_match(ctx, r->list, pick, &d, &p, &u, F_NICK_DOMAIN, F_NICK_PO, F_NICK_USER, nullptr);
  if (failed(rc)) return rc;
  if (rc == 0 && d && p && u) {
    r->addrDomain = c->domain, r->addrPo = c->postOffice, r->addrUser = c->userId;
    r->domain = d, r->postOffice = p, r->userId = u;
  }
  return 0;
}

// Stage 4: a user of a post office known by its gateway alias. Several
// post offices of that alias are told apart by where the user lives.
QmRc stage_po_alias(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, const uint16_t* alias_type, CxeResolved* r,
                    QmRc* status) {
  r->domain = r->postOffice = nullptr;
  r->list.reset();
  if (QmRc rc =
          cxe_dir_read(ctx, 228, 277, {{F_ALIAS, c->poForeignName, 0}, {F_ALIAS_TYPE, alias_type, 0}}, &r->list))
    return rc;
  if (r->list.count() <= 1) {
    const QmRc rc =
        pick_dir_match(ctx, r->list, pick, &r->domain, &r->postOffice, nullptr, F_DOMAIN, F_PO, 0, status);
    return failed(rc) ? rc : 0;
  }
  if (QmRc rc = read_user_kinds(ctx, c->userId, nullptr, &r->second)) return rc;
  const QmfField* held = nullptr;
  for (uint32_t i = 0; i < r->second.count(); ++i) {
    const QmfField* user = r->second.record(i);
    const uint16_t* ud = value_of(user, F_DOMAIN);
    const uint16_t* up = value_of(user, F_PO);
    if (!ud || !up) return CXE_OUT_OF_MEMORY;
    bool match = false;
    for (uint32_t j = 0; j < r->list.count() && !match; ++j) {
      const QmfField* alias = r->list.record(j);
      match = ws6_cmp_null_safe(value_of(alias, F_DOMAIN), ud) == 0 &&
              ws6_cmp_null_safe(value_of(alias, F_PO), up) == 0;
    }
    if (!match) continue;
    if (held) {
      held = nullptr;  // two of them: none
      break;
    }
    held = user;
  }
  if (held) {
    r->domain = value_of(held, F_DOMAIN), r->postOffice = value_of(held, F_PO), r->userId = value_of(held, F_USER);
    if (status) *status = CXE_MATCH_ONE;
  } else if (status) {
    *status = CXE_NOT_FOUND;
  }
  return 0;
}

// Stage 5: a user by name, in the post office when given; else a nickname
// of that name, taken as its target with the nickname as the addressed one.
QmRc stage_user(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, CxeResolved* r, QmRc* status) {
  r->postOffice = c->postOffice, r->userId = c->userId, r->domain = nullptr;
  if (QmRc rc = read_user_kinds(ctx, c->userId, c->postOffice, &r->list)) return rc;
  if (!r->list.empty()) {
    const QmRc rc =
        pick_dir_match(ctx, r->list, pick, &r->domain, &r->postOffice, nullptr, F_DOMAIN, F_PO, 0, status);
    return failed(rc) ? rc : 0;
  }
  r->addrPo = c->postOffice, r->addrUser = c->userId;
  if (QmRc rc = read_users(ctx, c->userId, c->postOffice, KIND_NICKNAME, &r->list)) return rc;
  const uint16_t *d = nullptr, *p = nullptr, *u = nullptr;
  QmRc rc = pick_dir_match(ctx, r->list, pick, &d, &p, &u, F_NICK_DOMAIN, F_NICK_PO, F_NICK_USER, status);
  if (failed(rc)) return rc;
  if (rc == 0) {
    r->domain = d, r->postOffice = p, r->userId = u;
    rc = pick_dir_match(ctx, r->list, pick, &r->addrDomain, &r->addrPo, nullptr, F_DOMAIN, F_PO, 0, nullptr);
    if (failed(rc)) return rc;
  } else {
    r->postOffice = c->postOffice, r->userId = c->userId;
    r->addrDomain = r->addrPo = r->addrUser = nullptr;
  }
  return 0;
}

// Stage 8: a post office given without its domain.
QmRc stage_po_only(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, CxeResolved* r, QmRc* status) {
  clear_names(r);
  const QmRc rc = CxeFindPostOff(ctx, &r->list, nullptr, c->postOffice, pick, &r->domain, &r->postOffice, status);
  if (failed(rc)) return rc;
  if (!r->domain || !r->postOffice) return 0;
  uint16_t type = 0;
  // A record without its type field counts as "not of that type".
  auto hard = [](QmRc rc) { return failed(rc) && rc != CXE_API_ERROR; };
  QmRc trc = get_domain_type(ctx, r->domain, &type);
  if (hard(trc)) return trc;
  if (trc == 0 && (type == 3 || type == 4)) {
    r->userId = c->userId;
    return 0;
  }
  trc = get_host_type(ctx, r->domain, r->postOffice, &type);
  if (trc == 0 && type == 2) r->userId = c->userId;
  return hard(trc) ? trc : 0;
}

// Stage 9 (hub mode): the post office's text names a domain.
QmRc stage_hub(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, CxeResolved* r, QmRc* status) {
  clear_names(r);
  if (QmRc rc = cxe_dir_read(ctx, 201, 232, {{F_DOMAIN, c->postOffice, 0}}, &r->list)) return rc;
  const QmRc rc = pick_dir_match(ctx, r->list, pick, &r->domain, nullptr, nullptr, F_DOMAIN, 0, 0, status);
  if (failed(rc)) return rc;
  if (r->domain) r->userId = c->userId;
  return 0;
}

}  // namespace

CxeResolved::~CxeResolved() {
  if (owned) _QmmmFree(owned);
}

QmRc CxeResolveAddress(CxeCtx* ctx, const CxeAddr* c, uint16_t pick, const uint16_t* alias_type, CxeResolved* r) {
  if (!ctx || !c) return CXE_ARGUMENT_ERROR;
  r->domain = c->domain, r->postOffice = c->postOffice, r->userId = c->userId;
  r->addrDomain = r->addrPo = r->addrUser = nullptr;
  r->status = 0;
  // Each stage's choice reports into `st`; the last one that did is the status.
  QmRc st = 0;
  auto step = [&](QmRc rc) {
    if (st) r->status = st;
    st = 0;
    return rc;
  };
  auto fresh = [&]() {
    r->list.reset();
    r->second.reset();
  };
  const bool placed = c->postOffice || c->foreignParts;
  if (c->domain && c->userId && placed) return step(stage_complete(ctx, c, pick, r));
  const uint16_t *d = nullptr, *p = nullptr, *u = nullptr;
  auto take = [&](QmRc rc) {
    if (failed(rc)) return rc;
    r->domain = d, r->postOffice = p, r->userId = u;
    return QmRc{0};
  };
  if (!r->complete() && (slot(c, 18) || slot(c, 19))) {
    fresh();
    if (QmRc rc = step(take(CxeFindX400(ctx, &r->list, c, &d, &p, &u, &st)))) return rc;
  }
  if (!r->complete() && alias_type && c->userForeignName) {
    fresh();
    if (QmRc rc =
            step(take(CxeFindUserAlias(ctx, &r->list, alias_type, c->userForeignName, pick, &d, &p, &u, &st))))
      return rc;
  }
  if (!r->complete()) {
    r->userId = c->userId;
    if (c->userId && alias_type && c->poForeignName) {
      fresh();
      if (QmRc rc = step(stage_po_alias(ctx, c, pick, alias_type, r, &st))) return rc;
    }
  }
  if (!r->complete() && c->userId) {
    fresh();
    if (QmRc rc = step(stage_user(ctx, c, pick, r, &st))) return rc;
  }
  if (!r->complete() && (slot(c, 0) || slot(c, 1))) {
    fresh();
    if (QmRc rc = step(take(CxeFindUserName(ctx, &r->list, slot(c, 0), slot(c, 1), pick, &d, &p, &u, &st))))
      return rc;
  }
  if (!r->complete() && slot(c, 5)) {
    fresh();
    if (QmRc rc = step(take(CxeFindUserFax(ctx, &r->list, slot(c, 5), pick, &d, &p, &u, &st)))) return rc;
  }
  if (!r->complete() && !c->domain && c->postOffice && c->userId) {
    fresh();
    if (QmRc rc = step(stage_po_only(ctx, c, pick, r, &st))) return rc;
  }
  if (!r->complete() && ctx->state->options.hubMode && !c->domain && c->postOffice && c->userId) {
    fresh();
    if (QmRc rc = step(stage_hub(ctx, c, pick, r, &st))) return rc;
  }
  return 0;
}
