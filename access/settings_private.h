// Shared by the protocol-settings files only: the store operations that the
// four families run the same way.
#pragma once
#include "access/settings.h"

// Adds, rewrites or deletes a built tree in a transaction of its own unless
// one is open.
[[nodiscard]] QmRc cxac_settings_add(TmbDb* db, uint32_t* recno_io, const GedNode* tree);
[[nodiscard]] QmRc cxac_settings_modify(TmbDb* db, uint32_t recno, const GedNode* tree);
[[nodiscard]] QmRc cxac_settings_delete(TmbDb* db, uint32_t recno);
// The record of recno (0: the one keyed by class name and protocol name in the
// kind) into pool; 0xC002/0xC006 when there is none.
[[nodiscard]] QmRc cxac_settings_fetch(TmbDb* db, uint32_t recno, uint8_t kind, const void* class_name,
                                       const void* protocol, GedPool* pool, GedNode** tree_r);
// Index-70 key record {5001, 4096} set on the cursor.
[[nodiscard]] QmRc cxac_settings_key(AccessCursor* cursor, uint8_t kind, const void* class_name,
                                     const void* protocol);
// A protocol name text in the kind (2, 5 or 7), in a new block.
[[nodiscard]] QmRc cxac_protocol_name(const char* name, uint8_t kind, void** name_r);
// The class part of a settings view: the default or the system class.
[[nodiscard]] QmRc cxac_settings_class(AccessClass* klass, uint8_t kind, bool system);
void cxac_free_text(void** text);

// Each family's whole store round: valid, build, add/modify/delete/read.
template <typename V>
struct SettingsFamily {
  QmRc (*valid)(const V*);
  QmRc (*build)(GedPool*, const V*, GedNode**);
  QmRc (*parse)(const GedNode*, V*);
  void (*reset)(V*);
};

template <typename V>
QmRc cxac_family_write(TmbDb* db, V* s, const SettingsFamily<V>& f, int what) {
  if (QmRc rc = f.valid(s)) return rc;
  if (what == 1 && !s->recno) return 0;  // a modify needs a stored record
  GedPool* pool = nullptr;
  if (QmRc rc = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  QmRc rc = f.build(pool, s, &tree);
  if (!rc) rc = what == 0 ? cxac_settings_add(db, &s->recno, tree) : cxac_settings_modify(db, s->recno, tree);
  GedPoolFree(&pool);
  return rc;
}

template <typename V>
QmRc cxac_family_read(TmbDb* db, V* s, const SettingsFamily<V>& f) {
  if (!s) return QmRc{0x6124};
  if (!s->recno) {
    if (QmRc rc = f.valid(s)) return rc;
  }
  GedPool* pool = nullptr;
  if (QmRc rc = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  QmRc rc = cxac_settings_fetch(db, s->recno, s->kind, s->klass.name, s->protocol, pool, &tree);
  if (!rc && s->mode == 1) {
    s->recno = GedGetDrn(tree);
  } else if (!rc) {
    V read{};
    read.kind = s->kind;
    f.reset(&read);
    rc = f.parse(tree, &read);
    if (rc) {
      f.reset(&read);
    } else {
      read.mode = s->mode;
      f.reset(s);
      *s = read;
    }
  }
  GedPoolFree(&pool);
  return rc;
}

template <typename V>
QmRc cxac_family_delete(TmbDb* db, V* s, const SettingsFamily<V>& f) {
  if (!s) return QmRc{0x6124};
  if (!s->recno) {
    uint8_t mode = s->mode;
    s->mode = 1;
    QmRc rc = cxac_family_read(db, s, f);
    s->mode = mode;
    if (rc) return rc;
  }
  return cxac_settings_delete(db, s->recno);
}
