// The public layer over a real gateway directory: opening, the POP3, IMAP4
// and LDAP answers, post-office links, the gateway login, and many threads.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "access/accessdb.h"
#include "access/accessdb_private.h"
#include "access/ldap.h"
#include "access/mailbox.h"
#include "access/polink.h"
#include "access/smtp.h"
#include "access_fixture.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// Runs the access database's public calls against a database file that the code under test creates
// itself and a text directory with one domain, two post offices, the user ann and the list staff
// that holds her. Tests that need data open adb_, borrow its store as db_ to plant memberships,
// settings or links, then put questions through adb_. The mailbox and per-user LDAP tables delete
// the database file for each row, so no row sees another's records. The record 220 line must stay
// last in the text: one test cuts everything from there on to take ann off the list.
const char* const kDirectory =
    "cxdir 1\n"
    "record 201 50035=\"Dom1\" 50161=1 50166=0x1234\n"
    "record 204 50035=\"Dom1\" 50062=\"PO1\" 50168=1 59003=n\"/srv/po1\" 63018=2\n"
    "record 204 50035=\"Dom1\" 50062=\"PO2\" 50168=1\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"ann\" 50075=6\n"
    "record 205 50035=\"Dom1\" 50062=\"PO1\" 50073=\"staff\" 50075=2\n"
    "record 220 50075=2 50035=\"Dom1\" 50062=\"PO1\" 50073=\"staff\" 50039=\"Dom1\" "
    "50040=\"PO1\" 50041=\"ann\" 50042=1\n";

// The inherited db_ is what helpers such as add_membership and record_counts work on. After open()
// the tests point it at the store inside adb_, which adb_ owns, so db_ has to be cleared before
// adb_ is closed.
class AccessDbTest : public AccessTest {
 protected:
  // The base set-up's handle is closed and cleared before the file is removed, so nothing holds
  // the old file and open() has to create a new one.
  void SetUp() override {
    AccessTest::SetUp();
    (void)TmbDbClose(db_);
    db_ = nullptr;
    std::filesystem::remove(at("CXAC.DB"));
    directory(kDirectory);
  }
  // Closes adb_ ahead of the base tear-down. A test that closed it, or whose open failed, leaves a
  // null handle here, and closing that answers QM_OK.
  void TearDown() override {
    EXPECT_EQ(CxacDbClose(&adb_), QM_OK);
    AccessTest::TearDown();
  }
  // Hands the code back instead of asserting it, because one test expects the open to fail.
  QmRc open() {
    W dom("Dom1");
    return CxacDbOpen(session_, ab_, nullptr, dom.p(), nullptr, dir_.c_str(), &adb_);
  }
  // The store under the handle, for the test's own records.
  TmbDb* store() {
    TmbDb* h = nullptr;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; if the call fails, its code is reported here.
    EXPECT_EQ(CxacGetDbHandle(adb_, &h), QM_OK);
    return h;
  }
  AccessDb* adb_ = nullptr;
};

}  // namespace

// Opens the database three times: the first creates and fills the file, the second must leave it
// as it is, and the third must refuse it because its version was overwritten with 0.
TEST_F(AccessDbTest, OpenCreatesTheDefaultDatabaseOnce) {
  ASSERT_EQ(open(), QM_OK);
  struct stat st {};
  ASSERT_EQ(stat(at("CXAC.DB").c_str(), &st), 0);
  // The new file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint16_t collation = 0;
  ASSERT_EQ(CxacGetCollation(adb_, &collation), QM_OK);
  EXPECT_EQ(collation, 0x34);
  db_ = store();
  auto first = record_counts();
  // Compares the whole map, so a record of any further type fails the test as surely as a wrong
  // count does.
  EXPECT_EQ(first, (std::map<uint16_t, int>{{512, 2}, {513, 2}, {514, 2}, {517, 7}, {518, 1}}));
  db_ = nullptr;
  ASSERT_EQ(CxacDbClose(&adb_), QM_OK);
  ASSERT_EQ(open(), QM_OK);
  db_ = store();
  // Equal counts show that the second open found the defaults in place and did not add them again.
  EXPECT_EQ(record_counts(), first);
  ASSERT_EQ(CxacGetCollation(adb_, &collation), QM_OK);
  EXPECT_EQ(collation, 0x34);
  ASSERT_EQ(CxacPutVersion(db_, 0), QM_OK);
  db_ = nullptr;
  ASSERT_EQ(CxacDbClose(&adb_), QM_OK);
  EXPECT_EQ(open(), CXE_ACCESS_DB_VERSION);
  // A refused open leaves the handle null, which the tear-down then closes without error.
  EXPECT_EQ(adb_, nullptr);
}

