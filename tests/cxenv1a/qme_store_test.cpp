// The mailbox store: a fixture mailbox written through the calls, filter and
// change tables, memberships, folders, calendar bounds, polling, forks in
// both modes, logins, the wait routine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "store_fixture.h"

namespace {

// Drives a mailbox store through its calls and checks the answers, partly by looking into the
// database file as well. Records are field arrays ended by id 0: the helpers pack plain values
// into them, make the call, copy the answer into vectors or maps and free the record, so that the
// tests compare ordinary C++ values. StoreHost sets the scene, an Engine is started on it, and a
// Login yields the session the later calls take; they have to go away in the reverse order.
// StoreFixture adds two folders and eight lettered items, chosen so that an expected result can be
// written as a string of letters.
constexpr uint32_t DAY = 86400;
// Base date of the items, in seconds. The fixture items sit at whole multiples of DAY above it, so
// a bound such as T0 + 2 * DAY falls exactly on item C and tells "at least" from "above".
constexpr uint32_t T0 = 1700000000;

// Ties QmeInit and QmeExit to a scope. Declare it before any Login that uses it: locals and
// members are destroyed in reverse order, so the sessions are then logged out before the engine
// goes.
struct Engine {
  QmeEngine* e = nullptr;
  Engine(QmeWaitRoutine w = nullptr, void* ctx = nullptr) { EXPECT_EQ(QmeInit(&e, w, ctx, 30, 60), QM_OK); }
  ~Engine() { EXPECT_EQ(QmeExit(e), QM_OK); }
};

// Keeps the result in rc instead of expecting success, because LoginRows also uses it for users
// that must be refused. Tests that need the session assert rc first.
struct Login {
  // Has to stay declared above rc. Members are initialized in declaration order, and rc's
  // initializer writes the session through &ls; the other way round, the nullptr here would wipe
  // it.
  QmeLoginSession* ls = nullptr;
  QmRc rc;
  Login(QmeEngine* e, const char* po = "PO1", const char* user = "jsmith") : rc(store_login(e, po, user, &ls)) {}
  ~Login() {
    // A refused login leaves no session, so there is nothing to log out.
    if (ls) {
      EXPECT_EQ(QmeLogout(&ls), QM_OK);
    }
  }
};

// Filled by position in the tests, so the member order matters: {T0 + DAY, 0, 4} sets the date,
// field 131 to 0 and field 112 to 4, and leaves the rest at the defaults.
struct ItemDesc {
  uint32_t date;
  uint32_t f131 = 0, f112 = 2, f35 = 1, f76 = 1;
  // Each pair is a folder number and its deleted mark, with 0 for the in-box: {{0, true}} files
  // the item in the in-box, already marked deleted.
  std::vector<std::pair<uint32_t, bool>> folders{};  // empty: the in-box
  std::string subject = "plain";
  std::string body{};
};

// Copies the bytes into a block of the store's allocator and hangs the attachment into the record
// under id. Once the add succeeds the record holds the attachment and the caller frees just the
// record.
QmRc add_body(QmfField** rec, uint16_t id, const std::vector<unsigned char>& bytes, uint16_t kind = 4) {
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = kind;
  a->data_size = static_cast<uint32_t>(bytes.size());
  a->data_mem = _QmmmAlloc(bytes.size());
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(a->data_mem, bytes.data(), bytes.size());
  QmRc rc = QmfAddFieldObject(rec, id, 1, 0, &a->head);
  // The record did not take the attachment, so it is destroyed here or it would leak.
  if (rc) a->head.destroy(a);
  return rc;
}

// Files one item and returns its record number. The number is read from the record that
// QmeItemCreate was given, so it has to be fetched before that record is freed.
uint32_t make_item(QmeLoginSession* ls, const ItemDesc& s) {
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&rec, 131, 1, 0, s.f131, 4), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 112, 1, 0, s.f112, 2), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 35, 1, 0, s.f35, 4), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 76, 1, 0, s.f76, 4), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 34, 1, 0, s.date, 4), QM_OK);
  // The same date goes under 34, which the date filters compare, and 528, which the sort test uses
  // as its key.
  EXPECT_EQ(QmfAddFieldNum(&rec, 528, 1, 0, s.date, 4), QM_OK);
  EXPECT_EQ(store_add_text8(&rec, 116, s.subject), QM_OK);
  for (auto& [f, d] : s.folders) EXPECT_EQ(store_add_member(&rec, f, d), QM_OK);
  if (!s.body.empty()) {
    std::vector<unsigned char> b(s.body.begin(), s.body.end());
    // The terminating zero is stored as part of the fork: the 18 characters of item A's body make
    // 19 bytes.
    b.push_back(0);
    EXPECT_EQ(add_body(&rec, 42001, b), QM_OK);
  }
  EXPECT_EQ(QmeItemCreate(ls, &rec), QM_OK);
  uint32_t n = store_recno_of(rec);
  QmfFreeField(rec);
  return n;
}

// Creates a folder under parent and returns its number. With rc_r the caller gets the result code
// and judges it, as the taken-name case needs; without it, success is expected here.
uint32_t make_folder(QmeLoginSession* ls, uint32_t parent, const std::string& name, QmRc* rc_r = nullptr) {
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&rec, 92, 1, 0, parent, 4), QM_OK);
  EXPECT_EQ(store_add_text8(&rec, 88, name), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 76, 1, 0, 512, 4), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 62, 1, 0, 146, 4), QM_OK);
  QmRc rc = QmeFldrCreate(ls, &rec);
  if (rc_r)
    *rc_r = rc;
  else
    EXPECT_EQ(rc, QM_OK);
  // Field 60 of the same record holds the new folder's number. If the field is missing, the result
  // is 0.
  const QmfField* f = QmfLocateField(60, rec);
  uint32_t n = f ? f->value.u : 0;
  QmfFreeField(rec);
  return n;
}

struct FolderRow {
  uint32_t recno;
  uint8_t level;
  uint32_t type;  // 0xFFFFFFFF none
  std::string name;
  // 0xFFFFFFFF when the record has no field 9, so a missing field cannot pass for the 0 that
  // FolderRows expects of user folders.
  uint32_t flags9;
  bool new_mail;
};

// Reads the folder tree from the root into plain rows, keeping the order in which the store
// returns them, since FolderRows checks that order. Names arrive in the host's 8-bit text and are
// converted to UTF-8.
std::vector<FolderRow> folders(QmeLoginSession* ls, uint32_t* new_mail = nullptr) {
  QmfRecordList* l = nullptr;
  uint32_t n = 0, nm = 0;
  EXPECT_EQ(QmfReadFoldersRoot(ls, 0, 0, 0, 1, &nm, &l, &n), QM_OK);
  if (new_mail) *new_mail = nm;
  std::vector<FolderRow> out;
  // The list has no length of its own: an entry with kind 0 ends it. The count the call reports is
  // compared with the rows found below.
  for (QmfRecordEntry* e = l; e && e->kind; ++e) {
    const QmfField* t = QmfLocateField(28, e->rec);
    const QmfField* name = QmfLocateField(88, e->rec);
    const QmfField* f9 = QmfLocateField(9, e->rec);
    // In a folder list, mark is the depth in the tree: 1 for the root, 2 for Work, 3 for Sub. In
    // an index list the same member is the deleted mark.
    out.push_back({e->recno, e->mark, t ? t->value.u : 0xFFFFFFFFu,
                   name ? CxHost8ToUtf8(static_cast<const char*>(name->value.p)) : "",
                   f9 ? f9->value.u : 0xFFFFFFFFu, QmfLocateField(42051, e->rec) != nullptr});
  }
  EXPECT_EQ(out.size(), n);
  QmfFreeRecord(l);
  return out;
}

