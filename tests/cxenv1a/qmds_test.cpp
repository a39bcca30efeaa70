/*
 * Checks reads of a directory kept as text in cxdir.txt: a test writes or generates such a file,
 * opens it through QmdsABOpenPrim and compares what the read calls return. Keys are arrays of
 * fields whose text lives in the test, results come back as record lists, and small holder types
 * release both even when an ASSERT leaves early. The fixture tests share one set of records, while
 * the others write their own files to check parsing, reloading and lookup by path. The zone test
 * needs no file, and the last test runs the start-up calls in order on a host made by cxhost.
 */
#include "cxenv1a/qmds.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/exports.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmdate.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/scratch_dir.h"

namespace {

// Truncates and rewrites the file in place, so an existing file keeps its identity. The stream
// closes on return, which puts the whole text on disk before the next read.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A host 16-bit text as the engine builds key values.
std::vector<uint16_t> w(const char* s) { return CxHostFromUtf8(s); }

std::string utf8_of(const QmfField* f) {
  std::string s;
  if (!f) return "<none>";
  if (f->vkind == QMF_NUM) return std::to_string(f->value.u);
  // Field lengths count bytes, so the number of 16-bit units is half: "Dom1" has length 8 and 4
  // units.
  if (f->type == QMDS_T_HOST16) {
    const auto* u = static_cast<const uint16_t*>(f->value.p);
    s = CxHostToUtf8(u, f->length / 2);
    return s;
  }
  return std::string(static_cast<const char*>(f->value.p), f->length);
}

// Builds a key field by field and owns the storage behind its texts. When the outer vector grows,
// the inner ones are moved and their buffers stay where they are, so pointers handed out earlier
// remain valid. Each add call gets the address of rec and may change it, so read rec only after
// the last field is added.
struct Key {
  std::vector<std::vector<uint16_t>> texts;
  QmfField* rec = nullptr;
  Key& text(uint16_t id, const char* v) {
    texts.push_back(w(v));
    // The vector ends with a zero unit that must not count as key text: "JO" is three units long
    // and gives (3 - 1) * 2 = 4 bytes.
    EXPECT_EQ(QmfAddFieldRef(&rec, id, static_cast<uint16_t>((texts.back().size() - 1) * 2), QMDS_T_KEY, 0,
                             texts.back().data()),
              QM_OK);
    return *this;
  }
  // Iterator queries reuse the type argument for an operator such as QMDS_OP_PRESENT, while plain
  // keys keep the default.
  Key& num(uint16_t id, uint32_t v, uint8_t type = QMDS_T_KEY) {
    EXPECT_EQ(QmfAddFieldNum(&rec, id, type, 0, v, 4), QM_OK);
    return *this;
  }
  Key& native(uint16_t id, const char* v, uint8_t type = QMDS_T_KEY) {
    EXPECT_EQ(QmfAddFieldRef(&rec, id, 0, type, 0, v), QM_OK);
    return *this;
  }
  // Members are destroyed after this body, so the texts still exist while the field array is
  // freed.
  ~Key() { QmfFreeField(rec); }
};

// The custom-record key of a gateway: "CXSC", its domain and PO fields, a record name.
QmfField* custom_key(const QmfField& dom, const QmfField& po, const char* name) {
  // Static, because the returned key outlives this call and may still point at the buffer. For the
  // same reason the caller keeps dom, po and name alive until the key is freed.
  static std::vector<uint16_t> cxsc = w("CXSC");
  QmfField* key = nullptr;
  EXPECT_EQ(QmfAddFieldRef(&key, 50012, 8, QMDS_T_KEY, 0, cxsc.data()), QM_OK);
  EXPECT_EQ(QmfAddFieldRef(&key, 50035, dom.length, QMDS_T_KEY, 0, dom.value.p), QM_OK);
  EXPECT_EQ(QmfAddFieldRef(&key, 50062, po.length, QMDS_T_KEY, 0, po.value.p), QM_OK);
  // The record name is plain bytes rather than 16-bit text, so its length is not doubled:
  // "CONFIG1" gives 7.
  EXPECT_EQ(QmfAddFieldRef(&key, 50105, static_cast<uint16_t>(std::strlen(name)), QMDS_T_KEY, 0, name), QM_OK);
  return key;
}

// Receives the list and count of one read and frees the list. Use a new holder for each read,
// since a second read into the same one would overwrite the pointer to the first list.
struct ListHolder {
  QmfRecordList* list = nullptr;
  uint32_t count = 0;
  ~ListHolder() { QmfFreeRecord(list); }
  std::vector<std::string> values(uint16_t id) const {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(utf8_of(QmfLocateField(id, list[i].rec)));
    return v;
  }
};

// Closes the directory at the end of the scope. Declare it before any ListHolder, so that the
// lists are freed while the directory is still open. The close also runs with a null handle after
// a refused open.
struct Book {
  QmdsAB ab = nullptr;
  ~Book() { (void)QmdsABClose(ab); }
};

// Runs cxhost from the build; answers its output.
std::string run_cxhost(const std::string& args, int* rc_r) {
  // popen passes the command to a shell, which is why a caller can put a redirection such as 2>&1
  // into args.
  std::string cmd = std::string(TOLVANE_BIN_DIR) + "/cxhost " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reading to the end of the output before pclose keeps the child from blocking on a full pipe.
  // The result stored from pclose is a wait status, so zero means a normal exit with code 0.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc_r = pclose(p);
  return out;
}

// Record numbers count the record lines from 1: jsmith is 6, Ärger is 7 and sales is 8. The
// iterator test expects these numbers, so a record inserted above them shifts its results. Add new
// records at the end.
const char* FIXTURE = R"(cxdir 1
host-names "MX1" "ADM1" "HOST1"
gateway-dir inetgw  "Dom1" "INET"                # the gateway
record 201  50035="Dom1" 50161=1 50139=4711 50166=0
record 201  50035="Adm"  50161=2 50139=815
record 204  50035="Dom1" 50062="INET" 50038="INET" 50088="Europe/Berlin" 50124=1
record 204  50035="Dom1" 50062="PO1"  50168=1 59003=n"/srv/cx/dom1/po1" 63018=1
record 212  50035="Dom1" 50062="INET" 50154=3 50005="Dom1" 50006="PO1" 50007="admin"
record 205  50035="Dom1" 50062="PO1" 50073="jsmith" 50075=6 50091="Jo" 50093="Smith"
record 205  50035="Dom1" 50062="PO1" 50073="Ärger" 50075=6 50091="Öle" 50093="Smith"
record 205  50035="Dom1" 50062="PO1" 50073="sales" 50075=2
record 220  50075=2 50035="Dom1" 50062="PO1" 50073="sales" 50039="Dom1" 50040="PO1" 50041="jsmith" 50042=1
record 201  50035="Internet" 50161=4
record 204  50035="Adm" 50062="APO" 50168=1
record 227  50162="Internet" 50035="Dom1" 50121=3 50062="INET" 50077="internet" 50167="dom1.example"
record 230  50012="CXSC" 50035="Dom1" 50062="INET" 50105=b"CONFIG1" 50102=items{1:"x",7:"yz"}
record 224  50035="Dom1" 50062="PO1" 50073="jsmith" 50140="SMTP" 50077=["jo@example.org","smith@example.org"]
)";

