// Store operations of the class, member and membership families: writers,
// finders, deletes with their dependants, and walks.
#include <cstring>

#include "access/classes.h"
#include "access/classes_private.h"
#include "access/members.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

// Writes, finds, deletes and walks the class, member and membership records, turning views into
// record trees and back. Adds and modifies build their tree in a stack Pool and hand it to ops_add
// or ops_modify, which run the store call through CxacInTransaction. Lookups by number prune the
// record with one of the zero-terminated field lists below; lookups by key and walks open an
// AccessCursor on an index, and where a key is used it is set before the first read. Deleting a
// class or member also walks its dependants inside the same transaction. A walk from one of the
// open functions belongs to the caller until the matching close.
const uint16_t CXAC_MEMBERSHIP_FIELDS[] = {CXAC_F_CLASS,      CXAC_F_PRECEDENCE, CXAC_F_MEMBER_TYPE, CXAC_F_USER,
                                           CXAC_F_POSTOFFICE, CXAC_F_DOMAIN,     CXAC_F_DEFAULT,     0};
// The evaluation orders a member's memberships by precedence and needs their
// member type, so both come with the names.
const uint16_t CXAC_MEMBER_MEMBERSHIP_FIELDS[] = {
    CXAC_F_USER,       CXAC_F_POSTOFFICE,  CXAC_F_DOMAIN,  CXAC_F_CLASS,
    CXAC_F_PRECEDENCE, CXAC_F_MEMBER_TYPE, CXAC_F_DEFAULT, 0};
// Lists like this one are passed as a bare pointer with no count, so the closing 0 must stay last
// when a field is added.
const uint16_t CXAC_CLASS_FIELDS[] = {CXAC_F_CLASS, CXAC_F_DEFAULT, 0};
const uint16_t CXAC_MEMBER_FIELDS[] = {
    CXAC_F_PRECEDENCE, CXAC_F_MEMBER_TYPE, CXAC_F_USER, CXAC_F_POSTOFFICE, CXAC_F_DOMAIN, CXAC_F_DEFAULT, 0};

namespace {

// Releases the pool on each return path. In the writers, the return value is computed before the
// destructor runs, so the tree outlives the store call that reads it. Do not copy a Pool: both
// copies would free the same pool.
struct Pool {
  GedPool* pool = nullptr;
  ~Pool() { GedPoolFree(&pool); }
};

QmRc ops_add(TmbDb* db, uint32_t* recno, const GedNode* tree) {
  return CxacInTransaction(db, [&] { return TmbRecordAdd(db, 0, CXAC_CONTAINER, recno, tree, 0); });
}

QmRc ops_modify(TmbDb* db, uint32_t recno, const GedNode* tree) {
  return CxacInTransaction(db, [&] { return TmbRecordModify(db, 0, CXAC_CONTAINER, recno, tree, 0); });
}

QmRc ops_delete(TmbDb* db, uint32_t recno) {
  return CxacInTransaction(db, [&] { return TmbRecordDelete(db, 0, CXAC_CONTAINER, recno, 0); });
}

// The record by number, pruned to the field list, in pool.
QmRc ops_retrieve(TmbDb* db, uint32_t recno, const uint16_t* fields, GedPool* pool, GedNode** tree_r) {
  // The tag chain goes into the caller's pool beside the resulting tree, so freeing that one pool
  // releases both, and the tree is usable only as long as the pool lives.
  GedNode* chain = nullptr;
  if (QmRc rc = CxacTagChain(pool, fields, &chain)) return rc;
  return TmbRecordRetrieve(db, 0, CXAC_CONTAINER, recno, chain, pool, tree_r);
}

QmRc ops_set_key(AccessCursor* cursor, const GedNode* key) {
  return TmbCursorConfig(cursor->cursor, TMB_CUR_KEY, key, 0);
}

// No constructor runs on this block; ops_open passes it straight to CxacCursorOpen, which has to
// set it up before anything reads it.
QmRc ops_alloc_walk(AccessCursor** walk_r) {
  *walk_r = static_cast<AccessCursor*>(_QmmmAllocLocked(sizeof(AccessCursor)));
  return *walk_r ? 0 : 0x8101;
}

// For walks made by ops_alloc_walk only. The cursor's own resources go first because they are
// reached through the block freed next. The pointer is then cleared, so a second drop does
// nothing.
void ops_drop_walk(AccessCursor** walk) {
  if (!*walk) return;
  (void)CxacCursorFree(*walk);
  _QmmmFree(*walk);
  *walk = nullptr;
}

// The result of freeing the cursor is not reported: a close of an existing walk answers 0. Since
// the variable is cleared, closing it again answers 0x8101.
QmRc ops_close(AccessCursor** walk) {
  if (!walk) return CX_PARM_ERROR;
  if (!*walk) return 0x8101;
  ops_drop_walk(walk);
  return 0;
}

// The count is zeroed before the walk is checked, so a caller that gets CXAC_NO_MORE for a missing
// walk still reads 0.
QmRc ops_count(AccessCursor* walk, uint32_t* count_r) {
  if (!count_r) return CX_PARM_ERROR;
  *count_r = 0;
  if (!walk || !walk->cursor) return CXAC_NO_MORE;
  return TmbCursorRecCount(walk->cursor, count_r);
}

// Deletes every record a walk yields by number; its end counts as success.
QmRc ops_delete_walk(TmbDb* db, AccessCursor* walk) {
  // One transaction spans the whole loop rather than one per record, which is why the store's
  // delete is called directly and not through ops_delete. The walk stays open and remains the
  // caller's to free.
  return CxacInTransaction(db, [&] {
    for (;;) {
      uint32_t recno = 0;
      QmRc rc = TmbCursorNextDRN(walk->cursor, &recno);
      // Running out of records is the normal exit, also when the walk yields none, so deleting the
      // dependants of an entry that has none succeeds. The lambda's returns must deduce one type,
      // hence QmRc{0} and not a bare 0.
      if (cxac_is_end(rc)) return QmRc{0};
      if (rc) return rc;
      if (QmRc d = TmbRecordDelete(db, 0, CXAC_CONTAINER, recno, 0)) return d;
    }
  });
}

}  // namespace

