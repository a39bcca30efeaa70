// Addressing the messages the gateway writes, over a fixture directory
// added to the demo host: the resolver's stages, the collector (shared
// destinations, repeated users, nicknames, groups and their depth), its
// limits, the packets and display lists written, the origin fields, and the
// administrator mail read back from the host's input queue.
#include "hostmsg/inaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"
#include "hostmsg/adminmail.h"
#include "hostmsg/msgfile.h"

namespace {

// Each case appends these records to the demo directory. "twin" is in PO1 and PO2 while "solo2" is
// only in PO2, so the alias "both", which names both post offices, finds two users or one.
// "x-inexact" repeats the values of "x-exact" and adds a 50092. Groups g1 to g6 each hold the next
// one, and g6 holds "ops". The literal begins with a newline, so the first record starts on a line
// of its own whatever the file ended with.
constexpr const char* FIXTURE = R"(
record 204 50035="DEMO" 50062="PO2" 50168=1
record 205 50035="DEMO" 50062="PO1" 50073="jo" 50075=3 50068="DEMO" 50069="PO1" 50070="jsmith"
record 205 50035="DEMO" 50062="PO1" 50073="twin" 50075=6
record 205 50035="DEMO" 50062="PO2" 50073="twin" 50075=6
record 205 50035="DEMO" 50062="PO2" 50073="solo2" 50075=6
record 228 50035="DEMO" 50062="PO1" 50140="INTERNET" 50077="both"
record 228 50035="DEMO" 50062="PO2" 50140="INTERNET" 50077="both"
record 224 50035="DEMO" 50062="PO1" 50073="mmuster" 50140="INTERNET" 50077="max@example.org"
record 219 50035="DEMO" 50062="PO1" 50073="x-exact" 50093="Ex" 50091="Al"
record 219 50035="DEMO" 50062="PO1" 50073="x-inexact" 50093="Ex" 50091="Al" 50092="org"
record 205 50035="DEMO" 50062="PO1" 50073="fx" 50075=6 50145="+49 1"
record 205 50035="DEMO" 50062="PO1" 50073="g1" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g1" 50039="DEMO" 50040="PO1" 50041="g2" 50042=1
record 205 50035="DEMO" 50062="PO1" 50073="g2" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g2" 50039="DEMO" 50040="PO1" 50041="g3" 50042=1
record 205 50035="DEMO" 50062="PO1" 50073="g3" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g3" 50039="DEMO" 50040="PO1" 50041="g4" 50042=1
record 205 50035="DEMO" 50062="PO1" 50073="g4" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g4" 50039="DEMO" 50040="PO1" 50041="g5" 50042=1
record 205 50035="DEMO" 50062="PO1" 50073="g5" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g5" 50039="DEMO" 50040="PO1" 50041="g6" 50042=1
record 205 50035="DEMO" 50062="PO1" 50073="g6" 50075=2
record 220 50075=2 50035="DEMO" 50062="PO1" 50073="g6" 50039="DEMO" 50040="PO1" 50041="ops" 50042=1
record 201 50035="HUBDOM" 50161=1
)";