// Reads the whole tree on each call and returns the first match, or 0 if there is none. It suits
// types that occur once; type 4 occurs twice in the standard set.
uint32_t folder_of_type(QmeLoginSession* ls, uint32_t type) {
  for (auto& f : folders(ls))
    if (f.type == type) return f.recno;
  return 0;
}

// Filter records built from a compact description.
struct F {
  uint16_t id;
  // The compare code. build() puts it where an ordinary field has its type.
  uint8_t op;
  uint32_t v = 0;
  std::string text{};          // for 23
  std::vector<F> nested = {};  // for 42119
};

// Turns the description into a filter record, calling itself for nested ones. A nested record
// becomes part of the outer one, so the caller frees just the result. An empty list gives an empty
// record, not a null pointer.
QmfField* build(const std::vector<F>& fs) {
  QmfField* rec = QmfAllocFields(0);
  for (const F& f : fs) {
    if (f.id == QME_FLD_NESTED) {
      EXPECT_EQ(QmfAddFieldRecord(&rec, f.id, f.op, 0, build(f.nested)), QM_OK);
    } else if (f.op == 23) {
      // Text is compared in the host's 8-bit form, and the length includes the terminating zero:
      // "BODY TEXT" is added with length 10.
      std::string h = CxHost8FromUtf8(f.text);
      EXPECT_EQ(QmfAddFieldCopy(&rec, f.id, static_cast<uint16_t>(h.size() + 1), 23, 0, h.c_str()), QM_OK);
    } else {
      EXPECT_EQ(QmfAddFieldNum(&rec, f.id, f.op, 0, f.v, 4), QM_OK);
    }
  }
  return rec;
}

// Item numbers from the trash read. The list includes items that merely carry the deleted mark in
// another folder, such as F in the in-box, and not just those filed in the trash folder.
std::vector<uint32_t> deleted_items(QmeLoginSession* ls) {
  QmfRecordList* l = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(QmfReadDeleted(ls, 0, nullptr, &l, &n), QM_OK);
  auto v = store_numbers(l);
  QmfFreeRecord(l);
  return v;
}

// Item numbers dated from from to to, both ends included, in the order the store returns them.
std::vector<uint32_t> calendar(QmeLoginSession* ls, uint32_t from, uint32_t to) {
  QmfRecordList* l = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(QmfReadCalendar(ls, from, to, 1, nullptr, nullptr, &l, &n), QM_OK);
  auto v = store_numbers(l);
  QmfFreeRecord(l);
  return v;
}

// One item's field-57 entries as {folder, deleted}.
std::map<uint32_t, bool> memberships(QmeLoginSession* ls, uint32_t item) {
  // Two entries for one field: the zeroed second one, with id 0, ends the key.
  QmfField key[2] = {};
  key[0].id = 57;
  QmfField* rec = nullptr;
  std::map<uint32_t, bool> m;
  // An item that cannot be read gives an empty map, which a caller sees as a wrong size.
  if (QmfReadRec(ls, 0x100, ls->store_id, item, key, &rec) != QM_OK) return m;
  for (QmfField* f = rec; f->id; ++f) {
    if (f->id != 57) continue;
    EXPECT_EQ(f->type, 28);
    EXPECT_EQ(f->length, QME_MEMBER_SIZE);
    // A membership is packed without padding: bytes 0 to 3 are the item, bit 0 of byte 4 is the
    // deleted mark, bytes 5 to 8 are the folder. The folder starts at an odd offset, so the
    // numbers are copied out with memcpy rather than read through a cast pointer.
    auto* p = static_cast<const unsigned char*>(f->value.p);
    uint32_t it, folder;
    std::memcpy(&it, p, 4);
    std::memcpy(&folder, p + 5, 4);
    EXPECT_EQ(it, item);
    m[folder] = p[4] & 1;
  }
  QmfFreeField(rec);
  return m;
}

// Reads one numeric field of an item. 0xDEADBEEF stands for an unreadable item or an absent field
// and 0xBB for a field that is not a number, so neither passes for a value the tests expect. type
// and len are written only if the field is found.
uint32_t field_num(QmeLoginSession* ls, uint32_t item, uint16_t id, uint8_t* type = nullptr,
                   uint16_t* len = nullptr) {
  QmfField* rec = nullptr;
  if (QmfReadRec(ls, 0x100, 0, item, nullptr, &rec) != QM_OK) return 0xDEADBEEF;
  const QmfField* f = QmfLocateField(id, rec);
  uint32_t v = 0xDEADBEEF;
  if (f) {
    if (type) *type = f->type;
    if (len) *len = f->length;
    v = f->vkind == QMF_NUM ? f->value.u : 0xBB;
  }
  QmfFreeField(rec);
  return v;
}

// Googletest builds a new fixture object for each test, so no test sees the mailbox of another. As
// a base-class member, host also outlives the engine and login of StoreFixture.
class StoreTest : public ::testing::Test {
 protected:
  StoreHost host;
};

// ---- the fixture mailbox and its filter table

class StoreFixture : public StoreTest {
 protected:
  // The folders come first because D and E are filed in them. The items are created in letter
  // order, which gives them rising numbers; the record number range B to D in FilterTable depends
  // on that.
  void SetUp() override {
    login = std::make_unique<Login>(engine.e);
    // A fatal failure here leaves SetUp before the null session is used, and Googletest then skips
    // the test body.
    ASSERT_EQ(login->rc, QM_OK);
    ls = login->ls;
    uint32_t root = folder_of_type(ls, 6);
    work = make_folder(ls, root, "Work");
    sub = make_folder(ls, work, "Sub");
    // A has bit 0x10000 of field 131 set, which the filters treat as seen. It is the one item with
    // a body and with a letter outside ASCII in its subject.
    id['A'] = make_item(ls, {T0, 0x10000, 2, 1, 1, {}, "Hello \xC3\x84rger", "the body text here"});
    // The one item with 4 in field 112, so "6 equal" finds it alone.
    id['B'] = make_item(ls, {T0 + DAY, 0, 4});
    // 13 is 8 + 4 + 1, so C matches the bit tests for 1, 8 and 13 on field 35.
    id['C'] = make_item(ls, {T0 + 2 * DAY, 0, 2, 13});
    // In two folders at once, for the tests that change one membership and check that the other
    // stays. 0x30000 contains 0x10000, so D counts as seen.
    id['D'] = make_item(ls, {T0 + 3 * DAY, 0x30000, 2, 1, 1, {{0, false}, {work, false}}});
    // Filed in Sub alone, so E must be missing from the in-box and calendar results.
    id['E'] = make_item(ls, {T0 + 4 * DAY, 0, 2, 1, 1, {{sub, false}}});
    // Deleted but still in the in-box: the plain index lists F, while the calendar and the
    // "undeleted" filter leave it out.
    id['F'] = make_item(ls, {T0 + 5 * DAY, 0, 2, 1, 1, {{0, true}}});
    id['G'] = make_item(ls, {T0 + 6 * DAY, 0, 2, 1, 8});
    // 2 shares no bit with 13, which keeps H out of "message list", and has bit 1 clear, which
    // brings it into "not inside or".
    id['H'] = make_item(ls, {T0 + 9 * DAY, 0x10000, 2, 2});
  }
  // Keeps the order of the letters, because the results are compared as ordered vectors.
  std::vector<uint32_t> ids(const std::string& letters) {
    std::vector<uint32_t> v;
    for (char c : letters) v.push_back(id[c]);
    return v;
  }
  // Declared before login so that it is destroyed after it; the session has to be logged out
  // before QmeExit.
  Engine engine;
  std::unique_ptr<Login> login;
  QmeLoginSession* ls = nullptr;
  uint32_t work = 0, sub = 0;
  std::map<char, uint32_t> id;
};

