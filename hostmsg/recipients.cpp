// The outbound walk over destination and user packets together with the
// envelope recipient list, the sender, and the per-user lookups and marks.
#include "hostmsg/recipients.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/links.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/status.h"

namespace {

constexpr uint16_t F_DEST_NO = 72, F_DOMAIN = 52, F_PO = 71, F_FOREIGN = 42077, F_USERS = QME_PKT_USER;
constexpr uint16_t F_PKT_STATE = 42057, F_USER_STATUS = 131, F_TYPE = 44, F_EXTRA = 47, F_NAME = 128,
                   F_USER_NO = 129;
constexpr uint16_t F_ROUTE = 104, F_ORIGIN_DOMAIN = 107, F_ORIGIN_PO = 110, F_SENDER = 114, F_DISPLAY = 61;
constexpr uint32_t LISTED_ONLY = 0x800;
constexpr uint32_t LOOKUP_BITS = 0x70000;

using Text = std::vector<uint16_t>;  // with its terminator

// The pointer leads into the record and dies with it, so callers copy a text they want to keep.
// Both owned blocks and references are accepted; other kinds and null values give null.
const uint16_t* value16(const QmfField* rec, uint16_t id) {
  const QmfField* f = rec ? QmfLocateField(id, rec) : nullptr;
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return nullptr;
  return static_cast<const uint16_t*>(f->value.p);
}

// Leaves `*v` untouched on failure, so a caller may preset a default.
bool number(const QmfField* rec, uint16_t id, uint32_t* v) {
  const QmfField* f = rec ? QmfLocateField(id, rec) : nullptr;
  if (!f || f->vkind != QMF_NUM) return false;
  *v = f->value.u;
  return true;
}

// `units` excludes the terminator, which is added here. With 0 units `w` may be null, and the
// result is an empty text.
uint16_t* dup_units(const uint16_t* w, size_t units) {
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((units + 1) * 2));
  if (!out) return nullptr;
  if (units) std::memcpy(out, w, units * 2);
  out[units] = 0;
  return out;
}
uint16_t* dup16(const uint16_t* w) { return dup_units(w, ws6Units(w)); }
// One unit more than the list length is copied, to take in the 0 that ends the list itself.
uint16_t* dup_list(const uint16_t* list) {
  const size_t n = ws6_list_len(list);
  auto* out = static_cast<uint16_t*>(_QmmmAlloc((n + 1) * 2));
  if (!out) return nullptr;
  std::memcpy(out, list, (n + 1) * 2);
  return out;
}

// Clears the pointer as well, so dropping the same slot twice is harmless.
void drop(uint16_t** p) {
  if (*p) _QmmmFree(*p);
  *p = nullptr;
}

// A double-quoted text without its quotes, a backslash taking the next
// character; a lone trailing backslash is dropped.
uint16_t* unquote(const uint16_t* t) {
  const size_t n = ws6Units(t);
  size_t end = n;
  if (end > 1 && t[end - 1] == '"') --end;
  Text out;
  for (size_t i = 1; i < end; ++i) {
    if (t[i] == '\\' && ++i >= end) break;
    out.push_back(t[i]);
  }
  return dup_units(out.data(), out.size());
}

// The address part of the cursor emptied; the alias copy and the walk stay.
void empty_address(CxeAddr* c) {
  // The alias is lifted out while CxeAddrFree runs, because later lookups of the same walk still
  // need it.
  uint16_t* alias = c->aliasType;
  c->aliasType = nullptr;
  CxeAddrFree(c);
  c->aliasType = alias;
  c->addrFlags = 0;
}

void empty_user(CxeAddr* c) {
  drop(&c->userId);
  drop(&c->userForeignName);
  // The attribute slots are moved into an empty cursor and freed through it, so that CxeAddrFree
  // releases them without touching the destination's fields. The originals must then be cleared,
  // or they would be freed again later.
  CxeAddr probe;
  CxeAddrInit(&probe);
  for (size_t i = 0; i < CXE_ADDR_ATTR_SLOTS; ++i) probe.attributes[i] = c->attributes[i];
  CxeAddrFree(&probe);
  for (void*& s : c->attributes) s = nullptr;
  c->userExtra = 0;
}

// Accepts a list stored as an object or as a reference. The list belongs to the message, not to
// the expanded record, so callers go on using it after the record is freed.
QmdlList* list_of(const QmfField* rec, uint16_t id) {
  const QmfField* f = rec ? QmfLocateField(id, rec) : nullptr;
  if (!f) return nullptr;
  if (f->vkind == QMF_OBJECT) return QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p));
  if (f->vkind == QMF_REF) return static_cast<QmdlList*>(f->value.p);
  return nullptr;
}