class Qmds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir();
    write_file(dir_ + "/cxdir.txt", FIXTURE);
    // A fatal failure here makes the framework skip the test body, so tests can use book_ without
    // checking it.
    ASSERT_EQ(QmdsABOpenPrim(dir_.c_str(), nullptr, 20, 4, 2, 4, &book_.ab), QM_OK);
  }
  std::string dir_;
  Book book_;
};

TEST_F(Qmds, KeysCompareTextsFoldedAndNumbersExactly) {
  // One read: the record type, the index, the key and the 50073 values expected back.
  struct Case {
    const char* what;
    uint16_t type, index;
    std::vector<std::pair<uint16_t, const char*>> texts;
    std::vector<std::pair<uint16_t, uint32_t>> nums;
    std::vector<std::string> users;  // 50073 of the results, in order
  };
  // A key may name only some fields, as the second row does with 50073 alone. Letter case is
  // ignored beyond ASCII too, but a number must be equal: sales has 50075=2, so asking for 6 finds
  // nothing. The alias row matches the second element of the 50077 list.
  const std::vector<Case> cases = {
      {"full key, other case", 205, 231, {{50035, "DOM1"}, {50062, "po1"}, {50073, "JSMITH"}}, {}, {"jsmith"}},
      {"folded non-ASCII", 205, 231, {{50073, "äRGER"}}, {}, {"Ärger"}},
      {"prefix: kind and name", 205, 249, {{50073, "sales"}}, {{50075, 2}}, {"sales"}},
      {"number must be exact", 205, 249, {{50073, "sales"}}, {{50075, 6}}, {}},
      {"surname index, key order then record", 205, 276, {{50093, "smith"}}, {}, {"jsmith", "Ärger"}},
      {"element list holds the alias", 224, 254, {{50077, "SMITH@example.org"}, {50140, "smtp"}}, {}, {"jsmith"}},
      {"no such user", 205, 231, {{50073, "nobody"}}, {}, {}},
  };
  for (const auto& c : cases) {
    // Texts go in before numbers, so in the rows with both, 50073 stands ahead of 50075 in the
    // key.
    Key k;
    for (auto& [id, v] : c.texts) k.text(id, v);
    for (auto& [id, v] : c.nums) k.num(id, v);
    ListHolder l;
    // Finding nothing is a success with an empty list, so the rows without expected users also
    // require QM_OK.
    ASSERT_EQ(QmdsEntryReadNoIterPrim(book_.ab, 1024, c.type, c.index, k.rec, nullptr, &l.list, &l.count), QM_OK)
        << c.what;
    EXPECT_EQ(l.values(50073), c.users) << c.what;
  }
}

