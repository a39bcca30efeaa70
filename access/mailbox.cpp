// POP3 and IMAP4 access along a user's memberships.
#include "access/mailbox.h"

#include "access/accessdb_private.h"
#include "access/members.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Reads the class's settings of one family by its class name; the end answer
// means the class has none.
template <typename V, typename Read, typename Name>
QmRc mailbox_read(TmbDb* db, const AccessMembership* m, V* s, Read read, Name name) {
  // Class name and protocol name go into s before the read, which needs both. On failure s may
  // already own the name, so the callers reset s on every path.
  s->kind = CXAC_KIND_HOST16;
  s->klass.kind = s->kind;
  QmRc rc = CxacCopyText(s->kind, m->klass.name, &s->klass.name);
  if (!rc) rc = name(s->kind, &s->protocol);
  if (!rc) rc = read(db, s);
  return rc;
}

// The tie rule of groups 1 to 8: true when the new settings win.
bool pop3_prefers(int group, const Pop3Settings& held, const Pop3Settings& l) {
  // Equal values keep the held settings. In group 1 no limit beats a limit and the larger of two
  // limits wins, so 10 gives way to 25 and 25 to no limit. A set flag wins in groups 2, 3 and 5, a
  // clear one in group 4, and the larger number in groups 6 to 8.
  switch (group) {
    case 1:
      return (held.limit_on && !l.limit_on) || (held.limit_on && l.limit_on && l.limit > held.limit);
    case 2:
      return l.remove && !held.remove;
    case 3:
      return l.purge && !held.purge;
    case 4:
      return !l.mime && held.mime;
    case 5:
      return l.quick_sizes && !held.quick_sizes;
    case 6:
      return l.days > held.days;
    case 7:
      return l.number > held.number;
    case 8:
      return l.max_messages > held.max_messages;
    default:
      return false;
  }
}

}  // namespace

void CxacPop3FreeGroup(Pop3Group* group) {
  CxacFreeMembership(&group->membership);
  CxacPop3SettingsReset(&group->settings);
}

void CxacPop3FreeState(Pop3EvalState* state) {
  if (!state) return;
  for (Pop3Group& g : state->groups) CxacPop3FreeGroup(&g);
}

// Frees the group before copying, so s and m must not point into the same group. A null m leaves
// the group without a membership.
QmRc CxacPop3HoldGroup(Pop3Group* group, const Pop3Settings* s, uint32_t keep, const AccessMembership* m) {
  CxacPop3FreeGroup(group);
  QmRc rc = CxacPop3SettingsCopy(&group->settings, s);
  if (!rc && m) rc = CxacHoldMembership(&group->membership, m, keep);
  return rc;
}

QmRc CxacPop3HoldAll(Pop3EvalState* state, const Pop3Settings* s, const AccessMembership* m) {
  // The loop's first round frees group 0, so its membership is copied out beforehand and then
  // serves as m for the nine groups.
  AccessMembership group0{};
  if (!m) {
    // The settings go in with group 0's membership.
    if (QmRc rc = CxacHoldMembership(&group0, &state->groups[0].membership, 1)) return rc;
    m = &group0;
  }
  QmRc rc = 0;
  for (int g = 0; !rc && g < 9; ++g) rc = CxacPop3HoldGroup(&state->groups[g], s, state->keep, m);
  CxacFreeMembership(&group0);
  return rc;
}

// Group 0 doubles as the result: its access stays its own, while the fields below are overwritten
// with the winners of groups 1 to 8. Those groups keep their own copies, so running this again
// after a later class starts from intact values.
void CxacPop3Resolve(Pop3EvalState* state) {
  Pop3Settings& r = state->groups[0].settings;
  const Pop3Group* g = state->groups;
  r.limit_on = g[1].settings.limit_on;
  r.limit = g[1].settings.limit;
  r.remove = g[2].settings.remove;
  r.purge = g[3].settings.purge;
  r.mime = g[4].settings.mime;
  r.quick_sizes = g[5].settings.quick_sizes;
  r.number = g[7].settings.number;
  r.days = g[6].settings.days;
  r.max_messages = g[8].settings.max_messages;
}

// Reads group 0 alone, so CxacPop3Resolve must have run after the last change to a group. An
// access other than 0 gives allowed 0.
void CxacPop3ToAccess(const Pop3EvalState* state, Pop3Access* a) {
  const Pop3Settings& r = state->groups[0].settings;
  *a = Pop3Access{};
  a->allowed = r.access == 0 ? 1 : 0;
  a->limit = r.limit;
  a->remove = r.remove;
  a->purge = r.purge;
  a->mime = r.mime;
  a->quick_sizes = r.quick_sizes;
  a->number = r.number;
  a->days = r.days;
  a->max_messages = r.max_messages;
}

