/*
 * Drives the message transport against a real directory tree under /tmp and checks both return
 * codes and the files left behind. The Queue fixture opens a session on one gateway; put writes a
 * message into an output priority folder, mt_MsgGetQVer takes one from there, and tag_of reads its
 * body back to tell which message was taken. A taken message stays locked until it is closed, and
 * the close call chosen decides whether its queue file goes or stays. Other tests damage files,
 * remove folders or kill a writer, then look at what a later take or send makes of the tree.
 */
#include "cxenv1a/mt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/qmmem.h"

namespace {

std::string make_tmp() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char t[] = "/tmp/mt_test.XXXXXX";
  EXPECT_NE(mkdtemp(t), nullptr);
  return t;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    // Names that start with a dot are left out, which also hides the .cxtm-* files a killed writer
    // can leave; a test that must see those needs its own listing.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir gives no fixed order, so the names are sorted to let tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

const uint16_t kName[] = {'M', 'A', 'I', 'L', 0};

// A gateway directory with an open session on gateway "GW1".
struct Queue : ::testing::Test {
  std::string g = make_tmp();
  MtSession* s = nullptr;
  // The session is opened as "GW1" but its folder is gw1 in lower case, so paths built here must
  // use the lower-case form.
  std::string out0() const { return g + "/qmcsout/gw1/0"; }
  void SetUp() override {
    // Only the output root is made by hand; the session open creates the priority folders below it
    // and fails without this root.
    ASSERT_EQ(mkdir((g + "/qmcsout").c_str(), 0755), 0);
    MtSessionParams p{1, 0, g.c_str(), "GW1"};
    ASSERT_EQ(mt_SessionOpen(&p, &s), QM_OK);
  }
  void TearDown() override {
    // The session is closed before the tree is deleted, so the close still finds its folders in
    // place.
    ASSERT_EQ(mt_SessionClose(s), QM_OK);
    std::string cmd = "rm -rf " + g;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Queues a message with one body packet `tag` into output priority `prio`.
  std::string put(unsigned prio, const char* name, const char* tag) {
    MtMsg m = nullptr;
    EXPECT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
    MtDestInfo d{nullptr, 3, kName, 100};
    EXPECT_EQ(mt_MsgSetDestInfo(m, &d), QM_OK);
    EXPECT_EQ(mt_MsgAddBodyPkt(m, tag, std::strlen(tag), 1), QM_OK);
    std::string path = g + "/qmcsout/gw1/" + std::to_string(prio) + "/" + name;
    // The last argument asks for the message to be closed after writing, which is why m must come
    // back null; with 0 there the message stays open.
    EXPECT_EQ(mt_MsgToFileMsgClose(&m, path.c_str(), 0, 1), QM_OK);
    EXPECT_EQ(m, nullptr);
    return path;
  }
  std::string tag_of(MtMsg m) {
    char buf[MT_BODY_PKT_MAX];
    uint16_t len = 0, kind = 0;
    // Rewinding first makes the helper repeatable on one message, whatever packets were read
    // before.
    EXPECT_EQ(mt_MsgRewindBody(m), QM_OK);
    EXPECT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_OK);
    // Built from the returned length because the packet carries no terminating zero: put passes
    // strlen bytes.
    return std::string(buf, len);
  }
};

TEST_F(Queue, SessionCreatesPriorityDirectoriesButNeedsTheOutputRoot) {
  for (unsigned p = 0; p < 8; ++p) {
    struct stat st {};
    EXPECT_EQ(stat((g + "/qmcsout/gw1/" + std::to_string(p)).c_str(), &st), 0);
    EXPECT_EQ(stat((g + "/qmcsin/" + std::to_string(p)).c_str(), &st), 0);
  }
  // This directory has no qmcsout, so the open must fail instead of creating the root itself.
  std::string bare = make_tmp();
  MtSessionParams p{1, 0, bare.c_str(), "gw1"};
  MtSession* other = nullptr;
  EXPECT_EQ(mt_SessionOpen(&p, &other), QM_NOT_FOUND);
  // A gateway name becomes a folder name, so one that would climb out of the tree is refused as a
  // bad path.
  MtSessionParams bad{1, 0, g.c_str(), "../x"};
  EXPECT_EQ(mt_SessionOpen(&bad, &other), QM_BAD_PATH);
  rmdir(bare.c_str());
}

TEST_F(Queue, TakeOrderUseCountsAndLockedFilesSkipped) {
  // Queued in an order unlike the take order, so arrival cannot explain the result. Priority 0
  // goes before priority 1, and within a priority the lower file name goes first: first, second,
  // late-prio.
  put(1, "00000001aaaa.tm", "late-prio");
  put(0, "00000002aaaa.tm", "second");
  std::string first = put(0, "00000001aaaa.tm", "first");

  // A taker elsewhere holds the first file: it is skipped, not waited for.
  int held = open(first.c_str(), O_RDWR);
  // flock belongs to the open file and not to the process, so this descriptor conflicts with the
  // transport's own open even though both are in one process.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  MtMsg m = nullptr;
  ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
  EXPECT_EQ(tag_of(m), "second");
  // The second argument 0 means keep the file, so "second" is still queued for the loop below.
  ASSERT_EQ(mt_MsgCloseDelete(&m, 0, 1), QM_OK);
  // Closing the descriptor drops the flock and makes "first" available again.
  close(held);

  // Left in place, a message comes back with a higher count each time.
  for (uint16_t want = 1; want <= 3; ++want) {
    ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
    EXPECT_EQ(tag_of(m), "first");
    uint16_t count = 0;
    ASSERT_EQ(mt_MsgUseCountGet(m, &count), QM_OK);
    EXPECT_EQ(count, want);
    // While one take holds it, another take in the same process passes it by.
    MtMsg next = nullptr;
    // With "first" held by m, the next candidate in take order is "second"; a take that ignored
    // its own process's locks would return "first" twice.
    ASSERT_EQ(mt_MsgGetQVer(s, &next, 255, 0, 0, 0, 0), QM_OK);
    EXPECT_EQ(tag_of(next), "second");
    ASSERT_EQ(mt_MsgCloseDelete(&next, 0, 1), QM_OK);
    ASSERT_EQ(mt_MsgCloseDelete(&m, 0, 1), QM_OK);
    EXPECT_EQ(m, nullptr);
  }
  // The count is kept in the file itself, at byte 18: three takes of this file leave 3 there. The
  // earlier take that skipped it while it was locked did not add to it.
  EXPECT_EQ(slurp(first)[18], 3);
}

TEST_F(Queue, CloseModesOnTheQueueTree) {
  // One row for each way to end a take. The rows share one file name and one target path, so every
  // row has to finish with the queue empty and the target gone.
  struct Row {
    const char* what;
    int mode;  // 0 done, 1 leave, 2 delete, 3 write to a new file, 4 write onto an existing one
    QmRc rc;
    bool queue_file_stays;
  } rows[] = {
      {"close done", 0, QM_OK, false},
      {"leave in place", 1, QM_OK, true},
      {"close delete", 2, QM_OK, false},
      {"write to file", 3, QM_OK, false},
      {"write onto an existing file", 4, QM_EXISTS, true},
  };
  std::string hold = g + "/hold";
  ASSERT_EQ(mkdir(hold.c_str(), 0755), 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string qf = put(0, "00000001aaaa.tm", r.what);
    MtMsg m = nullptr;
    ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
    ASSERT_EQ(mt_MsgSetLifeCount(m, 9), QM_OK);  // an in-memory change the copy must keep
    std::string target = hold + "/h.tm";
    // The target already exists in this row, so the write must be refused without touching it.
    if (r.mode == 4) {
      std::ofstream(target) << "someone else's file";
    }
    QmRc rc = QM_OK;
    switch (r.mode) {
      case 0:
        // This call takes the handle by value and cannot null it, so m must not be used again
        // until a new take has filled it.
        rc = mt_MsgClose(m);
        break;
      case 1:
        rc = mt_MsgCloseDelete(&m, 0, 1);
        break;
      case 2:
        rc = mt_MsgCloseDelete(&m, 1, 1);
        break;
      default:
        rc = mt_MsgToFileMsgClose(&m, target.c_str(), 0, 1);
        break;
    }
    EXPECT_EQ(rc, r.rc);
    // Compares presence with the expected flag in both directions, so a file that wrongly stays
    // fails as surely as one that wrongly goes.
    EXPECT_EQ(access(qf.c_str(), F_OK) == 0, r.queue_file_stays);
    if (r.mode == 3) {
      auto bytes = slurp(target);
      ASSERT_GE(bytes.size(), MT_HEADER_SIZE);
      // The source had been taken once, yet the copy starts at zero: a count of takes belongs to
      // the queue file and does not travel with the message.
      EXPECT_EQ(bytes[MT_TAKE_COUNT_OFFSET], 0);
      MtMsg h = nullptr;
      ASSERT_EQ(mt_FileOpen(target.c_str(), &h, 0, 0, 0, 0), QM_OK);
      uint16_t life = 0;
      EXPECT_EQ(mt_MsgGetLifeCount(h, &life), QM_OK);
      // The life count was set only in memory after the take, so finding 9 here shows the copy is
      // written from the open message and not from the bytes of the queue file.
      EXPECT_EQ(life, 9);
      EXPECT_EQ(tag_of(h), r.what);
      ASSERT_EQ(mt_MsgClose(h), QM_OK);
      EXPECT_EQ(access(target.c_str(), F_OK), 0) << "a file message's close keeps the file";
    }
    if (r.mode == 4) {
      std::ifstream f(target);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(text, "someone else's file");
      // Nothing lost: the message is still queued and taken again.
      ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
      EXPECT_EQ(tag_of(m), r.what);
      // A plain close removes a queue file, which leaves the queue empty for the next row.
      ASSERT_EQ(mt_MsgClose(m), QM_OK);
    }
    if (r.mode == 1) {
      // The row left its file in place on purpose; taking and closing it again clears it away.
      ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
      ASSERT_EQ(mt_MsgClose(m), QM_OK);
    }
    unlink(target.c_str());
    EXPECT_TRUE(names_in(out0()).empty());
  }
  MtMsg m = nullptr;
  EXPECT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_MT_QUEUE_EMPTY);
}