TEST_F(Qmds, HierarchyListsEachDomainBeforeItsPostOffices) {
  ListHolder l;
  // Index 266 returns kinds 201 and 204 in one list although type 201 is asked for. The order is
  // by domain and then post office, not by file: Dom1 comes first in the fixture, yet Adm leads
  // the result.
  ASSERT_EQ(QmdsEntryReadNoIterPrim(book_.ab, 1024, 201, 266, nullptr, nullptr, &l.list, &l.count), QM_OK);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < l.count; ++i)
    got.push_back(std::to_string(l.list[i].kind) + ":" + utf8_of(QmfLocateField(50035, l.list[i].rec)) + "/" +
                  (QmfLocateField(50062, l.list[i].rec) ? utf8_of(QmfLocateField(50062, l.list[i].rec)) : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"201:Adm/", "204:Adm/APO", "201:Dom1/", "204:Dom1/INET", "204:Dom1/PO1",
                                           "201:Internet/"}));
  Key k;
  // With both names in the key only the post office itself is left, and its kind is 204.
  k.text(50035, "dom1").text(50062, "PO1");
  ListHolder one;
  ASSERT_EQ(QmdsEntryReadNoIterPrim(book_.ab, 1024, 201, 266, k.rec, nullptr, &one.list, &one.count), QM_OK);
  ASSERT_EQ(one.count, 1u);
  EXPECT_EQ(one.list[0].kind, 204);
  // The entry id reads further attributes of that entry.
  QmfField* wanted = nullptr;
  // The zero values are placeholders: the call receives the address of wanted and the results are
  // then looked up in that same list.
  ASSERT_EQ(QmfAddFieldNum(&wanted, 59003, 0, 0, 0), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&wanted, 63018, 0, 0, 0), QM_OK);
  ASSERT_EQ(QmdsEntryGetAttrPrim(book_.ab, 1024, 201, one.list[0].recno, 0, &wanted), QM_OK);
  EXPECT_EQ(utf8_of(QmfLocateField(59003, wanted)), "/srv/cx/dom1/po1");
  EXPECT_EQ(QmfLocateField(63018, wanted)->value.u, 1u);
  // An unknown entry number is an error here, unlike a key that matches nothing. The list still
  // belongs to the test and is freed once below.
  EXPECT_EQ(QmdsEntryGetAttrPrim(book_.ab, 1024, 201, 9999, 0, &wanted), QM_STORE_NO_RECORD);
  QmfFreeField(wanted);
}

TEST_F(Qmds, WantedFieldsAndFieldTypes) {
  Key k;
  k.text(50035, "Dom1");
  QmfField* wanted = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&wanted, 50161, 0, 0, 0), QM_OK);
  ListHolder l;
  ASSERT_EQ(QmdsEntryReadNoIterPrim(book_.ab, 1024, 201, 232, k.rec, wanted, &l.list, &l.count), QM_OK);
  // Freed before the results are examined, so the returned records must not depend on the wanted
  // list.
  QmfFreeField(wanted);
  ASSERT_EQ(l.count, 1u);
  // The Dom1 record has four fields in the fixture. Only the one asked for may come back, and even
  // the key field 50035 is left out.
  EXPECT_EQ(QmfFieldCount(l.list[0].rec), 1u);
  EXPECT_EQ(QmfLocateField(50161, l.list[0].rec)->value.u, 1u);
  struct {
    uint16_t id;
    unsigned type;
  } types[] = {{50035, 5}, {50073, 5}, {50105, 2}, {59001, 7}, {59003, 7}, {50161, 0}, {50075, 0}, {63018, 0}};
  // Only the low byte is compared, so other bits of the answer do not matter to this test.
  for (auto t : types) EXPECT_EQ(QmdsFieldType(t.id) & 0xFF, t.type) << t.id;
}

