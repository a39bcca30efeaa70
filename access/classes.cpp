// The three record views: blank names, built-in entries, record trees,
// readers, copies and frees.
#include "access/classes.h"

#include <cstring>

#include "access/classes_private.h"
#include "access/members.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Converts classes, members and memberships, the last being one class and one member together,
// between structures and record trees, and creates, copies and frees them. Each structure owns its
// text slots, whose encoding is given by its kind, and the matching free call releases them.
// Built-in entries are recognised by names made only of blanks: three for the default entry, two
// for the system entry. The readers, initialisers and copy calls overwrite text slots without
// freeing them, so a structure in use must be freed first. Trees are built from a caller's pool,
// field by field after a root node.
bool class_kind_ok(uint8_t kind) {
  return kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_HOST16 || kind == CXAC_KIND_NATIVE;
}

// True only for exactly that many blanks and then the end. Two blanks tested for three fail at the
// third position, where the NUL stands, so a shorter text is never read past its end and no text
// passes as both default and system. A null text or an unknown kind gives 0.
int class_is_blanks(uint8_t kind, const void* text, size_t blanks) {
  if (!text) return 0;
  if (kind == CXAC_KIND_HOST16) {
    const auto* w = static_cast<const uint16_t*>(text);
    for (size_t i = 0; i < blanks; ++i)
      if (w[i] != ' ') return 0;
    return w[blanks] == 0;
  }
  if (kind != CXAC_KIND_HOST8 && kind != CXAC_KIND_NATIVE) return 0;
  const auto* s = static_cast<const unsigned char*>(text);
  for (size_t i = 0; i < blanks; ++i)
    if (s[i] != ' ') return 0;
  return s[blanks] == 0;
}

// The caller owns the new text. The slot is null after any failure, so it can go through the usual
// cleanup.
QmRc class_make_blanks(uint8_t kind, size_t blanks, void** text_r) {
  if (!text_r) return CX_PARM_ERROR;
  *text_r = nullptr;
  if (!class_kind_ok(kind)) return CX_PARM_ERROR;
  QmHandle h = nullptr;
  void* block = nullptr;
  if (kind == CXAC_KIND_HOST16) {
    // Room is counted in bytes, two per character and one more character for the terminator: three
    // blanks take 8 bytes. The handle is not kept, because class_free_text frees by address.
    if (_QmmemAllocLocked((blanks + 1) * 2, &h, &block)) return 0x8101;
    auto* w = static_cast<uint16_t*>(block);
    for (size_t i = 0; i < blanks; ++i) w[i] = ' ';
    w[blanks] = 0;
  } else {
    if (_QmmemAllocLocked(blanks + 1, &h, &block)) return 0x8101;
    memset(block, ' ', blanks);
    static_cast<char*>(block)[blanks] = 0;
  }
  *text_r = block;
  return 0;
}

// The slot is cleared as well, so that a later free of the same structure does not release the
// text twice.
void class_free_text(void** text) {
  _QmmmFree(*text);
  *text = nullptr;
}

// Text fields of a record into the view's slots, or numbers and flags; the
// first failure ends the read.
QmRc class_read_member_field(const GedNode* field, uint8_t kind, AccessMember* member) {
  switch (GedTag(field)) {
    case CXAC_F_DOMAIN:
      // If a record repeats a field, the text read earlier is freed and the last one stays.
      class_free_text(&member->domain);
      return CxacGetText(field, kind, &member->domain);
    case CXAC_F_POSTOFFICE:
      class_free_text(&member->post_office);
      return CxacGetText(field, kind, &member->post_office);
    case CXAC_F_USER:
      class_free_text(&member->user);
      return CxacGetText(field, kind, &member->user);
    case CXAC_F_PRECEDENCE:
      // Only the low 16 bits are kept, so a stored 65537 is read as 1.
      member->precedence = static_cast<uint16_t>(CxacNodeNumber(field) & 0xFFFF);
      return 0;
    case CXAC_F_MEMBER_TYPE:
      member->type = static_cast<uint16_t>(CxacNodeNumber(field) & 0xFFFF);
      return 0;
    default:
      // Unknown fields are skipped without an error.
      return 0;
  }
}

