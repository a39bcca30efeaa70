// Helpers of the correlation tests: a gateway started in process with the
// store in its gateway directory, synthetic current messages, the store's
// rows counted by python3's sqlite3, and the gateway's log text.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmf.h"
#include "engine/result.h"
#include "engine/state.h"
#include "host_fixture.h"
#include "hostmsg/correlation.h"

namespace corrfix {

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// python3's sqlite3 on the store: the first column of the first row of a
// query ("" when the query failed).
inline std::string py_sql(const std::string& db, const std::string& query) {
  const std::string script =
      "import sqlite3,sys\n"
      "c=sqlite3.connect(sys.argv[1])\n"
      "r=c.execute(sys.argv[2]).fetchone()\n"
      "print(r[0] if r else '')\n";
  std::string out;
  if (hostfix::run("python3 -c " + shell_quote(script) + " " + shell_quote(db) + " " + shell_quote(query), &out))
    return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
inline int py_count(const std::string& db, const std::string& where = "1") {
  const std::string n = py_sql(db, "SELECT count(*) FROM rec WHERE " + where);
  return n.empty() ? -1 : std::stoi(n);
}

// Replaces the context's current message by one with the identity fields
// (106, 109, 111) and the sender's envelope fields.
inline void set_message(CxeCtx* ctx, uint16_t n106, uint16_t n109, const std::string& msg_id) {
  QmfFreeField(ctx->msg.message);
  QmfFreeField(ctx->msg.envelope);
  ctx->msg.message = ctx->msg.envelope = nullptr;
  ctx->msg.msgClass = 0;
  QmfField* m = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&m, 106, 1, 0, n106, 2), 0);
  EXPECT_EQ(QmfAddFieldNum(&m, 109, 1, 0, n109, 2), 0);
  EXPECT_EQ(QmfAddFieldCopy(&m, 111, static_cast<uint16_t>(msg_id.size() + 1), 1, 0, msg_id.c_str()), 0);
  std::vector<uint16_t> user = CxHostFromUtf8("JSMITH");
  EXPECT_EQ(QmfAddFieldCopy(&m, 114, static_cast<uint16_t>(user.size() * 2), 5, 0, user.data()), 0);
  EXPECT_EQ(QmfAddFieldNum(&m, 115, 1, 0, 0x1F2, 2), 0);
  QmfField* e = nullptr;
  std::vector<uint16_t> dom = CxHostFromUtf8("DEMO"), po = CxHostFromUtf8("HQ");
  EXPECT_EQ(QmfAddFieldCopy(&e, 107, static_cast<uint16_t>(dom.size() * 2), 5, 0, dom.data()), 0);
  EXPECT_EQ(QmfAddFieldCopy(&e, 110, static_cast<uint16_t>(po.size() * 2), 5, 0, po.data()), 0);
  // A routing path of two elements and its closing empty element.
  const uint16_t route[] = {'A', 0, 'B', 'C', 0, 0};
  EXPECT_EQ(QmfAddFieldCopy(&e, 104, sizeof route, 5, 0, route), 0);
  ctx->msg.message = m;
  ctx->msg.envelope = e;
}

inline void clear_message(CxeCtx* ctx) {
  QmfFreeField(ctx->msg.message);
  QmfFreeField(ctx->msg.envelope);
  ctx->msg.message = ctx->msg.envelope = nullptr;
}

// Correlates one outbound copy: Beg, the recipients, the foreign id, End.
inline QmRc correlate_out(CxeCtx* ctx, const std::string& fgn_id, const std::vector<std::string>& rcpts) {
  CxeCorrHandle* h = nullptr;
  if (QmRc rc = CxeCorrOutBeg(ctx, &h)) return rc;
  if (!h) return 0xFFFF;
  for (size_t i = 0; i < rcpts.size(); ++i)
    if (QmRc rc = CxeCorrOutAddRecip(ctx, h, 1, static_cast<uint16_t>(i + 1), rcpts[i].data(),
                                     static_cast<uint16_t>(rcpts[i].size()))) {
      (void)CxeCorrOutEnd(ctx, &h, 0);
      return rc;
    }
  if (QmRc rc = CxeCorrOutAddFgnMsgId(ctx, h, fgn_id.data(), static_cast<uint16_t>(fgn_id.size()))) {
    (void)CxeCorrOutEnd(ctx, &h, 0);
    return rc;
  }
  return CxeCorrOutEnd(ctx, &h, 1);
}

// The gateway's log files, concatenated.
inline std::string log_text(const hostfix::StartedGateway& g) {
  std::string text;
  for (const std::string& f : hostfix::files_in(g.dir("000.prc"))) {
    if (f.find("log.") == std::string::npos) continue;
    std::vector<unsigned char> b = hostfix::read_bytes(f);
    text.append(b.begin(), b.end());
  }
  // Long lines go on in lines of their own, indented.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  const std::string wrap = "\n" + std::string(18, ' ');
  for (size_t at; (at = text.find(wrap)) != std::string::npos;) text.erase(at, wrap.size());
  return text;
}
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A started gateway whose log takes every level, and its store's path.
class CorrCase : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = std::make_unique<hostfix::StartedGateway>("corr");
    ASSERT_TRUE(g_->ready);
    ctx_ = g_->ctx;
    ctx_->state->log.fileLogLevel = 0;
    db_ = g_->gateway() + "/cxcorr.db";
  }
  void TearDown() override {
    if (ctx_) clear_message(ctx_);
    g_.reset();
  }
  std::string log() const { return log_text(*g_); }
  // The times `what` is in the log, waiting a little for lines still on
  // their way to the file.
  size_t logged(const std::string& what, size_t want) const {
    size_t n = 0;
    for (int i = 0; i < 100 && (n = count_of(log(), what)) < want; ++i) usleep(20000);
    return n;
  }
  std::unique_ptr<hostfix::StartedGateway> g_;
  CxeCtx* ctx_ = nullptr;
  std::string db_;
};

}  // namespace corrfix
