// The composition of one message in process, over fixture message records:
// the header block, the MIME structure and nested messages, each output read
// back by python3's email parser with defects raised (compose_check.py);
// boundaries made by eight threads in one clock second.
#include "inetconv/compose.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "demo_host.h"
#include "engine/result.h"
#include "hostmsg/attread.h"
#include "inetconv/agent.h"
#include "inetconv/attpart.h"
#include "inetconv/attvalues.h"
#include "inetconv/bodytext.h"
#include "inetconv/outbound.h"
#include "inetconv/startup.h"
#include "inetconv/textstream.h"
#include "program_fixture.h"
#include "started_program.h"

namespace {

// The callback compose gives its OutputStream. It answers with an error code, because the tests
// take their text from the memory block that OutputStreamFinish hands back.
QmRc never_opened(void*, void*) { return 0x8101; }

// A record of class mail with a subject, flags and display name as given and
// the body as its text item (none when empty).
QmfField* mail_record(const std::string& subject, const std::string& body, uint32_t flags = 0,
                      const std::string& display = "") {
  // The list starts as null and each add call gets its address, so the first add gives the record
  // its head.
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&rec, 76, 1, 0, 1, 4), 0);
  // The size includes the terminator. An empty subject adds no field at all, which is a different
  // input from an empty string.
  if (!subject.empty()) EXPECT_EQ(QmfAddFieldCopy(&rec, 116, subject.size() + 1, 1, 0, subject.c_str()), 0);
  if (flags) EXPECT_EQ(QmfAddFieldNum(&rec, 103, 1, 0, flags, 4), 0);
  if (!display.empty()) EXPECT_EQ(QmfAddFieldCopy(&rec, 61, display.size() + 1, 1, 0, display.c_str()), 0);
  EXPECT_EQ(QmfAddFieldNum(&rec, 45, 1, 0, 1798433652, 4), 0);
  if (!body.empty()) {
    // Sizes are taken after the conversion from UTF-8, since a letter such as "ü" takes two bytes
    // there and the host text can differ in length.
    const std::string host = CxHost8FromUtf8(body);
    CxeAttachment* a = CxeAttachmentNew();
    a->kind = 4;
    // A text item counts its terminator in data_size, unlike the file attachments built further
    // down, which store the bare data length.
    a->data_size = static_cast<uint32_t>(host.size() + 1);
    a->data_mem = _QmmmAlloc(host.size() + 1);
    std::memcpy(a->data_mem, host.c_str(), host.size() + 1);
    EXPECT_EQ(QmfAddFieldObject(&rec, 42001, 1, 0, &a->head), 0);
  }
  return rec;
}

// Adds a nested message to the record.
void nest(QmfField** rec, QmfField* nested) {
  // The nested record hangs on the attachment from here on: the tests free only the outermost
  // record. Finish the nested record before passing it, because it is taken by value and later
  // changes to the caller's head pointer would not reach it.
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = 0x20;
  a->nested = nested;
  EXPECT_EQ(QmfAddFieldObject(rec, 42003, 1, 0, &a->head), 0);
}

// One program is started for the whole suite, and its context, agent record and folder are shared
// by the tests. A test that changes the agent record, such as its preamble or rebuildReceived, has
// to put the old value back, or later tests compose different text.
class Compose : public ::testing::Test {
 protected:
  // root_ is stored before the program starts, so a failed start still leaves the teardown the
  // folder to remove.
  static void SetUpTestSuite() {
    DemoHost host;
    ASSERT_TRUE(make_demo_host("/tmp/compose-XXXXXX", &host));
    root_ = host.root;
    program_ = new StartedProgram;
    ASSERT_EQ(program_->start(host.gateway, {"/mime"}), 0);
  }
  static void TearDownTestSuite() {
    // The program goes first, then the folder it was started from.
    delete program_;
    (void)std::system(("rm -rf " + root_).c_str());  // this test's own folder
  }
  CxeCtx* ctx() { return program_->ctx; }