TEST_F(Qmds, IteratorQueriesWithOperatorsAndGroups) {
  // Runs one query to its end and collects the record numbers. The query stays with the caller,
  // who frees it afterwards.
  auto run = [&](QmfField* query) {
    QmdsCursor* it = nullptr;
    EXPECT_EQ(QmdsIteratorNewPrim(book_.ab, 1024, 205, 1, 257, nullptr, nullptr, 0, query, 0, &it), QM_OK);
    std::vector<uint32_t> recnos;
    for (;;) {
      ListHolder l;
      // Each round keeps only list[0], so the expected numbers rely on reads that deliver one
      // record at a time. An empty list ends the loop.
      EXPECT_EQ(QmdsIteratorRead(it, 2, 1, 0, &l.list, &l.count), QM_OK);
      if (l.count == 0) break;
      recnos.push_back(l.list[0].recno);
      // The password field must not appear in a result, even though no wanted list restricts the
      // fields here.
      EXPECT_EQ(QmfLocateField(QMDS_F_PASSWORD, l.list[0].rec), nullptr);
    }
    QmfCursorDestroy(it);
    return recnos;
  };
  // Values arrive upper-cased.
  Key begins;
  // The text is added as a key field first, and the operator then replaces its type. "SMI" has to
  // match the stored "Smith" of records 6 and 7.
  begins.text(50093, "SMI");
  (*begins.rec).type = QMDS_OP_BEGINS;
  EXPECT_EQ(run(begins.rec), (std::vector<uint32_t>{6, 7}));
  // any of {given name = JO, kind = 2}
  Key inner;
  inner.text(50091, "JO").num(50075, 2);
  inner.rec[0].type = QMDS_OP_EQ;
  inner.rec[1].type = QMDS_OP_EQ;
  // A separate list, because the group takes it over: freeing any is its only release. The text
  // still comes from inner, which must therefore outlive the query.
  QmfField* nested = nullptr;
  // The 4 is the byte length of "JO", two 16-bit units without the ending zero.
  ASSERT_EQ(QmfAddFieldRef(&nested, 50091, 4, QMDS_OP_EQ, 0, inner.texts[0].data()), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&nested, 50075, QMDS_OP_EQ, 0, 2, 4), QM_OK);
  QmfField* any = nullptr;
  ASSERT_EQ(QmfAddFieldRecord(&any, QMDS_F_GROUP, QMDS_OP_ANY, 0, nested), QM_OK);
  // Record 6 matches by its given name Jo and record 8 by its kind 2. Record 7, with Öle and kind
  // 6, matches neither.
  EXPECT_EQ(run(any), (std::vector<uint32_t>{6, 8}));
  QmfFreeField(any);
  Key present;
  // The value is not compared, only the presence of the field: jsmith and Ärger have a given name,
  // sales has none.
  present.num(50091, 0, QMDS_OP_PRESENT);
  EXPECT_EQ(run(present.rec).size(), 2u);
  // Nesting beyond the limit is refused, at the limit accepted.
  auto nest = [](int depth) {
    QmfField* q = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&q, 50075, QMDS_OP_PRESENT, 0, 0), QM_OK);
    // The innermost field counts as level 1, so depth 16 means 15 groups around it. Each new group
    // takes over the one before, and freeing the outermost releases the whole chain.
    for (int d = 1; d < depth; ++d) {
      QmfField* outer = nullptr;
      EXPECT_EQ(QmfAddFieldRecord(&outer, QMDS_F_GROUP, QMDS_OP_ALL, 0, q), QM_OK);
      q = outer;
    }
    return q;
  };
  for (int depth : {16, 17}) {
    QmfField* q = nest(depth);
    QmdsCursor* it = nullptr;
    // The query is freed by the test whether the iterator was made or refused.
    QmRc rc = QmdsIteratorNewPrim(book_.ab, 1024, 205, 1, 257, nullptr, nullptr, 0, q, 0, &it);
    EXPECT_EQ(rc, depth == 16 ? QM_OK : QM_BAD_PATH) << depth;
    QmfCursorDestroy(it);
    QmfFreeField(q);
  }
}

TEST_F(Qmds, GroupsInAndCustomRecords) {
  Key m;
  // These ids describe the member, whereas 50035, 50062 and 50073 in the same fixture record name
  // the group. The answer is therefore read from 50073.
  m.text(50041, "JSMITH").text(50040, "PO1").text(50039, "Dom1");
  ListHolder g;
  ASSERT_EQ(QmdsEntryGetGroupsIn(book_.ab, m.rec, nullptr, &g.list, &g.count), QM_OK);
  EXPECT_EQ(g.values(50073), (std::vector<std::string>{"sales"}));

  Key rest;
  rest.text(50035, "Dom1").text(50062, "INET");
  // The key is built from the values of rest, so rest must stay alive until the key is freed at
  // the end.
  QmfField* key = custom_key(rest.rec[0], rest.rec[1], "CONFIG1");
  ListHolder c;
  ASSERT_EQ(QmdsCustomRecRead(book_.ab, key, 0, &c.list, &c.count), QM_OK);
  ASSERT_EQ(c.count, 1u);
  const QmfField* items = QmfLocateField(50102, c.list[0].rec);
  ASSERT_NE(items, nullptr);
  // Each item is its number and its length, both two bytes with the low byte first, followed by
  // its bytes. Item 1 "x" takes 5 bytes, item 7 "yz" takes 6, and two zero bytes end the list, 13
  // in all.
  const unsigned char want[] = {1, 0, 1, 0, 'x', 7, 0, 2, 0, 'y', 'z', 0, 0};
  ASSERT_EQ(items->length, sizeof want);
  EXPECT_EQ(std::memcmp(items->value.p, want, sizeof want), 0);
  // Another record name: none, and that is not an error.
  key[3].value.p = const_cast<char*>("PROFILE");
  // "PROFILE" has seven bytes like "CONFIG1", so swapping the pointer alone keeps the length in
  // the key correct.
  ListHolder none;
  EXPECT_EQ(QmdsCustomRecRead(book_.ab, key, 0, &none.list, &none.count), QM_OK);
  EXPECT_EQ(none.count, 0u);
  QmfFreeField(key);
}

