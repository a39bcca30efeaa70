// Mailbox store folders: the tree read, making, renaming and deleting
// folders, and the two action records (settings, server-given names).
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "qme_store_private.h"

namespace {

// Reads and changes one user's folders in the SQLite store, where a folder row holds a record
// number, a parent number, a system mark and a blob of packed fields. The readers load the user's
// whole folder set with load_folders and work on it in memory, whether to compare sibling names,
// follow a path or lay out the tree. The calls that write do so inside a StoreTxn: rows are
// altered, most call store_touch, and the commit comes last, so an earlier return leaves the work
// uncommitted. Folder number 0 given to store_folder_record or store_folder_save means the
// session's in-box.
constexpr uint16_t F_NAME = 88, F_TYPE = 28, F_KIND44 = 44, F_FLAGS9 = 9, F_QUERY = 420;
constexpr uint16_t F_PARENT = 92, F_NEW_MAIL = 42051, F_ACTION = 42000, F_SETTINGS_KIND = 42105;
constexpr uint32_t ACTION_NAMES = 144, SETTINGS_ACCESS = 258;

// One row of the folder table held in memory. The fields stay packed, so code that needs a name or
// a flag has to decode them with qmrec_read and free the result.
struct FolderRow {
  uint32_t recno, parent;
  bool system;
  QmrecBuf fields;
};

// Appends to out without clearing it, in rising record number order. QmfReadFoldersRoot relies on
// that order for its siblings. On a failed step the rows read so far stay in out, so a caller must
// look at the code first.
QmRc load_folders(QmeStoreSession* s, std::vector<FolderRow>* out) {
  StoreStmt st;
  if (QmRc rc =
          store_prepare(s, "SELECT recno, parent, system, fields FROM folder WHERE user = ?1 ORDER BY recno", st))
    return rc;
  store_bind(st, 1, s->user);
  int r;
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 3));
    out->push_back({static_cast<uint32_t>(sqlite3_column_int64(st.s, 0)),
                    static_cast<uint32_t>(sqlite3_column_int64(st.s, 1)), sqlite3_column_int(st.s, 2) != 0,
                    QmrecBuf(p, p + sqlite3_column_bytes(st.s, 3))});
  }
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// A record without field 88 gives an empty string, the same as a record whose name is empty;
// callers cannot tell the two apart.
std::string name_of(const QmfField* rec) {
  const QmfField* f = QmfLocateField(F_NAME, rec);
  return f ? store_field_text(*f) : std::string();
}

// Whether a folder row is named `name` (case-insensitively).
QmRc row_named(const FolderRow& r, std::string_view name, bool* same_r) {
  QmfField* rec = nullptr;
  // The name is inside the packed fields, so the row is decoded for this one comparison. On a
  // decode failure same_r is left as it was.
  if (QmRc rc = qmrec_read(r.fields, nullptr, 0, QM_IO_ERROR, &rec)) return rc;
  *same_r = store_name_equal(name_of(rec), name);
  QmfFreeField(rec);
  return QM_OK;
}

// A sibling of `parent` other than `self` named `name`: 0xD10A.
QmRc check_sibling_name(QmeStoreSession* s, uint32_t parent, uint32_t self, const std::string& name) {
  std::vector<FolderRow> rows;
  if (QmRc rc = load_folders(s, &rows)) return rc;
  for (const FolderRow& r : rows) {
    // QmeFldrCreate passes 0 for self because its folder has no row yet. A save passes the
    // folder's own number, since a folder must not clash with itself.
    if (r.parent != parent || r.recno == self) continue;
    bool same = false;
    if (QmRc rc = row_named(r, name, &same)) return rc;
    if (same) return QM_STORE_NAME_TAKEN;
  }
  return QM_OK;
}