// Runs each filter over the in-box and compares the items found, in order. Entries of one record
// must all hold, unless the record is nested under code 43, where one is enough. E never appears,
// as it is not in the in-box.
TEST_F(StoreFixture, FilterTable) {
  struct Row {
    const char* what;
    std::vector<F> filter;
    std::string expect;  // letters, in index order
  };
  // Some rows traced: in "43 or", B matches through 112 = 4 and C because 13 & 8 is not 0. In "not
  // inside or", B matches again through 112, and H because 2 & 1 is 0. The two entries with code
  // 22 work as one test, keeping the items whose bit 0x10000 in 131 is clear: B, C, F and G.
  const std::vector<Row> rows = {
      {"none", {}, "ABCDFGH"},
      {"6 equal", {{112, 6, 4}}, "B"},
      {"10 at least", {{34, 10, T0 + 2 * DAY}}, "CDFGH"},
      {"11 above", {{QME_FLD_RECNO, 11, 0}}, "ABCDFGH"},
      {"12 at most", {{34, 12, T0 + DAY}}, "AB"},
      {"13 below", {{34, 13, T0 + DAY}}, "A"},
      {"20 any bit", {{131, 20, 0x10000}}, "ADH"},
      {"22 pair: unseen", {{131, 22, 0}, {131, 22, 0x10000}}, "BCFG"},
      {"23 case outside ASCII", {{116, 23, 0, "\xC3\xA4RGER"}}, "A"},
      {"42 not", {{QME_FLD_NESTED, 42, 0, "", {{112, 6, 4}}}}, "ACDFGH"},
      {"43 or", {{QME_FLD_NESTED, 43, 0, "", {{112, 6, 4}, {35, 20, 8}}}}, "BC"},
      {"not inside or",
       {{QME_FLD_NESTED, 43, 0, "", {{112, 6, 4}, {QME_FLD_NESTED, 42, 0, "", {{35, 20, 1}}}}}},
       "BH"},
      {"message list", {{35, 20, 13}, {76, 20, 31}}, "ABCDFG"},
      {"undeleted", {{60, 6, 0}, {9, 20, 1}}, "ABCDGH"},
      {"body", {{QME_FLD_BODY_TEXT, 23, 0, "BODY TEXT"}}, "A"},
      {"size", {{27, 11, 0}}, "ABCDFGH"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The "none" row passes a null filter, not an empty record.
    QmfField* f = r.filter.empty() ? nullptr : build(r.filter);
    EXPECT_EQ(store_index(ls, 0, f), ids(r.expect));
    QmfFreeField(f);
  }
  // A UID range on 32171, and the user folders by their own numbers.
  QmfField* range = build({{QME_FLD_RECNO, 10, id['B']}, {QME_FLD_RECNO, 12, id['D']}});
  EXPECT_EQ(store_index(ls, 0, range), ids("BCD"));
  QmfFreeField(range);
  // A folder read does not descend: E lies in Sub, below Work, and is not listed here.
  EXPECT_EQ(store_index(ls, work, nullptr), ids("D"));
  EXPECT_EQ(store_index(ls, sub, nullptr), ids("E"));
  // The in-box by its record number reads as folder 0.
  EXPECT_EQ(store_index(ls, folder_of_type(ls, 7), nullptr), ids("ABCDFGH"));
}

// Checks the size limits of a filter on both sides: 100 entries at the top and 10 in a nested
// record, the terminator counted in each.
TEST_F(StoreFixture, FilterLimits) {
  // Builds n entries that hold for each item, since a date is at least 0. The nested record
  // replaces the last one, so the top level still has n entries, and "not below 0" holds as well.
  // Only the size can then make a row fail.
  auto entries = [](size_t n, size_t nested) {
    std::vector<F> v(n, F{34, 10, 0});
    if (nested) v.back() = F{QME_FLD_NESTED, 42, 0, "", std::vector<F>(nested, F{34, 13, 0})};
    return v;
  };
  struct Row {
    size_t top, nested;
    QmRc rc;
  } rows[] = {
      {99, 0, QM_OK},                // 100 entries with the terminator
      {100, 0, QM_STORE_MALFORMED},  // 101
      {5, 9, QM_OK},                 // a nested record of 10 entries
      {5, 10, QM_STORE_MALFORMED},   // of 11
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.top * 100 + r.nested);
    QmfField* f = build(entries(r.top, r.nested));
    QmRc rc = 0;
    auto got = store_index(ls, 0, f, &rc);
    EXPECT_EQ(rc, r.rc);
    QmfFreeField(f);
  }
  // An unknown code and a text compare without text are malformed too.
  for (auto bad : {std::vector<F>{{34, 99, 1}}, std::vector<F>{{116, 23, 5}}}) {
    // Added directly and not through build(), which would turn code 23 into a text field; this
    // case needs code 23 with a number behind it.
    QmfField* f = QmfAllocFields(0);
    ASSERT_EQ(QmfAddFieldNum(&f, bad[0].id, bad[0].op, 0, bad[0].v, 4), QM_OK);
    QmRc rc = 0;
    store_index(ls, 0, f, &rc);
    EXPECT_EQ(rc, QM_STORE_MALFORMED);
    QmfFreeField(f);
  }
}

// The rows run in order on one item, each starting from what the last one left. Code 0 replaces, 4
// sets bits and 5 clears them: 131 goes from 0 to 0x20, with 0x10000 set to 0x10020, and with 0x20
// cleared to 0x10000.
TEST_F(StoreFixture, ChangeRows) {
  struct Row {
    uint16_t field;
    uint8_t code;
    uint32_t value, before, after;
  } rows[] = {
      {131, 0, 0x20, 0, 0x20},
      {131, 4, 0x10000, 0x20, 0x10020},
      {131, 5, 0x20, 0x10020, 0x10000},
      {112, 0, 4, 2, 4},
      {112, 4, 1, 4, 5},
      {112, 5, 4, 5, 1},
      {35, 4, 8, 1, 9},
      {35, 5, 1, 9, 8},
      {35, 0, 5, 8, 5},
  };
  uint32_t item = id['B'];
  QmfRecordList* t = store_targets({item});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field * 100 + r.code);
    uint32_t before = field_num(ls, item, r.field);
    // B starts with 4 in field 112 and not the 2 in that row, so the value before is not compared
    // there; the value after still is.
    if (r.field != 112 || r.code != 0) {
      EXPECT_EQ(before, r.before);
    }
    QmfField* c = QmfAllocFields(0);
    ASSERT_EQ(QmfAddFieldNum(&c, r.field, r.code, 0, r.value, 4), QM_OK);
    EXPECT_EQ(QmeItemModify(ls, t, c), QM_OK);
    QmfFreeField(c);
    EXPECT_EQ(field_num(ls, item, r.field), r.after);
  }
  // 740 replaced with code 0 and flags 3 keeps the store's type 28 and 8 bytes.
  uint32_t pop[2] = {1, 4711};
  QmfField* c = QmfAllocFields(0);
  ASSERT_EQ(QmfAddFieldCopy(&c, 740, 8, 0, 3, pop), QM_OK);
  EXPECT_EQ(QmeItemModify(ls, t, c), QM_OK);
  EXPECT_EQ(QmeItemModify(ls, t, c), QM_OK);  // twice: still one field
  QmfFreeField(c);
  QmfField* rec = nullptr;
  ASSERT_EQ(QmfReadRec(ls, 0x100, 0, item, nullptr, &rec), QM_OK);
  const QmfField* f = QmfLocateField(740, rec);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, 28);
  EXPECT_EQ(f->length, 8);
  EXPECT_EQ(std::memcmp(f->value.p, pop, 8), 0);
  int n740 = 0;
  // Counted by a loop because a locate returns a single field and could not show a second 740.
  for (QmfField* g = rec; g->id; ++g) n740 += g->id == 740;
  EXPECT_EQ(n740, 1);
  QmfFreeField(rec);
  QmfFreeRecord(t);
  // Field 57 sets and clears the deleted bit of one folder's membership only.
  QmfRecordList* d = store_targets({id['D']});
  // Sets the mark and then clears it again. D is also in the in-box, and that membership has to
  // stay undeleted through both changes.
  for (bool del : {true, false}) {
    QmfField* m = QmfAllocFields(0);
    auto v = store_member(work, del);
    ASSERT_EQ(QmfAddFieldCopy(&m, 57, QME_MEMBER_SIZE, 0, 0, v.data()), QM_OK);
    EXPECT_EQ(QmeItemModify(ls, d, m), QM_OK);
    QmfFreeField(m);
    auto ms = memberships(ls, id['D']);
    EXPECT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[work], del);
    EXPECT_FALSE(ms[0]);
  }
  // A bad change code and a change of a record number are refused.
  QmfField* bad = QmfAllocFields(0);
  // 7 is none of the change codes 0, 4 and 5 used above.
  ASSERT_EQ(QmfAddFieldNum(&bad, 131, 7, 0, 1, 4), QM_OK);
  EXPECT_EQ(QmeItemModify(ls, d, bad), QM_STORE_MALFORMED);
  QmfFreeField(bad);
  QmfFreeRecord(d);
  // No item has this number. The change itself is valid, so the error can come only from the
  // missing record.
  QmfRecordList* other = store_targets({12345});
  QmfField* ok = QmfAllocFields(0);
  ASSERT_EQ(QmfAddFieldNum(&ok, 131, 0, 0, 1, 4), QM_OK);
  EXPECT_EQ(QmeItemModify(ls, other, ok), QM_STORE_NO_RECORD);
  QmfFreeField(ok);
  QmfFreeRecord(other);
}

