// Pop3, IMAP4 and LDAP settings records.
#include <cstring>

#include "access/settings.h"
#include "access/settings_private.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// The null test has to come first because kind is read from the record itself. Class name and
// protocol together form the record's key, so a record lacking either one is refused before
// cxac_family_write starts a pool or opens the store.
template <typename V>
QmRc families_valid(const V* s) {
  if (!s || CxacTextEmpty(s->kind, s->klass.name) || CxacTextEmpty(s->kind, s->protocol)) return CX_PARM_ERROR;
  return 0;
}

// The head every family's record starts with: 5001 and 4096.
template <typename V>
QmRc families_head(GedPool* pool, const V* s, GedNode** root_r, GedNode** prev_r) {
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_SETTINGS, root_r)) return rc;
  *prev_r = *root_r;
  // Class goes in ahead of protocol, the order in which the index-70 key record names them. prev_r
  // is handed from put to put and on to the caller, so the family's own fields carry on from here.
  if (QmRc rc = CxacPutText(pool, CXAC_F_CLASS, s->kind, s->klass.name, prev_r)) return rc;
  return CxacPutText(pool, CXAC_F_PROTOCOL, s->kind, s->protocol, prev_r);
}

// 4096, 5001, 5010 and 5013 of any family; true when the field was one of them.
template <typename V>
bool families_common(const GedNode* f, V* s, uint32_t* is_system, QmRc* rc) {
  // The old text is released before the new one is read, so with a repeated field the last one
  // wins and nothing leaks. A failed text read still returns true, with the error in *rc; the
  // callers' loops test rc and stop there.
  switch (GedTag(f)) {
    case CXAC_F_PROTOCOL:
      cxac_free_text(&s->protocol);
      *rc = CxacGetText(f, s->kind, &s->protocol);
      return true;
    case CXAC_F_CLASS:
      cxac_free_text(&s->klass.name);
      *rc = CxacGetText(f, s->kind, &s->klass.name);
      return true;
    case CXAC_F_DEFAULT:
      // A non-zero number raises the flag but zero does not lower it, so is_default has to be
      // cleared before the loop over the fields.
      if (CxacNodeNumber(f)) s->is_default = 1;
      return true;
    case CXAC_F_SYSTEM:
      // Pop3 and IMAP4 pass null for is_system: the field then counts as handled but has no
      // effect.
      if (is_system && CxacNodeNumber(f)) *is_system = 1;
      return true;
    default:
      return false;
  }
}

// The callers clear the target's text pointers first, since after their struct assignment these
// still point at the source's blocks. If the protocol fails after the class was copied, the class
// stays in target for the caller's Reset to free.
template <typename V>
QmRc families_copy_head(V* target, const V* source) {
  QmRc rc = CxacCopyClass(&target->klass, &source->klass);
  if (!rc) rc = CxacCopyText(source->kind, source->protocol, &target->protocol);
  return rc;
}

// Keeps the low 16 bits: 30 stays 30, while 65537 would read as 1.
uint16_t word(const GedNode* f) { return static_cast<uint16_t>(CxacNodeNumber(f)); }

}  // namespace

// ---- Pop3 ----

QmRc CxacPop3SettingsValid(const Pop3Settings* s) { return families_valid(s); }

// *tree_r stays null until the last put has succeeded, so a caller cannot pick up half a record.
// After the first error the !rc tests skip the remaining puts. The tree belongs to pool and is
// gone once cxac_family_write frees it.
QmRc CxacPop3SettingsBuild(GedPool* pool, const Pop3Settings* s, GedNode** tree_r) {
  if (!pool || !s || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode *root = nullptr, *p = nullptr;
  QmRc rc = families_head(pool, s, &root, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD0, s->access, &p);
  // Switches are stored as 1 or 0 whatever non-zero value the struct holds: limit_on = 5 is
  // written as 1. access goes out unchanged, because it may hold CXAC_NO_SETTING.
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD1, s->limit_on ? 1 : 0, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD2, s->limit, &p);
  // Written only when set; a record without the field reads back as 0, since Parse starts from
  // is_default = 0.
  if (!rc && s->is_default) rc = CxacPutNumber(pool, CXAC_F_DEFAULT, 1, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD3, s->remove ? 1 : 0, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD4, s->purge ? 1 : 0, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD5, s->mime ? 1 : 0, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD6, s->quick_sizes ? 1 : 0, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD7, s->number, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD8, s->days, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD9, s->max_messages, &p);
  if (!rc) *tree_r = root;
  return rc;
}

