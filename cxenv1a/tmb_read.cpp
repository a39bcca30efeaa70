// Reading a store: cursors and the read requests of the index and container
// reads. Both walk candidate rows in index order (or record-number order),
// keep those of the wanted record kind whose fields match the key, and
// remember where they stopped by (key, record number) so that deletes
// between reads cannot make a walk skip or repeat a record.
#include <cstring>
#include <new>

#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "tmb_private.h"

namespace {

constexpr uint32_t TMB_DEFAULT_COUNT = 20;

struct TmbScan {
  const TmbIndexDef* ix = nullptr;  // null: the container in record-number order
  uint16_t tag = 0;                 // 0: any record kind
  const GedNode* key = nullptr;     // first field of the key chain
  const GedNode* fields = nullptr;  // field list of the answers
  bool has_pos = false;
  std::string pos_key;
  uint32_t pos_recno = 0;
};

struct TmbHit {
  std::string key;
  uint32_t recno;
  GedNode* tree;  // decoded into the answer pool (null when not asked for)
};

// Collects up to limit matching rows after the scan's position into hits;
// *more_r tells whether another match follows. Records that cannot be
// decoded are passed over here (the check reports them). first_tree, when
// given, gets the stored bytes of the first hit's record.
QmRc tmb_scan(TmbDb* db, const TmbScan& s, uint32_t limit, GedPool* pool, bool want_trees,
              std::vector<TmbHit>& hits, bool* more_r, std::string* first_tree = nullptr) {
  hits.clear();
  *more_r = false;
  std::string prefix = s.ix ? tmb_key_prefix(*s.ix, s.key) : std::string();
  std::string end = tmb_prefix_end(prefix);
  std::string sql;
  if (s.ix) {
    sql = std::string("SELECT i.key, i.recno, r.tag, r.tree FROM ") + (s.ix->unique ? "ixu" : "ix") +
          " i JOIN rec r ON r.cont=?1 AND r.recno=i.recno WHERE i.ixno=?2 AND i.key>=?3";
    if (!end.empty()) sql += " AND i.key<?4";
    if (s.has_pos) sql += " AND (i.key>?5 OR (i.key=?5 AND i.recno>?6))";
    sql += " ORDER BY i.key, i.recno";
  } else {
    sql = "SELECT x'', recno, tag, tree FROM rec WHERE cont=?1";
    if (s.has_pos) sql += " AND recno>?6";
    sql += " ORDER BY recno";
  }
  TmbStmt st;
  if (int e = st.prepare(db, sql.c_str())) return tmb_sql_rc(e);
  st.bind(1, db->dict.container);
  if (s.ix) {
    st.bind(2, s.ix->number);
    st.bind_blob(3, prefix);
    if (!end.empty()) st.bind_blob(4, end);
    if (s.has_pos) st.bind_blob(5, s.pos_key);
  }
  if (s.has_pos) st.bind(6, s.pos_recno);
  GedPool* scratch = nullptr;
  if (QmRc rc = GedPoolInit(&scratch, 2048)) return rc;
  QmRc rc = QM_OK;
  int e;
  while ((e = st.step()) == SQLITE_ROW) {
    uint16_t tag = static_cast<uint16_t>(st.col(2));
    if (s.tag && tag != s.tag) continue;
    std::string_view blob = st.col_blob(3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    GedNode* tree = nullptr;
    if (s.key) {
      GedPoolReset(scratch);
      QmRc d = ged_decode(scratch, bytes, blob.size(), &tree);
      if (d == QM_DB_DAMAGED) continue;
      if (d) {
        rc = d;
        break;
      }
      if (!tmb_key_matches(s.ix, s.key, tree)) continue;
    }
    if (hits.size() == limit) {
      *more_r = true;
      break;
    }
    tree = nullptr;
    if (want_trees) {
      QmRc d = ged_decode(pool, bytes, blob.size(), &tree);
      if (d == QM_DB_DAMAGED) continue;
      if (d) {
        rc = d;
        break;
      }
      GedSetDrn(tree, static_cast<uint32_t>(st.col(1)));
      tmb_prune(tree, s.fields);
    }
    if (first_tree && hits.empty()) first_tree->assign(blob);
    hits.push_back({std::string(st.col_blob(0)), static_cast<uint32_t>(st.col(1)), tree});
  }
  if (!rc && e != SQLITE_ROW && e != SQLITE_DONE) rc = tmb_sql_rc(e);
  GedPoolFree(&scratch);
  return rc;
}

// A copy of a chain of nodes (each with its subtree) in pool; null for an
// empty chain or no memory (*ok_r tells which).
GedNode* tmb_copy_chain(GedPool* pool, const GedNode* first, bool* ok_r) {
  *ok_r = true;
  GedNode* head = nullptr;
  GedNode* last = nullptr;
  for (const GedNode* n = first; n; n = GedSib(n)) {
    GedNode* c = GedCopyTree(pool, n);
    if (!c || (last && GedSibGraft(last, c, GED_GRAFT_NEXT_SIB))) {
      *ok_r = false;
      return nullptr;
    }
    if (!head) head = c;
    last = c;
  }
  return head;
}

}  // namespace

struct TmbCursor {
  TmbDb* db = nullptr;
  const TmbIndexDef* ix = nullptr;
  uint16_t tag = 0;
  GedPool* pool = nullptr;  // copies of the key and the field list
  GedNode* key = nullptr;   // the key tree's root
  GedNode* fields = nullptr;
  bool taken = false;
  std::vector<uint32_t> list;
  size_t pos = 0;
};

namespace {

// Takes the candidates on the first call; first_tree, when given, gets the
// stored bytes of the first one as that same read saw them (so the call
// that takes them answers the first without reading it again).
QmRc tmb_cursor_take(TmbCursor* c, std::string* first_tree = nullptr) {
  if (c->taken) return QM_OK;
  TmbScan s;
  s.ix = c->ix;
  s.tag = c->tag ? c->tag : GedTag(c->key);
  s.key = GedChild(c->key);
  std::vector<TmbHit> hits;
  bool more = false;
  QmRc rc = tmb_scan(c->db, s, UINT32_MAX, nullptr, false, hits, &more, first_tree);
  if (rc) return rc;
  c->list.reserve(hits.size());
  for (const auto& h : hits) c->list.push_back(h.recno);
  c->taken = true;
  c->pos = 0;
  return QM_OK;
}

}  // namespace

QmRc TmbCursorInit(TmbDb* db, uint32_t flags, uint16_t container, TmbCursor** cursor_r) {
  (void)flags;
  if (!cursor_r) return QM_NO_MEMORY;
  *cursor_r = nullptr;
  if (!db || !db->sql || container != db->dict.container) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbCursorInit")) return f;
  auto* c = tmb_new<TmbCursor>();
  if (!c) return QM_NO_MEMORY;
  if (GedPoolInit(&c->pool, 512)) {
    tmb_delete(c);
    return QM_NO_MEMORY;
  }
  c->db = db;
  *cursor_r = c;
  return QM_OK;
}

QmRc TmbCursorSetIndex(TmbCursor* cursor, uint16_t index, uint32_t options) {
  (void)options;
  if (!cursor) return QM_NO_MEMORY;
  const TmbIndexDef* ix = cursor->db->dict.find(index);
  if (!ix) return QM_NO_MEMORY;
  cursor->ix = ix;
  cursor->taken = false;
  return QM_OK;
}

QmRc TmbCursorConfig(TmbCursor* cursor, uint16_t item, uint32_t value, uint32_t options) {
  (void)options;
  if (!cursor || item != TMB_CUR_TAG || value > 0xFFFF) return QM_NO_MEMORY;
  cursor->tag = static_cast<uint16_t>(value);
  cursor->taken = false;
  return QM_OK;
}

QmRc TmbCursorConfig(TmbCursor* cursor, uint16_t item, const GedNode* tree, uint32_t options) {
  (void)options;
  if (!cursor) return QM_NO_MEMORY;
  bool ok = true;
  switch (item) {
    case TMB_CUR_KEY:
      cursor->key = tree ? GedCopyTree(cursor->pool, tree) : nullptr;
      ok = !tree || cursor->key;
      break;
    case TMB_CUR_FIELDS:
      cursor->fields = tmb_copy_chain(cursor->pool, tree, &ok);
      break;
    default:
      return QM_NO_MEMORY;
  }
  cursor->taken = false;
  return ok ? QM_OK : QM_NO_MEMORY;
}

QmRc TmbCursorNext(TmbCursor* cursor, GedPool* pool, GedNode** tree_r) {
  if (tree_r) *tree_r = nullptr;
  if (!cursor || !pool || !tree_r) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbCursorNext")) return f;
  const bool taking = !cursor->taken;
  std::string first;
  if (QmRc rc = tmb_cursor_take(cursor, &first)) return rc;
  if (taking && !cursor->list.empty()) {
    // The read that took the candidates saw the first one whole: nothing
    // can have happened to it between the two within this one call.
    uint32_t recno = cursor->list[cursor->pos++];
    QmRc rc = ged_decode(pool, reinterpret_cast<const unsigned char*>(first.data()), first.size(), tree_r);
    if (rc) return rc;
    GedSetDrn(*tree_r, recno);
    tmb_prune(*tree_r, cursor->fields);
    return QM_OK;
  }
  while (cursor->pos < cursor->list.size()) {
    uint32_t recno = cursor->list[cursor->pos++];
    QmRc rc = tmb_fetch(cursor->db, recno, pool, tree_r);
    if (rc == QM_DB_LAST) continue;  // deleted since the candidates were taken
    if (rc) return rc;
    tmb_prune(*tree_r, cursor->fields);
    return QM_OK;
  }
  return QM_DB_LAST;
}

QmRc TmbCursorNextDRN(TmbCursor* cursor, uint32_t* recno_r) {
  if (recno_r) *recno_r = 0;
  if (!cursor || !recno_r) return QM_NO_MEMORY;
  if (QmRc f = cxenv_fail("TmbCursorNextDRN")) return f;
  const bool taking = !cursor->taken;
  if (QmRc rc = tmb_cursor_take(cursor)) return rc;
  if (taking && !cursor->list.empty()) {
    *recno_r = cursor->list[cursor->pos++];  // found by the read this call made
    return QM_OK;
  }
  while (cursor->pos < cursor->list.size()) {
    uint32_t recno = cursor->list[cursor->pos++];
    TmbStmt st;
    if (int e = st.prepare(cursor->db, "SELECT 1 FROM rec WHERE cont=? AND recno=?")) return tmb_sql_rc(e);
    st.bind(1, cursor->db->dict.container);
    st.bind(2, recno);
    int e = st.step();
    if (e == SQLITE_DONE) continue;
    if (e != SQLITE_ROW) return tmb_sql_rc(e);
    *recno_r = recno;
    return QM_OK;
  }
  return QM_DB_LAST;
}

QmRc TmbCursorRecCount(TmbCursor* cursor, uint32_t* count_r) {
  if (count_r) *count_r = 0;
  if (!cursor || !count_r) return QM_NO_MEMORY;
  if (QmRc rc = tmb_cursor_take(cursor)) return rc;
  *count_r = static_cast<uint32_t>(cursor->list.size());
  return QM_OK;
}

void TmbCursorFree(TmbCursor* cursor) {
  if (!cursor) return;
  GedPoolFree(&cursor->pool);
  tmb_delete(cursor);
}

struct TmbRops {
  size_t block = 0;
  GedPool* answers = nullptr;
  GedPool* settings = nullptr;  // copies of the key and the template
  uint32_t count = 0;
  uint32_t mode = TMB_MODE_KEY;
  uint32_t recno = 0;
  GedNode* key = nullptr;
  GedNode* tmpl = nullptr;
  bool has_pos = false;
  std::string pos_key;
  uint32_t pos_recno = 0;
  uint32_t hits = 0;
  GedNode* first = nullptr;
};

QmRc TmbRopsInit(TmbRops** rops_r, size_t block_size) {
  if (!rops_r) return QM_NO_MEMORY;
  *rops_r = nullptr;
  if (QmRc f = cxenv_fail("TmbRopsInit")) return f;
  auto* r = tmb_new<TmbRops>();
  if (!r) return QM_NO_MEMORY;
  r->block = block_size;
  if (GedPoolInit(&r->answers, block_size) || GedPoolInit(&r->settings, block_size)) {
    TmbRopsFree(&r);
    return QM_NO_MEMORY;
  }
  *rops_r = r;
  return QM_OK;
}

QmRc TmbRopsReset(TmbRops** rops, uint32_t keep) {
  if (!rops || !*rops) return QM_NO_MEMORY;
  TmbRops* r = *rops;
  GedPoolReset(r->answers);
  r->hits = 0;
  r->first = nullptr;
  if (!keep) {
    GedPoolReset(r->settings);
    r->count = 0;
    r->mode = TMB_MODE_KEY;
    r->recno = 0;
    r->key = r->tmpl = nullptr;
    r->has_pos = false;
    r->pos_key.clear();
    r->pos_recno = 0;
  }
  return QM_OK;
}

void TmbRopsFree(TmbRops** rops) {
  if (!rops || !*rops) return;
  GedPoolFree(&(*rops)->answers);
  GedPoolFree(&(*rops)->settings);
  tmb_delete(*rops);
  *rops = nullptr;
}

QmRc TmbRopsSet(TmbRops* rops, uint16_t item, uint32_t value) {
  if (!rops) return QM_NO_MEMORY;
  switch (item) {
    case TMB_ROPS_COUNT:
      rops->count = value;
      return QM_OK;
    case TMB_ROPS_MODE:
      if (value != TMB_MODE_CONTINUE && value != TMB_MODE_KEY && value != TMB_MODE_RECNO) return QM_NO_MEMORY;
      rops->mode = value;
      return QM_OK;
    case TMB_ROPS_RECNO:
      rops->recno = value;
      return QM_OK;
    case TMB_ROPS_CONTINUE:
    case TMB_ROPS_RANGE:
      return QM_OK;
    default:
      return QM_NO_MEMORY;
  }
}

QmRc TmbRopsSet(TmbRops* rops, uint16_t item, const GedNode* tree) {
  if (!rops) return QM_NO_MEMORY;
  bool ok = true;
  switch (item) {
    case TMB_ROPS_KEY:
      rops->key = tmb_copy_chain(rops->settings, tree, &ok);
      // A new key starts a new walk.
      rops->has_pos = false;
      break;
    case TMB_ROPS_TEMPLATE:
      rops->tmpl = tree ? GedCopyTree(rops->settings, tree) : nullptr;
      ok = !tree || rops->tmpl;
      break;
    default:
      return QM_NO_MEMORY;
  }
  return ok ? QM_OK : QM_NO_MEMORY;
}

uint32_t TmbRopsHits(const TmbRops* rops) { return rops ? rops->hits : 0; }
GedNode* TmbRopsAnswer(const TmbRops* rops) { return rops ? rops->first : nullptr; }

namespace {

enum class TmbReadKind { RECORDS, REFLIST };

QmRc tmb_read(TmbDb* db, const TmbIndexDef* ix, TmbReadKind kind, TmbRops* r, const char* name) {
  GedPoolReset(r->answers);
  r->hits = 0;
  r->first = nullptr;
  // An injected answer comes without hits, as the store's own would.
  if (QmRc f = cxenv_fail(name)) return f;
  const GedNode* fields = GedChild(r->tmpl);
  if (r->mode == TMB_MODE_RECNO) {
    GedNode* tree = nullptr;
    QmRc rc = tmb_fetch(db, r->recno, r->answers, &tree);
    if (rc == QM_DB_LAST) return QM_DB_LAST;
    if (rc) return rc;
    tmb_prune(tree, fields);
    r->first = tree;
    r->hits = 1;
    return QM_DB_LAST;  // one record is the whole set
  }
  TmbScan s;
  s.ix = ix;
  s.tag = GedTag(r->tmpl);
  s.key = r->key;
  s.fields = fields;
  if (r->mode == TMB_MODE_CONTINUE && r->has_pos) {
    s.has_pos = true;
    s.pos_key = r->pos_key;
    s.pos_recno = r->pos_recno;
  }
  uint32_t limit = r->count ? r->count : TMB_DEFAULT_COUNT;
  if (limit > TMB_MAX_BATCH) limit = TMB_MAX_BATCH;
  std::vector<TmbHit> hits;
  bool more = false;
  QmRc rc = tmb_scan(db, s, limit, r->answers, kind == TmbReadKind::RECORDS, hits, &more);
  if (rc) return rc;
  if (!hits.empty()) {
    r->has_pos = true;
    r->pos_key = hits.back().key;
    r->pos_recno = hits.back().recno;
  }
  GedNode* last = nullptr;
  auto chain = [&](GedNode* n) {
    if (last) {
      if (GedSibGraft(last, n, GED_GRAFT_NEXT_SIB)) return false;
    } else {
      r->first = n;
    }
    last = n;
    return true;
  };
  if (kind == TmbReadKind::RECORDS) {
    for (const auto& h : hits)
      if (!chain(h.tree)) return QM_NO_MEMORY;
  } else {
    for (size_t i = 0; i < hits.size();) {
      size_t j = i;
      std::vector<uint32_t> nums;
      while (j < hits.size() && hits[j].key == hits[i].key) nums.push_back(hits[j++].recno);
      nums.push_back(0);
      GedNode* n = GedNodeCreate(r->answers, TMB_REFLIST_TAG);
      if (!n || GedPutBINARY(n, nums.data(), nums.size() * sizeof(uint32_t)) || !chain(n)) return QM_NO_MEMORY;
      i = j;
    }
  }
  r->hits = static_cast<uint32_t>(hits.size());
  return more ? QM_OK : QM_DB_LAST;
}

}  // namespace

namespace {

QmRc tmb_index_read(TmbDb* db, uint16_t index, TmbRops* rops, TmbReadKind kind, const char* name) {
  if (!db || !db->sql || !rops) return QM_NO_MEMORY;
  const TmbIndexDef* ix = db->dict.find(index);
  if (!ix) return QM_NO_MEMORY;
  return tmb_read(db, ix, kind, rops, name);
}

}  // namespace

QmRc TmbIxRead(TmbDb* db, uint32_t flags, uint16_t index, TmbRops* rops) {
  (void)flags;
  return tmb_index_read(db, index, rops, TmbReadKind::RECORDS, "TmbIxRead");
}

QmRc TmbIxRefList(TmbDb* db, uint32_t flags, uint16_t index, TmbRops* rops) {
  (void)flags;
  return tmb_index_read(db, index, rops, TmbReadKind::REFLIST, "TmbIxRefList");
}

QmRc TmbRecRead(TmbDb* db, uint32_t flags, uint16_t container, TmbRops* rops) {
  (void)flags;
  if (!db || !db->sql || !rops || container != db->dict.container) return QM_NO_MEMORY;
  return tmb_read(db, nullptr, TmbReadKind::RECORDS, rops, "TmbRecRead");
}
