// Membership evaluation: the user's member keys, their memberships in
// descending precedence, and the per-class routine over them.
#include "access/members.h"

#include "access/memo.h"

#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Finds the memberships that apply to a user and hands them to a class routine, highest precedence
// first. CxacWalkMembershipsKept narrows the member type, looks up the user's groups, gathers the
// memberships of groups, user, post office and domain in one array, sorts it and calls the routine
// until it answers nonzero. If it never does, a last call with a null membership lets the routine
// apply its defaults. The array owns its items' texts during the walk, so a routine has to copy
// what it wants to keep.
constexpr uint16_t GROUP_USER = 50041;
constexpr uint16_t GROUP_PO = 50040;
constexpr uint16_t GROUP_DOMAIN = 50039;

int member_blank(uint8_t kind, const void* name) { return CxacIsDefaultName(kind, name); }

// The membership array and what its items own, released on every path.
struct MembershipArray {
  QmarrArray array{};
  QmRc free_items() {
    QmRc rc = 0;
    // Works from the end, so a delete does not shift the items still to come. m is a shallow copy:
    // freeing it frees the item's own texts, and the slot is deleted right after so that it keeps
    // no dead pointers.
    for (uint32_t i = QmarrCount(&array); i > 0; --i) {
      AccessMembership m{};
      rc = QmarrGet(&array, i - 1, &m);
      if (!rc) {
        CxacFreeMembership(&m);
        rc = QmarrDelete(&array, i - 1);
      }
      if (rc) break;
    }
    QmarrFree(&array);
    return rc;
  }
};

QmRc member_add_key(TmbDb* db, AccessMemo* memo, QmarrArray* array, uint16_t type, const void* domain,
                    const void* post_office, const void* user) {
  // The key borrows the caller's names, so it is not freed here.
  AccessMember key{};
  key.type = type;
  key.kind = CXAC_KIND_HOST16;
  key.domain = const_cast<void*>(domain);
  key.post_office = const_cast<void*>(post_office);
  key.user = const_cast<void*>(user);
  return CxacMemoAddMemberships(memo, db, &key, array);
}

}  // namespace

QmRc CxacValidateMember(const AccessMember* key) {
  if (!key) return CX_PARM_ERROR;
  const uint8_t k = key->kind;
  const bool d3 = member_blank(k, key->domain);
  const bool p3 = member_blank(k, key->post_office);
  const bool u3 = member_blank(k, key->user);
  bool ok = false;
  // Names must be given down to the member's level and be blank below it: a post office member
  // needs a domain and a post office but a blank user. A user check passes with any names, and a
  // system member needs is_system besides the three system names.
  switch (key->type) {
    case ACCESS_MEMBER_USER_CHECK:
      ok = true;
      break;
    case ACCESS_MEMBER_SYSTEM:
      ok = CxacIsSystemName(k, key->domain) && CxacIsSystemName(k, key->post_office) &&
           CxacIsSystemName(k, key->user) && key->is_system;
      break;
    case ACCESS_MEMBER_ALL_USERS:
      ok = d3 && p3 && u3;
      break;
    case ACCESS_MEMBER_DOMAIN:
      ok = !d3 && p3 && u3;
      break;
    case ACCESS_MEMBER_POST_OFFICE:
      ok = !d3 && !p3 && u3;
      break;
    case ACCESS_MEMBER_LIST:
    case ACCESS_MEMBER_USER:
      ok = !d3 && !p3 && !u3;
      break;
    default:
      ok = false;
      break;
  }
  return ok ? 0 : CX_PARM_ERROR;
}

QmRc CxacMembershipCompare(void*, const void* first, const void* second) {
  const auto* a = static_cast<const AccessMembership*>(first);
  const auto* b = static_cast<const AccessMembership*>(second);
  // The higher precedence counts as less, so the sort yields 9, 5, 2. The class routines rely on
  // this order when they stop at the first lower class.
  if (a->member.precedence > b->member.precedence) return QM_CMP_LESS;
  if (a->member.precedence < b->member.precedence) return QM_CMP_GREATER;
  return QM_CMP_EQUAL;
}

