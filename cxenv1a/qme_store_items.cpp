// Mailbox store items: making, reading whole, changing, filing in folders
// and deleting. An item row keeps its plain fields apart from its
// attachment descriptors (whose bytes are fork rows), so a change of a
// flag never touches the attachments.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "qme_store_private.h"

namespace {

// Keeps an item as one item row, fork rows for its attachment bytes and member rows for the
// folders it is filed in. store_item_create splits a record into plain fields, encoded descriptors
// and memberships; store_item_record joins the fields and descriptors again, decoding the latter
// only on request; store_item_save writes back the plain fields alone. These helpers and
// store_item_delete open no transaction, so their callers hold one around writes. The calls that
// change items finish with store_touch and a commit, and an earlier return leaves nothing
// committed. Folder 0 in a member row is the in-box.
constexpr uint16_t F_SIZE = 27, F_DATE34 = 34, F_KIND35 = 35, F_PRIORITY = 112, F_SEEN131 = 131;
constexpr uint16_t F_DATE528 = 528, F_POP740 = 740, F_BODY = 42001;
constexpr uint8_t CHANGE_REPLACE = 0, CHANGE_SET = 4, CHANGE_CLEAR = 5;
constexpr uint8_t TYPE_KEY = 28;

// Fields the store makes itself on every read; never stored with the item.
bool synthesized(uint16_t id) { return id == QME_FLD_MEMBER || id == F_SIZE || id == QME_FLD_RECNO; }

// Objects and nested records go through qme_item_encode into the body column; the other kinds are
// packed into the fields column.
bool plain_value(const QmfField& f) { return f.vkind != QMF_OBJECT && f.vkind != QMF_RECORD; }

// A shallow view of chosen fields of a record (values stay the record's).
using FieldView = std::vector<QmfField>;

// Adds the terminator that record functions need, so it is called once, after the last field has
// gone in. The pointer holds until the vector changes again.
const QmfField* view_rec(FieldView& v) {
  v.push_back(QmfField{});
  return v.data();
}

// A field of another kind counts as missing: the default is returned and have is set to false.
uint32_t num_of(const QmfField* rec, uint16_t id, uint32_t dflt, bool* have = nullptr) {
  const QmfField* f = QmfLocateField(id, rec);
  bool ok = f && f->vkind == QMF_NUM;
  if (have) *have = ok;
  return ok ? f->value.u : dflt;
}

// Moves the fields of a and b into one record; both arrays are used up.
QmRc merge(QmfField* a, QmfField* b, QmfField** out) {
  size_t na = QmfFieldCount(a), nb = QmfFieldCount(b);
  QmfField* m = QmfAllocFields(na + nb);
  // Both inputs are consumed on failure too, so a caller must not free them after this call
  // whatever it returns.
  if (!m) {
    QmfFreeField(a);
    QmfFreeField(b);
    return QM_NO_MEMORY;
  }
  // The structs are copied with their value pointers. Just the two old arrays are freed
  // afterwards, because the values now belong to m.
  if (na) std::memcpy(m, a, na * sizeof(QmfField));
  if (nb) std::memcpy(m + na, b, nb * sizeof(QmfField));
  _QmmmFree(a);  // the values moved
  _QmmmFree(b);
  *out = m;
  return QM_OK;
}

QmRc column_blob(sqlite3_stmt* st, int col, QmrecBuf* out) {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
  int n = sqlite3_column_bytes(st, col);
  // An empty blob may come as a null pointer with length 0, which gives an empty buffer.
  out->assign(p, p + n);
  return QM_OK;
}

// A fork row starts with a 2-byte number and a 1-byte kind, and the rest is content. Anything
// shorter than those 3 bytes makes the whole item unreadable.
QmRc load_forks(QmeStoreSession* s, uint32_t item, std::vector<QmeForkData>* forks) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT data FROM fork WHERE item = ?1 ORDER BY seq", st)) return rc;
  store_bind(st, 1, item);
  int r;
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st.s, 0));
    if (n < 3) return QM_MT_BODY_UNREADABLE;
    forks->push_back({qmrec_get16(p), p[2], QmrecBuf(p + 3, p + n)});
  }
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// The row of an item of this mailbox: plain fields, body and distribution.
struct ItemRow {
  QmrecBuf fields, body, dist;
  // Tells a NULL column from a blob of length 0, so that store_item_record passes a distribution
  // to the decoder only if one was stored.
  bool has_dist = false;
  uint32_t size = 0;
};

QmRc load_row(QmeStoreSession* s, uint32_t item, ItemRow* row) {
  StoreStmt st;
  // Matching the user as well makes another mailbox's item look like one that does not exist.
  if (QmRc rc = store_prepare(s, "SELECT fields, body, dist, size FROM item WHERE recno = ?1 AND user = ?2", st))
    return rc;
  store_bind(st, 1, item);
  store_bind(st, 2, s->user);
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
  (void)column_blob(st.s, 0, &row->fields);  // always 0
  (void)column_blob(st.s, 1, &row->body);
  row->has_dist = sqlite3_column_type(st.s, 2) == SQLITE_BLOB;
  if (row->has_dist) (void)column_blob(st.s, 2, &row->dist);
  row->size = static_cast<uint32_t>(sqlite3_column_int64(st.s, 3));
  return QM_OK;
}

