// LDAP access: the cache of the LDAP records and the per-user resolution.
#include "access/ldap.h"

#include <cstring>

#include "access/accessdb_private.h"
#include "access/members.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Caches the default and system LDAP settings and resolves one user's settings over the user's
// memberships. CxacEvalLdapClasses locks the database and has CxacWalkMemberships call
// CxacLdapEvalClass in descending precedence. The first class whose record sets switch word 1
// fills the state whole, classes of equal precedence then change single groups, and a lower one
// ends the walk. Failures inside the walk travel in state->error. CxacLdapStateToAccess turns the
// state into the flat answer with its own text copies, after which CxacLdapFreeState releases the
// state.
QmRc ldap_read(TmbDb* db, LdapSettings* s, bool system) {
  s->kind = CXAC_KIND_HOST16;
  QmRc rc = system ? CxacLdapSettingsInitSystem(s) : CxacLdapSettingsInit(s);
  if (!rc) rc = CxacLdapSettingsRead(db, s);
  if (rc) CxacLdapSettingsReset(s);
  return rc;
}

void ldap_copy_text(const void* text, void** copy_r) {
  *copy_r = nullptr;
  if (text && CxacCopyText(CXAC_KIND_HOST16, text, copy_r)) *copy_r = nullptr;  // no memory: unset
}

// When words is given it replaces the words inside attrs, while the ids still come from attrs. The
// text copies belong to the caller, and a failed copy looks the same as an unset text.
void ldap_fill(LdapAccess* a, const uint16_t sw[5], uint16_t size, uint16_t time, uint16_t conn,
               const LdapAttr* attrs, const uint16_t* words, const void* domain, const void* po) {
  a->switch1_clear = sw[0] == 0;
  a->switch2_clear = sw[1] == 0;
  a->switch3_clear = sw[2] == 0;
  a->switch4_clear = sw[3] == 0;
  a->switch5_clear = sw[4] == 0;
  a->size_limit = size;
  a->time_limit = time;
  a->connection = conn;
  size_t w = 0, r = 0;
  // With ids 7, 8, 9 and words 0, 1, 0, returned becomes 7, 9, 0 and withheld 8, 0. Both arrays
  // have one slot more than CXAC_LDAP_ATTRS, so the closing 0 fits even when one list takes the
  // lot.
  for (size_t i = 0; i < CXAC_LDAP_ATTRS && attrs[i].id; ++i) {
    const uint16_t word = words ? words[i] : attrs[i].word;
    if (word) {
      a->withheld[w++] = attrs[i].id;
    } else {
      a->returned[r++] = attrs[i].id;
    }
  }
  a->withheld[w] = 0;
  a->returned[r] = 0;
  ldap_copy_text(domain, &a->login_domain);
  ldap_copy_text(po, &a->login_post_office);
}

}  // namespace

QmRc CxacLoadLdapCache(TmbDb* db, LdapCache** cache_r) {
  if (!cache_r) return CX_PARM_ERROR;
  *cache_r = nullptr;
  auto* c = static_cast<LdapCache*>(_QmmmAllocLocked(sizeof(LdapCache)));
  if (!c) return 0x8101;
  c->db = db;
  // A missing default-class record leaves the cache usable.
  (void)ldap_read(db, &c->default_settings, false);
  // The system record is required: its failure frees the cache, default settings included, and
  // leaves *cache_r null.
  if (QmRc rc = ldap_read(db, &c->system_settings, true)) {
    (void)CxacFreeLdapCache(&c);
    return rc;
  }
  *cache_r = c;
  return 0;
}

QmRc CxacFreeLdapCache(LdapCache** cache) {
  if (!cache || !*cache) return 0;
  CxacLdapSettingsReset(&(*cache)->default_settings);
  CxacLdapSettingsReset(&(*cache)->system_settings);
  _QmmmFree(*cache);
  *cache = nullptr;
  return 0;
}

void CxacLdapCacheToAccess(const LdapSettings* s, LdapAccess* a) {
  *a = LdapAccess{};
  ldap_fill(a, s->switches, s->size_limit, s->time_limit, s->connection, s->attrs, nullptr, s->login_domain,
            s->login_post_office);
}

// ---- groups ----

void CxacLdapFreeGroup(LdapGroup* group) {
  CxacFreeMembership(&group->membership);
  group->value = 0;
}

QmRc CxacLdapSetGroup(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep) {
  group->value = value;
  return CxacHoldMembership(&group->membership, m, keep);
}

QmRc CxacLdapSetLimitGroup(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep) {
  return CxacLdapSetGroup(group, value, m, keep);
}

const AccessMembership* CxacLdapGroupClass(const LdapGroup* group) { return &group->membership; }