void CxacMembershipSwap(void* first, void* second) {
  auto* a = static_cast<AccessMembership*>(first);
  auto* b = static_cast<AccessMembership*>(second);
  // Swaps the structs with their pointers, so ownership of the texts moves along without a copy.
  AccessMembership t = *a;
  *a = *b;
  *b = t;
}

QmRc CxacBuildKeyFields(const uint16_t* ids, uint8_t type, const void* const* values, QmfField** record_r) {
  if (!ids || !record_r) return CX_PARM_ERROR;
  *record_r = nullptr;
  size_t count = 0;
  while (ids[count]) ++count;
  if (!count) return 0;
  QmfField* record = QmfAllocFields(count);
  if (!record) return 0x8101;
  for (size_t i = 0; i < count; ++i) {
    record[i].id = ids[i];
    record[i].type = type;
    record[i].vkind = QMF_NUM;
    const void* value = values ? values[i] : nullptr;
    // Without a value the field stays QMF_NUM and just names its id, as in the wanted list of
    // CxacGetUserGroups.
    if (!value) continue;
    void* copy = nullptr;
    // The names handed in are texts, not always host blocks: copy them by
    // their length.
    if (CxacCopyText(CXAC_KIND_HOST16, value, &copy)) {
      QmfFreeField(record, 0x400);
      return 0x8101;
    }
    record[i].vkind = QMF_BLOCK;
    record[i].value.p = copy;
    record[i].length = static_cast<uint16_t>(CxacTextBytes(CXAC_KIND_HOST16, copy));
  }
  *record_r = record;
  return 0;
}

QmRc CxacGetUserGroups(QmdsAB ab, const uint16_t* domain, const uint16_t* post_office, const uint16_t* user,
                       QmfRecordList** groups_r) {
  if (!groups_r) return CX_PARM_ERROR;
  *groups_r = nullptr;
  // key_values must follow the order of key_ids, as CxacBuildKeyFields pairs them by index.
  const uint16_t key_ids[] = {GROUP_USER, GROUP_PO, GROUP_DOMAIN, 0};
  const void* key_values[] = {user, post_office, domain};
  const uint16_t wanted_ids[] = {QMDS_F_DOMAIN, QMDS_F_PO, QMDS_F_USER, 0};
  QmfField* key = nullptr;
  QmfField* wanted = nullptr;
  QmRc rc = CxacBuildKeyFields(key_ids, QMDS_T_KEY, key_values, &key);
  if (!rc) rc = CxacBuildKeyFields(wanted_ids, QMDS_T_KEY, nullptr, &wanted);
  uint32_t count = 0;
  if (!rc) rc = QmdsEntryGetGroupsIn(ab, key, wanted, groups_r, &count);
  QmfFreeField(key, 0x400);
  QmfFreeField(wanted, 0x400);
  return rc;
}

QmRc CxacAddMemberships(TmbDb* db, const AccessMember* key, QmarrArray* array) {
  if (!key || !array) return CX_PARM_ERROR;
  AccessCursor* walk = nullptr;
  if (QmRc rc = CxacOpenMemberMemberships(db, key, &walk)) return rc;
  AccessMembership item{};
  item.kind = CXAC_KIND_HOST16;
  QmRc rc = 0;
  for (;;) {
    rc = CxacNextMembership(walk, &item);
    if (rc) break;
    // If the insert fails, item still owns its texts and is freed after the loop; items inserted
    // before stay in the array for its owner to release.
    rc = QmarrInsert(array, QmarrCount(array), &item);
    if (rc) break;
    // The array owns the item's texts now.
    item = AccessMembership{};
    item.kind = CXAC_KIND_HOST16;
  }
  CxacFreeMembership(&item);
  (void)CxacCloseMemberships(&walk);  // the walk was open: its close cannot fail
  // Running out of memberships is the normal way out, so a member with none gives 0 and an
  // unchanged array.
  return cxac_is_end(rc) ? 0 : rc;
}

QmRc CxacWalkMemberships(QmdsAB ab, TmbDb* db, uint16_t type, const uint16_t* domain, const uint16_t* post_office,
                         const uint16_t* user, const void* default_settings, CxacClassRoutine routine,
                         void* state) {
  return CxacWalkMembershipsKept(ab, db, nullptr, type, domain, post_office, user, default_settings, routine,
                                 state);
}

