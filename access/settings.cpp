// SMTP settings records and the store round every settings family shares.
#include <cstring>

#include "access/settings.h"
#include "access/settings_private.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

// Turns SMTP settings views into records of type 517 and back, and holds the key, lookup and list
// helpers they rest on. The table kSmtp hands the validate, build, parse and reset steps to the
// shared family templates, which the public add, modify, delete and read calls go through. Relay
// pairs are stored as separate sender and recipient fields joined only by their order, so building
// and parsing must both keep the two sides aligned. A view owns its texts and lists: before it is
// parsed, initialised or reset, its kind must be set and each pointer must be null or owned.
void cxac_free_text(void** text) {
  _QmmmFree(*text);
  *text = nullptr;
}

namespace {}  // namespace

// The record number goes by pointer straight to TmbRecordAdd, while modify and delete below take
// it by value because they need an existing record.
QmRc cxac_settings_add(TmbDb* db, uint32_t* recno_io, const GedNode* tree) {
  return CxacInTransaction(db, [&] { return TmbRecordAdd(db, 0, CXAC_CONTAINER, recno_io, tree, 0); });
}

QmRc cxac_settings_modify(TmbDb* db, uint32_t recno, const GedNode* tree) {
  return CxacInTransaction(db, [&] { return TmbRecordModify(db, 0, CXAC_CONTAINER, recno, tree, 0); });
}

QmRc cxac_settings_delete(TmbDb* db, uint32_t recno) {
  return CxacInTransaction(db, [&] { return TmbRecordDelete(db, 0, CXAC_CONTAINER, recno, 0); });
}

// Builds the search key from class name and protocol name, in the same order in which
// CxacSmtpSettingsBuild writes them. The key tree comes from the cursor's own pool, so no caller
// has to keep a pool alive for it.
QmRc cxac_settings_key(AccessCursor* cursor, uint8_t kind, const void* class_name, const void* protocol) {
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(cursor->pool, CXAC_REC_SETTINGS, &root)) return rc;
  GedNode* prev = root;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_CLASS, kind, class_name, &prev)) return rc;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_PROTOCOL, kind, protocol, &prev)) return rc;
  return TmbCursorConfig(cursor->cursor, TMB_CUR_KEY, root, 0);
}

// Finds one record by number, or by class and protocol when recno is 0. The tree lands in the
// caller's pool in both cases; on failure of the key lookup *tree_r stays null.
QmRc cxac_settings_fetch(TmbDb* db, uint32_t recno, uint8_t kind, const void* class_name, const void* protocol,
                         GedPool* pool, GedNode** tree_r) {
  *tree_r = nullptr;
  // A record number wins over the names, which are then not looked at.
  if (recno) return TmbRecordRetrieve(db, 0, CXAC_CONTAINER, recno, nullptr, pool, tree_r);
  AccessCursor cursor;
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_SETTINGS, CXAC_REC_SETTINGS, nullptr, &cursor)) return rc;
  QmRc rc = cxac_settings_key(&cursor, kind, class_name, protocol);
  GedNode* found = nullptr;
  if (!rc) rc = CxacCursorNext(&cursor, &found);
  // The found tree belongs to the cursor, so it is copied into the caller's pool before the cursor
  // is freed.
  if (!rc) {
    *tree_r = GedCopyTree(pool, found);
    if (!*tree_r) rc = 0x8101;
  }
  (void)CxacCursorFree(&cursor);
  // The result of freeing the cursor is dropped so that rc still tells how the lookup went.
  return rc;
}

// Gives the caller an owned copy of a plain protocol name in the wanted text kind. The two byte
// kinds copy it directly, the 16-bit kind widens it first, and other kinds are refused.
QmRc cxac_protocol_name(const char* name, uint8_t kind, void** name_r) {
  if (!name_r) return CX_PARM_ERROR;
  *name_r = nullptr;
  if (kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_NATIVE) return CxacCopyText(kind, name, name_r);
  if (kind != CXAC_KIND_HOST16) return CX_PARM_ERROR;
  // Room for 15 characters and a terminating zero, which the zero fill supplies: "SmtpOut" takes
  // units 0 to 6 and unit 7 stays 0.
  uint16_t units[16] = {};
  // The cast stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (size_t i = 0; name[i] && i < 15; ++i) units[i] = static_cast<unsigned char>(name[i]);
  return CxacCopyText(kind, units, name_r);
}