// A file that exists but holds no records is filled like a missing one; it is not taken for a
// store of the wrong version.
TEST_F(AccessDbTest, AStoreWithoutRecordsIsMadeAnew) {
  TmbDb* empty = nullptr;
  ASSERT_EQ(CxacFileCreate(at("CXAC.DB").c_str(), session_, 0, 0, &empty), QM_OK);
  ASSERT_EQ(TmbDbClose(empty), QM_OK);
  ASSERT_EQ(open(), QM_OK);
  db_ = store();
  // Indexing the map gives 0 for a type that is absent, so a store left empty fails here with 0
  // against 1.
  EXPECT_EQ(record_counts()[CXAC_REC_VERSION], 1);
  db_ = nullptr;
}

TEST_F(AccessDbTest, NullsAndEmptyHandles) {
  // A null address of a handle is a parameter error, while the address of a null handle, as two
  // lines below, is a close with nothing to do.
  EXPECT_EQ(CxacDbClose(nullptr), CX_PARM_ERROR);
  AccessDb* none = nullptr;
  EXPECT_EQ(CxacDbClose(&none), QM_OK);
  AccessCheck* check = nullptr;
  EXPECT_EQ(CxacEndCheck(&check), QM_OK);
  EXPECT_EQ(CxacCheckOutboundRecipient(nullptr, nullptr, 0, 0), CX_PARM_ERROR);
  // With a recipient given but no check, the answer is a result code of its own and not
  // CX_PARM_ERROR.
  EXPECT_EQ(CxacCheckOutboundRecipient(nullptr, "a@b", 0, 0), 0x8101u);
  EXPECT_EQ(CxacDbReload(nullptr), QM_OK);
  // Starts from a non-null value, so the null expected below can only have been written by the
  // call.
  TmbDb* h = reinterpret_cast<TmbDb*>(1);
  EXPECT_EQ(CxacGetDbHandle(nullptr, &h), QM_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CxacGetDbHandle(nullptr, nullptr), CX_PARM_ERROR);
  LdapAccess l{};
  EXPECT_EQ(CxacGetLdapAccess(nullptr, &l), CX_PARM_ERROR);
}

namespace {

// One class of a table row, stored both as a membership and as POP3 and IMAP4 settings under the
// same name.
struct MailboxClass {
  const char* name;
  uint16_t type;  // 5 the list, 6 the user
  // Classes below the highest precedence that applies to ann have no say: in the table a refusal
  // at 100 stands against a grant at 50.
  uint16_t precedence;
  // 0 grants and 1 refuses: the class named yes carries 0, and the row that refuses default access
  // stores 1.
  uint16_t access;
  uint16_t days;
  uint32_t mime;
};

}  // namespace