// Leaves texts, recno, kind and mode alone, so Parse, Reset and Init can each lay it under their
// own values. is_default ends at 0 here, and Init raises it afterwards.
void CxacPop3SettingsDefaults(Pop3Settings* s) {
  s->access = 0;
  s->limit_on = 0;
  s->limit = 0;
  s->remove = 0;
  s->purge = 0;
  s->mime = 1;
  s->quick_sizes = 0;
  s->number = 1;
  s->days = 30;
  s->max_messages = 100;
  s->is_default = 0;
}

QmRc CxacPop3SettingsParse(const GedNode* tree, Pop3Settings* s) {
  if (!tree || !s) return CX_PARM_ERROR;
  s->recno = GedGetDrn(tree);
  // Mode 1 wants the record number alone, the same rule as in cxac_family_read, so texts and words
  // stay as the caller had them.
  if (s->mode == 1) return 0;
  // The presets stand in for fields the record lacks: without word 8, days reads as 30. access is
  // the exception, as the next line replaces its preset, so a missing word 0 reads as
  // CXAC_NO_SETTING.
  CxacPop3SettingsDefaults(s);
  s->access = CXAC_NO_SETTING;
  QmRc rc = 0;
  // The order of the fields does not matter. A failed text read ends the loop and leaves the texts
  // read so far in s; cxac_family_read then resets its view to free them.
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    if (families_common(f, s, nullptr, &rc)) continue;
    switch (GedTag(f)) {
      case CXAC_S_WORD0:
        s->access = word(f);
        break;
      case CXAC_S_WORD1:
        s->limit_on = word(f);
        break;
      case CXAC_S_WORD2:
        s->limit = word(f);
        break;
      case CXAC_S_WORD3:
        s->remove = word(f);
        break;
      case CXAC_S_WORD4:
        s->purge = word(f);
        break;
      case CXAC_S_WORD5:
        s->mime = word(f);
        break;
      case CXAC_S_WORD6:
        s->quick_sizes = word(f);
        break;
      case CXAC_S_WORD7:
        s->number = word(f);
        break;
      case CXAC_S_WORD8:
        s->days = word(f);
        break;
      case CXAC_S_WORD9:
        s->max_messages = word(f);
        break;
      default:
        break;
    }
  }
  // klass carries its own kind and default mark, so they are brought into line once the loop has
  // settled is_default.
  s->klass.kind = s->kind;
  s->klass.is_default = s->is_default;
  return rc;
}

// Frees the texts s owns, so s must have been zeroed or filled before; cxac_family_read starts
// from V read{} for that reason. kind and mode survive.
void CxacPop3SettingsReset(Pop3Settings* s) {
  if (!s) return;
  CxacFreeClass(&s->klass);
  cxac_free_text(&s->protocol);
  CxacPop3SettingsDefaults(s);
  s->recno = 0;
  // Has to follow the Defaults call, which puts access to 0: an emptied record says "no setting"
  // instead.
  s->access = CXAC_NO_SETTING;
}

// The name comes in a new block owned by the caller. Init puts it in s->protocol, where Reset
// frees it.
QmRc CxacPop3SettingsProtocolName(uint8_t kind, void** name_r) { return cxac_protocol_name("Pop3", kind, name_r); }

