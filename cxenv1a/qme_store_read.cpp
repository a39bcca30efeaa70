// Mailbox store reads: one record, the index of a folder, the calendar, the
// deleted items, sorting, and the filter evaluator. Filters are evaluated
// here over decoded fields; SQL only ever selects by bound numbers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "qme_store_private.h"

namespace {

// Fields 27 and 9 are not looked up in the stored record during filtering: number_of answers them
// from the candidate's size and from its membership in the folder being read.
constexpr uint16_t F_SIZE = 27, F_FLAGS9 = 9;
// The type byte of a filter entry carries its operator. OP_NOT and OP_OR are valid only on a
// nested entry, and the others only on a plain one, which is why known_op leaves those two out.
constexpr uint8_t OP_EQ = 6, OP_GE = 10, OP_GT = 11, OP_LE = 12, OP_LT = 13, OP_ANY_BITS = 20, OP_BIT_ABSENT = 22,
                  OP_CONTAINS = 23, OP_NOT = 42, OP_OR = 43;
constexpr uint32_t MODE_SETTINGS = 0x102;

bool known_op(uint8_t op) {
  switch (op) {
    case OP_EQ:
    case OP_GE:
    case OP_GT:
    case OP_LE:
    case OP_LT:
    case OP_ANY_BITS:
    case OP_BIT_ABSENT:
    case OP_CONTAINS:
      return true;
    default:
      return false;
  }
}

// Validates one level and recurses into nested records, so that match_entry can later follow value
// pointers without checking them again. Each read runs this through store_filter_check before its
// query.
QmRc check_level(const QmfField* rec, size_t limit, unsigned depth) {
  // The limit includes the terminator, so the top level takes at most 99 entries and a nested
  // record at most 9. Both halves of an OP_BIT_ABSENT pair count here, although matching treats
  // them as one entry.
  if (QmfFieldCount(rec) + 1 > limit) return QM_STORE_MALFORMED;
  for (const QmfField* f = rec; f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    if (f->id == QME_FLD_NESTED) {
      // The top level is depth 0 and a nested entry found at depth 4 is refused, so nesting goes
      // at most four levels below the top. This also bounds the recursion of match_all and
      // uses_members.
      if ((f->type != OP_NOT && f->type != OP_OR) || f->vkind != QMF_RECORD || !f->value.p || depth >= 4)
        return QM_STORE_MALFORMED;
      if (QmRc rc = check_level(static_cast<const QmfField*>(f->value.p), STORE_FILTER_NESTED_MAX, depth + 1))
        return rc;
      continue;
    }
    if (!known_op(f->type)) return QM_STORE_MALFORMED;
    // OP_CONTAINS needs a text value with a pointer behind it; each other plain operator needs a
    // number, because match_entry reads value.u for them directly.
    if (f->type == OP_CONTAINS ? (f->vkind == QMF_NUM || !f->value.p) : f->vkind != QMF_NUM)
      return QM_STORE_MALFORMED;
  }
  return QM_OK;
}

// What a filter entry compares against for one candidate.
struct Eval {
  QmeStoreSession* s;
  // Held by reference, so an Eval must not outlive the candidate it was built for.
  const StoreCandidate& c;
  uint32_t undeleted_folder;  // of the top level's {60, 6} entry
  // False when the filter has no numeric folder-equals entry at its top level; field 9 then has no
  // value for any candidate.
  bool have_folder;
  // The body is fetched from the store at most once per candidate, however many entries search it,
  // and not at all when none does.
  bool body_read = false;
  std::string body;
};

// Linear search of the candidate's memberships. The pointer handed out through m_r points into the
// candidate's own vector and is valid only as long as that is unchanged.
bool member_of(const StoreCandidate& c, uint32_t folder, const StoreMember** m_r = nullptr) {
  for (const StoreMember& m : *c.members)
    if (m.folder == folder) {
      if (m_r) *m_r = &m;
      return true;
    }
  return false;
}

// A number of the candidate: its field or a pseudo-field; false when it has none.
bool number_of(Eval& e, uint16_t id, uint32_t* v) {
  switch (id) {
    case QME_FLD_RECNO:
      *v = e.c.recno;
      return true;
    case F_SIZE:
      *v = e.c.size;
      return true;
    case F_FLAGS9: {
      const StoreMember* m = nullptr;
      // Without a folder to refer to, or for an item not filed there, field 9 counts as absent, so
      // comparisons on it fail.
      if (!e.have_folder || !member_of(e.c, e.undeleted_folder, &m)) return false;
      *v = m->deleted ? 0 : 1;
      return true;
    }
    default: {
      const QmfField* f = QmfLocateField(id, e.c.rec);
      // A field that holds text or a block counts as absent for numeric operators.
      if (!f || f->vkind != QMF_NUM) return false;
      *v = f->value.u;
      return true;
    }
  }
}

// A missing or numeric field is not an error: it returns QM_OK with *have false, and the entry
// simply doesn't match. Errors come only from reading the body.
QmRc text_of(Eval& e, uint16_t id, std::string* t, bool* have) {
  *have = false;
  if (id == QME_FLD_BODY_TEXT) {
    if (!e.body_read) {
      if (QmRc rc = store_body_text(e.s, e.c.recno, &e.body)) return rc;
      e.body_read = true;
    }
    *t = e.body;
    *have = true;
    return QM_OK;
  }
  const QmfField* f = QmfLocateField(id, e.c.rec);
  if (!f || f->vkind == QMF_NUM) return QM_OK;
  *t = store_field_text(*f);
  *have = true;
  return QM_OK;
}

QmRc match_all(Eval& e, const QmfField* rec, bool any, bool* out);

// One entry (a 22 pair counts as one: `f` then points at its second half).
QmRc match_entry(Eval& e, const QmfField*& f, bool* out) {
  // A nested OP_OR passes when one of its entries does. A nested OP_NOT is evaluated as "all
  // entries pass" and then inverted, so NOT {a, b} passes as soon as either a or b fails.
  if (f->id == QME_FLD_NESTED) {
    bool r = false;
    if (QmRc rc = match_all(e, static_cast<const QmfField*>(f->value.p), f->type == OP_OR, &r)) return rc;
    *out = f->type == OP_NOT ? !r : r;
    return QM_OK;
  }
  // Folder equality is tested against all memberships rather than a stored field.
  // store_folder_value first maps the caller's number, since in-box memberships are stored as
  // folder 0.
  if (f->id == QME_FLD_FOLDER && f->type == OP_EQ) {
    *out = member_of(e.c, store_folder_value(e.s, f->value.u));
    return QM_OK;
  }
  if (f->type == OP_CONTAINS) {
    std::string hay;
    bool have = false;
    if (QmRc rc = text_of(e, f->id, &hay, &have)) return rc;
    // An empty search text matches nothing, so it can't turn into a filter that passes every item.
    std::string needle = store_field_text(*f);
    *out = have && !needle.empty() &&
           QmS6StrSearch(reinterpret_cast<const uint8_t*>(hay.c_str()),
                         reinterpret_cast<const uint8_t*>(needle.c_str())) != nullptr;
    return QM_OK;
  }
  // v stays 0 when the candidate has no such number. The comparisons also require have, so a
  // missing field does not pass as equal to 0.
  uint32_t v = 0, w = f->value.u;
  bool have = number_of(e, f->id, &v);
  switch (f->type) {
    case OP_EQ:
      *out = have && v == w;
      break;
    case OP_GE:
      *out = have && v >= w;
      break;
    case OP_GT:
      *out = have && v > w;
      break;
    case OP_LE:
      *out = have && v <= w;
      break;
    case OP_LT:
      *out = have && v < w;
      break;
    case OP_ANY_BITS:
      *out = have && (v & w) != 0;
      break;
    case OP_BIT_ABSENT: {
      // {f, 22, 0} opens the pair; the next {f, 22, bit} names the bit that must be absent.
      const QmfField* next = f + 1;
      // Looking at f + 1 stays within the record, because f is a real entry and at worst the
      // terminator follows, whose id can't equal f's.
      if (w == 0 && next->id == f->id && next->type == OP_BIT_ABSENT) {
        // f is a reference to the loop pointer of match_all, so this step makes the loop skip the
        // second half. For the pair {f, 22, 0}, {f, 22, 4}, w becomes 4: a field value of 3 passes
        // (3 & 4 = 0) and a value of 5 fails (5 & 4 = 4).
        f = next;
        w = next->value.u;
      }
      *out = (v & w) == 0;  // an item without the field has no bit set
      break;
    }
    default:
      return QM_STORE_MALFORMED;
  }
  return QM_OK;
}

// Combines the entries of one level with OR when any is set, otherwise with AND, and stops at the
// first entry that decides the result. An empty AND level yields true and an empty OR level false.
QmRc match_all(Eval& e, const QmfField* rec, bool any, bool* out) {
  bool result = !any;
  for (const QmfField* f = rec; f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED) continue;
    bool r = false;
    if (QmRc rc = match_entry(e, f, &r)) return rc;
    if (any && r) {
      result = true;
      break;
    }
    if (!any && !r) {
      result = false;
      break;
    }
  }
  *out = result;
  return QM_OK;
}

