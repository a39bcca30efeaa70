// Accounting lines read back by python3's csv module, the writers'
// direction letters, concurrent writers, and the day-end mailing.
#include "hostmsg/accounting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/config.h"
#include "engine/files.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "host_fixture.h"
#include "hostmsg/msgfile.h"

namespace {

// 2026-03-04 05:06:07 GMT.
constexpr uint32_t WHEN = 1772600767;

// Returns the text in a block from _QmmmAlloc, because add16 hands the block itself to the record
// instead of a copy.
uint16_t* owned16(const std::string& s) {
  std::vector<uint16_t> v = CxHostFromUtf8(s);
  auto* p = static_cast<uint16_t*>(_QmmmAlloc(v.size() * 2));
  std::memcpy(p, v.data(), v.size() * 2);
  return p;
}
void add16(QmfField** rec, uint16_t id, const std::string& s) {
  uint16_t* p = owned16(s);
  // The length is in bytes and leaves out the closing zero unit: "PO1" takes 8 bytes in the block
  // but is entered as 6. A failed assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(QmfAddFieldBlock(rec, id, static_cast<uint16_t>(CxHostFromUtf8(s).size() * 2 - 2), 1, 0, p), 0);
}
void add8(QmfField** rec, uint16_t id, const std::string& s) {
  const std::string h = CxHost8FromUtf8(s);
  // Here the closing zero is part of the length, and the record gets a copy, so the local string
  // may go.
  ASSERT_EQ(QmfAddFieldCopy(rec, id, static_cast<uint16_t>(h.size() + 1), 1, 0, h.c_str()), 0);
}
void addn(QmfField** rec, uint16_t id, uint32_t v) { ASSERT_EQ(QmfAddFieldNum(rec, id, 1, 0, v, 4), 0); }

// python3's csv reading of the file: one output line per record, fields
// joined by '|', the date and time columns replaced by the GMT seconds that
// strptime reads from them; "CRLF" when every record ends with CR LF.
std::string read_with_csv(const std::string& path) {
  const std::string script = R"(
import csv, sys, calendar
from datetime import datetime
raw = open(sys.argv[1], 'rb').read()
lines = raw.split(b'\r\n')
print('CRLF' if raw.endswith(b'\r\n') and all(b'\n' not in l and b'\r' not in l for l in lines) else 'BAD ENDINGS')
for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):
    t = datetime.strptime(row[1] + ' ' + row[2], '%m/%d/%y %H:%M:%S')
    print(len(row), '|'.join([row[0], str(calendar.timegm(t.timetuple()))] + row[3:]))
)";
  const std::string file = path + ".py";
  std::ofstream(file) << script;
  std::string out;
  // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(hostfix::run("python3 " + file + " " + path, &out), 0);
  std::remove(file.c_str());
  return out;
}

// A host with accounting switched on and the clock held one hour after WHEN, so a line dated by
// its message can be told from one dated by the clock.
class Accounting : public hostfix::HostCase {
 protected:
  void SetUp() override {
    start("accounting", nullptr);
    CxeState* s = ctx_->state;
    s->config.accountingOn = 1;
    ASSERT_EQ(CxeAcctInit(ctx_), 0);
    CxClockSetManual(WHEN + 3600);
  }
  void TearDown() override {
    // The manual clock would otherwise stay in force after the test.
    CxClockSetReal();
    if (ctx_) std::remove(ctx_->state->paths.acctPath);  // no mailing at the shutdown
  }
  // The current message: class appointment, every field the line reads.
  void message(const std::string& subject, const std::string& user) {
    // Built through a local pointer, as each add may change the head of the record; the context
    // gets the final one.
    QmfField* m = nullptr;
    add8(&m, CXE_FLD_111_MSGID, "ID7,A");
    addn(&m, CXE_FLD_106, 12);
    addn(&m, CXE_FLD_109, 34);
    addn(&m, 112, 12);
    addn(&m, 78, WHEN);
    add16(&m, 114, user);
    add8(&m, 74, "extra,x");
    add8(&m, CXE_FLD_116_SUBJECT, subject);
    QmfField* e = nullptr;
    add16(&e, CXE_FLD_107_DOMAIN, "DEMO");
    add16(&e, CXE_FLD_110_PO, "PO1");
    ctx_->msg.message = m;
    ctx_->msg.envelope = e;
    ctx_->msg.msgClass = CXE_CLASS_APPOINTMENT;
  }
  void drop_message() {
    QmfFreeField(ctx_->msg.message);
    QmfFreeField(ctx_->msg.envelope);
    // Cleared after the free, so that the next writer finds no current message instead of freed
    // records.
    ctx_->msg.message = ctx_->msg.envelope = nullptr;
  }
  std::string acct() const { return ctx_->state->paths.acctPath; }
  // Domain and post office are neighbouring columns, joined as the script joins them.
  std::string gw() const {
    std::string d = CxHostToUtf8(ctx_->state->config.gatewayDomain);
    return d + "|" + CxHostToUtf8(ctx_->state->config.gatewayPo);
  }
};

