// Creating host status messages: which bits the status-request flags let
// through, one status message read back with `cxhost dump` field by field,
// and the statuses for the correlated recipients of a failed Internet id.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corr_fixture.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/correlation.h"
#include "hostmsg/status.h"

namespace {

using corrfix::CorrCase;
using corrfix::set_message;

// One field line of `cxhost dump`: "field ID type T: VALUE" at an indent.
struct Line {
  int indent;
  std::string id, type, value;
};

class StatusCreate : public CorrCase {
 protected:
  std::vector<std::string> sent() const { return hostfix::files_in(g_->dir("qmcsin")); }
  // The dump of a sent status: its head lines and its field lines.
  std::string dump(const std::string& file, std::vector<Line>* fields) const {
    std::string out;
    EXPECT_EQ(hostfix::run(hostfix::StartedGateway::cxhost() + " dump " + file, &out), 0);
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find("field ");
      if (at == std::string::npos) continue;
      std::istringstream f(l.substr(at + 6));
      Line x{static_cast<int>(at), "", "", ""};
      std::string word;
      f >> x.id >> word >> x.type;
      x.type.pop_back();  // the colon
      std::getline(f, x.value);
      if (!x.value.empty() && x.value[0] == ' ') x.value.erase(0, 1);
      fields->push_back(x);
    }
    return out;
  }
  // The current message with its status-request flags (none: no field 115).
  void message(int flags) {
    set_message(ctx_, 6, 60, "ST.1");
    if (flags < 0) {
      QmfField* f = QmfLocateField(115, ctx_->msg.message);
      f->id = QMF_DROPPED;
      return;
    }
    QmfLocateField(115, ctx_->msg.message)->value.u = static_cast<uint32_t>(flags);
  }
};

TEST_F(StatusCreate, RequestFlagsDecideWhichBitsGo) {
  struct Case {
    int flags;
    uint32_t bits, sent_bits;  // 0: nothing is sent
  };
  const Case cases[] = {
      {-1, 0x80, 0x80},  // no flags: every bit goes
      {0x00, 0x80, 0},   // a handled request alone is not asked for
      {0x01, 0x80, 0x80},
      {0x00, 0x8000000, 0x8000000},
      {0x00, 0x800000, 0x800000},
      {0x02, 0x20, 0x20},
      {0x04, 0x20, 0x20},
      {0x00, 0x20, 0},
      {0x08, 0x4000, 0x4000},
      {0x00, 0x4000, 0},
      {0x00, 0x88, 0x8},  // only the allowed part of the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.bits));
    message(c.flags);
    const size_t before = sent().size();
    ASSERT_EQ(CxeStatReturn(ctx_, 1, 0, nullptr, c.bits, nullptr, 0), 0);
    const std::vector<std::string> now = sent();
    ASSERT_EQ(now.size(), before + (c.sent_bits ? 1 : 0));
    if (!c.sent_bits) continue;
    std::vector<Line> fields;
    dump(now.back(), &fields);
    std::string bits;
    for (const Line& l : fields)
      if (l.id == "131" && l.type == "4") bits = l.value;
    EXPECT_EQ(bits, std::to_string(c.sent_bits));
    std::remove(now.back().c_str());
  }
  // Without the message id there is nothing to name.
  message(-1);
  QmfLocateField(111, ctx_->msg.message)->id = QMF_DROPPED;
  EXPECT_EQ(CxeStatReturn(ctx_, 1, 0, nullptr, 0x800000, nullptr, 0), CXE_ARGUMENT_ERROR);
}

TEST_F(StatusCreate, OneStatusFieldByField) {
  message(-1);
  QmfField** m = &ctx_->msg.message;
  ASSERT_EQ(QmfAddFieldNum(m, 32, 1, 0, 0x5A, 1), 0);
  std::vector<uint16_t> name = CxHostFromUtf8("JSMITH");
  auto* uid = static_cast<uint16_t*>(_QmmmAlloc(name.size() * 2));
  std::memcpy(uid, name.data(), name.size() * 2);
  ASSERT_EQ(CxeStatReturn(ctx_, 3, 7, &uid, 0x800000, "cannot serve", 0x99), 0);
  EXPECT_EQ(uid, nullptr);  // the status took it over
  ASSERT_EQ(sent().size(), 1u);
  std::vector<Line> fields;
  const std::string out = dump(sent()[0], &fields);
  EXPECT_NE(out.find("attributes 7 5 0 0"), std::string::npos) << out;
  EXPECT_NE(out.find("origin flags 0xFD"), std::string::npos) << out;
  EXPECT_NE(out.find(" id ST.1"), std::string::npos) << out;
  EXPECT_NE(out.find("type 100"), std::string::npos) << out;
  EXPECT_NE(out.find("item kind 159"), std::string::npos) << out;
  // The transport recipient: route, post office, domain, index 1.
  std::vector<std::string> rcpt, body;
  std::map<std::string, std::string> value;
  const int top = fields.empty() ? 0 : fields[0].indent;
  bool in_item = false;
  for (const Line& l : fields) {
    if (l.id == "47") in_item = true;
    if (l.indent != top) continue;
    (in_item ? body : rcpt).push_back(l.id + "/" + l.type);
    if (in_item && !value.count(l.id)) value[l.id] = l.value;
  }
  EXPECT_EQ(rcpt, (std::vector<std::string>{"3002/7", "3003/7", "3004/7", "3001/7"}));
  std::vector<std::string> head(body.begin(), body.begin() + std::min<size_t>(body.size(), 13));
  EXPECT_EQ(head, (std::vector<std::string>{"47/7", "76/7", "111/7", "109/7", "32/7", "106/7", "72/7", "129/7",
                                            "128/7", "131/5", "131/4", "3/1", "103/7"}));
  EXPECT_EQ(value["47"], "153");
  EXPECT_EQ(value["109"], "60");
  EXPECT_EQ(value["106"], "6");
  EXPECT_EQ(value["32"], "90");
  EXPECT_EQ(value["72"], "3");
  EXPECT_EQ(value["129"], "7");
  // The text follows the time, bits and handle words of the 45-byte block.
  EXPECT_NE(value["3"].find("x"), std::string::npos);
  EXPECT_NE(value["3"].find(" text 'cannot serve'"), std::string::npos) << value["3"];
}