// Settings record 40003 of the mailbox, merged with `changes`.
QmRc merge_settings(QmeStoreSession* s, const QmfField* changes) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT settings FROM mailbox WHERE user = ?1", st)) return rc;
  store_bind(st, 1, s->user);
  int r = sqlite3_step(st.s);
  // A finished query without a row means the user has no mailbox row, which is reported apart from
  // a database error.
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_USER) : store_code(r);
  QmfField* rec = nullptr;
  // A NULL settings column leaves rec null, and the first QmfAddFieldNum below then starts the
  // record.
  if (sqlite3_column_type(st.s, 0) == SQLITE_BLOB) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
    QmrecBuf b(p, p + sqlite3_column_bytes(st.s, 0));
    if (QmRc rc = qmrec_read(b, nullptr, 0, QM_IO_ERROR, &rec)) return rc;
  }
  QmRc rc = QM_OK;
  // The changes are applied to the decoded copy, and nothing is written until the loop has ended
  // well. A non-numeric field halfway through therefore leaves the stored settings untouched. The
  // caller passes its whole record, so the selecting field 42105 is merged in like the others.
  for (const QmfField* c = changes; rc == QM_OK && c->id != QMF_END; ++c) {
    if (c->id == QMF_DROPPED) continue;
    if (c->vkind != QMF_NUM) {
      rc = QM_STORE_MALFORMED;
      break;
    }
    if (QmfField* f = QmfLocateField(c->id, rec)) {
      f->value.u = c->value.u;
      f->length = c->length;
    } else {
      // A change that gives no length is stored as a 4-byte number.
      rc = QmfAddFieldNum(&rec, c->id, 1, 0, c->value.u, c->length ? c->length : 4);
    }
  }
  QmrecBuf bytes;
  if (rc == QM_OK) rc = qmrec_write(rec, nullptr, 0, bytes);
  QmfFreeField(rec);
  if (rc) return rc;
  StoreStmt up;
  if ((rc = store_prepare(s, "UPDATE mailbox SET settings = ?2 WHERE user = ?1", up))) return rc;
  store_bind(up, 1, s->user);
  store_bind_blob(up, 2, bytes.data(), bytes.size());
  r = sqlite3_step(up.s);
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// Folder ids with an unseen item filed and not marked deleted (0 the in-box).
QmRc unseen_folders(QmeStoreSession* s, std::vector<uint32_t>* out) {
  StoreStmt st;
  // Bit 65536 of f131 marks an item as seen: 65537 has it and is skipped, 1 lacks it and counts.
  // An item filed in several folders makes each of them count, except where that membership is
  // marked deleted.
  if (QmRc rc = store_prepare(s,
                              "SELECT DISTINCT m.folder FROM member m JOIN item i ON i.recno = m.item"
                              " WHERE i.user = ?1 AND m.deleted = 0 AND (i.f131 & 65536) = 0",
                              st))
    return rc;
  store_bind(st, 1, s->user);
  int r;
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW)
    out->push_back(static_cast<uint32_t>(sqlite3_column_int64(st.s, 0)));
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

}  // namespace

// Loads one folder's decoded fields, which the caller must free. The query also matches the user,
// so another user's folder number gives QM_STORE_NO_RECORD; other calls use this as their
// ownership check.
QmRc store_folder_record(QmeStoreSession* s, uint32_t folder, QmfField** rec_r, uint32_t* parent_r) {
  *rec_r = nullptr;
  if (folder == 0) folder = s->inbox;
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT fields, parent FROM folder WHERE recno = ?1 AND user = ?2", st))
    return rc;
  store_bind(st, 1, folder);
  store_bind(st, 2, s->user);
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
  QmrecBuf b(p, p + sqlite3_column_bytes(st.s, 0));
  if (parent_r) *parent_r = static_cast<uint32_t>(sqlite3_column_int64(st.s, 1));
  return qmrec_read(b, nullptr, 0, QM_IO_ERROR, rec_r);
}