// The envelope element with that recipient index, a copy the caller frees;
// the envelope list's current element is it.
void* find_envelope(CxeCtx* ctx, uint16_t index, QmdlList** list) {
  *list = nullptr;
  // An element holds the recipient index in unit 0, its state in unit 1 and an element list from
  // unit 2 on. Elements shorter than four bytes cannot hold the first two and are passed over.
  // Copies that do not match are freed on the way.
  for (void* e = recip_list_first(ctx, list); e; e = recip_list_next(*list)) {
    if (_QmmmSize(e) >= 4 && static_cast<uint16_t*>(e)[0] == index) return e;
    _QmmmFree(e);
  }
  return nullptr;
}

// Replaces whatever element is current, so the list must not have moved since find_envelope
// returned.
QmRc write_back(QmdlList* list, const void* element) {
  return QmdlReplace(list, element, _QmmmSize(element)) ? CXE_API_ERROR : 0;
}

const uint16_t* strings_of(const void* e) { return static_cast<const uint16_t*>(e) + 2; }

// The names of a destination that the message only lists and that the
// envelope does not hold (step 6).
QmRc listed_elsewhere(CxeCtx* ctx, CxeAddr* c, const QmfField* dest, const uint16_t** domain,
                      const uint16_t** po) {
  CxeState* s = ctx->state;
  drop(&c->foreignParts);
  // Two zeros make a valid empty list, so that the loops below need no null checks.
  static const uint16_t EMPTY[2] = {0, 0};
  const uint16_t* route = value16(ctx->msg.envelope, F_ROUTE);
  const uint16_t* flist = value16(dest, F_FOREIGN);
  if (!route) route = EMPTY;
  if (!flist) flist = EMPTY;
  // Set before the route may be blanked below, so a cursor can be marked routed although the route
  // is ignored. do_get_user tests the same option settings again for that reason.
  if (*route || *flist) c->addrFlags |= CXE_ADDR_ROUTED;
  const bool ari = s->desc.offerAri && s->options.ariEnabled;
  if (s->desc.offerAri && !s->options.ariEnabled && !s->options.ariAlways) route = EMPTY;
  // When the route is followed, the domain and post office come from the envelope's origin instead
  // of from the destination packet.
  const bool from_envelope = *route && (ari || s->options.hubMode);
  // Without ARI a foreign list cannot be expressed, nor can a route outside hub mode. CXE_NO_MORE
  // tells do_sel_dest to pass over this destination, not to end the walk.
  if (!ari && (*flist || (*route && !s->options.hubMode))) {
    c->destDeliver = c->deliver = 0;
    return CXE_NO_MORE;
  }
  *domain = from_envelope ? value16(ctx->msg.envelope, F_ORIGIN_DOMAIN) : value16(dest, F_DOMAIN);
  *po = from_envelope ? value16(ctx->msg.envelope, F_ORIGIN_PO) : value16(dest, F_PO);
  if (ari && (*route || *flist)) {
    // Joins the route, then the destination as DOMAIN.PO if there is a route, then the foreign
    // list. Route R1, destination D and P, and foreign list F1 give R1, D.P, F1. Each element is
    // copied together with its terminator, because the range runs up to the start of the next
    // element.
    Text parts;
    for (const uint16_t* p = route; *p; p = ws6_list_next(p)) parts.insert(parts.end(), p, ws6_list_next(p));
    if (*route) {
      const uint16_t* d = value16(dest, F_DOMAIN);
      const uint16_t* o = value16(dest, F_PO);
      Text joined;
      if (d && *d) joined.insert(joined.end(), d, d + ws6Units(d));
      if (d && *d && o && *o) joined.push_back('.');
      if (o && *o) joined.insert(joined.end(), o, o + ws6Units(o));
      if (!joined.empty()) {
        joined.push_back(0);
        parts.insert(parts.end(), joined.begin(), joined.end());
      }
    }
    for (const uint16_t* p = flist; *p; p = ws6_list_next(p)) parts.insert(parts.end(), p, ws6_list_next(p));
    parts.push_back(0);
    // The closing 0 is left out of the count, since dup_units appends one itself.
    c->foreignParts = dup_units(parts.data(), parts.size() - 1);
    if (!c->foreignParts) return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// Fills the cursor from one destination packet. 0 means usable and CXE_NO_MORE means skip it;
// other codes end the walk. A skip may leave the cursor half filled, which do_sel_dest clears up.
QmRc do_check_dest(CxeAddr* c, const QmfField* dest) {
  CxeCtx* ctx = c->owner;
  CxeState* s = ctx->state;
  uint32_t dnum = 0;
  (void)number(dest, F_DEST_NO, &dnum);  // absent: 0
  QmdlList* env = nullptr;
  void* elem = find_envelope(ctx, static_cast<uint16_t>(dnum), &env);
  // Holds a reference to the pointer, not its value, because g_ident_dest is given the address of
  // `elem`. Whatever it points to on return is what gets freed.
  struct Hold {
    void*& p;
    ~Hold() {
      if (p) _QmmmFree(p);
    }
  } hold{elem};
  // Stays 0 when the envelope does not hold the destination. The branches below that write through
  // `elem` test bits of `kind`, so they are not entered with a null element.
  uint8_t kind = 0;
  if (elem) {
    auto* u = static_cast<uint16_t*>(elem);
    if (u[1] == CXE_RECIP_UNDELIVERABLE) return CXE_NO_MORE;
    kind = (c->kindFilter == CXE_SEL_ALL || c->kindFilter == CXE_SEL_DELIVER) ? 3 : 1;
    drop(&c->foreignParts);
    drop(&c->linkForeignId);
    if (QmRc rc = g_ident_dest(ctx, &elem, &kind, &c->foreignParts, &c->linkForeignId, nullptr)) return rc;
  }
  // Changes the copy and then the envelope itself; it relies on `elem` still being the current
  // element of `env`.
  auto set_state = [&](uint16_t state) {
    static_cast<uint16_t*>(elem)[1] = state;
    return write_back(env, elem);
  };
  if (kind & DEST_UNREACHABLE) {
    (void)CxeRetHostStatus(ctx, static_cast<uint16_t>(dnum), CXE_STATUS_GIVEN_UP, nullptr);  // its own log
    // The new state makes a later walk skip this destination at the check above, so the status is
    // not returned a second time.
    if (QmRc rc = set_state(CXE_RECIP_UNDELIVERABLE)) return rc;
    return CXE_NO_MORE;
  }
  if (kind & DEST_IN_HOST) {
    if (c->kindFilter == CXE_SEL_LISTED) return CXE_NO_MORE;
    // A destination already marked by mark_user keeps that state when it is selected again.
    if (static_cast<uint16_t*>(elem)[1] != CXE_RECIP_MARKED) {
      if (QmRc rc = set_state(CXE_RECIP_ROUTED)) return rc;
    }
    // destDeliver holds for the destination, while `deliver` can be lowered for single users in
    // do_get_user and is set again from destDeliver.
    c->destDeliver = c->deliver = 1;
  } else if (c->kindFilter == CXE_SEL_ALL || c->kindFilter == CXE_SEL_LISTED) {
    c->destDeliver = c->deliver = 0;
  } else {
    return CXE_NO_MORE;
  }
  const uint16_t* po_candidate = nullptr;
  // Declared out here because po_candidate may point into it until the post office is copied at
  // the end.
  Text po_copy;
  if (elem && !c->deliver) {
    const uint16_t* first = strings_of(elem);
    const uint16_t* second = ws6_list_next(first);
    const uint16_t* third = ws6_list_next(second);
    const uint16_t* rest = third;
    // For a quoted kind the fourth element names the destination and is cut at its first dot:
    // D1.P1 gives domain D1 and post office P1, and D1 alone gives no post office. The test on
    // `third` keeps the step from going beyond the end of the list.
    if (kind & DEST_QUOTED) {
      const uint16_t* fourth = *third ? ws6_list_next(third) : third;
      const size_t n = ws6Units(fourth);
      size_t dot = 0;
      while (dot < n && fourth[dot] != '.') ++dot;
      if (dot > 0) {
        drop(&c->domain);
        c->domain = dup_units(fourth, dot);
        if (!c->domain) return CXE_OUT_OF_MEMORY;
      }
      if (dot < n) po_copy.assign(fourth + dot + 1, fourth + n);
      po_copy.push_back(0);
      po_candidate = po_copy.data();
      rest = *fourth ? ws6_list_next(fourth) : fourth;
    } else {
      drop(&c->domain);
      // The text changes owner without a copy. The old slot is cleared so that the drop below does
      // not free the new domain.
      c->domain = c->linkForeignId;
      c->linkForeignId = nullptr;
      po_candidate = second;
    }
    drop(&c->linkForeignId);
    // The first text filled by g_ident_dest moves on to the link id slot, which frees foreignParts
    // for the elements left over.
    c->linkForeignId = c->foreignParts;
    c->foreignParts = nullptr;
    // Leftover elements can only be handed on when ARI is offered and enabled; otherwise the
    // destination is skipped.
    if (*rest) {
      if (!s->desc.offerAri || !s->options.ariEnabled) return CXE_NO_MORE;
      c->foreignParts = dup_list(rest);
      if (!c->foreignParts) return CXE_OUT_OF_MEMORY;
    }
    c->addrFlags |= CXE_ADDR_DOMAIN_FROM_KIND;
  } else if (elem) {
    // For a delivered destination the first element is the domain and the second the post office.
    // An empty first element leaves the cursor's domain as it is.
    const uint16_t* first = strings_of(elem);
    if (*first) {
      drop(&c->domain);
      c->domain = dup16(first);
      if (!c->domain) return CXE_OUT_OF_MEMORY;
    }
    po_candidate = ws6_list_next(first);
    c->addrFlags &= static_cast<uint16_t>(~CXE_ADDR_DOMAIN_FROM_KIND);
  } else {
    // The message names this destination but the envelope does not, so it can only be listed.
    const uint16_t* domain = nullptr;
    if (QmRc rc = listed_elsewhere(ctx, c, dest, &domain, &po_candidate)) return rc;
    drop(&c->domain);
    if (domain) {
      c->domain = dup16(domain);
      if (!c->domain) return CXE_OUT_OF_MEMORY;
    }
  }
  if (po_candidate && *po_candidate) {
    // A quoted post office is a foreign name and goes unquoted into its own slot. An empty
    // candidate changes neither slot.
    uint16_t** target = po_candidate[0] == '"' ? &c->poForeignName : &c->postOffice;
    drop(target);
    *target = po_candidate[0] == '"' ? unquote(po_candidate) : dup16(po_candidate);
    if (!*target) return CXE_OUT_OF_MEMORY;
  }
  c->destNumber = static_cast<uint16_t>(dnum);
  return 0;
}

// Re-sorts a delivered destination's users by user number, once.
QmRc sort_users(QmdlList* users) {
  // The compare function doubles as the mark that the list was sorted before.
  if (QmdlGetCompare(users) == QmeCompItemNumber) return 0;
  QmdlList* temp = nullptr;
  if (QmdlListCreate(&temp, 0, 1, QmeCompGreater)) return CXE_OUT_OF_MEMORY;
  QmRc rc = 0;
  auto move_all = [&](QmdlList* from, QmdlList* to) {
    // Asks for the first element each time, since the previous one has been deleted. An element
    // leaves the source only after its insertion has worked.
    for (void* e = QmdlGet(from, QMDL_FIRST); e; e = QmdlGet(from, QMDL_FIRST)) {
      const QmRc r = QmdlInsert(to, 0, _QmmmSize(e), e);
      _QmmmFree(e);
      if (r || QmdlDelete(from)) return QmRc{CXE_OUT_OF_MEMORY};
    }
    return QmRc{0};
  };
  rc = move_all(users, temp);
  // The compare function is exchanged while the elements are in the temporary list, so that
  // inserting them again places them by number.
  QmdlSetCompare(users, QmeCompItemNumber);
  if (rc == 0) rc = move_all(temp, users);
  QmdlDestroy(&temp);
  return rc;
}

// Finds the next destination that do_check_dest accepts. The position is the list's own, not the
// cursor's, so code that moves through the destination list between two calls must put it back, as
// UserAt and CxeEachOutUser do.
QmRc do_sel_dest(CxeAddr* c, bool next) {
  CxeCtx* ctx = c->owner;
  empty_address(c);
  if (!next) {
    if (!ctx->msg.message) return CXE_OUT_OF_MEMORY;
    // A message without destination packets is an empty walk; a packet field that holds no usable
    // list is an error below.
    if (!QmfLocateField(QME_PKT_DEST, ctx->msg.message)) return CXE_NO_MORE;
    c->destList = list_of(ctx->msg.message, QME_PKT_DEST);
  }
  if (!c->destList) return CXE_OUT_OF_MEMORY;
  // Also the result when the list has no elements, or when the last one was skipped.
  QmRc rc = CXE_NO_MORE;
  QmdlList* users = nullptr;
  bool have_users = false;
  for (void* e = QmdlGet(c->destList, next ? QMDL_NEXT : QMDL_FIRST); e; e = QmdlGet(c->destList, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    rc = QmeGetStructFields(e, QME_PKT_DEST, &rec);
    _QmmmFree(e);
    if (rc) break;
    if (!rec) {
      rc = CXE_OUT_OF_MEMORY;
      break;
    }
    rc = do_check_dest(c, rec);
    // Fetched before the record is freed, since the list outlives it.
    users = list_of(rec, F_USERS);
    have_users = QmfLocateField(F_USERS, rec) != nullptr;
    QmfFreeField(rec);
    if (rc != CXE_NO_MORE) break;
    empty_address(c);
  }
  if (rc == 0) {
    c->userList = have_users ? users : nullptr;
    // Only the users of a delivered destination are put in number order; those of a listed one
    // stay as they are.
    if (c->userList && c->destDeliver == 1) rc = sort_users(c->userList);
  }
  // The address lookups need both names and an address that is not routed. A destination missing
  // from the address list is no failure and keeps the names it has.
  if (rc == 0 && c->domain && c->postOffice && !(c->addrFlags & CXE_ADDR_ROUTED)) {
    if (c->attrFlags & (CXE_ATTR_DOMAIN | CXE_ATTR_PO)) {
      const QmRc r = CxeAddrFind(ctx, 0x30000, c->attrFlags & 0x30000, 0, nullptr, nullptr, c, nullptr);
      if (r != 0 && r != CXE_NOT_FOUND) rc = r;
    }
    if (rc == 0 && (c->attrFlags & CXE_ATTR_PO_ALIAS))
      rc = CxeGetAddrAttr(ctx, CXE_ATTR_PO_ALIAS, c->aliasType, c->domain, c->postOffice, nullptr, c);
  }
  // The walk is over, and another one has to begin with CxeSelFirstDest, which copies the alias
  // again.
  if (rc == CXE_NO_MORE) drop(&c->aliasType);
  return rc;
}

// Returns the next user that passes the filters, with the names copied into the cursor. Users that
// do not pass are skipped silently. It needs a destination selected before, as userList comes from
// do_sel_dest.
QmRc do_get_user(CxeAddr* c, bool next) {
  CxeCtx* ctx = c->owner;
  CxeState* s = ctx->state;
  empty_user(c);
  if (!c->userList) return CXE_NO_MORE;
  for (void* e = QmdlGet(c->userList, next ? QMDL_NEXT : QMDL_FIRST); e; e = QmdlGet(c->userList, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    QmRc rc = QmeGetStructFields(e, QME_PKT_USER, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    if (!rec) return CXE_OUT_OF_MEMORY;
    // Frees the record on each return and each `continue`. The name points into it, which is why
    // it is copied before returning.
    struct Free {
      QmfField* r;
      ~Free() { QmfFreeField(r); }
    } hold{rec};
    uint32_t v = 0;
    // A packet without a state is skipped just like one in another state.
    if (!number(rec, F_PKT_STATE, &v) || (v != 5 && v != 6)) continue;
    // This is the field mark_user writes, so a user marked with a value other than 0 or 1024 drops
    // out of later walks. A missing status counts as open.
    if (number(rec, F_USER_STATUS, &v) && v != 0 && v != 1024) continue;
    uint32_t type = 0;
    if (!number(rec, F_TYPE, &type)) continue;
    // A listed user of a delivered destination is still returned, with `deliver` at 0, unless the
    // filter asks for delivered ones only.
    if (type & LISTED_ONLY) {
      if (c->kindFilter == CXE_SEL_DELIVER) continue;
      c->deliver = 0;
    } else {
      c->deliver = c->destDeliver;
    }
    // Exactly one of the three low bits must be set and wanted by the mask. Type 0x802 is a listed
    // user of type 2, while a type ending in 3 is skipped.
    const uint32_t t = type & 7;
    if ((t != 1 && t != 2 && t != 4) || !(t & c->typeMask)) continue;
    c->recipType = static_cast<uint8_t>(t);
    c->userExtra = number(rec, F_EXTRA, &v) ? v : 0;
    const QmfField* name_field = QmfLocateField(F_NAME, rec);
    // A packet without a name field is passed over, but a field without a usable text is treated
    // as a failure.
    if (!name_field) continue;
    const uint16_t* name = value16(rec, F_NAME);
    if (!name) return CXE_OUT_OF_MEMORY;
    c->userNumber = number(rec, F_USER_NO, &v) ? static_cast<uint16_t>(v) : 0;
    // A quoted name is a foreign address, so it is returned unquoted and without an address
    // lookup.
    if (name[0] == '"') {
      c->userForeignName = unquote(name);
      return c->userForeignName ? 0 : CXE_OUT_OF_MEMORY;
    }
    c->userId = dup16(name);
    if (!c->userId) return CXE_OUT_OF_MEMORY;
    // Routed addresses are not looked up, except with the settings under which listed_elsewhere
    // ignores the envelope's route.
    const bool plain =
        !(c->addrFlags & CXE_ADDR_ROUTED) || (s->desc.offerAri && !s->options.ariEnabled && !s->options.ariAlways);
    if (c->domain && c->postOffice && plain) {
      if (c->attrFlags & CXE_ATTR_USER) {
        const QmRc r = CxeAddrFind(ctx, 0x70000, c->attrFlags & CXE_ATTR_USER, 0, nullptr, nullptr, c, nullptr);
        // A user who is not in the address list is still returned; only real failures stop here.
        if (r != 0 && r != CXE_NOT_FOUND) return r;
      }
      return CxeGetAddrAttr(ctx, c->attrFlags & ~(0x10u | 0x1F0000u), c->aliasType, c->domain, c->postOffice,
                            c->userId, c);
    }
    return 0;
  }
  return CXE_NO_MORE;
}

// The user packet of (destination, user), both lists' positions kept. The
// user list's current element is it while found.
struct UserAt {
  // The destructor puts both lists back where they stood, so a lookup or a mark can be made in the
  // middle of a destination and user walk.
  QmdlList* dests = nullptr;
  QmdlList* users = nullptr;
  QmdlPos destPos = nullptr;
  QmdlPos userPos = nullptr;
  QmfField* rec = nullptr;
  ~UserAt() {
    QmfFreeField(rec);
    if (users) (void)QmdlSetPos(users, userPos);  // a position whose element is gone stays unset
    if (dests) (void)QmdlSetPos(dests, destPos);
  }
};

QmRc find_user(CxeCtx* ctx, uint16_t dnum, uint16_t unum, UserAt* at) {
  if (!ctx->msg.message) return CXE_OUT_OF_MEMORY;
  at->dests = list_of(ctx->msg.message, QME_PKT_DEST);
  if (!at->dests) return CXE_ARGUMENT_ERROR;
  // Taken before the first move, since the destructor restores to it.
  at->destPos = QmdlGetPos(at->dests);
  QmdlList* users = nullptr;
  // Stops stepping once the user list is known, so only the first destination with the number is
  // considered, even if the user is missing from it.
  for (void* e = QmdlGet(at->dests, QMDL_FIRST); e; e = users ? nullptr : QmdlGet(at->dests, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    const QmRc rc = QmeGetStructFields(e, QME_PKT_DEST, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    uint32_t v = 0;
    if (number(rec, F_DEST_NO, &v) && v == dnum) {
      users = list_of(rec, F_USERS);
      if (!users) {
        QmfFreeField(rec);
        return CXE_ARGUMENT_ERROR;
      }
    }
    QmfFreeField(rec);
  }
  if (!users) return CXE_ARGUMENT_ERROR;
  at->users = users;
  at->userPos = QmdlGetPos(users);
  for (void* e = QmdlGet(users, QMDL_FIRST); e; e = QmdlGet(users, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    const QmRc rc = QmeGetStructFields(e, QME_PKT_USER, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    uint32_t v = 0;
    if (number(rec, F_USER_NO, &v) && v == unum) {
      // The record now belongs to `at`. The list is left standing on this user, which mark_user
      // needs for its replace.
      at->rec = rec;
      return 0;
    }
    QmfFreeField(rec);
  }
  return CXE_ARGUMENT_ERROR;
}

}  // namespace

uint32_t cxe_selection_attr_flags(uint32_t flags, const uint16_t* alias_type) {
  // The low four bits are switches that are turned into attribute bits; the other bits pass
  // through as they are.
  uint32_t attr = flags & ~0x0Fu;
  if (flags & 1) attr |= CXE_ATTR_USER_ALIAS;
  if (flags & 8) attr |= CXE_ATTR_PO_ALIAS;
  if (flags & 2) attr |= CXE_ATTR_X400;
  if (flags & 4) attr |= 0x7F800000;
  // Alias attributes cannot be fetched without an alias type, so their bits are withdrawn: flags 9
  // without a type give 0, and so do flags 0x10.
  if (!alias_type) attr &= ~(CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS | 0x10u);
  return attr;
}

// The cursor must have been initialised, because its old alias is freed here. A cursor that
// finished or abandoned another walk can be used again.
QmRc CxeSelFirstDest(CxeCtx* ctx, uint8_t kind_filter, uint32_t type_mask, uint32_t flags,
                     const uint16_t* alias_type, CxeAddr* cursor) {
  if (!ctx || !cursor) return CXE_ARGUMENT_ERROR;
  const uint32_t attr = cxe_selection_attr_flags(flags, alias_type);
  cursor->owner = ctx;
  if (!ctx->msg.envelope || !ctx->msg.message) return CXE_ARGUMENT_ERROR;
  drop(&cursor->aliasType);
  if (attr & (CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS)) {
    // A copy of its own, because the alias is used in later calls, when the caller's text may be
    // gone.
    cursor->aliasType = dup16(alias_type);
    if (!cursor->aliasType) return CXE_OUT_OF_MEMORY;
  }
  cursor->kindFilter = kind_filter;
  cursor->typeMask = static_cast<uint8_t>(type_mask);
  cursor->attrFlags = attr;
  return do_sel_dest(cursor, false);
}

// Goes on with the filter, mask and attribute bits stored by CxeSelFirstDest.
QmRc CxeSelNextDest(CxeAddr* cursor) {
  if (!cursor || !cursor->owner) return CXE_ARGUMENT_ERROR;
  return do_sel_dest(cursor, true);
}

QmRc CxeGetFirstUser(CxeAddr* cursor) {
  // Calling this without a cursor on a destination is a programming error, unlike in
  // CxeGetNextUser, which returns a code.
  assert(cursor && cursor->owner && "a user walk needs a cursor on a destination");
  return do_get_user(cursor, false);
}

QmRc CxeGetNextUser(CxeAddr* cursor) {
  if (!cursor || !cursor->owner) return CXE_ARGUMENT_ERROR;
  return do_get_user(cursor, true);
}

QmRc CxeFindOutUserId(CxeCtx* ctx, uint16_t destination, uint16_t user, uint16_t** user_name) {
  *user_name = nullptr;
  if (!ctx) return CXE_ARGUMENT_ERROR;
  UserAt at;
  if (QmRc rc = find_user(ctx, destination, user, &at)) return rc;
  const uint16_t* name = value16(at.rec, F_NAME);
  if (!name) return CXE_NOT_FOUND;
  *user_name = dup16(name);
  return *user_name ? 0 : CXE_OUT_OF_MEMORY;
}

QmRc CxeEachOutUser(CxeCtx* ctx, CxeOutUserFn each, void* arg) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  if (!ctx->msg.message) return CXE_OUT_OF_MEMORY;
  QmdlList* dests = list_of(ctx->msg.message, QME_PKT_DEST);
  if (!dests) return CXE_ARGUMENT_ERROR;
  // Restores a list's position on each way out, so this can run while a cursor is walking the same
  // lists.
  struct Keep {
    QmdlList* list;
    QmdlPos pos;
    ~Keep() {
      if (list) (void)QmdlSetPos(list, pos);  // a position whose element is gone stays unset
    }
  } keep_dests{dests, QmdlGetPos(dests)};
  // One flag for each possible 16-bit destination number.
  std::vector<bool> seen(0x10000);
  for (void* e = QmdlGet(dests, QMDL_FIRST); e; e = QmdlGet(dests, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    const QmRc rc = QmeGetStructFields(e, QME_PKT_DEST, &rec);
    _QmmmFree(e);
    if (rc) return rc;
    uint32_t dnum = 0;
    const bool numbered = number(rec, F_DEST_NO, &dnum);
    // The mask keeps the index in range, because numbers above 0xFFFF are sorted out only two
    // lines below. The list is fetched here since the record is freed next.
    QmdlList* users = numbered && !seen[dnum & 0xFFFF] ? list_of(rec, F_USERS) : nullptr;
    QmfFreeField(rec);
    if (!numbered || dnum > 0xFFFF || seen[dnum]) continue;
    // The first destination of a number is the only one a lookup reaches.
    seen[dnum] = true;
    if (!users) continue;
    Keep keep_users{users, QmdlGetPos(users)};
    // The callback runs in the middle of the walk, so it must leave the positions of both lists as
    // it found them. The name passed to it may be null and is valid only during the call.
    for (void* u = QmdlGet(users, QMDL_FIRST); u; u = QmdlGet(users, QMDL_NEXT)) {
      QmfField* urec = nullptr;
      const QmRc urc = QmeGetStructFields(u, QME_PKT_USER, &urec);
      _QmmmFree(u);
      if (urc) return urc;
      uint32_t unum = 0;
      if (number(urec, F_USER_NO, &unum) && unum <= 0xFFFF)
        each(arg, static_cast<uint16_t>(dnum), static_cast<uint16_t>(unum), value16(urec, F_NAME));
      QmfFreeField(urec);
    }
  }
  return 0;
}

// Marks the destination in the envelope first and then stores the status in the user packet. The
// destination must have been selected for delivery before, since only ROUTED and MARKED are
// accepted. Marking a second user of the same destination finds it MARKED and goes on.
QmRc mark_user(CxeCtx* ctx, uint16_t destination, uint16_t user, uint32_t status) {
  QmdlList* env = nullptr;
  void* elem = find_envelope(ctx, destination, &env);
  if (!elem) return CXE_ARGUMENT_ERROR;
  auto* u = static_cast<uint16_t*>(elem);
  QmRc rc = 0;
  if (u[1] == CXE_RECIP_ROUTED) {
    u[1] = CXE_RECIP_MARKED;
    rc = write_back(env, elem);
  } else if (u[1] != CXE_RECIP_MARKED) {
    rc = CXE_ARGUMENT_ERROR;
  }
  _QmmmFree(elem);
  if (rc) return rc;
  UserAt at;
  if ((rc = find_user(ctx, destination, user, &at))) return rc;
  QmfField* f = QmfLocateField(F_USER_STATUS, at.rec);
  // An existing number is overwritten in place. Otherwise a field is added through the address of
  // `at.rec`, so that the destructor frees the record as it stands after the call.
  if (f && f->vkind == QMF_NUM) {
    f->value.u = status;
  } else if (QmfAddFieldNum(&at.rec, F_USER_STATUS, 1, 0, status, 4)) {
    return CXE_API_ERROR;
  }
  void* block = nullptr;
  if (QmePutStructFields(QME_PKT_USER, at.rec, &block)) return CXE_API_ERROR;
  // Works because find_user left the user list on this element; the position is restored only when
  // `at` goes out of scope.
  rc = QmdlReplace(at.users, block, _QmmmSize(block)) ? CXE_API_ERROR : 0;
  _QmmmFree(block);
  return rc;
}

QmRc CxeDeferUser(CxeCtx* ctx, uint16_t destination, uint16_t user) {
  return mark_user(ctx, destination, user, CXE_USER_DEFERRED);
}

QmRc CxeGetSender(CxeCtx* ctx, uint32_t flags, const uint16_t* alias_type, CxeAddr* c, uint16_t** display_name) {
  if (!ctx) return CXE_ARGUMENT_ERROR;
  CxeState* s = ctx->state;
  // The cursor is freed before it is set up again, so it must be initialised when it comes in.
  CxeAddrFree(c);
  CxeAddrInit(c);
  c->owner = ctx;
  const uint32_t f = cxe_selection_attr_flags(flags, alias_type);
  const uint16_t* alias = (f & (CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS)) ? alias_type : nullptr;
  if (display_name) *display_name = nullptr;
  const QmfField* env = ctx->msg.envelope;
  const QmfField* msg = ctx->msg.message;
  if (!env || !msg) return CXE_OUT_OF_MEMORY;
  const uint16_t* route = value16(env, F_ROUTE);
  if (route && *route) c->addrFlags |= CXE_ADDR_ROUTED;
  // A message the host's transport brought carries its sender in the
  // envelope's origin only.
  const uint16_t* sender = value16(msg, F_SENDER);
  if (!sender) sender = value16(env, CXE_FLD_ORIGIN_TEXT);
  if (sender) {
    c->userId = dup16(sender);
    if (!c->userId) return CXE_OUT_OF_MEMORY;
  }
  if (display_name) {
    const QmfField* d = QmfLocateField(F_DISPLAY, msg);
    if (d && (d->vkind == QMF_BLOCK || d->vkind == QMF_REF) && d->value.p) {
      // A local copy of the pointer, because the conversion takes its address and the message's
      // field must stay as it is.
      void* v = d->value.p;
      *display_name = static_cast<uint16_t*>(convert_string_type(&v, 1, CXE_TEXT_HOST8, CXE_TEXT_HOST16));
      if (!*display_name) return CXE_OUT_OF_MEMORY;
    }
  }
  // Chooses the record that supplies the origin names. With ARI always on it is the envelope, and
  // the whole route goes into foreignParts. In hub mode it is also the envelope, otherwise the
  // message, and a route that exists is flagged as not taken.
  const QmfField* names = msg;
  if (s->desc.offerAri && s->options.ariAlways) {
    if (route && *route) {
      c->foreignParts = dup_list(route);
      if (!c->foreignParts) return CXE_OUT_OF_MEMORY;
    }
    names = env;
  } else {
    if (route && *route) c->addrFlags |= CXE_ADDR_ROUTE_NOT_TAKEN;
    names = s->options.hubMode ? env : msg;
  }
  if (const uint16_t* d = value16(names, F_ORIGIN_DOMAIN)) {
    c->domain = dup16(d);
    if (!c->domain) return CXE_OUT_OF_MEMORY;
  } else if ((c->addrFlags & CXE_ADDR_ROUTE_NOT_TAKEN) && !s->options.hubMode && route) {
    // Each element overwrites what an earlier one gave, so the last wins: D1.P1, D2.P2 gives
    // domain D2 and post office P2. An element without a dot changes only the post office, so
    // D1.P1, P2 gives D1 and P2.
    for (const uint16_t* p = route; *p; p = ws6_list_next(p)) {
      const size_t n = ws6Units(p);
      size_t dot = 0;
      while (dot < n && p[dot] != '.') ++dot;
      if (dot < n) {
        drop(&c->domain);
        c->domain = dup_units(p, dot);
      }
      drop(&c->postOffice);
      c->postOffice = dot < n ? dup_units(p + dot + 1, n - dot - 1) : dup16(p);
    }
  }
  // A post office found in the route is kept; the origin field only fills a gap.
  if (!c->postOffice) {
    if (const uint16_t* p = value16(names, F_ORIGIN_PO); p && *p) {
      c->postOffice = dup16(p);
      if (!c->postOffice) return CXE_OUT_OF_MEMORY;
    }
  }
  // Without a domain and a user there is nothing to look up, and a sender with foreign parts is
  // returned as it is.
  if (!c->domain || !c->userId || c->foreignParts) return 0;
  static const uint16_t ANY[2] = {'*', 0};
  // A missing post office is replaced by "*" for the lookups.
  const bool star = !c->postOffice;
  if (star) c->postOffice = dup16(ANY);
  QmRc rc = 0;
  if (f & CXE_ATTR_USER) {
    rc = CxeAddrFind(ctx, 0x70000, f & 0x70000, 0, nullptr, nullptr, c, nullptr);
    // A sender who is not in the address list is no failure; the attributes are still asked for.
    if (rc == CXE_NOT_FOUND) rc = 0;
  }
  if (rc == 0)
    rc = CxeGetAddrAttr(ctx, f & ~(0x10u | 0xF0000u | CXE_ATTR_FORWARD), alias, c->domain, c->postOffice,
                        c->userId, c);
  // Takes the "*" out again so that the caller does not see it as a name. A post office that a
  // lookup put in its place is kept.
  if (star && c->postOffice && c->postOffice[0] == '*' && c->postOffice[1] == 0) drop(&c->postOffice);
  return rc;
}