QmRc CxacPop3SettingsInit(Pop3Settings* s) {
  if (!s) return CX_PARM_ERROR;
  // Reset drops the old texts but leaves access at CXAC_NO_SETTING, so Defaults runs once more to
  // give the working values: access 0, mime 1, days 30. kind must be set by the caller beforehand,
  // as both names are made in it.
  CxacPop3SettingsReset(s);
  CxacPop3SettingsDefaults(s);
  s->is_default = 1;
  QmRc rc = cxac_settings_class(&s->klass, s->kind, false);
  if (!rc) rc = CxacPop3SettingsProtocolName(s->kind, &s->protocol);
  // If the protocol name fails, the class made just before is freed again and no half-made record
  // is left.
  if (rc) CxacPop3SettingsReset(s);
  return rc;
}

QmRc CxacPop3SettingsCopy(Pop3Settings* target, const Pop3Settings* source) {
  if (!target || !source) return CX_PARM_ERROR;
  *target = *source;
  // The assignment made both structs point at the source's blocks. Without these nulls a failed
  // copy would let Reset free texts that source still owns. What target owned before is
  // overwritten, not freed, so pass an empty one.
  target->klass.name = nullptr;
  target->protocol = nullptr;
  QmRc rc = families_copy_head(target, source);
  if (rc) CxacPop3SettingsReset(target);
  return rc;
}

// The key is built from the two names, read in s->kind; recno plays no part in it.
QmRc CxacPop3SettingsKey(AccessCursor* cursor, const Pop3Settings* s) {
  if (!cursor || !s) return CX_PARM_ERROR;
  return cxac_settings_key(cursor, s->kind, s->klass.name, s->protocol);
}

namespace {
// The functions the shared templates call for Pop3, in the member order of SettingsFamily: valid,
// build, parse, reset.
const SettingsFamily<Pop3Settings> kPop3 = {CxacPop3SettingsValid, CxacPop3SettingsBuild, CxacPop3SettingsParse,
                                            CxacPop3SettingsReset};
}  // namespace

// 0 selects the add; s->recno goes in by address so that the store can fill in the new record's
// number.
QmRc CxacPop3SettingsAdd(TmbDb* db, Pop3Settings* s) { return cxac_family_write(db, s, kPop3, 0); }
// 1 selects the rewrite of record s->recno. With recno 0 the call returns 0 and stores nothing, so
// the record has to be read or added first.
QmRc CxacPop3SettingsModify(TmbDb* db, Pop3Settings* s) { return cxac_family_write(db, s, kPop3, 1); }
// With recno 0 the record is first looked up by its names in mode 1, which fills in recno and
// leaves the other settings; the caller's mode is put back even when the lookup fails.
QmRc CxacPop3SettingsDelete(TmbDb* db, Pop3Settings* s) { return cxac_family_delete(db, s, kPop3); }
// A non-zero recno skips the check of the names. Outside mode 1 the record is parsed into a
// separate view that replaces s on success, so after a failed read s is unchanged.
QmRc CxacPop3SettingsRead(TmbDb* db, Pop3Settings* s) { return cxac_family_read(db, s, kPop3); }

// ---- IMAP4 ----

QmRc CxacImap4SettingsValid(const Imap4Settings* s) { return families_valid(s); }

// Same course as the Pop3 build with access as the one word: class, protocol, word 0 and, if set,
// the default mark.
QmRc CxacImap4SettingsBuild(GedPool* pool, const Imap4Settings* s, GedNode** tree_r) {
  if (!pool || !s || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode *root = nullptr, *p = nullptr;
  QmRc rc = families_head(pool, s, &root, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD0, s->access, &p);
  if (!rc && s->is_default) rc = CxacPutNumber(pool, CXAC_F_DEFAULT, 1, &p);
  if (!rc) *tree_r = root;
  return rc;
}

QmRc CxacImap4SettingsParse(const GedNode* tree, Imap4Settings* s) {
  if (!tree || !s) return CX_PARM_ERROR;
  s->recno = GedGetDrn(tree);
  if (s->mode == 1) return 0;
  // IMAP4 has no Defaults step, so both fields are preset by hand. Otherwise a value from an
  // earlier read would survive where the record lacks the field.
  s->access = CXAC_NO_SETTING;
  s->is_default = 0;
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    if (families_common(f, s, nullptr, &rc)) continue;
    if (GedTag(f) == CXAC_S_WORD0) s->access = word(f);
  }
  s->klass.kind = s->kind;
  s->klass.is_default = s->is_default;
  return rc;
}