// Runs each writer with commas and a line break in its texts. In the file a comma has become a
// space and CR LF is gone, so "hello, world" followed by a second line reads "hello  worldsecond
// line", and each record keeps its 21 fields.
TEST_F(Accounting, EveryWriterGivesOneRecordOfTwentyOneFields) {
  const CxeAcctDest dest{"bob@example.com", "SMTP", "detail,1", 3, "note,n", -5, 77, 42};
  message("hello, world\r\nsecond line", "smith,j");
  ASSERT_EQ(CxeAddAcctDest(ctx_, &dest, 'X'), 0);
  ASSERT_EQ(CxeAddAcctDest(ctx_, &dest, 'I'), 0);
  QmfField* record = ctx_->msg.message;
  addn(&record, CXE_FLD_76_CLASS, 8);
  // Put back because adding the field may have changed the head of the record.
  ctx_->msg.message = record;
  const std::vector<uint16_t> dom = CxHostFromUtf8("DOM2"), po = CxHostFromUtf8("PO,2"),
                              user = CxHostFromUtf8("u,1");
  ASSERT_EQ(CxeAddAcctDestIn(ctx_, record, dom.data(), po.data(), user.data(), 'X'), 0);
  // Without record and names the line carries the clock's time, WHEN + 3600, and the gateway's own
  // columns, with the rest empty.
  ASSERT_EQ(CxeAddAcctDestIn(ctx_, nullptr, nullptr, nullptr, nullptr, 'O'), 0);
  ASSERT_EQ(CxeAddAcctDestFromParms(ctx_, "D", "P", "pop,user", "", WHEN - 60, "m,id", 4, 97, "s", "Pop3 Summary",
                                    "", 1, 2, 300, 12, "", "", 'X'),
            0);
  drop_message();
  // Without a current message no line, and no failure for the caller.
  ASSERT_EQ(CxeAddAcctDest(ctx_, &dest, 'O'), 0);
  EXPECT_EQ(CxeAddAcctDest(ctx_, static_cast<const CxeAcctDest*>(nullptr), 'O'), CXE_ARGUMENT_ERROR);

  const std::string t = std::to_string(WHEN);
  const std::string now = std::to_string(WHEN + 3600);
  // The columns after the subject, the same for the first two records as both describe dest.
  const std::string out_tail = "|" + gw() + "|detail 1|SMTP|bob@example.com|3|42|-5|77|note n\n";
  const std::string want =
      "CRLF\n"
      "21 O|" +
      t + "|ID7 A:12:34|Appoint|1|DEMO|PO1|smith j|extra x|hello  worldsecond line" + out_tail + "21 I|" + t +
      "|ID7 A:12:34|Appoint|1|DEMO|PO1|smith j|extra x|hello  worldsecond line" + out_tail + "21 I|" + t +
      "|ID7 A:12:34|Appoint|1|DOM2|PO 2|u 1||hello  worldsecond line|" + gw() +
      "||||||||\n"
      "21 O|" +
      now + "|||||||||" + gw() +
      "||||||||\n"
      "21 O|" +
      std::to_string(WHEN - 60) + "|m id|Phone m|9|D|P|pop user||s|" + gw() + "||Pop3 Summary||1|2|300|12|\n";
  EXPECT_EQ(read_with_csv(acct()), want);
}