// The kind is set after the old class is freed and before the init call, which gets nothing but
// the class and so has to find the kind in it.
QmRc cxac_settings_class(AccessClass* klass, uint8_t kind, bool system) {
  CxacFreeClass(klass);
  klass->kind = kind;
  return system ? CxacInitSystemClass(klass) : CxacInitDefaultClass(klass);
}

// ---- lists ----

QmRc CxacMakeAnyName(uint8_t kind, void** name_r) { return CxacDefaultName(kind, name_r); }
int CxacIsAnyName(uint8_t kind, const void* text) { return CxacIsDefaultName(kind, text); }

// Appends one field per text under the same tag. prev_io moves along with each field, so the
// caller can go on adding after the last one; a null list adds nothing.
QmRc CxacAddTextFields(GedPool* pool, uint16_t tag, uint8_t kind, void* const* texts, uint16_t count,
                       GedNode** prev_io) {
  for (uint16_t i = 0; i < count && texts; ++i) {
    if (QmRc rc = CxacPutText(pool, tag, kind, texts[i], prev_io)) return rc;
  }
  return 0;
}

// Writes sender, recipient, sender, recipient and so on. CxacReadPairFields matches the nth sender
// with the nth recipient, so both sides of a pair have to be written.
QmRc CxacAddPairFields(GedPool* pool, uint16_t sender_tag, uint16_t recipient_tag, uint8_t kind,
                       const SmtpPair* pairs, uint16_t count, GedNode** prev_io) {
  void* any = nullptr;
  // One "any" text serves every empty side of the list and is freed once, after the loop, on
  // success and on failure alike.
  if (QmRc rc = CxacMakeAnyName(kind, &any)) return rc;
  QmRc rc = 0;
  for (uint16_t i = 0; !rc && i < count && pairs; ++i) {
    // An empty side is written as "any", so every later pair keeps its partner.
    const void* s = CxacTextEmpty(kind, pairs[i].sender) ? any : pairs[i].sender;
    const void* r = CxacTextEmpty(kind, pairs[i].recipient) ? any : pairs[i].recipient;
    rc = CxacPutText(pool, sender_tag, kind, s, prev_io);
    if (!rc) rc = CxacPutText(pool, recipient_tag, kind, r, prev_io);
  }
  _QmmmFree(any);
  return rc;
}

// Counts the matching fields first, then allocates and fills. With no match the caller still gets
// an allocated array and a count of 0, so a null list is not the sign of an empty one.
QmRc CxacReadTextFields(const GedNode* tree, uint16_t tag, uint8_t kind, void*** texts_r, uint16_t* count_r) {
  *texts_r = nullptr;
  *count_r = 0;
  uint16_t count = 0;
  // The cap of 0xFFFE keeps the 16-bit count from wrapping to 0; fields beyond it are left out.
  for (const GedNode* f = GedChild(tree); f; f = GedSib(f))
    if (GedTag(f) == tag && count < 0xFFFE) ++count;
  auto* texts = static_cast<void**>(_QmmmAllocLocked((count + 1u) * sizeof(void*)));
  if (!texts) return 0x8101;
  uint16_t n = 0;
  for (const GedNode* f = GedChild(tree); f && n < count; f = GedSib(f)) {
    if (GedTag(f) != tag) continue;
    // n counts only the texts already read, so the cleanup frees those and leaves the failed slot
    // alone.
    if (QmRc rc = CxacGetText(f, kind, &texts[n])) {
      CxacFreeTextList(&texts, &n);
      return rc;
    }
    ++n;
  }
  *texts_r = texts;
  *count_r = n;
  return 0;
}

// Rebuilds pairs by position, whatever the interleaving of the two tags. Senders a and b with the
// single recipient x give (a, x) and (b, any).
QmRc CxacReadPairFields(const GedNode* tree, uint16_t sender_tag, uint16_t recipient_tag, uint8_t kind,
                        SmtpPair** pairs_r, uint16_t* count_r) {
  *pairs_r = nullptr;
  *count_r = 0;
  // The number of senders alone sets the number of pairs; recipients beyond it are ignored.
  uint16_t count = 0;
  for (const GedNode* f = GedChild(tree); f; f = GedSib(f))
    if (GedTag(f) == sender_tag && count < 0xFFFE) ++count;
  auto* pairs = static_cast<SmtpPair*>(_QmmmAllocLocked((count + 1u) * sizeof(SmtpPair)));
  if (!pairs) return 0x8101;
  uint16_t senders = 0, recipients = 0;
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    if (GedTag(f) == sender_tag && senders < count) {
      rc = CxacGetText(f, kind, &pairs[senders++].sender);
    } else if (GedTag(f) == recipient_tag && recipients < count) {
      rc = CxacGetText(f, kind, &pairs[recipients++].recipient);
    }
  }
  // Fills the missing sides with "any". The test for null needs array slots that start out null.
  for (uint16_t i = 0; !rc && i < count; ++i) {
    if (!pairs[i].sender) rc = CxacMakeAnyName(kind, &pairs[i].sender);
    if (!rc && !pairs[i].recipient) rc = CxacMakeAnyName(kind, &pairs[i].recipient);
  }
  // Both sides of every pair are freed here, those not yet reached included, which again relies on
  // unfilled slots being null.
  if (rc) {
    CxacFreePairList(&pairs, &count);
    return rc;
  }
  *pairs_r = pairs;
  *count_r = count;
  return 0;
}