// The steps share one mailbox and build on each other. A is purged, D loses and regains Work, and
// B ends up in the in-box marked deleted, so the final trash read finds B and the fixture's F.
TEST_F(StoreFixture, MembershipRows) {
  uint32_t trash = folder_of_type(ls, 9);
  // Remove without a folder: out of POP3's view, waiting in the trash.
  QmfRecordList* a = store_targets({id['A']});
  EXPECT_EQ(QmeItemRemoveFldr(ls, a, nullptr), QM_OK);
  auto cal = calendar(ls, 0, 0xFFFFFFFF);
  EXPECT_EQ(std::count(cal.begin(), cal.end(), id['A']), 0);
  auto del = deleted_items(ls);
  EXPECT_NE(std::find(del.begin(), del.end(), id['A']), del.end());
  // Purge without a folder: gone from every read, forks gone from the file.
  EXPECT_EQ(QmeItemPurgeFldr(ls, a, nullptr), QM_OK);
  del = deleted_items(ls);
  EXPECT_EQ(std::count(del.begin(), del.end(), id['A']), 0);
  auto all = store_index(ls, 0, nullptr);
  EXPECT_EQ(std::count(all.begin(), all.end(), id['A']), 0);
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfReadRec(ls, 0x100, 0, id['A'], nullptr, &rec), QM_STORE_NO_RECORD);
  // Looks into the database from outside the library. Python exits with the number of fork rows
  // left for the item, so status 0 means none. A missing python3 gives the shell's status 127 and
  // fails the check too.
  std::string q =
      "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
      " sys.exit(c.execute('select count(*) from fork where "
      "item=?',(int(sys.argv[2]),)).fetchone()[0])\" " +
      host.dir() / "po1/cxstore.db" + " " + std::to_string(id['A']);
  EXPECT_EQ(WEXITSTATUS(std::system(q.c_str())), 0);
  QmfFreeRecord(a);
  // Purge in a user folder of an item also in the in-box: still in the in-box.
  QmfRecordList* d = store_targets({id['D']});
  QmeFolderArg w{work, -1};
  // With a folder given, the purge ends that one membership. The item itself stays, as it still
  // has another.
  EXPECT_EQ(QmeItemPurgeFldr(ls, d, &w), QM_OK);
  all = store_index(ls, 0, nullptr);
  EXPECT_EQ(std::count(all.begin(), all.end(), id['D']), 1);
  EXPECT_TRUE(store_index(ls, work, nullptr).empty());
  // An insert made twice is one membership.
  EXPECT_EQ(QmeItemInsertFldr(ls, d, &w), QM_OK);
  EXPECT_EQ(QmeItemInsertFldr(ls, d, &w), QM_OK);
  EXPECT_EQ(memberships(ls, id['D']).size(), 2u);
  QmfFreeRecord(d);
  // A move out of the trash folder leaves the item marked deleted.
  QmfRecordList* b = store_targets({id['B']});
  QmeFolderArg tr{trash, -1}, inbox{0, -1};
  // The source comes first, then the destination: this files B in the trash, and the second move
  // brings it back to the in-box.
  EXPECT_EQ(QmeItemMoveFldr(ls, b, &inbox, &tr), QM_OK);
  EXPECT_EQ(store_index(ls, trash, nullptr), std::vector<uint32_t>{id['B']});
  EXPECT_EQ(QmeItemMoveFldr(ls, b, &tr, &inbox), QM_OK);
  EXPECT_TRUE(store_index(ls, trash, nullptr).empty());
  del = deleted_items(ls);
  EXPECT_NE(std::find(del.begin(), del.end(), id['B']), del.end());
  QmfFreeRecord(b);
  // List purge: each entry's own folder (field 60), as the trash read gives it.
  QmfRecordList* dl = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(QmfReadDeleted(ls, 0, nullptr, &dl, &n), QM_OK);
  ASSERT_EQ(n, 2u);  // B and F
  // The list from the read is passed on as it is, because each entry's record already names the
  // folder to purge from.
  EXPECT_EQ(QmeItemListPurgeFldr(ls, dl), QM_OK);
  QmfFreeRecord(dl);
  EXPECT_TRUE(deleted_items(ls).empty());
  all = store_index(ls, 0, nullptr);
  EXPECT_EQ(std::count(all.begin(), all.end(), id['B']) + std::count(all.begin(), all.end(), id['F']), 0);
}

