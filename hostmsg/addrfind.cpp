// The directory finders, the choice of one entry among several, and the
// member walk of a group.
#include "hostmsg/addrfind.h"

#include <memory>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/links.h"

namespace {

// Each finder reads the directory records for its keys into the caller's list and then narrows
// them to one entry. Most finders leave that choice to pick_dir_match, which sorts records by
// domain and post office type and reports through finish_pick; CxeFindDomain and CxeFindX400
// decide on their own. Outputs are cleared first, so they stay null on failure, and found values
// point into the list, which must outlive them. The group walk is different: it resolves the
// group, reads its members into a list the walk owns, and hands out copies the caller frees.
constexpr uint16_t F_DOMAIN = 50035, F_PO = 50062, F_USER = 50073, F_KIND = 50075, F_ALIAS = 50077,
                   F_ALIAS_TYPE = 50140, F_GIVEN = 50091, F_SURNAME = 50093, F_FAX = 50145, F_DOMAIN_KIND = 50161,
                   F_NICK_DOMAIN = 50068, F_NICK_PO = 50069, F_NICK_USER = 50070;
constexpr uint16_t F_MEMBER_DOMAIN = 50039, F_MEMBER_PO = 50040, F_MEMBER_USER = 50041, F_MEMBER_USER2 = 50118,
                   F_PARTICIPATION = 50042;
constexpr uint32_t KIND_USER = 6, KIND_OTHER = 5, KIND_NICKNAME = 3, KIND_GROUP = 2;
// X.400 slots compared for an exact match, and their directory fields.
constexpr uint16_t X400_FIELDS[20] = {50093, 50091, 50092, 50090, 50099, 50002, 50003, 50004, 50194, 50195,
                                      50196, 50197, 50172, 50173, 50174, 50175, 50198, 50199, 50200, 50158};
// Entry s of X400_FIELDS is compared with attribute slot 18 + s, so the table covers slots 18 to
// 37 and stays below CXE_ADDR_ATTR_SLOTS (39). Its order must match the slot order.
constexpr size_t X400_FIRST_SLOT = 18;

// A host 16-bit value of a result record, pointing into the list.
const uint16_t* value_of(const QmfField* rec, uint16_t id) {
  // Field id 0 means no such field is wanted, which is how the post office finders pass their
  // unused third value.
  const QmfField* f = rec && id ? QmfLocateField(id, rec) : nullptr;
  // The pointer is read only for the two kinds that carry one; a field of another kind counts as
  // absent.
  if (!f || (f->vkind != QMF_BLOCK && f->vkind != QMF_REF) || !f->value.p) return nullptr;
  return static_cast<const uint16_t*>(f->value.p);
}

void clear(std::initializer_list<const uint16_t**> outs) {
  for (const uint16_t** o : outs)
    if (o) *o = nullptr;
}

void set(const uint16_t** out, const uint16_t* v) {
  if (out) *out = v;
}

void set_status(QmRc* status, QmRc v) {
  if (status) *status = v;
}

// NONE takes a record out of the choice altogether: it is neither a candidate nor one of the
// others.
enum class Kind { NONE, ORDINARY, REMOTE };

// The class of an entry: remote when its domain has type 3 or 4, or its post
// office type 2. NONE for an entry without the domain field.
QmRc class_of(CxeCtx* ctx, const QmfField* rec, uint16_t fd, uint16_t fp, Kind* kind, uint16_t* domain_type) {
  *kind = Kind::NONE;
  const uint16_t* d = value_of(rec, fd);
  if (!d) return 0;
  if (QmRc rc = get_domain_type(ctx, d, domain_type)) return rc;
  *kind = Kind::ORDINARY;
  // A domain of type 3 or 4 settles the class, so the post office lookup is saved.
  if (*domain_type == 3 || *domain_type == 4) {
    *kind = Kind::REMOTE;
    return 0;
  }
  if (const uint16_t* p = value_of(rec, fp)) {
    uint16_t po_type = 0;
    const QmRc rc = get_host_type(ctx, d, p, &po_type);
    // A post office the directory does not know, or one without a type (a
    // gateway object), is not of the remote type.
    if (rc != 0 && rc != CXE_NOT_FOUND && rc != CXE_API_ERROR) return rc;
    // With domain type 1, a post office of type 2 makes the entry remote; one the directory does
    // not know leaves it ORDINARY as set above.
    if (rc == 0 && po_type == 2) *kind = Kind::REMOTE;
  }
  return 0;
}

// Whether an entry is served by this gateway (pick mode 4).
QmRc served_here(CxeCtx* ctx, const QmfField* rec, uint16_t fd, uint16_t fp, uint16_t domain_type, bool* yes) {
  *yes = false;
  // For these domain types the entry's post office must equal the configured gateway post office;
  // when none is configured, no such entry qualifies.
  if (domain_type == 1 || domain_type == 2) {
    const uint16_t* p = value_of(rec, fp);
    *yes = p && ctx->state->config.gatewayPo && QmWS6Cmp(p, ctx->state->config.gatewayPo) == 0;
    return 0;
  }
  // Types 3 and 5 are never served here; only type 4 goes on to the link lookup.
  if (domain_type != 4) return 0;
  const QmRc rc = CxeGetDomainLink(ctx, value_of(rec, fd), nullptr);
  if (rc == 0) *yes = true;
  // A missing link is an answer, not a failure: it becomes 0 with *yes still false, so the caller
  // goes on to the next record.
  return rc == CXE_NOT_FOUND ? QmRc{0} : rc;
}

QmRc finish_pick(QmRc match, const QmfField* rec, const uint16_t** d, const uint16_t** p, const uint16_t** t,
                 uint16_t fd, uint16_t fp, uint16_t ft, QmRc* status) {
  // The status is stored before the match is turned into a return code. Ambiguous and not found
  // both return CXE_NOT_FOUND, so only the status word tells them apart.
  set_status(status, match);
  if (match != CXE_MATCH_ONE && match != CXE_MATCH_PREFERRED)
    return match == CXE_MATCH_AMBIGUOUS ? static_cast<QmRc>(CXE_NOT_FOUND) : match;
  // A match was counted but its record could not be had, so there is nothing to point the outputs
  // at.
  if (!rec) return CXE_OUT_OF_MEMORY;
  set(d, value_of(rec, fd));
  set(p, value_of(rec, fp));
  set(t, value_of(rec, ft));
  return 0;
}

// The shared tail of the finders that choose by pick mode.
QmRc pick_standard(CxeCtx* ctx, const CxeDirList& list, uint16_t pick, const uint16_t** d, const uint16_t** p,
                   const uint16_t** u, QmRc* status, bool nickname = false) {
  // A nickname record names its target in fields of its own. Passing those ids makes both the
  // class tests and the returned values refer to the target rather than to the nickname.
  if (nickname) return pick_dir_match(ctx, list, pick, d, p, u, F_NICK_DOMAIN, F_NICK_PO, F_NICK_USER, status);
  return pick_dir_match(ctx, list, pick, d, p, u, F_DOMAIN, F_PO, F_USER, status);
}

}  // namespace