// Writes the packed fields back, and leaves the parent and system columns alone. It neither opens
// a transaction nor calls store_touch; QmeActionDispatch and QmeItemModify do both around it.
QmRc store_folder_save(QmeStoreSession* s, uint32_t folder, const QmfField* rec) {
  if (folder == 0) folder = s->inbox;
  uint32_t parent = 0;
  QmfField* old = nullptr;
  // Loading the old record proves that the folder exists and is this user's, which is why the
  // UPDATE below can go by record number alone.
  if (QmRc rc = store_folder_record(s, folder, &old, &parent)) return rc;
  std::string was = name_of(old), now = name_of(rec);
  QmfFreeField(old);
  if (now.size() > STORE_FOLDER_NAME_MAX) return QM_STORE_MALFORMED;
  // Siblings are looked at only when the name really changes. Going from "Work" to "WORK" compares
  // equal and skips the check, as does a save that just alters flags.
  if (!now.empty() && !store_name_equal(was, now))
    if (QmRc rc = check_sibling_name(s, parent, folder, now)) return rc;
  QmrecBuf bytes;
  if (QmRc rc = qmrec_write(rec, nullptr, 0, bytes)) return rc;
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "UPDATE folder SET fields = ?2 WHERE recno = ?1", st)) return rc;
  store_bind(st, 1, folder);
  store_bind_blob(st, 2, bytes.data(), bytes.size());
  int r = sqlite3_step(st.s);
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// Makes a folder from the caller's record, which must hold a numeric parent in field 92 and a
// non-numeric name in field 88. On success the new record number is added to that same record.
QmRc QmeFldrCreate(QmeLoginSession* session, QmfField** record) {
  if (QmRc f = cxenv_fail("QmeFldrCreate")) return f;
  if (!session || !session->store || !record) return QM_NO_MEMORY;
  QmeStoreSession* s = session->store;
  const QmfField* pf = QmfLocateField(F_PARENT, *record);
  const QmfField* nf = QmfLocateField(F_NAME, *record);
  if (!pf || pf->vkind != QMF_NUM || !nf || nf->vkind == QMF_NUM) return QM_STORE_MALFORMED;
  std::string name = store_field_text(*nf);
  if (name.empty() || name.size() > STORE_FOLDER_NAME_MAX) return QM_STORE_MALFORMED;
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  // Parent 0 is replaced by the in-box's real number before it is stored, because a parent of 0 in
  // the table marks the top of the tree.
  uint32_t parent = pf->value.u == 0 ? s->inbox : pf->value.u, grand = 0;
  QmfField* prec = nullptr;
  if (QmRc rc = store_folder_record(s, parent, &prec, &grand)) return rc;
  QmfFreeField(prec);
  // Depth and count limits keep the tree walk bounded.
  std::vector<FolderRow> rows;
  if (QmRc rc = load_folders(s, &rows)) return rc;
  if (rows.size() >= STORE_FOLDERS_MAX) return QM_STORE_REFUSED;
  unsigned depth = 1;
  // Counts the level the new folder would have. Under a top folder, whose parent is 0, one step is
  // made and depth ends at 2, the level QmfReadFoldersRoot would give it. Stopping past
  // STORE_DEPTH_MAX also ends the walk if parents ever form a ring.
  for (uint32_t p = parent; p != 0 && depth <= STORE_DEPTH_MAX; ++depth) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const FolderRow& r) { return r.recno == p; });
    p = it == rows.end() ? 0 : it->parent;
  }
  if (depth > STORE_DEPTH_MAX) return QM_STORE_REFUSED;
  if (QmRc rc = check_sibling_name(s, parent, 0, name)) return rc;
  QmfField* rec = nullptr;
  QmRc rc = store_copy_fields(*record, nullptr, &rec);
  // The flags field is added to a copy, so the caller's record does not change if a later step
  // fails.
  if (rc == QM_OK && !QmfLocateField(F_FLAGS9, rec)) rc = QmfAddFieldNum(&rec, F_FLAGS9, 1, 0, 0, 4);
  QmrecBuf bytes;
  if (rc == QM_OK) rc = qmrec_write(rec, nullptr, 0, bytes);
  const QmfField* tf = QmfLocateField(F_TYPE, rec);
  // The type must be read before rec is freed, since tf points into it. A missing or non-numeric
  // type is passed on as -1.
  int64_t type = tf && tf->vkind == QMF_NUM ? tf->value.u : -1;
  QmfFreeField(rec);
  uint32_t recno = 0;
  if (rc == QM_OK) rc = store_folder_insert(s, parent, type, false, bytes, &recno);
  if (rc) return rc;
  if ((rc = store_touch(s, false, true))) return rc;
  if ((rc = txn.commit())) return rc;
  // Done after the commit, so a number never appears for a folder that was not stored. The folder
  // stays in place whatever this step returns.
  return QmfAddFieldNum(record, QME_FLD_FOLDER, 1, 0, recno, 4);
}