TEST_F(StoreFixture, FolderRows) {
  uint32_t root = folder_of_type(ls, 6);
  uint32_t c = make_folder(ls, root, "c");
  // Standard folders, then Work, Work/Sub, c in tree order.
  std::vector<std::pair<std::string, uint8_t>> shown;
  uint32_t new_mail = 0;
  auto rows = folders(ls, &new_mail);
  // Not a count of items: the in-box alone holds four unseen ones, B, C, F and G.
  EXPECT_EQ(new_mail, 1u);
  for (auto& r : rows)
    if (r.type == 6 || r.type == 7 || r.type == 0xFFFFFFFFu) shown.push_back({r.name, r.level});
  // Depth first: Sub at level 3 follows its parent Work directly, before c at level 2.
  std::vector<std::pair<std::string, uint8_t>> want = {{"", 1}, {"", 2}, {"Work", 2}, {"Sub", 3}, {"c", 2}};
  EXPECT_EQ(shown, want);
  // The standard set: types, the marker names, field 9.
  std::map<uint32_t, int> types;
  for (auto& r : rows) {
    if (r.type == 0xFFFFFFFFu) {
      EXPECT_EQ(r.flags9, 0u);
      continue;
    }
    ++types[r.type];
    EXPECT_EQ(r.flags9, 0x40u);
    if (r.type == 4)
      EXPECT_TRUE(r.name == "smczzzsffzzzsentitems" || r.name == "smczzzsffzzztodolist") << r.name;
    else
      EXPECT_EQ(r.name, "");
  }
  // Eight folders in all, the number the first-login tests expect in a new mailbox.
  EXPECT_EQ(types, (std::map<uint32_t, int>{{4, 2}, {6, 1}, {7, 1}, {9, 1}, {10, 1}, {12, 1}, {13, 1}}));
  // The in-box and the user folders holding unseen items carry 42051.
  for (auto& r : rows)
    if (r.type == 7 || r.recno == sub) {
      // Sub qualifies through E, whose field 131 is 0. Work holds just D, which is seen, so it is
      // not among the folders checked.
      EXPECT_TRUE(r.new_mail) << r.recno;
    }
  // A sibling name differing only in case is taken.
  QmRc rc = 0;
  make_folder(ls, root, "WORK", &rc);
  EXPECT_EQ(rc, QM_STORE_NAME_TAKEN);
  make_folder(ls, work, "work", &rc);  // under another parent it is free
  EXPECT_EQ(rc, QM_OK);
  // Deleting: a system folder and a folder with a child are refused.
  for (uint32_t f : {folder_of_type(ls, 7), folder_of_type(ls, 9), work}) {
    // The target kind tells the store that the number is a folder and not an item.
    QmfRecordList* t = store_targets({f}, QME_TARGET_FOLDER);
    EXPECT_EQ(QmeItemPurge(ls, t), QM_STORE_REFUSED);
    QmfFreeRecord(t);
  }
  // A rename keeps the folder's place.
  QmfRecordList* t = store_targets({work}, QME_TARGET_FOLDER);
  QmfField* ch = QmfAllocFields(0);
  ASSERT_EQ(store_add_text8(&ch, 88, "Archive"), QM_OK);
  // In a change record the type slot holds the change code. The helper has put a text type there,
  // so it is set to 0, replace.
  ch[0].type = 0;
  EXPECT_EQ(QmeItemModify(ls, t, ch), QM_OK);
  QmfFreeField(ch);
  QmfFreeRecord(t);
  auto after = folders(ls);
  // One more than in rows: of the two creations since then, "WORK" was refused and "work" below
  // Work succeeded.
  ASSERT_EQ(after.size(), rows.size() + 1);
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i].recno == work) {
      EXPECT_EQ(after[i].name, "Archive");
    }
  // Deleting c (empty) works; its number is not given again.
  QmfRecordList* tc = store_targets({c}, QME_TARGET_FOLDER);
  EXPECT_EQ(QmeItemPurge(ls, tc), QM_OK);
  QmfFreeRecord(tc);
  EXPECT_GT(make_folder(ls, root, "c"), c);
  // Settings: 0xD107 before, the time after {78, 42105 = 258}.
  QmfField key[2] = {};
  key[0].id = 78;
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfReadRec(ls, 0x102, 0, QME_SETTINGS_REC, key, &rec), QM_STORE_NO_RECORD);
  QmfField* acc = QmfAllocFields(0);
  ASSERT_EQ(QmfAddFieldNum(&acc, 78, 1, 0, T0 + 77, 4), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&acc, 42105, 1, 0, 258, 4), QM_OK);
  QmfRecordList* st = store_targets({QME_SETTINGS_REC});
  EXPECT_EQ(QmeActionDispatch(ls, st, acc), QM_OK);
  QmfFreeField(acc);
  QmfFreeRecord(st);
  ASSERT_EQ(QmfReadRec(ls, 0x102, 0, QME_SETTINGS_REC, key, &rec), QM_OK);
  ASSERT_NE(QmfLocateField(78, rec), nullptr);
  EXPECT_EQ(QmfLocateField(78, rec)->value.u, T0 + 77);
  EXPECT_EQ(QmfLocateField(42105, rec), nullptr);  // only the key asked for
  QmfFreeField(rec);
  // {42000 = 144, 9 = 0x40}: names stored and the bit ORed into two folders.
  uint32_t inbox = folder_of_type(ls, 7), cal = folder_of_type(ls, 10);
  // Each target carries its own small record with the new name, while the action record below
  // applies to both folders.
  QmfRecordList* names = store_targets({inbox, cal}, QME_TARGET_FOLDER);
  ASSERT_EQ(store_add_text8(&names[0].rec, 88, "Posteingang"), QM_OK);
  ASSERT_EQ(store_add_text8(&names[1].rec, 88, "Kalender"), QM_OK);
  QmfField* act = QmfAllocFields(0);
  ASSERT_EQ(QmfAddFieldNum(&act, 42000, 1, 0, 144, 4), QM_OK);
  // The 5 does not clear bits here as it does in QmeItemModify: both folders already have 0x40 and
  // must still have it afterwards.
  ASSERT_EQ(QmfAddFieldNum(&act, 9, 5, 0, 0x40, 4), QM_OK);
  EXPECT_EQ(QmeActionDispatch(ls, names, act), QM_OK);
  QmfFreeField(act);
  QmfFreeRecord(names);
  for (auto& r : folders(ls)) {
    if (r.recno == inbox) {
      EXPECT_EQ(r.name, "Posteingang");
    }
    if (r.recno == cal) {
      EXPECT_EQ(r.name, "Kalender");
    }
    if (r.recno == inbox || r.recno == cal) {
      EXPECT_EQ(r.flags9 & 0x40, 0x40u);
    }
  }
  // Any other action record is refused.
  QmfField* other = QmfAllocFields(0);
  ASSERT_EQ(QmfAddFieldNum(&other, 42000, 1, 0, 7, 4), QM_OK);
  EXPECT_EQ(QmeActionDispatch(ls, nullptr, other), QM_STORE_MALFORMED);
  QmfFreeField(other);
  // Another store's id is refused.
  EXPECT_EQ(QmfReadRec(ls, 0x100, 77, id['A'], nullptr, &rec), QM_STORE_REFUSED);
}

// Packs the expected query for each of the two kinds and looks for it among the folder records.
// Exactly one folder per kind must carry the same bytes in field 420.
TEST_F(StoreFixture, QueryFoldersCarryTheStandardQuery) {
  for (uint32_t kind : {8u, 11u}) {
    QmfField* q = nullptr;
    ASSERT_EQ(QmfAddFieldNum(&q, 78, 1, 0, kind, 4), QM_OK);
    ASSERT_EQ(QmfAddFieldNum(&q, 42165, 1, 0, 1, 4), QM_OK);
    ASSERT_EQ(QmfAddFieldNum(&q, 81, 1, 0, 0, 4), QM_OK);
    void* want = nullptr;
    ASSERT_EQ(QmePutStructFields(420, q, &want), QM_OK);
    QmfFreeField(q);
    QmfRecordList* l = nullptr;
    uint32_t n = 0, nm = 0;
    ASSERT_EQ(QmfReadFoldersRoot(ls, 0, 0, 0, 1, &nm, &l, &n), QM_OK);
    int same = 0;
    for (QmfRecordEntry* e = l; e->kind; ++e) {
      const QmfField* f = QmfLocateField(420, e->rec);
      // The length is compared first, so memcmp never reads past the end of either block.
      same += f && f->length == _QmmmSize(want) && std::memcmp(f->value.p, want, f->length) == 0;
    }
    EXPECT_EQ(same, 1) << kind;
    QmfFreeRecord(l);
    _QmmmFree(want);
  }
}