// Modes 1 and 2 prefer a class but fall back on the other one; modes 4 and 6 accept only records
// that pass their test. Class tests may read the directory, so the cases that need none are
// answered first.
QmRc pick_dir_match(CxeCtx* ctx, const CxeDirList& list, uint16_t pick, const uint16_t** domain,
                    const uint16_t** post_office, const uint16_t** third, uint16_t fd, uint16_t fp, uint16_t ft,
                    QmRc* status) {
  clear({domain, post_office, third});
  if (pick != CXE_PICK_SINGLE && pick != CXE_PICK_LOCAL && pick != CXE_PICK_REMOTE && pick != CXE_PICK_GATEWAY &&
      pick != CXE_PICK_REMOTE_ONLY) {
    set_status(status, CXE_ARGUMENT_ERROR);
    return CXE_ARGUMENT_ERROR;
  }
  const uint32_t n = list.count();
  if (n == 0) return finish_pick(CXE_NOT_FOUND, nullptr, domain, post_office, third, fd, fp, ft, status);
  // This mode ignores classes: one record is the match, and two or more are ambiguous.
  if (pick == CXE_PICK_SINGLE)
    return finish_pick(n == 1 ? CXE_MATCH_ONE : CXE_MATCH_AMBIGUOUS, list.record(0), domain, post_office, third,
                       fd, fp, ft, status);
  // A lone record is taken whatever its class, since these modes only state a preference. Modes 4
  // and 6 must still test it and so go through the loop.
  if ((pick == CXE_PICK_LOCAL || pick == CXE_PICK_REMOTE) && n == 1)
    return finish_pick(CXE_MATCH_ONE, list.record(0), domain, post_office, third, fd, fp, ft, status);
  // The preferred class of modes 1 and 2; modes 4 and 6 count qualifiers.
  const Kind preferred = pick == CXE_PICK_REMOTE ? Kind::REMOTE : Kind::ORDINARY;
  const QmfField* choice = nullptr;
  int chosen = 0, others = 0;
  // Runs from the last record to the first. The test comes before the decrement, so the unsigned
  // index takes n - 1 down to 0 without wrapping.
  for (uint32_t i = n; i-- > 0;) {
    const QmfField* rec = list.record(i);
    Kind kind = Kind::NONE;
    uint16_t domain_type = 0;
    // A failed lookup ends the whole choice with the outputs still null, because skipping the
    // record could make an ambiguous result look unique.
    if (QmRc rc = class_of(ctx, rec, fd, fp, &kind, &domain_type)) {
      set_status(status, rc);
      return rc;
    }
    if (kind == Kind::NONE) continue;
    bool counts = false;
    if (pick == CXE_PICK_GATEWAY) {
      if (QmRc rc = served_here(ctx, rec, fd, fp, domain_type, &counts)) {
        set_status(status, rc);
        return rc;
      }
    } else if (pick == CXE_PICK_REMOTE_ONLY) {
      counts = kind == Kind::REMOTE;
    } else if (kind != preferred) {
      ++others;
      // A record of the other class is held only as a fallback; the first preferred one replaces
      // it below, and after that it can no longer displace the choice.
      if (chosen == 0) choice = rec;
      continue;
    } else {
      counts = true;
    }
    if (!counts) continue;
    // Two qualifying records already mean ambiguous, so stopping here saves the lookups for the
    // rest.
    if (++chosen == 2) break;
    choice = rec;
  }
  QmRc match = CXE_NOT_FOUND;
  if (chosen >= 2) {
    match = CXE_MATCH_AMBIGUOUS;
  } else if (chosen == 1) {
    // With CXE_PICK_LOCAL and one ordinary and two remote records, chosen is 1 and others is 2:
    // the ordinary one is returned as CXE_MATCH_PREFERRED. Without the remote ones it would be
    // CXE_MATCH_ONE.
    match = others ? CXE_MATCH_PREFERRED : CXE_MATCH_ONE;
  } else if (others == 1) {
    // No preferred record but exactly one of the other class, for instance two records of which
    // one has no domain field. Modes 4 and 6 never count others, so they cannot get here.
    match = CXE_MATCH_ONE;
  } else if (others > 1) {
    match = CXE_MATCH_AMBIGUOUS;
  }
  return finish_pick(match, choice, domain, post_office, third, fd, fp, ft, status);
}

