// The outbound walk over a fixture message built with the stand-in's packet
// helpers: a delivered, a listed and an unknown destination and one missing
// from the envelope; users out of number order, a quoted user, a deferred
// user and one in packet state 3. Walked with each kind filter; the user-id
// lookup in mid-walk, deferring a user, the sender, and directory failures.
#include "hostmsg/recipients.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"

namespace {

using hostfix::StartedGateway;

// Both domains have the same two kinds of record. They differ in field 50161 (0 for T0, 1 for FAR)
// and in field 50077, which only FAR carries.
constexpr const char* FIXTURE = R"(
record 201 50035="T0" 50161=0
record 227 50162="T0" 50035="DEMO" 50121=3 50062="TOLVANE"
record 201 50035="FAR" 50161=1
record 227 50162="FAR" 50035="DEMO" 50121=3 50062="TOLVANE" 50077="far-id"
)";

std::vector<uint16_t> w(const std::string& s) { return CxHostFromUtf8(s); }
// A null pointer becomes "-", so an unset text shows up in a compared row instead of crashing the
// test.
std::string text(const void* t) { return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : "-"; }

// The length goes in as bytes, two for each 16-bit unit, and must fit in 16 bits. The buffer ends
// with this call, hence the copying form of the field call.
QmRc add16(QmfField** rec, uint16_t id, const std::string& s) {
  std::vector<uint16_t> v = w(s);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(v.size() * 2), 5, 0, v.data());
}

// `number`, `type`, `state` and `status` become fields 129, 44, 42057 and 131 of the user packet.
// A walk reports `type` as `recipType`, but not bit for bit: 0x801 comes back as 1.
struct User {
  uint32_t number, type, state, status;
  std::string name;
};
struct Dest {
  uint32_t number;
  std::string domain, po;
  std::vector<User> users;
};

// Builds the nested list from packets: each destination is inserted first, then its users under it
// in the order given. That order is kept as written so that a test can show the walk sorting by
// number. The caller gets the list and has to place it in a record.
QmdlList* distribution(const std::vector<Dest>& dests) {
  QmdlList* dist = nullptr;
  for (const Dest& d : dests) {
    QmdlList* cur = nullptr;
    QmfField* dp = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&dp, 72, 1, 0, d.number, 2), 0);
    EXPECT_EQ(add16(&dp, 52, d.domain), 0);
    EXPECT_EQ(add16(&dp, 71, d.po), 0);
    void* pkt = nullptr;
    EXPECT_EQ(QmePutStructFields(QME_PKT_DEST, dp, &pkt), 0);
    QmfFreeField(dp);
    // The first insert starts from a null `dist`. `cur` receives the place of this destination,
    // which the user inserts below need, so the destination must go in before its users.
    EXPECT_EQ(QmeInsertHostPkt(pkt, &dist, 5, &cur), 0);
    _QmmmFree(pkt);
    for (const User& u : d.users) {
      QmfField* up = nullptr;
      EXPECT_EQ(add16(&up, 128, u.name), 0);
      EXPECT_EQ(QmfAddFieldNum(&up, 129, 1, 0, u.number, 2), 0);
      EXPECT_EQ(QmfAddFieldNum(&up, 44, 1, 0, u.type, 2), 0);
      EXPECT_EQ(QmfAddFieldNum(&up, 42057, 1, 0, u.state, 2), 0);
      // A zero status leaves field 131 out altogether, so most fixture users have no status field
      // rather than one holding 0.
      if (u.status) EXPECT_EQ(QmfAddFieldNum(&up, 131, 1, 0, u.status, 4), 0);
      EXPECT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), 0);
      QmfFreeField(up);
      EXPECT_EQ(QmeInsertItemPkt(pkt, dist, cur), 0);
      _QmmmFree(pkt);
    }
  }
  return dist;
}

// Envelope elements: index, state 0, then the strings.
QmdlList* envelope_list(const std::vector<std::pair<uint16_t, std::vector<std::string>>>& elems) {
  QmdlList* list = nullptr;
  EXPECT_EQ(QmdlListCreate(&list, 30, 1, recip_list_cmp), 0);
  for (const auto& [index, parts] : elems) {
    std::vector<uint16_t> u = {index, 0};
    for (const std::string& p : parts) {
      std::vector<uint16_t> t = w(p);
      u.insert(u.end(), t.begin(), t.end());
    }
    // An element with two strings ends in two zero words, one with three strings in one. The extra
    // word stands where the absent third string would be.
    if (parts.size() < 3) u.push_back(0);
    u.push_back(0);
    // Elements differ in length, so the size in bytes is worked out for each one.
    EXPECT_EQ(QmdlInsert(list, 0, u.size() * 2, u.data()), 0);
  }
  return list;
}