  // The composition of rec with the given To entries into text.
  std::string compose(QmfField* rec, const std::vector<std::string>& to, int mime = 1, uint32_t notice = 0,
                      CxeCtx* on = nullptr, QmRc want = 0, bool body_only = false) {
    // A caller on another thread passes a context of its own, with its own thread block, because
    // everything set below is state of one message on one thread.
    CxeCtx* c = on ? on : ctx();
    AgentThreadBlock* tb = agent_thread(c);
    OutputStream s;
    EXPECT_EQ(OutputStreamInit(&s, nullptr, never_opened, nullptr, nullptr), 0);
    QmdlList* list = nullptr;
    EXPECT_EQ(QmdlListCreate(&list, RECIPIENT_LIST_HEADER, 1, CompareRecipients), 0);
    for (const std::string& a : to) {
      // The braces zero the fields not set here. Each entry has the same address and route, and
      // entries of type 1 appear in the To header.
      RecipientEntry e{};
      std::snprintf(e.address, sizeof e.address, "%s", a.c_str());
      std::snprintf(e.route, sizeof e.route, "%s", a.c_str());
      e.deliver = 1;
      e.type = 1;
      EXPECT_EQ(recipient_list_insert(list, &e), 0);
    }
    // The boundary, id, sender and stream are locals that the thread block points to while the
    // message is composed, so the pointers must be cleared before this function returns.
    char boundary[AGENT_BOUNDARY_ROOM] = "";
    char id[] = "s1234567.001";
    char sender[] = "jsmith@demo.example";
    tb->stream = &s;
    tb->boundary = boundary;
    tb->mimeFlag = static_cast<uint16_t>(mime);
    // With dot-stuffing on, a line that begins with a dot gets a second one: a lone "." goes out
    // as "..". The test of a whole received message counts on it.
    tb->dotStuff = 1;
    tb->messageId = id;
    tb->sender = sender;
    tb->recipients = list;
    tb->largeList = 0;
    tb->cursor = nullptr;
    // Open parts and depth start from zero for each message, so nothing left by the previous
    // composition, even a failed one, carries over.
    tb->openParts = 0;
    tb->depth = 0;
    tb->noticeMode = notice;
    // The expected result is checked here, so a test of a failing message passes the error code as
    // want and can ignore the text. With body_only the body part is written alone, without the
    // message headers.
    EXPECT_EQ(body_only ? AddMessage(c, rec) : AddMessageAndAttachments(c, rec), want);
    tb->noticeMode = 0;
    char* block = nullptr;
    uint32_t length = 0;
    // The finished block is freed here after its bytes are copied by length; a null block becomes
    // an empty string.
    OutputStreamFinish(&s, &block, &length);
    std::string out(block ? block : "", length);
    if (block) _QmmmFree(block);
    QmdlDestroy(&list);
    // The thread block outlives this call. Without these resets it would keep pointers to locals
    // and to the destroyed recipient list.
    tb->stream = nullptr;
    tb->boundary = nullptr;
    tb->messageId = tb->sender = nullptr;
    tb->recipients = nullptr;
    return out;
  }