QmRc CxeFindDomain(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, uint8_t* domain_class,
                   const uint16_t** found_domain, QmRc* status) {
  clear({found_domain});
  if (QmRc rc = cxe_dir_read(ctx, 201, 232, {{F_DOMAIN, domain, 0}}, list)) {
    set_status(status, rc);
    return rc;
  }
  if (list->empty()) {
    set_status(status, CXE_NOT_FOUND);
    return CXE_NOT_FOUND;
  }
  // When neither value is wanted, finding a record is enough and its contents are not checked.
  if (domain_class || found_domain) {
    const QmfField* rec = list->record(0);
    uint32_t type = 0;
    const uint16_t* name = value_of(rec, F_DOMAIN);
    if (!name || !cxe_dir_number(rec, F_DOMAIN_KIND, &type) || type < 1 || type > 5) {
      set_status(status, CXE_API_ERROR);
      return CXE_API_ERROR;
    }
    // Types 1 and 2 give class 1; types 3, 4 and 5 give class 2. Anything outside 1 to 5 was
    // rejected above.
    if (domain_class) *domain_class = type <= 2 ? 1 : 2;
    set(found_domain, name);
  }
  set_status(status, CXE_MATCH_ONE);
  return 0;
}

QmRc CxeFindPostOff(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, const uint16_t* post_office,
                    uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po, QmRc* status) {
  clear({found_domain, found_po});
  // Without a domain the search covers post offices of this name in more than one domain, and the
  // pick mode has to settle which is meant.
  QmRc rc = domain ? cxe_dir_read(ctx, 204, 256, {{F_PO, post_office, 0}, {F_DOMAIN, domain, 0}}, list)
                   : cxe_dir_read(ctx, 204, 256, {{F_PO, post_office, 0}}, list);
  if (rc) {
    set_status(status, rc);
    return rc;
  }
  return pick_dir_match(ctx, *list, pick, found_domain, found_po, nullptr, F_DOMAIN, F_PO, 0, status);
}