QmRc CxacWalkMembershipsKept(QmdsAB ab, TmbDb* db, AccessMemo* memo, uint16_t type, const uint16_t* domain,
                             const uint16_t* post_office, const uint16_t* user, const void* default_settings,
                             CxacClassRoutine routine, void* state) {
  if (!routine) return CX_PARM_ERROR;
  const uint8_t k = CXAC_KIND_HOST16;
  if (type == ACCESS_MEMBER_USER_CHECK) {
    // The tests run from narrow to wide and the last match wins. A given domain and user with a
    // blank post office become a domain walk; a blank domain means all users, whatever else is
    // given.
    if (!user || member_blank(k, user)) type = ACCESS_MEMBER_POST_OFFICE;
    if (!post_office || member_blank(k, post_office)) type = ACCESS_MEMBER_DOMAIN;
    if (!domain || member_blank(k, domain)) type = ACCESS_MEMBER_ALL_USERS;
  }
  std::vector<CxacGroupNames> groups;
  QmfRecordList* held = nullptr;
  if (type == ACCESS_MEMBER_USER_CHECK || type == ACCESS_MEMBER_USER) {
    if (QmRc rc = CxacMemoUserGroups(memo, ab, domain, post_office, user, &groups, &held)) return rc;
  }
  MembershipArray items;
  QmRc rc = QmarrArrayCreate(&items.array, sizeof(AccessMembership), nullptr, CxacMembershipCompare,
                             CxacMembershipCompare, CxacMembershipSwap);
  // The create call can report success with a nonzero code, which the tests of rc below would take
  // for a failure.
  if (rc == QM_ARRAY_CREATED) rc = 0;
  for (size_t i = 0; !rc && i < groups.size(); ++i)
    rc = member_add_key(db, memo, &items.array, ACCESS_MEMBER_LIST, groups[i][0], groups[i][1], groups[i][2]);
  QmfFreeRecord(held, 0x400);
  void* blanks_user = nullptr;
  void* blanks_po = nullptr;
  // The keys widen step by step: a user adds the user, post office and domain keys, a post office
  // the last two, a domain its own. System and all users add none, so the routine gets just the
  // null call.
  if (!rc && type != ACCESS_MEMBER_SYSTEM && type != ACCESS_MEMBER_ALL_USERS && type != ACCESS_MEMBER_DOMAIN &&
      type != ACCESS_MEMBER_POST_OFFICE)
    rc = member_add_key(db, memo, &items.array, type, domain, post_office, user);
  if (!rc && type != ACCESS_MEMBER_SYSTEM && type != ACCESS_MEMBER_ALL_USERS && type != ACCESS_MEMBER_DOMAIN) {
    rc = CxacDefaultName(k, &blanks_user);
    if (!rc)
      rc = member_add_key(db, memo, &items.array, ACCESS_MEMBER_POST_OFFICE, domain, post_office, blanks_user);
  }
  if (!rc && type != ACCESS_MEMBER_SYSTEM && type != ACCESS_MEMBER_ALL_USERS) {
    if (!blanks_user) rc = CxacDefaultName(k, &blanks_user);
    if (!rc) rc = CxacDefaultName(k, &blanks_po);
    if (!rc) rc = member_add_key(db, memo, &items.array, ACCESS_MEMBER_DOMAIN, domain, blanks_po, blanks_user);
  }
  // Freed after the last key is added, since the keys borrow these names.
  _QmmmFree(blanks_user);
  _QmmmFree(blanks_po);
  if (!rc && QmarrCount(&items.array) > 0) rc = QmarrSort(&items.array);
  bool stopped = false;
  // m shares its texts with the array's item and must not be freed here; free_items does that
  // after the last call.
  for (uint32_t i = 0; !rc && i < QmarrCount(&items.array); ++i) {
    AccessMembership m{};
    rc = QmarrGet(&items.array, i, &m);
    if (rc) break;
    // A nonzero answer ends the walk without making it fail. The routines leave failures in their
    // own state, which their callers check after the walk.
    if (routine(db, &m, default_settings, state) != 0) stopped = true;
    if (stopped) break;
  }
  if (!rc && !stopped) (void)routine(db, nullptr, default_settings, state);
  QmRc freed = items.free_items();
  // A failed release is reported just when nothing failed before it.
  return rc ? rc : freed;
}