// Deletes folders for good, in list order and in one transaction. The record number is used as
// given; 0 is not turned into the in-box here.
QmRc QmeItemPurge(QmeLoginSession* session, const QmfRecordList* targets) {
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!targets) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  for (const QmfRecordEntry* e = targets; e->kind != 0; ++e) {
    if (e->kind != QME_TARGET_FOLDER) return QM_STORE_MALFORMED;
    StoreStmt st;
    if (QmRc rc = store_prepare(s,
                                "SELECT system, (SELECT count(*) FROM folder c WHERE c.parent = f.recno)"
                                " FROM folder f WHERE recno = ?1 AND user = ?2",
                                st))
      return rc;
    store_bind(st, 1, e->recno);
    store_bind(st, 2, s->user);
    int r = sqlite3_step(st.s);
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
    // System folders and folders with subfolders are refused. Children are counted afresh for each
    // target, so a list naming a child and then its parent works, while the reverse order is
    // refused and nothing is committed.
    if (sqlite3_column_int(st.s, 0) || sqlite3_column_int64(st.s, 1) > 0) return QM_STORE_REFUSED;
    // Items filed only here go with the folder.
    std::vector<uint32_t> items;
    StoreStmt m;
    // The item numbers have to be collected before the member rows go, as those rows are what ties
    // the items to this folder.
    if (QmRc rc = store_prepare(s, "SELECT item FROM member WHERE folder = ?1", m)) return rc;
    store_bind(m, 1, e->recno);
    while ((r = sqlite3_step(m.s)) == SQLITE_ROW)
      items.push_back(static_cast<uint32_t>(sqlite3_column_int64(m.s, 0)));
    if (r != SQLITE_DONE) return store_code(r);
    if (QmRc rc = store_run(s, "DELETE FROM member WHERE folder = ?1", {e->recno})) return rc;
    for (uint32_t item : items) {
      StoreStmt c;
      if (QmRc rc = store_prepare(s, "SELECT count(*) FROM member WHERE item = ?1", c)) return rc;
      store_bind(c, 1, item);
      if ((r = sqlite3_step(c.s)) != SQLITE_ROW) return store_code(r);
      // A count of 0 means that this folder was the item's last membership; an item still filed
      // elsewhere is kept.
      if (sqlite3_column_int64(c.s, 0) == 0)
        if (QmRc rc = store_item_delete(s, item)) return rc;
    }
    if (QmRc rc = store_run(s, "DELETE FROM folder WHERE recno = ?1", {e->recno})) return rc;
  }
  if (QmRc rc = store_touch(s, true, true)) return rc;
  return txn.commit();
}