// kind and mode are left alone; cxac_family_read sets kind on its view before this call and
// carries mode over after the parse.
void CxacImap4SettingsReset(Imap4Settings* s) {
  if (!s) return;
  s->access = CXAC_NO_SETTING;
  s->is_default = 0;
  CxacFreeClass(&s->klass);
  cxac_free_text(&s->protocol);
  s->recno = 0;
}

QmRc CxacImap4SettingsProtocolName(uint8_t kind, void** name_r) {
  return cxac_protocol_name("IMAP4", kind, name_r);
}

QmRc CxacImap4SettingsInit(Imap4Settings* s) {
  if (!s) return CX_PARM_ERROR;
  CxacImap4SettingsReset(s);
  // Comes after Reset, which put access to CXAC_NO_SETTING and cleared the default mark.
  s->access = 0;
  s->is_default = 1;
  QmRc rc = cxac_settings_class(&s->klass, s->kind, false);
  if (!rc) rc = CxacImap4SettingsProtocolName(s->kind, &s->protocol);
  if (rc) CxacImap4SettingsReset(s);
  return rc;
}

QmRc CxacImap4SettingsCopy(Imap4Settings* target, const Imap4Settings* source) {
  if (!target || !source) return CX_PARM_ERROR;
  *target = *source;
  target->klass.name = nullptr;
  target->protocol = nullptr;
  // recno and mode came over with the assignment, so a copy of a stored record still names that
  // record: a Modify on the copy rewrites it.
  QmRc rc = families_copy_head(target, source);
  if (rc) CxacImap4SettingsReset(target);
  return rc;
}

QmRc CxacImap4SettingsKey(AccessCursor* cursor, const Imap4Settings* s) {
  if (!cursor || !s) return CX_PARM_ERROR;
  return cxac_settings_key(cursor, s->kind, s->klass.name, s->protocol);
}

namespace {
const SettingsFamily<Imap4Settings> kImap4 = {CxacImap4SettingsValid, CxacImap4SettingsBuild,
                                              CxacImap4SettingsParse, CxacImap4SettingsReset};
}  // namespace

QmRc CxacImap4SettingsAdd(TmbDb* db, Imap4Settings* s) { return cxac_family_write(db, s, kImap4, 0); }
QmRc CxacImap4SettingsModify(TmbDb* db, Imap4Settings* s) { return cxac_family_write(db, s, kImap4, 1); }
QmRc CxacImap4SettingsDelete(TmbDb* db, Imap4Settings* s) { return cxac_family_delete(db, s, kImap4); }
QmRc CxacImap4SettingsRead(TmbDb* db, Imap4Settings* s) { return cxac_family_read(db, s, kImap4); }

// ---- LDAP ----

namespace {

// Fills the first three slots and zeroes the rest. The entries must sit together at the front,
// because Build stops at the first id of 0.
void ldap_table(LdapSettings* s, uint16_t value) {
  memset(s->attrs, 0, sizeof s->attrs);
  s->attrs[0] = {CXAC_ATTR_GIVEN_NAME, value};
  s->attrs[1] = {CXAC_ATTR_SURNAME, value};
  s->attrs[2] = {CXAC_ATTR_PHONE, value};
}

// Reset leaves these three at 0, so both ways of starting a record call this after it.
void ldap_limits(LdapSettings* s) {
  s->size_limit = 100;
  s->time_limit = 120;
  s->connection = 5;
}

// Exactly one of is_default and is_system ends up set. The system record has its five switches and
// three attributes at 1, the default one at 0. Reset must run first, since it would wipe these
// values.
QmRc ldap_init(LdapSettings* s, bool system) {
  if (!s) return CX_PARM_ERROR;
  CxacLdapSettingsReset(s);
  for (uint16_t& w : s->switches) w = system ? 1 : 0;
  ldap_limits(s);
  s->is_default = system ? 0 : 1;
  s->is_system = system ? 1 : 0;
  ldap_table(s, system ? 1 : 0);
  QmRc rc = cxac_settings_class(&s->klass, s->kind, system);
  if (!rc) rc = CxacLdapSettingsProtocolName(s->kind, &s->protocol);
  if (rc) CxacLdapSettingsReset(s);
  return rc;
}

}  // namespace