// Each row builds a new database, adds its classes, and asks for ann's POP3 and IMAP4 access.
// Among classes of equal precedence the more generous value wins: refusing and allowing give
// allowed, 20 and 60 days give 60, and MIME 1 and 0 give 0.
TEST_F(AccessDbTest, Pop3AndImap4Table) {
  struct Row {
    const char* name;
    std::vector<MailboxClass> classes;
    int default_access;  // -1 keep
    uint32_t pop3_allowed;
    uint16_t days;
    uint32_t mime;
    int32_t imap4_allowed;
  } rows[] = {
      {"default database", {}, -1, 1, 30, 1, 1},
      {"refusing class, allowing list class of equal precedence",
       {{"no", 6, 100, 1, 10, 1}, {"yes", 5, 100, 0, 45, 1}},
       -1,
       1,
       45,
       1,
       1},
      {"20 and 60 days", {{"a", 6, 100, 0, 20, 1}, {"b", 5, 100, 0, 60, 1}}, -1, 1, 60, 1, 1},
      {"MIME on and off", {{"a", 6, 100, 0, 30, 1}, {"b", 5, 100, 0, 30, 0}}, -1, 1, 30, 0, 1},
      {"a lower class is ignored", {{"high", 6, 100, 1, 30, 1}, {"low", 5, 50, 0, 30, 1}}, -1, 0, 30, 1, 0},
      {"default access refused", {}, 1, 0, 30, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)CxacDbClose(&adb_);
    // Removed only after the handle above is closed, so the open that follows starts from the
    // default records.
    std::filesystem::remove(at("CXAC.DB"));
    ASSERT_EQ(open(), QM_OK);
    db_ = store();
    for (const MailboxClass& c : r.classes) {
      // Type 5 attaches the class to the list staff and type 6 to ann herself; both reach her, the
      // first through the directory's record 220.
      add_membership(c.name, c.type, "Dom1", "PO1", c.type == 5 ? "staff" : "ann", c.precedence);
      W name(c.name);
      Pop3Settings p{};
      p.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacPop3SettingsInit(&p), QM_OK);
      // The class set by the initialiser is released before the row's name is copied in, and kind
      // is written again so that the class and the record agree on the form of their text.
      CxacFreeClass(&p.klass);
      p.klass.kind = p.kind;
      ASSERT_EQ(CxacCopyText(p.kind, name.p(), &p.klass.name), QM_OK);
      p.is_default = 0;
      p.access = c.access;
      p.days = c.days;
      p.mime = c.mime;
      ASSERT_EQ(CxacPop3SettingsAdd(db_, &p), QM_OK);
      // Frees the copied class name; by now the add has put the settings in the store.
      CxacPop3SettingsReset(&p);
      // IMAP4 settings are separate records, so the class is entered again. Access is the one
      // value set here, as the IMAP4 answer is a single flag.
      Imap4Settings m{};
      m.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacImap4SettingsInit(&m), QM_OK);
      CxacFreeClass(&m.klass);
      m.klass.kind = m.kind;
      ASSERT_EQ(CxacCopyText(m.kind, name.p(), &m.klass.name), QM_OK);
      m.is_default = 0;
      m.access = c.access;
      ASSERT_EQ(CxacImap4SettingsAdd(db_, &m), QM_OK);
      CxacImap4SettingsReset(&m);
    }
    // Changes the default settings by reading them, replacing access and writing them back, so the
    // other stored values go back as they were read.
    if (r.default_access >= 0) {
      Pop3Settings p{};
      p.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacPop3SettingsInit(&p), QM_OK);
      ASSERT_EQ(CxacPop3SettingsRead(db_, &p), QM_OK);
      p.access = static_cast<uint16_t>(r.default_access);
      ASSERT_EQ(CxacPop3SettingsModify(db_, &p), QM_OK);
      CxacPop3SettingsReset(&p);
      Imap4Settings m{};
      m.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacImap4SettingsInit(&m), QM_OK);
      ASSERT_EQ(CxacImap4SettingsRead(db_, &m), QM_OK);
      m.access = static_cast<uint16_t>(r.default_access);
      ASSERT_EQ(CxacImap4SettingsModify(db_, &m), QM_OK);
      CxacImap4SettingsReset(&m);
    }
    // The borrowed store is let go before the handle is reloaded.
    db_ = nullptr;
    ASSERT_EQ(CxacDbReload(adb_), QM_OK);
    W d("Dom1"), p("PO1"), u("ann");
    Pop3Access pa{};
    ASSERT_EQ(CxacGetPop3Access(ab_, adb_, d.p(), p.p(), u.p(), &pa), QM_OK);
    EXPECT_EQ(pa.allowed, r.pop3_allowed);
    // Days and MIME are compared for a granted user only; the values in refusing rows merely fill
    // the table.
    if (pa.allowed) {
      EXPECT_EQ(pa.days, r.days);
      EXPECT_EQ(pa.mime, r.mime);
    }
    // Starts at -1, which no row expects, so an output left unwritten is caught.
    int32_t allowed = -1;
    ASSERT_EQ(CxacCheckImap4Access(ab_, adb_, d.p(), p.p(), u.p(), &allowed), QM_OK);
    EXPECT_EQ(allowed, r.imap4_allowed);
  }
}

// Reads the server-wide LDAP answer twice: from the default settings, then after one attribute's
// word is cleared and a login domain and post office are stored.
TEST_F(AccessDbTest, LdapAccess) {
  ASSERT_EQ(open(), QM_OK);
  LdapAccess a{};
  ASSERT_EQ(CxacGetLdapAccess(adb_, &a), QM_OK);
  EXPECT_EQ(a.size_limit, 100);
  EXPECT_EQ(a.time_limit, 120);
  EXPECT_EQ(a.connection, 5);
  EXPECT_EQ(a.login_domain, nullptr);
  EXPECT_EQ(a.login_post_office, nullptr);
  // The fields are unsigned, so a sum of 0 stands for five switches of which none is reported
  // clear.
  EXPECT_EQ(a.switch1_clear + a.switch2_clear + a.switch3_clear + a.switch4_clear + a.switch5_clear, 0u);
  // Both attribute lists end with a 0. By default three attributes are withheld, and the list of
  // returned ones is empty.
  EXPECT_EQ(std::vector<uint16_t>(a.withheld, a.withheld + 4), (std::vector<uint16_t>{50091, 50093, 50095, 0}));
  EXPECT_EQ(a.returned[0], 0);
  // a is filled again further down, so what the first answer allocated has to be released here.
  ASSERT_EQ(CxacFreeLdapAccess(&a), QM_OK);

  db_ = store();
  LdapSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacLdapSettingsInitSystem(&s), QM_OK);
  ASSERT_EQ(CxacLdapSettingsRead(db_, &s), QM_OK);
  // The word at index 2 belongs to the third withheld attribute, 50095. Clearing it moves that
  // attribute to the returned list, which becomes 50095 followed by the closing 0.
  s.attrs[2].word = 0;
  W dom("Dom1"), po("PO1");
  ASSERT_EQ(CxacCopyText(s.kind, dom.p(), &s.login_domain), QM_OK);
  ASSERT_EQ(CxacCopyText(s.kind, po.p(), &s.login_post_office), QM_OK);
  ASSERT_EQ(CxacLdapSettingsModify(db_, &s), QM_OK);
  CxacLdapSettingsReset(&s);
  db_ = nullptr;
  ASSERT_EQ(CxacDbReload(adb_), QM_OK);
  ASSERT_EQ(CxacGetLdapAccess(adb_, &a), QM_OK);
  EXPECT_EQ(std::vector<uint16_t>(a.returned, a.returned + 2), (std::vector<uint16_t>{50095, 0}));
  EXPECT_EQ(ascii_of(a.login_domain), "Dom1");
  EXPECT_EQ(ascii_of(a.login_post_office), "PO1");
  ASSERT_EQ(CxacFreeLdapAccess(&a), QM_OK);
}