// The record bytes of `fields` without its field 740; bytes that do not walk
// as a record are taken whole.
void append_without_pop_data(std::span<const unsigned char> fields, QmrecBuf& out) {
  constexpr uint16_t F_POP_DATA = 740;
  constexpr size_t HEAD = 11;  // id, length, type, flags, form, payload length
  QmrecBuf kept;
  QmrecReader r{fields};
  uint32_t count = 0, left = 0;
  // The bytes start with a field count, which has to be written anew when a field is left out.
  bool ok = r.u32(&count);
  for (uint32_t i = 0; ok && i < count; ++i) {
    const size_t at = r.pos;
    const unsigned char* head = r.take(HEAD);
    if (!head) break;
    const uint32_t plen = qmrec_get32(head + 7);
    // A payload length of QMREC_NULL means that no payload bytes follow the head. A field 740 with
    // an 8-byte payload takes up 11 + 8 = 19 bytes.
    if (plen != QMREC_NULL && !r.take(plen)) break;
    if (qmrec_get16(head) == F_POP_DATA) continue;
    qmrec_put_bytes(kept, fields.data() + at, r.pos - at);
    ++left;
  }
  // The walk must use up the input exactly. Bytes left over, or a field cut short, send the input
  // through unchanged, so no data is silently lost from the stamp.
  ok = ok && r.ok && r.left() == 0;
  if (!ok) {
    qmrec_put_bytes(out, fields.data(), fields.size());
    return;
  }
  qmrec_put32(out, left);
  qmrec_put_bytes(out, kept.data(), kept.size());
}

// An existence and ownership test that reads no blobs, used to go through target lists cheaply.
QmRc check_item(QmeStoreSession* s, uint32_t item) {
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT 1 FROM item WHERE recno = ?1 AND user = ?2", st)) return rc;
  store_bind(st, 1, item);
  store_bind(st, 2, s->user);
  int r = sqlite3_step(st.s);
  return r == SQLITE_ROW ? QmRc(QM_OK) : r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
}

// Returns 0 on failure as well, so rc has to be tested before the count is believed.
int64_t membership_count(QmeStoreSession* s, uint32_t item, QmRc* rc) {
  StoreStmt st;
  if ((*rc = store_prepare(s, "SELECT count(*) FROM member WHERE item = ?1", st))) return 0;
  store_bind(st, 1, item);
  int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) {
    *rc = store_code(r);
    return 0;
  }
  return sqlite3_column_int64(st.s, 0);
}

// The bound of forks handed back as memory blocks (CXENV_STORE_MEMORY_FORK
// bytes; 0 = always work files).
size_t memory_fork_bound() {
  const char* v = std::getenv("CXENV_STORE_MEMORY_FORK");
  if (!v || !*v) return STORE_MEMORY_FORK;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // The whole text must be a number: "4096" gives 4096, while "64k" stops at the k and falls back
  // to STORE_MEMORY_FORK.
  return end && *end == 0 ? static_cast<size_t>(n) : STORE_MEMORY_FORK;
}

// Every item target of a list, checked to be this user's; 0xD109 for a
// list that is missing or holds another kind.
QmRc item_targets(QmeStoreSession* s, const QmfRecordList* targets, std::vector<uint32_t>* out) {
  if (!targets) return QM_STORE_MALFORMED;
  for (const QmfRecordEntry* e = targets; e->kind != 0; ++e) {
    if (e->kind != QME_TARGET_ITEM) return QM_STORE_MALFORMED;
    if (QmRc rc = check_item(s, e->recno)) return rc;
    // List order and repeated items are kept, which QmeItemListPurgeFldr needs to pair items with
    // folders by position.
    out->push_back(e->recno);
  }
  return QM_OK;
}

// Runs `each` over the items in one write transaction, with the wait
// routine between batches; any failure undoes the whole call.
template <typename Each>
QmRc over_items(QmeStoreSession* s, const std::vector<uint32_t>& items, Each each) {
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  for (size_t i = 0; i < items.size(); ++i) {
    // The test on i skips the wait before the first item. With a batch of 100 it would come before
    // items 100, 200 and so on, counted from 0.
    if (i && i % QME_STORE_BATCH == 0)
      if (QmRc rc = store_wait(s, QME_WAIT_WRITE)) return rc;
    if (QmRc rc = each(items[i])) return rc;
  }
  if (QmRc rc = store_touch(s, true, false)) return rc;
  return txn.commit();
}

QmRc purge_membership(QmeStoreSession* s, uint32_t item, uint32_t folder) {
  if (QmRc rc = store_run(s, "DELETE FROM member WHERE item = ?1 AND folder = ?2", {item, folder})) return rc;
  QmRc rc = QM_OK;
  int64_t left = membership_count(s, item, &rc);
  // This must come before the test for 0, or a failed count would look like an item without
  // folders and delete it.
  if (rc) return rc;
  // The item goes together with its last membership. This also holds if it was not filed in the
  // given folder and has no other.
  return left == 0 ? store_item_delete(s, item) : QmRc(QM_OK);
}