TEST(QmdsCustom, ItemsThatDoNotEndAbortTheLoad) {
  std::string d = scratch_dir();
  // The bytes announce item 1 with a length of 5, but only three bytes follow and no end mark.
  // Opening still succeeds, as the items are not judged until the custom records are read.
  write_file(d + "/cxdir.txt", "record 230 50012=\"CXSC\" 50105=b\"CONFIG1\" 50102=x\"01000500616263\"\n");
  Book b;
  ASSERT_EQ(QmdsABOpenPrim(d.c_str(), nullptr, 20, 4, 2, 4, &b.ab), QM_OK);
  ListHolder c;
  EXPECT_EQ(QmdsCustomRecRead(b.ab, nullptr, 0, &c.list, &c.count), QM_DS_CUSTOM_FAIL);
  EXPECT_EQ(c.count, 0u);
}

TEST(QmdsFile, BrokenLinesAreRefusedWithTheirLineNumber) {
  const std::string long_ok = "record 201 50035=\"" + std::string(4000 - 0, 'a') + "\"";
  struct Case {
    std::string text;
    QmRc rc;
    int line;  // 0 = accepted
  } cases[] = {
      {"record 201 50035=\"A\"\nrecord 201 50035=\n", QM_AB_OPEN_FAIL2, 2},
      {"# c\n\nrecord 201 50035=\"A\n", QM_AB_OPEN_FAIL2, 3},
      {"cxdir 2\n", QM_AB_OPEN_FAIL2, 1},
      {"record 201 50035=\"A\" 50035=\"B\"\n", QM_AB_OPEN_FAIL2, 1},
      {"frobnicate 1\n", QM_AB_OPEN_FAIL2, 1},
      {"record 205 50073=\"u\" 59990=n\"clear\"\n", QM_AB_OPEN_FAIL2, 1},
      {"record 201 50035=\"" + std::string(4001, 'a') + "\"\n", QM_AB_OPEN_FAIL2, 1},
      {long_ok + "\n", QM_OK, 0},
      {"record 201 50035=\"A\"\r\n\r\nrecord 201 50139=0x10 # ok\n", QM_OK, 0},
      {"record 201 50035=x\"0g\"\n", QM_AB_OPEN_FAIL2, 1},
      {"record 201 50035=\"\xff\"\n", QM_AB_OPEN_FAIL2, 1},
  };
  for (const auto& c : cases) {
    std::string d = scratch_dir();
    write_file(d + "/cxdir.txt", c.text);
    Book b;
    // The message is cut to 60 characters because some cases hold thousands.
    EXPECT_EQ(QmdsABOpenPrim(d.c_str(), nullptr, 20, 4, 2, 4, &b.ab), c.rc) << c.text.substr(0, 60);
    if (c.line) {
      EXPECT_NE(qmds_last_load_error().find("cxdir.txt:" + std::to_string(c.line) + ":"), std::string::npos)
          << qmds_last_load_error();
    }
  }
  // Line length limit: 8192 bytes accepted, one more refused.
  for (size_t len : {size_t(8192), size_t(8193)}) {
    std::string line = "record 201 50035=\"A\" ";
    // The record part is 21 characters long and the # adds one, so 8192 needs 8170 filler
    // characters. The line break is not counted.
    line += "#" + std::string(len - line.size() - 1, 'c');
    std::string d = scratch_dir();
    write_file(d + "/cxdir.txt", line + "\n");
    Book b;
    EXPECT_EQ(QmdsABOpenPrim(d.c_str(), nullptr, 20, 4, 2, 4, &b.ab), len == 8192 ? QM_OK : QM_AB_OPEN_FAIL2);
  }
}

TEST(QmdsFile, ARelativePathSearchesTheParentsOfTheCurrentDirectory) {
  std::string d = scratch_dir();
  write_file(d + "/cxdir.txt", "record 201 50035=\"A\"\n");
  mkdir((d + "/gateways").c_str(), 0755);
  mkdir((d + "/gateways/gw").c_str(), 0755);
  char was[PATH_MAX];
  // The current directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow.
  ASSERT_NE(getcwd(was, sizeof was), nullptr);
  // A gateway runs in its directory two levels below the host's file.
  ASSERT_EQ(chdir((d + "/gateways/gw").c_str()), 0);
  Book b;
  // EXPECT rather than ASSERT, so that a failure still reaches the chdir back.
  EXPECT_EQ(QmdsABOpenPrim(".", nullptr, 0, 0, 0, 0, &b.ab), QM_OK);
  ASSERT_EQ(chdir(was), 0);
}

