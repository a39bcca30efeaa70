// Inbound addresses mapped over a demo host with a second domain, users
// found by name pairs (one unique, one ambiguous, one with two split points
// that both name users), an ambiguous user id, "fd822" and "fdmime" entries
// and a level-3 administrator: the own hops, relay candidates, the
// local-part parse, the recipients' answers and reasons, and the sender.
#include "inetconv/usermap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/addr.h"
#include "hostmsg/inaddr.h"
#include "inetconv/userlookup.h"
#include "started_program.h"
#include "tolvane_strings.h"

namespace {

// The results below show 50035 as the domain, 50062 as the post office and 50073 as the user id;
// 50091 and 50093 are the two halves of a name. "kim" and the pair bo/ek each exist in both
// domains. "mary ann lee" can be read as "mary ann" + "lee" (mal) or as "mary" + "ann lee" (mlee).
// Changing a record here changes the expected answers in several tables.
constexpr const char* FIXTURE = R"(
record 201 50035="DOM1" 50161=1
record 204 50035="DOM1" 50062="PO1" 50168=1
record 205 50035="DOM1" 50062="PO1" 50073="jane" 50075=6 50091="Jane" 50093="Roe"
record 205 50035="DOM1" 50062="PO1" 50073="shut" 50075=6
record 205 50035="DOM1" 50062="PO1" 50073="kim" 50075=6
record 205 50035="DEMO" 50062="PO1" 50073="kim" 50075=6
record 205 50035="DOM1" 50062="PO1" 50073="alee" 50075=6 50091="ann" 50093="lee"
record 205 50035="DOM1" 50062="PO1" 50073="bo1" 50075=6 50091="bo" 50093="ek"
record 205 50035="DEMO" 50062="PO1" 50073="bo2" 50075=6 50091="bo" 50093="ek"
record 205 50035="DOM1" 50062="PO1" 50073="mal" 50075=6 50091="mary ann" 50093="lee"
record 205 50035="DEMO" 50062="PO1" 50073="mlee" 50075=6 50091="mary" 50093="ann lee"
)";

// Null becomes "-", so an unset part still holds its place in the joined texts that the tables
// compare.
std::string text(const void* t) { return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : "-"; }

// The program is started once for the suite and shared by its tests, while the address record a_
// is set up again for each test and, through fresh(), for each table row.
class UserMap : public StartedProgramSuite<UserMap> {
 protected:
  // The two switches name the domain and post office that foreign addresses are expected in:
  // FD822.F8PO without MIME and FDMIME.FMPO with it. The class "closed" has shut in DOM1.PO1 as
  // its member, which gives the refused recipient in the AddQMRecipient table.
  static void SetUpTestSuite() {
    // An inbound class that refuses everything to one user.
    start_suite("/tmp/usermap-XXXXXX", {ALIAS_TYPE_EDIT}, FIXTURE, {"/fdmime=FDMIME.FMPO", "/fd822=FD822.F8PO"},
                {"access init", "access put membership 5001=closed 5000=100 5009=6 4097=DOM1 4098=PO1 4099=shut",
                 "access put settings 5001=closed 4096=SmtpIn 32800=1 32806=1"});
  }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    // A fatal failure in the base method only returns from that method, so it has to be asked for
    // here before going on.
    if (HasFatalFailure()) return;
    CxeAddrInit(&a_);
    // The agent's options belong to the shared program, so values set by an earlier test would
    // otherwise still hold.
    options(0, 0);
  }
  void TearDown() override {
    empty_collection();
    CxeAddrFree(&a_);
  }
  // A record without destTable has collected nothing. Otherwise CxeEndRecipient hands the
  // collected fields to scratch, and they are freed here.
  void empty_collection() {
    if (!a_.destTable) return;
    QmfField* scratch = nullptr;
    (void)CxeEndRecipient(&scratch, 0, &a_, nullptr);  // only empties the collector
    QmfFreeField(scratch);
  }
  // Gives a table row a record with nothing left over from the row before. The collection goes
  // first, because it is reached through a_ and would be lost once a_ is set up again.
  void fresh() {
    empty_collection();
    CxeAddrFree(&a_);
    CxeAddrInit(&a_);
  }
  void options(uint16_t aqor, uint16_t fnsl) {
    program_->agent()->addressOnRight = aqor;
    program_->agent()->nameForms = fnsl;
  }
  // "domain po user | po-alias user-alias" of the record.
  std::string parts() const {
    return text(a_.domain) + " " + text(a_.postOffice) + " " + text(a_.userId) + " | " + text(a_.poForeignName) +
           " " + text(a_.userForeignName);
  }
  CxeCtx* ctx() { return program_->ctx; }

  CxeAddr a_;
};