QmRc CxacLdapTakeZero(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep) {
  // Zero wins here: a held 1 gives way to a new 0, and a held 0 stays. Without keep the membership
  // is left alone; its precedence already matches, because CxacLdapEvalClass merges at equal
  // precedence.
  if (group->value == 0 || value != 0) return 0;
  group->value = 0;
  return keep ? CxacHoldMembership(&group->membership, m, keep) : 0;
}

QmRc CxacLdapTakeLimit(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep) {
  // A larger value replaces the held one, and so does 0 when the held one is not 0: 50 then 100
  // gives 100, 100 then 0 gives 0. Equal values keep the class held first.
  if (group->value < value || (group->value != 0 && value == 0))
    return CxacLdapSetLimitGroup(group, value, m, keep);
  return 0;
}

// Makes one class the source of the main membership, the resolved settings and the groups. With m
// null the settings go in under state->main, which the caller must have set before.
QmRc CxacLdapHoldAll(LdapEvalState* state, const LdapSettings* s, const AccessMembership* m) {
  QmRc rc = 0;
  if (m) {
    rc = CxacHoldMembership(&state->main, m, 1);
    state->main_held = 1;
  }
  CxacLdapSettingsReset(&state->resolved);
  if (!rc) rc = CxacLdapSettingsCopy(&state->resolved, s);
  const AccessMembership* cls = m ? m : &state->main;
  // Switch word 1 has no group and stays in resolved, so group i takes word i + 1.
  for (int i = 0; !rc && i < 4; ++i)
    rc = CxacLdapSetGroup(&state->switches[i], s->switches[i + 1], cls, state->keep);
  const uint16_t limits[3] = {s->size_limit, s->time_limit, s->connection};
  for (int i = 0; !rc && i < 3; ++i) rc = CxacLdapSetLimitGroup(&state->limits[i], limits[i], cls, state->keep);
  for (size_t i = 0; !rc && i < CXAC_LDAP_ATTRS; ++i)
    rc = CxacLdapSetGroup(&state->attrs[i], s->attrs[i].word, cls, state->keep);
  if (!rc && s->login_domain) {
    _QmmmFree(state->login_domain);
    rc = CxacCopyText(CXAC_KIND_HOST16, s->login_domain, &state->login_domain);
  }
  if (!rc && s->login_post_office) {
    _QmmmFree(state->login_post_office);
    rc = CxacCopyText(CXAC_KIND_HOST16, s->login_post_office, &state->login_post_office);
  }
  return rc;
}

// Releases what the state owns, not the state itself, which may sit on the stack. keep, type and
// error stay as they were.
void CxacLdapFreeState(LdapEvalState* state) {
  if (!state) return;
  CxacLdapSettingsReset(&state->resolved);
  CxacFreeMembership(&state->main);
  _QmmmFree(state->login_domain);
  _QmmmFree(state->login_post_office);
  state->login_domain = state->login_post_office = nullptr;
  for (LdapGroup& g : state->switches) CxacLdapFreeGroup(&g);
  for (LdapGroup& g : state->limits) CxacLdapFreeGroup(&g);
  for (LdapGroup& g : state->attrs) CxacLdapFreeGroup(&g);
  state->main_held = 0;
}