QmRc CxacLdapSettingsValid(const LdapSettings* s) { return families_valid(s); }

QmRc CxacLdapSettingsBuild(GedPool* pool, const LdapSettings* s, GedNode** tree_r) {
  if (!pool || !s || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode *root = nullptr, *p = nullptr;
  QmRc rc = families_head(pool, s, &root, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_DOMAIN, s->kind, s->login_domain, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_POSTOFFICE, s->kind, s->login_post_office, &p);
  // Relies on the five switch tags being consecutive: switch 3 goes out as CXAC_S_WORD0 + 3, and
  // Parse turns the tag back into index 3 by subtracting.
  for (int i = 0; !rc && i < 5; ++i)
    rc = CxacPutWord(pool, static_cast<uint16_t>(CXAC_S_WORD0 + i), s->switches[i], &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD5, s->size_limit, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD6, s->time_limit, &p);
  if (!rc) rc = CxacPutWord(pool, CXAC_S_WORD7, s->connection, &p);
  if (!rc && s->is_default) rc = CxacPutNumber(pool, CXAC_F_DEFAULT, 1, &p);
  if (!rc && s->is_system) rc = CxacPutNumber(pool, CXAC_F_SYSTEM, 1, &p);
  // The attribute's id serves as the field tag. After a Reset the first id is 0 and no attribute
  // is written.
  for (size_t i = 0; !rc && i < CXAC_LDAP_ATTRS && s->attrs[i].id; ++i)
    rc = CxacPutWord(pool, s->attrs[i].id, s->attrs[i].word, &p);
  if (!rc) *tree_r = root;
  return rc;
}

QmRc CxacLdapSettingsParse(const GedNode* tree, LdapSettings* s) {
  if (!tree || !s) return CX_PARM_ERROR;
  s->recno = GedGetDrn(tree);
  if (s->mode == 1) return 0;
  // Cleared because families_common can only raise them. Switches 2 to 4 and the three limits are
  // not preset: where the record lacks them they keep what the view held, which is Reset's values
  // under cxac_family_read.
  s->is_default = s->is_system = 0;
  // A record without switch word 1 reads as "no setting", as word 2 does.
  s->switches[0] = CXAC_NO_SETTING;
  s->switches[1] = CXAC_NO_SETTING;
  // Must come before the loop, since an attribute field is stored only in a slot that already has
  // its id. A slot whose field is missing keeps CXAC_NO_SETTING.
  ldap_table(s, CXAC_NO_SETTING);
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    if (families_common(f, s, &s->is_system, &rc)) continue;
    const uint16_t tag = GedTag(f);
    if (tag == CXAC_F_DOMAIN) {
      cxac_free_text(&s->login_domain);
      rc = CxacGetText(f, s->kind, &s->login_domain);
    } else if (tag == CXAC_F_POSTOFFICE) {
      cxac_free_text(&s->login_post_office);
      rc = CxacGetText(f, s->kind, &s->login_post_office);
    } else if (tag >= CXAC_S_WORD0 && tag <= CXAC_S_WORD0 + 4) {
      s->switches[tag - CXAC_S_WORD0] = word(f);
    } else if (tag == CXAC_S_WORD5) {
      s->size_limit = word(f);
    } else if (tag == CXAC_S_WORD6) {
      s->time_limit = word(f);
    } else if (tag == CXAC_S_WORD7) {
      s->connection = word(f);
    } else if (tag > 50000) {
      // Stored as 1 or 0, so a field value of 7 reads as 1. A tag without a slot in the table
      // matches nothing and is dropped.
      for (LdapAttr& a : s->attrs)
        if (a.id == tag) a.word = CxacNodeNumber(f) ? 1 : 0;
    }
  }
  s->klass.kind = s->kind;
  s->klass.is_default = s->is_default;
  s->klass.is_system = s->is_system;
  return rc;
}

