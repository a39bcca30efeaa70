// Closing an inbound attachment writer: the group flags for each kind and
// multipart kind, the display name, the file mode as typed value 2 only
// with keep, and nothing left of a withdrawn attachment.
#include "inetconv/attclose.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "engine/files.h"
#include "engine/result.h"
#include "hostmsg/attwrite.h"
#include "hostmsg/msgfile.h"
#include "inetconv/attvalues.h"
#include "started_program.h"

namespace {

// Both tests run in one started program and share its work files and host memory, so each has to
// clean up what it makes.
class AttClose : public StartedProgramSuite<AttClose> {
 protected:
  static void SetUpTestSuite() { start_suite("/tmp/attclose-XXXXXX", {}, "", {}); }
  CxeCtx* ctx() { return program_->ctx; }
};

TEST_F(AttClose, GroupFlagsNameAndMode) {
  // A file carries the not-text flag whatever the multipart kind, and a text never does. The two
  // halves of an appledouble are flagged like parallel parts.
  struct Row {
    uint16_t kind;
    MultipartKind multipart;
    uint32_t flags;
  } rows[] = {
      {SMTP_ATT_FILE, MP_MIXED, ATT_GROUP_NOT_TEXT},
      {SMTP_ATT_FILE, MP_PARALLEL, ATT_GROUP_NOT_TEXT | ATT_GROUP_PARALLEL},
      {SMTP_ATT_FILE, MP_ALTERNATIVE, ATT_GROUP_NOT_TEXT | ATT_GROUP_ALTERNATIVE},
      {SMTP_ATT_FILE, MP_APPLEDOUBLE, ATT_GROUP_NOT_TEXT | ATT_GROUP_PARALLEL},
      {SMTP_ATT_TEXT, MP_MIXED, 0},
      {SMTP_ATT_TEXT, MP_PARALLEL, ATT_GROUP_PARALLEL},
      {SMTP_ATT_TEXT, MP_ALTERNATIVE, ATT_GROUP_ALTERNATIVE},
      {SMTP_ATT_TEXT, MP_APPLEDOUBLE, ATT_GROUP_PARALLEL},
  };
  for (const Row& r : rows) {
    for (bool with_mode : {false, true}) {
      SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(r.multipart) + (with_mode ? " mode" : ""));
      CxeAttachmentIo io{};
      // Open hands out the descriptor here as well as in io, so the test can still look at it
      // after the close has finished with io.
      CxeAttachment* handle = nullptr;
      ASSERT_EQ(CxePutAttachmentOpen(ctx(), &io, nullptr, &handle), 0);
      const unsigned char data[] = "abc";
      ASSERT_EQ(CxePutAttachmentBlock(data, 3, &io, CXE_FORK_DATA), 0);
      const uint16_t mode = 0640;
      ASSERT_EQ(
          SmtpPutAttachmentClose(ctx(), &io, "part.bin", r.kind, r.multipart, with_mode ? &mode : nullptr, 1), 0);
      EXPECT_EQ(handle->kind, r.kind);
      EXPECT_EQ(att_group_flags(handle), r.flags);
      EXPECT_STREQ(static_cast<const char*>(handle->display_name), "part.bin");
      // On the way in, size tells the read how much room got has.
      uint16_t got = 0, size = sizeof got;
      if (with_mode) {
        ASSERT_EQ(GetAttachmentValue(handle, ATT_VALUE_UNIX_MODE, &got, &size), 0);
        EXPECT_EQ(got, mode);
      } else {
        // A null mode must leave no value at all, which differs from a stored mode of zero.
        EXPECT_EQ(GetAttachmentValue(handle, ATT_VALUE_UNIX_MODE, &got, &size), ATT_VALUE_ABSENT);
      }
      (void)CxeAttachmentZap(ctx(), handle, nullptr);  // the test's own
      // With keep set the descriptor is left to the caller. CxeAttachmentZap comes first because
      // it still needs the descriptor that destroy gives back.
      handle->head.destroy(handle);
    }
  }
}

TEST_F(AttClose, WithoutKeepNothingStays) {
  // Both baselines are taken before the open, so whatever the open and the write add must be gone
  // again at the end.
  const std::string before = work_file_names(ctx());
  const long live = cxenv_mem_live_blocks();
  CxeAttachmentIo io{};
  CxeAttachment* handle = nullptr;
  ASSERT_EQ(CxePutAttachmentOpen(ctx(), &io, nullptr, &handle), 0);
  std::string big(10000, 'x');  // past the memory fork: a spill file
  ASSERT_EQ(CxePutAttachmentBlock(reinterpret_cast<const unsigned char*>(big.data()), 10000, &io, CXE_FORK_DATA),
            0);
  const uint16_t mode = 0600;
  // A mode is passed although keep is 0, so the test also covers a value that must not outlive the
  // attachment.
  EXPECT_EQ(SmtpPutAttachmentClose(ctx(), &io, "gone", SMTP_ATT_FILE, MP_MIXED, &mode, 0), 0);
  // After this close the test's own handle points to a released descriptor and must not be used;
  // only io may be looked at.
  EXPECT_EQ(io.att, nullptr);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
  EXPECT_EQ(work_file_names(ctx()), before);
}

}  // namespace