// ---- writers ----

QmRc CxacAddMembership(TmbDb* db, AccessMembership* m) {
  if (QmRc rc = CxacValidateMembership(m)) return rc;
  Pool pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  if (QmRc rc = CxacMembershipTree(pool.pool, m, &tree)) return rc;
  return ops_add(db, &m->recno, tree);
}

QmRc CxacAddMember(TmbDb* db, AccessMember* m) {
  if (QmRc rc = CxacValidateMember(m)) return rc;
  Pool pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  if (QmRc rc = CxacMemberTree(pool.pool, m, &tree)) return rc;
  return ops_add(db, &m->recno, tree);
}

QmRc CxacAddClass(TmbDb* db, AccessClass* c) {
  if (!c) return CX_PARM_ERROR;
  Pool pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  if (QmRc rc = CxacClassTree(pool.pool, c, &tree)) return rc;
  return ops_add(db, &c->recno, tree);
}

QmRc CxacModifyMembership(TmbDb* db, AccessMembership* m) {
  if (QmRc rc = CxacValidateMembership(m)) return rc;
  // Validation comes first, so an invalid view is refused even when it has no record number and
  // nothing would be written.
  if (!m->recno) return 0;
  Pool pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  if (QmRc rc = CxacMembershipTree(pool.pool, m, &tree)) return rc;
  return ops_modify(db, m->recno, tree);
}

QmRc CxacModifyMember(TmbDb* db, AccessMember* m) {
  if (QmRc rc = CxacValidateMember(m)) return rc;
  if (!m->recno) return 0;
  Pool pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  if (QmRc rc = CxacMemberTree(pool.pool, m, &tree)) return rc;
  return ops_modify(db, m->recno, tree);
}

// ---- keys ----

QmRc CxacMembershipKey(AccessCursor* cursor, const AccessMembership* m) {
  if (!cursor || !m) return CX_PARM_ERROR;
  GedNode* key = nullptr;
  if (QmRc rc = cxac_membership_tree(cursor->pool, m, true, &key)) return rc;
  return ops_set_key(cursor, key);
}

// The class name is all that narrows this key to one class, so an empty name is refused.
// CxacDeleteClassMemberships deletes whatever the resulting walk yields, which makes this check
// essential.
QmRc CxacClassMembershipKey(AccessCursor* cursor, const AccessClass* c) {
  if (!cursor || !c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(cursor->pool, CXAC_REC_MEMBERSHIP, &root)) return rc;
  GedNode* prev = root;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_CLASS, c->kind, c->name, &prev)) return rc;
  return ops_set_key(cursor, root);
}