TEST_F(Accounting, OffWritesNothingAndEightThreadsWriteWholeLines) {
  ctx_->state->config.accountingOn = 0;
  ASSERT_EQ(CxeAddAcctDestFromParms(ctx_, "D", "P", "u", "", WHEN, "", 0, 0, "", "", "", 0, 0, 0, 0, "", "", 'O'),
            0);
  // QmioExist gives 0 for a file that is there, so any other value means that none was made.
  EXPECT_NE(QmioExist(acct().c_str()), 0);
  EXPECT_EQ(CxeSendAcctFile(ctx_), 0);
  ctx_->state->config.accountingOn = 1;

  // Eight threads with 200 lines each make 1600. The fields are long, up to 500 characters, so
  // that lines written into each other would break the field count or the line endings.
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([this, w] {
      const std::string user = "writer" + std::to_string(w);
      for (int i = 0; i < 200; ++i)
        EXPECT_EQ(CxeAddAcctDestFromParms(ctx_, "D", "P", user.c_str(), "", WHEN, std::to_string(i).c_str(), 0, 0,
                                          std::string(30, 'x').c_str(), "", std::string(200, 'y').c_str(), 0, 0, 0,
                                          0, "", std::string(500, 'z').c_str(), 'O'),
                  0);
    });
  // The file is read only after all writers have finished.
  for (std::thread& t : writers) t.join();
  const std::string out = read_with_csv(acct());
  size_t lines = 0;
  // Each good record starts with its field count and direction after a line feed, the first one
  // too, since the endings line comes before it.
  for (size_t at = 0; (at = out.find("\n21 O|", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(out.rfind("CRLF\n", 0), 0u);
  EXPECT_EQ(out.find("\n2 ") == std::string::npos && out.find("BAD") == std::string::npos, true);
}

// Goes through the cases of the mailing in turn: no file, an empty file, a file with lines, and a
// file that nobody is there to receive.
TEST_F(Accounting, DayEndMailsTheFileToEveryLevelTwoAdministrator) {
  CxeConfigState& cfg = ctx_->state->config;
  // Moves the administrators of one level to another, so the test can take away all of level 2 and
  // bring them back.
  auto relevel = [&](uint16_t from, uint16_t to) {
    for (void* p = QmlstFirst(cfg.adminList); p;) {
      auto* item = static_cast<CxeAdminItem*>(p);
      if (item->level == from) item->level = to;
      // The next item is fetched before this one is released, because the step needs the current
      // item.
      void* next = QmlstNext(cfg.adminList, p);
      QmlstRelease(cfg.adminList, p);
      p = next;
    }
  };
  auto line = [&] {
    ASSERT_EQ(
        CxeAddAcctDestFromParms(ctx_, "D", "P", "u", "", WHEN, "id", 0, 0, "s", "", "", 1, 0, 0, 0, "", "", 'O'),
        0);
  };
  const std::string drain = g_->gateway() + "/../../drain";
  // No file and an empty file: nothing is sent.
  EXPECT_EQ(CxeSendAcctFile(ctx_), 0);
  // Creates the file with nothing in it.
  std::ofstream(acct()).flush();
  EXPECT_EQ(CxeSendAcctFile(ctx_), 0);
  EXPECT_TRUE(hostfix::files_in(g_->dir("qmcsin")).empty());

  line();
  line();
  // Read before the mailing, which deletes the file; the delivered copy is compared with these
  // bytes.
  const std::vector<unsigned char> bytes = hostfix::read_bytes(acct());
  ASSERT_EQ(CxeSendAcctFile(ctx_), 0);
  EXPECT_NE(QmioExist(acct().c_str()), 0) << "mailed and deleted";
  ASSERT_EQ(hostfix::files_in(g_->dir("qmcsin")).size(), 1u);
  std::string out;
  // Lets the host deliver the queued message, which also leaves the queue directory empty for the
  // last check.
  ASSERT_EQ(g_->host("drain", &out), 0) << out;
  std::vector<std::string> got;
  for (const std::string& f : hostfix::files_in(drain))
    if (f.find(".d/") != std::string::npos && hostfix::read_bytes(f) == bytes) got.push_back(f);
  // Just one delivered attachment has the same bytes as the accounting file.
  ASSERT_EQ(got.size(), 1u) << out;
  EXPECT_NE(got[0].find(".PO1.jsmith/"), std::string::npos) << got[0];

  // Nobody of level 2: the file goes unsent.
  relevel(2, 22);
  line();
  ASSERT_EQ(CxeSendAcctFile(ctx_), 0);
  // The file is deleted although no message was queued for it.
  EXPECT_NE(QmioExist(acct().c_str()), 0);
  EXPECT_TRUE(hostfix::files_in(g_->dir("qmcsin")).empty());
  // Gives the administrators their level back.
  relevel(22, 2);
}

}  // namespace