QmRc QmeActionDispatch(QmeLoginSession* session, const QmfRecordList* targets, const QmfField* record) {
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!record) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  const QmfField* kind = QmfLocateField(F_SETTINGS_KIND, record);
  const QmfField* action = QmfLocateField(F_ACTION, record);
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  // The settings path needs field 42105 to be 258 and field 42000 to be absent. It ignores
  // targets, which may be null here.
  if (kind && kind->vkind == QMF_NUM && kind->value.u == SETTINGS_ACCESS && !action) {
    if (QmRc rc = merge_settings(s, record)) return rc;
    return txn.commit();
  }
  const QmfField* bits = QmfLocateField(F_FLAGS9, record);
  if (!action || action->vkind != QMF_NUM || action->value.u != ACTION_NAMES || !bits || bits->vkind != QMF_NUM ||
      !targets)
    return QM_STORE_MALFORMED;
  for (const QmfRecordEntry* e = targets; e->kind != 0; ++e) {
    if (e->kind != QME_TARGET_FOLDER) return QM_STORE_MALFORMED;
    QmfField* frec = nullptr;
    if (QmRc rc = store_folder_record(s, e->recno, &frec)) return rc;
    QmRc rc = QM_OK;
    // The name comes from the target's own record, so one call can give several folders different
    // names, while the flag bits come from the shared record. A target without a name just gets
    // the bits.
    if (const QmfField* n = QmfLocateField(F_NAME, e->rec); n && n->vkind != QMF_NUM) {
      // Marking the old name first makes later lookups of field 88 find the new one. The loop
      // below starts again from frec, as adding a field may replace the array.
      if (QmfField* old = QmfLocateField(F_NAME, frec)) old->id = QMF_DROPPED;
      rc = QmfAddFieldCopy(&frec, F_NAME, n->length, n->type, 0, n->value.p);
      // The dropped old name is freed here; frees skip dropped fields.
      for (QmfField* g = frec; rc == QM_OK && g->id != QMF_END; ++g)
        if (g->id == QMF_DROPPED) {
          _QmmmFree(g->value.p);
          // Closes the gap. With two fields after the dropped one the count is 3, which moves
          // those two and the terminator.
          std::memmove(g, g + 1, QmfFieldCount(g) * sizeof(QmfField));
          break;
        }
    }
    if (rc == QM_OK) {
      if (QmfField* f = QmfLocateField(F_FLAGS9, frec); f && f->vkind == QMF_NUM)
        f->value.u |= bits->value.u;
      else
        rc = QmfAddFieldNum(&frec, F_FLAGS9, 1, 0, bits->value.u, 4);
    }
    // The length limit and the check against sibling names happen inside this save, so a taken
    // name fails the whole list.
    if (rc == QM_OK) rc = store_folder_save(s, e->recno, frec);
    QmfFreeField(frec);
    if (rc) return rc;
  }
  if (QmRc rc = store_touch(s, false, true)) return rc;
  return txn.commit();
}