TEST(QmdsFile, ReloadsWhenChangedAndKeepsTheLastGoodCopy) {
  std::string d = scratch_dir();
  write_file(d + "/cxdir.txt", "host-names \"M1\" \"A1\" \"H1\"\nrecord 201 50035=\"A\"\n");
  mkdir((d + "/po").c_str(), 0755);
  mkdir((d + "/po/sub").c_str(), 0755);
  Book b;
  // A path below the domain directory finds the domain's file.
  ASSERT_EQ(QmdsABOpenPrim((d + "/po/sub").c_str(), nullptr, 21, 5, 0, 4, &b.ab), QM_OK);
  // Opening also fills the global MailServerName from the first of the host-names, ended by a
  // zero.
  EXPECT_EQ(MailServerName[0], 'M');
  EXPECT_EQ(MailServerName[1], '1');
  EXPECT_EQ(MailServerName[2], 0);
  // Reads through the handle opened above without opening again, so a new count proves that the
  // read itself reloaded the file.
  auto count = [&] {
    ListHolder l;
    EXPECT_EQ(QmdsEntryReadNoIterPrim(b.ab, 1024, 201, 232, nullptr, nullptr, &l.list, &l.count), QM_OK);
    return l.count;
  };
  EXPECT_EQ(count(), 1u);
  write_file(d + "/cxdir.txt", "record 201 50035=\"A\"\nrecord 201 50035=\"B\"\n");
  EXPECT_EQ(count(), 2u);
  write_file(d + "/cxdir.txt", "record 201 50035=\"A\"\nrecord 201 50035=\n");
  // The second line is broken, so the reload fails and the earlier two records stay in use. The
  // read still reports QM_OK, and only the load error tells of the failure.
  EXPECT_EQ(count(), 2u);
  EXPECT_NE(qmds_last_load_error().find(":2:"), std::string::npos);
}

// Reads keep the parsed file and learn of a change from change events
// rather than a stat per read: every way another process changes the file is
// seen by the very next read.
TEST(QmdsFile, EveryChangeByAnotherProcessIsSeenByTheNextRead) {
  std::string d = scratch_dir();
  mkdir((d + "/host").c_str(), 0755);
  mkdir((d + "/elsewhere").c_str(), 0755);
  const std::string file = d + "/host/cxdir.txt";
  // Each version of the file mostly differs in its number of records, so the count tells which
  // version a read has seen.
  auto records = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "record 201 50035=\"D" + std::to_string(i) + "\"\n";
    return t;
  };
  write_file(file, records(1));
  Book b;
  ASSERT_EQ(QmdsABOpenPrim((d + "/host").c_str(), nullptr, 0, 0, 0, 0, &b.ab), QM_OK);
  auto count = [&] {
    ListHolder l;
    EXPECT_EQ(QmdsEntryReadNoIterPrim(b.ab, 1024, 201, 232, nullptr, nullptr, &l.list, &l.count), QM_OK);
    return l.count;
  };
  // Makes the change in a forked process and waits for it, so the change is complete before the
  // next read. _exit skips destructors, which keeps the child from closing its copy of the
  // directory handle.
  auto in_child = [](auto change) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      change();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  EXPECT_EQ(count(), 1u);
  // A second read with no change in between must still answer from the copy it has kept.
  EXPECT_EQ(count(), 1u);
  // Replaced under its name, as the host tool writes it.
  in_child([&] {
    // The rename puts a different file under the same name, so a reader that followed only the old
    // file would miss it.
    write_file(d + "/host/new.tmp", records(2));
    (void)rename((d + "/host/new.tmp").c_str(), file.c_str());
  });
  EXPECT_EQ(count(), 2u);
  // Rewritten in place with the same size, and within the same clock tick.
  in_child([&] {
    std::string t = records(2);
    // "X0" is as long as "D0", so neither the size nor the count of 2 changes. That is why the
    // check below looks the record up by name.
    t.replace(t.find("D0"), 2, "X0");
    write_file(file, t);
  });
  {
    ListHolder l;
    Key k;
    k.text(50035, "X0");
    ASSERT_EQ(QmdsEntryReadNoIterPrim(b.ab, 1024, 201, 232, k.rec, nullptr, &l.list, &l.count), QM_OK);
    EXPECT_EQ(l.count, 1u);
  }
  // Written through a second name in another directory.
  ASSERT_EQ(link(file.c_str(), (d + "/elsewhere/other.txt").c_str()), 0);
  // A new link does not alter the content, so the count stays the same.
  EXPECT_EQ(count(), 2u);
  in_child([&] {
    // Appends to the same file through its other name, so nothing is written under the name that
    // was opened.
    std::ofstream f(d + "/elsewhere/other.txt", std::ios::binary | std::ios::app);
    f << "record 201 50035=\"D9\"\n";
  });
  EXPECT_EQ(count(), 3u);
  // A child that reads the file leaves the parent's notices alone.
  in_child([&] {
    // An EXPECT failing in the child would not reach the parent, so the exit status carries the
    // result. The parent must afterwards see the four records itself, even though the child has
    // already read them.
    if (count() != 3u) _exit(1);
    write_file(file, records(4));
    if (count() != 4u) _exit(1);
  });
  EXPECT_EQ(count(), 4u);
  // Deleted, then made again; a file reached through a link is stat'ed on
  // every read, so a change of its target is seen as well.
  in_child([&] { (void)unlink(file.c_str()); });
  EXPECT_EQ(count(), 4u);  // the last good copy stays
  write_file(d + "/elsewhere/target.txt", records(5));
  ASSERT_EQ(symlink((d + "/elsewhere/target.txt").c_str(), file.c_str()), 0);
  EXPECT_EQ(count(), 5u);
  // Only the target changes here. The link and the directory holding it stay as they were.
  in_child([&] { write_file(d + "/elsewhere/target.txt", records(6)); });
  EXPECT_EQ(count(), 6u);
}