// Precedence and member type are left out of the key on purpose of matching: memberships are found
// by the three names whatever precedence they hold. CxacSetMemberPrecedence depends on this,
// because the stored memberships may still carry a different precedence from the member's.
QmRc CxacMemberMembershipKey(AccessCursor* cursor, const AccessMember* m) {
  if (!cursor || !m) return CX_PARM_ERROR;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(cursor->pool, CXAC_REC_MEMBERSHIP, &root)) return rc;
  // Each CxacPutText call takes prev and hangs its field after the previous one, so the calls fix
  // the field order: user, post office, domain. The root is kept apart because it is what becomes
  // the key.
  GedNode* prev = root;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_USER, m->kind, m->user, &prev)) return rc;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_POSTOFFICE, m->kind, m->post_office, &prev)) return rc;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_DOMAIN, m->kind, m->domain, &prev)) return rc;
  return ops_set_key(cursor, root);
}

QmRc CxacClassKey(AccessCursor* cursor, const AccessClass* c) {
  if (!cursor || !c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  GedNode* key = nullptr;
  if (QmRc rc = CxacClassTree(cursor->pool, c, &key)) return rc;
  return ops_set_key(cursor, key);
}

QmRc CxacClassSettingsKey(AccessCursor* cursor, const AccessClass* c) {
  if (!cursor || !c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(cursor->pool, CXAC_REC_SETTINGS, &root)) return rc;
  GedNode* prev = root;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_CLASS, c->kind, c->name, &prev)) return rc;
  // A flag enters the key only when set. With is_default 1 and is_system 0 the key holds the class
  // name and a default field of 1, and says nothing about the system flag.
  if (c->is_default) {
    if (QmRc rc = CxacPutNumber(cursor->pool, CXAC_F_DEFAULT, 1, &prev)) return rc;
  }
  if (c->is_system) {
    if (QmRc rc = CxacPutNumber(cursor->pool, CXAC_F_SYSTEM, 1, &prev)) return rc;
  }
  return ops_set_key(cursor, root);
}

QmRc CxacMemberKey(AccessCursor* cursor, const AccessMember* m) {
  if (!cursor || !m) return CX_PARM_ERROR;
  GedNode* key = nullptr;
  if (QmRc rc = cxac_member_tree(cursor->pool, m, true, &key)) return rc;
  return ops_set_key(cursor, key);
}

// ---- finders ----

QmRc CxacFindMembership(TmbDb* db, AccessMembership* m) {
  if (!m) return CX_PARM_ERROR;
  QmRc valid = CxacValidateMembership(m);
  // A failed validation matters only without a record number. A view holding nothing but recno 42
  // does not validate, yet it can still be looked up by that number.
  if (valid && !m->recno) return valid;
  if (m->recno) {
    Pool pool;
    if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
    GedNode* tree = nullptr;
    if (QmRc rc = ops_retrieve(db, m->recno, CXAC_MEMBERSHIP_FIELDS, pool.pool, &tree)) return rc;
    AccessMembership read{};
    // The kind must be set before reading, since the reader stores the texts in the view's kind.
    read.kind = m->kind;
    if (QmRc rc = CxacReadMembership(tree, &read)) {
      CxacFreeMembership(&read);
      return rc;
    }
    // The mode is the caller's walk setting and not part of the record, so it is carried over. The
    // old texts are then freed and the assignment hands the new ones to m; read must not be freed
    // after that.
    read.mode = m->mode;
    CxacFreeMembership(m);
    *m = read;
    return 0;
  }
  AccessCursor cursor;
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_CLASS_MEMBERSHIPS, 0, CXAC_MEMBERSHIP_FIELDS, &cursor)) return rc;
  QmRc rc = CxacMembershipKey(&cursor, m);
  // With both values present only the number is needed. If either is 0 the record itself is read:
  // a key with precedence 0 and type 6 that meets a record holding 2000 and 6 leaves with 2000, 6
  // and the record's number.
  if (!rc && m->member.precedence && m->member.type) {
    rc = TmbCursorNextDRN(cursor.cursor, &m->recno);
  } else if (!rc) {
    GedNode* tree = nullptr;
    rc = CxacCursorNext(&cursor, &tree);
    AccessMembership read{};
    read.kind = m->kind;
    if (!rc) rc = CxacReadMembership(tree, &read);
    if (!rc) {
      m->recno = read.recno;
      m->member.precedence = read.member.precedence;
      m->member.type = read.member.type;
    }
    // Only numbers were taken from read, so its texts are released here, while m keeps the texts
    // it came with. Starting from a zeroed view lets this also run when the cursor step failed.
    CxacFreeMembership(&read);
  }
  (void)CxacCursorFree(&cursor);
  return rc;
}