// A flag is written only when set. Leaving it out is enough for 0, since the readers clear both
// flags before they look at the fields.
QmRc class_put_flags(GedPool* pool, uint32_t is_default, uint32_t is_system, GedNode** prev) {
  if (is_default) {
    if (QmRc rc = CxacPutNumber(pool, CXAC_F_DEFAULT, 1, prev)) return rc;
  }
  if (is_system) {
    if (QmRc rc = CxacPutNumber(pool, CXAC_F_SYSTEM, 1, prev)) return rc;
  }
  return 0;
}

QmRc class_put_member_fields(GedPool* pool, const AccessMember* m, uint8_t kind, bool key, GedNode** prev) {
  // A key leaves out a precedence or type of 0, so that a find fills them in.
  if (!key || m->precedence) {
    // A whole record stores a 0 here as well; only a key drops it.
    if (QmRc rc = CxacPutNumber(pool, CXAC_F_PRECEDENCE, m->precedence, prev)) return rc;
  }
  if (!key || m->type) {
    if (QmRc rc = CxacPutNumber(pool, CXAC_F_MEMBER_TYPE, m->type, prev)) return rc;
  }
  if (QmRc rc = CxacPutText(pool, CXAC_F_USER, kind, m->user, prev)) return rc;
  if (QmRc rc = CxacPutText(pool, CXAC_F_POSTOFFICE, kind, m->post_office, prev)) return rc;
  return CxacPutText(pool, CXAC_F_DOMAIN, kind, m->domain, prev);
}

}  // namespace

// Shared with the operations file: a membership tree, whole or as a key.
QmRc cxac_membership_tree(GedPool* pool, const AccessMembership* m, bool key, GedNode** tree_r) {
  // Nothing is freed when a step fails: the nodes already made stay with the pool, and tree_r
  // remains null, so a half-built tree is never handed out.
  if (!pool || !m || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_MEMBERSHIP, &root)) return rc;
  GedNode* prev = root;
  // Class and member texts are both written in the membership's kind; the kinds held in the two
  // parts are not looked at.
  if (QmRc rc = CxacPutText(pool, CXAC_F_CLASS, m->kind, m->klass.name, &prev)) return rc;
  if (QmRc rc = class_put_member_fields(pool, &m->member, m->kind, key, &prev)) return rc;
  if (QmRc rc = class_put_flags(pool, m->is_default, m->is_system, &prev)) return rc;
  *tree_r = root;
  return 0;
}

QmRc cxac_member_tree(GedPool* pool, const AccessMember* m, bool key, GedNode** tree_r) {
  if (!pool || !m || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_MEMBER, &root)) return rc;
  GedNode* prev = root;
  // A member on its own uses its own kind, and its record carries no class name.
  if (QmRc rc = class_put_member_fields(pool, m, m->kind, key, &prev)) return rc;
  if (QmRc rc = class_put_flags(pool, m->is_default, m->is_system, &prev)) return rc;
  *tree_r = root;
  return 0;
}

// The blank counts here must agree with those the two name makers below use, or built-in entries
// would no longer be recognised.
int CxacIsDefaultName(uint8_t kind, const void* text) { return class_is_blanks(kind, text, 3); }
int CxacIsSystemName(uint8_t kind, const void* text) { return class_is_blanks(kind, text, 2); }
QmRc CxacDefaultName(uint8_t kind, void** text_r) { return class_make_blanks(kind, 3, text_r); }
QmRc CxacSystemName(uint8_t kind, void** text_r) { return class_make_blanks(kind, 2, text_r); }

// The kind must be set before the call, since it decides how the name is encoded; an unknown kind
// is refused. The name slot is overwritten, so it must not still own a text.
QmRc CxacInitDefaultClass(AccessClass* c) {
  if (!c) return CX_PARM_ERROR;
  c->recno = 0;
  c->is_default = 1;
  c->is_system = 0;
  return CxacDefaultName(c->kind, &c->name);
}

QmRc CxacInitSystemClass(AccessClass* c) {
  if (!c) return CX_PARM_ERROR;
  c->recno = 0;
  c->is_default = 0;
  c->is_system = 1;
  return CxacSystemName(c->kind, &c->name);
}

