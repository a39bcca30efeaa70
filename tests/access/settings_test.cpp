// Protocol-settings records: round trips through the store and the readers'
// defaults for fields a record lacks.
#include <string>
#include <vector>

#include "access/settings.h"
#include "access_fixture.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"

namespace {

// The count alone bounds the list, so with a count of 0 the pointer is never looked at and may be
// null.
std::vector<std::string> texts(void* const* list, uint16_t count) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < count; ++i) out.push_back(ascii_of(list[i]));
  return out;
}

// Joins each pair into one string, so a blank side stays visible in a failure, as in "e@f>   ".
std::vector<std::string> pairs(const SmtpPair* list, uint16_t count) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < count; ++i) out.push_back(ascii_of(list[i].sender) + ">" + ascii_of(list[i].recipient));
  return out;
}

// A list of host 16-bit texts the view owns.
void** own_list(const std::vector<std::string>& values) {
  // One slot more than needed, so an empty list still asks for a block of nonzero size: no values
  // ask for one pointer, three values for four.
  auto** list = static_cast<void**>(_QmmmAllocLocked((values.size() + 1) * sizeof(void*)));
  for (size_t i = 0; i < values.size(); ++i) {
    W w(values[i]);
    // EXPECT is used because GoogleTest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_EQ(CxacCopyText(CXAC_KIND_HOST16, w.p(), &list[i]), QM_OK);
  }
  return list;
}

// Both sides are copied even when one is an empty string, which lets a test hand over a pair with
// a side missing.
SmtpPair* own_pairs(const std::vector<std::pair<std::string, std::string>>& values) {
  auto* list = static_cast<SmtpPair*>(_QmmmAllocLocked((values.size() + 1) * sizeof(SmtpPair)));
  for (size_t i = 0; i < values.size(); ++i) {
    W s(values[i].first), r(values[i].second);
    EXPECT_EQ(CxacCopyText(CXAC_KIND_HOST16, s.p(), &list[i].sender), QM_OK);
    EXPECT_EQ(CxacCopyText(CXAC_KIND_HOST16, r.p(), &list[i].recipient), QM_OK);
  }
  return list;
}

}  // namespace

using AccessSettings = AccessTest;