// Reads the state word of each envelope element in list order; word 0 is the index and word 1 the
// state. Each element handed out is freed here once its state has been taken.
std::vector<uint16_t> states(CxeCtx* ctx) {
  std::vector<uint16_t> out;
  QmdlList* list = nullptr;
  for (void* e = recip_list_first(ctx, &list); e; e = recip_list_next(list)) {
    out.push_back(static_cast<uint16_t*>(e)[1]);
    _QmmmFree(e);
  }
  return out;
}

class Recipients : public hostfix::HostCase {
 protected:
  void SetUp() override {
    start("recipients", FIXTURE);
    // A fatal assertion leaves only the function it stands in, so a failed start has to be checked
    // before `build` uses the context.
    if (HasFatalFailure()) return;
    build();
  }
  void TearDown() override {
    if (!ctx_) return;
    QmfFreeField(ctx_->msg.envelope);
    QmfFreeField(ctx_->msg.message);
    // Both pointers are cleared after the free so that nothing run later can reach the freed
    // records.
    ctx_->msg.envelope = ctx_->msg.message = nullptr;
  }
  // Can be called again within a test: it drops both records and makes them afresh. This matters
  // because walking changes the envelope states, which would otherwise carry over into the next
  // case.
  void build() {
    QmfFreeField(ctx_->msg.envelope);
    QmfFreeField(ctx_->msg.message);
    ctx_->msg.envelope = ctx_->msg.message = nullptr;
    // The indexes match the destination numbers below. Destination 4 has no element here, yet its
    // user is still expected in the walks as listed, with deliver 0.
    QmdlList* env = envelope_list(
        {{1, {"INTERNET", "TOLVANE", "bob@example.com"}}, {2, {"FAR", "PO9"}}, {3, {"T0", "", "x"}}});
    ASSERT_EQ(QmfAddFieldObject(&ctx_->msg.envelope, CXE_FLD_RECIPIENTS, 0, 0, QmdlObject(env)), 0);
    ASSERT_EQ(add16(&ctx_->msg.envelope, 107, "DEMO"), 0);
    ASSERT_EQ(add16(&ctx_->msg.envelope, 110, "PO1"), 0);
    // Of destination 1, the walk should give users 1, 2 and 3 in that order. User 4 is left out
    // for its status 2048 and user 5 for its state 3, while states 5 and 6 both pass.
    QmdlList* dist = distribution({
        {1,
         "INTERNET",
         "TOLVANE",
         {{3, 1, 6, 0, "carol@example.com"},
          {2, 2, 6, 0, "\"a\\\"b@example.com\""},
          {1, 1, 5, 0, "bob@example.com"},
          {4, 1, 6, 2048, "deferred@example.com"},
          {5, 1, 3, 0, "state3@example.com"}}},
        {2, "FAR", "PO9", {{1, 1, 6, 0, "someone"}, {2, 0x801, 6, 0, "listed-only"}}},
        {3, "T0", "", {{1, 1, 6, 0, "x"}}},
        {4, "DEMO", "PO1", {{1, 2, 6, 0, "mmuster"}}},
    });
    ASSERT_EQ(QmfAddFieldObject(&ctx_->msg.message, QME_PKT_DEST, 1, 0, QmdlObject(dist)), 0);
    ASSERT_EQ(add16(&ctx_->msg.message, 114, "jsmith"), 0);
    ASSERT_EQ(add16(&ctx_->msg.message, 107, "DEMO"), 0);
    ASSERT_EQ(add16(&ctx_->msg.message, 110, "PO1"), 0);
    // The display name is 8-bit text with field type 2, unlike the 16-bit names above; the added 1
    // keeps its closing zero.
    const std::string display = CxHost8FromUtf8("Jo Smith");
    ASSERT_EQ(
        QmfAddFieldCopy(&ctx_->msg.message, 61, static_cast<uint16_t>(display.size() + 1), 2, 0, display.c_str()),
        0);
  }
  // The walk as "domain po user deliver type" rows.
  std::vector<std::string> walk(uint8_t filter) {
    std::vector<std::string> rows;
    CxeAddr c;
    CxeAddrInit(&c);
    // Either loop ends on any nonzero result, so a failure would appear as missing rows and not as
    // an error of its own.
    for (QmRc d = CxeSelFirstDest(ctx_, filter, 7, 0, nullptr, &c); d == 0; d = CxeSelNextDest(&c)) {
      for (QmRc u = CxeGetFirstUser(&c); u == 0; u = CxeGetNextUser(&c)) {
        rows.push_back(text(c.domain) + " " + text(c.postOffice) + " " +
                       (c.userId ? text(c.userId) : "\"" + text(c.userForeignName) + "\"") + " " +
                       std::to_string(c.deliver) + " " + std::to_string(c.recipType));
      }
    }
    CxeAddrFree(&c);
    return rows;
  }
};