QmRc CxacLdapEvalClass(TmbDb* db, const AccessMembership* m, const void* default_settings, void* state_v) {
  auto* state = static_cast<LdapEvalState*>(state_v);
  const auto* d = static_cast<const LdapSettings*>(default_settings);
  // The walk's closing call, made without a class. If none was held by then, the cached settings
  // apply under a system or default membership, chosen by the walk's type.
  if (!m) {
    if (state->main_held) return 1;
    AccessMembership def{};
    def.kind = CXAC_KIND_HOST16;
    QmRc rc =
        state->type == ACCESS_MEMBER_SYSTEM ? CxacInitSystemMembership(&def) : CxacInitDefaultMembership(&def);
    if (!rc) rc = CxacHoldMembership(&state->main, &def, 1);
    state->main_held = 1;
    if (!rc) rc = CxacLdapHoldAll(state, d, nullptr);
    CxacFreeMembership(&def);
    if (rc) state->error = rc;
    return rc ? 0 : 1;
  }
  const uint16_t p = m->member.precedence;
  // Memberships come in descending precedence, so nothing after this one can count: with 5 held,
  // another 5 merges and a 3 ends the walk.
  if (state->main_held && state->main.member.precedence > p) return 1;
  LdapSettings l{};
  l.kind = CXAC_KIND_HOST16;
  CxacLdapSettingsReset(&l);
  l.klass.kind = l.kind;
  QmRc rc = CxacCopyText(l.kind, m->klass.name, &l.klass.name);
  if (!rc) rc = CxacLdapSettingsProtocolName(l.kind, &l.protocol);
  if (!rc) rc = CxacLdapSettingsRead(db, &l);
  if (rc && !cxac_is_end(rc)) {
    state->error = rc;  // fail closed
    CxacLdapSettingsReset(&l);
    return 1;
  }
  if (!rc) {
    if (!state->main_held && l.switches[0] != CXAC_NO_SETTING) rc = CxacLdapHoldAll(state, &l, m);
    if (!rc && state->main.member.precedence == p && l.switches[0] != CXAC_NO_SETTING) {
      // Between equals, a class with switch word 1 at 0 displaces a holder with another value. The
      // merges below then compare equal values and change nothing.
      if (state->resolved.switches[0] != 0 && l.switches[0] == 0) rc = CxacLdapHoldAll(state, &l, m);
      for (int i = 0; !rc && i < 4; ++i)
        rc = CxacLdapTakeZero(&state->switches[i], l.switches[i + 1], m, state->keep);
      for (size_t i = 0; !rc && i < CXAC_LDAP_ATTRS && l.attrs[i].id; ++i)
        rc = CxacLdapTakeZero(&state->attrs[i], l.attrs[i].word, m, state->keep);
    }
    // Limits count just from classes with switch word 1 at 0; the other switches and the
    // attributes above merge without that condition.
    if (!rc && state->main.member.precedence == p && l.switches[0] == 0) {
      const uint16_t limits[3] = {l.size_limit, l.time_limit, l.connection};
      for (int i = 0; !rc && i < 3; ++i) rc = CxacLdapTakeLimit(&state->limits[i], limits[i], m, state->keep);
    }
  }
  CxacLdapSettingsReset(&l);
  if (rc && !cxac_is_end(rc)) {
    state->error = rc;
    return 0;
  }
  // Copies the group values back so that resolved matches them after this class. The default path
  // needs no such step, as its groups were filled from the same settings.
  LdapSettings& r = state->resolved;
  for (int i = 0; i < 4; ++i) r.switches[i + 1] = state->switches[i].value;
  r.size_limit = state->limits[0].value;
  r.time_limit = state->limits[1].value;
  r.connection = state->limits[2].value;
  for (size_t i = 0; i < CXAC_LDAP_ATTRS; ++i) r.attrs[i].word = state->attrs[i].value;
  return 0;
}

QmRc CxacEvalLdapClasses(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                         const uint16_t* post_office, const uint16_t* user, uint32_t keep, LdapEvalState* state) {
  if (!db || !state) return CX_PARM_ERROR;
  // Fills in the kinds a zeroed state lacks. error is not cleared, so a state that already carries
  // a failure would report it again; pass in a cleared one.
  if (!state->kind) state->kind = CXAC_KIND_HOST16;
  if (!state->resolved.kind) state->resolved.kind = CXAC_KIND_HOST16;
  if (!state->main.kind) state->main.kind = CXAC_KIND_HOST16;
  state->keep = keep;
  state->type = type;
  // Held for the whole walk, because d points into the cache and not to a copy.
  AccessDbLock lock(db);
  if (!db->ldap) return 0x8101;
  const LdapSettings* d = type == ACCESS_MEMBER_SYSTEM ? &db->ldap->system_settings : &db->ldap->default_settings;
  QmRc rc = CxacWalkMemberships(ab, db->db, type, domain, post_office, user, d, CxacLdapEvalClass, state);
  return rc ? rc : state->error;
}

void CxacLdapStateToAccess(const LdapEvalState* state, LdapAccess* a) {
  *a = LdapAccess{};
  const LdapSettings& r = state->resolved;
  uint16_t sw[5] = {r.switches[0], state->switches[0].value, state->switches[1].value, state->switches[2].value,
                    state->switches[3].value};
  uint16_t words[CXAC_LDAP_ATTRS];
  for (size_t i = 0; i < CXAC_LDAP_ATTRS; ++i) words[i] = state->attrs[i].value;
  ldap_fill(a, sw, state->limits[0].value, state->limits[1].value, state->limits[2].value, r.attrs, words,
            state->login_domain, state->login_post_office);
}

QmRc CxacGetUserLdapAccess(QmdsAB ab, AccessDb* db, const uint16_t* domain, const uint16_t* post_office,
                           const uint16_t* user, LdapAccess* access_r) {
  if (!access_r) return CX_PARM_ERROR;
  *access_r = LdapAccess{};
  LdapEvalState state{};
  // keep is 0, as the answer carries no membership. On failure access_r stays cleared; on success
  // its two texts are the caller's to free.
  QmRc rc = CxacEvalLdapClasses(ab, db, 0, domain, post_office, user, 0, &state);
  if (!rc) CxacLdapStateToAccess(&state, access_r);
  CxacLdapFreeState(&state);
  return rc;
}