// Combines two LDAP classes of equal precedence, one reaching ann through staff and one directly.
// A switch counts as clear when either class clears it, so words 1 and 0 give switch3_clear 1,
// while 1 and 1 give 0.
TEST_F(AccessDbTest, LdapPerUser) {
  struct Row {
    const char* name;
    uint16_t sw3[2];   // switch word 3 of the two classes
    // In these rows the second class's limit is the answer: 100 then 0 gives 0, and 0 then 100
    // gives 100. Swapping the two columns would change the expected results.
    uint16_t size[2];  // size limits
    uint32_t switch3_clear;
    uint16_t size_limit;
  } rows[] = {
      {"switch word 3 set and clear", {1, 0}, {100, 100}, 1, 100},
      {"limits 100 then 0", {1, 1}, {100, 0}, 0, 0},
      {"limits 0 then 100", {1, 1}, {0, 100}, 0, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    (void)CxacDbClose(&adb_);
    std::filesystem::remove(at("CXAC.DB"));
    ASSERT_EQ(open(), QM_OK);
    db_ = store();
    // Both at one precedence: the walk hands the list's class over before
    // the user's own (the stable sort keeps the order they were gathered in),
    // and the limit rule depends on that order.
    const char* names[2] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
      // Index 0 is the list's class and index 1 the user's, matching the order of the two values
      // in sw3 and size.
      add_membership(names[i], i == 0 ? 5 : 6, "Dom1", "PO1", i == 0 ? "staff" : "ann", 100);
      LdapSettings s{};
      s.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacLdapSettingsInit(&s), QM_OK);
      CxacFreeClass(&s.klass);
      s.klass.kind = s.kind;
      W name(names[i]);
      ASSERT_EQ(CxacCopyText(s.kind, name.p(), &s.klass.name), QM_OK);
      s.is_default = 0;
      s.switches[2] = r.sw3[i];
      s.size_limit = r.size[i];
      ASSERT_EQ(CxacLdapSettingsAdd(db_, &s), QM_OK);
      CxacLdapSettingsReset(&s);
    }
    db_ = nullptr;
    W d("Dom1"), p("PO1"), u("ann");
    LdapAccess a{};
    ASSERT_EQ(CxacGetUserLdapAccess(ab_, adb_, d.p(), p.p(), u.p(), &a), QM_OK);
    EXPECT_EQ(a.switch3_clear, r.switch3_clear);
    // No row sets switch word 1, so this value rests on the settings as CxacLdapSettingsInit
    // leaves them.
    EXPECT_EQ(a.switch1_clear, 1u);
    EXPECT_EQ(a.size_limit, r.size_limit);
    ASSERT_EQ(CxacFreeLdapAccess(&a), QM_OK);
  }
}