// A null source list copies to null and counts as success, so callers need not test for it.
QmRc CxacCopyTextList(uint8_t kind, void* const* texts, uint16_t count, void*** copy_r) {
  *copy_r = nullptr;
  if (!texts) return 0;
  auto* copy = static_cast<void**>(_QmmmAllocLocked((count + 1u) * sizeof(void*)));
  if (!copy) return 0x8101;
  for (uint16_t i = 0; i < count; ++i) {
    // Any copy failure is reported as 0x8101. Only the entries before i are complete, so only they
    // are freed: a failure at index 2 frees 0 and 1.
    if (CxacCopyText(kind, texts[i], &copy[i])) {
      uint16_t n = i;
      CxacFreeTextList(&copy, &n);
      return 0x8101;
    }
  }
  *copy_r = copy;
  return 0;
}

QmRc CxacCopyPairList(uint8_t kind, const SmtpPair* pairs, uint16_t count, SmtpPair** copy_r) {
  *copy_r = nullptr;
  if (!pairs) return 0;
  auto* copy = static_cast<SmtpPair*>(_QmmmAllocLocked((count + 1u) * sizeof(SmtpPair)));
  if (!copy) return 0x8101;
  for (uint16_t i = 0; i < count; ++i) {
    if (CxacCopyText(kind, pairs[i].sender, &copy[i].sender) ||
        CxacCopyText(kind, pairs[i].recipient, &copy[i].recipient)) {
      // The whole count is passed, not i, because pair i may hold a copied sender without a
      // recipient. Slots not yet filled must be null for this.
      uint16_t n = count;
      CxacFreePairList(&copy, &n);
      return 0x8101;
    }
  }
  *copy_r = copy;
  return 0;
}

// Frees the entries, then the array, and clears pointer and count so that a second call does
// nothing. A null array is accepted even with a count other than 0.
void CxacFreeTextList(void*** texts, uint16_t* count) {
  if (*texts) {
    for (uint16_t i = 0; i < *count; ++i) _QmmmFree((*texts)[i]);
    _QmmmFree(*texts);
  }
  *texts = nullptr;
  *count = 0;
}

void CxacFreePair(SmtpPair* pair) {
  cxac_free_text(&pair->sender);
  cxac_free_text(&pair->recipient);
}

void CxacFreePairList(SmtpPair** pairs, uint16_t* count) {
  if (*pairs) {
    for (uint16_t i = 0; i < *count; ++i) CxacFreePair(&(*pairs)[i]);
    _QmmmFree(*pairs);
  }
  *pairs = nullptr;
  *count = 0;
}

// ---- SMTP family ----

QmRc CxacSmtpSettingsValid(const SmtpSettings* s) {
  // Class name and protocol name together form the record's key, so neither may be empty.
  if (!s || CxacTextEmpty(s->kind, s->klass.name) || CxacTextEmpty(s->kind, s->protocol)) return CX_PARM_ERROR;
  return 0;
}