TEST_F(StatusCreate, WithoutUserNumberAndSenderPostOffice) {
  message(-1);
  QmfLocateField(110, ctx_->msg.envelope)->id = QMF_DROPPED;
  QmfLocateField(104, ctx_->msg.envelope)->id = QMF_DROPPED;
  ASSERT_EQ(CxeStatReturn(ctx_, 2, 0, nullptr, 0x8000000, nullptr, 0), 0);
  ASSERT_EQ(sent().size(), 1u);
  std::vector<Line> fields;
  const std::string out = dump(sent()[0], &fields);
  EXPECT_NE(out.find("item kind 156"), std::string::npos) << out;
  std::vector<std::string> rcpt;
  for (const Line& l : fields) {
    if (l.id == "76") break;
    rcpt.push_back(l.id);
  }
  EXPECT_EQ(rcpt, (std::vector<std::string>{"3004", "3001"}));
  for (const Line& l : fields) EXPECT_NE(l.id, "129");
}

int never(const void*, uint16_t, const void*, uint16_t) { return 2; }

TEST_F(StatusCreate, FailedInternetIdReachesEachMatchingRecipient) {
  set_message(ctx_, 8, 80, "OUT.8");
  ASSERT_EQ(corrfix::correlate_out(ctx_, "<out8@x>", {"d@x", "e@x", "d@x"}), 0);
  CxeStatWriter* w = nullptr;
  ASSERT_EQ(CxeStatCreateQmoBeg(ctx_, "<out8@x>", 8, &w), 0);
  corrfix::clear_message(ctx_);  // the statuses come from the stored identity alone
  // A failure text longer than the block's room makes the block longer.
  const std::string why =
      "RCPT TO:<d@x>\xCC"
      "550 5.1.1 <d@x>: Recipient address rejected: no such user here";
  ASSERT_EQ(CxeStatCreateQmoAddAddr(ctx_, w, "d@x", 3, 0x8000000, 1767000000, why.c_str(), nullptr), 0);
  const std::vector<std::string> made = sent();
  ASSERT_EQ(made.size(), 2u);
  for (const std::string& file : made) {
    std::vector<Line> fields;
    const std::string out = dump(file, &fields);
    EXPECT_NE(out.find(" text 'RCPT TO:<d@x>\\xCC550 5.1.1 <d@x>: Recipient address rejected: no such user here'"),
              std::string::npos)
        << out;
  }
  ASSERT_EQ(CxeStatCreateQmoAddAddr(ctx_, w, "d@x", 3, 0x8000000, 1767000000, nullptr, never), 0);
  ASSERT_EQ(CxeStatCreateQmoAddAddr(ctx_, w, "zz@x", 4, 0x8000000, 1767000000, nullptr, nullptr), 0);
  EXPECT_EQ(sent().size(), 2u);
  ASSERT_EQ(CxeStatCreateQmoEnd(ctx_, &w), 0);

  // A message stored without its sender's domain gets no status.
  set_message(ctx_, 9, 90, "OUT.9");
  QmfLocateField(107, ctx_->msg.envelope)->id = QMF_DROPPED;
  ASSERT_EQ(corrfix::correlate_out(ctx_, "<out9@x>", {"d@x"}), 0);
  ASSERT_EQ(CxeStatCreateQmoBeg(ctx_, "<out9@x>", 8, &w), 0);
  EXPECT_EQ(CxeStatCreateQmoAddAddr(ctx_, w, "d@x", 3, 0x8000000, 1767000000, nullptr, nullptr), 0);
  EXPECT_EQ(sent().size(), 2u);
  ASSERT_EQ(CxeStatCreateQmoEnd(ctx_, &w), 0);
}

}  // namespace