QmRc CxeFindPOAlias(CxeCtx* ctx, CxeDirList* list, const uint16_t* alias_type, const uint16_t* alias,
                    uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po, QmRc* status) {
  clear({found_domain, found_po});
  if (QmRc rc = cxe_dir_read(ctx, 228, 277, {{F_ALIAS, alias, 0}, {F_ALIAS_TYPE, alias_type, 0}}, list)) {
    set_status(status, rc);
    return rc;
  }
  return pick_dir_match(ctx, *list, pick, found_domain, found_po, nullptr, F_DOMAIN, F_PO, 0, status);
}

QmRc CxeFindUser(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, const uint16_t* post_office,
                 const uint16_t* user, uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po,
                 const uint16_t** found_user, QmRc* status) {
  clear({found_domain, found_po, found_user});
  // Users first, then the further object kinds; a nickname stands for the
  // entry it names.
  for (uint32_t kind : {KIND_USER, KIND_OTHER, KIND_NICKNAME}) {
    QmRc rc = 0;
    if (post_office && domain) {
      rc = cxe_dir_read(
          ctx, 205, 249,
          {{F_KIND, nullptr, kind}, {F_USER, user, 0}, {F_PO, post_office, 0}, {F_DOMAIN, domain, 0}}, list);
    } else if (post_office) {
      rc = cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, kind}, {F_USER, user, 0}, {F_PO, post_office, 0}}, list);
    } else {
      // A domain given without a post office also ends up here and does not narrow the search.
      rc = cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, kind}, {F_USER, user, 0}}, list);
    }
    if (rc) {
      set_status(status, rc);
      return rc;
    }
    // The first kind that yields records decides, even if the pick then finds them ambiguous;
    // later kinds are not tried. The nickname pass goes to the pick even when empty, so that the
    // not-found status gets set there.
    if (!list->empty() || kind == KIND_NICKNAME)
      return pick_standard(ctx, *list, pick, found_domain, found_po, found_user, status, kind == KIND_NICKNAME);
  }
  return CXE_NOT_FOUND;  // not reached: the last kind always answers
}

QmRc CxeFindUserAlias(CxeCtx* ctx, CxeDirList* list, const uint16_t* alias_type, const uint16_t* alias,
                      uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po,
                      const uint16_t** found_user, QmRc* status) {
  clear({found_domain, found_po, found_user});
  if (QmRc rc = cxe_dir_read(ctx, 224, 254, {{F_ALIAS, alias, 0}, {F_ALIAS_TYPE, alias_type, 0}}, list)) {
    set_status(status, rc);
    return rc;
  }
  return pick_standard(ctx, *list, pick, found_domain, found_po, found_user, status);
}