// Builds the field tree in the given pool, with p as the last field written. Each step runs only
// if rc is still 0, and *tree_r is set only when all have succeeded, so a partial tree is not
// handed out.
QmRc CxacSmtpSettingsBuild(GedPool* pool, const SmtpSettings* s, GedNode** tree_r) {
  if (!pool || !s || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_SETTINGS, &root)) return rc;
  GedNode* p = root;
  const uint8_t k = s->kind;
  QmRc rc = CxacPutText(pool, CXAC_F_CLASS, k, s->klass.name, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_PROTOCOL, k, s->protocol, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_S_WORD0, s->default_mode, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_S_WORD6, s->direction, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_S_WORD2, s->limit_kb, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_S_WORD1, s->limit_on, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_S_WORD3, s->rule_allowed, &p);
  if (!rc) rc = CxacAddTextFields(pool, CXAC_S_WORD4, k, s->allowed, s->allowed_count, &p);
  if (!rc) rc = CxacAddTextFields(pool, CXAC_S_WORD5, k, s->prohibited, s->prohibited_count, &p);
  if (!rc)
    rc = CxacAddPairFields(pool, CXAC_S_WORD7, CXAC_S_WORD8, k, s->allowed_pairs, s->allowed_pair_count, &p);
  if (!rc)
    rc =
        CxacAddPairFields(pool, CXAC_S_WORD9, CXAC_S_WORD10, k, s->prohibited_pairs, s->prohibited_pair_count, &p);
  // The two class marks are written only when set; their absence reads back as 0 in
  // CxacSmtpSettingsParse.
  if (!rc && s->is_default) rc = CxacPutNumber(pool, CXAC_F_DEFAULT, 1, &p);
  if (!rc && s->is_system) rc = CxacPutNumber(pool, CXAC_F_SYSTEM, 1, &p);
  if (!rc) *tree_r = root;
  return rc;
}

// Fills the view from a record tree, replacing the texts and lists it owns. Single values are
// taken in one pass over the fields; the lists follow in passes of their own because their tags
// repeat.
QmRc CxacSmtpSettingsParse(const GedNode* tree, SmtpSettings* s) {
  if (!tree || !s) return CX_PARM_ERROR;
  s->recno = GedGetDrn(tree);
  // Locate only: the record number is stored and everything else in the view stays as it was.
  if (s->mode == 1) return 0;
  // Starting values for fields the record may lack. The direction is not among them, so without
  // its field the view keeps the caller's value.
  s->default_mode = CXAC_NO_SETTING;
  s->limit_on = s->limit_kb = s->rule_allowed = 0;
  s->is_default = s->is_system = 0;
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    const uint32_t n = CxacNodeNumber(f);
    switch (GedTag(f)) {
      case CXAC_F_PROTOCOL:
        // Frees the text used for the lookup, or one from an earlier field, before the pointer is
        // overwritten.
        cxac_free_text(&s->protocol);
        rc = CxacGetText(f, s->kind, &s->protocol);
        break;
      case CXAC_F_CLASS:
        cxac_free_text(&s->klass.name);
        rc = CxacGetText(f, s->kind, &s->klass.name);
        break;
      case CXAC_F_DEFAULT:
        if (n) s->is_default = 1;
        break;
      case CXAC_F_SYSTEM:
        if (n) s->is_system = 1;
        break;
      case CXAC_S_WORD0:
        s->default_mode = static_cast<uint16_t>(n);
        break;
      case CXAC_S_WORD1:
        s->limit_on = n;
        break;
      case CXAC_S_WORD2:
        s->limit_kb = static_cast<uint16_t>(n);
        break;
      case CXAC_S_WORD3:
        s->rule_allowed = n;
        break;
      case CXAC_S_WORD6:
        s->direction = n;
        break;
      default:
        break;
    }
  }
  // The old lists go even when the loop failed, so an error does not leave lists of a previous
  // record in the view.
  CxacFreeTextList(&s->allowed, &s->allowed_count);
  CxacFreeTextList(&s->prohibited, &s->prohibited_count);
  CxacFreePairList(&s->allowed_pairs, &s->allowed_pair_count);
  CxacFreePairList(&s->prohibited_pairs, &s->prohibited_pair_count);
  if (!rc) rc = CxacReadTextFields(tree, CXAC_S_WORD4, s->kind, &s->allowed, &s->allowed_count);
  if (!rc) rc = CxacReadTextFields(tree, CXAC_S_WORD5, s->kind, &s->prohibited, &s->prohibited_count);
  if (!rc)
    rc = CxacReadPairFields(tree, CXAC_S_WORD7, CXAC_S_WORD8, s->kind, &s->allowed_pairs, &s->allowed_pair_count);
  if (!rc)
    rc = CxacReadPairFields(tree, CXAC_S_WORD9, CXAC_S_WORD10, s->kind, &s->prohibited_pairs,
                            &s->prohibited_pair_count);
  // The class carries its own kind and marks, which have to agree with those of the view.
  s->klass.kind = s->kind;
  s->klass.is_default = s->is_default;
  s->klass.is_system = s->is_system;
  return rc;
}

namespace {

const SettingsFamily<SmtpSettings> kSmtp = {CxacSmtpSettingsValid, CxacSmtpSettingsBuild, CxacSmtpSettingsParse,
                                            CxacSmtpSettingsReset};

}  // namespace

