// Reading host status messages about correlated inbound mail: which
// Internet recipients a status names, what each status level passes on, the
// texts stored with the Internet message, and the answers without
// correlation; and finding the host message behind a failed Internet id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corr_fixture.h"
#include "cxenv1a/clock.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "hostmsg/correlation.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/status.h"

namespace {

using corrfix::CorrCase;
using corrfix::py_count;
using corrfix::set_message;

constexpr uint32_t STATUS_TIME = 1767000000;

class StatusRead : public CorrCase {
 protected:
  void SetUp() override {
    CorrCase::SetUp();
    if (HasFatalFailure()) return;
    // Mail from the Internet with three recipients in two destinations.
    set_message(ctx_, 4, 40, "IN.1");
    CxeCorrHandle* h = nullptr;
    ASSERT_EQ(CxeCorrInBeg(ctx_, &h), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx_, h, 1, 1, "a@x", 3), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx_, h, 1, 2, "b@x", 3), 0);
    ASSERT_EQ(CxeCorrInAddRecip(ctx_, h, 2, 1, "c@x", 3), 0);
    ASSERT_EQ(CxeCorrInAddFgnMsgId(ctx_, h, "<in@x>", 6, "sender@x", 8, "envid", 5), 0);
    ASSERT_EQ(CxeCorrInEnd(ctx_, &h, 1), 0);
  }
  // The host's status about that message as the current message.
  void status(uint16_t dest, uint16_t user, uint32_t bits, bool block = true, const char* user_id = nullptr) {
    set_message(ctx_, 4, 40, "IN.1");
    ctx_->msg.msgClass = CXE_CLASS_STATUS_OTHER;
    QmfField** m = &ctx_->msg.message;
    ASSERT_EQ(QmfAddFieldNum(m, 72, 1, 0, dest, 2), 0);
    if (user) ASSERT_EQ(QmfAddFieldNum(m, 129, 1, 0, user, 2), 0);
    if (user_id) {
      std::vector<uint16_t> id = CxHostFromUtf8(user_id);
      ASSERT_EQ(QmfAddFieldCopy(m, 128, static_cast<uint16_t>(id.size() * 2), 5, 0, id.data()), 0);
    }
    ASSERT_EQ(QmfAddFieldNum(m, 131, 4, 0, 0x8, 4), 0);  // the block's bits win
    if (block) {
      unsigned char b[45] = {};
      std::memcpy(b, &STATUS_TIME, 4);
      std::memcpy(b + 4, &bits, 4);
      ASSERT_EQ(QmfAddFieldCopy(m, 3, sizeof b, 1, 0, b), 0);
    }
  }
  std::vector<std::string> addresses(CxeStatReader* r, uint32_t* time = nullptr) {
    std::vector<std::string> out;
    unsigned char* a = nullptr;
    uint16_t n = 0;
    uint32_t t = 0;
    QmRc rc = CxeStatGetFirstForeignAddr(ctx_, r, &t, &a, &n);
    while (rc == 0) {
      out.emplace_back(reinterpret_cast<char*>(a), n);
      _QmmmFree(a);
      if (time) *time = t;
      rc = CxeStatGetNextForeignAddr(ctx_, r, &t, &a, &n);
    }
    EXPECT_EQ(rc, CXE_NO_MORE);
    return out;
  }
};

TEST_F(StatusRead, NamesTheRecipientsOfItsDestinationOrUser) {
  struct Case {
    uint16_t dest, user;
    const char* user_id;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, 0, nullptr, {"a@x", "b@x"}},  // the whole destination
      {1, 2, nullptr, {"b@x"}},
      {2, 0, nullptr, {"c@x"}},
      {3, 0, nullptr, {}},
      {1, 0, "BOB", {}},       // an id given: recipients stored without one never match
      {1, 1, "BOB", {"a@x"}},  // with a user number the id is not looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dest) + "/" + std::to_string(c.user));
    status(c.dest, c.user, CXE_STAT_FAILED, true, c.user_id);
    CxeStatReader* r = nullptr;
    ASSERT_EQ(CxeStatGetBeg(ctx_, &r), 0);
    ASSERT_NE(r, nullptr);
    uint32_t time = 0;
    EXPECT_EQ(addresses(r, &time), c.want);
    if (!c.want.empty()) EXPECT_EQ(time, STATUS_TIME);
    ASSERT_EQ(CxeStatGetEnd(ctx_, &r), 0);
    EXPECT_EQ(r, nullptr);
  }
}