struct Candidate {
  uint32_t recno;
  uint32_t size;
  QmrecBuf fields;
  bool deleted;  // of the membership the read is about
  uint32_t folder;
};

// Whether the filter asks about memberships (60, 9), at any depth: only
// then are a candidate's memberships read.
bool uses_members(const QmfField* rec) {
  // The null test lets an absent filter through as "no memberships needed".
  for (const QmfField* f = rec; f && f->id != QMF_END; ++f) {
    if (f->id == QME_FLD_FOLDER || f->id == F_FLAGS9) return true;
    if (f->id == QME_FLD_NESTED && f->vkind == QMF_RECORD &&
        uses_members(static_cast<const QmfField*>(f->value.p)))
      return true;
  }
  return false;
}

// Runs a candidate query (recno, fields, size, deleted, folder) and keeps
// those passing the filter, with the wait routine between batches.
QmRc select_items(QmeStoreSession* s, StoreStmt& st, const QmfField* filter,
                  std::vector<std::pair<Candidate, QmfField*>>* out) {
  // Hits are appended to *out with their decoded records. On an error those already appended stay
  // there, and the caller has to release them with free_hits.
  int r;
  size_t n = 0;
  const bool with_members = uses_members(filter);
  while ((r = sqlite3_step(st.s)) == SQLITE_ROW) {
    // The wait routine runs on every QME_STORE_BATCH-th row, counting rejected rows too, so a
    // filter that passes little still lets the caller give up. Nothing has been allocated for the
    // row yet, so returning here loses nothing.
    if (++n % QME_STORE_BATCH == 0)
      if (QmRc rc = store_wait(s, QME_WAIT_READ)) return rc;
    Candidate c;
    // Columns are read by position and must keep the order of SELECT_HEAD.
    c.recno = static_cast<uint32_t>(sqlite3_column_int64(st.s, 0));
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 1));
    // Copied because SQLite's blob pointer is valid only until the statement is stepped or reset.
    c.fields.assign(p, p + sqlite3_column_bytes(st.s, 1));
    c.size = static_cast<uint32_t>(sqlite3_column_int64(st.s, 2));
    c.deleted = sqlite3_column_int(st.s, 3) != 0;
    c.folder = static_cast<uint32_t>(sqlite3_column_int64(st.s, 4));
    QmfField* rec = nullptr;
    if (QmRc rc = qmrec_read(c.fields, nullptr, 0, QM_MT_BODY_UNREADABLE, &rec)) return rc;
    bool pass = true;
    if (filter) {
      std::vector<StoreMember> members;
      // When the filter doesn't ask about memberships the vector stays empty, which saves one
      // query per candidate.
      QmRc rc = with_members ? store_members(s, c.recno, &members) : QmRc(QM_OK);
      StoreCandidate sc{c.recno, rec, &members, c.size};
      if (rc == QM_OK) rc = store_filter_match(s, filter, sc, &pass);
      if (rc) {
        QmfFreeField(rec);
        return rc;
      }
    }
    if (!pass) {
      QmfFreeField(rec);
      continue;
    }
    // From here the hit list owns rec.
    out->push_back({std::move(c), rec});
  }
  // The loop also ends on a busy store or another failure; only SQLITE_DONE means that all rows
  // were seen.
  return r == SQLITE_DONE ? QmRc(QM_OK) : store_code(r);
}

