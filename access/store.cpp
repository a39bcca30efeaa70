// The store file, cursors, transactions and the version record.
#include "access/store.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// The statistics block the check and rebuild get when the caller gives none.
constexpr size_t STORE_STATS_BYTES = 465;

// Only the low byte of the collation is stored, at index 11 (CXAC_COLLATION_OFFSET): 0x0123 is
// kept as 0x23.
void store_params(uint16_t collation, unsigned char out[CXAC_PARAMS_BYTES]) {
  // Little-endian words: block size 2048; 0, 22, 5, 0; 8; 16; 0; the
  // collation byte; 201; 0.
  const unsigned char block[CXAC_PARAMS_BYTES] = {
      0x00, 0x08, 0, 22, 5, 0, 0x08, 0x00, 0x10, 0x00, 0, static_cast<unsigned char>(collation & 0xFF),
      0xC9, 0x00, 0};
  memcpy(out, block, CXAC_PARAMS_BYTES);
}

// Holder of a tree pool: released on every path.
struct PoolHolder {
  GedPool* pool = nullptr;
  ~PoolHolder() { GedPoolFree(&pool); }
};

}  // namespace

// path must not be null, and a path over 255 characters is cut to fit out. For example,
// "/data/CXAC.db" with ".DC" gives "/data/CXAC.DC".
void CxacDerivedPath(const char* path, const char* ext, char* out) {
  snprintf(out, 256, "%s", path);
  char* dot = strrchr(out, '.');
  // A slash after the last dot means the dot belongs to a directory name, as in "/a.b/store", so
  // there is no extension to replace.
  if (!dot || strchr(dot, '/') || strcasecmp(dot + 1, "DB") != 0) return;
  // Writes over the text from the dot on, limited to what is left of the buffer: a dot at offset
  // 10 leaves 246 bytes.
  snprintf(dot, 256 - static_cast<size_t>(dot - out), "%s", ext);
}

QmRc CxacFileCreate(const char* path, TmbSession* session, uint32_t value, uint16_t collation, TmbDb** db_r) {
  if (!path || !db_r) return CX_PARM_ERROR;
  *db_r = nullptr;
  char dictionary[256];
  CxacDerivedPath(path, ".DC", dictionary);
  // The "dictionary" would be the store itself, which the create deletes.
  if (strcmp(dictionary, path) == 0) return CX_PARM_ERROR;
  // QmioExist answers 0 when the file is there. This test has to come before the delete below, or
  // a missing dictionary would cost the old store.
  if (QmioExist(dictionary) != 0) return CXAC_NO_DICTIONARY;
  if (QmioExist(path) == 0) {
    if (QmRc rc = QmioDelete(path)) return rc;
  }
  unsigned char params[CXAC_PARAMS_BYTES];
  store_params(collation, params);
  QmRc rc = TmbDbCreate(session, path, 0, value, dictionary, 0, params, db_r);
  // The store will hold the gateway's network login.
  if (rc == 0) (void)chmod(path, 0600);  // a failure leaves the umask's mode; nothing to undo
  return rc;
}

QmRc CxacFileCheck(const char* path, void* stats, TmbProgress progress, void* context) {
  PoolHolder pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  unsigned char local[STORE_STATS_BYTES] = {};
  // The check gets the address of the holder's own pointer, so the pool it leaves there is the one
  // the destructor frees.
  return TmbDbCheck(path, 0, 0, &pool.pool, stats ? stats : local, progress, context);
}

QmRc CxacFileRebuild(const char* path, TmbSession* session, uint32_t value, uint16_t collation, void* stats,
                     void* second, TmbProgress progress, void* context) {
  if (!path) return CX_PARM_ERROR;
  char dictionary[256], fresh[256], saved[256];
  CxacDerivedPath(path, ".DC", dictionary);
  CxacDerivedPath(path, ".TMP", fresh);
  CxacDerivedPath(path, ".SAV", saved);
  // The three derived names change or stay together, depending only on the extension of path, so
  // this one comparison covers them all.
  if (strcmp(saved, path) == 0) return CX_PARM_ERROR;
  unsigned char params[CXAC_PARAMS_BYTES];
  store_params(collation, params);
  unsigned char local1[STORE_STATS_BYTES] = {};
  unsigned char local2[STORE_STATS_BYTES] = {};
  QmRc rc = TmbDbRebuild(path, 0, 0, 1, value, session, fresh, dictionary, params, saved, stats ? stats : local1,
                         second ? second : local2, progress, context);
  // Tells whether the file at path is good, which is not the same as rc: after a failed rebuild
  // whose saved copy was put back, sound is true while the caller still gets the rebuild's error.
  bool sound = rc == 0;
  // If this copy fails too, sound stays false and the saved file is kept.
  if (rc != 0 && QmioExist(saved) == 0) sound = QmioCopy(saved, 1, path, 0x40E) == 0;
  // The saved copy is the only good copy until the store is sound again.
  if (sound && QmioExist(saved) == 0) (void)QmioDelete(saved);  // a leftover copy harms nothing
  if (QmioExist(fresh) == 0) (void)QmioDelete(fresh);           // scratch only
  return rc;
}