  // python3's reading of the text: "defects N", the preamble, one line per
  // part (content type, its Subject or body).
  static std::string python_reading(const std::string& text) {
    // Each call overwrites the same two files, so only one thread at a time may use this helper;
    // the test with two workers checks its text directly instead.
    const std::string path = root_ + "/message.eml";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // python3 opens it. Binary mode keeps the CR LF pairs as composed.
    std::ofstream(path, std::ios::binary) << text;
    const std::string cmd =
        "/usr/bin/python3 " TOLVANE_SOURCE_DIR "/tests/inetconv/compose_check.py " + path + " > " + path + ".out";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
    std::ifstream in(path + ".out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string root_;
  static StartedProgram* program_;
};

std::string Compose::root_;
StartedProgram* Compose::program_ = nullptr;

// Each row checks the raw text for wording, folding and absent headers, and python3's reading for
// the structure. In the folding row the line with two addresses ends at column 63, comma included;
// a third address of 28 characters would pass column 70, so it moves to a line that starts with a
// tab.
TEST_F(Compose, HeaderBlocksAndStructuresReadBackByPython) {
  const struct {
    const char* label;
    // The records are built with the table and freed one by one in the loop, so each row can be
    // composed only within its own round.
    QmfField* rec;
    std::vector<std::string> to;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::string reading;
  } rows[] = {
      {"plain text",
       mail_record("Report", "line one\nline two"),
       {"bob@one.example"},
       {"Mime-Version: 1.0\r\n", "Content-Disposition: inline\r\n", "Subject: Report\r\n"},
       {"multipart"},
       "preamble None\ntext/plain Report|line one\r\nline two\r\n\n"},
      {"empty body, no attachment: no MIME version, the header block ended",
       mail_record("Nothing", ""),
       {"bob@one.example"},
       {"Subject: Nothing\r\n\r\n"},
       {"Mime-Version", "Content-"},
       "preamble None\ntext/plain Nothing|\n"},
      {"a concealed subject",
       mail_record("Secret plans", "x", 0x2),
       {"bob@one.example"},
       {"Subject: (subject concealed)\r\n"},
       {"Secret"},
       "preamble None\ntext/plain (subject concealed)|x\r\n\n"},
      {"a display name with a line break and an angle bracket",
       mail_record("S", "x", 0, "Jo\r\nBcc: evil@x <jo@evil>"),
       {"bob@one.example"},
       {"From: \"Jo  Bcc: evil@x\" <jsmith@demo.example>\r\n"},
       {"\r\nBcc:", "jo@evil"},
       "preamble None\ntext/plain S|x\r\n\n"},
      {"a To list past column 70 is folded",
       mail_record("S", "x"),
       {"aaaaaaaaaaaaaaaa@one.example", "bbbbbbbbbbbbbbbb@one.example", "cccccccccccccccc@one.example"},
       {"To: aaaaaaaaaaaaaaaa@one.example, bbbbbbbbbbbbbbbb@one.example,\r\n\tcccccccccccccccc@one.example\r\n"},
       {},
       "preamble None\ntext/plain S|x\r\n\n"},
  };
  for (const auto& r : rows) {
    // The record stays the test's own: compose reads it, and it must live until the checks are
    // done.
    const std::string out = compose(r.rec, r.to);
    for (const std::string& p : r.present) EXPECT_NE(out.find(p), std::string::npos) << r.label << "\n" << out;
    for (const std::string& a : r.absent) EXPECT_EQ(out.find(a), std::string::npos) << r.label << "\n" << out;
    EXPECT_NE(out.find("Message-Id: <s1234567.001@"), std::string::npos) << r.label;
    EXPECT_EQ(python_reading(out), r.reading) << r.label << "\n" << out;
    QmfFreeField(r.rec);
  }
}

// The body text the composition keeps in memory goes out as a fresh read of
// it does: the body part of the whole message is the part AddMessage writes
// on its own (which reads the text again), in one piece and in two.
TEST_F(Compose, AKeptBodyGoesOutAsAFreshReadOfIt) {
  for (const size_t size : {size_t{100}, size_t{BODY_TEXT_PIECE - 1}, size_t{6000}}) {
    std::string body;
    for (int i = 0; body.size() < size; ++i)
      body += "Line " + std::to_string(i) + (i % 7 == 0 ? " Grüße " : " plain ") + std::string(i % 97, 'x') + "\n";
    QmfField* rec = mail_record("S", body);
    // The record has no attachment, so the body part is the last thing in the whole message and
    // can be compared as its ending.
    const std::string whole = compose(rec, {"bob@one.example"});
    const std::string part = compose(rec, {"bob@one.example"}, 1, 0, nullptr, 0, true);
    // ends_with holds for an empty string, so the part must first prove to be longer than the
    // requested body size.
    ASSERT_GT(part.size(), size) << size;
    EXPECT_TRUE(whole.ends_with(part)) << size;
    QmfFreeField(rec);
  }
}

// A rule-generated message names the postmaster as its sender and the user
// as the one to answer; without MIME no Content-* header at all.
TEST_F(Compose, RuleGeneratedAndPlainMessages) {
  // Notice mode 2 makes the message rule-generated. The record has no display name, hence the bare
  // angle brackets after From.
  QmfField* rec = mail_record("Away", "I am away.");
  const std::string out = compose(rec, {"bob@one.example"}, 1, 2);
  for (const char* want : {"From: <jsmith@demo.example>\r\nSender: Postmaster@demo.example\r\n",
                           "Reply-To: jsmith@demo.example\r\n", "Errors-To: Postmaster@demo.example\r\n"})
    EXPECT_NE(out.find(want), std::string::npos) << out;
  // The same record is composed again, now with MIME off and the notice mode back at 0, which also
  // shows that a composition does not use the record up.
  const std::string plain = compose(rec, {"bob@one.example"}, 0);
  EXPECT_EQ(plain.find("Content-"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Mime-Version"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Subject: Away\r\n\r\nI am away.\r\n"), std::string::npos) << plain;
  // python3 reports text/plain here because that is its default for a message without a
  // Content-Type header.
  EXPECT_EQ(python_reading(plain), "preamble None\ntext/plain Away|I am away.\r\n\n");
  QmfFreeField(rec);
}

TEST_F(Compose, NestedMessagesKeepTheirOwnBoundaries) {
  AgentRecord* a = agent_record(ctx());
  char preamble[] = "This is a MIME message.\r\n";
  // The agent record is shared by the suite, and the new preamble is a local array. The old
  // pointer is put back at the end; otherwise it would dangle, and tests that expect "preamble
  // None" would fail.
  char* saved = a->preamble;
  a->preamble = preamble;

  // A body and a nested message that has a nested message of its own.
  QmfField* inner = mail_record("Inner", "inner text");
  QmfField* middle = mail_record("Middle", "middle text");
  nest(&middle, inner);
  QmfField* outer = mail_record("Outer", "outer text");
  nest(&outer, middle);
  // Middle has a body and a nested message, so it becomes a multipart inside the outer multipart
  // and needs a boundary that does not end the outer one. Inner has only text and stays a single
  // part. Parts without a subject are listed under that of the message around them.
  EXPECT_EQ(python_reading(compose(outer, {"bob@one.example"})),
            "preamble This is a MIME message.\n"
            "multipart/mixed Outer|\n"
            "text/plain Outer|outer text\n"
            "message/rfc822 Outer|\n"
            "multipart/mixed Middle|\n"
            "text/plain Middle|middle text\n"
            "message/rfc822 Middle|\n"
            "text/plain Inner|inner text\r\n\n");
  // Freeing the outer record is the only release here; middle and inner hang on it.
  QmfFreeField(outer);

  // Only two nested messages: a digest.
  QmfField* digest = mail_record("Two forwarded", "");
  nest(&digest, mail_record("One", "first"));
  nest(&digest, mail_record("Two", "second"));
  EXPECT_EQ(python_reading(compose(digest, {"bob@one.example"})),
            "preamble This is a MIME message.\n"
            "multipart/digest Two forwarded|\n"
            "message/rfc822 Two forwarded|\n"
            "text/plain One|first\n"
            "message/rfc822 Two forwarded|\n"
            "text/plain Two|second\r\n\n");
  QmfFreeField(digest);
  a->preamble = saved;
}

// A file (kind 1) or sound (kind 8) attachment held in memory, with its
// group flags and, when given, a MIME type as its typed value (which marks
// its values as already looked up).
CxeAttachment* file_attachment(QmfField** rec, const std::string& name, const std::string& data,
                               uint32_t groups = 0, const char* type = nullptr, uint16_t kind = 1) {
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = kind;
  a->data_size = static_cast<uint32_t>(data.size());
  // Empty data still asks for one byte, so the allocation size is never zero.
  a->data_mem = _QmmmAlloc(data.size() ? data.size() : 1);
  std::memcpy(a->data_mem, data.data(), data.size());
  // An empty name leaves display_name unset. The sound tests depend on this, as a generated name
  // such as SOUND001.WAV is used when there is no name.
  if (!name.empty()) {
    a->display_name = _QmmmAlloc(name.size() + 1);
    std::memcpy(a->display_name, name.c_str(), name.size() + 1);
  }
  if (type) EXPECT_EQ(AddAttachmentValue(a, ATT_VALUE_MIME_TYPE, type, std::strlen(type) + 1), 0);
  att_set_word(a, ATT_WORD_FLAGS, groups);
  EXPECT_EQ(QmfAddFieldObject(rec, 42002, 1, 0, &a->head), 0);
  // The record now holds the attachment; the returned pointer serves to add values or inspect it
  // and must not be used once the record is freed.
  return a;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count as well: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Attachments marked alternative or parallel form one nested group; an
// attachment without the mark closes the group before its own part.
TEST_F(Compose, AttachmentGroupsNestInsideTheMessage) {
  // Both rows have the same attachments, three marked and one unmarked, and differ only in the
  // mark, so the expected readings differ only in the type of the inner multipart.
  const struct {
    const char* label;
    uint32_t groups;
    const char* reading;
  } rows[] = {
      {"alternative", ATT_GROUP_ALTERNATIVE,
       "preamble None\n"
       "multipart/mixed Files|\n"
       "text/plain Files|body\r\n\n"
       "multipart/alternative Files|\n"
       "text/plain Files|one\n"
       "text/plain Files|two\n"
       "text/plain Files|three\n"
       "text/plain Files|after\n"},
      {"parallel", ATT_GROUP_PARALLEL,
       "preamble None\n"
       "multipart/mixed Files|\n"
       "text/plain Files|body\r\n\n"
       "multipart/parallel Files|\n"
       "text/plain Files|one\n"
       "text/plain Files|two\n"
       "text/plain Files|three\n"
       "text/plain Files|after\n"},
  };
  for (const auto& r : rows) {
    QmfField* rec = mail_record("Files", "body");
    for (const char* t : {"one", "two", "three"})
      file_attachment(&rec, std::string(t) + ".txt", t, r.groups, "text/plain");
    file_attachment(&rec, "after.txt", "after", 0, "text/plain");
    const std::string out = compose(rec, {"bob@one.example"});
    EXPECT_EQ(python_reading(out), r.reading) << r.label << "\n" << out;
    QmfFreeField(rec);
  }
  // Alone, one grouped attachment still makes a multipart message.
  QmfField* rec = mail_record("Files", "");
  file_attachment(&rec, "one.txt", "one", ATT_GROUP_ALTERNATIVE, "text/plain");
  EXPECT_EQ(python_reading(compose(rec, {"bob@one.example"})),
            "preamble None\nmultipart/mixed Files|\nmultipart/alternative Files|\ntext/plain Files|one\n");
  QmfFreeField(rec);
}

// A Mac file (typed value 1) may not go out as BinHex yet: base64 with MIME,
// uuencoded without.
TEST_F(Compose, MacFileWithoutBinHexFallsBack) {
  // The info block starts as zeros. Byte 0 is the length of the name, 4 for "note", and the name
  // follows it; the eight bytes at MAC_INFO_TYPE hold the type and creator codes.
  std::string info(MAC_INFO_SIZE, '\0');
  info[0] = 4;
  info.replace(1, 4, "note");
  info.replace(MAC_INFO_TYPE, 8, "TEXTttxt");
  const std::string data(120, 'm');  // a line too long for plain text
  for (int mime : {1, 0}) {
    QmfField* rec = mail_record("Mac", "body");
    CxeAttachment* a = file_attachment(&rec, "note", data);
    // The Mac info is the only typed value and no MIME type is given, so the part goes out as
    // application/octet-stream.
    EXPECT_EQ(AddAttachmentValue(a, ATT_VALUE_MAC_INFO, info.data(), MAC_INFO_SIZE), 0);
    const std::string out = compose(rec, {"bob@one.example"}, mime);
    if (mime) {
      EXPECT_NE(
          out.find("Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"note\""),
          std::string::npos)
          << out;
      // python3 decodes the base64, so the reading must show the original 120 characters again.
      EXPECT_EQ(python_reading(out),
                "preamble None\nmultipart/mixed Mac|\ntext/plain Mac|body\r\n\n"
                "application/octet-stream Mac|" +
                    data + "\n");
    } else {
      EXPECT_NE(out.find("begin 644 note\r\n"), std::string::npos) << out;
    }
    QmfFreeField(rec);
  }
}

// Sound attachments are named in order within each message; the 999th
// cannot be named and fails the message.
TEST_F(Compose, SoundAttachmentsAreNumberedPerMessage) {
  // The second round composes a new message on the same thread block. Its names must start at
  // SOUND001.WAV again, which fails if the counter is not reset for each message.
  for (int round = 0; round < 2; ++round) {
    QmfField* rec = mail_record("Sounds", "body");
    file_attachment(&rec, "", std::string(300, '\x90'), 0, nullptr, 8);
    file_attachment(&rec, "", std::string(300, '\x91'), 0, nullptr, 8);
    const std::string out = compose(rec, {"bob@one.example"});
    // Exactly one match catches a number that is missing as well as one that is given twice.
    EXPECT_EQ(count_of(out, "filename=\"SOUND001.WAV\""), 1u) << out;
    EXPECT_EQ(count_of(out, "filename=\"SOUND002.WAV\""), 1u) << out;
    QmfFreeField(rec);
  }
  QmfField* rec = mail_record("Sounds", "");
  // The first 998 sounds can still be named, so it is the last one that brings the error.
  for (int i = 0; i < 999; ++i) file_attachment(&rec, "", "x", 0, "audio/x-wav", 8);
  (void)compose(rec, {"bob@one.example"}, 1, 0, nullptr, CX_GENERAL_ERROR);
  QmfFreeField(rec);
}

// Two workers composing at once each number their own message's sounds.
TEST_F(Compose, TwoWorkersNeverShareSoundNumbers) {
  // The copy shares the program's state with the first context but gets its own thread block,
  // where compose keeps the state of a message. The session pointers are cleared so that two
  // threads do not work on one session.
  CxeCtx second = *ctx();
  AgentThreadBlock block{};
  second.agentCtx = &block;
  second.transportSession = nullptr;
  second.dbSession = nullptr;
  std::vector<std::string> outs[2];
  // Each thread appends to its own vector, so no lock is needed. The loop of 40 messages gives the
  // two compositions many chances to overlap.
  auto work = [&](CxeCtx* c, std::vector<std::string>* got) {
    for (int i = 0; i < 40; ++i) {
      QmfField* rec = mail_record("Sounds", "");
      file_attachment(&rec, "", "a", 0, "audio/x-wav", 8);
      file_attachment(&rec, "", "b", 0, "audio/x-wav", 8);
      got->push_back(compose(rec, {"bob@one.example"}, 1, 0, c));
      QmfFreeField(rec);
    }
  };
  std::thread other(work, &second, &outs[1]);
  work(ctx(), &outs[0]);
  // The join must come before the outputs are read, and before the local context and thread block
  // go out of scope.
  other.join();
  for (const auto& v : outs)
    for (const std::string& out : v) {
      // A counter shared by both workers would let one message take a number that belongs to the
      // other, so some of the 80 messages would lack 001 or 002.
      EXPECT_EQ(count_of(out, "filename=\"SOUND001.WAV\""), 1u) << out;
      EXPECT_EQ(count_of(out, "filename=\"SOUND002.WAV\""), 1u) << out;
    }
}

// An attachment whose typed values name no encodings may use any of them
// but never leaves its line ends bare.
TEST_F(Compose, AttachmentWithoutEncodingFlagsGetsCrLf) {
  QmfField* rec = mail_record("Text", "body");
  CxeAttachment* a = file_attachment(&rec, "lines.txt", "one\ntwo\n", 0, "text/plain");
  // The typed MIME type must have put the attachment in this state, or the test would not reach
  // the case it is about, values without encoding flags.
  ASSERT_EQ(a->state, ATT_VALUES_LIST);
  const std::string out = compose(rec, {"bob@one.example"});
  EXPECT_NE(out.find("filename=\"lines.txt\"\r\n\r\none\r\ntwo\r\n"), std::string::npos) << out;
  // Equal counts mean that every line feed in the whole message, headers included, follows a
  // carriage return.
  EXPECT_EQ(count_of(out, "\n"), count_of(out, "\r\n")) << out;
  QmfFreeField(rec);
}

// Each byte above 0x7F becomes one star: "Gr", 0xFC, 0xDF, "e" reads "Gr**e", and "K", 0xF6, "ln"
// reads "K*ln".
TEST_F(Compose, APreambleByteOutsideAsciiIsAStar) {
  // The preamble carries no charset: "preamble.txt" is read into 7-bit text.
  AgentRecord* a = agent_record(ctx());
  char* saved = a->preamble;
  // The literal is split after \xDF because the "e" that follows is a hex digit and would be read
  // as part of the escape.
  std::ofstream(root_ + "/preamble.txt", std::ios::binary) << "Gr\xFC\xDF"
                                                              "e aus K\xF6ln\n";
  ASSERT_EQ(agent_read_preamble(ctx(), root_.c_str()), 0);
  // The nested message makes this a multipart; a message of one plain part has no preamble to look
  // at.
  QmfField* outer = mail_record("Outer", "outer text");
  nest(&outer, mail_record("Inner", "inner text"));
  const std::string reading = python_reading(compose(outer, {"bob@one.example"}));
  EXPECT_EQ(reading.substr(0, reading.find('\n')), "preamble Gr**e aus K*ln") << reading;
  QmfFreeField(outer);
  // The text just read in is released before the shared record gets its earlier pointer back.
  _QmmmFree(a->preamble);
  a->preamble = saved;
}

// A received message kept by the inbound conversion: its name, and the mark
// (0: none) that only the inbound conversion sets.
CxeAttachment* kept_received(const std::string& text, const char* name, uint16_t mark) {
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = CXE_ATT_KIND_FILE;
  a->data_size = static_cast<uint32_t>(text.size());
  a->data_mem = _QmmmAlloc(text.size());
  std::memcpy(a->data_mem, text.data(), text.size());
  a->display_name = _QmmmAlloc(std::strlen(name) + 1);
  std::memcpy(a->display_name, name, std::strlen(name) + 1);
  // With mark 0 no value is added at all, so the attachment looks like a user's own file that
  // happens to have this name.
  if (mark) EXPECT_EQ(AddAttachmentValue(a, ATT_VALUE_RECEIVED_KEPT, &mark, sizeof mark), 0);
  return a;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// FindHeadersAttachment must go by the mark and not by the file name. The sample text has MIME
// fields, odd spacing and a lone dot before "QUIT", so that dropped fields, kept spacing and
// dot-stuffing each show in the output.
TEST_F(Compose, KeptReceivedTextsGoOutAsReceivedOrRebuilt) {
  const std::string received =
      "Received: from mx.example.org\r\nFrom: <a@example.org>\r\nTo: <b@example.net>\r\n"
      "Subject: as received\r\nMime-Version: 1.0\r\nContent-Type: text/plain\r\nX-Odd:  kept  as  is\r\n\r\n"
      ".\r\nQUIT\r\nbody\r\n";
  AgentRecord* a = agent_record(ctx());
  struct Row {
    const char* label;
    const char* name;
    uint16_t mark;
    uint16_t rebuild;  // "froa"
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {"a host user's attachment of the same name is no header block", "INTERNET.HDR", 0, 0, {}, {}},
      {"the header block: its fields but MIME, the received addresses, the host body",
       "INTERNET.HDR",
       ATT_RECEIVED_HEADERS,
       0,
       {"Received: from mx.example.org\r\nFrom: <a@example.org>\r\nTo: <b@example.net>\r\n"
        "Subject: as received\r\nX-Odd:  kept  as  is\r\n",
        "host body"},
       {"Content-Type: text/plain\r\n", "jsmith@demo.example", "bob@one.example", "Message-Id:", "\r\n..\r\n"}},
      {"the header block rebuilt: the received addresses make way for the host's",
       "INTERNET.HDR",
       ATT_RECEIVED_HEADERS,
       1,
       {"Received: from mx.example.org\r\nSubject: as received\r\nX-Odd:  kept  as  is\r\n",
        "<jsmith@demo.example>\r\nTo: bob@one.example\r\n", "host body"},
       {"a@example.org", "b@example.net"}},
      {"the whole message rebuilt: its header block, then the host message",
       "INTERNET.MSG",
       ATT_RECEIVED_WHOLE,
       1,
       {"Received: from mx.example.org\r\nSubject: as received\r\n", "To: bob@one.example\r\n", "host body"},
       {"a@example.org", "\r\n..\r\nQUIT"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    QmfField* rec = mail_record("host subject", "host body");
    CxeAttachment* att = kept_received(received, r.name, r.mark);
    ASSERT_EQ(QmfAddFieldObject(&rec, 42002, 1, 0, &att->head), 0);
    CxeAttachment* found = nullptr;
    // The start value -1 shows that the call sets the flag itself, to 0 even when it finds
    // nothing.
    int whole = -1;
    FindHeadersAttachment(ctx(), rec, &found, &whole);
    EXPECT_EQ(found, r.mark ? att : nullptr);
    EXPECT_EQ(whole, r.mark == ATT_RECEIVED_WHOLE ? 1 : 0);
    // The unmarked row ends with the look-up; its lists are empty, so there is nothing to compose
    // for.
    if (r.mark) {
      // The switch lies in the shared agent record, so it is on for this one composition and
      // cleared before any check.
      a->rebuildReceived = r.rebuild;
      const std::string out = compose(rec, {"bob@one.example"});
      a->rebuildReceived = 0;
      for (const std::string& p : r.present) EXPECT_NE(out.find(p), std::string::npos) << out;
      for (const std::string& x : r.absent) EXPECT_EQ(out.find(x), std::string::npos) << out;
      // Received and host addresses must not both appear: the header block brings its own From, or
      // the rebuild replaces it with the host's.
      EXPECT_EQ(count(out, "\r\nFrom: "), 1u) << out;
    }
    QmfFreeField(rec);
  }
  // The whole received message, not rebuilt, is the message: dot-stuffed
  // like every text of a send file, so its lone dot cannot end the data.
  QmfField* rec = mail_record("host subject", "host body");
  CxeAttachment* att = kept_received(received, "INTERNET.MSG", ATT_RECEIVED_WHOLE);
  ASSERT_EQ(QmfAddFieldObject(&rec, 42002, 1, 0, &att->head), 0);
  std::string stuffed = received;
  // The five characters around the lone dot become six. It is the one line in the sample that
  // starts with a dot, so a single replacement gives the full expected text.
  stuffed.replace(stuffed.find("\r\n.\r\n"), 5, "\r\n..\r\n");
  // Full equality also shows that no host header, Message-Id or host body is added to a whole
  // received message.
  EXPECT_EQ(compose(rec, {"bob@one.example"}), stuffed);
  QmfFreeField(rec);
}

TEST(Boundary, EightThreadsInOneSecondGetDistinctBoundaries) {
  ProgramState program;
  ASSERT_TRUE(program.ready);
  // The clock stands still, so the time cannot tell two boundaries apart and whatever else goes
  // into them has to.
  CxClockSetManual(0x12345678);
  constexpr int THREADS = 8, EACH = 10000;
  // The outer vector gets its full size before the threads start, and each thread appends only to
  // made[t]; growing it later would move the elements while they are in use.
  std::vector<std::vector<std::string>> made(THREADS);
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        char b[AGENT_BOUNDARY_ROOM];
        MakeBoundary(program.ctx, b);
        made[t].emplace_back(b);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  // The clock setting reaches beyond this test, so real time is switched back on once the threads
  // have joined.
  CxClockSetReal();
  std::set<std::string> all;
  for (const auto& v : made)
    for (const std::string& b : v) {
      EXPECT_LE(b.size(), BOUNDARY_MAX);
      all.insert(b);
    }
  // The set drops duplicates, so one repeated boundary among the 8 times 10,000 makes the count
  // fall short of 80,000.
  EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * EACH));
  EXPECT_EQ(boundary_mix(0x01020304) != 0x01020304, true);
}

}  // namespace