void free_hits(std::vector<std::pair<Candidate, QmfField*>>& hits) {
  for (auto& h : hits) QmfFreeField(h.second);
  hits.clear();
}

// The entry record of a hit: the asked fields (all when none), 27, the
// memberships when asked or all, and the folder the read was about.
QmRc entry_record(QmeStoreSession* s, const Candidate& c, const QmfField* rec, const QmfField* asked,
                  bool with_folder, QmfField** out) {
  *out = nullptr;
  QmRc rc = store_copy_fields(rec, asked, out);
  // The size comes from its own column, so it is added separately, under the same "asked, or all"
  // rule that store_copy_fields applies to the stored fields.
  bool want = [&](uint16_t id) { return !asked || QmfLocateField(id, asked); }(F_SIZE);
  if (rc == QM_OK && want) rc = QmfAddFieldNum(out, F_SIZE, 1, 0, c.size, 4);
  if (rc == QM_OK && (!asked || QmfLocateField(QME_FLD_MEMBER, asked))) {
    std::vector<StoreMember> members;
    rc = store_members(s, c.recno, &members);
    if (rc == QM_OK) rc = store_add_member_fields(out, c.recno, members);
  }
  if (rc == QM_OK && with_folder) rc = QmfAddFieldNum(out, QME_FLD_FOLDER, 1, 0, c.folder, 4);
  // When none of the asked fields exist, the entry still gets an empty record instead of a null
  // pointer.
  if (rc == QM_OK && !*out) rc = (*out = QmfAllocFields(0)) ? QM_OK : QM_NO_MEMORY;
  return rc;
}