// Unlike the Pop3 one it leaves no working defaults: limits are 0 and the attribute table is
// empty, so Build would write no attributes until one of the Init calls fills the table.
void CxacLdapSettingsReset(LdapSettings* s) {
  if (!s) return;
  for (uint16_t& w : s->switches) w = CXAC_NO_SETTING;
  s->size_limit = s->time_limit = s->connection = 0;
  s->is_default = s->is_system = 0;
  memset(s->attrs, 0, sizeof s->attrs);
  CxacFreeClass(&s->klass);
  cxac_free_text(&s->protocol);
  cxac_free_text(&s->login_domain);
  cxac_free_text(&s->login_post_office);
  s->recno = 0;
}

QmRc CxacLdapSettingsInit(LdapSettings* s) { return ldap_init(s, false); }
QmRc CxacLdapSettingsInitSystem(LdapSettings* s) { return ldap_init(s, true); }

// Makes neither class nor protocol name and sets neither mark, so the caller has to supply both
// names before the record can be added.
void CxacLdapSettingsInitUnset(LdapSettings* s) {
  if (!s) return;
  CxacLdapSettingsReset(s);
  for (int i = 0; i < 4; ++i) s->switches[i] = CXAC_NO_SETTING;
  s->switches[4] = 0;
  ldap_limits(s);
  ldap_table(s, 0);
}

QmRc CxacLdapSettingsProtocolName(uint8_t kind, void** name_r) { return cxac_protocol_name("LDAP", kind, name_r); }

QmRc CxacLdapSettingsCopy(LdapSettings* target, const LdapSettings* source) {
  if (!target || !source) return CX_PARM_ERROR;
  *target = *source;
  target->klass.name = nullptr;
  // All four text pointers have to be cleared before the first copy can fail, because Reset frees
  // each of them.
  target->protocol = target->login_domain = target->login_post_office = nullptr;
  QmRc rc = families_copy_head(target, source);
  if (!rc) rc = CxacCopyText(source->kind, source->login_domain, &target->login_domain);
  if (!rc) rc = CxacCopyText(source->kind, source->login_post_office, &target->login_post_office);
  if (rc) CxacLdapSettingsReset(target);
  return rc;
}

QmRc CxacLdapSettingsKey(AccessCursor* cursor, const LdapSettings* s) {
  if (!cursor || !s) return CX_PARM_ERROR;
  return cxac_settings_key(cursor, s->kind, s->klass.name, s->protocol);
}

namespace {
const SettingsFamily<LdapSettings> kLdap = {CxacLdapSettingsValid, CxacLdapSettingsBuild, CxacLdapSettingsParse,
                                            CxacLdapSettingsReset};
}  // namespace

// The rules are those of the Pop3 calls: modify needs a recno, delete and read can find the record
// by its names.
QmRc CxacLdapSettingsAdd(TmbDb* db, LdapSettings* s) { return cxac_family_write(db, s, kLdap, 0); }
QmRc CxacLdapSettingsModify(TmbDb* db, LdapSettings* s) { return cxac_family_write(db, s, kLdap, 1); }
QmRc CxacLdapSettingsDelete(TmbDb* db, LdapSettings* s) { return cxac_family_delete(db, s, kLdap); }
QmRc CxacLdapSettingsRead(TmbDb* db, LdapSettings* s) { return cxac_family_read(db, s, kLdap); }