TEST_F(Queue, CopyToFileKeepsTheMessageOpenAndHeld) {
  std::string qf = put(0, "00000001aaaa.tm", "x");
  MtMsg m = nullptr;
  ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
  std::string copy = g + "/copy.tm";
  // The last argument 0 writes the copy but keeps m open, and with it the lock on the queue file.
  ASSERT_EQ(mt_MsgToFileMsgClose(&m, copy.c_str(), 0, 0), QM_OK);
  ASSERT_NE(m, nullptr);
  MtMsg again = nullptr;
  // Opening the queue file by path meets the lock still held through m, so the answer is "in use"
  // and not a second handle.
  EXPECT_EQ(mt_FileOpen(qf.c_str(), &again, 0, 0, 0, 0), QM_IN_USE);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  EXPECT_NE(access(copy.c_str(), F_OK), -1);
}

TEST_F(Queue, HoldFilesOpenLockedAndRefuseWhatIsNotAMessage) {
  std::string hold = g + "/held.tm";
  MtMsg m = nullptr;
  ASSERT_EQ(mt_FileCreate(hold.c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
  ASSERT_EQ(mt_MsgAddBodyPkt(m, "b", 1, 1), QM_OK);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  EXPECT_EQ(slurp(hold)[8] & 1, 1);

  MtMsg a = nullptr, b = nullptr;
  ASSERT_EQ(mt_FileOpen(hold.c_str(), &a, 0, 0, 0, 0), QM_OK);
  // A second open in the same process is refused too, so the lock guards against the caller's own
  // mistakes and not just against other processes.
  EXPECT_EQ(mt_FileOpen(hold.c_str(), &b, 0, 0, 0, 0), QM_IN_USE);
  // For a file message the delete argument 1 is what removes the file; the plain close above left
  // it in place.
  ASSERT_EQ(mt_MsgCloseDelete(&a, 1, 1), QM_OK);
  EXPECT_NE(access(hold.c_str(), F_OK), 0);
  EXPECT_EQ(mt_FileOpen(hold.c_str(), &b, 0, 0, 0, 0), QM_NOT_FOUND);

  // Every damage reads as "not a transport message", never as "in use".
  auto good = [&] {
    MtMsg c = nullptr;
    EXPECT_EQ(mt_FileCreate(hold.c_str(), &c, 0, 0, 0, 0, 0), QM_OK);
    EXPECT_EQ(mt_MsgAddBodyPkt(c, "body", 4, 6), QM_OK);
    EXPECT_EQ(mt_MsgClose(c), QM_OK);
    auto bytes = slurp(hold);
    unlink(hold.c_str());
    return bytes;
  };
  struct Damage {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one makes
    // a single change to the good bytes, so a refusal can be traced to one check.
    void (*apply)(std::vector<unsigned char>&);
  } damages[] = {
      {"magic", [](std::vector<unsigned char>& b) { b[0] = 'X'; }},
      {"version", [](std::vector<unsigned char>& b) { b[4] = 2; }},
      {"truncated", [](std::vector<unsigned char>& b) { b.resize(b.size() - 1); }},
      {"length word", [](std::vector<unsigned char>& b) { b[12] ^= 1; }},
      {"section tag", [](std::vector<unsigned char>& b) { b[MT_HEADER_SIZE] = 99; }},
      {"section length", [](std::vector<unsigned char>& b) { b[MT_HEADER_SIZE + 4] = 0xFF; }},
      {"empty", [](std::vector<unsigned char>& b) { b.clear(); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    auto bytes = good();
    d.apply(bytes);
    std::ofstream(hold, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The refused open gives no handle to close, so the file can simply be unlinked before the
    // next damage.
    EXPECT_EQ(mt_FileOpen(hold.c_str(), &b, 0, 0, 0, 0), QM_MT_NOT_MSG_FILE);
    unlink(hold.c_str());
  }
}

TEST_F(Queue, DamagedQueueFileIsSetAsideNotTaken) {
  // Its name sorts before the good file, so the take has to meet it first and go on past it.
  std::ofstream(out0() + "/00000001aaaa.tm") << "not a message";
  put(0, "00000002aaaa.tm", "good");
  MtMsg m = nullptr;
  ASSERT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_OK);
  EXPECT_EQ(tag_of(m), "good");
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  // The damaged file is moved to the bad folder under its own name, where later takes no longer
  // see it.
  EXPECT_EQ(names_in(g + "/qmcsout/gw1/bad"), std::vector<std::string>{"00000001aaaa.tm"});

  // A second damaged file of the same name never replaces the one kept.
  std::ofstream(out0() + "/00000001aaaa.tm") << "damaged again";
  // Only a damaged file is queued now, so after setting it aside the take reports an empty queue
  // and not an error about the file.
  EXPECT_EQ(mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0), QM_MT_QUEUE_EMPTY);
  // The name is already used in the bad folder, so the second file gets a numbered suffix; the
  // content check below confirms which one kept the plain name.
  EXPECT_EQ(names_in(g + "/qmcsout/gw1/bad"), (std::vector<std::string>{"00000001aaaa.tm", "00000001aaaa.tm.1"}));
  std::ifstream kept(g + "/qmcsout/gw1/bad/00000001aaaa.tm");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a message");
}

TEST_F(Queue, CreateSendAndUnsentClose) {
  MtMsg m = nullptr;
  ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
  ASSERT_EQ(mt_MsgAddBodyPkt(m, "dropped", 7, 1), QM_OK);
  // A created message reaches the input queue only through a send; closing it drops it, so all
  // eight priority folders must stay empty.
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  for (unsigned p = 0; p < 8; ++p) {
    EXPECT_TRUE(names_in(g + "/qmcsin/" + std::to_string(p)).empty());
  }

  ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
  ASSERT_EQ(mt_MsgSendId(&m, 0), QM_OK);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(names_in(g + "/qmcsin/4").size(), 1u) << "no attributes: priority 4";

  ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
  // The second value is the priority: 2 here puts the sent file in qmcsin/2, where the message
  // without attributes went to folder 4.
  MtAttributes a{3, 2, 0, 0, {}};
  ASSERT_EQ(mt_MsgSetAttributes(m, &a), QM_OK);
  ASSERT_EQ(mt_MsgSendId(&m, 0), QM_OK);
  auto sent = names_in(g + "/qmcsin/2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 15u);  // 8 + 4 hex digits + ".tm"

  // A failed send still consumes the message.
  ASSERT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
  // Without write permission on the folder no file can be created in it, which forces the send to
  // fail.
  ASSERT_EQ(chmod((g + "/qmcsin/4").c_str(), 0555), 0);
  QmRc rc = mt_MsgSendId(&m, 0);
  chmod((g + "/qmcsin/4").c_str(), 0755);
  // Root ignores the permission bits, so the send may succeed there and the return code proves
  // nothing. The handle must be null in both cases.
  if (geteuid() != 0) {
    EXPECT_EQ(rc, QM_ACCESS);
  }
  EXPECT_EQ(m, nullptr);
}

// The session keeps the input-queue folder it sends to open: a folder removed
// and made again under its name takes the next message (nothing left in the
// removed one), and one removed for good fails the send.
TEST_F(Queue, SendFollowsAPriorityFolderMadeAnew) {
  const std::string q4 = g + "/qmcsin/4";
  auto send = [&] {
    MtMsg m = nullptr;
    EXPECT_EQ(mt_MsgCreate(s, &m, 0, 0, 0, 0), QM_OK);
    return mt_MsgSendId(&m, 0);
  };
  // Unlike names_in this keeps other dot files, so a temporary file left beside the message would
  // make the count 2 and fail the test.
  auto all_names = [](const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
      closedir(d);
    }
    return out;
  };
  ASSERT_EQ(send(), QM_OK);
  ASSERT_EQ(all_names(q4).size(), 1u);
  // The first round catches a session that keeps writing to the removed folder; the second shows
  // that the folder it then switched to is followed in the same way.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(std::system(("rm -rf " + q4).c_str()), 0);
    ASSERT_EQ(mkdir(q4.c_str(), 0750), 0);
    ASSERT_EQ(send(), QM_OK);
    EXPECT_EQ(all_names(q4).size(), 1u) << "round " << round << ": the message is in the folder made anew";
  }
  ASSERT_EQ(std::system(("rm -rf " + q4).c_str()), 0);
  // The folder is not made again this time. The send has to report that, and the check below makes
  // sure it did not create the folder itself.
  EXPECT_EQ(send(), QM_NOT_FOUND);
  EXPECT_EQ(access(q4.c_str(), F_OK), -1);
}

TEST_F(Queue, EveryFieldSurvivesTheFile) {
  // Taken before the message exists and compared at the end, so a block that the test or the
  // transport fails to free shows up as a difference.
  long live = cxenv_mem_live_blocks();
  MtMsg m = nullptr;
  // With the fifth argument 1 the path is a directory and the transport picks a file name inside
  // it, so the name has to be asked for afterwards; with 0 the path is the file itself.
  ASSERT_EQ(mt_FileCreate(g.c_str(), &m, 0, 0, 1, 0, 0), QM_OK);
  std::string path = mt_MsgFilePath(m);
  EXPECT_EQ(path.rfind(g + "/", 0), 0u);
  MtDestInfo d{nullptr, 3, kName, 200};
  ASSERT_EQ(mt_MsgSetDestInfo(m, &d), QM_OK);
  const uint16_t po[] = {'P', 'O', 0}, dom[] = {'D', 0}, id[] = {'I', 'D', 0};
  // A list of strings, each ended by a zero, with an empty string closing the list. The later
  // memcmp covers all six units, so a copy that stopped at the first zero would fail.
  const uint16_t route[] = {'a', 0, 'b', 'c', 0, 0};
  MtOriginInfo o{};
  o.flags = MT_ORIGIN_ROUTE | MT_ORIGIN_PO | MT_ORIGIN_DOMAIN | MT_ORIGIN_MSGID | MT_ORIGIN_W72;
  o.route = route;
  o.po = po;
  o.domain = dom;
  o.msg_id = id;
  o.word72 = 0x1234;
  ASSERT_EQ(mt_MsgSetOriginInfo(m, &o), QM_OK);
  MtAttributes a{7, 5, 0, 0, {}};
  ASSERT_EQ(mt_MsgSetAttributes(m, &a), QM_OK);
  // The third byte is zero on purpose: the length 4 must decide how much is kept, not a string
  // end.
  ASSERT_EQ(mt_MsgSetExtFields(m, "\x01\x02\x00\x03", 4), QM_OK);
  ASSERT_EQ(mt_MsgSetStatusXTD(m, 2, 0, 0, 0), QM_OK);
  // Recipient field order differs by caller and must be kept as given.
  QmfField* r = nullptr;
  ASSERT_EQ(QmfAddFieldCopy(&r, 3002, 4, 7, 0, "x\0\0\0"), QM_OK);
  ASSERT_EQ(QmfAddFieldCopy(&r, 3003, 6, 7, 0, po), QM_OK);
  ASSERT_EQ(QmfAddFieldCopy(&r, 3004, 4, 7, 0, dom), QM_OK);
  ASSERT_EQ(QmfAddFieldNum(&r, 3001, 7, 0, 1, 2), QM_OK);
  ASSERT_EQ(mt_MsgAddRecipientQMF(m, r), QM_OK);
  // The same record is added twice and must come back as two recipients, so duplicates are not
  // merged. It is freed before the message is closed, so the message cannot lean on the caller's
  // copy.
  ASSERT_EQ(mt_MsgAddRecipientQMF(m, r), QM_OK);
  mt_FreeRecipientQMF(r);
  std::vector<unsigned char> big(MT_BODY_PKT_MAX, 0xAB);
  ASSERT_EQ(mt_MsgAddBodyPkt(m, big.data(), big.size(), 3), QM_OK);
  // One byte over the limit is refused. The refused packet must leave no trace, which is why the
  // read-back finds one packet and then the end.
  EXPECT_EQ(mt_MsgAddBodyPkt(m, big.data(), big.size() + 1, 3), QM_BAD_PATH);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);

  ASSERT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
  MtDestInfo dd{};
  ASSERT_EQ(mt_MsgGetDestInfo(m, &dd), QM_OK);
  EXPECT_EQ(dd.type, 200);
  EXPECT_EQ(dd.name_kind, 3u);
  EXPECT_EQ(std::memcmp(dd.name, kName, sizeof kName), 0);
  // The strings in dd live in this one block, which the caller owns and frees once it has finished
  // comparing.
  _QmmmFree(dd.block);
  MtOriginInfo oo{};
  ASSERT_EQ(mt_MsgGetOriginInfo(m, &oo), QM_OK);
  EXPECT_EQ(oo.flags, o.flags);
  // No text was given and its flag was not set, so the field reads back as null and not as an
  // empty string.
  EXPECT_EQ(oo.text, nullptr);
  EXPECT_EQ(std::memcmp(oo.route, route, sizeof route), 0);
  EXPECT_EQ(std::memcmp(oo.po, po, sizeof po), 0);
  EXPECT_EQ(std::memcmp(oo.msg_id, id, sizeof id), 0);
  EXPECT_EQ(oo.word72, 0x1234);
  _QmmmFree(oo.block);
  MtAttributes aa{};
  ASSERT_EQ(mt_MsgGetAttributes(m, &aa), QM_OK);
  EXPECT_EQ(aa.a, 7u);
  EXPECT_EQ(aa.b, 5);
  void* ext = nullptr;
  ASSERT_EQ(mt_MsgGetExtFields(m, &ext), QM_OK);
  EXPECT_EQ(_QmmmSize(ext), 4u);
  EXPECT_EQ(std::memcmp(ext, "\x01\x02\x00\x03", 4), 0);
  _QmmmFree(ext);
  uint16_t w = 0;
  ASSERT_EQ(mt_MsgGetStatusXTD(m, &w, 0, 0, 0), QM_OK);
  EXPECT_EQ(w, 2);
  // The life count was never set on this message, and that is reported by the return code instead
  // of a made-up value.
  EXPECT_EQ(mt_MsgGetLifeCount(m, &w), QM_MT_NO_MORE);
  for (int i = 0; i < 2; ++i) {
    QmfField* got = nullptr;
    ASSERT_EQ(mt_MsgGetRecipientQMF(m, &got), QM_OK);
    const uint16_t order[] = {3002, 3003, 3004, 3001};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k].id, order[k]);
    EXPECT_EQ(got[3].value.u, 1u);
    // Three 16-bit units, 'P', 'O' and the closing zero, make 6 bytes.
    EXPECT_EQ(got[1].length, 6);
    EXPECT_EQ(std::memcmp(got[1].value.p, po, 6), 0);
    mt_FreeRecipientQMF(got);
  }
  QmfField* none = nullptr;
  EXPECT_EQ(mt_MsgGetRecipientQMF(m, &none), QM_MT_NO_MORE);
  unsigned char buf[MT_BODY_PKT_MAX];
  uint16_t len = 0, kind = 0;
  ASSERT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_OK);
  EXPECT_EQ(len, MT_BODY_PKT_MAX);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_MT_NO_MORE);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  auto bytes = slurp(path);
  EXPECT_EQ(bytes[8] & 2, 2) << "status flag";
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