QmRc CxeFindUserName(CxeCtx* ctx, CxeDirList* list, const uint16_t* given, const uint16_t* surname, uint16_t pick,
                     const uint16_t** found_domain, const uint16_t** found_po, const uint16_t** found_user,
                     QmRc* status) {
  clear({found_domain, found_po, found_user});
  QmRc rc = 0;
  if (surname && given) {
    rc = cxe_dir_read(ctx, 205, 276, {{F_SURNAME, surname, 0}, {F_GIVEN, given, 0}}, list);
  } else if (surname) {
    rc = cxe_dir_read(ctx, 205, 276, {{F_SURNAME, surname, 0}}, list);
  } else {
    // The given name alone is looked up with a different last code (275) than the searches that
    // include a surname (276).
    rc = cxe_dir_read(ctx, 205, 275, {{F_GIVEN, given, 0}}, list);
  }
  if (rc) {
    set_status(status, rc);
    return rc;
  }
  return pick_standard(ctx, *list, pick, found_domain, found_po, found_user, status);
}

QmRc CxeFindUserFax(CxeCtx* ctx, CxeDirList* list, const uint16_t* fax, uint16_t pick,
                    const uint16_t** found_domain, const uint16_t** found_po, const uint16_t** found_user,
                    QmRc* status) {
  clear({found_domain, found_po, found_user});
  if (QmRc rc = cxe_dir_read(ctx, 205, 274, {{F_FAX, fax, 0}}, list)) {
    set_status(status, rc);
    return rc;
  }
  return pick_standard(ctx, *list, pick, found_domain, found_po, found_user, status);
}

QmRc CxeFindX400(CxeCtx* ctx, CxeDirList* list, const CxeAddr* addr, const uint16_t** found_domain,
                 const uint16_t** found_po, const uint16_t** found_user, QmRc* status) {
  clear({found_domain, found_po, found_user});
  // The cast holds only for slots with host 16-bit text. Slots 6 and 7 hold other types and must
  // not be read through this; the slots used here are 18 to 37.
  auto slot = [&](size_t i) { return static_cast<const uint16_t*>(addr->attributes[i]); };
  const uint16_t* surname = slot(18);
  const uint16_t* given = slot(19);
  QmRc rc = 0;
  if (surname && given) {
    rc = cxe_dir_read(ctx, 219, 244, {{F_SURNAME, surname, 0}, {F_GIVEN, given, 0}}, list);
  } else if (surname) {
    rc = cxe_dir_read(ctx, 219, 244, {{F_SURNAME, surname, 0}}, list);
  } else {
    rc = cxe_dir_read(ctx, 219, 245, {{F_GIVEN, given, 0}}, list);
  }
  if (rc) {
    set_status(status, rc);
    return rc;
  }
  const QmfField* held = nullptr;
  bool held_exact = false;
  bool cleared = false;  // inexact matches cleared each other
  for (uint32_t i = 0; i < list->count(); ++i) {
    const QmfField* rec = list->record(i);
    bool match = true, exact = true;
    // Every attribute the address gives must agree with the record, or the record is dropped. An
    // attribute only the record has does not rule it out but makes the match inexact.
    for (size_t s = 0; s < 20 && match; ++s) {
      const uint16_t id = X400_FIELDS[s];
      const uint16_t* mine = slot(X400_FIRST_SLOT + s);
      const QmfField* theirs = QmfLocateField(id, rec);
      // The first two entries, surname and given name, were the search keys when present, so they
      // are not compared again.
      if (s >= 2 && mine) {
        // field_cmp_ws6 also answers 0 when a side is missing, so the record's value must be shown
        // to exist before a 0 can count as equal.
        match = theirs && value_of(rec, id) && field_cmp_ws6(theirs, mine) == 0;
      } else if (!mine && theirs) {
        uint16_t* v = field_get_ws6(theirs);
        // A field that is present but empty counts the same as an absent one and leaves the match
        // exact.
        if (v && *v) exact = false;
        if (v) _QmmmFree(v);
      }
    }
    if (!match) continue;
    // Once an exact match is held, inexact ones no longer matter and only a second exact one can
    // change the result.
    if (held_exact) {
      if (!exact) continue;
      held = nullptr;  // two exact matches: none
      break;
    }
    // An exact match wins over an inexact one held earlier, and also after inexact ones have
    // cleared each other.
    if (exact) {
      held = rec;
      held_exact = true;
    } else if (held || cleared) {
      // Two inexact matches leave no choice. The cleared flag keeps a third from being taken as if
      // it were the only one: three inexact records give held, none, none, while a later exact one
      // is still accepted.
      held = nullptr;
      cleared = true;
    } else {
      held = rec;
    }
  }
  // Several equally good matches arrive here as well, so they are reported as CXE_NOT_FOUND and
  // not as CXE_MATCH_AMBIGUOUS.
  if (!held) {
    set_status(status, CXE_NOT_FOUND);
    return CXE_NOT_FOUND;
  }
  set(found_domain, value_of(held, F_DOMAIN));
  set(found_po, value_of(held, F_PO));
  set(found_user, value_of(held, F_USER));
  set_status(status, CXE_MATCH_ONE);
  return 0;
}