TEST_F(StoreFixture, CalendarBoundsAndOrder) {
  uint32_t from = T0 + 20 * DAY, to = T0 + 30 * DAY;
  // Created out of date order: at_to gets a lower number than at_from, so the expected list shows
  // that the calendar goes by date and not by record number. Both bounds count as inside, and one
  // second beyond either is outside.
  uint32_t before = make_item(ls, {from - 1});
  uint32_t at_to = make_item(ls, {to});
  uint32_t at_from = make_item(ls, {from});
  uint32_t after = make_item(ls, {to + 1});
  uint32_t gone = make_item(ls, {from + 5, 0, 2, 1, 1, {{0, true}}});
  EXPECT_EQ(calendar(ls, from, to), (std::vector<uint32_t>{at_from, at_to}));
  (void)before;
  (void)after;
  (void)gone;
  // The whole calendar leaves out F (deleted) and E (not in the in-box), by date.
  auto all = calendar(ls, 0, T0 + 10 * DAY);
  EXPECT_EQ(all, ids("ABCDGH"));
  // Sorting on 528: stable, ascending, entries without 528 last.
  QmfRecordList* l = store_targets({1, 2, 3, 4});
  // The 0 is a placeholder: the second entry gets no field 528 at all. The dates 50, none, 10, 50
  // therefore sort to 3, 1, 4, 2, with 1 before 4 because equal keys keep their order.
  uint32_t v[] = {50, 0, 10, 50};
  for (int i = 0; i < 4; ++i)
    if (i != 1) {
      ASSERT_EQ(QmfAddFieldNum(&l[i].rec, 528, 1, 0, v[i], 4), QM_OK);
    }
  QmfField key[2] = {};
  key[0].id = 528;
  key[0].type = 16;
  EXPECT_EQ(QmfSortRecords(ls, 0, key, l), QM_OK);
  EXPECT_EQ(store_numbers(l), (std::vector<uint32_t>{3, 1, 4, 2}));
  QmfFreeRecord(l);
}

// Asks the in-box index for fields 131 and 57. The records must also bring 60, which is named in
// the key, but not 116, which nobody asked for.
TEST_F(StoreFixture, IndexRecordsCarryAskedFieldsAndTheDeletedMark) {
  QmfField asked[3] = {};
  asked[0].id = 131;
  asked[1].id = 57;
  QmfField key[2] = {};
  key[0].id = 60;
  void* out = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(QmfReadIndex(ls, 0x100, 150, 0, 140, 1, asked, nullptr, key, key, &out, &n), QM_OK);
  auto* l = static_cast<QmfRecordList*>(out);
  ASSERT_EQ(n, 7u);
  for (QmfRecordEntry* e = l; e->kind; ++e) {
    EXPECT_EQ(e->kind, QME_TARGET_ITEM);
    // The fixture's F is the one deleted item in the in-box.
    EXPECT_EQ(e->mark, e->recno == id['F'] ? 1 : 0);
    EXPECT_NE(QmfLocateField(131, e->rec), nullptr);
    EXPECT_NE(QmfLocateField(57, e->rec), nullptr);
    EXPECT_EQ(QmfLocateField(116, e->rec), nullptr);
    ASSERT_NE(QmfLocateField(60, e->rec), nullptr);
    // Field 60 is the folder being read, and the in-box is 0.
    EXPECT_EQ(QmfLocateField(60, e->rec)->value.u, 0u);
  }
  QmfFreeRecord(l);
}

// ---- polling and numbers

TEST_F(StoreTest, PollSeesAnotherProcessAndNumbersAreNotReused) {
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  QmfField* a = nullptr;
  // Starts at 7 so that a poll which did not write b would show.
  uint32_t b = 7;
  // With nothing changed, the poll gives a null record and 0.
  ASSERT_EQ(QmfPoll(me.ls, &a, &b), QM_OK);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, 0u);
  // The child opens its own engine and session, because SQLite connections must not be carried
  // across a fork. It reports by exit status, as a Googletest failure recorded in the child would
  // not reach the parent.
  pid_t pid = fork();
  if (pid == 0) {
    QmeEngine* e = nullptr;
    QmeLoginSession* ls = nullptr;
    bool ok = QmeInit(&e, nullptr, nullptr, 30, 60) == QM_OK && store_login(e, "PO1", "jsmith", &ls) == QM_OK;
    QmfField* rec = nullptr;
    ok = ok && QmfAddFieldNum(&rec, 131, 1, 0, 0, 4) == QM_OK && QmeItemCreate(ls, &rec) == QM_OK;
    // Unlike exit or a return, _exit runs no destructors or exit handlers, so the child does not
    // log out the parent's session or tear down its fixture.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The child has ended, so its item is in the store by now. The first poll reports the change and
  // the one after it is empty again: a change is reported once.
  ASSERT_EQ(QmfPoll(me.ls, &a, &b), QM_OK);
  EXPECT_NE(a, nullptr);
  QmfFreeField(a);
  ASSERT_EQ(QmfPoll(me.ls, &a, &b), QM_OK);
  EXPECT_EQ(a, nullptr);
  // The next number is the next item's; a purge gives no number back.
  uint32_t next = 0;
  // Tells the number without using it up, so the item made next has to get it.
  ASSERT_EQ(QmfReadNextDrn(me.ls, &next), QM_OK);
  uint32_t made = make_item(me.ls, {T0});
  EXPECT_EQ(made, next);
  QmfRecordList* t = store_targets({made});
  EXPECT_EQ(QmeItemPurgeFldr(me.ls, t, nullptr), QM_OK);
  QmfFreeRecord(t);
  EXPECT_GT(make_item(me.ls, {T0}), made);
  // Folder changes show in b.
  make_folder(me.ls, folder_of_type(me.ls, 6), "x");
  ASSERT_EQ(QmfPoll(me.ls, &a, &b), QM_OK);
  EXPECT_EQ(b, 1u);
  // Items were made and purged since the last poll, so a may be set as well and is freed.
  QmfFreeField(a);
}

// ---- forks

std::vector<unsigned char> pattern(size_t n) {
  std::vector<unsigned char> v(n);
  // 131 is odd, so the product's low byte runs through 256 values before repeating; the second
  // term changes the run every 512 bytes, so blocks that are swapped or lost show up. Byte 1 is
  // 131 and byte 512 is 1.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9));
  return v;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as empty.
std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Files one item with five forks and reads it back twice, with the forks held in memory up to a
// limit and then with all of them as work files.
TEST_F(StoreTest, ForksComeBackWholeInBothModes) {
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  // The empty fork, the smallest, both sides of the 65536 byte limit, and one far above it.
  const size_t sizes[] = {0, 1, 65536, 65537, 3u << 20};
  QmfField* rec = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&rec, 35, 1, 0, 1, 4), QM_OK);
  // All five have the same id, so they can be told apart only by position; the read has to return
  // them in this order.
  for (size_t n : sizes) ASSERT_EQ(add_body(&rec, 42002, pattern(n), 1), QM_OK);
  ASSERT_EQ(QmeItemCreate(me.ls, &rec), QM_OK);
  uint32_t item = store_recno_of(rec);
  QmfFreeField(rec);
  for (const char* mode : {"", "0"}) {
    SCOPED_TRACE(mode);
    ::setenv("CXENV_STORE_MEMORY_FORK", mode, 1);
    // A new directory for each mode, so the second read cannot pick up files of the first.
    TempDir work;
    QmfField* whole = nullptr;
    ASSERT_EQ(QmeReadWholeItem(me.ls, 57, item, 0, 0, 0, work.path().c_str(), 0, &whole), QM_OK);
    size_t k = 0;
    for (QmfField* f = whole; f->id; ++f) {
      if (f->id != 42002) continue;
      auto* a = static_cast<CxeAttachment*>(f->value.p);
      // Stops before a surplus fork would index past the end of sizes.
      ASSERT_LT(k, std::size(sizes));
      size_t n = sizes[k++];
      const QmfField* kind = QmfLocateField(QME_FLD_STREAM_KIND, a->data_stream);
      ASSERT_NE(kind, nullptr);
      // The limit is inclusive: 65536 bytes stay in memory, 65537 go to a file. With mode "0" even
      // the empty fork becomes a file.
      bool memory = mode[0] == 0 && n <= 65536;
      EXPECT_EQ(kind->value.u, memory ? 1u : 3u) << n;
      std::vector<unsigned char> got;
      if (memory) {
        ASSERT_NE(a->data_mem, nullptr);
        auto* p = static_cast<unsigned char*>(a->data_mem);
        // The length is taken from the block itself, so a block of the wrong size fails the
        // comparison even if its first bytes are right.
        got.assign(p, p + _QmmmSize(a->data_mem));
      } else {
        const QmfField* path = QmfLocateField(QME_FLD_STREAM_PATH, a->data_stream);
        ASSERT_NE(path, nullptr);
        std::string p = static_cast<const char*>(path->value.p);
        // True if the path starts with the work directory. What follows the slash is a file name
        // of at most 12 characters.
        EXPECT_EQ(p.rfind(work.path() + "/", 0), 0u);
        EXPECT_LE(p.size() - work.path().size() - 1, 12u);
        got = slurp(p);
      }
      EXPECT_TRUE(got == pattern(n)) << n;
    }
    // Catches missing forks, which the loop alone would not notice.
    EXPECT_EQ(k, std::size(sizes));
    EXPECT_NE(QmfLocateField(57, whole), nullptr);
    EXPECT_NE(QmfLocateField(27, whole), nullptr);
    QmfFreeField(whole);
  }
  ::unsetenv("CXENV_STORE_MEMORY_FORK");
}