// Checks how a stored link record and the directory's entry are merged into the answer, for
// different link modes and for a post office without a record.
TEST_F(AccessDbTest, PostOfficeLinks) {
  ASSERT_EQ(open(), QM_OK);
  db_ = store();
  // Adds a link whose texts are borrowed from the two W objects and the row's literals, so the
  // record is not freed. The add fills in recno, which the caller needs to find and delete it.
  auto add = [&](const char* po, uint16_t mode, const char* path, const char* agent, uint16_t port) {
    W d("Dom1"), p(po);
    PostOfficeLinkRecord v{};
    v.kind = CXAC_KIND_HOST16;
    v.domain = d.v();
    v.post_office = p.v();
    v.link_mode = mode;
    v.net_path = const_cast<char*>(path);
    v.agent_address = const_cast<char*>(agent);
    v.agent_port = port;
    EXPECT_EQ(CxacAddPostOfficeLink(db_, &v), QM_OK);
    return v.recno;
  };
  // The want fields are the merged answer. Mode 0 gives the agent address and drops the stored
  // path, mode 1 gives both, and mode 10 answers with the directory's path, no agent and port 0
  // although an address and port 1700 were stored.
  struct Row {
    const char* name;
    const char* po;
    int mode;  // -1: no record
    const char* path;
    const char* agent;
    uint16_t port;
    uint32_t login, address;
    const char* want_path;
    const char* want_agent;
    uint16_t want_port;
  } rows[] = {
      {"no record: the directory path", "PO1", -1, nullptr, nullptr, 0, 1, 1, "/srv/po1", nullptr, 1677},
      {"mode 10 with directory mode 2", "PO1", 10, nullptr, "10.0.0.1", 1700, 0, 0, "/srv/po1", nullptr, 0},
      {"mode 0 with a path", "PO1", 0, "/mnt/po1", "10.0.0.1", 1700, 1, 1, nullptr, "10.0.0.1", 1700},
      {"mode 1, port 1677", "PO2", 1, "/mnt/po2", "10.0.0.2", 1677, 1, 1, "/mnt/po2", "10.0.0.2", 1677},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // 0 stands for no record, and the clean-up at the end of the loop depends on that.
    uint32_t recno = r.mode >= 0 ? add(r.po, static_cast<uint16_t>(r.mode), r.path, r.agent, r.port) : 0;
    W d("Dom1"), p(r.po);
    PostOfficeLink link{};
    ASSERT_EQ(CxacGetPostOfficeLink(ab_, adb_, d.p(), p.p(), &link), QM_OK);
    EXPECT_EQ(link.login, r.login);
    EXPECT_EQ(link.address, r.address);
    // A null string is replaced by a visible word, so a missing value differs from an empty one
    // and reads clearly when the comparison fails.
    EXPECT_STREQ(link.net_path ? link.net_path : "(none)", r.want_path ? r.want_path : "(none)");
    EXPECT_STREQ(link.agent_address ? link.agent_address : "(none)", r.want_agent ? r.want_agent : "(none)");
    EXPECT_EQ(link.agent_port, r.want_port);
    ASSERT_EQ(CxacFreePostOfficeLink(&link), QM_OK);
    // Freeing puts the link back to a starting state in which address is 1, not 0, and the
    // pointers are null.
    EXPECT_EQ(link.address, 1u);
    EXPECT_EQ(link.net_path, nullptr);
    if (r.mode == 1) {
      bool has_port = false;
      // Port 1677 is also what the row without a record answers. The add leaves it out of the
      // stored fields instead of writing it.
      for (const StoredField& f : stored(recno)) has_port = has_port || f.tag == CXAC_F_AGENT_PORT;
      EXPECT_FALSE(has_port);
      // Read by number: neither defaults nor directory values.
      PostOfficeLinkRecord v{};
      v.kind = CXAC_KIND_HOST16;
      v.recno = recno;
      ASSERT_EQ(CxacFindPostOfficeLink(ab_, db_, &v), QM_OK);
      // The port reads as 1677 although the loop above found no port field in the record.
      EXPECT_EQ(v.agent_port, 1677);
      EXPECT_EQ(v.dir_net_path, nullptr);
      CxacFreePostOfficeLinkView(&v);
    }
    // Three rows share PO1, so a record left behind would change the answer of the next one.
    if (recno) ASSERT_EQ(CxacDeletePostOfficeLink(db_, &recno), QM_OK);
  }
  db_ = nullptr;
}

// Covers the login record from absent to written to replaced. While none is stored, reading
// succeeds and gives four empty texts.
TEST_F(AccessDbTest, GatewayLogin) {
  ASSERT_EQ(open(), QM_OK);
  GatewayLogin g{};
  g.kind = CXAC_KIND_NATIVE;
  ASSERT_EQ(CxacGetGatewayLogin(adb_, &g), QM_OK);
  for (void* t : {g.login4, g.net_context, g.net_user, g.net_password}) EXPECT_EQ(CxacIsEmptyText(7, t), 1);
  db_ = store();
  auto before = record_counts();
  EXPECT_EQ(CxacPutGatewayLogin(db_, &g), QM_OK);  // all empty: nothing written
  EXPECT_EQ(record_counts(), before);
  // This g was filled by the read above and owns its texts, so it is freed before being reused.
  ASSERT_EQ(CxacFreeGatewayLogin(&g), QM_OK);
  g = GatewayLogin{};
  g.kind = CXAC_KIND_NATIVE;
  // From here g points at string literals, so unlike the filled records it must not be passed to
  // CxacFreeGatewayLogin.
  g.net_user = const_cast<char*>("gwuser");
  g.net_context = const_cast<char*>("ctx");
  g.net_password = const_cast<char*>("s3cret-pw");
  ASSERT_EQ(CxacPutGatewayLogin(db_, &g), QM_OK);
  g.net_password = const_cast<char*>("n3w-pw");
  // With no record number given, the second write has to find the existing record by itself;
  // otherwise the count below would be 2.
  g.recno = 0;
  ASSERT_EQ(CxacPutGatewayLogin(db_, &g), QM_OK);  // replaces the one record
  EXPECT_EQ(record_counts()[CXAC_REC_LOGIN], 1);
  db_ = nullptr;
  GatewayLogin r{};
  r.kind = CXAC_KIND_NATIVE;
  ASSERT_EQ(CxacGetGatewayLogin(adb_, &r), QM_OK);
  EXPECT_STREQ(static_cast<char*>(r.net_user), "gwuser");
  EXPECT_STREQ(static_cast<char*>(r.net_password), "n3w-pw");
  ASSERT_EQ(CxacFreeGatewayLogin(&r), QM_OK);
  EXPECT_EQ(r.net_password, nullptr);
  EXPECT_EQ(CxacFreeGatewayLogin(nullptr), CX_PARM_ERROR);
}