TEST_F(StatusRead, GivesTheStoredTextsAndDeletesTheRecord) {
  status(1, 0, CXE_STAT_FAILED);
  CxeStatReader* r = nullptr;
  ASSERT_EQ(CxeStatGetBeg(ctx_, &r), 0);
  unsigned char *t1 = nullptr, *t2 = nullptr, *t3 = nullptr;
  uint16_t l1 = 0, l2 = 0, l3 = 0;
  ASSERT_EQ(CxeStatGetForeignInfo(ctx_, r, &t1, &l1, &t2, &l2, &t3, &l3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t1), l1), "<in@x>");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t2), l2), "sender@x");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t3), l3), "envid");
  _QmmmFree(t1);
  _QmmmFree(t2);
  _QmmmFree(t3);
  // The next read needs a walk that has read a record.
  unsigned char* a = nullptr;
  uint16_t n = 0;
  uint32_t t = 0;
  EXPECT_EQ(CxeStatGetNextForeignAddr(ctx_, r, &t, &a, &n), CXE_ARGUMENT_ERROR);
  EXPECT_EQ(py_count(db_, "tag=2"), 1);
  ASSERT_EQ(CxeStatGetDel(ctx_, r), 0);
  EXPECT_EQ(py_count(db_, "tag=2"), 0);
  EXPECT_EQ(py_count(db_, "tag=3"), 0);
  EXPECT_EQ(py_count(db_, "tag=1"), 1);  // message records wait for the clean-up
  ASSERT_EQ(CxeStatGetEnd(ctx_, &r), 0);
  // Found no more now.
  EXPECT_EQ(CxeStatGetBeg(ctx_, &r), CXE_NOT_FOUND);
  EXPECT_EQ(r, nullptr);
}

// Each status level passes what the level below passes and more; the type
// is the whole status word.
TEST_F(StatusRead, EachLevelPassesItsBits) {
  struct Case {
    uint32_t bits;
    uint16_t first_level;  // the lowest level that passes them
  };
  const Case cases[] = {{0x8000000, 1}, {0x800000, 1}, {0x400000, 2}, {0x10000, 3}, {0x20, 4}};
  for (const Case& c : cases) {
    for (uint16_t level = 0; level <= 5; ++level) {
      SCOPED_TRACE(std::to_string(c.bits) + " at level " + std::to_string(level));
      ctx_->state->config.statusLevel = level;
      status(1, 0, c.bits | 0x1);
      CxeStatReader* r = nullptr;
      ASSERT_EQ(CxeStatGetBeg(ctx_, &r), 0);
      uint32_t type = 7;
      const QmRc rc = CxeStatGetFirstType(ctx_, r, c.bits, &type);
      if (level >= c.first_level) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(type, c.bits | 0x1);
      } else {
        EXPECT_EQ(rc, CXE_NO_MORE);
        EXPECT_EQ(type, 0u);
      }
      EXPECT_EQ(CxeStatGetNextType(ctx_, r, &type), CXE_NO_MORE);
      ASSERT_EQ(CxeStatGetEnd(ctx_, &r), 0);
    }
  }
}

TEST_F(StatusRead, WithoutItsBlockTheStatusIsNowWithTheBitsOfItsField) {
  CxClockSetManual(STATUS_TIME + 500);
  status(2, 0, 0, false);
  CxeStatReader* r = nullptr;
  ASSERT_EQ(CxeStatGetBeg(ctx_, &r), 0);
  EXPECT_EQ(r->statusBits, 0x8u);
  uint32_t time = 0;
  EXPECT_EQ(addresses(r, &time), std::vector<std::string>{"c@x"});
  EXPECT_EQ(time, STATUS_TIME + 500);
  ASSERT_EQ(CxeStatGetEnd(ctx_, &r), 0);
  CxClockSetReal();
}

