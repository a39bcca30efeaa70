// Post-office link records with their directory values, and the gateway
// login record.
#include "access/polink.h"

#include <cstring>

#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Ended by 0. Link reads ask the store for these fields, by record number as well as through the
// index.
const uint16_t LINK_FIELDS[] = {CXAC_F_DOMAIN,
                                CXAC_F_POSTOFFICE,
                                CXAC_F_LINK_MODE,
                                CXAC_F_NET_PATH,
                                CXAC_F_AGENT_ADDRESS,
                                CXAC_F_AGENT_PORT,
                                0};
constexpr uint16_t DIR_DOMAIN_TYPE = 50161;
constexpr uint16_t DIR_PO_TYPE = 50168;
constexpr uint16_t DIR_LINK_MODE = 63018;
constexpr uint16_t DIR_NET_PATH = 59003;

void polink_free(void** text) {
  _QmmmFree(*text);
  *text = nullptr;
}

void polink_free_native(char** text) {
  _QmmmFree(*text);
  *text = nullptr;
}

// Clears a secret before its block goes back.
void polink_wipe(uint8_t kind, void** text) {
  if (*text) {
    size_t bytes = CxacTextBytes(kind, *text);
    // Writing through volatile keeps the compiler from dropping stores to a block that is about to
    // be freed.
    volatile unsigned char* p = static_cast<unsigned char*>(*text);
    for (size_t i = 0; i < bytes; ++i) p[i] = 0;
  }
  polink_free(text);
}

// Gives a pointer that still belongs to the field, so it must be copied before the record is
// freed.
const void* field_block(const QmfField* f) {
  return f && (f->vkind == QMF_BLOCK || f->vkind == QMF_REF) ? f->value.p : nullptr;
}

// A missing field, or one that is not a number, reads as 0, so callers cannot tell it from a
// stored 0.
uint32_t field_number(const QmfField* f) { return f && f->vkind == QMF_NUM ? f->value.u : 0; }

QmRc copy_native(const void* text, char** copy_r) {
  void* copy = nullptr;
  QmRc rc = CxacCopyText(CXAC_KIND_NATIVE, text, &copy);
  *copy_r = static_cast<char*>(copy);
  return rc;
}

// A native field into an empty slot (a slot already filled stays).
QmRc read_native(const GedNode* f, char** slot) {
  if (*slot) return 0;
  void* t = nullptr;
  QmRc rc = CxacGetText(f, CXAC_KIND_NATIVE, &t);
  *slot = static_cast<char*>(t);
  return rc;
}

}  // namespace

// ---- views ----

QmRc CxacValidatePostOfficeLink(const PostOfficeLinkRecord* v) {
  // The link record is found by domain and post office together, so both must be there and not
  // empty.
  if (!v || CxacTextEmpty(v->kind, v->domain) || CxacTextEmpty(v->kind, v->post_office)) return CX_PARM_ERROR;
  return 0;
}

// Drops the link values, both the record's and the directory's, but leaves the names, kinds and
// numbers that identify the post office.
void CxacFreeLinkTargets(PostOfficeLinkRecord* v) {
  polink_free_native(&v->net_path);
  polink_free_native(&v->dir_net_path);
  polink_free_native(&v->agent_address);
  v->dir_link_mode = v->link_mode = v->agent_port = 0;
}

// Directory values go as well, so they must be read after this call, as CxacFindPostOfficeLink
// does.
void CxacDefaultPostOfficeLink(PostOfficeLinkRecord* v) {
  CxacFreeLinkTargets(v);
  v->link_mode = CXAC_LINK_BOTH;
  v->agent_port = CXAC_DEFAULT_AGENT_PORT;
}

// Overwrites the target's pointers without freeing them, so t must not own link texts on entry. If
// a copy fails, those already made are freed and t is left without targets.
QmRc CxacCopyLinkTargets(PostOfficeLinkRecord* t, const PostOfficeLinkRecord* s) {
  t->dir_link_mode = s->dir_link_mode;
  t->link_mode = s->link_mode;
  t->agent_port = s->agent_port;
  t->net_path = t->dir_net_path = t->agent_address = nullptr;
  QmRc rc = copy_native(s->net_path, &t->net_path);
  if (!rc) rc = copy_native(s->dir_net_path, &t->dir_net_path);
  if (!rc) rc = copy_native(s->agent_address, &t->agent_address);
  if (rc) CxacFreeLinkTargets(t);
  return rc;
}