// Builds the caller's list from copies, so the hits can be freed afterwards. The outputs are set
// only once every entry has succeeded; on failure *list_r and *count_r keep what the caller put
// there.
QmRc make_list(QmeStoreSession* s, std::vector<std::pair<Candidate, QmfField*>>& hits, const QmfField* asked,
               QmfRecordList** list_r, uint32_t* count_r) {
  QmfRecordList* list = QmfAllocRecordList(hits.size());
  if (!list) return QM_NO_MEMORY;
  for (size_t i = 0; i < hits.size(); ++i) {
    QmfField* rec = nullptr;
    if (QmRc rc = entry_record(s, hits[i].first, hits[i].second, asked, true, &rec)) {
      QmfFreeRecord(list);
      return rc;
    }
    list[i] = QmfRecordEntry{
        QME_TARGET_ITEM, static_cast<uint8_t>(hits[i].first.deleted ? 1 : 0), 0, hits[i].first.recno, rec, {}};
  }
  *list_r = list;
  *count_r = static_cast<uint32_t>(hits.size());
  return QM_OK;
}

// Ends in AND, so each user must append a condition, with its own parameters starting at ?2. The
// join gives one row per membership: an item filed in two folders appears twice unless that
// condition narrows it to one.
const char* const SELECT_HEAD =
    "SELECT i.recno, i.fields, i.size, m.deleted, m.folder FROM member m"
    " JOIN item i ON i.recno = m.item WHERE i.user = ?1 AND ";

}  // namespace

// ---- shared helpers

std::string store_field_text(const QmfField& f) {
  if (f.vkind == QMF_NUM || !f.value.p) return {};
  const auto* p = static_cast<const unsigned char*>(f.value.p);
  // Host 16-bit by its type, or a type-1 text ending in a 16-bit terminator
  // (host 8-bit texts end in one NUL).
  bool wide = f.type == 5 ||
              (f.type == 1 && f.length >= 2 && f.length % 2 == 0 && p[f.length - 1] == 0 && p[f.length - 2] == 0);
  if (wide) {
    // Copied into an aligned buffer with one extra zero unit, so the text is terminated even if
    // the value isn't. A value of 6 bytes gives 3 units plus the zero, and an output buffer of 4 *
    // 4 + 1 = 17 bytes. An odd last byte is dropped.
    std::vector<uint16_t> w(f.length / 2 + 1, 0);
    std::memcpy(w.data(), p, (f.length / 2) * 2);
    std::vector<uint8_t> out(w.size() * 4 + 1, 0);
    QmWS6toS6(w.data(), out.data(), out.size());
    return reinterpret_cast<const char*>(out.data());
  }
  // Stops at the first NUL or at the field's length, whichever comes first, so an unterminated
  // value is not read past its end.
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f.length));
}