// A null pointer prints as "-" and an empty text as nothing, so the expected strings can tell a
// missing name from an empty one.
std::string text(const void* t) { return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : "-"; }
// The copy must come from _QmmmAlloc, because set, set_slot and the test bodies release such texts
// with _QmmmFree. The converted text carries its terminator, so v.size() * 2 bytes is the whole of
// it.
uint16_t* owned(const std::string& s) {
  std::vector<uint16_t> v = CxHostFromUtf8(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}
// A one-element foreign-part list.
uint16_t* foreign(const std::string& s) {
  // The extra zero is an empty element that ends the list: "x" becomes the three units 'x', 0, 0,
  // which is six bytes.
  std::vector<uint16_t> v = CxHostFromUtf8(s);
  v.push_back(0);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}
// The old value is freed first, so a field given to this must be null or hold a _QmmmAlloc block
// of its own; a literal or a shared pointer would break it.
void set(uint16_t** field, const char* value) {
  if (*field) _QmmmFree(*field);
  *field = value ? owned(value) : nullptr;
}
// Same ownership rule as set, for one entry of the attribute array; the index is not checked.
void set_slot(CxeAddr* a, size_t i, const char* value) {
  if (a->attributes[i]) _QmmmFree(a->attributes[i]);
  a->attributes[i] = value ? owned(value) : nullptr;
}

// Zero-terminated 16-bit text. The alias records 224 and 228 of the fixture carry the same name in
// their 50140, and the rows that search by user or post office alias depend on that match.
const uint16_t INTERNET[] = {'I', 'N', 'T', 'E', 'R', 'N', 'E', 'T', 0};

// A case fills a_, calls add once for each recipient, lets CxeEndRecipient write the collected set
// to rec_, and reads it back through packets and field8. The collection lives partly in a_ and
// partly in ctx_->collect, so both must belong to the same run of adds. Every case has a gateway
// of its own, so changed options do not reach the next case.
class InAddr : public hostfix::HostCase {
 protected:
  void SetUp() override {
    // A failed ASSERT inside start only leaves start, so SetUp has to ask for the failure itself
    // before it goes on.
    start("inaddr", FIXTURE);
    if (HasFatalFailure()) return;
    CxeAddrInit(&a_);
  }
  // GoogleTest calls this even when SetUp failed, so it has to cope with a null ctx_ and an a_
  // that was never initialised. The collector is emptied before a_ is freed, because
  // CxeEndRecipient still needs a_. The gateway is a member of the base class and is still running
  // here.
  void TearDown() override {
    free_collection();
    CxeAddrFree(&a_);
    if (ctx_) QmfFreeField(rec_);
  }
  // A non-null destTable is the sign of an open collection, since CxeEndRecipient sets it back to
  // null. The return value is dropped because a collection with listed recipients only answers
  // with an error code although it has been emptied.
  void free_collection() {
    if (!a_.destTable) return;
    QmfField* scratch = nullptr;
    (void)CxeEndRecipient(&scratch, 0, &a_, nullptr);  // only empties the collector
    // Emptying the collector also writes fields, and they go to this throwaway list so that rec_
    // keeps what the case put there.
    QmfFreeField(scratch);
  }
  // Sets the recipient's names (null clears) for the next add.
  void who(const char* d, const char* p, const char* u, uint8_t deliver = 1, uint8_t type = 1) {
    set(&a_.domain, d);
    set(&a_.postOffice, p);
    set(&a_.userId, u);
    // With deliver at 0 the recipient is listed but gets no mail. Users of type 1 show up in field
    // 97 and those of type 2 in field 39.
    a_.deliver = deliver;
    a_.recipType = type;
  }
  // The collector also reports through a_: after a call destNumber and userNumber tell where the
  // recipient landed, and addrFlags whether a group was expanded.
  QmRc add(QmRc* status = nullptr) { return CxeAddRecipient(ctx_, INTERNET, &a_, status); }

  // The written packets: "D<no>/<kind-ish> dom.po [users]" lines.
  std::vector<std::string> packets() const {
    // One line is built for each destination, for example "D1 DEMO.PO1 1:jsmith/1/6": destination
    // number, domain and post office, then for each user its number, name, field 44 in hexadecimal
    // and field 42057. Without a destination field the result is empty.
    std::vector<std::string> out;
    const QmfField* f = QmfLocateField(QME_PKT_DEST, rec_);
    if (!f) return out;
    QmdlList* list = QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p));
    for (void* e = QmdlGet(list, QMDL_FIRST); e; e = QmdlGet(list, QMDL_NEXT)) {
      QmfField* d = nullptr;
      EXPECT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &d), 0);
      // On a destination the mere presence of field 44 is what prints "listed"; on a user, further
      // down, its value is printed.
      const QmfField* type = QmfLocateField(44, d);
      // Fields 72 and 52 are read without a check, so every destination must have them. Field 71
      // may be absent and then prints "(none)", which differs from the "-" of a null text.
      std::string line = "D" + std::to_string(QmfLocateField(72, d)->value.u) + (type ? " listed " : " ") +
                         text(QmfLocateField(52, d)->value.p) + "." +
                         (QmfLocateField(71, d) ? text(QmfLocateField(71, d)->value.p) : "(none)");
      if (const QmfField* fp = QmfLocateField(42077, d)) line += " via " + text(fp->value.p);
      const QmfField* users = QmfLocateField(QME_PKT_USER, d);
      // A destination without a user field gives a null list, and the loop below then does not run
      // at all.
      QmdlList* ul = users ? QmdlFromObject(static_cast<const QmfObjectHead*>(users->value.p)) : nullptr;
      for (void* u = ul ? QmdlGet(ul, QMDL_FIRST) : nullptr; u; u = QmdlGet(ul, QMDL_NEXT)) {
        QmfField* ur = nullptr;
        EXPECT_EQ(QmeGetStructFields(u, QME_PKT_USER, &ur), 0);
        // snprintf cuts a user entry that does not fit, so names much longer than those used here
        // would compare wrongly. The temporary string behind c_str() lives until the call has
        // ended.
        char buf[80];
        std::snprintf(buf, sizeof buf, " %u:%s/%X/%u", QmfLocateField(129, ur)->value.u,
                      text(QmfLocateField(128, ur)->value.p).c_str(), QmfLocateField(44, ur)->value.u,
                      QmfLocateField(42057, ur)->value.u);
        line += buf;
        // There are two things to release per element: the fields unpacked from it, and the
        // element itself that QmdlGet handed out.
        QmfFreeField(ur);
        _QmmmFree(u);
      }
      QmfFreeField(d);
      _QmmmFree(e);
      out.push_back(line);
    }
    return out;
  }
  // For fields of 8-bit host text, such as the display lists; text() handles the 16-bit ones. A
  // missing field prints as "-".
  std::string field8(uint16_t id) const {
    const QmfField* f = QmfLocateField(id, rec_);
    return f ? CxHost8ToUtf8(static_cast<const char*>(f->value.p)) : "-";
  }

  // Zeroed here so that TearDown finds a null destTable and null names when SetUp stopped before
  // CxeAddrInit.
  CxeAddr a_{};
  QmfField* rec_ = nullptr;
};