TEST_F(UserMap, MapQMUserSplitsWhatIsLeftForThisSystem) {
  // A row with a nonzero rc is checked for that code only; its want and address_r are not looked
  // at.
  struct Row {
    const char* address;
    uint16_t aqor, fnsl;
    uint8_t deliver;
    int mime;
    QmRc rc;
    const char* want;       // parts()
    const char* address_r;  // the address rewritten
  };
  // The local part is split from the right: in "a.b.po1.jane" the user is jane, the post office
  // po1 and all that is left, "a.b", the domain. With aqor 1 the host's labels are used instead:
  // "po1.dom1" before the own domain gives post office po1 and domain dom1. With fnsl 1 "ann_lee"
  // is looked up as a name and finds alee, while with 0 it stays the user id "ann lee". "bo_ek"
  // fits two users, so neither is taken and the text stays.
  const Row rows[] = {
      {"jane@demo.example", 0, 0, 1, 0, 0, "- - jane | - jane", "jane"},
      {"jane@DEMO", 0, 0, 1, 0, 0, "- - jane | - jane", "jane"},
      {"jane@x.demo.example", 0, 0, 1, 0, 0, "- x.demo.example jane | x.demo.example jane@x.demo.example",
       "jane@x.demo.example"},
      {"jane@x.demo.example", 1, 0, 1, 0, 0, "- x jane | - jane", "jane"},
      {"jane@po1.dom1.demo.example", 1, 0, 1, 0, 0, "dom1 po1 jane | - jane", "jane"},
      {"dom1.po1.jane@demo.example", 0, 0, 1, 0, 0, "dom1 po1 jane | - dom1.po1.jane", "dom1.po1.jane"},
      {"a.b.po1.jane@demo.example", 0, 0, 1, 0, 0, "a.b po1 jane | - a.b.po1.jane", "a.b.po1.jane"},
      {"po1.jane@demo.example", 0, 0, 1, 0, 0, "- po1 jane | - po1.jane", "po1.jane"},
      {".jane@demo.example", 0, 0, 1, 0, 0, "- - .jane | - .jane", ".jane"},
      {"ann_lee@demo.example", 0, 0, 1, 0, 0, "- - ann lee | - ann_lee", "ann_lee"},
      {"ann_lee@demo.example", 0, 1, 1, 0, 0, "DOM1 PO1 alee | - ann_lee", "ann_lee"},
      // Split points from the last separator: "mary ann" / "lee" wins.
      {"mary_ann_lee@demo.example", 0, 1, 1, 0, 0, "DOM1 PO1 mal | - mary_ann_lee", "mary_ann_lee"},
      {"bo_ek@demo.example", 0, 1, 1, 0, 0, "- - bo ek | - bo_ek", "bo_ek"},
      {"Postmaster@demo.example", 0, 0, 1, 0, 0, "DEMO PO1 mmuster | - -", "Postmaster"},
      {"POSTMASTER@demo.example", 0, 0, 1, 0, 0, "DEMO PO1 mmuster | - -", "POSTMASTER"},
      {"demo.example!", 0, 0, 1, 0, CXE_UNDELIVERABLE, "- - - | - -", ""},
      {"demo.example!demo!", 0, 0, 1, 0, CXE_UNDELIVERABLE, "- - - | - -", ""},
      // A header recipient at another host goes to the foreign domain.
      {"joe@other.example", 0, 0, 0, 0, 0, "FD822 F8PO \"joe@other.example\" | - joe@other.example",
       "joe@other.example"},
      {"joe@other.example", 0, 0, 0, 1, 0, "FDMIME FMPO \"joe@other.example\" | - joe@other.example",
       "joe@other.example"},
      {"@relay.example:joe@other.example", 0, 0, 1, 0, 0,
       "- relay.example!other.example joe | relay.example!other.example joe%other.example@relay.example",
       "joe%other.example@relay.example"},
      {"\"a@b!c\"@demo.example", 0, 0, 1, 0, 0, "- - a@b!c | - a@b!c", "\"a@b!c\""},
      // Domain, post office, foreign part and user: dom.po:foreign:user.
      {"dom1.po1:x:jane@demo.example", 0, 0, 1, 0, 0, "dom1 po1 jane | - dom1.po1:x:jane", "dom1.po1:x:jane"},
      {"dom1.po1.x:y:jane@demo.example", 0, 0, 1, 0, 0, "dom1.po1 x jane | - dom1.po1.x:y:jane",
       "dom1.po1.x:y:jane"},
      {"d#c#f#c#jane@demo.example", 0, 0, 1, 0, 0, "d - jane | - d#c#f#c#jane", "d#c#f#c#jane"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.address) + " aqor " + std::to_string(r.aqor) + " fnsl " + std::to_string(r.fnsl));
    fresh();
    options(r.aqor, r.fnsl);
    // Set after fresh(), which would clear it by setting up the record again.
    a_.deliver = r.deliver;
    // MapQMUser rewrites the address in place, so it needs a writable copy with the full room and
    // not the literal itself.
    char buf[ADDR_TEXT_ROOM];
    std::snprintf(buf, sizeof buf, "%s", r.address);
    ASSERT_EQ(MapQMUser(ctx(), &a_, buf, r.mime), r.rc);
    if (r.rc) continue;
    EXPECT_EQ(parts(), r.want);
    EXPECT_STREQ(buf, r.address_r);
  }
}