namespace {

// All three text slots must be null on entry. Success overwrites them, and a failure frees all
// three, including those not reached yet.
QmRc class_init_member(AccessMember* m, uint16_t precedence, uint16_t type, bool system) {
  if (!m) return CX_PARM_ERROR;
  m->recno = 0;
  m->precedence = precedence;
  m->type = type;
  m->is_default = system ? 0 : 1;
  m->is_system = system ? 1 : 0;
  // Both makers have the same signature, so one sequence of calls serves the default and the
  // system member.
  auto make = system ? CxacSystemName : CxacDefaultName;
  QmRc rc = make(m->kind, &m->domain);
  if (!rc) rc = make(m->kind, &m->post_office);
  if (!rc) rc = make(m->kind, &m->user);
  if (rc) CxacFreeMember(m);
  return rc;
}

QmRc class_init_membership(AccessMembership* m, bool system) {
  if (!m) return CX_PARM_ERROR;
  m->recno = 0;
  m->is_default = system ? 0 : 1;
  m->is_system = system ? 1 : 0;
  // The kind is handed down first, because the initialisers of the two parts encode their names by
  // their own kind.
  m->klass.kind = m->kind;
  m->member.kind = m->kind;
  QmRc rc = system ? CxacInitSystemClass(&m->klass) : CxacInitDefaultClass(&m->klass);
  if (!rc) rc = system ? CxacInitSystemMember(&m->member) : CxacInitDefaultMember(&m->member);
  // If the class succeeds and the member fails, this releases the class name too, and the caller
  // has nothing to clean up.
  if (rc) CxacFreeMembership(m);
  return rc;
}

}  // namespace

QmRc CxacInitDefaultMember(AccessMember* m) {
  return class_init_member(m, ACCESS_DEFAULT_PRECEDENCE, ACCESS_MEMBER_ALL_USERS, false);
}
QmRc CxacInitSystemMember(AccessMember* m) {
  return class_init_member(m, ACCESS_SYSTEM_PRECEDENCE, ACCESS_MEMBER_SYSTEM, true);
}
QmRc CxacInitDefaultMembership(AccessMembership* m) { return class_init_membership(m, false); }
QmRc CxacInitSystemMembership(AccessMembership* m) { return class_init_membership(m, true); }

// The name is the one thing a class must have; its flags and record number are not checked.
QmRc CxacValidateClass(const AccessClass* c) {
  if (!c || CxacTextEmpty(c->kind, c->name)) return CX_PARM_ERROR;
  return 0;
}

QmRc CxacValidateMembership(const AccessMembership* m) {
  if (!m) return CX_PARM_ERROR;
  // A shallow copy, made so that the kind can be set without touching the const input. It shares
  // its texts with m and must not be freed.
  AccessMember member = m->member;
  member.kind = m->kind;  // both parts hold their texts in the membership's kind
  if (QmRc rc = CxacValidateMember(&member)) return rc;
  if (CxacTextEmpty(m->kind, m->klass.name)) return CX_PARM_ERROR;
  return 0;
}

QmRc CxacMembershipTree(GedPool* pool, const AccessMembership* m, GedNode** tree_r) {
  // Passing false asks for the whole record, so a precedence or type of 0 is stored, not left out.
  return cxac_membership_tree(pool, m, false, tree_r);
}

QmRc CxacMemberTree(GedPool* pool, const AccessMember* m, GedNode** tree_r) {
  return cxac_member_tree(pool, m, false, tree_r);
}

// The tree holds the class name and whichever flags are set. The record number is not among the
// fields.
QmRc CxacClassTree(GedPool* pool, const AccessClass* c, GedNode** tree_r) {
  if (!pool || !c || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_CLASS, &root)) return rc;
  GedNode* prev = root;
  if (QmRc rc = CxacPutText(pool, CXAC_F_CLASS, c->kind, c->name, &prev)) return rc;
  if (QmRc rc = class_put_flags(pool, c->is_default, c->is_system, &prev)) return rc;
  *tree_r = root;
  return 0;
}