QmRc CxacPop3EvalClass(TmbDb* db, const AccessMembership* m, const void* cache_settings, void* state_v) {
  auto* state = static_cast<Pop3EvalState*>(state_v);
  const auto* d = static_cast<const Pop3Settings*>(cache_settings);
  Pop3Group* g = state->groups;
  // Precedence 0 in group 0 stands for nothing held yet, which is why CxacEvalPop3Classes clears
  // it before the walk.
  const uint16_t held = g[0].membership.member.precedence;
  if (!m) {
    // In the closing call the cached defaults go in just when no class was held.
    if (held) return 0;
    AccessMembership def{};
    def.kind = CXAC_KIND_HOST16;
    QmRc rc = CxacInitDefaultMembership(&def);
    if (!rc) rc = CxacPop3HoldAll(state, d, &def);
    CxacFreeMembership(&def);
    if (rc) state->error = rc;
    CxacPop3Resolve(state);
    return 1;
  }
  const uint16_t p = m->member.precedence;
  if (held && held > p) return 1;
  Pop3Settings l{};
  CxacPop3SettingsReset(&l);
  QmRc rc = mailbox_read(db, m, &l, CxacPop3SettingsRead, CxacPop3SettingsProtocolName);
  if (rc && !cxac_is_end(rc)) {
    state->error = rc;  // fail closed
    CxacPop3SettingsReset(&l);
    return 1;
  }
  // A class without an access setting is passed over, whatever its other fields hold.
  if (!rc && l.access != CXAC_NO_SETTING) {
    if (!held) {
      rc = CxacPop3HoldAll(state, &l, m);
    } else {
      // At equal precedence a class with access other than 1 replaces a holder with access 1 in
      // all nine groups.
      if (held == p && g[0].settings.access == 1 && l.access != 1) rc = CxacPop3HoldAll(state, &l, m);
      // Merges field by field between classes of equal precedence, neither with access 1. If the
      // holder has limit 10 and 7 days and l has limit 25 and 3 days, group 1 moves to l and group
      // 6 stays, giving limit 25 and 7 days. The holder is checked per group, since the groups may
      // by now come from different classes.
      for (int group : {1, 2, 3, 5, 4, 7, 6, 8}) {
        if (rc) break;
        Pop3Group& h = g[group];
        if (h.membership.member.precedence == p && h.settings.access != 1 && l.access != 1 &&
            pop3_prefers(group, h.settings, l))
          rc = CxacPop3HoldGroup(&h, &l, state->keep, m);
      }
    }
  }
  if (rc && !cxac_is_end(rc)) state->error = rc;
  CxacPop3SettingsReset(&l);
  CxacPop3Resolve(state);
  return state->error ? 1 : 0;
}

QmRc CxacEvalPop3Classes(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                         const uint16_t* post_office, const uint16_t* user, Pop3EvalState* state) {
  if (!db || !state) return CX_PARM_ERROR;
  if (!state->kind) state->kind = CXAC_KIND_HOST16;
  for (Pop3Group& g : state->groups) {
    if (!g.membership.kind) g.membership.kind = CXAC_KIND_HOST16;
    if (!g.settings.kind) g.settings.kind = CXAC_KIND_HOST16;
  }
  // The cached settings are passed on by pointer, so the lock has to cover the whole walk.
  AccessDbLock lock(db);
  state->groups[0].membership.member.precedence = 0;
  if (!db->pop3) return 0x8101;
  QmRc rc = CxacWalkMemberships(ab, db->db, type, domain, post_office, user, &db->pop3->settings,
                                CxacPop3EvalClass, state);
  return rc ? rc : state->error;
}

// ---- IMAP4 ----