QmRc CxacSmtpSettingsAdd(TmbDb* db, SmtpSettings* s) { return cxac_family_write(db, s, kSmtp, 0); }
// The last argument is all that tells a modify (1) from an add (0).
QmRc CxacSmtpSettingsModify(TmbDb* db, SmtpSettings* s) { return cxac_family_write(db, s, kSmtp, 1); }
QmRc CxacSmtpSettingsDelete(TmbDb* db, SmtpSettings* s) { return cxac_family_delete(db, s, kSmtp); }
QmRc CxacSmtpSettingsRead(TmbDb* db, SmtpSettings* s) { return cxac_family_read(db, s, kSmtp); }

QmRc CxacSmtpSettingsKey(AccessCursor* cursor, const SmtpSettings* s) {
  if (!cursor || !s) return CX_PARM_ERROR;
  return cxac_settings_key(cursor, s->kind, s->klass.name, s->protocol);
}

QmRc CxacSmtpSettingsProtocolName(uint32_t direction, uint8_t kind, void** name_r) {
  return cxac_protocol_name(direction ? "SmtpIn" : "SmtpOut", kind, name_r);
}

// Resets the view and fills in a ready record for the default or the system class. The view's kind
// must be set beforehand, since the reset keeps it and both names are made in it.
QmRc CxacSmtpSettingsInit(SmtpSettings* s, uint32_t direction, int system) {
  if (!s) return CX_PARM_ERROR;
  CxacSmtpSettingsReset(s);
  s->direction = direction;
  s->rule_allowed = 1;
  s->default_mode = 0;
  // Exactly one of the two marks is set, whatever nonzero value system has.
  s->is_system = system ? 1 : 0;
  s->is_default = system ? 0 : 1;
  QmRc rc = cxac_settings_class(&s->klass, s->kind, system != 0);
  if (!rc) rc = CxacSmtpSettingsProtocolName(direction, s->kind, &s->protocol);
  // Frees a class name already made when the protocol name fails.
  if (rc) CxacSmtpSettingsReset(s);
  return rc;
}

// Frees all the view owns and returns it to "no setting". Kind, mode, direction and rule_allowed
// are kept, so the view can be used again at once.
void CxacSmtpSettingsReset(SmtpSettings* s) {
  if (!s) return;
  s->default_mode = CXAC_NO_SETTING;
  s->limit_on = 0;
  s->limit_kb = 0;
  s->is_default = s->is_system = 0;
  CxacFreeTextList(&s->allowed, &s->allowed_count);
  CxacFreeTextList(&s->prohibited, &s->prohibited_count);
  CxacFreePairList(&s->allowed_pairs, &s->allowed_pair_count);
  CxacFreePairList(&s->prohibited_pairs, &s->prohibited_pair_count);
  CxacFreeClass(&s->klass);
  cxac_free_text(&s->protocol);
  s->recno = 0;
}

// Makes a deep copy. The target's former contents are overwritten without being freed, so it must
// own nothing on entry.
QmRc CxacSmtpSettingsCopy(SmtpSettings* target, const SmtpSettings* source, int with_lists) {
  if (!target || !source) return CX_PARM_ERROR;
  *target = *source;
  // After the struct copy the pointers still name the source's memory. They are cleared before the
  // first step that can fail, or the reset at the end would free the source's texts.
  target->klass.name = nullptr;
  target->protocol = nullptr;
  target->allowed = target->prohibited = nullptr;
  target->allowed_pairs = target->prohibited_pairs = nullptr;
  // Counts must not outlive the lists they describe.
  if (!with_lists)
    target->allowed_count = target->prohibited_count = target->allowed_pair_count = target->prohibited_pair_count =
        0;
  QmRc rc = CxacCopyClass(&target->klass, &source->klass);
  if (!rc) rc = CxacCopyText(source->kind, source->protocol, &target->protocol);
  if (!rc && with_lists) {
    rc = CxacCopyTextList(source->kind, source->allowed, source->allowed_count, &target->allowed);
    if (!rc)
      rc = CxacCopyTextList(source->kind, source->prohibited, source->prohibited_count, &target->prohibited);
    if (!rc)
      rc = CxacCopyPairList(source->kind, source->allowed_pairs, source->allowed_pair_count,
                            &target->allowed_pairs);
    if (!rc)
      rc = CxacCopyPairList(source->kind, source->prohibited_pairs, source->prohibited_pair_count,
                            &target->prohibited_pairs);
  }
  if (rc) CxacSmtpSettingsReset(target);
  return rc;
}