// One change field applied to a plain record.
QmRc apply_change(QmfField** rec, const QmfField& c) {
  // In a change record the type byte carries the operation and not a field type: replace, set bits
  // or clear bits.
  uint8_t code = c.type;
  if (code != CHANGE_REPLACE && code != CHANGE_SET && code != CHANGE_CLEAR) return QM_STORE_MALFORMED;
  // Attachments cannot be altered this way, nor can fields that are made on reading, since
  // store_item_save would drop them.
  if (!plain_value(c) || synthesized(c.id)) return QM_STORE_MALFORMED;
  QmfField* f = QmfLocateField(c.id, *rec);
  if (code != CHANGE_REPLACE) {
    if (c.vkind != QMF_NUM || (f && f->vkind != QMF_NUM)) return QM_STORE_MALFORMED;
    uint32_t old = f ? f->value.u : 0;
    // From an old value of 5, setting 2 gives 7, and clearing 4 from that gives 3. A missing field
    // counts as 0, so clearing bits of one adds it with the value 0.
    uint32_t v = code == CHANGE_SET ? (old | c.value.u) : (old & ~c.value.u);
    if (f) {
      f->value.u = v;
      return QM_OK;
    }
    return QmfAddFieldNum(rec, c.id, 1, 0, v, 4);
  }
  // A replaced field keeps its stored type; a new one takes the store's.
  uint8_t type = f ? f->type : (c.id == F_POP740 ? TYPE_KEY : 1);
  if (f) f->id = QMF_DROPPED;  // freed below, after the new value is in
  QmRc rc = c.vkind == QMF_NUM ? QmfAddFieldNum(rec, c.id, type, c.flags, c.value.u, c.length)
                               : QmfAddFieldCopy(rec, c.id, c.length, type, c.flags, c.value.p);
  // Adding a field may have moved the array, so the old pointer must not be used again; the loop
  // below finds the dropped field by its mark.
  f = nullptr;
  // Take the dropped field out for good, freeing its value.
  for (QmfField* g = *rec; g->id != QMF_END; ++g) {
    if (g->id != QMF_DROPPED) continue;
    if (rc == QM_OK) {
      // A number has no memory of its own, so just a block value is freed.
      if (g->vkind == QMF_BLOCK) _QmmmFree(g->value.p);
      size_t n = QmfFieldCount(g);
      std::memmove(g, g + 1, n * sizeof(QmfField));  // the terminator moves too
    } else {
      // If the new value could not be added, giving the field its id back restores the record as
      // it was.
      g->id = c.id;  // the old value stays
    }
    break;
  }
  return rc;
}

}  // namespace

// ---- memberships

void store_member_bytes(uint32_t item, const StoreMember& m, unsigned char out[QME_MEMBER_SIZE]) {
  // The item number is at offset 0, the deleted mark at 4, the folder at 5 and the filing time at
  // 9, followed by four zero bytes from 13. store_item_create and QmeItemModify read the mark and
  // the folder from these same offsets.
  qmrec_set32(out, item);
  out[4] = m.deleted ? 1 : 0;
  qmrec_set32(out + 5, m.folder);
  qmrec_set32(out + 9, m.filed);
  qmrec_set32(out + 13, 0);
}

QmRc store_members(QmeStoreSession* s, uint32_t item, std::vector<StoreMember>* out) {
  StoreStmt st;
  // Sorting by folder puts the in-box, folder 0, first.
  if (QmRc rc = store_prepare(s, "SELECT folder, deleted, filed FROM member WHERE item = ?1 ORDER BY folder", st))
    return rc;
  store_bind(st, 1, item);
  int r;
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW)
    out->push_back({static_cast<uint32_t>(sqlite3_column_int64(st.s, 0)), sqlite3_column_int(st.s, 1) != 0,
                    static_cast<uint32_t>(sqlite3_column_int64(st.s, 2))});
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// Adds one field per membership, all under the same id. If one fails, those already added stay in
// the record, which the caller still owns and frees.
QmRc store_add_member_fields(QmfField** rec, uint32_t item, const std::vector<StoreMember>& members) {
  for (const StoreMember& m : members) {
    unsigned char b[QME_MEMBER_SIZE];
    store_member_bytes(item, m, b);
    if (QmRc rc = QmfAddFieldCopy(rec, QME_FLD_MEMBER, QME_MEMBER_SIZE, TYPE_KEY, 0, b)) return rc;
  }
  return QM_OK;
}

// ---- item rows