TEST_F(AccessSettings, SmtpRoundTripsWithLists) {
  const std::vector<std::vector<std::string>> lists = {
      {}, {"*.example.com"}, {"a@b.example", "*.example.org", "c@d"}};
  const std::vector<std::vector<std::pair<std::string, std::string>>> pair_lists = {
      {}, {{"   ", "*.example.org"}}, {{"a@b", "*.x"}, {"*.y", "   "}, {"c@d", "e@f"}}};
  int n = 0;
  for (uint32_t direction : {1u, 0u}) {
    for (size_t i = 0; i < lists.size(); ++i) {
      SCOPED_TRACE(std::to_string(direction) + "/" + std::to_string(i));
      // Earlier records stay in the store during the loops, and the read below searches by class
      // and protocol, so each of the six rounds needs a class of its own.
      W name("class" + std::to_string(n++));
      SmtpSettings s{};
      s.kind = CXAC_KIND_HOST16;
      ASSERT_EQ(CxacSmtpSettingsInit(&s, direction, 0), QM_OK);
      // The init has already put a class name in the view. It is freed first, since storing the
      // new pointer over it would lose the old text.
      CxacFreeClass(&s.klass);
      s.klass.kind = s.kind;
      ASSERT_EQ(CxacCopyText(s.kind, name.p(), &s.klass.name), QM_OK);
      // The init marked the view as default, which no longer fits a named class; the read below
      // expects 0.
      s.is_default = 0;
      s.default_mode = 1;
      s.limit_on = 1;
      s.limit_kb = 500;
      s.rule_allowed = 0;
      s.allowed = own_list(lists[i]);
      s.allowed_count = static_cast<uint16_t>(lists[i].size());
      // The lists are shifted against each other so that their lengths differ within a round. For
      // i = 1 there is 1 allowed, 3 prohibited, 1 allowed pair and no prohibited pair, so mixing
      // up two lists or their counts shows.
      s.prohibited = own_list(lists[(i + 1) % 3]);
      s.prohibited_count = static_cast<uint16_t>(lists[(i + 1) % 3].size());
      s.allowed_pairs = own_pairs(pair_lists[i]);
      s.allowed_pair_count = static_cast<uint16_t>(pair_lists[i].size());
      s.prohibited_pairs = own_pairs(pair_lists[(i + 2) % 3]);
      s.prohibited_pair_count = static_cast<uint16_t>(pair_lists[(i + 2) % 3].size());
      ASSERT_EQ(CxacSmtpSettingsAdd(db_, &s), QM_OK);

      SmtpSettings r{};
      r.kind = CXAC_KIND_HOST16;
      r.klass.kind = r.kind;
      ASSERT_EQ(CxacCopyText(r.kind, name.p(), &r.klass.name), QM_OK);
      // This view has no record number, so class and protocol together are the search key, and the
      // protocol name is what tells the two directions apart.
      ASSERT_EQ(CxacSmtpSettingsProtocolName(direction, r.kind, &r.protocol), QM_OK);
      ASSERT_EQ(CxacSmtpSettingsRead(db_, &r), QM_OK);
      EXPECT_EQ(r.recno, s.recno);
      EXPECT_EQ(ascii_of(r.protocol), direction ? "SmtpIn" : "SmtpOut");
      // Direction was left at 0 in this view, so the rounds with 1 show that the read sets it.
      EXPECT_EQ(r.direction, direction);
      EXPECT_EQ(r.default_mode, 1);
      EXPECT_EQ(r.limit_on, 1u);
      EXPECT_EQ(r.limit_kb, 500);
      EXPECT_EQ(r.rule_allowed, 0u);
      EXPECT_EQ(r.is_default, 0u);
      EXPECT_EQ(texts(r.allowed, r.allowed_count), lists[i]);
      EXPECT_EQ(texts(r.prohibited, r.prohibited_count), lists[(i + 1) % 3]);
      EXPECT_EQ(pairs(r.allowed_pairs, r.allowed_pair_count), pairs(s.allowed_pairs, s.allowed_pair_count));
      EXPECT_EQ(pairs(r.prohibited_pairs, r.prohibited_pair_count),
                pairs(s.prohibited_pairs, s.prohibited_pair_count));
      CxacSmtpSettingsReset(&s);
      CxacSmtpSettingsReset(&r);
    }
  }
}

