// cxhost access: the host's administration of the gateway's access-control
// database CXAC.DB: create it, list it, put and delete records, and try the
// checks the gateway makes. A running gateway sees changes at its next reload.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "access/accessdb.h"
#include "access/accessdb_private.h"
#include "access/ldap.h"
#include "access/mailbox.h"
#include "access/smtp.h"
#include "access/store.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmmem.h"
#include "cxhost.h"

namespace {

// Runs one access verb per call: cxhost_access picks the function, which checks its arguments,
// opens a Session through open_db and prints one result or a failure. Put and del turn FIELD=VALUE
// arguments into Field entries, look up the record by its kind's key fields with find_record, then
// build a complete new record and write it in place of the old one. Record trees live in a pool
// that the verb owns, so whatever is needed from a record is taken before the pool is freed. The
// Session destructor closes the handles on every way out.
struct KindName {
  const char* name;
  uint16_t tag;
  std::vector<uint16_t> key;  // fields that name one record of the kind
};

// The key lists drive three things: which record find_record picks, which fields put insists on,
// and which fields of del name the record instead of entries inside it. A kind with an empty key
// is matched by its tag alone, so the first record of that tag is the one used.
const KindName KINDS[] = {
    {"member", CXAC_REC_MEMBER, {CXAC_F_MEMBER_TYPE, CXAC_F_DOMAIN, CXAC_F_POSTOFFICE, CXAC_F_USER}},
    {"membership", CXAC_REC_MEMBERSHIP, {CXAC_F_CLASS, CXAC_F_DOMAIN, CXAC_F_POSTOFFICE, CXAC_F_USER}},
    {"class", CXAC_REC_CLASS, {CXAC_F_CLASS}},
    {"polink", CXAC_REC_POLINK, {CXAC_F_DOMAIN, CXAC_F_POSTOFFICE}},
    {"login", CXAC_REC_LOGIN, {}},
    {"settings", CXAC_REC_SETTINGS, {CXAC_F_CLASS, CXAC_F_PROTOCOL}},
    {"version", CXAC_REC_VERSION, {}},
};

// The match is exact and case matters; an unknown name gives null, which the callers must test
// before they use the entry.
const KindName* kind_of(const char* name) {
  for (const KindName& k : KINDS)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// A tag outside KINDS gives "?", so access list can still print a record whose kind the table does
// not name.
const char* kind_name(uint16_t tag) {
  for (const KindName& k : KINDS)
    if (k.tag == tag) return k.name;
  return "?";
}

// Native fields are stored as plain bytes with GedPutNATIVE, while the other text fields are
// stored as 16-bit words. They count as text fields too, so add_field has to test for them
// separately.
bool is_native_field(uint16_t id) { return id == CXAC_F_NET_PATH || id == CXAC_F_AGENT_ADDRESS; }

// Decides between text and number for both parse_fields and add_field. The two must agree:
// add_field converts numbers without checking them, relying on parse_fields having refused bad
// ones. The record tag matters because ids 32804 to 32810, except 32806, are text only in a
// settings record.
bool is_text_field(uint16_t tag, uint16_t id) {
  if (id >= 4096 && id <= 4099) return true;
  if (id == CXAC_F_CLASS || (id >= CXAC_F_LOGIN_5004 && id <= CXAC_F_NET_PASSWORD) || is_native_field(id))
    return true;
  // Addresses and patterns of the SMTP settings.
  return tag == CXAC_REC_SETTINGS && id >= 32804 && id <= 32810 && id != 32806;
}

struct Field {
  uint16_t id;
  std::string value;  // UTF-8 text or decimal number
};

// Appends to the list in argument order and keeps repeated ids, which is how a field with several
// values is given. It stops at the first bad argument after reporting it, so the caller only has
// to return its failure code.
bool parse_fields(uint16_t tag, CxhostArgs args, std::vector<Field>* out) {
  for (char* a : args) {
    const char* eq = std::strchr(a, '=');
    char* end = nullptr;
    unsigned long id = std::strtoul(a, &end, 10);
    // The digits must end exactly at the first equals sign, so "12=a=b" is field 12 with the value
    // "a=b", while "12x=a" and "=a" are refused. The upper limit keeps the cast to 16 bits from
    // cutting the id.
    if (!eq || end != eq || id == 0 || id > 65535) {
      cxhost_fail(std::string("not FIELD=VALUE: ") + a);
      return false;
    }
    Field f{static_cast<uint16_t>(id), eq + 1};
    if (!is_text_field(tag, f.id)) {
      char* e2 = nullptr;
      // Base 0 accepts decimal, 0x and leading-zero octal forms: "16", "0x10" and "020" all give
      // 16. An empty number is refused, whereas an empty text passes and has a meaning in access
      // put.
      unsigned long v = std::strtoul(f.value.c_str(), &e2, 0);
      if (f.value.empty() || *e2 || v > 0xFFFFFFFFul) {
        cxhost_fail("field " + std::to_string(f.id) + " takes a number: " + f.value);
        return false;
      }
    }
    out->push_back(f);
  }
  return true;
}

// Turns a field of any stored kind into UTF-8 or decimal digits for listing and comparing. A kind
// not handled here gives an empty string.
std::string node_text(const GedNode* n) {
  switch (GedValKind(n)) {
    case GED_NUMBER:
      return std::to_string(GedGetWUDWORD(n));
    case GED_WS6:
      return CxHostToUtf8(static_cast<const uint16_t*>(GedValPtr(n)));
    case GED_S6:
      return CxHost8ToUtf8(std::string_view(static_cast<const char*>(GedValPtr(n)), GedValLen(n)));
    case GED_NATIVE:
      return std::string(static_cast<const char*>(GedValPtr(n)), GedValLen(n));
    default:
      return "";
  }
}

// Numbers are compared by their decimal digits. Texts are compared byte by byte after tolower, so
// "Sales" equals "SALES"; in the C locale, letters beyond ASCII must match exactly. The length
// test comes first and keeps the loop inside both strings.
bool field_equal(const GedNode* n, const std::string& value) {
  if (GedValKind(n) == GED_NUMBER) return std::to_string(GedGetWUDWORD(n)) == std::string(value);
  std::string a = node_text(n), b = value;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Stores the value in the form its id calls for and grafts it as the last child, so fields keep
// the order of the calls. That order matters for the relay pairs, which remove_entries matches by
// position.
QmRc add_field(GedPool* pool, GedNode* root, uint16_t tag, const Field& f) {
  GedNode* n = GedNodeCreate(pool, f.id);
  if (!n) return 0x8101;
  QmRc rc = 0;
  if (!is_text_field(tag, f.id)) {
    rc = GedUNumToBcd(n, static_cast<uint32_t>(std::strtoul(f.value.c_str(), nullptr, 0)));
  } else if (is_native_field(f.id)) {
    rc = GedPutNATIVE(n, f.value.c_str());
  } else {
    std::vector<uint16_t> w = CxHostFromUtf8(f.value);
    // GedPutWDSTR gets only a pointer and no length, so the words must end in a zero. The test
    // avoids adding a second one.
    if (w.empty() || w.back() != 0) w.push_back(0);
    rc = GedPutWDSTR(n, w.data());
  }
  if (!rc) rc = GedChildGraft(root, n, GED_GRAFT_LAST_CHILD);
  return rc;
}

// Owns the three handles of one command. They start as null because open_db can stop halfway and
// the destructor still runs; it closes them in the reverse of the order in which open_db opened
// them.
struct Session {
  TmbSession* session = nullptr;
  QmdsAB ab = nullptr;
  AccessDb* db = nullptr;
  ~Session() {
    (void)CxacDbClose(&db);  // the tool's last use of the handle
    (void)QmdsABClose(ab);
    (void)TmbSessionClose(session);
  }
};

// A failure with the host library's code, as "what failed (0x820E)".
int fail_code(const std::string& what, QmRc rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", rc);
  return cxhost_fail(what + " (" + code + ")");
}

std::string gateway_dir(const CxhostCtx& ctx) { return ctx.host_dir + "/gateways/" + CXHOST_GATEWAY_DIR; }

// Each step runs only while rc is 0, so the first failure is the one reported. Handles already
// opened stay in the Session for its destructor. The gateway's own directory record supplies the
// domain passed to CxacDbOpen, or null when it has no domain field.
bool open_db(const CxhostCtx& ctx, Session* s) {
  QmRc rc = TmbSessionOpen(50, 0, &s->session);
  if (!rc) rc = QmdsABOpenPrim(ctx.host_dir.c_str(), nullptr, 0, 0, 0, 0, &s->ab);
  QmfField* gw = nullptr;
  if (!rc) rc = QmdsCxGetName(s->ab, CXHOST_GATEWAY_DIR, &gw);
  const QmfField* dom = gw ? QmfLocateField(QMDS_F_DOMAIN, gw) : nullptr;
  if (!rc)
    rc = CxacDbOpen(s->session, s->ab, nullptr, dom ? static_cast<const uint16_t*>(dom->value.p) : nullptr,
                    nullptr, gateway_dir(ctx).c_str(), &s->db);
  // Freed only after CxacDbOpen, because the domain pointer passed to it points into this field
  // list.
  QmfFreeField(gw);
  if (rc) {
    fail_code("the access database of " + gateway_dir(ctx) + " cannot be opened", rc);
    return false;
  }
  return true;
}

TmbDb* store(const Session& s) {
  TmbDb* h = nullptr;
  (void)CxacGetDbHandle(s.db, &h);  // the output is all there is
  return h;
}

// Does nothing beyond opening the database and reporting it; any creating happens inside
// CxacDbOpen.
int access_init(CxhostCtx& ctx, CxhostArgs args) {
  if (!args.empty()) return cxhost_fail("usage: access init");
  Session s;
  if (!open_db(ctx, &s)) return CXHOST_FAILED;
  std::printf("%s/CXAC.DB ready\n", gateway_dir(ctx).c_str());
  return CXHOST_OK;
}

// Prints one line per record: its number, its kind, then each field as ID="value" in stored order.
int access_list(CxhostCtx& ctx, CxhostArgs args) {
  if (!args.empty()) return cxhost_fail("usage: access list");
  Session s;
  if (!open_db(ctx, &s)) return CXHOST_FAILED;
  TmbCursor* c = nullptr;
  GedPool* pool = nullptr;
  if (TmbCursorInit(store(s), 0, CXAC_CONTAINER, &c) || GedPoolInit(&pool, 2048))
    return cxhost_fail("cannot read");
  GedNode* tree = nullptr;
  while (TmbCursorNext(c, pool, &tree) == 0) {
    std::string line = std::to_string(GedGetDrn(tree)) + " " + kind_name(GedTag(tree));
    for (const GedNode* f = GedChild(tree); f; f = GedSib(f)) {
      // The gateway login's password is never shown.
      std::string v = GedTag(f) == CXAC_F_NET_PASSWORD ? "*" : node_text(f);
      line += " " + std::to_string(GedTag(f)) + "=\"" + v + "\"";
    }
    std::printf("%s\n", line.c_str());
    // The line is already printed, so the record's tree can go. Resetting per record keeps memory
    // from growing with the size of the database.
    GedPoolReset(pool);
  }
  TmbCursorFree(c);
  GedPoolFree(&pool);
  return CXHOST_OK;
}

// The first record of the kind whose key fields equal the given ones.
QmRc find_record(TmbDb* db, const KindName& k, const std::vector<Field>& fields, GedPool* pool, GedNode** tree_r) {
  *tree_r = nullptr;
  TmbCursor* c = nullptr;
  QmRc rc = TmbCursorInit(db, 0, CXAC_CONTAINER, &c);
  // Limits the cursor to records of this kind, so the loop compares key fields only.
  if (!rc) rc = TmbCursorConfig(c, TMB_CUR_TAG, static_cast<uint32_t>(k.tag), 0);
  GedNode* tree = nullptr;
  // A match leaves the loop with rc 0; otherwise rc holds the code that ended the reading, which
  // callers test with cxac_is_end to tell "none" from a failure. The tree found lives in the
  // caller's pool.
  while (!rc && (rc = TmbCursorNext(c, pool, &tree)) == 0) {
    bool same = true;
    for (uint16_t key : k.key) {
      const Field* given = nullptr;
      for (const Field& f : fields)
        if (f.id == key) given = &f;
      const GedNode* n = GedFindChild(tree, key);
      // A key field that was not given must also be missing from the record. For a member given by
      // domain and post office only, a record that also has a user is therefore a different record
      // and is passed over.
      if (!given) {
        if (n) same = false;
        continue;
      }
      if (!n || !field_equal(n, given->value)) same = false;
    }
    if (same) break;
  }
  if (c) TmbCursorFree(c);
  if (!rc) *tree_r = tree;
  return rc;
}

// Reads the network password from standard input, never from an argument.
bool read_password(std::string* password) {
  // The prompt appears only at a terminal and goes to standard error, so piped input and captured
  // output stay free of it.
  if (isatty(STDIN_FILENO)) std::fprintf(stderr, "network password (empty: keep): ");
  // End of input counts as an empty password, which leaves the stored one in place.
  if (!std::getline(std::cin, *password)) password->clear();
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return true;
}

// Adds a record, or changes the one with the same key, by building a new tree from the old
// record's remaining fields followed by the given ones.
int access_put(CxhostCtx& ctx, CxhostArgs args) {
  if (args.empty()) return cxhost_fail("usage: access put KIND FIELD=VALUE...");
  const KindName* k = kind_of(args[0]);
  if (!k || k->tag == CXAC_REC_VERSION) return cxhost_fail(std::string("no such kind: ") + args[0]);
  std::vector<Field> fields;
  if (!parse_fields(k->tag, args.subspan(1), &fields)) return CXHOST_FAILED;
  for (const Field& f : fields)
    if (f.id == CXAC_F_NET_PASSWORD) return cxhost_fail("the password is read from standard input, never given");
  if (k->tag == CXAC_REC_LOGIN) {
    std::string password;
    read_password(&password);
    // An empty password adds no field, so the merge further down copies the old record's password
    // like any other field not set.
    if (!password.empty()) fields.push_back({CXAC_F_NET_PASSWORD, password});
    std::fill(password.begin(), password.end(), '\0');
  }
  for (uint16_t key : k->key) {
    bool given = false;
    for (const Field& f : fields) given = given || f.id == key;
    // Member and membership may leave out key fields, since find_record treats a missing part as
    // part of the identity. The other kinds must give their full key.
    if (!given && k->tag != CXAC_REC_MEMBER && k->tag != CXAC_REC_MEMBERSHIP)
      return cxhost_fail("a " + std::string(k->name) + " needs field " + std::to_string(key));
  }
  Session s;
  if (!open_db(ctx, &s)) return CXHOST_FAILED;
  TmbDb* db = store(s);
  GedPool* pool = nullptr;
  if (GedPoolInit(&pool, 2048)) return cxhost_fail("no memory");
  GedNode* old = nullptr;
  QmRc rc = find_record(db, *k, fields, pool, &old);
  GedNode* root = GedNodeCreate(pool, k->tag);
  if (!root) rc = 0x8101;
  bool found = rc == 0 && old;
  // Not finding a record is no error here; it means the record is to be added. Other codes stay in
  // rc and skip every later step.
  if (cxac_is_end(rc)) rc = 0;
  // Fields of the old record that the command does not set stay.
  for (const GedNode* f = found ? GedChild(old) : nullptr; !rc && f; f = GedSib(f)) {
    bool replaced = false;
    // One given value replaces all old values with its id. If the old record holds a field three
    // times and the command gives it once, one remains; to extend a list, the whole list must be
    // given.
    for (const Field& g : fields) replaced = replaced || g.id == GedTag(f);
    if (replaced) continue;
    GedNode* copy = GedCopyTree(pool, f);
    rc = copy ? GedChildGraft(root, copy, GED_GRAFT_LAST_CHILD) : 0x8101;
  }
  for (const Field& f : fields) {
    if (rc) break;
    if (f.value.empty() && is_text_field(k->tag, f.id)) continue;  // an empty text clears the field (or list)
    rc = add_field(pool, root, k->tag, f);
  }
  // Taken while the old tree still exists, since it goes with the pool. For a new record
  // TmbRecordAdd gets the variable's address, and the number is printed at the end.
  uint32_t recno = found ? GedGetDrn(old) : 0;
  if (!rc)
    rc = found ? TmbRecordModify(db, 0, CXAC_CONTAINER, recno, root, 0)
               : TmbRecordAdd(db, 0, CXAC_CONTAINER, &recno, root, 0);
  GedPoolFree(&pool);
  if (rc) return fail_code(std::string("put ") + k->name + " failed", rc);
  std::printf("%s %s %u\n", found ? "changed" : "added", k->name, recno);
  return CXHOST_OK;
}

// Rewrites the record without the given entries: list patterns by value,
// relay pairs by their sender (and recipient, when given) together, other
// fields by value. 0xC002 when an entry is not there.
QmRc remove_entries(TmbDb* db, GedPool* pool, const GedNode* old, uint16_t tag,
                    const std::vector<Field>& entries) {
  // Entries are only marked in drop, never taken out of kids, so positions stay fixed while
  // several entries are handled.
  std::vector<const GedNode*> kids;
  for (const GedNode* f = GedChild(old); f; f = GedSib(f)) kids.push_back(f);
  std::vector<bool> drop(kids.size(), false);
  // Maps a sender field to its recipient field, or to 0 for a field without a partner. The two are
  // separate lists in the record: the first sender belongs to the first recipient, the second to
  // the second, and so on.
  auto partner_of = [](uint16_t id) -> uint16_t {
    if (id == CXAC_S_WORD7) return CXAC_S_WORD8;
    if (id == CXAC_S_WORD9) return CXAC_S_WORD10;
    return 0;
  };
  for (size_t e = 0; e < entries.size(); ++e) {
    const Field& f = entries[e];
    if (f.id == CXAC_S_WORD8 || f.id == CXAC_S_WORD10) continue;  // goes with its sender
    const uint16_t partner = tag == CXAC_REC_SETTINGS ? partner_of(f.id) : 0;
    const Field* want_partner = nullptr;
    for (const Field& g : entries)
      if (partner && g.id == partner) want_partner = &g;
    bool found = false;
    size_t nth = 0;  // the pair's position among the sender fields
    for (size_t i = 0; i < kids.size() && !found; ++i) {
      if (GedTag(kids[i]) != f.id) continue;
      // Counts every field with this id, even dropped or unequal ones, so that the position stays
      // in step with the partner list.
      size_t pos = nth++;
      if (drop[i] || !field_equal(kids[i], f.value)) continue;
      size_t partner_index = kids.size();
      if (partner) {
        size_t seen = 0;
        // Finds the partner at the same position. With senders A, B and recipients X, Y, removing
        // B has pos 1, which selects Y. If there is no such partner, partner_index stays at
        // kids.size() and only the sender is dropped, unless a recipient was asked for.
        for (size_t j = 0; j < kids.size(); ++j)
          if (GedTag(kids[j]) == partner && seen++ == pos) partner_index = j;
        if (want_partner &&
            (partner_index == kids.size() || !field_equal(kids[partner_index], want_partner->value)))
          continue;
      }
      drop[i] = true;
      if (partner_index < kids.size()) drop[partner_index] = true;
      found = true;
    }
    // Returns before anything is written, so one missing entry leaves the whole record as it was.
    if (!found) return CXAC_NO_MORE;
  }
  GedNode* root = GedNodeCreate(pool, tag);
  if (!root) return 0x8101;
  // The rest is copied in its old order, and pairs were dropped together, so the remaining senders
  // and recipients still line up.
  for (size_t i = 0; i < kids.size(); ++i) {
    if (drop[i]) continue;
    GedNode* copy = GedCopyTree(pool, kids[i]);
    if (!copy) return 0x8101;
    if (QmRc rc = GedChildGraft(root, copy, GED_GRAFT_LAST_CHILD)) return rc;
  }
  return TmbRecordModify(db, 0, CXAC_CONTAINER, GedGetDrn(old), root, 0);
}

// The given fields are split by the kind's key: key fields find the record, others name entries to
// remove from it. With no others, the whole record is deleted.
int access_del(CxhostCtx& ctx, CxhostArgs args) {
  if (args.empty()) return cxhost_fail("usage: access del KIND FIELD=VALUE...");
  const KindName* k = kind_of(args[0]);
  if (!k || k->tag == CXAC_REC_VERSION) return cxhost_fail(std::string("no such kind: ") + args[0]);
  std::vector<Field> fields;
  if (!parse_fields(k->tag, args.subspan(1), &fields)) return CXHOST_FAILED;
  Session s;
  if (!open_db(ctx, &s)) return CXHOST_FAILED;
  TmbDb* db = store(s);
  GedPool* pool = nullptr;
  if (GedPoolInit(&pool, 2048)) return cxhost_fail("no memory");
  GedNode* old = nullptr;
  QmRc rc = find_record(db, *k, fields, pool, &old);
  // Only a plain "not found" ends here. Any other failure stays in rc, skips the deleting and is
  // reported with its code at the end.
  if (cxac_is_end(rc) || (!rc && !old)) {
    GedPoolFree(&pool);
    return cxhost_fail(std::string("no such ") + k->name);
  }
  uint32_t recno = rc ? 0 : GedGetDrn(old);
  std::vector<Field> entries;  // fields beyond the key: remove those entries only
  // For a kind with an empty key, such as login, every given field counts as an entry.
  for (const Field& f : fields) {
    bool key = false;
    for (uint16_t id : k->key) key = key || id == f.id;
    if (!key) entries.push_back(f);
  }
  if (!rc && !entries.empty()) {
    rc = remove_entries(db, pool, old, k->tag, entries);
    GedPoolFree(&pool);
    if (rc) return rc == CXAC_NO_MORE ? cxhost_fail("no such entry") : fail_code("del failed", rc);
    std::printf("changed %s %u\n", k->name, recno);
    return CXHOST_OK;
  }
  if (!rc && k->tag == CXAC_REC_CLASS) {
    // With its memberships and settings, in one transaction.
    AccessClass c{};
    // CxacDeleteClass takes an AccessClass, so one is filled from the record found: number, name
    // and the two flags, which are set by the mere presence of their fields. CxacFreeClass follows
    // even when reading the name failed.
    c.kind = CXAC_KIND_HOST16;
    c.recno = recno;
    const GedNode* name = GedFindChild(old, CXAC_F_CLASS);
    rc = CxacGetText(name, CXAC_KIND_HOST16, &c.name);
    c.is_default = GedFindChild(old, CXAC_F_DEFAULT) != nullptr;
    c.is_system = GedFindChild(old, CXAC_F_SYSTEM) != nullptr;
    if (!rc) rc = CxacDeleteClass(db, &c);
    CxacFreeClass(&c);
  } else if (!rc) {
    rc = TmbRecordDelete(db, 0, CXAC_CONTAINER, recno, 0);
  }
  GedPoolFree(&pool);
  if (rc) return fail_code(std::string("del ") + k->name + " failed", rc);
  std::printf("deleted %s %u\n", k->name, recno);
  return CXHOST_OK;
}

// Names the verdicts 0 to 4 of the inbound, relay and outbound checks; anything higher is shown as
// an error.
const char* result_text(uint32_t r) {
  switch (r) {
    case 0:
      return "allowed";
    case 1:
      return "refused by default";
    case 2:
      return "too large";
    case 3:
      return "rule-generated refused";
    case 4:
      return "prohibited";
    default:
      return "error";
  }
}

// A size left out, or one that is not a number, counts as 0.
uint32_t size_arg(CxhostArgs args, size_t i) {
  return args.size() > i ? static_cast<uint32_t>(std::strtoul(args[i], nullptr, 10)) : 0;
}

// The argument count is tested together with the check's name, so a wrong count falls through to
// the usage text before any database is opened. A refusal is still a successful command: the
// verdict is what it prints, and only a check that cannot run gives a failure.
int access_check(CxhostCtx& ctx, CxhostArgs args) {
  const char* usage =
      "usage: access check inbound DOMAIN PO USER SENDER [SIZE] | relay SENDER RECIPIENT [SIZE] |\n"
      "       outbound DOMAIN PO USER RECIPIENT [SIZE] | pop3 DOMAIN PO USER | imap4 DOMAIN PO USER | ldap";
  if (args.empty()) return cxhost_fail(usage);
  std::string what = args[0];
  CxhostArgs a = args.subspan(1);
  // Gives the zero-terminated 16-bit text that the checks take. Callers keep the vector in a
  // variable, because data() is valid only while it lives.
  auto w = [](const char* s) {
    std::vector<uint16_t> v = CxHostFromUtf8(s);
    if (v.empty() || v.back() != 0) v.push_back(0);
    return v;
  };
  Session s;
  if (what == "inbound" && (a.size() == 4 || a.size() == 5)) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    auto d = w(a[0]), p = w(a[1]), u = w(a[2]);
    uint32_t r = CxacCheckInbound(s.ab, s.db, d.data(), p.data(), u.data(), a[3], 1, size_arg(a, 4), 0);
    std::printf("%u %s\n", r, result_text(r));
    return CXHOST_OK;
  }
  if (what == "relay" && (a.size() == 2 || a.size() == 3)) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    uint32_t r = CxacCheckRelay(s.db, a[0], a[1], size_arg(a, 2));
    std::printf("%u %s\n", r, result_text(r));
    return CXHOST_OK;
  }
  if (what == "outbound" && (a.size() == 4 || a.size() == 5)) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    auto d = w(a[0]), p = w(a[1]), u = w(a[2]);
    AccessCheck* check = nullptr;
    uint32_t r = CxacBeginOutboundCheck(s.ab, s.db, d.data(), p.data(), u.data(), nullptr, 0, 0, 0, &check);
    // The recipient is tried only if the start gave a verdict from 0 to 4, and its result then
    // replaces that verdict. A higher code is kept and printed as an error.
    if (r <= 4) r = CxacCheckOutboundRecipient(check, a[3], size_arg(a, 4), 0);
    (void)CxacEndCheck(&check);
    std::printf("%u %s\n", r, result_text(r));
    return CXHOST_OK;
  }
  if (what == "pop3" && a.size() == 3) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    auto d = w(a[0]), p = w(a[1]), u = w(a[2]);
    Pop3Access pa{};
    QmRc rc = CxacGetPop3Access(s.ab, s.db, d.data(), p.data(), u.data(), &pa);
    if (rc) return fail_code("pop3 check failed", rc);
    std::printf("allowed=%u remove=%u purge=%u mime=%u quick-sizes=%u days=%u max=%u limit=%u value=%u\n",
                pa.allowed, pa.remove, pa.purge, pa.mime, pa.quick_sizes, pa.days, pa.max_messages, pa.limit,
                pa.number);
    return CXHOST_OK;
  }
  if (what == "imap4" && a.size() == 3) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    auto d = w(a[0]), p = w(a[1]), u = w(a[2]);
    int32_t allowed = 0;
    QmRc rc = CxacCheckImap4Access(s.ab, s.db, d.data(), p.data(), u.data(), &allowed);
    if (rc) return fail_code("imap4 check failed", rc);
    std::printf("allowed=%d\n", allowed);
    return CXHOST_OK;
  }
  if (what == "ldap" && a.empty()) {
    if (!open_db(ctx, &s)) return CXHOST_FAILED;
    LdapAccess la{};
    QmRc rc = CxacGetLdapAccess(s.db, &la);
    if (rc) return fail_code("ldap check failed", rc);
    std::string withheld, returned;
    // Both lists end with a zero id, so 5, 7, 0 is printed as "5,7" and an empty list as nothing.
    for (const uint16_t* id = la.withheld; *id; ++id)
      withheld += (withheld.empty() ? "" : ",") + std::to_string(*id);
    for (const uint16_t* id = la.returned; *id; ++id)
      returned += (returned.empty() ? "" : ",") + std::to_string(*id);
    // The converted names are temporaries that last until the end of this call, so their c_str()
    // pointers hold while printf reads them. A null login name is printed as empty.
    std::printf(
        "size-limit=%u time-limit=%u connection=%u login-domain=\"%s\" login-po=\"%s\" withheld=%s returned=%s\n",
        la.size_limit, la.time_limit, la.connection,
        la.login_domain ? CxHostToUtf8(static_cast<const uint16_t*>(la.login_domain)).c_str() : "",
        la.login_post_office ? CxHostToUtf8(static_cast<const uint16_t*>(la.login_post_office)).c_str() : "",
        withheld.c_str(), returned.c_str());
    (void)CxacFreeLdapAccess(&la);
    return CXHOST_OK;
  }
  return cxhost_fail(usage);
}

}  // namespace

// Matches the first argument against the verbs and passes on the rest without it. No verb or an
// unknown one gives the usage text.
int cxhost_access(CxhostCtx& ctx, CxhostArgs args) {
  static const struct {
    const char* name;
    int (*run)(CxhostCtx&, CxhostArgs);
  } verbs[] = {{"init", access_init},
               {"list", access_list},
               {"put", access_put},
               {"del", access_del},
               {"check", access_check}};
  if (!args.empty())
    for (const auto& v : verbs)
      if (std::strcmp(v.name, args[0]) == 0) return v.run(ctx, args.subspan(1));
  return cxhost_fail("usage: access init|list|put KIND FIELD=VALUE...|del KIND FIELD=VALUE...|check ...");
}
