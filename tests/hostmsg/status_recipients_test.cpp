// Statuses returned for the recipients of a host message taken from the
// host queue (sent with `cxhost send`): one per open recipient, one for a
// user with its user id, none for status messages; read back with
// `cxhost dump`.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corr_fixture.h"
#include "engine/result.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/status.h"

namespace {

using corrfix::CorrCase;

class RecipientStatus : public CorrCase {
 protected:
  // Leaves the message open as the current one in ctx_, so a test that uses it ends with
  // CxeCloseMsgFile. The file is opened before its content. An ASSERT in here returns only from
  // this helper, not from the test.
  void take(const std::string& extra = "") {
    ASSERT_FALSE(g_->send(extra).empty());
    ASSERT_EQ(CxeOpenMsgFile(ctx_), 0);
    ASSERT_EQ(CxeOpenMsgContent(ctx_), 0);
  }
  // Reads the directory anew on each call, so counts within a test add up: a second status is seen
  // as a size of 2.
  std::vector<std::string> sent() const { return hostfix::files_in(g_->dir("qmcsin")); }
  std::string dump(const std::string& file) const {
    std::string out;
    EXPECT_EQ(hostfix::run(hostfix::StartedGateway::cxhost() + " dump " + file, &out), 0);
    return out;
  }
};

TEST_F(RecipientStatus, EachOpenRecipientHearsOnce) {
  take("--to second@example.com");
  ASSERT_EQ(CxeRetMsgStatus(ctx_, CXE_STAT_CANNOT_SERVE, "given up"), 0);
  const std::vector<std::string> files = sent();
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> dests;
  for (const std::string& f : files) {
    const std::string out = dump(f);
    // The dump prints the status word in decimal: 8388608 is 0x800000.
    EXPECT_NE(out.find("field 131 type 4: 8388608"), std::string::npos) << out;
    EXPECT_NE(out.find("item kind 156"), std::string::npos) << out;
    const size_t at = out.find("field 72 type 7: ");
    ASSERT_NE(at, std::string::npos) << out;
    // The search text is 17 characters long, so this takes what lies between it and the line end,
    // here the destination number.
    dests.push_back(out.substr(at + 17, out.find('\n', at) - at - 17));
  }
  // Sorting makes the check independent of the order in which the files are listed.
  std::sort(dests.begin(), dests.end());
  EXPECT_EQ(dests, (std::vector<std::string>{"1", "2"}));
  CxeCloseMsgFile(ctx_, nullptr, 1);
}

TEST_F(RecipientStatus, AUserStatusNamesTheUser) {
  take();
  ASSERT_EQ(CxeRetUserStatus(ctx_, 1, 1, CXE_STAT_FAILED, nullptr, 0), 0);
  ASSERT_EQ(sent().size(), 1u);
  const std::string out = dump(sent()[0]);
  EXPECT_NE(out.find("item kind 159"), std::string::npos) << out;
  EXPECT_NE(out.find("field 129 type 7: 1"), std::string::npos) << out;
  const size_t id = out.find("field 128 type 7: ");
  ASSERT_NE(id, std::string::npos) << out;
  // The search stays within the line of field 128, so the address found elsewhere in the dump
  // would not satisfy it.
  EXPECT_NE(out.substr(id, out.find('\n', id) - id).find("bob@example.com"), std::string::npos) << out;
  // A user the message does not list: the status goes without an id.
  ASSERT_EQ(CxeRetUserStatus(ctx_, 1, 9, CXE_STAT_FAILED, nullptr, 0), 0);
  ASSERT_EQ(sent().size(), 2u);
  CxeCloseMsgFile(ctx_, nullptr, 1);
}

TEST_F(RecipientStatus, StatusMessagesGetNone) {
  take();
  // Only the class of the open message is changed; its recipients stay. The three calls succeed
  // without writing, which the single check after the loop covers.
  for (uint16_t cls : {CXE_CLASS_STATUS, CXE_CLASS_STATUS_OTHER, CXE_CLASS_ADMIN_OTHER}) {
    ctx_->msg.msgClass = cls;
    EXPECT_EQ(CxeRetMsgStatus(ctx_, CXE_STAT_CANNOT_SERVE, nullptr), 0);
  }
  EXPECT_TRUE(sent().empty());
  // With the class set back to mail the same message does yield a status, so the empty directory
  // before came from the class. One file is expected because take() without extra options names a
  // single recipient.
  ctx_->msg.msgClass = CXE_CLASS_MAIL;
  EXPECT_EQ(CxeRetAllStatus(ctx_, CXE_STAT_CANNOT_SERVE, nullptr), 0);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(CxeRetHostStatus(nullptr, 1, CXE_STAT_CANNOT_SERVE, nullptr), CXE_ARGUMENT_ERROR);
  CxeCloseMsgFile(ctx_, nullptr, 1);
}

}  // namespace