// Fifteen threads repeat the same questions while a sixteenth reloads the handle and the main
// thread rebuilds the file. Each set of answers must equal the one taken before the threads
// started.
TEST_F(AccessDbTest, ManyThreadsAndARebuild) {
  ASSERT_EQ(open(), QM_OK);
  db_ = store();
  add_membership("strict", 6, "Dom1", "PO1", "ann", 100);
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 1, 0), QM_OK);
  CxacFreeClass(&s.klass);
  s.klass.kind = s.kind;
  W strict("strict");
  ASSERT_EQ(CxacCopyText(s.kind, strict.p(), &s.klass.name), QM_OK);
  s.is_default = 0;
  s.default_mode = 1;
  ASSERT_EQ(CxacSmtpSettingsAdd(db_, &s), QM_OK);
  CxacSmtpSettingsReset(&s);
  db_ = nullptr;
  ASSERT_EQ(CxacDbReload(adb_), QM_OK);
  W d("Dom1"), p("PO1"), u("ann");
  // Puts every return code next to its value in one vector, so a failed call and a changed answer
  // both show up as a difference.
  auto answers = [&] {
    std::vector<uint32_t> out;
    out.push_back(CxacCheckInbound(ab_, adb_, d.p(), p.p(), u.p(), "x@y", 1, 1, 0));
    out.push_back(CxacCheckRelay(adb_, "a@b", "c@d", 1));
    Pop3Access pa{};
    out.push_back(CxacGetPop3Access(ab_, adb_, d.p(), p.p(), u.p(), &pa));
    out.push_back(pa.allowed);
    int32_t allowed = 0;
    out.push_back(CxacCheckImap4Access(ab_, adb_, d.p(), p.p(), u.p(), &allowed));
    out.push_back(static_cast<uint32_t>(allowed));
    LdapAccess la{};
    out.push_back(CxacGetLdapAccess(adb_, &la));
    out.push_back(la.size_limit);
    (void)CxacFreeLdapAccess(&la);
    return out;
  };
  const std::vector<uint32_t> expect = answers();
  // In order: the inbound and relay results, then three pairs of a return code 0 and its value,
  // for POP3, IMAP4 and the LDAP size limit of 100.
  EXPECT_EQ(expect, (std::vector<uint32_t>{1, 1, 0, 1, 0, 1, 0, 100}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference, which
    // holds good because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        if (t == 15) {
          if (CxacDbReload(adb_) != 0) wrong.fetch_add(1);
          continue;
        }
        // Counts mismatches in an atomic and leaves the verdict to the main thread, after the
        // join.
        if (answers() != expect) wrong.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // real time: the threads' own pace
  uint32_t size = 0;
  // Checked with EXPECT on purpose: an ASSERT returning here would destroy joinable threads, and
  // that ends the whole process.
  EXPECT_EQ(CxacDbRebuild(adb_, 0, nullptr, nullptr, nullptr, nullptr, &size), QM_OK);
  EXPECT_GT(size, 0u);
  // Gives the threads as long again on the rebuilt file, so errors that show up after the rebuild
  // are caught as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answers(), expect);
}