// Works as CxacFindMembership does: by number the whole view is replaced, by key only the number
// and, where one was missing, the precedence and type change. On failure by number, the view keeps
// its old contents.
QmRc CxacFindMember(TmbDb* db, AccessMember* m) {
  if (!m) return CX_PARM_ERROR;
  QmRc valid = CxacValidateMember(m);
  if (valid && !m->recno) return valid;
  if (m->recno) {
    Pool pool;
    if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
    GedNode* tree = nullptr;
    if (QmRc rc = ops_retrieve(db, m->recno, CXAC_MEMBER_FIELDS, pool.pool, &tree)) return rc;
    AccessMember read{};
    read.kind = m->kind;
    if (QmRc rc = CxacReadMember(tree, &read)) {
      CxacFreeMember(&read);
      return rc;
    }
    read.mode = m->mode;
    CxacFreeMember(m);
    *m = read;
    return 0;
  }
  AccessCursor cursor;
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_MEMBER, 0, CXAC_MEMBER_FIELDS, &cursor)) return rc;
  QmRc rc = CxacMemberKey(&cursor, m);
  if (!rc && m->precedence && m->type) {
    rc = TmbCursorNextDRN(cursor.cursor, &m->recno);
  } else if (!rc) {
    GedNode* tree = nullptr;
    rc = CxacCursorNext(&cursor, &tree);
    AccessMember read{};
    read.kind = m->kind;
    if (!rc) rc = CxacReadMember(tree, &read);
    if (!rc) {
      m->recno = read.recno;
      m->precedence = read.precedence;
      m->type = read.type;
    }
    CxacFreeMember(&read);
  }
  (void)CxacCursorFree(&cursor);
  return rc;
}

QmRc CxacFindClass(TmbDb* db, AccessClass* c) {
  if (QmRc rc = CxacValidateClass(c)) {
    if (!c || !c->recno) return rc;
  }
  if (c->recno) {
    Pool pool;
    if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
    GedNode* tree = nullptr;
    if (QmRc rc = ops_retrieve(db, c->recno, CXAC_CLASS_FIELDS, pool.pool, &tree)) return rc;
    AccessClass read{};
    read.kind = c->kind;
    if (QmRc rc = CxacReadClass(tree, &read)) {
      CxacFreeClass(&read);
      return rc;
    }
    read.mode = c->mode;
    CxacFreeClass(c);
    *c = read;
    return 0;
  }
  AccessCursor cursor;
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_CLASS, 0, CXAC_CLASS_FIELDS, &cursor)) return rc;
  QmRc rc = CxacClassKey(&cursor, c);
  // A key lookup fills in the number alone; the default and system flags stay as the caller set
  // them. Only a lookup by number refreshes the view from the record.
  if (!rc) rc = TmbCursorNextDRN(cursor.cursor, &c->recno);
  (void)CxacCursorFree(&cursor);
  return rc;
}

// ---- deletes ----

QmRc CxacDeleteMembership(TmbDb* db, AccessMembership* m) {
  if (!m) return CX_PARM_ERROR;
  // A record number wins over the names: when one is present, the names are not compared with the
  // record before it is deleted.
  if (!m->recno) {
    if (QmRc rc = CxacFindMembership(db, m)) return rc;
  }
  return ops_delete(db, m->recno);
}

