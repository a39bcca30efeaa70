// The daemon's switches as one table of option texts and what they give,
// the status objects and the 15-bit seconds clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "services/smtp/daemon.h"
#include "tolvane_strings.h"

namespace {

// The defaults are what an empty option text gives. entry is the string id of the complaint, 0
// when there is none; te, tt and tr are in seconds.
struct Want {
  uint32_t entry = 0;
  uint32_t te = 120, tt = 600, tr = 300;
  int32_t limit = 6;
  std::string relay;
};

TEST(SmtpSwitches, TableOfOptionTexts) {
  struct Row {
    std::string option;
    Want want;
  };
  // The time switches count minutes: /TR=1 gives 60 and /TE=30 gives 1800. A /TE of 0, 45 or -1
  // gives 300, not the 120 that holds without the switch. The limit is the sum of /SD and /RD, 2
  // and 4 by default: 31 + 33 = 64 passes, 31 + 34 = 65 is refused, yet the sum is still stored.
  const std::vector<Row> rows = {
      {"", {0, 120, 600, 300, 6, ""}},
      {"/TE=0", {0, 300, 600, 300, 6, ""}},
      {"/TE=45", {0, 300, 600, 300, 6, ""}},
      {"/TE=-1", {0, 300, 600, 300, 6, ""}},
      {"/TE=30 /TT=30", {0, 1800, 1800, 300, 6, ""}},
      {"/TR=1", {0, 120, 600, 60, 6, ""}},
      {"/SD=31 /RD=33", {0, 120, 600, 300, 64, ""}},
      {"/SD=31 /RD=34", {STR_SMTP_TOO_MANY_SLOTS, 120, 600, 300, 65, ""}},
      {"/SD=0", {STR_SMTP_BAD_SD, 120, 600, 300, 4, ""}},
      {"/SD=32", {STR_SMTP_BAD_SD, 120, 600, 300, 36, ""}},
      {"/RD=0", {STR_SMTP_BAD_RD, 120, 600, 300, 2, ""}},
      {"/RD=64", {STR_SMTP_BAD_RD, 120, 600, 300, 66, ""}},
      {"/MH=198.18.1.3", {0, 120, 600, 300, 6, "[198.18.1.3]"}},
      {"/MH=mail.example", {0, 120, 600, 300, 6, "mail.example"}},
      {"/MH=1.2.3", {0, 120, 600, 300, 6, "1.2.3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    auto d = std::make_unique<SmtpDaemonState>();
    // A writable copy, because the reader changes the text it is given, as the masked password
    // below shows.
    std::string text = row.option;
    EXPECT_EQ(smtpd_read_switches(d.get(), text.data()), row.want.entry);
    EXPECT_EQ(d->connectTimeout, row.want.te);
    EXPECT_EQ(d->finalTimeout, row.want.tt);
    EXPECT_EQ(d->receiveTimeout, row.want.tr);
    EXPECT_EQ(d->greetingTimeout, 300u);
    EXPECT_EQ(d->dataTimeout, 180u);
    EXPECT_EQ(d->threadLimit, row.want.limit);
    EXPECT_EQ(d->relayHost, row.want.relay);
  }
  auto d = std::make_unique<SmtpDaemonState>();
  std::string text = "/P=3 /HN=gw.example /DIALUSER=joe /DIALPASS=hush /ETRNHOST=relay.example";
  EXPECT_EQ(smtpd_read_switches(d.get(), text.data()), 0u);
  // Unlike the time switches above, /P is taken in seconds.
  EXPECT_EQ(d->pollSeconds, 3);
  EXPECT_STREQ(d->hostName, "gw.example");
  EXPECT_STREQ(d->dialUser, "joe");
  EXPECT_STREQ(d->dialPassword, "hush");
  EXPECT_STREQ(d->etrnHost, "relay.example");
  // The option text the log shows carries no password.
  EXPECT_EQ(text.find("hush"), std::string::npos) << text;
  EXPECT_NE(text.find("/DIALPASS=*"), std::string::npos) << text;
}

TEST(SmtpStatus, ObjectsAndTheClock) {
  int32_t v = 7;
  // The characters just outside the range '0' to ':' are refused and leave v untouched.
  EXPECT_EQ(SmtpGetStat(';', &v), -1);
  EXPECT_EQ(SmtpGetStat('/', &v), -1);
  EXPECT_EQ(v, 7);
  for (char c = '0'; c <= ':'; ++c) EXPECT_EQ(SmtpGetStat(c, &v), 0) << c;
  EXPECT_EQ(SmtpGetStat('1', &v), 0);
  EXPECT_GE(v, 0);

  CxClockSetManual(32768LL * 1000 + 32760);
  // A negative stamp is not set yet: the first call stores the clock's low 15 bits, here 32760,
  // and answers 0.
  int32_t stamp = -1;
  EXPECT_EQ(SmtpElapsed(&stamp), 0);
  EXPECT_EQ(stamp, 32760);
  CxClockAdvance(5);
  EXPECT_EQ(SmtpElapsed(&stamp), 5);
  CxClockAdvance(10);  // across the wrap
  // The clock now reads 7 in 15 bits: 7 - 32760 + 32768 = 15, still counted from the first stamp.
  EXPECT_EQ(SmtpElapsed(&stamp), 15);
  CxClockAdvance(32768);
  // A full round of 32768 seconds cannot be seen, so the answer stays 15.
  EXPECT_EQ(SmtpElapsed(&stamp), 15);
  // The manual clock would otherwise stay in force for later tests of this program.
  CxClockSetReal();
}

}  // namespace