bool store_name_equal(std::string_view a, std::string_view b) {
  // QmS6Cmp takes no lengths and a string_view need not end in NUL, hence the terminated copies.
  std::string x(a), y(b);
  return QmS6Cmp(reinterpret_cast<const uint8_t*>(x.c_str()), reinterpret_cast<const uint8_t*>(y.c_str())) == 0;
}

QmRc store_copy_fields(const QmfField* from, const QmfField* ids, QmfField** to) {
  // The view borrows the value pointers of `from`; qmrec_copy then turns it into a record of its
  // own that can outlive the source.
  std::vector<QmfField> view;
  for (const QmfField* f = from; f && f->id != QMF_END; ++f) {
    if (f->id == QMF_DROPPED || f->vkind == QMF_OBJECT) continue;
    if (ids && !QmfLocateField(f->id, ids)) continue;
    view.push_back(*f);
  }
  // The zeroed field serves as the terminator that qmrec_copy and the other record walks stop at.
  view.push_back(QmfField{});
  QmfField* copy = nullptr;
  if (QmRc rc = qmrec_copy(view.data(), &copy)) return rc;
  if (!*to) {
    *to = copy;
    return QM_OK;
  }
  // Appended to an existing record: the values move.
  size_t n = QmfFieldCount(copy);
  QmRc rc = QM_OK;
  for (size_t i = 0; rc == QM_OK && i < n; ++i) {
    QmfField& f = copy[i];
    // Stops at the first failure; fields appended before it remain in *to.
    rc = f.vkind == QMF_NUM ? QmfAddFieldNum(to, f.id, f.type, f.flags, f.value.u, f.length)
                            : QmfAddFieldCopy(to, f.id, f.length, f.type, f.flags, f.value.p);
  }
  QmfFreeField(copy);
  return rc;
}

QmRc store_filter_check(const QmfField* filter) {
  if (!filter) return QM_OK;
  return check_level(filter, STORE_FILTER_TOP_MAX, 0);
}

QmRc store_filter_match(QmeStoreSession* s, const QmfField* filter, const StoreCandidate& c, bool* match_r) {
  *match_r = true;
  if (!filter) return QM_OK;
  // Built anew for each candidate, so body text cached for one item can't be used for the next.
  Eval e{s, c, 0, false, false, {}};
  // Only the top level is searched: a folder entry inside a nested OR or NOT does not decide which
  // membership field 9 refers to.
  if (const QmfField* f = QmfLocateField(QME_FLD_FOLDER, filter); f && f->type == OP_EQ && f->vkind == QMF_NUM) {
    e.undeleted_folder = store_folder_value(s, f->value.u);
    e.have_folder = true;
  }
  return match_all(e, filter, false, match_r);
}

// ---- calls

QmRc QmfReadRec(QmeLoginSession* session, unsigned mode, uint16_t store_id, uint32_t recno, const QmfField* key,
                QmfField** record_r) {
  if (QmRc f = cxenv_fail("QmfReadRec")) return f;
  if (!session || !session->store || !record_r) return QM_NO_MEMORY;
  *record_r = nullptr;
  QmeStoreSession* s = session->store;
  // Store id 0 is accepted as the session's own store; any other id must equal it.
  if (store_id != 0 && store_id != session->store_id) return QM_STORE_REFUSED;
  QmfField* rec = nullptr;
  QmRc rc = QM_OK;
  // The settings can be asked for by record number or by mode. The mode combined with another
  // record number finds nothing rather than falling back to an item.
  if (recno == QME_SETTINGS_REC || mode == MODE_SETTINGS) {
    if (recno != QME_SETTINGS_REC) return QM_STORE_NO_RECORD;
    StoreStmt st;
    if ((rc = store_prepare(s, "SELECT settings FROM mailbox WHERE user = ?1", st))) return rc;
    store_bind(st, 1, s->user);
    int r = sqlite3_step(st.s);
    if (r != SQLITE_ROW) return r == SQLITE_DONE ? QmRc(QM_STORE_NO_RECORD) : store_code(r);
    // A mailbox row whose settings column is NULL is reported like a missing record.
    if (sqlite3_column_type(st.s, 0) != SQLITE_BLOB) return QM_STORE_NO_RECORD;
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st.s, 0));
    QmrecBuf b(p, p + sqlite3_column_bytes(st.s, 0));
    if ((rc = qmrec_read(b, nullptr, 0, QM_IO_ERROR, &rec))) return rc;
  } else {
    rc = store_item_record(s, recno, nullptr, &rec);
    // Items are tried first, and only "no such record" moves on to the folders; any other error,
    // such as a busy store, is returned as it is.
    if (rc == QM_STORE_NO_RECORD) {
      rc = store_folder_record(s, recno, &rec);
    } else if (rc == QM_OK) {
      std::vector<StoreMember> members;
      rc = store_members(s, recno, &members);
      // Added before the key is applied below, so a key naming the membership field can pick these
      // entries out.
      if (rc == QM_OK) rc = store_add_member_fields(&rec, recno, members);
    }
    if (rc) {
      QmfFreeField(rec);
      return rc;
    }
  }
  // Without a key the record is handed over whole. With one, the caller gets a copy of the named
  // fields, and store_copy_fields leaves objects out of it even when they are named.
  if (!key || key->id == QMF_END) {
    *record_r = rec;
    return QM_OK;
  }
  QmfField* out = nullptr;
  rc = store_copy_fields(rec, key, &out);
  QmfFreeField(rec);
  if (rc == QM_OK && !out) rc = (out = QmfAllocFields(0)) ? QM_OK : QM_NO_MEMORY;
  if (rc) return rc;
  *record_r = out;
  return QM_OK;
}