TEST_F(UserMap, AnAddressPastTheRoomIsNotCut) {
  // The local part alone already fills the room, leaving no place even for a closing zero. Cutting
  // it could name another user, so the address is refused whole and userId stays null.
  std::string local(ADDR_TEXT_ROOM, 'j');
  std::string address = local + "@demo.example";
  EXPECT_EQ(MapQMUser(ctx(), &a_, address.data(), 0), CXE_UNDELIVERABLE);
  EXPECT_EQ(a_.userId, nullptr);
}

TEST_F(UserMap, AddQMRecipientAnswersAndReasons) {
  struct Row {
    const char* address;
    uint8_t type;
    QmRc rc;
    uint32_t reason;   // 0: none given
    const char* want;  // domain po user after the add
  };
  // Unlike the mapping alone, the add also finds the user: "jane" comes back with DOM1 and PO1
  // filled in. "kim" is in two domains and "shut" exists but is refused. An envelope recipient at
  // another host gives CX_REQUEUE without a reason, whereas the same kind of address in a To
  // header is accepted into the foreign domain. An empty address succeeds and leaves the record
  // empty.
  const Row rows[] = {
      {"jane@demo.example", USERMAP_TYPE_ENVELOPE, 0, 0, "DOM1 PO1 jane"},
      {"jsmith@demo.example", USERMAP_TYPE_ENVELOPE, 0, 0, "DEMO PO1 jsmith"},
      {"postmaster@demo.example", USERMAP_TYPE_ENVELOPE, 0, 0, "DEMO PO1 mmuster"},
      {"demo.example!", USERMAP_TYPE_ENVELOPE, CXE_UNDELIVERABLE, STR_REASON_NOT_OURS, nullptr},
      {"nobody@demo.example", USERMAP_TYPE_ENVELOPE, CXE_UNDELIVERABLE, STR_REASON_UNKNOWN_USER, nullptr},
      {"kim@demo.example", USERMAP_TYPE_ENVELOPE, CXE_UNDELIVERABLE, STR_REASON_AMBIGUOUS, nullptr},
      {"shut@demo.example", USERMAP_TYPE_ENVELOPE, CXE_UNDELIVERABLE, STR_REASON_REFUSED, nullptr},
      {"jane@other.example", USERMAP_TYPE_ENVELOPE, CX_REQUEUE, 0, nullptr},
      {"joe@other.example", USERMAP_TYPE_TO, 0, 0, "FD822 F8PO \"joe@other.example\""},
      {"", USERMAP_TYPE_ENVELOPE, 0, 0, "- - -"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    fresh();
    char buf[ADDR_TEXT_ROOM];
    std::snprintf(buf, sizeof buf, "%s", r.address);
    // Null again for each row, so a reason can only come from this call.
    const char* reason = nullptr;
    ASSERT_EQ(AddQMRecipient(ctx(), &a_, buf, r.type, &reason, 0), r.rc);
    if (r.reason) {
      EXPECT_STREQ(reason, cxe_string(ctx()->state->strings, r.reason));
    } else {
      EXPECT_EQ(reason, nullptr);
    }
    if (r.want) EXPECT_EQ(text(a_.domain) + " " + text(a_.postOffice) + " " + text(a_.userId), r.want);
    // Only an envelope recipient is marked for delivery. The empty address is left out of this
    // check.
    if (*r.address) EXPECT_EQ(a_.deliver, r.type == USERMAP_TYPE_ENVELOPE ? 1 : 0);
  }
}

TEST_F(UserMap, LookupInternetUserFindsTheLoginUser) {
  const char* reason = nullptr;
  // The user may be given as domain.postoffice.user without any host part.
  EXPECT_EQ(LookupInternetUser(ctx(), &a_, "DEMO.PO1.jsmith", &reason), 0);
  EXPECT_EQ(text(a_.domain) + " " + text(a_.postOffice) + " " + text(a_.userId), "DEMO PO1 jsmith");
  fresh();
  EXPECT_EQ(LookupInternetUser(ctx(), &a_, "nobody", &reason), CXE_UNDELIVERABLE);
  EXPECT_STREQ(reason, cxe_string(ctx()->state->strings, STR_REASON_UNKNOWN_USER));
  fresh();
  // reason still points to the text of the call before, so the comparison below shows that this
  // call set its own.
  EXPECT_EQ(LookupInternetUser(ctx(), &a_, "demo.example!", &reason), CXE_UNDELIVERABLE);
  EXPECT_STREQ(reason, cxe_string(ctx()->state->strings, STR_REASON_NOT_OURS));
}

// An Internet sender never writes as a host user: postmaster at the own
// domain, or a host user's own name, becomes a user of the foreign domain.
TEST_F(UserMap, TheSenderIsNeverAHostUserByName) {
  struct Row {
    const char* address;
    int mime;
    const char* want;  // fields 107 110 114
  };
  // At the own domain just the local part is kept, in quotes and in the case it was written in; at
  // another host the full address is kept.
  const Row rows[] = {
      {"postmaster@demo.example", 0, "FD822 F8PO \"postmaster\""},
      {"Postmaster@demo.example", 1, "FDMIME FMPO \"Postmaster\""},
      {"jsmith@demo.example", 0, "FD822 F8PO \"jsmith\""},
      {"joe@other.example", 0, "FD822 F8PO \"joe@other.example\""},
  };
  // The program's message is set aside so that each row builds its fields from an empty list, and
  // it is put back at the end because the context is shared by the suite.
  QmfField* saved = ctx()->msg.message;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    ctx()->msg.message = nullptr;
    uint16_t* shown = TextToHost(ctx(), "Some One");
    ASSERT_EQ(AddQMSender(ctx(), r.address, shown, r.mime), 0);
    // Freed before the fields are read, so field 61 must hold a text of its own.
    _QmmmFree(shown);
    auto t16 = [&](uint16_t id) {
      const QmfField* f = QmfLocateField(id, ctx()->msg.message);
      return f ? text(f->value.p) : std::string("-");
    };
    EXPECT_EQ(t16(107) + " " + t16(110) + " " + t16(114), r.want);
    const QmfField* f61 = QmfLocateField(61, ctx()->msg.message);
    ASSERT_NE(f61, nullptr);
    // This field is read as plain char text, unlike the three above, which are 16-bit.
    EXPECT_STREQ(static_cast<const char*>(f61->value.p), "Some One");
    QmfFreeField(ctx()->msg.message);
  }
  ctx()->msg.message = saved;
}