QmRc store_item_record(QmeStoreSession* s, uint32_t item, const QmeDecodeMode* forks, QmfField** rec_r) {
  *rec_r = nullptr;
  ItemRow row;
  if (QmRc rc = load_row(s, item, &row)) return rc;
  QmfField* plain = nullptr;
  if (QmRc rc = qmrec_read(row.fields, nullptr, 0, QM_MT_BODY_UNREADABLE, &plain)) return rc;
  // The size comes from its own column and is added on every read, which is why store_item_save
  // has to filter it out again.
  if (QmRc rc = QmfAddFieldNum(&plain, F_SIZE, 1, 0, row.size, 4)) {
    QmfFreeField(plain);
    return rc;
  }
  // With no decode mode the result has plain fields only, and neither the body nor the forks are
  // decoded. QmeItemModify reads items this way.
  if (!forks) {
    *rec_r = plain;
    return QM_OK;
  }
  std::vector<QmeForkData> fk;
  QmfField* body = nullptr;
  QmRc rc = load_forks(s, item, &fk);
  if (rc == QM_OK) rc = qme_item_decode(row.body, fk, row.has_dist ? &row.dist : nullptr, *forks, &body);
  if (rc) {
    QmfFreeField(plain);
    return rc;
  }
  // From here merge owns both records, so neither is freed on this path.
  return merge(plain, body, rec_r);
}

// Rewrites the packed plain fields and the columns copied from them, which queries such as
// unseen_folders read. Body, distribution, forks and the size column keep their values.
QmRc store_item_save(QmeStoreSession* s, uint32_t item, const QmfField* rec) {
  FieldView v;
  for (const QmfField* f = rec; f && f->id != QMF_END; ++f)
    if (f->id != QMF_DROPPED && plain_value(*f) && !synthesized(f->id)) v.push_back(*f);
  QmrecBuf bytes;
  if (QmRc rc = qmrec_write(view_rec(v), nullptr, 0, bytes)) return rc;
  bool h528 = false, h34 = false;
  uint32_t d528 = num_of(rec, F_DATE528, 0, &h528), d34 = num_of(rec, F_DATE34, 0, &h34);
  StoreStmt st;
  if (QmRc rc = store_prepare(s,
                              "UPDATE item SET fields = ?2, d528 = ?3, d34 = ?4, f131 = ?5"
                              " WHERE recno = ?1 AND user = ?6",
                              st))
    return rc;
  store_bind(st, 1, item);
  store_bind_blob(st, 2, bytes.data(), bytes.size());
  // A parameter left unbound is NULL in SQLite, so an item without a numeric date gets NULL in
  // that column and not 0.
  if (h528) store_bind(st, 3, d528);
  if (h34) store_bind(st, 4, d34);
  store_bind(st, 5, num_of(rec, F_SEEN131, 0));
  store_bind(st, 6, s->user);
  int r = sqlite3_step(st.s);
  // An UPDATE that matches no row also ends with SQLITE_DONE, so a missing item is not reported
  // here; QmeItemModify finds that out when it loads the item first.
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

// Removes the item with its forks and memberships. It tests no user, so the number must come from
// a query or list already tied to the mailbox.
QmRc store_item_delete(QmeStoreSession* s, uint32_t item) {
  for (const char* sql : {"DELETE FROM fork WHERE item = ?1", "DELETE FROM member WHERE item = ?1",
                          "DELETE FROM item WHERE recno = ?1"})
    if (QmRc rc = store_run(s, sql, {item})) return rc;
  return QM_OK;
}

namespace {

// The walk index of the body text descriptor (field 42001) among the
// descriptors of a record, as the encoder numbers them (depth first).
bool body_index(const QmfField* rec, unsigned* next, unsigned* found) {
  for (const QmfField* f = rec; f && f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    // A nested record takes no number of its own, but the descriptors inside it do.
    if (f->vkind == QMF_RECORD) {
      if (body_index(static_cast<const QmfField*>(f->value.p), next, found)) return true;
      continue;
    }
    if (f->vkind != QMF_OBJECT || !CxeAttachmentIs(static_cast<const QmfObjectHead*>(f->value.p))) continue;
    const auto* a = static_cast<const CxeAttachment*>(f->value.p);
    // The body's index is the number of descriptors met before it. After an attachment with one
    // nested attachment, numbered 0 and 1, the body is 2.
    if (f->id == F_BODY) {
      *found = *next;
      return true;
    }
    ++*next;
    // The nested record is numbered before the extra one; the order must match the encoder's, or
    // the index would pick another fork.
    if (body_index(a->nested, next, found) || body_index(a->extra, next, found)) return true;
  }
  return false;
}

}  // namespace

// Fetches the body text without loading the other forks into memory at once: it decodes the
// descriptors, finds the body's index and then looks for that fork. An item without a body gives
// QM_OK and an empty text.
QmRc store_body_text(QmeStoreSession* s, uint32_t item, std::string* text_r) {
  text_r->clear();
  ItemRow row;
  if (QmRc rc = load_row(s, item, &row)) return rc;
  // Descriptors only: each fork is announced by its head, its bytes are read below.
  std::vector<QmeForkData> heads;
  {
    StoreStmt hs;
    // Three bytes are enough for a fork's number and kind, so large attachments are not copied out
    // of the database in this pass.
    if (QmRc rc = store_prepare(s, "SELECT substr(data, 1, 3) FROM fork WHERE item = ?1", hs)) return rc;
    store_bind(hs, 1, item);
    int r;
    while ((r = sqlite3_step(hs.s)) == SQLITE_ROW) {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(hs.s, 0));
      if (sqlite3_column_bytes(hs.s, 0) < 3) return QM_MT_BODY_UNREADABLE;
      // Four zero bytes stand in for the content, since this decode serves just to number the
      // descriptors.
      heads.push_back({qmrec_get16(p), p[2], QmrecBuf(4, 0)});
    }
    if (r != SQLITE_DONE) return store_code(r);
  }
  QmfField* body = nullptr;
  QmeDecodeMode mode;
  if (QmRc rc = qme_item_decode(row.body, heads, nullptr, mode, &body)) return rc;
  unsigned next = 0, index = 0;
  bool have = body_index(body, &next, &index);
  QmfFreeField(body);
  if (!have) return QM_OK;
  StoreStmt st;
  if (QmRc rc = store_prepare(s, "SELECT data FROM fork WHERE item = ?1", st)) return rc;
  store_bind(st, 1, item);
  int r;
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(st.s, 0));
    // The fork must carry the body's number and be of kind 1. Its text starts at offset 7, so a
    // fork of exactly 7 bytes gives an empty text.
    if (n < 7 || qmrec_get16(p) != index || p[2] != 1) continue;
    const char* t = reinterpret_cast<const char*>(p + 7);
    text_r->assign(t, strnlen(t, n - 7));  // the text ends at its NUL
    return QM_OK;
  }
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