QmRc QmfReadIndex(QmeLoginSession* session, unsigned, uint16_t kind, unsigned, uint16_t, unsigned as_records,
                  const QmfField* asked, const QmfField* filter, const QmfField* key_from, const QmfField*,
                  void** out_r, uint32_t* count_r) {
  if (QmRc f = cxenv_fail("QmfReadIndex")) return f;
  if (!session || !session->store || !out_r || !count_r) return QM_NO_MEMORY;
  *out_r = nullptr;
  *count_r = 0;
  QmeStoreSession* s = session->store;
  const QmfField* k = QmfLocateField(QME_FLD_FOLDER, key_from);
  // The folder to read comes from key_from and must be a number; only the item kind is supported.
  if (kind != QME_TARGET_ITEM || !k || k->vkind != QMF_NUM) return QM_STORE_MALFORMED;
  if (QmRc rc = store_filter_check(filter)) return rc;
  uint32_t folder = store_folder_value(s, k->value.u);
  StoreStmt st;
  // "IS NULL" sorts as 0 or 1, which puts items without d528 last: values 20, NULL, 10 come out as
  // 10, 20, NULL. The record number settles ties, so the order is repeatable.
  std::string sql = std::string(SELECT_HEAD) + "m.folder = ?2 ORDER BY (i.d528 IS NULL), i.d528, i.recno";
  if (QmRc rc = store_prepare(s, sql.c_str(), st)) return rc;
  store_bind(st, 1, s->user);
  store_bind(st, 2, folder);
  std::vector<std::pair<Candidate, QmfField*>> hits;
  QmRc rc = select_items(s, st, filter, &hits);
  // as_records chooses between full entry records and a plain array of record numbers, both in
  // query order. The caller must read *out_r according to the choice it made.
  if (rc == QM_OK && as_records) {
    QmfRecordList* list = nullptr;
    rc = make_list(s, hits, asked, &list, count_r);
    if (rc == QM_OK) *out_r = list;
  } else if (rc == QM_OK) {
    // The extra element keeps the request above zero bytes, so an empty folder still yields a
    // non-null array, with a count of 0.
    auto* nums = static_cast<uint32_t*>(_QmmmAllocLocked((hits.size() + 1) * sizeof(uint32_t)));
    if (!nums) rc = QM_NO_MEMORY;
    for (size_t i = 0; nums && i < hits.size(); ++i) nums[i] = hits[i].first.recno;
    if (nums) {
      *out_r = nums;
      *count_r = static_cast<uint32_t>(hits.size());
    }
  }
  // Runs on success and failure alike; the results hold copies or plain numbers, so nothing handed
  // out points into the hits.
  free_hits(hits);
  cxenv_trace("QmfReadIndex", rc, "folder %u: %u", folder, *count_r);
  return rc;
}