TEST_F(AccessSettings, OtherFamiliesRoundTrip) {
  Pop3Settings p{};
  p.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacPop3SettingsInit(&p), QM_OK);
  p.access = 1;
  p.limit_on = 1;
  p.limit = 77;
  p.purge = 1;
  p.mime = 0;
  p.days = 60;
  p.max_messages = 500;
  ASSERT_EQ(CxacPop3SettingsAdd(db_, &p), QM_OK);
  Pop3Settings pr{};
  pr.kind = CXAC_KIND_HOST16;
  // Here the record number is the whole key, so class and protocol name in the checks below must
  // come from the record.
  pr.recno = p.recno;
  ASSERT_EQ(CxacPop3SettingsRead(db_, &pr), QM_OK);
  EXPECT_EQ(ascii_of(pr.protocol), "Pop3");
  EXPECT_EQ(ascii_of(pr.klass.name), "   ");
  EXPECT_EQ(pr.is_default, 1u);
  EXPECT_EQ(pr.access, 1);
  EXPECT_EQ(pr.limit_on, 1u);
  EXPECT_EQ(pr.limit, 77);
  EXPECT_EQ(pr.purge, 1u);
  EXPECT_EQ(pr.mime, 0u);
  // Not set by the test: the 1 comes from the init and has to survive the trip like the values
  // changed above.
  EXPECT_EQ(pr.number, 1);
  EXPECT_EQ(pr.days, 60);
  EXPECT_EQ(pr.max_messages, 500);
  CxacPop3SettingsReset(&p);
  CxacPop3SettingsReset(&pr);

  Imap4Settings m{};
  m.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacImap4SettingsInit(&m), QM_OK);
  m.access = 1;
  ASSERT_EQ(CxacImap4SettingsAdd(db_, &m), QM_OK);
  Imap4Settings mr{};
  mr.kind = CXAC_KIND_HOST16;
  mr.recno = m.recno;
  ASSERT_EQ(CxacImap4SettingsRead(db_, &mr), QM_OK);
  EXPECT_EQ(mr.access, 1);
  EXPECT_EQ(ascii_of(mr.protocol), "IMAP4");
  CxacImap4SettingsReset(&m);
  CxacImap4SettingsReset(&mr);

  LdapSettings l{};
  l.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacLdapSettingsInitSystem(&l), QM_OK);
  W dom("Dom1"), po("PO1");
  ASSERT_EQ(CxacCopyText(l.kind, dom.p(), &l.login_domain), QM_OK);
  ASSERT_EQ(CxacCopyText(l.kind, po.p(), &l.login_post_office), QM_OK);
  // Only one attribute is switched off. The checks on attrs[0] and attrs[2] then show that each
  // keeps its own value.
  l.attrs[2].word = 0;
  l.size_limit = 10;
  ASSERT_EQ(CxacLdapSettingsAdd(db_, &l), QM_OK);
  LdapSettings lr{};
  lr.kind = CXAC_KIND_HOST16;
  lr.recno = l.recno;
  ASSERT_EQ(CxacLdapSettingsRead(db_, &lr), QM_OK);
  EXPECT_EQ(ascii_of(lr.klass.name), "  ");
  EXPECT_EQ(lr.is_system, 1u);
  EXPECT_EQ(ascii_of(lr.login_domain), "Dom1");
  EXPECT_EQ(ascii_of(lr.login_post_office), "PO1");
  // The switches, the time limit of 120 and the connection value of 5 are what the system init
  // filled in; only the size limit was changed.
  EXPECT_EQ(std::vector<uint16_t>(lr.switches, lr.switches + 5), (std::vector<uint16_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(lr.size_limit, 10);
  EXPECT_EQ(lr.time_limit, 120);
  EXPECT_EQ(lr.connection, 5);
  EXPECT_EQ(lr.attrs[0].word, 1);
  EXPECT_EQ(lr.attrs[2].word, 0);
  CxacLdapSettingsReset(&l);
  CxacLdapSettingsReset(&lr);
}

// Records written field by field by the test, as another tool might.
class AccessSettingsRaw : public AccessTest {
 protected:
  // A field is either a text or a number. An empty text selects the number, so {50095, "", 7} is
  // stored as the number 7.
  struct Field {
    uint16_t tag;
    std::string text;  // used when not empty
    uint32_t number;
  };
  // Fields are written in the order given, which matters to the reader for repeated tags. Answers
  // the new record's number.
  uint32_t put(const std::vector<Field>& fields) {
    GedPool* pool = nullptr;
    EXPECT_EQ(GedPoolInit(&pool, 1024), QM_OK);
    GedNode* root = nullptr;
    EXPECT_EQ(CxacRecordRoot(pool, CXAC_REC_SETTINGS, &root), QM_OK);
    GedNode* prev = root;
    for (const Field& f : fields) {
      if (!f.text.empty()) {
        W w(f.text);
        EXPECT_EQ(CxacPutText(pool, f.tag, CXAC_KIND_HOST16, w.p(), &prev), QM_OK);
      } else {
        EXPECT_EQ(CxacPutNumber(pool, f.tag, f.number, &prev), QM_OK);
      }
    }
    uint32_t recno = 0;
    EXPECT_EQ(TmbRecordAdd(db_, 0, CXAC_CONTAINER, &recno, root, 0), QM_OK);
    GedPoolFree(&pool);
    return recno;
  }
};

TEST_F(AccessSettingsRaw, MissingFieldsReadAsTheirDefaults) {
  // Holds nothing beyond class and protocol, so every other value in the view has to be the
  // reader's default.
  uint32_t smtp = put({{5001, "gold", 0}, {4096, "SmtpIn", 0}});
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  s.recno = smtp;
  ASSERT_EQ(CxacSmtpSettingsRead(db_, &s), QM_OK);
  EXPECT_EQ(s.default_mode, CXAC_NO_SETTING);
  EXPECT_EQ(s.rule_allowed, 0u);
  CxacSmtpSettingsReset(&s);
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 1, 0), QM_OK);
  EXPECT_EQ(s.rule_allowed, 1u);  // while a new record allows them
  CxacSmtpSettingsReset(&s);

  // Senders (32807) and recipients (32808) alternate and are paired in the order they occur. Five
  // fields make two full pairs, and the last sender, left alone, gets three blanks as its
  // recipient.
  uint32_t three = put({{5001, "gold", 0},
                        {4096, "SmtpOut", 0},
                        {32807, "a@b", 0},
                        {32808, "*.x", 0},
                        {32807, "c@d", 0},
                        {32808, "*.y", 0},
                        {32807, "e@f", 0}});
  s.recno = three;
  ASSERT_EQ(CxacSmtpSettingsRead(db_, &s), QM_OK);
  EXPECT_EQ(pairs(s.allowed_pairs, s.allowed_pair_count),
            (std::vector<std::string>{"a@b>*.x", "c@d>*.y", "e@f>   "}));
  CxacSmtpSettingsReset(&s);

  for (uint16_t protocol_tag : {uint16_t{0}}) {
    (void)protocol_tag;
    // The record carries one attribute, a 50095 with 7 followed by a 50100 with 1. It is the first
    // one in the record yet turns up in attrs[2], so the slot follows from the id and not from the
    // position.
    uint32_t ldap = put({{5001, "  ", 0}, {4096, "LDAP", 0}, {50095, "", 7}, {50100, "", 1}});
    LdapSettings l{};
    l.kind = CXAC_KIND_HOST16;
    l.recno = ldap;
    ASSERT_EQ(CxacLdapSettingsRead(db_, &l), QM_OK);
    EXPECT_EQ(l.switches[0], CXAC_NO_SETTING);  // no 32800: no setting
    EXPECT_EQ(l.switches[1], CXAC_NO_SETTING);
    EXPECT_EQ(l.attrs[2].id, CXAC_ATTR_PHONE);
    EXPECT_EQ(l.attrs[2].word, 1);
    // An attribute the record does not mention reads as no setting, which differs from the 0 of
    // one switched off.
    EXPECT_EQ(l.attrs[0].word, CXAC_NO_SETTING);
    EXPECT_EQ(l.attrs[3].id, 0);  // other ids are passed over
    CxacLdapSettingsReset(&l);
  }
}