QmRc CxacReadMembership(const GedNode* tree, AccessMembership* m) {
  if (!tree || !m) return CX_PARM_ERROR;
  m->recno = GedGetDrn(tree);
  // In mode 1 only the record number is wanted, and the other fields keep whatever they held
  // before.
  if (m->mode == 1) return 0;
  m->is_default = m->is_system = 0;
  m->member.precedence = m->member.type = 0;
  m->member.is_default = m->member.is_system = 0;
  m->klass.is_default = m->klass.is_system = 0;
  // Old texts are forgotten here, not freed. The nulls are needed because each field read frees
  // its slot before filling it.
  m->member.domain = m->member.post_office = m->member.user = nullptr;
  m->klass.name = nullptr;
  for (const GedNode* f = GedChild(tree); f; f = GedSib(f)) {
    QmRc rc = 0;
    switch (GedTag(f)) {
      case CXAC_F_CLASS:
        class_free_text(&m->klass.name);
        rc = CxacGetText(f, m->kind, &m->klass.name);
        break;
      case CXAC_F_DEFAULT:
        // Only a nonzero value counts, so once set the flag is not cleared by a repeated field.
        if (CxacNodeNumber(f)) m->is_default = 1;
        break;
      case CXAC_F_SYSTEM:
        if (CxacNodeNumber(f)) m->is_system = 1;
        break;
      default:
        rc = class_read_member_field(f, m->kind, &m->member);
        break;
    }
    // Texts read before the failure stay in m, and the caller releases them with
    // CxacFreeMembership.
    if (rc) return rc;
  }
  // The parts need the kind as well: CxacCopyMembership later copies each one by its own kind.
  m->member.kind = m->klass.kind = m->kind;
  const uint8_t k = m->kind;
  // A default record marks both parts. Otherwise each part is judged by its names: a class name of
  // three blanks with a user named "x" gives a default class and an ordinary member. The member
  // needs all three names blank, and a missing text does not count as blank.
  if (m->is_default) {
    m->member.is_default = m->klass.is_default = 1;
  } else {
    m->klass.is_default = CxacIsDefaultName(k, m->klass.name);
    m->member.is_default = CxacIsDefaultName(k, m->member.domain) && CxacIsDefaultName(k, m->member.post_office) &&
                           CxacIsDefaultName(k, m->member.user);
  }
  // The same test with two blanks. It runs separately, so one part can be a default entry while
  // the other is a system entry.
  if (m->is_system) {
    m->member.is_system = m->klass.is_system = 1;
  } else {
    m->klass.is_system = CxacIsSystemName(k, m->klass.name);
    m->member.is_system = CxacIsSystemName(k, m->member.domain) && CxacIsSystemName(k, m->member.post_office) &&
                          CxacIsSystemName(k, m->member.user);
  }
  return 0;
}

QmRc CxacReadClass(const GedNode* tree, AccessClass* c) {
  if (!tree || !c) return CX_PARM_ERROR;
  c->recno = GedGetDrn(tree);
  // As for a membership, mode 1 stops after the record number and leaves the name slot alone.
  if (c->mode == 1) return 0;
  c->is_default = c->is_system = 0;
  c->name = nullptr;
  for (const GedNode* f = GedChild(tree); f; f = GedSib(f)) {
    QmRc rc = 0;
    if (GedTag(f) == CXAC_F_CLASS) {
      class_free_text(&c->name);
      rc = CxacGetText(f, c->kind, &c->name);
    } else if (GedTag(f) == CXAC_F_DEFAULT) {
      // The flag follows the field's value directly, so with a repeated field the last one counts.
      // It is not derived from a blank name, as it is for the class inside a membership.
      c->is_default = CxacNodeNumber(f) ? 1 : 0;
    } else if (GedTag(f) == CXAC_F_SYSTEM) {
      c->is_system = CxacNodeNumber(f) ? 1 : 0;
    }
    if (rc) return rc;
  }
  return 0;
}

QmRc CxacReadMember(const GedNode* tree, AccessMember* m) {
  if (!tree || !m) return CX_PARM_ERROR;
  m->recno = GedGetDrn(tree);
  if (m->mode == 1) return 0;
  m->precedence = m->type = 0;
  m->is_default = m->is_system = 0;
  // The slots are cleared without a free, so a member that is read again must go through
  // CxacFreeMember first.
  m->domain = m->post_office = m->user = nullptr;
  for (const GedNode* f = GedChild(tree); f; f = GedSib(f)) {
    QmRc rc = 0;
    if (GedTag(f) == CXAC_F_DEFAULT) {
      m->is_default = CxacNodeNumber(f) ? 1 : 0;
    } else if (GedTag(f) == CXAC_F_SYSTEM) {
      m->is_system = CxacNodeNumber(f) ? 1 : 0;
    } else {
      // Every tag other than the two flags goes to the reader shared with memberships, which
      // ignores those it does not know.
      rc = class_read_member_field(f, m->kind, m);
    }
    if (rc) return rc;
  }
  return 0;
}