// The SmtpIn settings of a class: mode, and prohibited patterns.
QmRc put_smtp_in(TmbDb* db, const char* klass, uint16_t mode, const std::vector<std::string>& prohibited) {
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  QmRc rc = CxacSmtpSettingsInit(&s, 1, 0);
  CxacFreeClass(&s.klass);
  s.klass.kind = s.kind;
  W name(klass);
  if (!rc) rc = CxacCopyText(s.kind, name.p(), &s.klass.name);
  s.is_default = 0;
  s.default_mode = mode;
  // One slot more than needed keeps the size above zero when the pattern list is empty.
  s.prohibited = static_cast<void**>(_QmmmAllocLocked((prohibited.size() + 1) * sizeof(void*)));
  for (size_t i = 0; !rc && i < prohibited.size(); ++i) {
    W w(prohibited[i]);
    rc = CxacCopyText(s.kind, w.p(), &s.prohibited[i]);
  }
  s.prohibited_count = static_cast<uint16_t>(prohibited.size());
  if (!rc) {
    // Replaces the class's settings when there are some.
    SmtpSettings old{};
    old.kind = s.kind;
    (void)CxacSmtpSettingsCopy(&old, &s, 0);  // the class and protocol names
    // Having nothing to delete is the normal case for a new class, so an end result is let through
    // and any other error stops the add.
    QmRc gone = CxacSmtpSettingsDelete(db, &old);
    CxacSmtpSettingsReset(&old);
    if (gone && !cxac_is_end(gone)) rc = gone;
  }
  if (!rc) rc = CxacSmtpSettingsAdd(db, &s);
  CxacSmtpSettingsReset(&s);
  return rc;
}