TEST_F(StoreTest, ItemsMadeFromReadItemsKeepTheirForks) {
  // A whole item read with its forks as work files is filed again as it
  // came: the forks named by stream references are read from those files.
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  QmfField* rec = nullptr;
  ASSERT_EQ(add_body(&rec, 42002, pattern(200000), 1), QM_OK);
  ASSERT_EQ(QmeItemCreate(me.ls, &rec), QM_OK);
  uint32_t first = store_recno_of(rec);
  QmfFreeField(rec);
  ::setenv("CXENV_STORE_MEMORY_FORK", "0", 1);
  // Has to outlive the second QmeItemCreate: the record holds just the paths of its forks, and the
  // files lie in here.
  TempDir work;
  QmfField* whole = nullptr;
  ASSERT_EQ(QmeReadWholeItem(me.ls, 57, first, 0, 0, 0, work.path().c_str(), 0, &whole), QM_OK);
  ASSERT_EQ(QmeItemCreate(me.ls, &whole), QM_OK);  // filed where the first one is
  uint32_t second = store_recno_of(whole);
  QmfFreeField(whole);
  ::setenv("CXENV_STORE_MEMORY_FORK", "1000000", 1);
  // With the limit raised to 1000000, the fork of 200000 bytes comes back in memory and can be
  // compared directly.
  ASSERT_EQ(QmeReadWholeItem(me.ls, 57, second, 0, 0, 0, work.path().c_str(), 0, &whole), QM_OK);
  ::unsetenv("CXENV_STORE_MEMORY_FORK");
  const QmfField* f = QmfLocateField(42002, whole);
  ASSERT_NE(f, nullptr);
  auto* a = static_cast<const CxeAttachment*>(f->value.p);
  ASSERT_NE(a->data_mem, nullptr);
  auto* p = static_cast<const unsigned char*>(a->data_mem);
  EXPECT_TRUE(std::vector<unsigned char>(p, p + _QmmmSize(a->data_mem)) == pattern(200000));
  QmfFreeField(whole);
}

// ---- logins

TEST_F(StoreTest, LoginRows) {
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  EXPECT_EQ(me.ls->state, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(me.ls->cabinet), "Jo Smith");
  EXPECT_EQ(me.ls->host_language, CX_LANG_US);
  struct Row {
    const char* password;
    const char* fail;
    uint32_t word;
  } rows[] = {
      {"Secret-1", nullptr, 0},
      {"secret-1", nullptr, 1},
      {"", nullptr, 1},
      {"Secret-1", "qmds_check_password:0:0x8200", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.password);
    // The last row has the right password but makes the check itself fail, and the answer must
    // still be 1: an error counts as a refusal.
    cxenv_fail_set(r.fail);
    QmeConjureArgs args{me.ls, r.password, 0};
    // 77 is neither answer, so a word left unwritten would show.
    uint32_t word = 77;
    (void)QmeConjureFun(2, &args, &word);  // the word alone is the answer
    EXPECT_EQ(word, r.word);
    cxenv_fail_set(nullptr);
  }
  QmeConjureArgs args{me.ls, "Secret-1", 0};
  uint32_t word = 0;
  // An unknown mode also leaves the refusing word, although it started as 0.
  EXPECT_EQ(QmeConjureFun(3, &args, &word), QM_MODE_UNSUPPORTED);
  EXPECT_EQ(word, 1u);
  // Unknown users, lists and post offices without a store.
  for (auto [po, user] : {std::pair{"PO1", "nobody"}, {"PO1", "sales"}, {"PO3", "nobox"}, {"PO9", "jsmith"}}) {
    Login l(engine.e, po, user);
    EXPECT_EQ(l.rc, QM_STORE_NO_USER) << po << "/" << user;
  }
  // A store path in the login record (field 42136) is used as given; the
  // agent address 412/413 is kept with the session.
  std::string other = host.dir() / "elsewhere";
  ::mkdir(other.c_str(), 0755);
  QmfField* rec = nullptr;
  ASSERT_EQ(store_add_text16(&rec, 52, "DEMO"), QM_OK);
  ASSERT_EQ(store_add_text16(&rec, 71, "PO1"), QM_OK);
  ASSERT_EQ(store_add_text16(&rec, 128, "mmuster"), QM_OK);
  ASSERT_EQ(QmfAddFieldCopy(&rec, 42136, static_cast<uint16_t>(other.size() + 1), 7, 0, other.c_str()), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&rec, 42000, 1, 0, 103, 4), QM_OK);
  ASSERT_EQ(store_add_text8(&rec, 412, "agent.example"), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&rec, 413, 1, 0, 1677, 4), QM_OK);
  QmeLoginSession* at = nullptr;
  // Called directly with a record built by hand, because store_login takes no path or agent
  // address.
  ASSERT_EQ(QmeLogin(engine.e, rec, &at, 0, 65), QM_OK);
  QmfFreeField(rec);
  // The database has been created in the given directory.
  EXPECT_EQ(::access((other + "/cxstore.db").c_str(), F_OK), 0);
  EXPECT_EQ(at->login_mode, 65u);
  ASSERT_NE(QmfLocateField(413, at->agent), nullptr);
  EXPECT_EQ(QmfLocateField(413, at->agent)->value.u, 1677u);
  EXPECT_STREQ(static_cast<const char*>(QmfLocateField(412, at->agent)->value.p), "agent.example");
  // There is no Login to do it here, and the session has to end before the engine does.
  ASSERT_EQ(QmeLogout(&at), QM_OK);
  // Found case-insensitively; the mailbox is the same.
  Login upper(engine.e, "po1", "JSMITH");
  ASSERT_EQ(upper.rc, QM_OK);
  // The same in-box number shows that both spellings lead to one mailbox.
  EXPECT_EQ(folder_of_type(upper.ls, 7), folder_of_type(me.ls, 7));
}

TEST_F(StoreTest, MovedMailboxRedirects) {
  {
    // This first login creates the mailbox row that the update below needs. The inner scope ends
    // the session and the engine before the file is changed from outside.
    Engine engine;
    Login me(engine.e);
    ASSERT_EQ(me.rc, QM_OK);
  }
  // The SQL contains single quotes, so Python needs double ones, which are escaped once more for
  // the shell. Without the commit, Python would drop the update when the connection closes.
  std::string q =
      "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]);"
      " c.execute(\\\"update mailbox set moved_to='mail2.example', moved_port=1143\\\"); "
      "c.commit()\" " +
      host.dir() / "po1/cxstore.db";
  ASSERT_EQ(std::system(q.c_str()), 0);
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  // The login succeeds even so: state 4 and the address in redirect tell the caller where to go,
  // while an unmoved mailbox has state 0.
  EXPECT_EQ(me.ls->state, 4);
  const QmfField* a = QmfLocateField(412, me.ls->redirect);
  const QmfField* p = QmfLocateField(413, me.ls->redirect);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(static_cast<const char*>(a->value.p), "mail2.example");
  EXPECT_EQ(p->value.u, 1143u);
}