QmRc CxacImap4EvalClass(TmbDb* db, const AccessMembership* m, const void* cache_settings, void* state_v) {
  // Unlike POP3, nothing is merged field by field: one class supplies the settings whole, and
  // held, not a precedence of 0, tells whether one is in place.
  auto* state = static_cast<Imap4EvalState*>(state_v);
  const auto* d = static_cast<const Imap4Settings*>(cache_settings);
  if (!m) {
    if (state->held) return 1;
    AccessMembership def{};
    def.kind = CXAC_KIND_HOST16;
    QmRc rc = CxacInitDefaultMembership(&def);
    if (!rc) rc = CxacHoldMembership(&state->membership, &def, 1);
    CxacImap4SettingsReset(&state->settings);
    if (!rc) rc = CxacImap4SettingsCopy(&state->settings, d);
    CxacFreeMembership(&def);
    if (rc) {
      state->error = rc;
      return 0;
    }
    state->held = 1;
    return 1;
  }
  const uint16_t p = m->member.precedence;
  if (state->held && state->membership.member.precedence > p) return 1;
  Imap4Settings l{};
  CxacImap4SettingsReset(&l);
  QmRc rc = mailbox_read(db, m, &l, CxacImap4SettingsRead, CxacImap4SettingsProtocolName);
  if (rc && !cxac_is_end(rc)) {
    state->error = rc;
    CxacImap4SettingsReset(&l);
    return 1;
  }
  if (!rc && l.access != CXAC_NO_SETTING) {
    // Among equals the first class stays unless it has access 1 and the new one does not: 1 then 0
    // takes the second, 0 then 1 keeps the first.
    bool take =
        !state->held || (state->membership.member.precedence == p && state->settings.access == 1 && l.access != 1);
    if (take) {
      rc = CxacHoldMembership(&state->membership, m, 1);
      CxacImap4SettingsReset(&state->settings);
      if (!rc) rc = CxacImap4SettingsCopy(&state->settings, &l);
      if (rc) state->error = rc;
      state->held = 1;
    }
  }
  CxacImap4SettingsReset(&l);
  return state->error ? 1 : 0;
}

QmRc CxacEvalImap4Classes(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                          const uint16_t* post_office, const uint16_t* user, AccessMembership* membership_r,
                          Imap4Settings* settings_r) {
  if (!db) return CX_PARM_ERROR;
  Imap4EvalState state{};
  state.membership.kind = CXAC_KIND_HOST16;
  state.settings.kind = CXAC_KIND_HOST16;
  CxacImap4SettingsReset(&state.settings);
  QmRc rc = 0;
  {
    // The block ends the lock before the results are copied out; by then state owns its copies and
    // no longer needs the cache.
    AccessDbLock lock(db);
    if (!db->imap4) {
      rc = 0x8101;
    } else {
      rc = CxacWalkMemberships(ab, db->db, type, domain, post_office, user, &db->imap4->settings,
                               CxacImap4EvalClass, &state);
      if (!rc) rc = state.error;
    }
  }
  // A failed evaluation leaves both outputs untouched. If just the settings copy fails,
  // membership_r is already filled and remains the caller's to free.
  if (!rc && membership_r) rc = CxacCopyMembership(membership_r, &state.membership);
  if (!rc && settings_r) rc = CxacImap4SettingsCopy(settings_r, &state.settings);
  CxacFreeMembership(&state.membership);
  CxacImap4SettingsReset(&state.settings);
  return rc;
}

// ---- caches ----

QmRc CxacLoadPop3Cache(TmbDb* db, Pop3Cache** cache_r) {
  if (!cache_r) return CX_PARM_ERROR;
  *cache_r = nullptr;
  auto* c = static_cast<Pop3Cache*>(_QmmmAllocLocked(sizeof(Pop3Cache)));
  if (!c) return 0x8101;
  c->db = db;
  c->settings.kind = CXAC_KIND_HOST16;
  QmRc rc = CxacPop3SettingsInit(&c->settings);
  // Unlike the default record of the LDAP cache, this one is required: a missing record fails the
  // load too.
  if (!rc) rc = CxacPop3SettingsRead(db, &c->settings);
  if (rc) {
    (void)CxacFreePop3Cache(&c);
    return rc;
  }
  *cache_r = c;
  return 0;
}

QmRc CxacLoadImap4Cache(TmbDb* db, Imap4Cache** cache_r) {
  if (!cache_r) return CX_PARM_ERROR;
  *cache_r = nullptr;
  auto* c = static_cast<Imap4Cache*>(_QmmmAllocLocked(sizeof(Imap4Cache)));
  if (!c) return 0x8101;
  c->db = db;
  c->settings.kind = CXAC_KIND_HOST16;
  QmRc rc = CxacImap4SettingsInit(&c->settings);
  if (!rc) rc = CxacImap4SettingsRead(db, &c->settings);
  if (rc) {
    (void)CxacFreeImap4Cache(&c);
    return rc;
  }
  *cache_r = c;
  return 0;
}

QmRc CxacFreePop3Cache(Pop3Cache** cache) {
  // A null or already freed cache counts as done; the pointer is cleared below, so a second call
  // does nothing.
  if (!cache || !*cache) return 0;
  CxacPop3SettingsReset(&(*cache)->settings);
  _QmmmFree(*cache);
  *cache = nullptr;
  return 0;
}

QmRc CxacFreeImap4Cache(Imap4Cache** cache) {
  if (!cache || !*cache) return 0;
  CxacImap4SettingsReset(&(*cache)->settings);
  _QmmmFree(*cache);
  *cache = nullptr;
  return 0;
}