// A writer killed at any moment leaves nothing that a take accepts: only
// complete messages or nothing at all.
TEST_F(Queue, KilledWriterLeavesNothingATakeAccepts) {
  // The delays spread the kill over different moments of the child's work, from before it has
  // started to possibly after it has finished.
  for (int delay_us : {0, 5000, 20000, 50000, 100000}) {
    SCOPED_TRACE(delay_us);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it never runs the fixture's TearDown, which would
    // delete the tree the parent is still using.
    if (pid == 0) {
      MtMsg m = nullptr;
      if (mt_MsgCreate(s, &m, 0, 0, 0, 0)) _exit(1);
      std::vector<unsigned char> pkt(MT_BODY_PKT_MAX, 0x5A);
      for (int i = 0; i < 40000; ++i)
        if (mt_MsgAddBodyPkt(m, pkt.data(), pkt.size(), 3)) _exit(1);
      std::string path = out0() + "/00000001aaaa.tm";
      _exit(mt_MsgToFileMsgClose(&m, path.c_str(), 0, 1) ? 1 : 0);
    }
    usleep(static_cast<useconds_t>(delay_us));
    kill(pid, SIGKILL);
    int st = 0;
    // Waiting for the child makes sure it is gone, and its locks with it, before the parent looks
    // at the queue.
    waitpid(pid, &st, 0);
    MtMsg m = nullptr;
    QmRc rc = mt_MsgGetQVer(s, &m, 255, 0, 0, 0, 0);
    if (rc == QM_OK) {
      unsigned n = 0;
      unsigned char buf[MT_BODY_PKT_MAX];
      uint16_t len = 0, kind = 0;
      while (mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind) == QM_OK) ++n;
      // A message that can be taken must hold all 40000 packets; any smaller number would mean a
      // partly written file was accepted.
      EXPECT_EQ(n, 40000u);
      ASSERT_EQ(mt_MsgClose(m), QM_OK);
    } else {
      EXPECT_EQ(rc, QM_MT_QUEUE_EMPTY);
    }
    // A half-written file must not have been visible under its queue name at all, or the take
    // would have set it aside here.
    EXPECT_TRUE(names_in(g + "/qmcsout/gw1/bad").empty());
    // Clears the temporary files a killed child may have left, so they do not add up over the
    // rounds. The shell expands the pattern, and -f accepts that there may be none.
    std::string cmd = "rm -f " + out0() + "/.cxtm-*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
}

}  // namespace