QmRc CxacCopyPostOfficeLinkView(PostOfficeLinkRecord* t, const PostOfficeLinkRecord* s) {
  if (!t || !s) return CX_PARM_ERROR;
  // Taken before t is overwritten. A kind set in the target wins and the names are converted to
  // it; a target of kind 0 takes the source's kind.
  const uint8_t kind = t->kind ? t->kind : s->kind;
  *t = *s;
  t->kind = kind;
  t->domain = t->post_office = nullptr;
  QmRc rc = CxacConvertText(&t->domain, kind, s->domain, s->kind);
  if (!rc) rc = CxacConvertText(&t->post_office, kind, s->post_office, s->kind);
  if (!rc) rc = CxacCopyLinkTargets(t, s);
  if (rc) CxacFreePostOfficeLinkView(t);
  return rc;
}

// Leaves kind and mode as they are, so a view can be emptied and filled again in the same form, as
// CxacNextPostOffice does for each entry. An emptied view counts as selected.
void CxacFreePostOfficeLinkView(PostOfficeLinkRecord* v) {
  if (!v) return;
  polink_free(&v->domain);
  polink_free(&v->post_office);
  CxacFreeLinkTargets(v);
  v->recno = 0;
  v->entry_id = 0;
  v->po_type = v->domain_type = 0;
  v->selected = 1;
}

QmRc CxacFreePostOfficeLink(PostOfficeLink* link) {
  if (!link) return 0;
  polink_free_native(&link->net_path);
  polink_free_native(&link->agent_address);
  *link = PostOfficeLink{};
  // The same address value that CxacResolvePostOfficeLink gives when the link is not a plain path.
  link->address = 1;
  return 0;
}

// ---- records ----

QmRc CxacPostOfficeLinkTree(GedPool* pool, const PostOfficeLinkRecord* v, GedNode** tree_r) {
  if (!pool || !v || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_POLINK, &root)) return rc;
  GedNode* p = root;
  QmRc rc = CxacPutText(pool, CXAC_F_DOMAIN, v->kind, v->domain, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_POSTOFFICE, v->kind, v->post_office, &p);
  if (!rc) rc = CxacPutNumber(pool, CXAC_F_LINK_MODE, v->link_mode, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_NET_PATH, CXAC_KIND_NATIVE, v->net_path, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_AGENT_ADDRESS, CXAC_KIND_NATIVE, v->agent_address, &p);
  // The default port is not stored. CxacReadPostOfficeLink sets the default before it looks at the
  // fields, so a record without a port reads back the same.
  if (!rc && v->agent_port != CXAC_DEFAULT_AGENT_PORT)
    rc = CxacPutNumber(pool, CXAC_F_AGENT_PORT, v->agent_port, &p);
  if (!rc) *tree_r = root;
  return rc;
}

QmRc CxacReadPostOfficeLink(const GedNode* tree, PostOfficeLinkRecord* v) {
  if (!tree || !v) return CX_PARM_ERROR;
  v->recno = GedGetDrn(tree);
  // Mode 1 asks for the record number alone, and the rest of the view stays untouched.
  if (v->mode == 1) return 0;
  // Set before the fields are read, because a record may lack either one; a field that is there
  // then overrides its default.
  v->link_mode = CXAC_LINK_BOTH;
  v->agent_port = CXAC_DEFAULT_AGENT_PORT;
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    switch (GedTag(f)) {
      case CXAC_F_DOMAIN:
        // A name already in the view stays. After a lookup by name these are the caller's own
        // texts, which may be borrowed and must not be replaced.
        if (!v->domain) rc = CxacGetText(f, v->kind, &v->domain);
        break;
      case CXAC_F_POSTOFFICE:
        if (!v->post_office) rc = CxacGetText(f, v->kind, &v->post_office);
        break;
      case CXAC_F_LINK_MODE:
        v->link_mode = static_cast<uint16_t>(CxacNodeNumber(f));
        break;
      case CXAC_F_NET_PATH:
        rc = read_native(f, &v->net_path);
        break;
      case CXAC_F_AGENT_ADDRESS:
        rc = read_native(f, &v->agent_address);
        break;
      case CXAC_F_AGENT_PORT:
        v->agent_port = static_cast<uint16_t>(CxacNodeNumber(f));
        break;
      default:
        break;
    }
  }
  return rc;
}

// Builds the key as a record root with domain and then post office, from the cursor's own pool,
// and sets it on the cursor. It must run between opening the cursor and the first CxacCursorNext.
QmRc CxacPostOfficeLinkKey(AccessCursor* cursor, const PostOfficeLinkRecord* v) {
  if (!cursor || !v) return CX_PARM_ERROR;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(cursor->pool, CXAC_REC_POLINK, &root)) return rc;
  GedNode* p = root;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_DOMAIN, v->kind, v->domain, &p)) return rc;
  if (QmRc rc = CxacPutText(cursor->pool, CXAC_F_POSTOFFICE, v->kind, v->post_office, &p)) return rc;
  return TmbCursorConfig(cursor->cursor, TMB_CUR_KEY, root, 0);
}