// Alternates changes with questions on one long-lived handle and never calls reload. Changes come
// from another process, from the directory file and from the handle's own store, and the very next
// check must reflect each.
TEST_F(AccessDbTest, ChecksSeeEveryChangeOfTheStoreAndTheDirectoryAtOnce) {
  ASSERT_EQ(open(), QM_OK);
  W d("Dom1"), p("PO1"), u("ann");
  auto inbound = [&](const char* sender) {
    return CxacCheckInbound(ab_, adb_, d.p(), p.p(), u.p(), sender, 1, 1, 0);
  };
  auto outbound = [&](const char* recipient) {
    AccessCheck* check = nullptr;
    AccessResult r = CxacBeginOutboundCheck(ab_, adb_, d.p(), p.p(), u.p(), nullptr, 1, 1, 0, &check);
    // A recipient is put to the check only when the beginning answered 4 or less; a higher result
    // is returned as it is.
    if (r <= 4) r = CxacCheckOutboundRecipient(check, recipient, 1, 0);
    (void)CxacEndCheck(&check);
    return r;
  };
  // Another process changes the store through its own handle.
  auto elsewhere = [&](auto change) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TmbSession* session = nullptr;
      TmbDb* db = nullptr;
      bool ok = TmbSessionOpen(50, 0, &session) == QM_OK &&
                TmbDbOpen(session, at("CXAC.DB").c_str(), 0, 0, &db, 0) == QM_OK && change(db) == QM_OK;
      if (db) ok = TmbDbClose(db) == QM_OK && ok;
      // _exit skips the exit handlers and the flushing of buffers inherited from the parent, which
      // would otherwise run twice.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  for (int round = 0; round < 2; ++round) {  // the second round finds everything kept
    EXPECT_EQ(inbound("u@h"), ACCESS_ALLOWED);
    EXPECT_EQ(outbound("u@h"), ACCESS_ALLOWED);
  }
  // A membership and its class's settings.
  elsewhere([&](TmbDb* db) {
    db_ = db;
    add_membership("strict", 6, "Dom1", "PO1", "ann", 100);
    db_ = nullptr;
    // Mode 0 with one pattern refuses u@h and lets other senders such as v@h through.
    return put_smtp_in(db, "strict", 0, {"u@h"});
  });
  EXPECT_EQ(inbound("u@h"), ACCESS_PROHIBITED);
  EXPECT_EQ(inbound("v@h"), ACCESS_ALLOWED);
  // The settings alone.
  elsewhere([&](TmbDb* db) { return put_smtp_in(db, "strict", 0, {"v@h"}); });
  EXPECT_EQ(inbound("u@h"), ACCESS_ALLOWED);
  EXPECT_EQ(inbound("v@h"), ACCESS_PROHIBITED);
  // A membership of the list that holds ann, read from the directory.
  elsewhere([&](TmbDb* db) {
    db_ = db;
    // Precedence 200 beats the 100 of strict, so for ann the refusing default of closed decides.
    add_membership("closed", 5, "Dom1", "PO1", "staff", 200);
    db_ = nullptr;
    QmRc rc = put_smtp_in(db, "closed", 1, {});
    SmtpSettings out{};
    out.kind = CXAC_KIND_HOST16;
    // The second argument is 0 here and 1 in put_smtp_in: this record governs the outbound check,
    // the other one the inbound check.
    if (!rc) rc = CxacSmtpSettingsInit(&out, 0, 0);
    CxacFreeClass(&out.klass);
    out.klass.kind = out.kind;
    W name("closed");
    if (!rc) rc = CxacCopyText(out.kind, name.p(), &out.klass.name);
    out.is_default = 0;
    out.default_mode = 1;
    if (!rc) rc = CxacSmtpSettingsAdd(db, &out);
    CxacSmtpSettingsReset(&out);
    return rc;
  });
  EXPECT_EQ(inbound("w@h"), ACCESS_DEFAULT_REFUSED);
  EXPECT_EQ(outbound("w@h"), ACCESS_DEFAULT_REFUSED);
  // The host takes ann off the list, then puts her back.
  auto rewrite_directory = [&](const std::string& text) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
      // closed before the rename. Renaming over the old file swaps it in one step, and a reader
      // sees either the old directory or the new one whole.
      std::ofstream(at("dom/cxdir.new")) << text;
      _exit(std::rename(at("dom/cxdir.new").c_str(), at("dom/cxdir.txt").c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  std::string without = kDirectory;
  // Removes the last record, which makes ann a member of staff, and nothing else, as no text
  // follows it.
  without.erase(without.find("record 220"));
  rewrite_directory(without);
  // Without the list closed no longer applies, and strict prohibits v@h alone, so w@h passes.
  EXPECT_EQ(inbound("w@h"), ACCESS_ALLOWED);
  EXPECT_EQ(outbound("w@h"), ACCESS_ALLOWED);
  rewrite_directory(kDirectory);
  EXPECT_EQ(inbound("w@h"), ACCESS_DEFAULT_REFUSED);
  EXPECT_EQ(outbound("w@h"), ACCESS_DEFAULT_REFUSED);
  // A change through the handle's own store is seen too.
  db_ = store();
  // The membership to delete is named by its class and its member, with texts borrowed from the W
  // objects, so nothing here needs freeing.
  AccessMembership m{};
  m.kind = CXAC_KIND_HOST16;
  W closed("closed"), staff("staff");
  m.klass.name = closed.v();
  m.member.domain = d.v();
  m.member.post_office = p.v();
  m.member.user = staff.v();
  ASSERT_EQ(CxacDeleteMembership(db_, &m), QM_OK);
  db_ = nullptr;
  EXPECT_EQ(inbound("w@h"), ACCESS_ALLOWED);
  EXPECT_EQ(outbound("w@h"), ACCESS_ALLOWED);
  // The direct membership in strict survives the deletion and decides again.
  EXPECT_EQ(inbound("v@h"), ACCESS_PROHIBITED);
}

// Walks the domain and its post offices with their links merged in, then restarts the walk with a
// selection that matches nothing.
TEST_F(AccessDbTest, PostOfficeWalk) {
  ASSERT_EQ(open(), QM_OK);
  db_ = store();
  W d("Dom1"), p("PO2");
  PostOfficeLinkRecord link{};
  link.kind = CXAC_KIND_HOST16;
  link.domain = d.v();
  link.post_office = p.v();
  link.link_mode = CXAC_LINK_AGENT;
  link.agent_address = const_cast<char*>("10.1.1.2");
  link.agent_port = 1800;
  ASSERT_EQ(CxacAddPostOfficeLink(db_, &link), QM_OK);
  PostOfficeWalk* walk = nullptr;
  ASSERT_EQ(CxacOpenPostOfficeWalk(ab_, db_, CXAC_PO_LOCAL | CXAC_PO_ADMIN_DOMAIN | CXAC_PO_WITH_LINKS, &walk),
            QM_OK);
  uint32_t count = 0;
  ASSERT_EQ(CxacCountPostOffices(walk, &count), QM_OK);
  EXPECT_EQ(count, 3u);  // the domain and its two post offices
  std::vector<std::string> seen;
  PostOfficeLinkRecord v{};
  v.kind = CXAC_KIND_HOST16;
  // Each step refills the same view, which is freed once after the loop. Any result but QM_OK ends
  // the loop, so an early error shows as missing entries in the comparison.
  while (CxacNextPostOffice(walk, &v) == QM_OK) {
    seen.push_back(ascii_of(v.domain) + "/" + ascii_of(v.post_office) + " mode " + std::to_string(v.link_mode) +
                   " port " + std::to_string(v.agent_port) + " path " + (v.dir_net_path ? v.dir_net_path : "-"));
  }
  CxacFreePostOfficeLinkView(&v);
  // PO1 has no stored link and shows mode 1, port 1677 and the directory's path. PO2 shows its
  // stored agent link with port 1800, and the domain itself has neither port nor path.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Dom1/ mode 0 port 0 path -", "Dom1/PO1 mode 1 port 1677 path /srv/po1",
                                      "Dom1/PO2 mode 0 port 1800 path -"}));
  // The directory holds nothing but the local domain, so the restarted walk ends at its first
  // step.
  ASSERT_EQ(CxacRestartPostOfficeWalk(CXAC_PO_OTHER, walk), QM_OK);
  EXPECT_EQ(CxacNextPostOffice(walk, &v), CXAC_NO_MORE);
  CxacFreePostOfficeLinkView(&v);
  ASSERT_EQ(CxacClosePostOfficeWalk(&walk), QM_OK);
  EXPECT_EQ(walk, nullptr);
  db_ = nullptr;
}