QmRc CxacCursorOpen(TmbDb* db, uint16_t index, uint16_t tag, const uint16_t* fields, AccessCursor* cursor) {
  if (!cursor) return CX_PARM_ERROR;
  *cursor = AccessCursor{};
  if (QmRc rc = GedPoolInit(&cursor->pool, CXAC_POOL_BLOCK)) return rc;
  QmRc rc = TmbCursorInit(db, 0, CXAC_CONTAINER, &cursor->cursor);
  if (!rc && index) rc = TmbCursorSetIndex(cursor->cursor, index, 0);
  if (!rc && fields) {
    GedNode* chain = nullptr;
    rc = CxacTagChain(cursor->pool, fields, &chain);
    if (!rc) rc = TmbCursorConfig(cursor->cursor, TMB_CUR_FIELDS, chain, 1);
  }
  if (!rc && tag) rc = TmbCursorConfig(cursor->cursor, TMB_CUR_TAG, static_cast<uint32_t>(tag), 0);
  // Undoes a half-built cursor, so a caller has to free it only after a successful open.
  if (rc) (void)CxacCursorFree(cursor);
  return rc;
}

// The pool is reset before each read, so a tree from an earlier call is gone even when this call
// only reports the end. Callers must copy what they need before the next step.
QmRc CxacCursorNext(AccessCursor* cursor, GedNode** tree_r) {
  if (!cursor || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  // CxacCursorFree clears the struct, so stepping a freed cursor ends here.
  if (!cursor->cursor) return 0x8101;
  GedPoolReset(cursor->pool);
  return TmbCursorNext(cursor->cursor, cursor->pool, tree_r);
}

QmRc CxacCursorFree(AccessCursor* cursor) {
  if (!cursor) return 0;
  // The cursor is null when CxacCursorOpen failed at TmbCursorInit and calls this to clean up.
  if (cursor->cursor) TmbCursorFree(cursor->cursor);
  GedPoolFree(&cursor->pool);
  *cursor = AccessCursor{};
  return 0;
}

// Lets writers nest: the outermost call begins the transaction and gets owned 1, and inner ones
// get 0. The type of a transaction already open is not compared with the type asked for.
QmRc CxacTransBegin(TmbDb* db, uint32_t type, int* owned_r) {
  if (!owned_r) return CX_PARM_ERROR;
  *owned_r = 0;
  uint32_t open = 0;
  if (QmRc rc = TmbStoreGetTransType(db, 0, &open)) return rc;
  if (open) return 0;  // a caller further up holds one
  TmbTrans* trans = nullptr;
  QmRc rc = TmbStoreTransBegin(db, 0, type, 10, &trans);
  if (rc == 0) *owned_r = 1;
  return rc;
}

QmRc CxacTransEnd(TmbDb* db, int abort, int owned) {
  // An inner writer's abort has no effect here, so its error code must be passed up for the owner
  // to abort the whole transaction.
  if (!owned) return 0;
  uint32_t open = 0;
  if (QmRc rc = TmbStoreGetTransType(db, 0, &open)) return rc;
  if (!open) return 0;
  return abort ? TmbStoreTransAbort(db, 0) : TmbStoreTransCommit(db, 0);
}

QmRc CxacGetVersion(TmbDb* db, uint16_t* version_r, uint32_t* recno_r) {
  if (version_r) *version_r = 0;
  if (recno_r) *recno_r = 0;
  AccessCursor cursor;
  if (QmRc rc = CxacCursorOpen(db, CXAC_IX_VERSION, CXAC_REC_VERSION, nullptr, &cursor)) return rc;
  GedNode* tree = nullptr;
  QmRc rc = CxacCursorNext(&cursor, &tree);
  if (rc == 0) {
    // Both values are taken before the cursor is freed, since the tree lives in the cursor's pool.
    if (recno_r) *recno_r = GedGetDrn(tree);
    if (version_r) *version_r = CxacNodeNumber(GedFindChild(tree, CXAC_F_VERSION)) & 0xFFFF;
  }
  (void)CxacCursorFree(&cursor);
  return rc;
}

// The record tree is built before the transaction begins, so a failure while building leaves
// nothing to abort.
QmRc CxacPutVersion(TmbDb* db, uint16_t version) {
  PoolHolder pool;
  if (QmRc rc = GedPoolInit(&pool.pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool.pool, CXAC_REC_VERSION, &root)) return rc;
  GedNode* prev = root;
  if (QmRc rc = CxacPutNumber(pool.pool, CXAC_F_VERSION, version, &prev)) return rc;
  int owned = 0;
  if (QmRc rc = CxacTransBegin(db, 1, &owned)) return rc;
  uint32_t recno = 0;
  // Looking up inside the transaction keeps the lookup and the write together. An end answer leads
  // to an add, 0 to a modify of the record found, and any other code skips both and aborts.
  QmRc rc = CxacGetVersion(db, nullptr, &recno);
  if (cxac_is_end(rc)) {
    recno = 0;
    rc = TmbRecordAdd(db, 0, CXAC_CONTAINER, &recno, root, 0);
  } else if (rc == 0) {
    rc = TmbRecordModify(db, 0, CXAC_CONTAINER, recno, root, 0);
  }
  QmRc end = CxacTransEnd(db, rc != 0, owned);
  // The write's own error comes before that of the abort it caused.
  return rc ? rc : end;
}

// Reads the directory with a key record holding the domain name and a wanted record naming field
// 50166. A read that succeeds but finds no entry answers 0 with the selector left at 0.
QmRc CxacGetDomainCollation(QmdsAB ab, const uint16_t* domain, uint16_t* selector_r) {
  if (!selector_r) return CX_PARM_ERROR;
  *selector_r = 0;
  if (!domain) return CX_PARM_ERROR;
  QmfField* key = nullptr;
  QmfField* wanted = nullptr;
  const uint16_t key_tags[] = {QMDS_F_DOMAIN, 0};
  const uint16_t wanted_tags[] = {50166, 0};
  QmRc rc = CxacWantedFields(key_tags, &key);
  if (!rc) rc = CxacWantedFields(wanted_tags, &wanted);
  void* name = nullptr;
  if (!rc) rc = CxacCopyText(CXAC_KIND_HOST16, domain, &name);
  if (!rc) {
    // CxacWantedFields sets up its fields as numbers, so the key field has to be switched to a
    // block before it can carry the name.
    key[0].vkind = QMF_BLOCK;
    key[0].value.p = name;
    // The length is in bytes without the terminator: a three-unit name gives 6.
    key[0].length = static_cast<uint16_t>(CxacTextBytes(CXAC_KIND_HOST16, name));
  }
  QmfRecordList* list = nullptr;
  uint32_t count = 0;
  if (!rc) rc = QmdsEntryReadNoIterPrim(ab, 1024, 201, 232, key, wanted, &list, &count);
  if (!rc && list && count && list[0].rec) {
    const QmfField* f = QmfLocateField(50166, list[0].rec);
    // A field that is not numeric is ignored, which also leaves the selector at 0.
    if (f && f->vkind == QMF_NUM) *selector_r = static_cast<uint16_t>(f->value.u & 0xFFFF);
  }
  // Reached after every failure above as well, which is why the three pointers start as null.
  QmfFreeRecord(list, 1024);
  QmfFreeField(wanted, 0x400);
  QmfFreeField(key, 0x400);
  return rc;
}

QmRc CxacWantedFields(const uint16_t* tags, QmfField** record_r) {
  if (!record_r) return CX_PARM_ERROR;
  *record_r = nullptr;
  if (!tags) return 0;
  size_t count = 0;
  while (tags[count]) ++count;
  // The closing 0 is not counted: {50166, 0} allocates one field.
  QmfField* record = QmfAllocFields(count);
  if (!record) return 0x8101;
  for (size_t i = 0; i < count; ++i) {
    record[i].id = tags[i];
    record[i].type = QMDS_T_KEY;
    record[i].vkind = QMF_NUM;
  }
  *record_r = record;
  return 0;
}