QmRc CxeFindGroup(CxeCtx* ctx, CxeDirList* list, const uint16_t* domain, const uint16_t* post_office,
                  const uint16_t* name, uint16_t pick, const uint16_t** found_domain, const uint16_t** found_po,
                  const uint16_t** found_name, QmRc* status) {
  clear({found_domain, found_po, found_name});
  QmRc rc = 0;
  // The keys narrow as in CxeFindUser, with the kind fixed to groups; a domain without a post
  // office is again left out of the search.
  if (post_office && domain) {
    rc = cxe_dir_read(
        ctx, 205, 249,
        {{F_KIND, nullptr, KIND_GROUP}, {F_USER, name, 0}, {F_PO, post_office, 0}, {F_DOMAIN, domain, 0}}, list);
  } else if (post_office) {
    rc = cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, KIND_GROUP}, {F_USER, name, 0}, {F_PO, post_office, 0}},
                      list);
  } else {
    rc = cxe_dir_read(ctx, 205, 249, {{F_KIND, nullptr, KIND_GROUP}, {F_USER, name, 0}}, list);
  }
  if (rc) {
    set_status(status, rc);
    return rc;
  }
  return pick_standard(ctx, *list, pick, found_domain, found_po, found_name, status);
}

// ---- groups

void cxe_group_walk_free(CxeGroupWalk** walk) {
  if (!walk || !*walk) return;
  // The list was created with new and the walk block with _QmmmAlloc, so each needs its own way of
  // release, and the list must go first because the walk holds its pointer.
  delete (*walk)->members;
  _QmmmFree(*walk);
  *walk = nullptr;
}

QmRc read_group_member(const CxeDirList& list, uint16_t index, uint16_t** member_domain, uint16_t** member_po,
                       uint16_t** member_user, uint16_t* participation) {
  for (uint16_t** o : {member_domain, member_po, member_user})
    if (o) *o = nullptr;
  // An empty list is told apart from an index past the end, so a group without members gives
  // CXE_NOT_FOUND while a finished walk gives CXE_NO_MORE.
  if (list.empty()) return CXE_NOT_FOUND;
  if (index >= list.count()) return CXE_NO_MORE;
  const QmfField* rec = list.record(index);
  QmRc rc = 0;
  uint16_t* d = cxe_dir_text(rec, F_MEMBER_DOMAIN, &rc);
  uint16_t* p = cxe_dir_text(rec, F_MEMBER_PO, &rc);
  // The member's user id comes from field 50041, or from 50118 when the record has no 50041.
  uint16_t* u = QmfLocateField(F_MEMBER_USER, rec) ? cxe_dir_text(rec, F_MEMBER_USER, &rc)
                                                   : cxe_dir_text(rec, F_MEMBER_USER2, &rc);
  uint32_t part = 0;
  (void)cxe_dir_number(rec, F_PARTICIPATION, &part);  // absent: 0
  uint16_t* values[3] = {d, p, u};
  uint16_t** outs[3] = {member_domain, member_po, member_user};
  for (int i = 0; i < 3; ++i) {
    // The code from all three reads is settled by now. On success each copy passes to the caller
    // who asked for it; on failure, or where an output is null, the copy is freed here.
    if (rc == 0 && outs[i]) {
      *outs[i] = values[i];
    } else if (values[i]) {
      _QmmmFree(values[i]);
    }
  }
  if (rc) {
    for (uint16_t** o : outs)
      if (o && *o) {
        _QmmmFree(*o);
        *o = nullptr;
      }
    return rc;
  }
  if (participation) *participation = static_cast<uint16_t>(part);
  return 0;
}