QmRc QmfReadCalendar(QmeLoginSession* session, uint32_t from, uint32_t to, unsigned, const QmfField* asked,
                     const QmfField* filter, QmfRecordList** list_r, uint32_t* count_r) {
  if (QmRc f = cxenv_fail("QmfReadCalendar")) return f;
  if (!session || !session->store || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  QmeStoreSession* s = session->store;
  if (QmRc rc = store_filter_check(filter)) return rc;
  StoreStmt st;
  // Covers only undeleted items in the in-box (folder 0). BETWEEN includes both ends, so from 100
  // to 200 returns items at 100 and at 200; items without d34 never match, and from > to gives an
  // empty list.
  std::string sql = std::string(SELECT_HEAD) +
                    "m.folder = 0 AND m.deleted = 0 AND i.d34 BETWEEN ?2 AND ?3 ORDER BY i.d34, i.recno";
  if (QmRc rc = store_prepare(s, sql.c_str(), st)) return rc;
  store_bind(st, 1, s->user);
  store_bind(st, 2, from);
  store_bind(st, 3, to);
  std::vector<std::pair<Candidate, QmfField*>> hits;
  QmRc rc = select_items(s, st, filter, &hits);
  if (rc == QM_OK) rc = make_list(s, hits, asked, list_r, count_r);
  free_hits(hits);
  return rc;
}

QmRc QmfReadDeleted(QmeLoginSession* session, unsigned, const QmfField* filter, QmfRecordList** list_r,
                    uint32_t* count_r) {
  if (QmRc f = cxenv_fail("QmfReadDeleted")) return f;
  if (!session || !session->store || !list_r || !count_r) return QM_NO_MEMORY;
  *list_r = nullptr;
  *count_r = 0;
  QmeStoreSession* s = session->store;
  if (QmRc rc = store_filter_check(filter)) return rc;
  // An item deleted from folders 5 and 8 but still live in folder 3 is listed once, with folder 5
  // in its entry.
  StoreStmt st;
  // One row per item: its first membership marked deleted.
  std::string sql = std::string(SELECT_HEAD) +
                    "m.deleted = 1 AND m.folder = (SELECT min(folder) FROM member x WHERE x.item = i.recno"
                    " AND x.deleted = 1) ORDER BY (i.d528 IS NULL), i.d528, i.recno";
  if (QmRc rc = store_prepare(s, sql.c_str(), st)) return rc;
  store_bind(st, 1, s->user);
  std::vector<std::pair<Candidate, QmfField*>> hits;
  QmRc rc = select_items(s, st, filter, &hits);
  // There is no field selection here, so each entry carries all stored fields except objects, plus
  // size and memberships.
  if (rc == QM_OK) rc = make_list(s, hits, nullptr, list_r, count_r);
  free_hits(hits);
  return rc;
}

// Sorts the caller's list in place, ascending, by the first key field only. A missing key is
// refused even when the list is null, while a null list with a key succeeds. The list must end in
// an entry of kind 0.
QmRc QmfSortRecords(QmeLoginSession*, unsigned, const QmfField* key, QmfRecordList* list) {
  if (!key || key->id == QMF_END) return QM_STORE_MALFORMED;
  if (!list) return QM_OK;
  size_t n = 0;
  while (list[n].kind != 0) ++n;
  uint16_t id = key->id;
  auto value = [id](const QmfRecordEntry& e, uint32_t* v) {
    const QmfField* f = QmfLocateField(id, e.rec);
    // Only numeric fields can be sorted on; an entry whose key field holds text is treated as
    // lacking it.
    if (!f || f->vkind != QMF_NUM) return false;
    *v = f->value.u;
    return true;
  };
  // A stable sort, so entries with equal values, and those without the field, keep their previous
  // order. Values 5, none, 3 become 3, 5, none.
  std::stable_sort(list, list + n, [&](const QmfRecordEntry& a, const QmfRecordEntry& b) {
    uint32_t va = 0, vb = 0;
    bool ha = value(a, &va), hb = value(b, &vb);
    if (ha != hb) return ha;  // entries without the field go last
    // With both fields missing this returns false either way round, making the two equal as
    // std::stable_sort requires.
    return ha && va < vb;
  });
  return QM_OK;
}