// Returns the folder tree as a flat list in which each entry carries its level. Folders that
// cannot be reached from parent 0 are left out, so the count may be smaller than the number of
// rows.
QmRc QmfReadFoldersRoot(QmeLoginSession* session, unsigned, unsigned, unsigned, unsigned, uint32_t* new_mail_r,
                        QmfRecordList** list_r, uint32_t* count_r) {
  if (QmRc f = cxenv_fail("QmfReadFoldersRoot")) return f;
  if (!session || !session->store || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  if (new_mail_r) *new_mail_r = 0;
  QmeStoreSession* s = session->store;
  std::vector<FolderRow> rows;
  std::vector<uint32_t> unseen;
  if (QmRc rc = load_folders(s, &rows)) return rc;
  if (QmRc rc = unseen_folders(s, &unseen)) return rc;
  // Tree order: each folder followed by its subtree, siblings by record number.
  std::multimap<uint32_t, size_t> children;
  // Equal keys in a multimap keep their insertion order, so the children of a parent stay sorted
  // by record number.
  for (size_t i = 0; i < rows.size(); ++i) children.emplace(rows[i].parent, i);
  std::vector<std::pair<size_t, uint8_t>> order;
  // The starting entry is the parent number 0, which is no folder itself. Top folders therefore
  // get level 1, and the test for parent 0 below keeps the start out of the result.
  std::vector<std::pair<uint32_t, uint8_t>> stack{{0, 0}};
  while (!stack.empty()) {
    // Plain names, not a structured binding: clang (the fuzz build) cannot
    // capture a binding in the lambda below.
    const uint32_t parent = stack.back().first;
    const uint8_t level = stack.back().second;
    stack.pop_back();
    auto range = children.equal_range(parent);
    std::vector<size_t> kids;
    for (auto it = range.first; it != range.second; ++it) kids.push_back(it->second);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (level >= STORE_DEPTH_MAX) break;
      // Pushed in reverse, so the smallest number comes out first; its
      // subtree is walked before its next sibling.
      stack.push_back({rows[*it].recno, static_cast<uint8_t>(level + 1)});
    }
    if (parent != 0) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const FolderRow& r) { return r.recno == parent; });
      order.push_back({static_cast<size_t>(it - rows.begin()), level});
    }
  }
  QmfRecordList* list = QmfAllocRecordList(order.size());
  if (!list) return QM_NO_MEMORY;
  static const uint16_t shown[] = {F_NAME, F_TYPE, F_KIND44, F_FLAGS9, F_QUERY};
  // The extra zeroed entry ends the list of ids that store_copy_fields reads.
  QmfField ids[std::size(shown) + 1] = {};
  for (size_t i = 0; i < std::size(shown); ++i) ids[i].id = shown[i];
  for (size_t k = 0; k < order.size(); ++k) {
    const FolderRow& r = rows[order[k].first];
    QmfField* rec = nullptr;
    QmfField* out = nullptr;
    QmRc rc = qmrec_read(r.fields, nullptr, 0, QM_IO_ERROR, &rec);
    if (rc == QM_OK) rc = store_copy_fields(rec, ids, &out);
    QmfFreeField(rec);
    // Member rows name the in-box as 0 and not by its record number, so the number is converted
    // before it is looked up in unseen.
    uint32_t fv = store_folder_value(s, r.recno);
    if (rc == QM_OK && std::find(unseen.begin(), unseen.end(), fv) != unseen.end()) {
      rc = QmfAddFieldNum(&out, F_NEW_MAIL, 1, 0, 1, 4);
      if (fv == 0 && new_mail_r) *new_mail_r = 1;
    }
    // A folder with none of the shown fields still gets an empty record, so no returned entry has
    // a null one.
    if (rc == QM_OK && !out) rc = (out = QmfAllocFields(0)) ? QM_OK : QM_NO_MEMORY;
    if (rc) {
      // This record is not in the list yet, so it needs its own free.
      QmfFreeField(out);
      QmfFreeRecord(list);
      return rc;
    }
    list[k] = QmfRecordEntry{QME_TARGET_FOLDER, order[k].second, 0, r.recno, out, {}};
  }
  *list_r = list;
  *count_r = static_cast<uint32_t>(order.size());
  return QM_OK;
}

// Resolves a name or a slash-separated path to a folder number. The words for the in-box and the
// trash are matched against the whole name, so "inbox/Bills" is looked up in the tree.
QmRc qme_store_find_folder(QmeLoginSession* session, const char* name, uint32_t* folder_r) {
  if (!session || !session->store || !name || !folder_r) return QM_NO_MEMORY;
  QmeStoreSession* s = session->store;
  std::string n = name;
  if (store_name_equal(n, "inbox")) {
    *folder_r = 0;
    return QM_OK;
  }
  if (store_name_equal(n, "trash")) {
    *folder_r = s->trash;
    return QM_OK;
  }
  std::vector<FolderRow> rows;
  if (QmRc rc = load_folders(s, &rows)) return rc;
  uint32_t parent = s->root;
  size_t pos = 0;
  // Each part is searched among the children of the folder found before it. For "Work/Bills",
  // "Work" is sought under the root and "Bills" under the match. A trailing slash leaves an empty
  // last part, which has to match a folder with an empty name.
  while (pos <= n.size()) {
    size_t slash = n.find('/', pos);
    // The path is split while still UTF-8 and each part is then converted to the host's 8-bit text
    // for the comparison with stored names.
    std::string part =
        CxHost8FromUtf8(n.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    uint32_t found = 0;
    for (const FolderRow& r : rows) {
      if (r.parent != parent) continue;
      bool same = false;
      if (QmRc rc = row_named(r, part, &same)) return rc;
      if (same) {
        found = r.recno;
        break;
      }
    }
    if (!found) return QM_STORE_NO_RECORD;
    parent = found;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  *folder_r = parent;
  return QM_OK;
}