TEST(QmdsZone, NamesAndOffsets) {
  // Offsets have a limit: -1400 is accepted and +1500 refused. Names that are paths, a bare region
  // such as "Europe" and the empty name must not yield a zone.
  struct {
    const char* name;
    QmRc rc;
  } cases[] = {{"Europe/Berlin", QM_OK},
               {"UTC", QM_OK},
               {"+0130", QM_OK},
               {"-1400", QM_OK},
               {"Bogus/Zone", QM_DS_BAD_TZ},
               {"+1500", QM_DS_BAD_TZ},
               {"../../etc/passwd", QM_DS_BAD_TZ},
               {"/etc/localtime", QM_DS_BAD_TZ},
               {"Europe", QM_DS_BAD_TZ},
               {"", QM_DS_BAD_TZ}};
  for (auto c : cases) {
    std::vector<uint16_t> n = w(c.name);
    QmfField* rec = nullptr;
    ASSERT_EQ(QmfAddFieldRef(&rec, 50088, static_cast<uint16_t>((n.size() - 1) * 2), QMDS_T_KEY, 0, n.data()),
              QM_OK);
    QmHandle zone = nullptr;
    EXPECT_EQ(QmdsTZToQMDate(rec, &zone), c.rc) << c.name;
    // The handle is set exactly when the call succeeds, so a refusal leaves nothing behind.
    EXPECT_EQ(zone != nullptr, c.rc == QM_OK) << c.name;
    // The handle is a date-family zone: 2024-01-15 12:00 GMT in it.
    int32_t offset = 0;
    if (zone && std::string(c.name) == "Europe/Berlin") {
      // January is winter time in Berlin, one hour ahead of GMT, hence 3600 seconds.
      EXPECT_EQ(QmdateZoneOffset(zone, 1705320000, &offset), QM_OK);
      EXPECT_EQ(offset, 3600);
    }
    if (zone && std::string(c.name) == "+0130") {
      EXPECT_EQ(QmdateZoneOffset(zone, 1705320000, &offset), QM_OK);
      // One hour and thirty minutes: 3600 + 1800 = 5400 seconds.
      EXPECT_EQ(offset, 5400);
    }
    _QmmemFree(&zone);
    QmfFreeField(rec);
  }
}