// The memberships and settings are found by class name, not by number, so the view needs its name
// even when recno is set; without it the second step answers CX_PARM_ERROR. The lookup by key runs
// inside the transaction too, and the view is left holding the number of the deleted record.
QmRc CxacDeleteClass(TmbDb* db, AccessClass* c) {
  if (!c) return CX_PARM_ERROR;
  return CxacInTransaction(db, [&] {
    if (!c->recno) {
      if (QmRc rc = CxacFindClass(db, c)) return rc;
    }
    if (QmRc rc = TmbRecordDelete(db, 0, CXAC_CONTAINER, c->recno, 0)) return rc;
    if (QmRc rc = CxacDeleteClassMemberships(db, c)) return rc;
    return CxacDeleteClassSettings(db, c);
  });
}

// The memberships are matched by the member's names, and opening their walk validates the view. A
// view with a record number therefore still needs valid names, or the second step fails after the
// record delete.
QmRc CxacDeleteMember(TmbDb* db, AccessMember* m) {
  if (!m) return CX_PARM_ERROR;
  return CxacInTransaction(db, [&] {
    if (!m->recno) {
      if (QmRc rc = CxacFindMember(db, m)) return rc;
    }
    if (QmRc rc = TmbRecordDelete(db, 0, CXAC_CONTAINER, m->recno, 0)) return rc;
    return CxacDeleteMemberMemberships(db, m);
  });
}

QmRc CxacDeleteClassMemberships(TmbDb* db, const AccessClass* c) {
  if (!c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  AccessCursor* walk = nullptr;
  if (QmRc rc = CxacOpenClassMemberships(db, c, &walk)) return rc;
  QmRc rc = ops_delete_walk(db, walk);
  ops_drop_walk(&walk);
  return rc;
}

QmRc CxacDeleteMemberMemberships(TmbDb* db, const AccessMember* m) {
  AccessCursor* walk = nullptr;
  if (QmRc rc = CxacOpenMemberMemberships(db, m, &walk)) return rc;
  QmRc rc = ops_delete_walk(db, walk);
  ops_drop_walk(&walk);
  return rc;
}

QmRc CxacDeleteClassSettings(TmbDb* db, const AccessClass* c) {
  if (!c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  AccessCursor cursor;
  // No field list is given because the delete walk reads record numbers only. This cursor lives on
  // the stack, so it is released with CxacCursorFree and must not go to ops_drop_walk, which would
  // also free its memory block.
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_SETTINGS, 0, nullptr, &cursor)) return rc;
  QmRc rc = CxacClassSettingsKey(&cursor, c);
  if (!rc) rc = ops_delete_walk(db, &cursor);
  (void)CxacCursorFree(&cursor);
  return rc;
}

// ---- walks ----

namespace {

// Opens a walk on the heap and lets key, a callable taking the cursor and returning a QmRc, narrow
// it. The key runs after the open because it builds its nodes in the cursor's pool and configures
// the open cursor. The caller's variable is set only on full success; on a failure it stays null
// and the walk is dropped here.
template <typename Key>
QmRc ops_open(TmbDb* db, uint16_t index, uint16_t tag, const uint16_t* fields, Key key, AccessCursor** walk_r) {
  if (!walk_r) return CX_PARM_ERROR;
  *walk_r = nullptr;
  AccessCursor* walk = nullptr;
  if (QmRc rc = ops_alloc_walk(&walk)) return rc;
  QmRc rc = CxacCursorOpen(db, index, tag, fields, walk);
  if (!rc) rc = key(walk);
  if (rc) {
    ops_drop_walk(&walk);
    return rc;
  }
  *walk_r = walk;
  return 0;
}

}  // namespace