namespace {

// Shared by add and modify. A view with bad names is refused before anything is built, and a
// modify without a record number answers 0 and writes nothing.
QmRc polink_write(TmbDb* db, PostOfficeLinkRecord* v, bool add) {
  if (QmRc rc = CxacValidatePostOfficeLink(v)) return rc;
  if (!add && !v->recno) return 0;  // a modify needs a stored record
  GedPool* pool = nullptr;
  if (QmRc rc = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  QmRc rc = CxacPostOfficeLinkTree(pool, v, &tree);
  if (!rc)
    rc = CxacInTransaction(db, [&] {
      // An add passes the address of v->recno, through which the store can give back the new
      // record's number; a modify passes the number itself.
      return add ? TmbRecordAdd(db, 0, CXAC_CONTAINER, &v->recno, tree, 0)
                 : TmbRecordModify(db, 0, CXAC_CONTAINER, v->recno, tree, 0);
    });
  // The tree lives in the pool, so the pool goes after the transaction has ended.
  GedPoolFree(&pool);
  return rc;
}

}  // namespace

QmRc CxacAddPostOfficeLink(TmbDb* db, PostOfficeLinkRecord* v) { return polink_write(db, v, true); }
QmRc CxacModifyPostOfficeLink(TmbDb* db, PostOfficeLinkRecord* v) { return polink_write(db, v, false); }

QmRc CxacDeletePostOfficeLink(TmbDb* db, uint32_t* recno) {
  // Number 0 means no stored record and is refused. The caller's number is not cleared after a
  // delete.
  if (!recno || !*recno) return CX_PARM_ERROR;
  return CxacInTransaction(db, [&] { return TmbRecordDelete(db, 0, CXAC_CONTAINER, *recno, 0); });
}

QmRc CxacPostOfficeDirKey(const PostOfficeLinkRecord* v, QmfField** key_r) {
  const uint16_t tags[] = {QMDS_F_DOMAIN, QMDS_F_PO, 0};
  if (QmRc rc = CxacWantedFields(tags, key_r)) return rc;
  const void* names[] = {v->domain, v->post_office};
  // Pairs names[i] with the field made from tags[i], so the two arrays must keep the same order.
  // If a conversion fails the whole key is dropped, so the caller never sees it half filled.
  for (int i = 0; i < 2; ++i) {
    void* w = nullptr;
    if (QmRc rc = CxacConvertText(&w, CXAC_KIND_HOST16, names[i], v->kind)) {
      QmfFreeField(*key_r, 0x400);
      *key_r = nullptr;
      return rc;
    }
    (*key_r)[i].vkind = w ? QMF_BLOCK : QMF_NUM;
    (*key_r)[i].value.p = w;
    (*key_r)[i].length = static_cast<uint16_t>(CxacTextBytes(CXAC_KIND_HOST16, w));
  }
  return 0;
}

// Without an entry number the directory is searched by the two names, and the number found is kept
// in v, so a later call with the same view goes straight to the entry. With a number the entry's
// attributes are read directly.
QmRc CxacPostOfficeDirAttributes(QmdsAB ab, PostOfficeLinkRecord* v) {
  QmfField* key = nullptr;
  QmfField* wanted = nullptr;
  QmfRecordList* list = nullptr;
  const QmfField* fields = nullptr;
  QmRc rc = 0;
  if (!v->entry_id) {
    const uint16_t tags[] = {DIR_DOMAIN_TYPE, DIR_PO_TYPE, DIR_LINK_MODE, DIR_NET_PATH, 0};
    rc = CxacPostOfficeDirKey(v, &key);
    if (!rc) rc = CxacWantedFields(tags, &wanted);
    uint32_t count = 0;
    if (!rc) rc = QmdsEntryReadNoIterPrim(ab, 1024, 204, 233, key, wanted, &list, &count);
    // When the search gives no record, fields stays null and the view keeps what it had.
    if (!rc && list && count && list[0].rec) {
      fields = list[0].rec;
      v->entry_id = list[0].recno;
    }
  } else {
    const uint16_t tags[] = {DIR_NET_PATH, DIR_LINK_MODE, 0};
    rc = CxacWantedFields(tags, &wanted);
    // The request list goes in by address and the answer is read from the same pointer, so one
    // free at the end covers both.
    if (!rc) rc = QmdsEntryGetAttrPrim(ab, 1024, 201, v->entry_id, 0, &wanted);
    if (!rc) fields = wanted;
  }
  if (!rc && fields) {
    // The read by entry number does not ask for this field; the test then keeps the post office
    // type already in the view instead of turning it to 0.
    if (const QmfField* f = QmfLocateField(DIR_PO_TYPE, fields))
      v->po_type = static_cast<uint16_t>(field_number(f));
    const void* path = field_block(QmfLocateField(DIR_NET_PATH, fields));
    // An empty path in the directory does not replace one that the view already holds.
    if (path && *static_cast<const char*>(path)) {
      polink_free_native(&v->dir_net_path);
      rc = copy_native(path, &v->dir_net_path);
    }
    if (const QmfField* f = QmfLocateField(DIR_LINK_MODE, fields))
      v->dir_link_mode = static_cast<uint16_t>(field_number(f));
  }
  // fields points into list or wanted, so these are freed after the last value was copied out.
  QmfFreeRecord(list, 1024);
  QmfFreeField(wanted, 0x400);
  QmfFreeField(key, 0x400);
  return rc;
}

QmRc CxacFindPostOfficeLink(QmdsAB ab, TmbDb* db, PostOfficeLinkRecord* v) {
  if (!v) return CX_PARM_ERROR;
  if (!v->kind) v->kind = CXAC_KIND_HOST16;
  QmRc valid = CxacValidatePostOfficeLink(v);
  // Missing names are accepted when there is a record number, since the record is then read by
  // that number and no key is needed.
  if (valid && !v->recno) return valid;
  GedPool* pool = nullptr;
  if (QmRc rc = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return rc;
  QmRc rc = 0;
  if (v->recno) {
    GedNode* chain = nullptr;
    GedNode* tree = nullptr;
    rc = CxacTagChain(pool, LINK_FIELDS, &chain);
    if (!rc) rc = TmbRecordRetrieve(db, 0, CXAC_CONTAINER, v->recno, chain, pool, &tree);
    if (!rc) rc = CxacReadPostOfficeLink(tree, v);
    GedPoolFree(&pool);
    return rc;  // by number: neither defaults nor directory values
  }
  GedPoolFree(&pool);
  AccessCursor cursor;
  rc = CxacCursorOpen(db, CXAC_IX_POLINK, CXAC_REC_POLINK, LINK_FIELDS, &cursor);
  if (rc) return rc;
  rc = CxacPostOfficeLinkKey(&cursor, v);
  GedNode* tree = nullptr;
  if (!rc) rc = CxacCursorNext(&cursor, &tree);
  if (!rc) rc = CxacReadPostOfficeLink(tree, v);
  (void)CxacCursorFree(&cursor);
  // No stored link is not an error. The view gets the defaults, keeps its names, and goes on to
  // the directory like a link that was found.
  if (cxac_is_end(rc)) {
    CxacDefaultPostOfficeLink(v);
    rc = 0;
  }
  // An agent link uses no path, so the directory is not asked. Every other mode may need the
  // directory's path or link mode.
  if (!rc && v->link_mode != CXAC_LINK_AGENT) rc = CxacPostOfficeDirAttributes(ab, v);
  return rc;
}

// Turns a link record into what a connection needs: whether to log in, path or agent address, and
// port. Texts move from the working view to out, so the caller owns them and frees them with
// CxacFreePostOfficeLink.
QmRc CxacResolvePostOfficeLink(QmdsAB ab, TmbDb* db, const uint16_t* domain, const uint16_t* post_office,
                               PostOfficeLink* out) {
  if (!out) return CX_PARM_ERROR;
  *out = PostOfficeLink{};
  PostOfficeLinkRecord v{};
  v.kind = CXAC_KIND_HOST16;
  // The casts just fit the record's type. Empty names are refused by the validation, and the
  // reader leaves filled slots alone, so the caller's texts are not written.
  v.domain = const_cast<uint16_t*>(domain);
  v.post_office = const_cast<uint16_t*>(post_office);
  QmRc rc = CxacFindPostOfficeLink(ab, db, &v);
  v.domain = v.post_office = nullptr;  // borrowed
  if (!rc) {
    out->login = 1;
    uint16_t mode = v.link_mode;
    // The record defers to the directory: its link mode is used and login becomes 0. With a
    // directory mode of CXAC_LINK_PATH the result is login 0, address 0 and a path.
    if (mode == CXAC_LINK_DIRECTORY) {
      out->login = 0;
      mode = v.dir_link_mode;
    }
    out->address = mode == CXAC_LINK_PATH ? 0 : 1;
    // The record's own path goes before the directory's. The slot is nulled once its text has
    // moved, or the cleanup at the end would free a block that out now owns.
    auto take_path = [&] {
      if (v.net_path) {
        out->net_path = v.net_path;
        v.net_path = nullptr;
      } else {
        out->net_path = v.dir_net_path;
        v.dir_net_path = nullptr;
      }
    };
    // With both, the path and the agent values are filled. A mode that is none of the three
    // handled here leaves address at 1 with no path and no agent address.
    if (mode == CXAC_LINK_AGENT || mode == CXAC_LINK_BOTH) {
      if (mode == CXAC_LINK_BOTH) take_path();
      out->agent_address = v.agent_address;
      v.agent_address = nullptr;
      out->agent_port = v.agent_port;
    } else if (mode == CXAC_LINK_PATH) {
      take_path();
    }
  }
  // Runs after success and failure alike, and frees the texts that were not moved, such as the
  // directory's path when the record had one.
  CxacFreePostOfficeLinkView(&v);
  return rc;
}

// ---- the walk ----

struct PostOfficeWalk {
  QmdsAB ab;
  TmbDb* db;
  uint32_t flags;
  // Index of the next entry to look at, counted over the whole listing and not over the entries
  // handed out.
  uint32_t position;
  QmfRecordList* entries;
  uint32_t count;
  // This and the next two describe the domain entry met last; post offices that follow it are
  // classed against them.
  uint16_t domain_type;
  void* domain_name;  // host 16-bit
  bool has_domain;
};

QmRc CxacOpenPostOfficeWalk(QmdsAB ab, TmbDb* db, uint32_t flags, PostOfficeWalk** walk_r) {
  if (!walk_r) return CX_PARM_ERROR;
  *walk_r = nullptr;
  auto* w = static_cast<PostOfficeWalk*>(_QmmmAllocLocked(sizeof(PostOfficeWalk)));
  if (!w) return 0x8101;
  w->ab = ab;
  w->db = db;
  w->flags = flags;
  const uint16_t base[] = {QMDS_F_DOMAIN, QMDS_F_PO, DIR_PO_TYPE, DIR_DOMAIN_TYPE, 0};
  const uint16_t more[] = {QMDS_F_DOMAIN, QMDS_F_PO, DIR_PO_TYPE, DIR_DOMAIN_TYPE, DIR_LINK_MODE, DIR_NET_PATH, 0};
  QmfField* wanted = nullptr;
  // Link mode and path are asked for with CXAC_PO_WITH_LINKS alone. Without it CxacPostOfficeEntry
  // finds no such fields and gives mode 0 and no path.
  QmRc rc = CxacWantedFields(flags & CXAC_PO_WITH_LINKS ? more : base, &wanted);
  // Reads the whole listing at once. The walk then runs over this copy, so directory changes made
  // after the opening do not show in it.
  if (!rc) rc = QmdsEntryReadNoIterPrim(ab, 1024, 201, 266, nullptr, wanted, &w->entries, &w->count);
  QmfFreeField(wanted, 0x400);
  if (rc) {
    // The close call nulls the pointer it is given, so it gets a local one; *walk_r is null
    // already.
    PostOfficeWalk* p = w;
    (void)CxacClosePostOfficeWalk(&p);
    return rc;
  }
  *walk_r = w;
  return 0;
}

QmRc CxacPostOfficeEntry(PostOfficeWalk*, const QmfRecordEntry* e, PostOfficeLinkRecord* v) {
  v->entry_id = e->recno;
  const QmfField* r = e->rec;
  v->po_type = static_cast<uint16_t>(field_number(QmfLocateField(DIR_PO_TYPE, r)));
  v->domain_type = static_cast<uint16_t>(field_number(QmfLocateField(DIR_DOMAIN_TYPE, r)));
  v->dir_link_mode = static_cast<uint16_t>(field_number(QmfLocateField(DIR_LINK_MODE, r)));
  QmRc rc = 0;
  const void* path = field_block(QmfLocateField(DIR_NET_PATH, r));
  polink_free_native(&v->dir_net_path);
  if (path) rc = copy_native(path, &v->dir_net_path);
  return rc;
}

// Classes an entry by its names and types. With a domain entry of type 1 met last, a post office
// of type 1 in the same domain is local; had that domain type 3, it would be CXAC_PO_OTHER. The
// answer therefore depends on the order of the listing. An entry without a domain gives 0, which
// matches no flag.
uint32_t CxacPostOfficeClass(PostOfficeWalk* w, const PostOfficeLinkRecord* v) {
  if (!v->domain) return 0;
  if (!v->post_office) return v->domain_type == 1 || v->domain_type == 2 ? CXAC_PO_ADMIN_DOMAIN : CXAC_PO_DOMAIN;
  if (v->po_type != 1) return CXAC_PO_FOREIGN;
  if (!w->has_domain || w->domain_type > 2 ||
      CxacCompareText(1, 0, 0, v->domain, v->kind, w->domain_name, CXAC_KIND_HOST16) != 0)
    return CXAC_PO_OTHER;
  return CXAC_PO_LOCAL;
}

// Reads the stored link for the names in v. When there is none the answer is 0 and the defaults
// set by the caller stand, so they must be set before this call.
QmRc CxacWalkReadLink(PostOfficeWalk* w, PostOfficeLinkRecord* v) {
  AccessCursor cursor;
  QmRc rc = CxacCursorOpen(w->db, CXAC_IX_POLINK, CXAC_REC_POLINK, LINK_FIELDS, &cursor);
  if (rc) return rc;
  rc = CxacPostOfficeLinkKey(&cursor, v);
  GedNode* tree = nullptr;
  if (!rc) rc = CxacCursorNext(&cursor, &tree);
  if (!rc) rc = CxacReadPostOfficeLink(tree, v);
  (void)CxacCursorFree(&cursor);
  return cxac_is_end(rc) ? 0 : rc;
}

QmRc CxacNextPostOffice(PostOfficeWalk* w, PostOfficeLinkRecord* v) {
  if (!w || !v) return CX_PARM_ERROR;
  if (!v->kind) v->kind = CXAC_KIND_HOST16;
  while (w->position < w->count && w->entries && w->entries[w->position].kind) {
    // The position moves on before anything can fail, so a call after an error goes on with the
    // next entry rather than meeting the same one again.
    const QmfRecordEntry& e = w->entries[w->position++];
    if (!e.rec) continue;
    // Frees what the previous call left in the view, so v must own its texts and the caller must
    // copy those it wants to keep.
    CxacFreePostOfficeLinkView(v);
    QmRc rc =
        CxacConvertText(&v->domain, v->kind, field_block(QmfLocateField(QMDS_F_DOMAIN, e.rec)), CXAC_KIND_HOST16);
    if (!rc)
      rc = CxacConvertText(&v->post_office, v->kind, field_block(QmfLocateField(QMDS_F_PO, e.rec)),
                           CXAC_KIND_HOST16);
    if (!rc) rc = CxacPostOfficeEntry(w, &e, v);
    if (rc) return rc;
    const uint32_t cls = CxacPostOfficeClass(w, v);
    // Done before the flags are tested: a caller who wants just local post offices passes no
    // domain flag, yet the class of those post offices rests on the domain remembered here.
    if (cls == CXAC_PO_ADMIN_DOMAIN || cls == CXAC_PO_DOMAIN) {
      _QmmmFree(w->domain_name);
      w->domain_name = nullptr;
      rc = CxacConvertText(&w->domain_name, CXAC_KIND_HOST16, v->domain, v->kind);
      w->domain_type = v->domain_type;
      w->has_domain = true;
      if (rc) return rc;
    }
    // The class values double as bits of flags, so one test tells whether the caller asked for
    // this kind of entry.
    if (!(cls & w->flags)) continue;
    // Stored links are looked up for these two classes; foreign post offices and domains are
    // returned with their directory values alone.
    if (cls == CXAC_PO_LOCAL || cls == CXAC_PO_OTHER) {
      v->link_mode = CXAC_LINK_BOTH;
      v->agent_port = CXAC_DEFAULT_AGENT_PORT;
      // Local post offices start unselected and others selected; below, the same split is made
      // between administered domains and the rest.
      v->selected = cls == CXAC_PO_LOCAL ? 0 : 1;
      return CxacWalkReadLink(w, v);
    }
    v->selected = cls == CXAC_PO_ADMIN_DOMAIN ? 0 : 1;
    return 0;
  }
  return CXAC_NO_MORE;
}

QmRc CxacCountPostOffices(PostOfficeWalk* w, uint32_t* count_r) {
  if (!w || !count_r) return CX_PARM_ERROR;
  *count_r = (w->flags & 0x3F) ? w->count : 0;
  return 0;
}

// Starts over on the listing already read, with new flags. Directory link values are there only if
// CXAC_PO_WITH_LINKS was given at the opening, as nothing is read again.
QmRc CxacRestartPostOfficeWalk(uint32_t flags, PostOfficeWalk* w) {
  if (!w) return CX_PARM_ERROR;
  w->flags = flags;
  w->position = 0;
  // The remembered domain must go too, or post offices at the head of the listing would be
  // compared with the last domain of the previous pass.
  _QmmmFree(w->domain_name);
  w->domain_name = nullptr;
  w->has_domain = false;
  w->domain_type = 0;
  return 0;
}

QmRc CxacClosePostOfficeWalk(PostOfficeWalk** walk) {
  if (!walk) return CX_PARM_ERROR;
  // Closing a walk that is already closed answers 0, because the first close nulled the caller's
  // pointer.
  if (!*walk) return 0;
  QmfFreeRecord((*walk)->entries, 1024);
  _QmmmFree((*walk)->domain_name);
  _QmmmFree(*walk);
  *walk = nullptr;
  return 0;
}

// ---- the gateway login ----

QmRc CxacEmptyText(uint8_t kind, void** text_r) {
  if (!text_r) return CX_PARM_ERROR;
  *text_r = nullptr;
  if (kind == CXAC_KIND_HOST16) {
    const uint16_t empty[] = {0};
    return CxacCopyText(kind, empty, text_r);
  }
  if (kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_NATIVE) return CxacCopyText(kind, "", text_r);
  return CX_PARM_ERROR;
}

// A null text does not count as empty here, nor does a text of unknown kind. CxacPutGatewayLogin
// relies on this difference.
int CxacIsEmptyText(uint8_t kind, const void* text) {
  if (!text) return 0;
  if (kind == CXAC_KIND_HOST16) return *static_cast<const uint16_t*>(text) == 0;
  if (kind == CXAC_KIND_HOST8 || kind == CXAC_KIND_NATIVE) return *static_cast<const char*>(text) == 0;
  return 0;
}

QmRc CxacFreeGatewayLogin(GatewayLogin* v) {
  if (!v) return CX_PARM_ERROR;
  polink_free(&v->login4);
  polink_free(&v->net_context);
  polink_free(&v->net_user);
  // The password's length is worked out from v->kind, so kind must still be the one the text was
  // made in.
  polink_wipe(v->kind, &v->net_password);
  v->recno = 0;
  return 0;
}

// Each known field picks its slot, and one place below fills it. A slot already filled keeps its
// text, so the first of several equal fields counts.
QmRc CxacReadGatewayLogin(const GedNode* tree, GatewayLogin* v) {
  if (!tree || !v) return CX_PARM_ERROR;
  v->recno = GedGetDrn(tree);
  if (v->mode == 1) return 0;
  QmRc rc = 0;
  for (const GedNode* f = GedChild(tree); !rc && f; f = GedSib(f)) {
    void** slot = nullptr;
    switch (GedTag(f)) {
      case CXAC_F_LOGIN_5004:
        slot = &v->login4;
        break;
      case CXAC_F_NET_CONTEXT:
        slot = &v->net_context;
        break;
      case CXAC_F_NET_USER:
        slot = &v->net_user;
        break;
      case CXAC_F_NET_PASSWORD:
        slot = &v->net_password;
        break;
      default:
        break;
    }
    if (slot && !*slot) rc = CxacGetText(f, v->kind, slot);
  }
  return rc;
}

QmRc CxacReadGatewayLoginRecord(TmbDb* db, GatewayLogin* v) {
  if (!v) return CX_PARM_ERROR;
  if (!v->kind) v->kind = CXAC_KIND_HOST16;
  // Reads into a separate record, so a failed read leaves the caller's login as it was; v is freed
  // and replaced after success.
  GatewayLogin read{};
  read.kind = v->kind;
  read.mode = v->mode;
  QmRc rc = 0;
  if (v->recno) {
    GedPool* pool = nullptr;
    if (QmRc p = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return p;
    GedNode* tree = nullptr;
    // A read by number takes the full record whatever mode the caller set; the mode is put back
    // before the result is handed over.
    read.mode = 0;
    rc = TmbRecordRetrieve(db, 0, CXAC_CONTAINER, v->recno, nullptr, pool, &tree);
    if (!rc) rc = CxacReadGatewayLogin(tree, &read);
    GedPoolFree(&pool);
    if (rc) {
      (void)CxacFreeGatewayLogin(&read);
      return rc;
    }
    read.mode = v->mode;
    (void)CxacFreeGatewayLogin(v);
    *v = read;
    return 0;
  }
  AccessCursor cursor;
  rc = CxacCursorOpen(db, CXAC_IX_LOGIN, CXAC_REC_LOGIN, nullptr, &cursor);
  if (rc) return rc;
  GedNode* tree = nullptr;
  // Without a number the first record the index gives is taken as the login.
  rc = CxacCursorNext(&cursor, &tree);
  if (!rc) rc = CxacReadGatewayLogin(tree, &read);
  (void)CxacCursorFree(&cursor);
  if (!rc) {
    // Mode 1 is a search for the record number, and the texts in v stay as they are.
    if (v->mode == 1) {
      v->recno = read.recno;
      (void)CxacFreeGatewayLogin(&read);
    } else {
      (void)CxacFreeGatewayLogin(v);
      *v = read;
    }
  } else {
    (void)CxacFreeGatewayLogin(&read);
  }
  // Reached both without a record and with one that has none of the four texts. The end answer is
  // then replaced by the result of making the empty texts, normally 0. If v already held a text,
  // or mode is 1, the end answer goes to the caller.
  if ((rc == 0 || cxac_is_end(rc)) && v->mode != 1 && !v->login4 && !v->net_context && !v->net_user &&
      !v->net_password) {
    // A gateway without a login record reads as four empty texts.
    rc = CxacEmptyText(v->kind, &v->login4);
    if (!rc) rc = CxacEmptyText(v->kind, &v->net_context);
    if (!rc) rc = CxacEmptyText(v->kind, &v->net_user);
    if (!rc) rc = CxacEmptyText(v->kind, &v->net_password);
  }
  return rc;
}

QmRc CxacGatewayLoginTree(GedPool* pool, const GatewayLogin* v, GedNode** tree_r) {
  if (!pool || !v || !tree_r) return CX_PARM_ERROR;
  *tree_r = nullptr;
  GedNode* root = nullptr;
  if (QmRc rc = CxacRecordRoot(pool, CXAC_REC_LOGIN, &root)) return rc;
  GedNode* p = root;
  QmRc rc = CxacPutText(pool, CXAC_F_LOGIN_5004, v->kind, v->login4, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_NET_CONTEXT, v->kind, v->net_context, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_NET_USER, v->kind, v->net_user, &p);
  if (!rc) rc = CxacPutText(pool, CXAC_F_NET_PASSWORD, v->kind, v->net_password, &p);
  if (!rc) *tree_r = root;
  return rc;
}

namespace {

// Shared by add and replace. The tree is built before the transaction starts, so a failure there
// opens none, and the pool that holds it is freed after the transaction ends.
QmRc login_write(TmbDb* db, GatewayLogin* v, bool add) {
  GedPool* pool = nullptr;
  if (QmRc rc = GedPoolInit(&pool, CXAC_POOL_BLOCK)) return rc;
  GedNode* tree = nullptr;
  QmRc rc = CxacGatewayLoginTree(pool, v, &tree);
  if (!rc)
    rc = CxacInTransaction(db, [&] {
      return add ? TmbRecordAdd(db, 0, CXAC_CONTAINER, &v->recno, tree, 0)
                 : TmbRecordModify(db, 0, CXAC_CONTAINER, v->recno, tree, 0);
    });
  GedPoolFree(&pool);
  return rc;
}

}  // namespace

// Adds without looking for a login that is already stored; CxacPutGatewayLogin is the call that
// looks first.
QmRc CxacAddGatewayLogin(TmbDb* db, GatewayLogin* v) {
  if (!v) return CX_PARM_ERROR;
  if (!v->kind) v->kind = CXAC_KIND_HOST16;
  return login_write(db, v, true);
}

QmRc CxacPutGatewayLogin(TmbDb* db, GatewayLogin* v) {
  if (!v) return CX_PARM_ERROR;
  if (!v->kind) v->kind = CXAC_KIND_HOST16;
  if (!v->recno) {
    const uint8_t k = v->kind;
    // With no record number, four empty texts write nothing, since a missing record reads back as
    // four empty texts anyway. With a number they are written and so clear the stored login. A
    // null text does not count as empty and lets the write go on.
    if (CxacIsEmptyText(k, v->login4) && CxacIsEmptyText(k, v->net_context) && CxacIsEmptyText(k, v->net_user) &&
        CxacIsEmptyText(k, v->net_password))
      return 0;
    GatewayLogin locate{};
    locate.kind = k;
    locate.mode = 1;
    QmRc rc = CxacReadGatewayLoginRecord(db, &locate);
    // Saved first, because CxacFreeGatewayLogin sets the number to 0.
    uint32_t recno = locate.recno;
    (void)CxacFreeGatewayLogin(&locate);
    if (rc || !recno) return login_write(db, v, true);
    // With the number found, the write below replaces the stored record instead of adding a second
    // one.
    v->recno = recno;
  }
  return login_write(db, v, false);
}

QmRc CxacDeleteGatewayLogin(TmbDb* db, GatewayLogin* v) {
  if (!v) return CX_PARM_ERROR;
  if (!v->recno) {
    GatewayLogin locate{};
    locate.kind = v->kind ? v->kind : uint8_t{CXAC_KIND_HOST16};
    locate.mode = 1;
    QmRc rc = CxacReadGatewayLoginRecord(db, &locate);
    // Copied before the free clears it. It stays in v after the delete, so v must not be used for
    // another write by number.
    v->recno = locate.recno;
    (void)CxacFreeGatewayLogin(&locate);
    if (rc) return rc;
    if (!v->recno) return CXAC_NO_MORE;
  }
  return CxacInTransaction(db, [&] { return TmbRecordDelete(db, 0, CXAC_CONTAINER, v->recno, 0); });
}

QmRc CxacCopyGatewayLogin(GatewayLogin* t, const GatewayLogin* s) {
  if (!t || !s) return CX_PARM_ERROR;
  *t = *s;
  // The plain copy brought the source's pointers along. They are nulled before the first text is
  // copied, so that a failure frees the target's own copies and not the source's texts. Whatever t
  // held before is overwritten, not freed.
  t->login4 = t->net_context = t->net_user = t->net_password = nullptr;
  QmRc rc = CxacCopyText(s->kind, s->login4, &t->login4);
  if (!rc) rc = CxacCopyText(s->kind, s->net_context, &t->net_context);
  if (!rc) rc = CxacCopyText(s->kind, s->net_user, &t->net_user);
  if (!rc) rc = CxacCopyText(s->kind, s->net_password, &t->net_password);
  if (rc) (void)CxacFreeGatewayLogin(t);
  return rc;
}