// Each row gives the resolver only the names one stage can use; the digit in the row's name is
// that stage. The result is compared as one string, so a name that should have stayed null is
// checked too.
TEST_F(InAddr, ResolverStages) {
  struct Row {
    // The slotN columns go to attributes[N], ufn to userForeignName and pfn to poForeignName.
    const char* name;
    const char *d, *p, *u;  // given names
    const char *slot18, *slot19, *slot0, *slot1, *slot5, *ufn, *pfn;
    bool hub;
    const char* want;  // "dom po user | addressed dom po user | status"
  };
  // In these rows the status is 0 when the full address was given, 58A5 when a search settled on
  // one answer, 58A7 when two users matched and 5838 when nothing did. For "jo" the first triple
  // is the user it stands for, jsmith, and the second is the nickname as addressed. With "twin"
  // and the alias "both" no choice is made: domain and post office stay null and the user name
  // stays as given.
  const Row rows[] = {
      {"1 complete", "DEMO", "PO1", "jsmith", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO1 jsmith | - - - | 0"},
      {"1 nickname", "DEMO", "PO1", "jo", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO1 jsmith | DEMO PO1 jo | 0"},
      {"2 exact beats inexact", 0, 0, 0, "Ex", "Al", 0, 0, 0, 0, 0, false, "DEMO PO1 x-exact | - - - | 58A5"},
      {"3 user alias", 0, 0, 0, 0, 0, 0, 0, 0, "max@example.org", 0, false, "DEMO PO1 mmuster | - - - | 58A5"},
      {"4 po alias, one user", 0, 0, "solo2", 0, 0, 0, 0, 0, 0, "both", false, "DEMO PO2 solo2 | - - - | 58A5"},
      {"4 po alias, two users", 0, 0, "twin", 0, 0, 0, 0, 0, 0, "both", false, "- - twin | - - - | 58A7"},
      {"5 user by name", 0, 0, "ops", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO1 ops | - - - | 58A5"},
      {"5 user in po", 0, "PO2", "twin", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO2 twin | - - - | 58A5"},
      {"5 nickname by name", 0, 0, "jo", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO1 jsmith | DEMO PO1 jo | 58A5"},
      {"6 name attributes", 0, 0, 0, 0, 0, "Opal", "Operator", 0, 0, 0, false, "DEMO PO1 ops | - - - | 58A5"},
      {"7 fax", 0, 0, 0, 0, 0, 0, 0, "+49 1", 0, 0, false, "DEMO PO1 fx | - - - | 58A5"},
      {"8 post office only", 0, "PO1", "nobody", 0, 0, 0, 0, 0, 0, 0, false, "DEMO PO1 - | - - - | 58A5"},
      {"9 hub off", 0, "HUBDOM", "x", 0, 0, 0, 0, 0, 0, 0, false, "- - - | - - - | 5838"},
      {"9 hub on", 0, "HUBDOM", "x", 0, 0, 0, 0, 0, 0, 0, true, "HUBDOM - x | - - - | 58A5"},
      {"nothing", 0, 0, "nobody", 0, 0, 0, 0, 0, 0, 0, false, "- - nobody | - - - | 5838"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set on every row, so the one row with hub mode on cannot influence the row after it.
    ctx_->state->options.hubMode = r.hub;
    // Starting each row from an empty address keeps anything left by the previous one out of the
    // search.
    CxeAddrFree(&a_);
    CxeAddrInit(&a_);
    set(&a_.domain, r.d);
    set(&a_.postOffice, r.p);
    set(&a_.userId, r.u);
    set_slot(&a_, 18, r.slot18);
    set_slot(&a_, 19, r.slot19);
    set_slot(&a_, 0, r.slot0);
    set_slot(&a_, 1, r.slot1);
    set_slot(&a_, 5, r.slot5);
    set(&a_.userForeignName, r.ufn);
    set(&a_.poForeignName, r.pfn);
    CxeResolved res;
    // The call itself succeeds even when nobody is found, as in the last row; the outcome of the
    // search is in res.status.
    ASSERT_EQ(CxeResolveAddress(ctx_, &a_, 1, INTERNET, &res), 0);
    char st[8];
    std::snprintf(st, sizeof st, "%X", res.status);
    EXPECT_EQ(text(res.domain) + " " + text(res.postOffice) + " " + text(res.userId) + " | " +
                  text(res.addrDomain) + " " + text(res.addrPo) + " " + text(res.addrUser) + " | " + st,
              r.want);
  }
  ctx_->state->options.hubMode = 0;
}

// The adds build on each other, and the packets and display lists at the end are checked against
// all of them together. Changing, removing or reordering one add therefore changes the numbers in
// the expected lines.
TEST_F(InAddr, CollectorPacketsAndDisplayLists) {
  // Two users of one destination, one added twice (listed, then to deliver),
  // a nickname, a Cc user elsewhere, a listed group that leaves no trace, and a
  // hub-mode domain without a post office.
  ctx_->state->options.groupMode = 1;
  who("DEMO", "PO1", "jsmith");
  ASSERT_EQ(add(), 0);
  EXPECT_EQ(a_.destNumber, 1);
  EXPECT_EQ(a_.userNumber, 1);
  // Listed first and delivered by the next add: the user keeps number 2, and the packet shows it
  // as 2:mmuster/1/6, the same form as a user that was delivered from the start.
  who("DEMO", "PO1", "mmuster", 0);
  ASSERT_EQ(add(), 0);
  EXPECT_EQ(a_.userNumber, 2);
  who("DEMO", "PO1", "mmuster", 1);
  ASSERT_EQ(add(), 0);
  EXPECT_EQ(a_.userNumber, 2);
  // Only the user name is given, so the resolver has to search, and the status tells that it found
  // one match. The packet later carries the name "jo", not "jsmith".
  who(nullptr, nullptr, "jo");
  QmRc status = 0;
  ASSERT_EQ(add(&status), 0);
  EXPECT_EQ(status, CXE_MATCH_ONE);
  who("DEMO", "PO2", "twin", 1, 2);
  ASSERT_EQ(add(), 0);
  EXPECT_EQ(a_.destNumber, 2);
  // For a group the address names no single destination, so destNumber comes back as 0. No packet
  // or display list below contains "sales" or a second entry for its members.
  who("DEMO", "PO1", "sales", 0);
  ASSERT_EQ(add(), 0);
  EXPECT_TRUE(a_.addrFlags & CXE_ADDR_GROUP_EXPANDED);
  EXPECT_EQ(a_.destNumber, 0);
  uint16_t* copy = nullptr;
  // Destination 1, user 2, both counted from 1. The text returned is a copy the caller frees.
  // Destination 1 has three users at this point, so asking for user 9 finds none.
  ASSERT_EQ(get_collected_user(ctx_, 1, 2, &copy), 0);
  EXPECT_EQ(text(copy), "mmuster");
  _QmmmFree(copy);
  EXPECT_EQ(get_collected_user(ctx_, 1, 9, &copy), CXE_NOT_FOUND);
  // A foreign name listed only becomes a quoted user of the gateway's post office.
  who(nullptr, nullptr, nullptr, 0);
  set(&a_.userForeignName, "a\"b\\c@example.com");
  ASSERT_EQ(add(&status), 0);
  EXPECT_EQ(status, CXE_MATCH_ONE);
  // The same foreign name is refused once it is to be delivered, and packet D3 still shows the one
  // listed user.
  a_.deliver = 1;
  EXPECT_EQ(add(), CXE_UNDELIVERABLE);
  set(&a_.userForeignName, nullptr);
  // A hub-mode domain without a post office: its packet has no field 71.
  ctx_->state->options.hubMode = 1;
  // The name is given as the post office with no domain, yet it comes out as the domain of packet
  // D4.
  who(nullptr, "HUBDOM", "x");
  ASSERT_EQ(add(), 0);
  ctx_->state->options.hubMode = 0;

  // On success this also empties the collector, in the context as well as in a_, so TearDown has
  // no collection left to release.
  ASSERT_EQ(CxeEndRecipient(&rec_, 7, &a_, nullptr), 0);
  EXPECT_EQ(ctx_->collect.dests, nullptr);
  EXPECT_EQ(a_.destTable, nullptr);
  const std::vector<std::string> want = {
      "D1 DEMO.PO1 1:jsmith/1/6 2:mmuster/1/6 3:jo/801/3",
      "D2 DEMO.PO2 1:twin/2/6",
      "D3 listed DEMO.TOLVANE 1:\"a\\\"b\\\\c@example.com\"/801/6",
      "D4 HUBDOM.(none) 1:x/1/6",
  };
  EXPECT_EQ(packets(), want);
  // jsmith has a place in packet D1 but not in this list, where the nickname "jo" of the same user
  // appears. A missing post office is shown as "*". Quotes and backslashes of the foreign name are
  // escaped inside the quotes, here as in the packet.
  EXPECT_EQ(field8(97), "DEMO.PO1(mmuster,jo),DEMO.TOLVANE(\"a\\\"b\\\\c@example.com\"),HUBDOM.*(x)");
  EXPECT_EQ(field8(39), "DEMO.PO2(twin)");
  EXPECT_EQ(field8(33), "-");
}

TEST_F(InAddr, GroupsAndTheirDepth) {
  ctx_->state->options.groupMode = 1;
  // A delivered group is replaced by its members.
  who("DEMO", "PO1", "sales");
  // The group becomes its two members, jsmith and mmuster, both in the one destination DEMO.PO1.
  ASSERT_EQ(add(), 0);
  EXPECT_TRUE(a_.addrFlags & CXE_ADDR_GROUP_EXPANDED);
  EXPECT_EQ(a_.destCount, 1);
  EXPECT_EQ(a_.destTable[0].userCount, 2);
  // Six levels: refused once at the fifth, and the depth is back at 0.
  for (int round = 0; round < 2; ++round) {
    // The second round would behave differently if the refusal in the first had left a level
    // counted in groupDepth.
    SCOPED_TRACE(round);
    who("DEMO", "PO1", "g1");
    EXPECT_EQ(add(), CXE_UNDELIVERABLE);
    EXPECT_EQ(ctx_->collect.groupDepth, 0);
  }
  who("DEMO", "PO1", "g3");  // four levels reach "ops"
  ASSERT_EQ(add(), 0);
  // Two members of "sales" plus "ops" make three, which also shows that the refused g1 added no
  // user.
  EXPECT_EQ(a_.destTable[0].userCount, 3);
  ASSERT_EQ(CxeEndRecipient(&rec_, 1, &a_, nullptr), 0);
  EXPECT_EQ(field8(97), "DEMO.PO1(jsmith,mmuster,ops)");
}

// Each row adds exactly as many recipients as must fit and then one more, which has to be refused
// with the code for that limit.
TEST_F(InAddr, LimitsAtTheBound) {
  // Foreign destinations need no directory reads.
  struct Row {
    // fits is the number of adds that must succeed. dests selects whether the domain or the user
    // name changes from one add to the next, and name_len is the length of the user name.
    const char* name;
    int fits;
    bool dests;
    size_t name_len;
    QmRc past;
  };
  // The last row reaches its limit through the length of the names rather than their number: 315
  // names of 99 characters and a terminator are 31,500 units, or 63,000 bytes, of text.
  const Row rows[] = {
      {"destinations", CXE_COLLECT_DESTS_MAX, true, 1, CXE_TOO_MANY_HOSTS},
      {"users", CXE_COLLECT_USERS_MAX, false, 2, CXE_TOO_MANY_USERS},
      {"user pool", 315, false, 99, CXE_TOO_MANY_USERS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row leaves a full collector, which would refuse the first add of this one.
    free_collection();
    set(&a_.foreignParts, nullptr);
    // Assigned directly, because set can only build a text with one terminator and this field
    // needs a list. The set call before it has already freed the old list.
    a_.foreignParts = foreign("x");
    a_.deliver = 1;
    a_.recipType = 1;
    set(&a_.postOffice, "P");
    // The bound is inclusive on purpose: the turn with i equal to fits is the one that must fail.
    for (int i = 0; i <= r.fits; ++i) {
      std::string domain = r.dests ? "D" + std::to_string(i) : "D";
      std::string user = "u";
      // The number in front keeps the names different, since a repeated user would be merged and
      // not counted. For i = 7 the name is "7" and 98 times 'u', 99 characters in all.
      if (!r.dests && r.name_len > 2)
        user = std::to_string(i) + std::string(r.name_len - std::to_string(i).size(), 'u');
      if (!r.dests && r.name_len == 2) user = "uu";
      set(&a_.userId, user.c_str());
      // Two units are enough to number every user: i = 250 gives 0x3000 + 50 and 0x3000 + 2, and
      // no two values of i share a pair. The "uu" set above reserves the room, and its terminator
      // stays in place.
      if (!r.dests && r.name_len == 2) {
        // Two raw units each (no letters: names compare without case).
        a_.userId[0] = static_cast<uint16_t>(0x3000 + i % 100);
        a_.userId[1] = static_cast<uint16_t>(0x3000 + i / 100);
      }
      set(&a_.domain, domain.c_str());
      const QmRc rc = add();
      if (i < r.fits) {
        ASSERT_EQ(rc, 0) << i;
      } else {
        EXPECT_EQ(rc, r.past) << a_.destCount << " " << (a_.destCount ? a_.destTable[0].userCount : 0);
      }
    }
  }
  set(&a_.foreignParts, nullptr);
}

TEST_F(InAddr, DisplayListCutAndAllListed) {
  for (int i = 0; i < 40; ++i) {
    who("DEMO", "PO1", ("user" + std::to_string(i)).c_str(), 0);
    a_.foreignParts = nullptr;
    // Listed recipients need not be in the directory: a foreign name stands in.
    set(&a_.userId, nullptr);
    set(&a_.userForeignName, ("user" + std::to_string(i) + "@example.com").c_str());
    // The 40 addresses alone come to 710 characters, 10 of 17 and 30 of 18, which is more than the
    // display list may hold.
    ASSERT_EQ(add(), 0);
  }
  // With nobody to deliver to the call reports an error code, yet it has written the fields, which
  // the checks below read from rec_.
  EXPECT_EQ(CxeEndRecipient(&rec_, 1, &a_, nullptr), CXE_NO_ACTIVE_DESTINATION);
  const std::string to = field8(97);
  EXPECT_LE(to.size(), CXE_DISPLAY_MAX);
  EXPECT_EQ(to.substr(to.size() - 6), " . . .");
  // All 40 recipients share one destination, so there is a single packet.
  EXPECT_EQ(packets().size(), 1u);
  EXPECT_EQ(CxeEndRecipient(&rec_, 1, &a_, nullptr), CXE_ARGUMENT_ERROR);  // collector empty now
}

// Covers a sender found in the directory, one with a display name, one known by foreign name only
// and one that cannot be found.
TEST_F(InAddr, SenderFields) {
  struct Row {
    const char *d, *p, *u, *ufn, *display;
    QmRc rc;
    const char* want;  // 61 | 107 110 114
  };
  // Without a display name field 61 is built from the address parts joined by dots; with one it is
  // that name alone. A foreign name becomes a quoted user of DEMO.TOLVANE. An unknown user name is
  // refused.
  const Row rows[] = {
      {"DEMO", "PO1", "jsmith", 0, 0, 0, "DEMO.PO1.jsmith | DEMO PO1 jsmith"},
      {"DEMO", "PO1", "ops", 0, "Opal Operator", 0, "Opal Operator | DEMO PO1 ops"},
      {0, 0, 0, "x@example.org", 0, 0, "DEMO.TOLVANE.\"x@example.org\" | DEMO TOLVANE \"x@example.org\""},
      {0, 0, "nobody", 0, 0, CXE_ARGUMENT_ERROR, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // CxeAddSender adds to the list it is given, so each row needs an empty one, or the fields of
    // the row before could be found instead.
    QmfFreeField(rec_);
    rec_ = nullptr;
    CxeAddrFree(&a_);
    CxeAddrInit(&a_);
    who(r.d, r.p, r.u);
    set(&a_.userForeignName, r.ufn);
    ASSERT_EQ(CxeAddSender(ctx_, &rec_, INTERNET, &a_, r.display), r.rc);
    // A refused sender leaves no fields to compare, and t16 reads its field without checking that
    // it is there.
    if (r.rc) continue;
    auto t16 = [&](uint16_t id) { return text(QmfLocateField(id, rec_)->value.p); };
    EXPECT_EQ(field8(61) + " | " + t16(107) + " " + t16(110) + " " + t16(114), r.want);
  }
}

}  // namespace

namespace {

// The administrator list in the gateway's configuration decides who gets these mails, and the
// cases change it in memory after start-up. What was sent is judged from the files in the queue
// folder as the host's own tool prints them.
class AdminMail : public hostfix::HostCase {
 protected:
  void SetUp() override { start("adminmail", FIXTURE); }
  // Adds an administrator to the configured list.
  void admin(uint16_t level, const char* user) {
    // QmlstAppend hands out the new element through slot, and QmlstRelease gives it back once it
    // is filled. Every administrator added here is in DEMO.PO1.
    void* slot = nullptr;
    ASSERT_EQ(QmlstAppend(ctx_->state->config.adminList, &slot), 0);
    auto* item = static_cast<CxeAdminItem*>(slot);
    item->level = level;
    item->domain = owned("DEMO");
    item->po = owned("PO1");
    item->user = owned(user);
    QmlstRelease(ctx_->state->config.adminList, slot);
  }
  // The messages in the host's input queue, each as `cxhost dump` prints it;
  // the files are removed.
  std::vector<std::string> take_queue() {
    std::vector<std::string> out;
    for (const std::string& f : hostfix::files_in(g_->dir("qmcsin"))) {
      std::string dump;
      EXPECT_EQ(g_->host("dump " + f, &dump), 0);
      out.push_back(dump);
      // Removing the file lets the next call return only the messages sent since this one.
      std::remove(f.c_str());
    }
    return out;
  }
  // The log lines that `call` writes (the in-process gateway's log goes to
  // standard output), wrapped lines joined again.
  template <typename F>
  static std::string logged(F call) {
    // GoogleTest allows one capture of standard output at a time, so `call` must not start
    // another.
    testing::internal::CaptureStdout();
    call();
    std::string text = testing::internal::GetCapturedStdout();
    // A continuation line starts with a newline and 18 spaces, so 19 characters are removed at
    // each place. This lets the tests search for a whole sentence wherever it was wrapped.
    for (size_t at; (at = text.find("\n" + std::string(18, ' '))) != std::string::npos;) text.erase(at, 19);
    return text;
  }
  // The users of a dump's distribution, in order.
  static std::string users_of(const std::string& dump) {
    // A plain text search: after each "128 " the next quoted string is taken as a name, so entries
    // with "ops" and "jsmith" give "ops,jsmith".
    std::string users;
    for (size_t at = dump.find("128 "); at != std::string::npos; at = dump.find("128 ", at + 1)) {
      const size_t q = dump.find('"', at);
      const size_t e = dump.find('"', q + 1);
      // The check covers both searches: when no opening quote was found, q + 1 wraps round to 0
      // and e means nothing.
      if (q == std::string::npos || e == std::string::npos) break;
      users += (users.empty() ? "" : ",") + dump.substr(q + 1, e - q - 1);
    }
    return users;
  }
};

TEST_F(AdminMail, FirstOrEveryAdministratorOfTheLevel) {
  ASSERT_NE(ctx_->state->config.adminList, nullptr);
  // "ops" is already the level 4 administrator of the demo directory, so jsmith becomes the
  // second. The level 3 entry must not turn up in any level 4 mail.
  admin(4, "jsmith");
  admin(3, "postmaster");
  CxeAddr originator;
  CxeAddrInit(&originator);
  originator.domain = owned("DEMO");
  originator.postOffice = owned("PO1");
  originator.userId = owned("mmuster");
  // All administrators of the level share one message, hence one file in the queue with two users.
  ASSERT_EQ(CxeSendMailMF(ctx_, nullptr, 4, "subject four", "text four", 0), 0);
  std::vector<std::string> q = take_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_NE(q[0].find("field 97 type 2: 'DEMO.PO1(ops,jsmith)'"), std::string::npos);
  EXPECT_NE(q[0].find("attachment kind 4"), std::string::npos);
  EXPECT_EQ(users_of(q[0]), "ops,jsmith");
  // The first of level 4 in list order only.
  uint16_t level = 4;
  // The level is passed by address and comes back as 0 once an administrator was addressed; in the
  // fallback to the originator it keeps its value.
  ASSERT_EQ(CxeSendMailNew(ctx_, nullptr, &level, "s", "t", nullptr, 0, 0), 0);
  EXPECT_EQ(level, 0);
  q = take_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(users_of(q[0]), "ops");
  // A level nobody has: the originator alone, and the log says who missed it.
  level = 5;
  const std::string log =
      logged([&] { EXPECT_EQ(CxeSendMailNew(ctx_, &originator, &level, "s", "t", nullptr, 0, 0), 0); });
  EXPECT_EQ(level, 5);
  EXPECT_NE(log.find("No administrator is known to the gateway; the mail meant for the administrator was not "
                     "sent to an administrator."),
            std::string::npos);
  q = take_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(users_of(q[0]), "mmuster");
  // Nobody at all: a failure, and nothing queued.
  level = 9;
  EXPECT_NE(CxeSendMailNew(ctx_, nullptr, &level, "s", "t", nullptr, 0, 0), 0);
  EXPECT_NE(CxeSendMailMF(ctx_, nullptr, 9, "s", "t", 0), 0);
  EXPECT_TRUE(take_queue().empty());
  // The failed sends must not leave a half-built message in the context, where a later message
  // would be built.
  EXPECT_EQ(ctx_->msg.message, nullptr);
  CxeAddrFree(&originator);
}

TEST_F(AdminMail, ProblemFiles) {
  // badMsgSend x badMsgMove x a problem-file administrator present.
  struct Row {
    bool send, move, admin;
    size_t mails, copies;
  };
  // Mail and copy follow their own switches while an administrator is there. Without one no mail
  // goes out and a copy is kept instead, even with badMsgMove off, as in the row {true, false,
  // false, 0, 1}.
  const Row rows[] = {
      {false, false, true, 0, 0}, {false, true, true, 0, 1},  {true, false, true, 1, 0},
      {true, true, true, 1, 1},   {true, false, false, 0, 1}, {true, true, false, 0, 1},
  };
  CxeOptionsState& o = ctx_->state->options;
  // The length is given because the text contains zero bytes; without it the string would end
  // after "CXTM".
  const std::string bytes("CXTM\0\1 problem bytes \xff\x00 end...", 30);  // the literal holds 30
  const std::vector<unsigned char> original(bytes.begin(), bytes.end());
  const std::string drain = g_->gateway() + "/../../drain";
  auto count = [](const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.send) + std::to_string(r.move) + std::to_string(r.admin));
    // Copies left by the previous row would be counted as this one's.
    for (const std::string& f : hostfix::files_in(g_->dir("cxprob"))) std::remove(f.c_str());
    // Level 3 of the demo directory is "mmuster"; without it the list has none.
    for (void* p = QmlstFirst(ctx_->state->config.adminList); p;) {
      auto* item = static_cast<CxeAdminItem*>(p);
      // Level 33 only parks the entry: no mail here asks for it, and a row with an administrator
      // turns it back into 3. The next element is fetched before the current one is released,
      // since the walk continues from it.
      if (item->level == 3 || item->level == 33) item->level = r.admin ? 3 : 33;
      void* next = QmlstNext(ctx_->state->config.adminList, p);
      QmlstRelease(ctx_->state->config.adminList, p);
      p = next;
    }
    o.badMsgSend = r.send;
    o.badMsgMove = r.move;
    // The file is written anew for each row because CxeProblemFile takes it away in every
    // combination of the switches. The braces around the stream close it, so all bytes are on disk
    // before the call.
    const std::string path = g_->dir("000.prc") + "/problem.tm";
    { std::ofstream(path, std::ios::binary) << std::string(original.begin(), original.end()); }
    const std::string log = logged([&] { EXPECT_EQ(CxeProblemFile(ctx_, nullptr, nullptr, path.c_str(), 1), 0); });
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(count(log, "The problem file problem.tm was mailed to the administrator."), r.mails) << log;
    const std::vector<std::string> q = hostfix::files_in(g_->dir("qmcsin"));
    EXPECT_EQ(q.size(), r.mails);
    if (!q.empty()) {
      std::string dump;
      EXPECT_EQ(g_->host("dump " + q[0], &dump), 0);
      EXPECT_EQ(users_of(dump), "mmuster");
      EXPECT_NE(dump.find("attachment kind 1 state 4"), std::string::npos);
      // The host's drain hands the administrator the file byte for byte.
      std::string out;
      // The drain also has to empty the queue, because the next row expects to find only its own
      // mail there.
      ASSERT_EQ(g_->host("drain", &out), 0) << out;
      const std::string mine = drain + "/DEMO.PO1.mmuster";
      size_t equal = 0;
      for (const std::string& f : hostfix::files_in(mine))
        if (f.find(".tm.d/") != std::string::npos && hostfix::read_bytes(f) == original) ++equal;
      EXPECT_EQ(equal, 1u) << out;
      // As many files in the whole drain folder as in mmuster's part of it means that no other
      // user received anything.
      EXPECT_EQ(hostfix::files_in(drain).size(), hostfix::files_in(mine).size()) << "mail for nobody else";
      std::filesystem::remove_all(drain);
    }
    const std::vector<std::string> bad = hostfix::files_in(g_->dir("cxprob"));
    EXPECT_EQ(bad.size(), r.copies);
    for (const std::string& b : bad) EXPECT_EQ(hostfix::read_bytes(b), original);
  }
  // A mail that fails keeps the original and makes no copy.
  o.badMsgSend = 1;
  o.badMsgMove = 1;
  // This file is never created, so there is nothing to attach to the mail.
  EXPECT_NE(CxeProblemFile(ctx_, nullptr, nullptr, (g_->dir("000.prc") + "/missing.tm").c_str(), 1), 0);
}

TEST_F(AdminMail, DrainFilesUnderEachDeliveredUser) {
  // A notice to both level-4 administrators; then a message built here with
  // a delivered and a listed user: only delivered users get a copy.
  admin(4, "jsmith");
  ASSERT_EQ(CxeSendMailMF(ctx_, nullptr, 4, "down", "the link is down", 0), 0);
  CxeAddr a;
  CxeAddrInit(&a);
  a.domain = owned("DEMO");
  a.postOffice = owned("PO1");
  a.userId = owned("postmaster");
  a.deliver = 1;
  a.recipType = 1;
  // The address is reused for all three roles below, with only the user name and the deliver flag
  // changed between calls.
  ASSERT_EQ(CxeAddRecipient(ctx_, INTERNET, &a, nullptr), 0);
  set(&a.userId, "mmuster");
  a.deliver = 0;
  ASSERT_EQ(CxeAddRecipient(ctx_, INTERNET, &a, nullptr), 0);
  // The recipients are written straight into the message under construction, and the sender's
  // fields join them there. Body and file follow, so CxeCreateMsgFile finds a complete message.
  ASSERT_EQ(CxeEndRecipient(&ctx_->msg.message, 3, &a, nullptr), 0);
  set(&a.userId, "ops");
  ASSERT_EQ(CxeAddSender(ctx_, &ctx_->msg.message, INTERNET, &a, nullptr), 0);
  CxeAddrFree(&a);
  ASSERT_EQ(CxeStartBody(ctx_), 0);
  ASSERT_EQ(CxeEndBody(ctx_), 0);
  ASSERT_EQ(CxeCreateMsgFile(ctx_, nullptr, 1, 1), 0);
  std::string out;
  ASSERT_EQ(g_->host("drain", &out), 0) << out;
  const std::string drain = g_->gateway() + "/../../drain";
  std::vector<std::string> got;
  // The drain keeps one folder per user, so the parent folder's name is the recipient. files_in
  // returns sorted paths, which gives the order of the expected names; mmuster was only listed and
  // must be missing.
  for (const std::string& f : hostfix::files_in(drain, ".txt"))
    got.push_back(std::filesystem::path(f).parent_path().filename().string());
  const std::vector<std::string> want = {"DEMO.PO1.jsmith", "DEMO.PO1.ops", "DEMO.PO1.postmaster"};
  EXPECT_EQ(got, want) << out;
  // The built message as the host reads it: packets, origin fields and the To
  // list (104 comes only with a sender's foreign parts).
  const std::vector<std::string> mine = hostfix::files_in(drain + "/DEMO.PO1.postmaster", ".txt");
  // The notice went to ops and jsmith, so postmaster's only text file is the message built above.
  ASSERT_EQ(mine.size(), 1u);
  const std::vector<unsigned char> bytes = hostfix::read_bytes(mine[0]);
  const std::string mail(bytes.begin(), bytes.end());
  // Only the presence of these fields is checked here, not their values.
  for (const char* field :
       {"field 72 type", "field 52 type", "field 71 type", "field 44 type", "field 42057 type", "field 128 type",
        "field 129 type", "field 61 type", "field 107 type", "field 110 type", "field 114 type"})
    EXPECT_NE(mail.find(field), std::string::npos) << field << "\n" << mail;
  // The listed user got no copy but is still shown to the one who did.
  EXPECT_NE(mail.find("field 97 type 2: 'DEMO.PO1(postmaster,mmuster)'"), std::string::npos) << mail;
}

}  // namespace