TEST_F(StoreTest, FirstLoginsAtOnceMakeOneSetOfFolders) {
  Engine engine;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Each thread has its own session; just the engine and the counter are shared.
      QmeLoginSession* ls = nullptr;
      QmRc rc = store_login(engine.e, "PO1", "mmuster", &ls);
      if (rc == QM_OK)
        ++ok;
      else
        std::fprintf(stderr, "login: 0x%04X\n", rc);
      if (ls) (void)QmeLogout(&ls);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  Login me(engine.e, "PO1", "mmuster");
  ASSERT_EQ(me.rc, QM_OK);
  // Eight is one standard set. Logins that each made their own folders would leave more.
  EXPECT_EQ(folders(me.ls).size(), 8u);
}

// A first login whose mailbox transaction meets a busy store (another
// login's commit outlasting the busy time-out) waits on and gets its folders.
TEST_F(StoreTest, FirstLoginWaitsOutABusyStore) {
  Engine engine;
  cxenv_fail_set("store_begin:2:0x820E");  // the schema's begin, then the mailbox's
  QmeLoginSession* ls = nullptr;
  // The injected busy result must not reach the caller.
  EXPECT_EQ(store_login(engine.e, "PO1", "mmuster", &ls), QM_OK);
  // Cleared before the second login, so that one runs without an injected failure.
  cxenv_fail_set(nullptr);
  if (ls) (void)QmeLogout(&ls);
  Login me(engine.e, "PO1", "mmuster");
  ASSERT_EQ(me.rc, QM_OK);
  EXPECT_EQ(folders(me.ls).size(), 8u);
}

TEST_F(StoreTest, ZoneAndLanguageFromTheHostSettings) {
  QmeMailboxSettings set{"Europe/Berlin", 7};
  QmeLoginSession* ls = nullptr;
  // Opening through the host side stores the settings. The later login passes none and must find
  // the language and the zone in the mailbox.
  ASSERT_EQ(qme_store_open_user(host.dir().path().c_str(), "DEMO", "PO1", "jsmith", &set, &ls), QM_OK);
  ASSERT_EQ(QmeLogout(&ls), QM_OK);
  Engine engine;
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  EXPECT_EQ(me.ls->host_language, 7);
  QmHandle zone = nullptr;
  ASSERT_EQ(QmeSettingsValue(me.ls, 39803, &zone), QM_OK);
  ASSERT_NE(zone, nullptr);
  QmeMailboxSettings bad{"Nowhere/City", -1};
  // An unknown zone name refuses the open and gives no session.
  EXPECT_NE(qme_store_open_user(host.dir().path().c_str(), "DEMO", "PO1", "jsmith", &bad, &ls), QM_OK);
  EXPECT_EQ(ls, nullptr);
}

// ---- the wait routine

struct WaitCount {
  std::atomic<int> calls{0};
  unsigned kind = 0;
};

// Notes which kind of call is waiting and tells the store to give up; the interrupted call then
// returns QM_STORE_ABANDONED.
QmRc give_up(void* ctx, unsigned kind, void*) {
  auto* w = static_cast<WaitCount*>(ctx);
  w->kind = kind;
  ++w->calls;
  return 0x61FF;
}

TEST_F(StoreTest, WaitRoutineGivesUpLongCalls) {
  // Declared before the engine, which keeps a pointer to it, so it is destroyed later.
  WaitCount w;
  Engine engine(give_up, &w);
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  // 2000 items in one go, made through the host side without a wait routine.
  QmeLoginSession* host_ls = nullptr;
  // This session is opened without the engine and its wait routine, so the long run of creations
  // is not given up.
  ASSERT_EQ(qme_store_open_user(host.dir().path().c_str(), "DEMO", "PO1", "jsmith", nullptr, &host_ls), QM_OK);
  std::vector<uint32_t> all;
  for (int i = 0; i < 2000; ++i) all.push_back(make_item(host_ls, {T0 + static_cast<uint32_t>(i)}));
  ASSERT_EQ(QmeLogout(&host_ls), QM_OK);
  QmfRecordList* l = nullptr;
  uint32_t n = 0;
  // An abandoned read hands out no partial list, as the null check below confirms. Reads report
  // kind 69, the purge 70.
  EXPECT_EQ(QmfReadCalendar(me.ls, 0, 0xFFFFFFFF, 1, nullptr, nullptr, &l, &n), QM_STORE_ABANDONED);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(w.kind, 69u);
  QmfRecordList* t = store_targets(all);
  EXPECT_EQ(QmeItemPurgeFldr(me.ls, t, nullptr), QM_STORE_ABANDONED);
  EXPECT_EQ(w.kind, 70u);
  QmfFreeRecord(t);
  // Counted in a host session again, because a long read on me.ls would be abandoned as well.
  ASSERT_EQ(qme_store_open_user(host.dir().path().c_str(), "DEMO", "PO1", "jsmith", nullptr, &host_ls), QM_OK);
  // An abandoned purge is undone as a whole, not left half done.
  EXPECT_EQ(store_index(host_ls, 0, nullptr).size(), 2000u);  // nothing was deleted
  ASSERT_EQ(QmeLogout(&host_ls), QM_OK);
}

// ---- many sessions at once

TEST_F(StoreTest, EightThreadsOnOneMailbox) {
  Engine engine;
  constexpr int THREADS = 8, EACH = 40;
  std::atomic<int> failures{0}, purged{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t)
    ts.emplace_back([&, t] {
      QmeLoginSession* ls = nullptr;
      if (store_login(engine.e, "PO1", "jsmith", &ls) != QM_OK) {
        ++failures;
        return;
      }
      for (int i = 0; i < EACH; ++i) {
        QmfField* rec = nullptr;
        // The dates do not collide: a thread covers 40 seconds and starts 1000 after the one
        // before it.
        bool ok =
            QmfAddFieldNum(&rec, 528, 1, 0, T0 + t * 1000 + i, 4) == QM_OK && QmeItemCreate(ls, &rec) == QM_OK;
        uint32_t item = store_recno_of(rec);
        QmfFreeField(rec);
        QmfRecordList* tl = store_targets({item});
        QmfField* c = QmfAllocFields(0);
        ok = ok && QmfAddFieldNum(&c, 131, 4, 0, 0x10000, 4) == QM_OK && QmeItemModify(ls, tl, c) == QM_OK;
        QmfFreeField(c);
        QmfField* back = nullptr;
        ok = ok && QmfReadRec(ls, 0x100, 0, item, nullptr, &back) == QM_OK;
        QmfFreeField(back);
        (void)store_index(ls, 0, nullptr);
        if (ok && i % 4 == 0) {
          ok = QmeItemPurgeFldr(ls, tl, nullptr) == QM_OK;
          // Adds 1 only for a purge that succeeded, so the total checked below fits what was
          // really deleted.
          purged += ok;
        }
        QmfFreeRecord(tl);
        if (!ok) ++failures;
      }
      (void)QmeLogout(&ls);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  Login me(engine.e);
  ASSERT_EQ(me.rc, QM_OK);
  auto left = store_index(me.ls, 0, nullptr);
  // If nothing fails, each thread purges 10 of its 40 items, which leaves 320 - 80 = 240.
  EXPECT_EQ(static_cast<int>(left.size()), THREADS * EACH - purged.load());
  // Each item was marked seen with 0x10000. One that turns up here would mean that a change was
  // lost among the parallel writes.
  QmfField* unseen = build({{131, 22, 0}, {131, 22, 0x10000}});
  EXPECT_TRUE(store_index(me.ls, 0, unseen).empty());
  QmfFreeField(unseen);
}

}  // namespace