TEST(UserMapText, HostTexts) {
  // The conversions return a block that the caller must free; this turns it into a string first.
  auto take = [](uint16_t* t) {
    std::string s = t ? CxHostToUtf8(t) : "-";
    _QmmmFree(t);
    return s;
  };
  // With 0 the underscore becomes a space and "#c#" a colon; with 1 the underscore stays.
  EXPECT_EQ(take(LocalPartToHost("a_b#c#d", 0)), "a b:d");
  EXPECT_EQ(take(LocalPartToHost("a_b", 1)), "a_b");
  std::vector<uint16_t> q = CxHostFromUtf8("say \"hi\\\"");
  // The text is put in quotes, and each quote and backslash inside gets a backslash before it, so
  // the two characters \" at the end become four.
  EXPECT_EQ(take(QuoteHostText(q.data())), "\"say \\\"hi\\\\\\\"\"");
  uint16_t* list = ForeignPartToHost("x:\"a:\\\"b\":y", 0);
  std::vector<std::string> got;
  // The parts lie one after another and an empty text ends the list. The colon inside the quotes
  // doesn't split, nor does the escaped quote end the quoted part, so three parts come out.
  for (const uint16_t* p = list; p && *p; p = ws6_list_next(p)) got.push_back(CxHostToUtf8(p));
  _QmmmFree(list);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "\"a:\\\"b\"", "y"}));
}

}  // namespace