QmRc CxacCopyClass(AccessClass* target, const AccessClass* source) {
  if (!target) return CX_PARM_ERROR;
  // A null source is allowed and gives an empty class, so the call can also serve to clear a fresh
  // structure.
  if (!source) {
    *target = AccessClass{};
    return 0;
  }
  *target = *source;
  // The assignment above copied the pointer too. Without this line a failed text copy could leave
  // the target holding the source's text, and freeing both would release it twice.
  target->name = nullptr;
  if (CxacCopyText(source->kind, source->name, &target->name)) return 0x8101;
  return 0;
}

QmRc CxacCopyMember(AccessMember* target, const AccessMember* source) {
  if (!target) return CX_PARM_ERROR;
  if (!source) {
    *target = AccessMember{};
    return 0;
  }
  *target = *source;
  // Clearing all three first lets the failure path call CxacFreeMember, which then frees the
  // copies made so far and not the source's texts.
  target->domain = target->post_office = target->user = nullptr;
  if (CxacCopyText(source->kind, source->domain, &target->domain) ||
      CxacCopyText(source->kind, source->post_office, &target->post_office) ||
      CxacCopyText(source->kind, source->user, &target->user)) {
    CxacFreeMember(target);
    return 0x8101;
  }
  return 0;
}

QmRc CxacCopyMembership(AccessMembership* target, const AccessMembership* source) {
  if (!target) return CX_PARM_ERROR;
  if (!source) {
    *target = AccessMembership{};
    return 0;
  }
  *target = *source;
  target->klass.name = nullptr;
  // Needed for the case where the class copy fails: the || then skips the member copy, and
  // CxacFreeMembership would otherwise free texts that belong to the source.
  target->member.domain = target->member.post_office = target->member.user = nullptr;
  if (CxacCopyClass(&target->klass, &source->klass) || CxacCopyMember(&target->member, &source->member)) {
    CxacFreeMembership(target);
    return 0x8101;
  }
  return 0;
}

// Kind and mode are kept, so the structure can be filled again in the same encoding. A null
// pointer is accepted.
void CxacFreeClass(AccessClass* c) {
  if (!c) return;
  class_free_text(&c->name);
  c->recno = 0;
  c->is_default = c->is_system = 0;
}

void CxacFreeMember(AccessMember* m) {
  if (!m) return;
  class_free_text(&m->domain);
  class_free_text(&m->post_office);
  class_free_text(&m->user);
  m->recno = 0;
  // Number fields go back to 0 together with the texts, so a freed member does not carry an old
  // precedence or type into its next use.
  m->precedence = m->type = 0;
  m->is_default = m->is_system = 0;
}

QmRc CxacHoldMembership(AccessMembership* target, const AccessMembership* m, uint32_t keep) {
  if (!target) return CX_PARM_ERROR;
  // The old contents go first, so m must not be the target itself or share its texts, or the copy
  // below would read freed memory.
  CxacFreeMembership(target);
  if (!m) return 0;
  // With keep set the target gets its own copy of everything, and a failed copy leaves it empty.
  if (keep) return CxacCopyMembership(target, m);
  *target = AccessMembership{};
  // Without keep only the kind, the precedence and the type are carried over. The texts stay null
  // and the record number and flags are those of a new structure.
  target->kind = m->kind;
  target->member.precedence = m->member.precedence;
  target->member.type = m->member.type;
  return 0;
}

void CxacFreeMembership(AccessMembership* m) {
  if (!m) return;
  // Both parts accept being empty, so this also serves as cleanup for a membership that was only
  // partly read or copied.
  CxacFreeClass(&m->klass);
  CxacFreeMember(&m->member);
  m->recno = 0;
  m->is_default = m->is_system = 0;
}
