// The lookup of an address by its parts, and filling an address record
// with the parts and attributes of its directory entry.
#include <cstring>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/addrfind.h"
#include "hostmsg/links.h"

namespace {

// Searches the directory for an address by whichever of its parts are known, then fills the
// address record from the entry found. CxeAddrFind runs its search steps in a fixed order until
// one succeeds or fails outright, and hands the names found to CxeGetAddrAttr. That enters
// get_attr at depth 0, which frees the requested fields, strips the flags that cannot be served,
// and then reads alias, user and X.400 records. A forward address in a user record leads back into
// get_attr for a nested record. The attribute flags steer both the freeing and the filling, so the
// two must agree on slots.
constexpr uint16_t F_ALIAS = 50077, F_FORWARD = 50081, F_LINK_TEXT = 59001;
// The order is the slot layout: entry s fills attribute slot 18 + s, so 50093 lands in slot 18 and
// 50158 in slot 37.
constexpr uint16_t X400_FIELDS[20] = {50093, 50091, 50092, 50090, 50099, 50002, 50003, 50004, 50194, 50195,
                                      50196, 50197, 50172, 50173, 50174, 50175, 50198, 50199, 50200, 50158};
// One set bit out of 23 to 30 is enough to make get_attr read the user record.
constexpr uint32_t USER_RECORD_BITS = 0x7F800000;

using Text = std::vector<uint16_t>;  // with its terminator; empty = none

// Null gives an empty Text, while an empty string gives one unit, its terminator, so the two stay
// distinct. A two-unit name is held as three units.
Text copy_in(const uint16_t* w) { return w ? Text(w, w + ws6Units(w) + 1) : Text(); }
const uint16_t* ptr(const Text& t) { return t.empty() ? nullptr : t.data(); }

void drop(uint16_t** p) {
  if (*p) _QmmmFree(*p);
  *p = nullptr;
}
void drop_slot(CxeAddr* a, size_t i) {
  if (a->attributes[i]) _QmmmFree(a->attributes[i]);
  a->attributes[i] = nullptr;
}
// The forward slot holds a whole address record, so its contents are freed first and then its own
// block.
void drop_forward(CxeAddr* a) {
  CxeAddr* f = cxe_addr_forward(a);
  if (!f) return;
  f->aliasType = nullptr;
  CxeAddrFree(f);
  _QmmmFree(f);
  a->attributes[CXE_ADDR_ATTR_FORWARD] = nullptr;
}

// An empty Text leaves the target as it is, so the caller must have dropped the old value first.
// Sizes double because units are 16 bits: three units take 6 bytes.
QmRc dup_into(uint16_t** target, const Text& t) {
  if (t.empty()) return 0;
  *target = static_cast<uint16_t*>(_QmmmAlloc(t.size() * 2));
  if (!*target) return CXE_OUT_OF_MEMORY;
  std::memcpy(*target, t.data(), t.size() * 2);
  return 0;
}

// The slot a user-record field fills under the flags, or -1.
int slot_of(uint16_t id, uint32_t attr) {
  switch (id) {
    case 50091:
      return attr & CXE_ATTR_NAME ? 0 : -1;
    case 50093:
      return attr & CXE_ATTR_NAME ? 1 : -1;
    case 50089:
      return attr & CXE_ATTR_FIELD50089 ? 2 : -1;
    case 50096:
      return attr & CXE_ATTR_FIELD50096 ? 3 : -1;
    case 50095:
      return attr & CXE_ATTR_PHONE ? 4 : -1;
    case 50145:
      return attr & CXE_ATTR_FAX ? 5 : -1;
    case F_LINK_TEXT:
      return attr & CXE_ATTR_LINK ? 7 : -1;
    default:
      break;
  }
  // Ten consecutive ids map to slots 8 to 17, so 50106 goes to 8 and 50115 to 17. get_attr frees
  // the same range under the same flag.
  if (id >= 50106 && id <= 50115 && (attr & CXE_ATTR_EXTRA)) return 8 + (id - 50106);
  return -1;
}

QmRc get_attr(CxeCtx* ctx, uint32_t attr, const uint16_t* alias_type, const uint16_t* domain_in,
              const uint16_t* po_in, const uint16_t* user_in, CxeAddr* a, int depth);

// Walks every field of the first matching record. No record is a success that leaves the slots
// empty. On failure, values already stored stay in the record for its owner to free.
QmRc fill_user_record(CxeCtx* ctx, uint32_t attr, const uint16_t* alias_type, const Text& d, const Text& p,
                      const Text& u, CxeAddr* a, int depth) {
  CxeDirList list;
  if (QmRc rc = cxe_dir_read(ctx, 205, 231, {{50035, ptr(d), 0}, {50062, ptr(p), 0}, {50073, ptr(u), 0}}, &list))
    return rc;
  const QmfField* rec = list.record(0);
  if (!rec) return 0;
  for (const QmfField* f = rec; f->id != QMF_END; ++f) {
    if (f->id == F_FORWARD && (attr & CXE_ATTR_FORWARD)) {
      // A longer chain, or a cycle, ends without a further forward address.
      if (cxe_addr_forward(a) || depth >= CXE_FORWARD_DEPTH_MAX) continue;
      uint16_t* target = field_get_ws6(f);
      if (!target) return CXE_OUT_OF_MEMORY;
      auto* next = static_cast<CxeAddr*>(_QmmmAlloc(sizeof(CxeAddr)));
      if (!next) {
        _QmmmFree(target);
        return CXE_OUT_OF_MEMORY;
      }
      CxeAddrInit(next);
      // Attached before it is filled, so that a failure further down leaves it reachable from its
      // parent and not leaked.
      a->attributes[CXE_ADDR_ATTR_FORWARD] = next;
      const Text t = copy_in(target);
      _QmmmFree(target);
      // The forward target is a user in the same domain and post office. The three name flags are
      // added so the nested record gets its names even if the caller did not ask for them.
      if (QmRc rc = get_attr(ctx, attr | CXE_ATTR_DOMAIN | CXE_ATTR_PO | CXE_ATTR_USER, alias_type, ptr(d), ptr(p),
                             ptr(t), next, depth + 1))
        return rc;
      continue;
    }
    const int slot = slot_of(f->id, attr);
    if (slot < 0) continue;
    if (slot == static_cast<int>(CXE_ADDR_ATTR_NATIVE)) {
      if (a->attributes[slot]) continue;  // filled only while empty
      a->attributes[slot] = field_get_native(f);
      if (!a->attributes[slot]) {
        // A value in another text form is converted into native text.
        uint16_t* w = field_get_ws6(f);
        if (!w) return CXE_OUT_OF_MEMORY;
        QmHandle h = nullptr;
        const QmRc rc = QmxltW6ToNative_Hdl(w, &h);
        _QmmmFree(w);
        if (rc) return CXE_OUT_OF_MEMORY;
        // The conversion yields a handle, but slots hold plain blocks, so the text is duplicated
        // and the handle released.
        a->attributes[slot] = _QmmmDup(h);
        _QmmemFree(&h);
        if (!a->attributes[slot]) return CXE_OUT_OF_MEMORY;
      }
      continue;
    }
    // When a field repeats, the earlier text is freed and the last one stays.
    drop_slot(a, static_cast<size_t>(slot));
    a->attributes[slot] = field_get_ws6(f);
    if (!a->attributes[slot]) return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// Stores without freeing, so it relies on get_attr having emptied slots 18 to 37 under the same
// flag.
QmRc fill_x400(CxeCtx* ctx, const Text& d, const Text& p, const Text& u, CxeAddr* a) {
  CxeDirList list;
  if (QmRc rc = cxe_dir_read(ctx, 219, 272, {{50035, ptr(d), 0}, {50062, ptr(p), 0}, {50073, ptr(u), 0}}, &list))
    return rc;
  // With no entry of the first record type, the user record that fill_user_record reads serves as
  // the source.
  if (list.empty()) {
    if (QmRc rc = cxe_dir_read(ctx, 205, 231, {{50035, ptr(d), 0}, {50062, ptr(p), 0}, {50073, ptr(u), 0}}, &list))
      return rc;
  }
  const QmfField* rec = list.record(0);
  if (!rec) return 0;
  for (size_t s = 0; s < 20; ++s) {
    const QmfField* f = QmfLocateField(X400_FIELDS[s], rec);
    if (!f) continue;
    a->attributes[18 + s] = field_get_ws6(f);
    if (!a->attributes[18 + s]) return CXE_OUT_OF_MEMORY;
  }
  return 0;
}

// Takes the alias from the first record only. The target must already be empty, as it is
// overwritten without being freed.
QmRc first_alias(CxeCtx* ctx, uint16_t type, uint16_t index, std::initializer_list<CxeDirKey> key,
                 uint16_t** target) {
  CxeDirList list;
  if (QmRc rc = cxe_dir_read(ctx, type, index, key, &list)) return rc;
  const QmfField* rec = list.record(0);
  if (!rec || !QmfLocateField(F_ALIAS, rec)) return 0;  // none: left empty
  QmRc rc = 0;
  *target = cxe_dir_text(rec, F_ALIAS, &rc);
  return rc;
}

// Freeing goes by the flags as asked, before they are narrowed, so a requested part that cannot be
// looked up ends empty and does not keep its old value.
QmRc get_attr(CxeCtx* ctx, uint32_t attr, const uint16_t* alias_type, const uint16_t* domain_in,
              const uint16_t* po_in, const uint16_t* user_in, CxeAddr* a, int depth) {
  // The inputs may be the record's own fields, freed below.
  const Text d = copy_in(domain_in), p = copy_in(po_in), u = copy_in(user_in);
  if (attr & CXE_ATTR_DOMAIN) drop(&a->domain);
  if (attr & CXE_ATTR_PO) drop(&a->postOffice);
  if (attr & CXE_ATTR_USER) drop(&a->userId);
  if (attr & CXE_ATTR_PO_ALIAS) drop(&a->poForeignName);
  if (attr & CXE_ATTR_USER_ALIAS) drop(&a->userForeignName);
  for (size_t i = 0; i < CXE_ADDR_ATTR_SLOTS; ++i) {
    // This slot holds a record, not text, and needs drop_forward.
    if (i == CXE_ADDR_ATTR_FORWARD) continue;
    const int s = static_cast<int>(i);
    const bool named = (s <= 1 && (attr & CXE_ATTR_NAME)) || (s == 2 && (attr & CXE_ATTR_FIELD50089)) ||
                       (s == 3 && (attr & CXE_ATTR_FIELD50096)) || (s == 4 && (attr & CXE_ATTR_PHONE)) ||
                       (s == 5 && (attr & CXE_ATTR_FAX)) || (s == 7 && (attr & CXE_ATTR_LINK)) ||
                       (s >= 8 && s <= 17 && (attr & CXE_ATTR_EXTRA)) ||
                       (s >= 18 && s <= 37 && (attr & CXE_ATTR_X400));
    if (named) drop_slot(a, i);
  }
  if (attr & CXE_ATTR_FORWARD) drop_forward(a);

  // From here flags are removed for lookups whose keys are missing. Without a domain only the post
  // office and user names are copied and no directory read takes place.
  if (!alias_type) attr &= ~(CXE_ATTR_PO_ALIAS | CXE_ATTR_USER_ALIAS);
  if (d.empty()) attr &= CXE_ATTR_PO | CXE_ATTR_USER;
  if (p.empty()) {
    uint32_t keep = CXE_ATTR_DOMAIN | CXE_ATTR_USER | CXE_ATTR_80000;
    // In hub mode a post office alias can be looked up without a post office; the key is then "*".
    if (ctx->state->options.hubMode) keep |= CXE_ATTR_PO_ALIAS;
    attr &= keep;
  }
  if (u.empty()) attr &= CXE_ATTR_DOMAIN | CXE_ATTR_PO | CXE_ATTR_80000 | CXE_ATTR_PO_ALIAS;

  if ((attr & CXE_ATTR_DOMAIN) && dup_into(&a->domain, d)) return CXE_OUT_OF_MEMORY;
  if ((attr & CXE_ATTR_PO) && dup_into(&a->postOffice, p)) return CXE_OUT_OF_MEMORY;
  if ((attr & CXE_ATTR_USER) && dup_into(&a->userId, u)) return CXE_OUT_OF_MEMORY;
  static const uint16_t ANY_PO[2] = {'*', 0};
  if (attr & CXE_ATTR_PO_ALIAS) {
    if (QmRc rc = first_alias(
            ctx, 228, 267, {{50035, ptr(d), 0}, {50062, p.empty() ? ANY_PO : ptr(p), 0}, {50140, alias_type, 0}},
            &a->poForeignName))
      return rc;
  }
  if (attr & CXE_ATTR_USER_ALIAS) {
    if (QmRc rc = first_alias(ctx, 224, 253,
                              {{50035, ptr(d), 0}, {50062, ptr(p), 0}, {50073, ptr(u), 0}, {50140, alias_type, 0}},
                              &a->userForeignName))
      return rc;
  }
  if (attr & USER_RECORD_BITS) {
    if (QmRc rc = fill_user_record(ctx, attr, alias_type, d, p, u, a, depth)) return rc;
  }
  if (attr & CXE_ATTR_X400) return fill_x400(ctx, d, p, u, a);
  return 0;
}

// One step of the search: 0 found, CXE_NOT_FOUND go on, else the failure.
struct Found {
  const uint16_t* domain = nullptr;
  const uint16_t* po = nullptr;
  const uint16_t* user = nullptr;
  QmRc status = CXE_NOT_FOUND;
};

}  // namespace

// The three names may point into addr itself, since they are copied before anything is freed. The
// alias type is not copied and must stay valid throughout.
QmRc CxeGetAddrAttr(CxeCtx* ctx, uint32_t attr, const uint16_t* alias_type, const uint16_t* domain,
                    const uint16_t* post_office, const uint16_t* user, CxeAddr* addr) {
  return get_attr(ctx, attr, alias_type, domain, post_office, user, addr, 0);
}

QmRc CxeAddrFind(CxeCtx* ctx, uint32_t search, uint32_t attr, uint16_t pick, uint8_t* domain_class,
                 const uint16_t* alias_type, CxeAddr* addr, QmRc* status) {
  // get_attr still uses the alias type after freeing fields of the record, so a private copy keeps
  // it valid.
  const Text alias = copy_in(alias_type);
  const uint16_t* at = ptr(alias);
  bool ambiguous = false;
  // Each step keeps its list alive until the record is filled.
  CxeDirList lists[2];
  Found f;
  QmRc rc = CXE_NOT_FOUND;
  // Takes the result of one search. Not found clears the lists and names for the next step but
  // remembers an ambiguous match; success or another failure ends the search.
  auto step = [&](QmRc r) {
    if (r == CXE_NOT_FOUND) {
      if (f.status == CXE_MATCH_AMBIGUOUS) ambiguous = true;
      lists[0].reset();
      lists[1].reset();
      f = Found{};
    }
    rc = r;
    return r != CXE_NOT_FOUND;  // found or failed: the search ends
  };
  auto slot = [&](size_t i) { return static_cast<const uint16_t*>(addr->attributes[i]); };
  bool done = false;
  if (!done && (search & CXE_FIND_USER_ALIAS) && at && addr->userForeignName)
    done = step(
        CxeFindUserAlias(ctx, &lists[0], at, addr->userForeignName, pick, &f.domain, &f.po, &f.user, &f.status));
  if (!done && (search & CXE_FIND_PO_ALIAS) && at && addr->poForeignName) {
    QmRc r = CxeFindPOAlias(ctx, &lists[0], at, addr->poForeignName, pick, &f.domain, &f.po, &f.status);
    // With a user id also asked for, the alias only narrows the search to a post office, and the
    // step succeeds only if that user is found there.
    if (r == 0 && (search & CXE_FIND_USER) && addr->userId) {
      // Copied because CxeFindUser writes its results into the same f fields that supply its keys.
      const Text d = copy_in(f.domain), p = copy_in(f.po);
      r = CxeFindUser(ctx, &lists[1], ptr(d), ptr(p), addr->userId, pick, &f.domain, &f.po, &f.user, &f.status);
    }
    done = step(r);
  }
  if (!done && (search & CXE_FIND_NAME) && (slot(0) || slot(1)))
    done = step(CxeFindUserName(ctx, &lists[0], slot(0), slot(1), pick, &f.domain, &f.po, &f.user, &f.status));
  // The most specific name present decides the search, and the broader ones only restrict it. With
  // domain and user given but no post office, CxeFindUser gets a null post office.
  if (!done && (search & (CXE_FIND_DOMAIN | CXE_FIND_PO | CXE_FIND_USER))) {
    const uint16_t* d = (search & CXE_FIND_DOMAIN) ? addr->domain : nullptr;
    const uint16_t* p = (search & CXE_FIND_PO) ? addr->postOffice : nullptr;
    const uint16_t* u = (search & CXE_FIND_USER) ? addr->userId : nullptr;
    if (u) {
      done = step(CxeFindUser(ctx, &lists[0], d, p, u, pick, &f.domain, &f.po, &f.user, &f.status));
    } else if (p) {
      done = step(CxeFindPostOff(ctx, &lists[0], d, p, pick, &f.domain, &f.po, &f.status));
    } else if (d) {
      done = step(CxeFindDomain(ctx, &lists[0], d, domain_class, &f.domain, &f.status));
    }
  }
  if (!done && (search & CXE_FIND_X400) && (slot(18) || slot(19)))
    done = step(CxeFindX400(ctx, &lists[0], addr, &f.domain, &f.po, &f.user, &f.status));
  if (!done && (search & CXE_FIND_FAX) && slot(5))
    done = step(CxeFindUserFax(ctx, &lists[0], slot(5), pick, &f.domain, &f.po, &f.user, &f.status));
  // Reached when no step had its input or each one that ran found nothing. Ambiguity shows only in
  // status; the return value is CXE_NOT_FOUND either way.
  if (!done || rc == CXE_NOT_FOUND) {
    if (status) *status = ambiguous ? CXE_MATCH_AMBIGUOUS : CXE_NOT_FOUND;
    return CXE_NOT_FOUND;
  }
  if (rc) {
    if (status) *status = rc;
    return rc;
  }
  const QmRc match = f.status;
  if ((attr & CXE_ATTR_LINK) && f.domain) {
    const QmRc link = CxeGetDomainLink(ctx, f.domain, addr);
    // A domain without a link is no failure, and the record is still filled.
    if (link != 0 && link != CXE_NOT_FOUND) {
      if (status) *status = link;
      return link;
    }
  }
  rc = CxeGetAddrAttr(ctx, attr, at, f.domain, f.po, f.user, addr);
  // On success status carries the finder's own match status, which can say more than the return
  // value 0.
  if (status) *status = rc ? rc : match;
  return rc;
}