QmRc CxeGetFirstGroupMember(CxeCtx* ctx, const uint16_t* domain, const uint16_t* post_office, const uint16_t* name,
                            uint16_t pick, CxeGroupWalk** walk, uint16_t** member_domain, uint16_t** member_po,
                            uint16_t** member_user, uint16_t* participation, QmRc* status) {
  *walk = nullptr;
  for (uint16_t** o : {member_domain, member_po, member_user})
    if (o) *o = nullptr;
  CxeDirList group;
  const uint16_t *gd = nullptr, *gp = nullptr, *gn = nullptr;
  // gd, gp and gn point into the local group list, which therefore has to live until the member
  // read below has used them.
  if (QmRc rc = CxeFindGroup(ctx, &group, domain, post_office, name, pick, &gd, &gp, &gn, status)) return rc;
  // A picked record may lack one of these fields, and all three are keys of the member read.
  if (!gd || !gp || !gn) return CXE_NOT_FOUND;
  auto members = std::make_unique<CxeDirList>();
  QmRc rc = cxe_dir_read(ctx, 220, 242,
                         {{F_KIND, nullptr, KIND_GROUP}, {F_DOMAIN, gd, 0}, {F_PO, gp, 0}, {F_USER, gn, 0}},
                         members.get());
  // The first member is read before the walk is allocated, so an empty group or a failed read
  // leaves *walk null and nothing for the caller to free.
  if (rc == 0) rc = read_group_member(*members, 0, member_domain, member_po, member_user, participation);
  if (rc) {
    set_status(status, rc);
    return rc;
  }
  auto* w = static_cast<CxeGroupWalk*>(_QmmmAlloc(sizeof(CxeGroupWalk)));
  if (!w) {
    // The member copies were already handed out, so they are taken back here to keep a failed call
    // from leaving the caller with blocks to free. The member list goes with its unique_ptr.
    for (uint16_t** o : {member_domain, member_po, member_user})
      if (o && *o) {
        _QmmmFree(*o);
        *o = nullptr;
      }
    return CXE_OUT_OF_MEMORY;
  }
  w->count = static_cast<uint16_t>(members->count());
  // Ownership moves to the walk only now that its allocation has succeeded; from here
  // cxe_group_walk_free deletes the list.
  w->members = members.release();
  // Member 0 has just been handed out, so the walk continues at index 1.
  w->next = 1;
  *walk = w;
  set_status(status, 0);
  return 0;
}

QmRc CxeGetNextGroupMember(CxeCtx* /*ctx*/, CxeGroupWalk** walk, uint16_t** member_domain, uint16_t** member_po,
                           uint16_t** member_user, uint16_t* participation) {
  // A call that ended the walk has cleared *walk, so calling once more stops here and leaves the
  // member outputs untouched.
  if (!walk || !*walk) return CXE_OUT_OF_MEMORY;
  CxeGroupWalk* w = *walk;
  const QmRc rc = read_group_member(*w->members, w->next, member_domain, member_po, member_user, participation);
  // For a group of three, the calls after the first return members 1 and 2; the next finds index 3
  // equal to the count, gets CXE_NO_MORE and frees the walk. Any other failure ends it too, so it
  // cannot be resumed.
  if (rc) {
    cxe_group_walk_free(walk);
    return rc;
  }
  ++w->next;
  return 0;
}