QmRc CxacOpenClassMemberships(TmbDb* db, const AccessClass* c, AccessCursor** walk_r) {
  // Cleared before the argument checks, since those return without reaching ops_open. A refused
  // call thus leaves null and not an old pointer that a later close would free.
  if (walk_r) *walk_r = nullptr;
  if (!c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  return ops_open(
      db, CXAC_IX_CLASS_MEMBERSHIPS, 0, CXAC_MEMBERSHIP_FIELDS,
      [&](AccessCursor* w) { return CxacClassMembershipKey(w, c); }, walk_r);
}

QmRc CxacOpenMemberMemberships(TmbDb* db, const AccessMember* m, AccessCursor** walk_r) {
  if (walk_r) *walk_r = nullptr;
  if (QmRc rc = CxacValidateMember(m)) return rc;
  return ops_open(
      db, CXAC_IX_MEMBER_MEMBERSHIPS, 0, CXAC_MEMBER_MEMBERSHIP_FIELDS,
      [&](AccessCursor* w) { return CxacMemberMembershipKey(w, m); }, walk_r);
}

// The record tag passed to the open takes the place of a key here, so the key step does nothing.
// The keyed walks do the reverse and pass tag 0.
QmRc CxacOpenClasses(TmbDb* db, AccessCursor** walk_r) {
  return ops_open(
      db, CXAC_IX_CLASS, CXAC_REC_CLASS, CXAC_CLASS_FIELDS, [](AccessCursor*) { return QmRc{0}; }, walk_r);
}

QmRc CxacOpenMembers(TmbDb* db, AccessCursor** walk_r) {
  return ops_open(
      db, CXAC_IX_MEMBERS, CXAC_REC_MEMBER, CXAC_MEMBER_FIELDS, [](AccessCursor*) { return QmRc{0}; }, walk_r);
}

QmRc CxacNextMembership(AccessCursor* walk, AccessMembership* m) {
  if (!m) return CX_PARM_ERROR;
  if (!walk || !walk->cursor) return CXAC_NO_MORE;
  // In this mode just recno changes; names, precedence and flags keep whatever the view held
  // before, so they do not describe the record just reached.
  if (m->mode == 1) return TmbCursorNextDRN(walk->cursor, &m->recno);
  GedNode* tree = nullptr;
  if (QmRc rc = CxacCursorNext(walk, &tree)) return rc;
  return CxacReadMembership(tree, m);
}

QmRc CxacNextClass(AccessCursor* walk, AccessClass* c) {
  if (!c) return CX_PARM_ERROR;
  if (!walk || !walk->cursor) return CXAC_NO_MORE;
  if (c->mode == 1) return TmbCursorNextDRN(walk->cursor, &c->recno);
  GedNode* tree = nullptr;
  if (QmRc rc = CxacCursorNext(walk, &tree)) return rc;
  return CxacReadClass(tree, c);
}

QmRc CxacNextMember(AccessCursor* walk, AccessMember* m) {
  if (!m) return CX_PARM_ERROR;
  if (!walk || !walk->cursor) return CXAC_NO_MORE;
  if (m->mode == 1) return TmbCursorNextDRN(walk->cursor, &m->recno);
  GedNode* tree = nullptr;
  if (QmRc rc = CxacCursorNext(walk, &tree)) return rc;
  return CxacReadMember(tree, m);
}

QmRc CxacCountMemberships(AccessCursor* walk, uint32_t* count_r) { return ops_count(walk, count_r); }
QmRc CxacCountClasses(AccessCursor* walk, uint32_t* count_r) { return ops_count(walk, count_r); }
QmRc CxacCountMembers(AccessCursor* walk, uint32_t* count_r) { return ops_count(walk, count_r); }
QmRc CxacCloseMemberships(AccessCursor** walk) { return ops_close(walk); }
QmRc CxacCloseClasses(AccessCursor** walk) { return ops_close(walk); }
QmRc CxacCloseMembers(AccessCursor** walk) { return ops_close(walk); }

// Rewrites the memberships in one transaction. For a member with precedence 500 whose two
// memberships hold 2000 and 700, both end up at 500. The member record itself is not written.
QmRc CxacSetMemberPrecedence(TmbDb* db, const AccessMember* member) {
  if (QmRc rc = CxacValidateMember(member)) return rc;
  AccessCursor* walk = nullptr;
  if (QmRc rc = CxacOpenMemberMemberships(db, member, &walk)) return rc;
  QmRc rc = CxacInTransaction(db, [&] {
    for (;;) {
      // A fresh zeroed view for each record keeps mode at 0, so the full record is read. That
      // matters because CxacModifyMembership validates the view and builds the new tree from it; a
      // view with only a number would be refused for its missing class name.
      AccessMembership m{};
      m.kind = CXAC_KIND_HOST16;
      QmRc next = CxacNextMembership(walk, &m);
      if (next == 0) {
        m.member.precedence = member->precedence;
        next = CxacModifyMembership(db, &m);
      }
      // Freed before the result is tested, so the texts are released on the end, on an error and
      // on the way to the next record alike.
      CxacFreeMembership(&m);
      if (cxac_is_end(next)) return QmRc{0};
      if (next) return next;
    }
  });
  ops_drop_walk(&walk);
  return rc;
}