TEST_F(Recipients, WalksByKindFilter) {
  struct Row {
    uint8_t filter;
    std::vector<std::string> rows;
    std::vector<uint16_t> states;
  } rows[] = {
      {CXE_SEL_ALL,
       {"INTERNET TOLVANE bob@example.com 1 1", "INTERNET TOLVANE \"a\"b@example.com\" 1 2",
        "INTERNET TOLVANE carol@example.com 1 1", "FAR PO9 someone 0 1", "FAR PO9 listed-only 0 1",
        "DEMO PO1 mmuster 0 2"},
       {CXE_RECIP_ROUTED, CXE_RECIP_OPEN, CXE_RECIP_UNDELIVERABLE}},
      {CXE_SEL_DELIVER,
       {"INTERNET TOLVANE bob@example.com 1 1", "INTERNET TOLVANE \"a\"b@example.com\" 1 2",
        "INTERNET TOLVANE carol@example.com 1 1"},
       {CXE_RECIP_ROUTED, CXE_RECIP_OPEN, CXE_RECIP_UNDELIVERABLE}},
      {CXE_SEL_LISTED,
       {"FAR PO9 someone 0 1", "FAR PO9 listed-only 0 1", "DEMO PO1 mmuster 0 2"},
       {CXE_RECIP_OPEN, CXE_RECIP_OPEN, CXE_RECIP_UNDELIVERABLE}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.filter));
    // Fresh records for each filter, since the states expected below start from untouched
    // elements. Destination 1 becomes routed unless only listed users are asked for, and T0
    // becomes undeliverable under all three filters.
    build();
    EXPECT_EQ(walk(r.filter), r.rows);
    EXPECT_EQ(states(ctx_), r.states);
    // A second walk sees the same: the delivered users stay in number order
    // and the unknown destination is not reported again.
    EXPECT_EQ(walk(r.filter), r.rows);
  }
}

// The one-pass reading of every user answers as the lookup of each one
// does (a user without a destination, or a destination without the user,
// is not given), and a walk in progress goes on where it was.
TEST_F(Recipients, EveryUserInOnePassAsTheLookupFindsEach) {
  CxeAddr c;
  CxeAddrInit(&c);
  ASSERT_EQ(CxeSelFirstDest(ctx_, CXE_SEL_ALL, 7, 0, nullptr, &c), 0);
  ASSERT_EQ(CxeGetFirstUser(&c), 0);
  std::map<std::pair<int, int>, std::string> each;
  // The callback gets the map through its untyped argument. A null name is kept as "(none)" so
  // that it stays distinct from a user who was never reported.
  auto keep = [](void* arg, uint16_t d, uint16_t u, const uint16_t* name) {
    auto* m = static_cast<std::map<std::pair<int, int>, std::string>*>(arg);
    m->emplace(std::pair<int, int>(d, u), name ? text(name) : "(none)");
  };
  ASSERT_EQ(CxeEachOutUser(ctx_, keep, &each), 0);
  EXPECT_FALSE(each.empty());
  // The ranges run past the fixture on purpose: destinations 0 and 5 to 12 do not exist, nor does
  // user 0, so failed lookups are compared as well as successful ones.
  for (int d = 0; d <= 12; ++d) {
    for (int u = 0; u <= 4; ++u) {
      // Set to null on every turn, so a failed lookup cannot leave the previous, already freed
      // name to be freed again.
      uint16_t* name = nullptr;
      const QmRc rc = CxeFindOutUserId(ctx_, static_cast<uint16_t>(d), static_cast<uint16_t>(u), &name);
      const auto it = each.find({d, u});
      if (rc == 0) {
        ASSERT_NE(it, each.end()) << d << "/" << u;
        EXPECT_EQ(it->second, text(name)) << d << "/" << u;
      } else {
        EXPECT_TRUE(it == each.end() || it->second == "(none)") << d << "/" << u;
      }
      _QmmmFree(name);
    }
  }
  ASSERT_EQ(CxeGetNextUser(&c), 0);  // the walk goes on where it was
  EXPECT_EQ(c.userNumber, 2);
  CxeAddrFree(&c);
}