// The host calls of the start-up, in order, on a host made by cxhost init.
TEST(QmdsStartup, ProbeOnTheDemoHost) {
  std::string root = scratch_dir() + "/host";
  int rc = 0;
  std::string out = run_cxhost("init " + root + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  // Takes the last line of the output as the gateway path. Starting at size - 2 skips the final
  // line break: for "a\nb\n" the search finds index 1 and the line starts at 2. If there is only
  // one line, npos + 1 wraps to 0 and takes it whole.
  std::string gw = out.substr(out.rfind('\n', out.size() - 2) + 1);
  gw.pop_back();
  struct stat st {};
  ASSERT_EQ(stat((gw + "/qmcsout").c_str(), &st), 0) << gw;
  // The domain directory is two levels above the gateway directory.
  std::string domain_dir = gw.substr(0, gw.rfind('/'));
  // The second cut: /h/x/gw became /h/x above and becomes /h here.
  domain_dir = domain_dir.substr(0, domain_dir.rfind('/'));
  std::string home_name = gw.substr(gw.rfind('/') + 1);

  Book b;
  ASSERT_EQ(QmdsABOpenPrim(domain_dir.c_str(), nullptr, 20, 4, 2, 4, &b.ab), QM_OK);
  QmfField* gwrec = nullptr;
  // Returns the domain and post office of the gateway in that order. The same list then serves as
  // the key for the reads below, so it is freed only near the end.
  ASSERT_EQ(QmdsCxGetName(b.ab, home_name.c_str(), &gwrec), QM_OK);
  EXPECT_EQ(utf8_of(&gwrec[0]), "DEMO");
  EXPECT_EQ(utf8_of(&gwrec[1]), "TOLVANE");
  QmfField* nogw = nullptr;
  EXPECT_EQ(QmdsCxGetName(b.ab, "nosuchgw", &nogw), QM_DS_NO_GATEWAY);

  ListHolder obj;
  ASSERT_EQ(QmdsEntryReadNoIterPrim(b.ab, 1024, 204, 233, gwrec, nullptr, &obj.list, &obj.count), QM_OK);
  ASSERT_EQ(obj.count, 1u);
  ASSERT_NE(QmfLocateField(50038, obj.list[0].rec), nullptr);
  // Points into the list held by obj, which must live until the zone has been looked up.
  const QmfField* zone_name = QmfLocateField(50088, obj.list[0].rec);
  ASSERT_NE(zone_name, nullptr);

  ListHolder admins;
  ASSERT_EQ(QmdsEntryReadNoIterPrim(b.ab, 1024, 212, 247, gwrec, nullptr, &admins.list, &admins.count), QM_OK);
  std::vector<std::string> levels = admins.values(50154);
  // Sorted because only the set of levels matters here, not the order of the records.
  std::sort(levels.begin(), levels.end());
  EXPECT_EQ(levels, (std::vector<std::string>{"1", "2", "3", "4"}));

  // Starts as null and is passed by address to each read, so the next batch continues where the
  // last one ended.
  QmdsCursor* cursor = nullptr;
  QmfField* wanted = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&wanted, 50161, 0, 0, 0), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&wanted, 50035, 0, 0, 0), QM_OK);
  uint32_t seen = 0, batches = 0;
  std::string task_domain;
  for (;;) {
    ListHolder l;
    QmRc r = QmdsEntryReadPrim(b.ab, 1024, 201, 232, nullptr, wanted, 2, &cursor, &l.list, &l.count);
    ASSERT_TRUE(r == QM_OK || r == QM_DS_END_OF_INDEX) << r;
    ASSERT_LE(l.count, 2u);
    ++batches;
    // The batch that reports the end can still carry records, so they are counted before the code
    // is checked. Three domains in batches of two arrive as 2 and then 1.
    seen += l.count;
    for (uint32_t i = 0; i < l.count; ++i)
      if (QmfLocateField(50161, l.list[i].rec)->value.u == 2 && task_domain.empty())
        task_domain = utf8_of(QmfLocateField(50035, l.list[i].rec));
    if (r == QM_DS_END_OF_INDEX) break;
  }
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(task_domain, "ADMIN");
  {
    ListHolder after;
    // Reading on after the end repeats the end code with an empty list instead of starting over.
    EXPECT_EQ(QmdsEntryReadPrim(b.ab, 1024, 201, 232, nullptr, wanted, 2, &cursor, &after.list, &after.count),
              QM_DS_END_OF_INDEX);
    EXPECT_EQ(after.count, 0u);
  }
  QmfCursorDestroy(cursor);
  QmfFreeField(wanted);

  QmfField* key = custom_key(gwrec[0], gwrec[1], "CONFIG1");
  ListHolder custom;
  ASSERT_EQ(QmdsCustomRecRead(b.ab, key, 0, &custom.list, &custom.count), QM_OK);
  ASSERT_EQ(custom.count, 1u);
  const QmfField* items = QmfLocateField(50102, custom.list[0].rec);
  ASSERT_NE(items, nullptr);
  // An end mark alone takes two bytes, so a longer value means that at least something is stored.
  EXPECT_GT(items->length, 2u);
  QmfFreeField(key);

  QmfField* zrec = nullptr;
  ASSERT_EQ(QmfAddFieldRef(&zrec, 50088, zone_name->length, QMDS_T_KEY, 0, zone_name->value.p), QM_OK);
  QmHandle zone = nullptr;
  EXPECT_EQ(QmdsTZToQMDate(zrec, &zone), QM_OK);
  _QmmemFree(&zone);
  QmfFreeField(zrec);
  QmfFreeField(gwrec);
  // A wrong password and an unknown user give different codes. The names are in lower case
  // although the domain is stored as DEMO.
  EXPECT_EQ(qmds_check_password(b.ab, "demo", "po1", "jsmith", "wrong"), QM_ACCESS);
  EXPECT_EQ(qmds_check_password(b.ab, "demo", "po1", "nobody", "x"), QM_STORE_NO_RECORD);

  // Missing file and a broken line.
  std::string empty = scratch_dir();
  Book none;
  EXPECT_EQ(QmdsABOpenPrim(empty.c_str(), nullptr, 20, 4, 2, 4, &none.ab), QM_AB_OPEN_FAIL1);
  // A failed open leaves the handle null, so the same holder can serve for the next attempt.
  EXPECT_EQ(none.ab, nullptr);
  write_file(empty + "/cxdir.txt", "record 201 50035=\"A\"\nrecord x\n");
  EXPECT_EQ(QmdsABOpenPrim(empty.c_str(), nullptr, 20, 4, 2, 4, &none.ab), QM_AB_OPEN_FAIL2);
}

}  // namespace