// Not a status, not correlated, correlation off.
TEST_F(StatusRead, OtherMessagesAndNoCorrelation) {
  status(1, 0, CXE_STAT_FAILED);
  ctx_->msg.msgClass = CXE_CLASS_STATUS;
  CxeStatReader* r = nullptr;
  EXPECT_EQ(CxeStatGetBeg(ctx_, &r), CXE_NOT_STATUS);
  set_message(ctx_, 4, 41, "IN.2");
  ctx_->msg.msgClass = CXE_CLASS_STATUS_OTHER;
  EXPECT_EQ(CxeStatGetBeg(ctx_, &r), CXE_NOT_FOUND);
  EXPECT_EQ(r, nullptr);

  status(1, 0, CXE_STAT_FAILED);
  ctx_->state->config.correlationOn = 0;
  EXPECT_EQ(CxeStatGetBeg(ctx_, &r), 0);
  EXPECT_EQ(r, nullptr);
  uint32_t type = 1, time = 0;
  unsigned char* a = nullptr;
  uint16_t n = 0;
  struct Row {
    const char* op;
    QmRc got, want;
  };
  const Row rows[] = {
      {"FirstType", CxeStatGetFirstType(ctx_, r, ~0u, &type), CXE_NO_MORE},
      {"NextType", CxeStatGetNextType(ctx_, r, &type), CXE_NO_MORE},
      {"FirstForeignAddr", CxeStatGetFirstForeignAddr(ctx_, r, &time, &a, &n), CXE_NO_MORE},
      {"NextForeignAddr", CxeStatGetNextForeignAddr(ctx_, r, &time, &a, &n), CXE_NO_MORE},
      {"ForeignInfo", CxeStatGetForeignInfo(ctx_, r, &a, &n, nullptr, nullptr, nullptr, nullptr), CXE_NOT_FOUND},
      {"Del", CxeStatGetDel(ctx_, r), 0},
      {"End", CxeStatGetEnd(ctx_, &r), 0},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << row.op;
  CxeStatWriter* w = nullptr;
  EXPECT_EQ(CxeStatCreateQmoBeg(ctx_, "<out@x>", 7, &w), 0);
  EXPECT_EQ(w, nullptr);
}

// The writer finds the outbound host message behind an Internet id.
TEST_F(StatusRead, WriterFindsTheOutboundMessageOfAnId) {
  set_message(ctx_, 5, 50, "OUT.1");
  ASSERT_EQ(corrfix::correlate_out(ctx_, "<out@x>", {"d@x", "e@x"}), 0);
  CxeStatWriter* w = nullptr;
  EXPECT_EQ(CxeStatCreateQmoBeg(ctx_, "<none@x>", 8, &w), CXE_NOT_FOUND);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(CxeStatCreateQmoBeg(ctx_, "<in@x>", 6, &w), CXE_NOT_FOUND);  // an inbound id is no outbound one
  ASSERT_EQ(CxeStatCreateQmoBeg(ctx_, "<out@x>", 7, &w), 0);
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(static_cast<const char*>(cxe_identity_text(w->identity, w->identity->msgIdOffset)), "OUT.1");
  EXPECT_EQ(w->identity->number106, 5);
  EXPECT_EQ(w->identity->number109, 50);
  const int rcpts = py_count(db_, "tag=3");
  ASSERT_EQ(CxeStatCreateQmoDel(ctx_, w), 0);
  EXPECT_EQ(py_count(db_, "tag=3"), rcpts - 2);
  ASSERT_EQ(CxeStatCreateQmoEnd(ctx_, &w), 0);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(CxeStatCreateQmoBeg(ctx_, "<out@x>", 7, &w), CXE_NOT_FOUND);
}

}  // namespace