TEST_F(Recipients, LookupInMidWalkDeferAndSender) {
  CxeAddr c;
  CxeAddrInit(&c);
  ASSERT_EQ(CxeSelFirstDest(ctx_, CXE_SEL_ALL, 7, 0, nullptr, &c), 0);
  ASSERT_EQ(CxeGetFirstUser(&c), 0);
  EXPECT_EQ(text(c.userId), "bob@example.com");
  uint16_t* name = nullptr;
  EXPECT_EQ(CxeFindOutUserId(ctx_, 4, 1, &name), 0);
  EXPECT_EQ(text(name), "mmuster");
  _QmmmFree(name);
  EXPECT_EQ(CxeFindOutUserId(ctx_, 9, 1, &name), CXE_ARGUMENT_ERROR);
  ASSERT_EQ(CxeGetNextUser(&c), 0);  // the walk goes on where it was
  EXPECT_EQ(text(c.userForeignName), "a\"b@example.com");
  EXPECT_EQ(c.userNumber, 2);
  EXPECT_EQ(CxeDeferUser(ctx_, 1, 3), 0);  // carol
  // The walk goes on after the marked position; carol is skipped now.
  EXPECT_EQ(CxeGetNextUser(&c), CXE_NO_MORE);
  CxeAddrFree(&c);
  EXPECT_EQ(states(ctx_)[0], CXE_RECIP_MARKED);
  // Carol is deferred now: a new walk skips her.
  std::vector<std::string> first;
  CxeAddrInit(&c);
  ASSERT_EQ(CxeSelFirstDest(ctx_, CXE_SEL_DELIVER, 7, 0, nullptr, &c), 0);
  for (QmRc u = CxeGetFirstUser(&c); u == 0; u = CxeGetNextUser(&c))
    first.push_back(c.userId ? text(c.userId) : text(c.userForeignName));
  CxeAddrFree(&c);
  EXPECT_EQ(first, (std::vector<std::string>{"bob@example.com", "a\"b@example.com"}));

  struct Mode {
    uint32_t hub;
    const char *domain, *po;
  } modes[] = {{0, "DEMO", "PO1"}, {1, "DEMO", "PO1"}};
  // Both hub modes must give the same sender, taken from the message fields set in `build`. The
  // address and display name are freed on each turn before `c` is filled again.
  for (const Mode& m : modes) {
    g_->state()->options.hubMode = m.hub;
    uint16_t* display = nullptr;
    ASSERT_EQ(CxeGetSender(ctx_, 0, nullptr, &c, &display), 0);
    EXPECT_EQ(text(c.domain), m.domain);
    EXPECT_EQ(text(c.postOffice), m.po);
    EXPECT_EQ(text(c.userId), "jsmith");
    EXPECT_EQ(text(display), "Jo Smith");
    _QmmmFree(display);
    CxeAddrFree(&c);
  }
}

TEST_F(Recipients, ADirectoryFailureIsAnsweredNotTakenForUnknown) {
  cxenv_fail_set("QmdsEntryReadNoIterPrim:0:0x8101");
  CxeAddr c;
  CxeAddrInit(&c);
  // The injected code must come back unchanged from the first step of the walk.
  EXPECT_EQ(CxeSelFirstDest(ctx_, CXE_SEL_ALL, 7, 0, nullptr, &c), 0x8101);
  CxeAddrFree(&c);
  cxenv_fail_set(nullptr);
  // A directory that could not be read says nothing about whether a destination exists, so no
  // element may have been marked undeliverable.
  for (uint16_t s : states(ctx_)) EXPECT_NE(s, CXE_RECIP_UNDELIVERABLE);
  EXPECT_EQ(CxeSelFirstDest(nullptr, CXE_SEL_ALL, 7, 0, nullptr, &c), CXE_ARGUMENT_ERROR);
}

}  // namespace