QmRc store_item_create(QmeStoreSession* s, const QmfField* rec, const char* att_dir, uint32_t* recno_r) {
  // Memberships from field 57 (folder at offset 5, deleted bit at offset 4).
  std::vector<StoreMember> members;
  uint32_t now = static_cast<uint32_t>(CxClockNowUtc());
  FieldView plain, objects;
  for (const QmfField* f = rec; f && f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    if (f->id == QME_FLD_MEMBER) {
      // A membership value has to be a block of at least QME_MEMBER_SIZE bytes, because offsets 4
      // and 5 are read without further checks.
      if (f->vkind == QMF_NUM || !f->value.p || f->length < QME_MEMBER_SIZE) return QM_STORE_MALFORMED;
      const auto* p = static_cast<const unsigned char*>(f->value.p);
      uint32_t fv = store_folder_value(s, qmrec_get32(p + 5));
      bool dup = false;
      for (StoreMember& m : members) dup = dup || m.folder == fv;
      // The first entry for a folder wins, its deleted mark included. Converting the folder first
      // lets the in-box given as 0 and by number count as one. The filing time is the present, not
      // the one in the field.
      if (!dup) members.push_back({fv, (p[4] & 1) != 0, now});
      continue;
    }
    if (synthesized(f->id)) continue;
    (plain_value(*f) ? plain : objects).push_back(*f);
  }
  // An item that names no folder is filed in the in-box, not deleted.
  if (members.empty()) members.push_back({0, false, now});
  // The store's own fields when the item comes without them.
  auto dflt = [&](uint16_t id, uint32_t v, uint16_t len) {
    // Looks in the caller's record but adds to the view, so the caller does not see the defaults.
    if (!QmfLocateField(id, rec)) plain.push_back(QmfField{id, len, 1, 0, QMF_NUM, 0, {v}});
  };
  dflt(F_SEEN131, 0, 4);
  dflt(F_PRIORITY, 2, 2);
  dflt(F_DATE34, now, 4);
  dflt(F_DATE528, now, 4);
  QmrecBuf pbytes;
  QmeItemBytes body;
  // Both parts are encoded before the first insert, so bad input is found before any row is
  // written.
  if (QmRc rc = qmrec_write(view_rec(plain), nullptr, 0, pbytes)) return rc;
  if (QmRc rc = qme_item_encode(view_rec(objects), att_dir, body)) return rc;
  // Each folder named must be this user's.
  for (const StoreMember& m : members) {
    // Folder 0 is the in-box and needs no lookup.
    if (m.folder == 0) continue;
    QmfField* frec = nullptr;
    if (QmRc rc = store_folder_record(s, m.folder, &frec)) return rc;
    QmfFreeField(frec);
  }
  uint64_t size = pbytes.size() + body.item.size();
  // The first 7 bytes of a fork are not counted. With 100 plain bytes, 200 body bytes and forks of
  // 1007 and 5 bytes, the size is 100 + 200 + 1000 + 0 = 1300. The distribution is left out.
  for (const QmrecBuf& f : body.forks) size += f.size() > 7 ? f.size() - 7 : 0;
  uint32_t recno = 0;
  if (QmRc rc = store_next_recno(s, &recno)) return rc;
  StoreStmt st;
  if (QmRc rc = store_prepare(s,
                              "INSERT INTO item(recno, user, d528, d34, f131, size, fields, body, dist)"
                              " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                              st))
    return rc;
  // The view already has its terminator from view_rec, so it can be searched like a record, and
  // the defaults added above are found in it.
  const QmfField* pv = plain.data();
  store_bind(st, 1, recno);
  store_bind(st, 2, s->user);
  store_bind(st, 3, num_of(pv, F_DATE528, now));
  store_bind(st, 4, num_of(pv, F_DATE34, now));
  store_bind(st, 5, num_of(pv, F_SEEN131, 0));
  // The size is read back as 32 bits, so a larger sum is held at the highest value instead of
  // wrapping round to a small one.
  store_bind(st, 6, static_cast<int64_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
  store_bind_blob(st, 7, pbytes.data(), pbytes.size());
  store_bind_blob(st, 8, body.item.data(), body.item.size());
  // Left unbound, the column is NULL, which load_row reads as no distribution.
  if (body.has_dist) store_bind_blob(st, 9, body.dist.data(), body.dist.size());
  if (int r = sqlite3_step(st.s); r != SQLITE_DONE) return store_code(r);
  for (size_t i = 0; i < body.forks.size(); ++i) {
    StoreStmt fs;
    if (QmRc rc = store_prepare(s, "INSERT INTO fork(item, seq, data) VALUES(?1, ?2, ?3)", fs)) return rc;
    store_bind(fs, 1, recno);
    // The sequence number keeps the encoder's order, which load_forks restores when reading.
    store_bind(fs, 2, static_cast<int64_t>(i));
    store_bind_blob(fs, 3, body.forks[i].data(), body.forks[i].size());
    if (int r = sqlite3_step(fs.s); r != SQLITE_DONE) return store_code(r);
  }
  for (const StoreMember& m : members)
    if (QmRc rc = store_run(s, "INSERT INTO member(item, folder, deleted, filed) VALUES(?1, ?2, ?3, ?4)",
                            {recno, m.folder, m.deleted ? 1 : 0, m.filed}))
      return rc;
  *recno_r = recno;
  return QM_OK;
}

// ---- calls

QmRc QmeReadWholeItem(QmeLoginSession* session, unsigned, uint32_t recno, unsigned, unsigned, unsigned,
                      const char* work_dir, unsigned, QmfField** record_r) {
  if (QmRc f = cxenv_fail("QmeReadWholeItem")) return f;
  if (!session || !session->store || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  QmeStoreSession* s = session->store;
  QmeDecodeMode mode;
  mode.work_dir = work_dir;
  mode.materialise = true;
  mode.memory_bound = memory_fork_bound();
  mode.short_names = true;
  QmfField* rec = nullptr;
  QmRc rc = store_item_record(s, recno, &mode, &rec);
  std::vector<StoreMember> members;
  if (rc == QM_OK) rc = store_members(s, recno, &members);
  if (rc == QM_OK) rc = store_add_member_fields(&rec, recno, members);
  cxenv_trace("QmeReadWholeItem", rc, "%u", recno);
  if (rc) {
    QmfFreeField(rec);  // work files made stay with the caller's directory
    return rc;
  }
  *record_r = rec;
  return QM_OK;
}

// Builds a block of bytes that can be compared to tell whether an item would still read the same.
// It joins the store path, user, item number, sizes, plain fields and the directory file's state;
// a change of field 740 alone does not alter it.
QmRc QmeItemStamp(QmeLoginSession* session, uint32_t recno, QmHandle* stamp_r, uint32_t* length_r) {
  if (QmRc f = cxenv_fail("QmeItemStamp")) return f;
  if (!session || !session->store || !stamp_r || !length_r) return QM_NO_MEMORY;
  *stamp_r = nullptr;
  *length_r = 0;
  QmeStoreSession* s = session->store;
  // Only the plain fields change after filing (descriptors, distribution
  // and forks never do): their lengths and the size stand for the rest.
  StoreStmt st;
  if (QmRc rc = store_prepare(
          s, "SELECT fields, size, length(body), length(dist) FROM item WHERE recno = ?1 AND user = ?2", st))
    return rc;
  store_bind(st, 1, recno);
  store_bind(st, 2, s->user);
  const int r = sqlite3_step(st.s);
  if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
  QmrecBuf out;
  // The closing NUL is included so that the path and the user cannot run together: "ab" with "c"
  // differs from "a" with "bc".
  qmrec_put_bytes(out, s->path.data(), s->path.size() + 1);
  qmrec_put_bytes(out, s->user.data(), s->user.size() + 1);
  qmrec_put32(out, recno);
  // A NULL distribution reads as 0 here, so it adds the same bytes as an empty one.
  for (int column = 1; column <= 3; ++column)
    qmrec_put32(out, static_cast<uint32_t>(sqlite3_column_int64(st.s, column)));
  const auto* fields = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
  append_without_pop_data({fields, static_cast<size_t>(sqlite3_column_bytes(st.s, 0))}, out);
  // Renderings read addresses from the directory: its file's identity counts.
  // A stamp that cannot name the directory's state is none.
  struct stat sb {};
  if (s->dir_file.empty() || ::stat(s->dir_file.c_str(), &sb) != 0) return QM_IO_ERROR;
  const int64_t v[] = {int64_t(sb.st_ino),          int64_t(sb.st_size),        int64_t(sb.st_mtim.tv_sec),
                       int64_t(sb.st_mtim.tv_nsec), int64_t(sb.st_ctim.tv_sec), int64_t(sb.st_ctim.tv_nsec)};
  qmrec_put_bytes(out, v, sizeof v);
  void* block = nullptr;
  // The caller receives the handle, and the length is set once the bytes are in place.
  if (QmRc rc = _QmmemAllocLocked(out.size(), stamp_r, &block)) return rc;
  std::memcpy(block, out.data(), out.size());
  *length_r = static_cast<uint32_t>(out.size());
  return QM_OK;
}

QmRc QmeItemCreate(QmeLoginSession* session, QmfField** record) {
  if (QmRc f = cxenv_fail("QmeItemCreate")) return f;
  if (!session || !session->store || !record || !*record) return QM_NO_MEMORY;
  QmeStoreSession* s = session->store;
  StoreTxn txn(s);
  uint32_t recno = 0;
  QmRc rc = txn.begin();
  if (rc == QM_OK) rc = store_item_create(s, *record, nullptr, &recno);
  if (rc == QM_OK) rc = store_touch(s, true, false);
  if (rc == QM_OK) rc = txn.commit();
  // The number is added to the caller's record after the commit, so it always names a stored item.
  if (rc == QM_OK) rc = QmfAddFieldNum(record, QME_FLD_RECNO, 1, 0, recno, 4);
  cxenv_trace("QmeItemCreate", rc, "%u", recno);
  return rc;
}

// Applies one change record to a mixed list of items and folders. A failure at any target leaves
// the earlier ones uncommitted too.
QmRc QmeItemModify(QmeLoginSession* session, const QmfRecordList* targets, const QmfField* changes) {
  if (QmRc f = cxenv_fail("QmeItemModify")) return f;
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!targets || !changes) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  StoreTxn txn(s);
  if (QmRc rc = txn.begin()) return rc;
  bool items = false, folders = false;
  size_t n = 0;
  for (const QmfRecordEntry* e = targets; e->kind != 0; ++e, ++n) {
    if (n && n % QME_STORE_BATCH == 0)
      if (QmRc rc = store_wait(s, QME_WAIT_WRITE)) return rc;
    if (e->kind == QME_TARGET_FOLDER) {
      QmfField* frec = nullptr;
      uint32_t parent = 0;
      if (QmRc rc = store_folder_record(s, e->recno, &frec, &parent)) return rc;
      QmRc rc = QM_OK;
      for (const QmfField* c = changes; rc == QM_OK && c->id != QMF_END; ++c) {
        if (c->id == QMF_DROPPED) continue;
        // A folder's type, parent and own number cannot be altered here, so this call can rename a
        // folder but not move it.
        if (c->id == 28 || c->id == 92 || c->id == QME_FLD_FOLDER)
          rc = QM_STORE_MALFORMED;
        else
          rc = apply_change(&frec, *c);
      }
      if (rc == QM_OK) rc = store_folder_save(s, e->recno, frec);
      QmfFreeField(frec);
      if (rc) return rc;
      folders = true;
      continue;
    }
    if (e->kind != QME_TARGET_ITEM) return QM_STORE_MALFORMED;
    QmfField* rec = nullptr;
    // Only plain fields are loaded, which is all that store_item_save writes back.
    if (QmRc rc = store_item_record(s, e->recno, nullptr, &rec)) return rc;
    QmRc rc = QM_OK;
    for (const QmfField* c = changes; rc == QM_OK && c->id != QMF_END; ++c) {
      if (c->id == QMF_DROPPED) continue;
      if (c->id != QME_FLD_MEMBER) {
        rc = apply_change(&rec, *c);
        continue;
      }
      // The membership of the folder the value names (at offset 5) is replaced.
      if (c->type != CHANGE_REPLACE || c->vkind == QMF_NUM || !c->value.p || c->length < QME_MEMBER_SIZE) {
        rc = QM_STORE_MALFORMED;
        continue;
      }
      const auto* p = static_cast<const unsigned char*>(c->value.p);
      uint32_t fv = store_folder_value(s, qmrec_get32(p + 5));
      // For a folder the item is already in, just the deleted mark changes and the old filing time
      // stays. Otherwise a new membership is made with the present time.
      rc = store_run(s,
                     "INSERT INTO member(item, folder, deleted, filed) VALUES(?1, ?2, ?3, ?4)"
                     " ON CONFLICT(item, folder) DO UPDATE SET deleted = excluded.deleted",
                     {e->recno, fv, (p[4] & 1) ? 1 : 0, CxClockNowUtc()});
    }
    if (rc == QM_OK) rc = store_item_save(s, e->recno, rec);
    QmfFreeField(rec);
    if (rc) return rc;
    items = true;
  }
  // The two flags report which kinds of target were changed, so a list of items alone does not
  // count as a folder change.
  if (QmRc rc = store_touch(s, items, folders)) return rc;
  return txn.commit();
}

// Files items in one more folder and leaves their other memberships alone. The target folder is
// checked before the transaction begins.
QmRc QmeItemInsertFldr(QmeLoginSession* session, const QmfRecordList* targets, const QmeFolderArg* folder) {
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!folder) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  uint32_t fv = store_folder_value(s, folder->folder);
  if (fv) {
    QmfField* frec = nullptr;
    if (QmRc rc = store_folder_record(s, fv, &frec)) return rc;
    QmfFreeField(frec);
  }
  std::vector<uint32_t> items;
  if (QmRc rc = item_targets(s, targets, &items)) return rc;
  // Taken once, so that all items of the call share one filing time.
  int64_t now = CxClockNowUtc();
  return over_items(s, items, [&](uint32_t item) {
    // An item already in the folder keeps its row as it is, including a deleted mark and the old
    // filing time.
    return store_run(s, "INSERT OR IGNORE INTO member(item, folder, deleted, filed) VALUES(?1, ?2, 0, ?3)",
                     {item, fv, now});
  });
}

QmRc QmeItemRemoveFldr(QmeLoginSession* session, const QmfRecordList* targets, const QmeFolderArg* folder) {
  if (QmRc f = cxenv_fail("QmeItemRemoveFldr")) return f;
  if (!session || !session->store) return QM_NO_MEMORY;
  QmeStoreSession* s = session->store;
  std::vector<uint32_t> items;
  if (QmRc rc = item_targets(s, targets, &items)) return rc;
  if (!folder)  // out of the mailbox: it waits in the trash
    return over_items(s, items, [&](uint32_t item) {
      // Just the in-box membership is marked; an item filed in other folders stays visible there.
      return store_run(s, "UPDATE member SET deleted = 1 WHERE item = ?1 AND folder = 0", {item});
    });
  uint32_t fv = store_folder_value(s, folder->folder);
  return over_items(s, items, [&](uint32_t item) {
    // The item row stays even if this was its last folder. Deleting the item along with its last
    // membership is what QmeItemPurgeFldr does.
    return store_run(s, "DELETE FROM member WHERE item = ?1 AND folder = ?2", {item, fv});
  });
}

QmRc QmeItemMoveFldr(QmeLoginSession* session, const QmfRecordList* targets, const QmeFolderArg* from,
                     const QmeFolderArg* to) {
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!from || !to) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  uint32_t fv = store_folder_value(s, from->folder), tv = store_folder_value(s, to->folder);
  if (tv) {
    QmfField* frec = nullptr;
    if (QmRc rc = store_folder_record(s, tv, &frec)) return rc;
    QmfFreeField(frec);
  }
  std::vector<uint32_t> items;
  if (QmRc rc = item_targets(s, targets, &items)) return rc;
  int deleted = fv == s->trash ? 1 : 0;  // out of the trash folder: still deleted
  int64_t now = CxClockNowUtc();
  return over_items(s, items, [&](uint32_t item) {
    StoreStmt st;
    // RETURNING gives a row only if the item was in the source folder. An item that was not there
    // is passed over without an error and is not filed in the target.
    if (QmRc rc = store_prepare(s, "DELETE FROM member WHERE item = ?1 AND folder = ?2 RETURNING 1", st))
      return rc;
    store_bind(st, 1, item);
    store_bind(st, 2, fv);
    int r = sqlite3_step(st.s);
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
    // Runs the statement to its end, so that the delete is complete before the insert starts.
    while ((r = sqlite3_step(st.s)) == SQLITE_ROW) {
    }
    if (r != SQLITE_DONE) return store_code(r);
    // Replaces a membership the item may already have in the target. The mark follows from the
    // source folder alone, so a deleted mark on the old row is not carried over unless the source
    // is the trash.
    return store_run(s, "INSERT OR REPLACE INTO member(item, folder, deleted, filed) VALUES(?1, ?2, ?3, ?4)",
                     {item, tv, deleted, now});
  });
}

QmRc QmeItemPurgeFldr(QmeLoginSession* session, const QmfRecordList* targets, const QmeFolderArg* folder) {
  if (QmRc f = cxenv_fail("QmeItemPurgeFldr")) return f;
  if (!session || !session->store) return QM_NO_MEMORY;
  QmeStoreSession* s = session->store;
  std::vector<uint32_t> items;
  if (QmRc rc = item_targets(s, targets, &items)) return rc;
  // Without a folder the item is deleted outright, whatever folders it is filed in.
  if (!folder) return over_items(s, items, [&](uint32_t item) { return store_item_delete(s, item); });
  uint32_t fv = store_folder_value(s, folder->folder);
  return over_items(s, items, [&](uint32_t item) { return purge_membership(s, item, fv); });
}

// Like QmeItemPurgeFldr, but each target names its own folder in its record. A target without a
// numeric folder field fails the call before anything is deleted.
QmRc QmeItemListPurgeFldr(QmeLoginSession* session, const QmfRecordList* targets) {
  if (!session || !session->store) return QM_NO_MEMORY;
  if (!targets) return QM_STORE_MALFORMED;
  QmeStoreSession* s = session->store;
  std::vector<uint32_t> items;
  std::vector<uint32_t> folders;
  if (QmRc rc = item_targets(s, targets, &items)) return rc;
  for (const QmfRecordEntry* e = targets; e->kind != 0; ++e) {
    const QmfField* f = QmfLocateField(QME_FLD_FOLDER, e->rec);
    if (!f || f->vkind != QMF_NUM) return QM_STORE_MALFORMED;
    folders.push_back(store_folder_value(s, f->value.u));
  }
  size_t i = 0;
  // The counter pairs items with folders by position. That works because both lists were filled in
  // target order and over_items calls this once per item, in sequence.
  return over_items(s, items, [&](uint32_t item) { return purge_membership(s, item, folders[i++]); });
}