// Pairs are stored as two runs of single fields matched up by order, so an empty side needs
// something in its place. Were the recipient of a@b simply left out, c@d could slide up to it.
// Empty sides therefore come back as three blanks.
TEST_F(AccessSettings, PairWithAnEmptySideKeepsLaterPartners) {
  SmtpSettings s{};
  s.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacSmtpSettingsInit(&s, 0, 1), QM_OK);
  s.allowed_pairs = own_pairs({{"a@b", ""}, {"b@c", "c@d"}, {"", "e@f"}});
  s.allowed_pair_count = 3;
  ASSERT_EQ(CxacSmtpSettingsAdd(db_, &s), QM_OK);
  SmtpSettings r{};
  r.kind = CXAC_KIND_HOST16;
  r.recno = s.recno;
  ASSERT_EQ(CxacSmtpSettingsRead(db_, &r), QM_OK);
  EXPECT_EQ(pairs(r.allowed_pairs, r.allowed_pair_count),
            (std::vector<std::string>{"a@b>   ", "b@c>c@d", "   >e@f"}));
  CxacSmtpSettingsReset(&s);
  CxacSmtpSettingsReset(&r);
}

TEST_F(AccessSettings, ModifyWithoutRecordNumberWritesNothing) {
  Imap4Settings m{};
  m.kind = CXAC_KIND_HOST16;
  ASSERT_EQ(CxacImap4SettingsInit(&m), QM_OK);
  // The view was never added and has no record number. The call still answers QM_OK, and the empty
  // store is the only sign that nothing happened.
  EXPECT_EQ(CxacImap4SettingsModify(db_, &m), QM_OK);
  EXPECT_TRUE(record_counts().empty());
  ASSERT_EQ(CxacImap4SettingsAdd(db_, &m), QM_OK);
  m.access = 1;
  ASSERT_EQ(CxacImap4SettingsModify(db_, &m), QM_OK);
  // The add filled in the number. It is kept so that, after clearing it, the test can see the
  // delete find the same record and put its number back into the view.
  uint32_t recno = m.recno;
  m.recno = 0;
  ASSERT_EQ(CxacImap4SettingsDelete(db_, &m), QM_OK);  // found by class and protocol
  EXPECT_EQ(m.recno, recno);
  EXPECT_TRUE(record_counts().empty());
  CxacImap4SettingsReset(&m);
}
