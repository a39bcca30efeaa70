// The header step in host-conversion mode over header blocks in memory, on
// a started gateway: the message's fields, header recipients and sender,
// the defaults, the loop count, the limits, the kept header block and the
// MIME facts of the record.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "inetconv/attclose.h"
#include "inetconv/attvalues.h"
#include "inetconv/headers.h"
#include "inetconv/textstream.h"
#include "inetconv/usermap.h"
#include "started_program.h"

namespace {

constexpr const char* FIXTURE = R"(
record 205 50035="DEMO" 50062="PO1" 50073="jane" 50075=6 50091="Jane" 50093="Roe"
)";

// A null pointer reads as "-", so a missing text shows up as a failed comparison instead of a
// crash and stays distinct from an empty one.
std::string text16(const void* t) { return t ? CxHostToUtf8(static_cast<const uint16_t*>(t)) : "-"; }

// One converted header block: the record, its reader and collector.
struct Converted {
  // The bytes the reader is set up on. They are kept here so that they live as long as the reader
  // does.
  std::string text;
  LineReader reader{};
  CxeAddr collector{};
  PartRecord rec{};
  // What ProcessHeaders returned. It is passed out through this field because convert uses ASSERT
  // macros, which need a function that returns void.
  QmRc rc = 0;
};

class HeaderStep : public StartedProgramSuite<HeaderStep> {
 protected:
  // The program is started once for the suite, so the tests share its context, thread and
  // settings. The /fd822 argument holds the domain and post office that the tests later find in
  // fields 107 and 110 for Internet senders.
  static void SetUpTestSuite() {
    start_suite("/tmp/hdrstep-XXXXXX", {ALIAS_TYPE_EDIT}, FIXTURE, {"/fd822=FD822.F8PO"});
  }
  // Puts back shared state that tests here change: the test of the thirtieth Received header sets
  // relayRefused and the whole-message test sets attachWholeMessage. A fatal failure in the base
  // SetUp returns from that function alone, so it is checked here before the program is used.
  void SetUp() override {
    StartedProgramSuite::SetUp();
    if (HasFatalFailure()) return;
    agent_thread(ctx())->relayRefused = 0;
    program_->agent()->attachWholeMessage = 0;
  }
  void TearDown() override { drop_message(); }
  CxeCtx* ctx() { return program_->ctx; }

  // The message hangs on the shared context and would outlive the test. Setting both pointers to
  // null allows a second call in a row, which happens when a test drops the message itself and
  // TearDown follows.
  void drop_message() {
    QmfFreeField(ctx()->msg.message);
    QmfFreeField(ctx()->msg.envelope);
    ctx()->msg.message = ctx()->msg.envelope = nullptr;
  }

  // Starts a message with one envelope recipient and runs the header step.
  void convert(Converted& c, const std::string& block, const char* sender = "bo@other.example",
               const char* recipient = "jsmith@demo.example", const char* fault = nullptr) {
    // A test may convert several blocks in turn. The fields of one message can be read until the
    // next convert or drop.
    drop_message();
    c.text = block;
    ASSERT_EQ(LineReaderInit(&c.reader, nullptr, c.text.data(), static_cast<uint32_t>(c.text.size())), 0);
    c.reader.current = c.reader.buffer;
    // The mode, table, reader and collector are set before InitPartRecord and used after it, so
    // that call has to leave them as they are. The same goes for the charset that the MIME facts
    // test sets before it calls convert.
    c.rec.hostMode = 1;
    c.rec.headerTable = MimeHeaderTable;
    c.rec.reader = &c.reader;
    c.rec.collector = &c.collector;
    InitPartRecord(&c.rec);
    // The sender goes in after the record is initialized, cut to the room it has. MAIL FROM:<> is
    // given as an empty text, not as a null pointer.
    CopyBounded(c.rec.sender, sender, PART_ADDRESS_ROOM);
    agent_thread(ctx())->inboundSender = c.rec.sender;
    // The message is started before the recipient is added and before the header step adds its
    // fields. For a record at depth 0 this is left to the caller; the nested-message test at the
    // end covers the other case.
    ASSERT_EQ(CxeStartBody(ctx()), 0);
    char buf[ADDR_TEXT_ROOM];
    // AddQMRecipient is given a writable copy, so the string literal of the caller is not handed
    // to it.
    CopyBounded(buf, recipient, sizeof buf);
    ASSERT_EQ(AddQMRecipient(ctx(), &c.collector, buf, USERMAP_TYPE_ENVELOPE, nullptr, 0), 0);
    // The failure is armed after the set-up and disarmed right after the step. The call numbers in
    // a plan therefore count from the start of ProcessHeaders, and neither the set-up nor release
    // is hit. A null fault is the normal run.
    cxenv_fail_set(fault);
    c.rc = ProcessHeaders(ctx(), &c.rec);
    cxenv_fail_set(nullptr);
  }
  void release(Converted& c) {
    // After a failed step there is no attachment and this part is skipped. Otherwise the work file
    // goes first, because its name is held in the attachment that destroy then takes away.
    if (auto* att = static_cast<CxeAttachment*>(c.rec.attachment)) {
      (void)CxeAttachmentZap(ctx(), att, nullptr);  // the test's own work file
      att->head.destroy(att);
      c.rec.attachment = nullptr;
    }
    FreePartRecord(&c.rec);
    LineReaderFree(&c.reader);
  }

  // "-" means that the field is missing, "" that it is there with an empty text. The checks of the
  // default and the empty subject depend on this difference.
  std::string field8(uint16_t id) {
    const QmfField* f = QmfLocateField(id, ctx()->msg.message);
    return f ? CxHost8ToUtf8(static_cast<const char*>(f->value.p)) : "-";
  }
  std::string field16(uint16_t id) {
    const QmfField* f = QmfLocateField(id, ctx()->msg.message);
    return f ? text16(f->value.p) : "-";
  }
  // The users of the message's destination packets: "user/listed" or
  // "user/deliver" each.
  std::vector<std::string> users() {
    // A message has a list of destination packets and a packet has its own list of users, so two
    // walks are nested. The blocks from QmdlGet and the field lists from QmeGetStructFields belong
    // to the caller and are freed at the end of each round. Without a destination field the result
    // is empty.
    std::vector<std::string> out;
    const QmfField* f = QmfLocateField(QME_PKT_DEST, ctx()->msg.message);
    if (!f) return out;
    QmdlList* list = QmdlFromObject(static_cast<const QmfObjectHead*>(f->value.p));
    for (void* e = QmdlGet(list, QMDL_FIRST); e; e = QmdlGet(list, QMDL_NEXT)) {
      QmfField* d = nullptr;
      EXPECT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &d), 0);
      const QmfField* uf = QmfLocateField(QME_PKT_USER, d);
      // A destination without a user list adds nothing to the result.
      QmdlList* ul = uf ? QmdlFromObject(static_cast<const QmfObjectHead*>(uf->value.p)) : nullptr;
      for (void* u = ul ? QmdlGet(ul, QMDL_FIRST) : nullptr; u; u = QmdlGet(ul, QMDL_NEXT)) {
        QmfField* ur = nullptr;
        EXPECT_EQ(QmeGetStructFields(u, QME_PKT_USER, &ur), 0);
        // Bit 0x800 in field 44 tells a recipient who is merely listed from one the message is
        // delivered to.
        out.push_back(text16(QmfLocateField(128, ur)->value.p) + "/" +
                      ((QmfLocateField(44, ur)->value.u & 0x800) ? "listed" : "deliver"));
        QmfFreeField(ur);
        _QmmmFree(u);
      }
      QmfFreeField(d);
      _QmmmFree(e);
    }
    return out;
  }
  // The kept attachment's bytes.
  std::string kept(const Converted& c) {
    // The bytes are either in memory or in the file of the work directory that data_file names.
    // The markers in angle brackets keep a missing attachment and a file that cannot be opened
    // apart from empty content.
    auto* att = static_cast<const CxeAttachment*>(c.rec.attachment);
    if (!att) return "<none>";
    if (att->data_mem) return std::string(static_cast<const char*>(att->data_mem), att->data_size);
    char dir[QMIO_PATH_MAX];
    EXPECT_EQ(CxeGetWorkDir(ctx(), dir), 0);
    std::string path = std::string(dir) + "/" + att->data_file;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<no file>";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  uint16_t kept_value(const Converted& c) {
    // The result is 0 both without an attachment and when the value cannot be read. size goes in
    // as the room in v.
    uint16_t v = 0, size = sizeof v;
    auto* att = static_cast<const CxeAttachment*>(c.rec.attachment);
    return att && GetAttachmentValue(att, ATT_VALUE_RECEIVED_KEPT, &v, &size) == 0 ? v : 0;
  }
  std::string next_line(Converted& c) {
    // The step may have used up the buffer, so it is filled first. begin is taken after the fill,
    // which may change the buffer, and before LineReaderNextLine moves on. The end it returns
    // leaves out the line break.
    EXPECT_EQ(LineReaderFill(&c.reader), 0);
    const char* begin = c.reader.buffer + c.reader.readPos;
    const char* end = LineReaderNextLine(&c.reader);
    return std::string(begin, end);
  }
};

// The last two characters are the blank line that ends the block. Tests cut them off to get the
// header lines alone or to append further headers.
const std::string BLOCK =
    "Received: from a.other.example by mx.demo.example\r\n"
    "From: \"Roe, Jane\" <jroe@other.example>\r\n"
    "To: Ann <ann@other.example>, jsmith@demo.example,\r\n"
    "\t\"Bo Ek\" <bo@other.example>\r\n"
    "Cc: Cy <cy@other.example>\r\n"
    "Bcc: secret@other.example\r\n"
    "Subject: folded\r\n"
    " subject =?ISO-8859-1?Q?caf=E9?=\r\n"
    "Date: Mon, 28 Dec 2026 06:05:54 +0100\r\n"
    "Message-ID: <first@other.example>\r\n"
    "Message-ID: <last@other.example>\r\n"
    "X-Other: one\r\n"
    "\r\n";

TEST_F(HeaderStep, FieldsRecipientsAndSender) {
  Converted c;
  convert(c, BLOCK + "body line\r\n");
  ASSERT_EQ(c.rc, 0);
  // The fold, a line break and a blank, becomes one blank. The ISO-8859-1 byte E9 reads back as C3
  // A9 in UTF-8.
  EXPECT_EQ(field8(CXE_FLD_116_SUBJECT), "folded subject caf\xC3\xA9");
  const QmfField* date = QmfLocateField(CXE_FLD_45_CREATED, ctx()->msg.message);
  ASSERT_NE(date, nullptr);
  // 06:05:54 at +0100 is 05:05:54 UTC: 1798416000 for midnight of 28 December 2026 plus 18354
  // seconds.
  EXPECT_EQ(date->value.u, 1798434354u);  // email.utils.parsedate_to_datetime
  EXPECT_EQ(field8(97), "Ann <ann@other.example>, \"Bo Ek\" <bo@other.example>");
  EXPECT_EQ(field8(39), "Cy <cy@other.example>");
  // The envelope sender among the To addresses is noted apart and listed
  // last (after From); Bcc is dropped; header recipients are listed only.
  std::vector<std::string> u = users();
  // Sorting takes the order of the packets out of the check. A quote sorts before letters, so the
  // Internet addresses come before jsmith.
  std::sort(u.begin(), u.end());
  EXPECT_EQ(u, (std::vector<std::string>{"\"ann@other.example\"/listed", "\"bo@other.example\"/listed",
                                         "\"cy@other.example\"/listed", "jsmith/deliver"}));
  // Of two Message-ID headers the later one counts, and its angle brackets are dropped.
  EXPECT_STREQ(c.rec.messageId, "last@other.example");
  EXPECT_STREQ(c.rec.errorsTo, "bo@other.example");  // the envelope sender by default
  // The sender is taken from the From header (jroe), not from the envelope (bo). It stands under
  // the configured domain and post office, with the whole Internet address in quotes as the user.
  EXPECT_EQ(field16(107) + " " + field16(110) + " " + field16(114), "FD822 F8PO \"jroe@other.example\"");
  EXPECT_EQ(field8(61), "\"Roe, Jane\" <jroe@other.example>");
  EXPECT_EQ(c.rec.contentTypeSeen, 0u);
  // The header block is kept as received, the body comes next.
  EXPECT_EQ(kept(c), BLOCK.substr(0, BLOCK.size() - 2));
  EXPECT_EQ(kept_value(c), ATT_RECEIVED_HEADERS);
  auto* att = static_cast<CxeAttachment*>(c.rec.attachment);
  ASSERT_NE(att, nullptr);
  EXPECT_STREQ(static_cast<const char*>(att->display_name), "INTERNET.HDR");
  EXPECT_EQ(att->kind, SMTP_ATT_FILE);
  EXPECT_EQ(att_group_flags(att), ATT_GROUP_NOT_TEXT);
  // Keeping the headers must not disturb the reader, which has to stand just past the blank line.
  EXPECT_EQ(next_line(c), "body line");
  EXPECT_EQ(agent_thread(ctx())->relayRefused, 0u);
  release(c);
}

TEST_F(HeaderStep, DefaultsAndTheNullReversePath) {
  Converted c;
  // MAIL FROM:<> with a Sender header: the envelope sender stays empty.
  convert(c,
          "Sender: list-owner@other.example\r\n"
          "Subject: =?ISO-8859-1?Q?x?=\r\n"
          "\r\n",
          "");
  ASSERT_EQ(c.rc, 0);
  EXPECT_STREQ(c.rec.sender, "");
  // Without an envelope sender errorsTo has no default, and the Sender header is not taken in its
  // place.
  EXPECT_STREQ(c.rec.errorsTo, "");
  // The sender text comes from the Sender header.
  EXPECT_EQ(field16(114), "\"list-owner@other.example\"");
  EXPECT_STREQ(agent_thread(ctx())->addressBuffer, "list-owner@other.example");
  // A Message-Id of its own at the gateway's Internet domain.
  const std::string id = c.rec.messageId;
  const std::string domain = std::string("@") + program_->agent()->internetDomain;
  // The part before the @ is not fixed, so the domain at the end is compared. Asking for a longer
  // id proves that something precedes it and keeps the substr in range.
  ASSERT_GT(id.size(), domain.size());
  EXPECT_EQ(id.substr(id.size() - domain.size()), domain);
  release(c);

  // No Subject: an empty one; a malformed Date: no date of its own.
  Converted d;
  convert(d, "Date: yesterday, around noon\r\nFrom: a@other.example\r\n\r\n");
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(field8(CXE_FLD_116_SUBJECT), "");
  release(d);

  // An empty Subject gives an empty field, once.
  Converted e;
  convert(e, "Subject:\r\nSubject: second\r\n\r\n");
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(field8(CXE_FLD_116_SUBJECT), "");
  int subjects = 0;
  // QmfLocateField would find a field but not show a second one, so the list is walked up to its
  // QMF_END entry. The first Subject wins even when it is empty, unlike Message-ID, where the last
  // one does.
  for (const QmfField* f = ctx()->msg.message; f->id != QMF_END; ++f) subjects += f->id == CXE_FLD_116_SUBJECT;
  EXPECT_EQ(subjects, 1);
  release(e);
}

TEST_F(HeaderStep, ReplyToDifferentFromFromListsFrom) {
  Converted c;
  // The Reply-To address becomes the sender in field 114, so the From address is kept as a listed
  // recipient.
  convert(c, "From: Jo <jo@other.example>\r\nReply-To: desk@other.example\r\n\r\n");
  ASSERT_EQ(c.rc, 0);
  std::vector<std::string> u = users();
  std::sort(u.begin(), u.end());
  EXPECT_EQ(u, (std::vector<std::string>{"\"jo@other.example\"/listed", "jsmith/deliver"}));
  EXPECT_EQ(field16(114), "\"desk@other.example\"");
  release(c);
}

// The 30th Received header refuses relays and sets the life count, once.
TEST_F(HeaderStep, TheThirtiethReceivedHeader) {
  // One below the limit, the limit itself and one above it, which must not add a second life
  // count.
  for (int hops : {29, 30, 31}) {
    SCOPED_TRACE(hops);
    std::string block;
    for (int i = 0; i < hops; ++i) block += "Received: from h" + std::to_string(i) + "\r\n";
    // The flag stays on the shared thread. Without this reset the round with 30 headers would make
    // the check of the round with 31 pass by itself.
    agent_thread(ctx())->relayRefused = 0;
    Converted c;
    convert(c, block + "\r\n");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(agent_thread(ctx())->relayRefused, hops >= 30 ? 1u : 0u);
    const QmfField* life = QmfLocateField(CXE_FLD_LIFE_COUNT, ctx()->msg.envelope);
    if (hops >= 30) {
      ASSERT_NE(life, nullptr);
      EXPECT_EQ(life->value.u, 250u);
      int count = 0;
      for (const QmfField* f = ctx()->msg.envelope; f->id != QMF_END; ++f) count += f->id == CXE_FLD_LIFE_COUNT;
      EXPECT_EQ(count, 1);
    } else {
      EXPECT_EQ(life, nullptr);
    }
    release(c);
  }
}

TEST_F(HeaderStep, HeaderRecipientAndDisplayLimits) {
  // 501 To addresses: 500 header recipients.
  std::string to = "To: ";
  // i runs up to and including the limit, which gives the addresses u0 to u500.
  for (uint32_t i = 0; i <= HEADER_RECIPIENTS_MAX; ++i)
    to += (i ? ", u" : "u") + std::to_string(i) + "@other.example";
  Converted c;
  convert(c, to + "\r\n\r\n");
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(users().size(), HEADER_RECIPIENTS_MAX + 1);  // and the envelope recipient
  release(c);

  // 10,000 named addresses (some 330 KB): the message is still made, its
  // display text cut after a whole item.
  std::string big = "To: ";
  for (int i = 0; i < 10000; ++i)
    big += (i ? ",\r\n N" : "N") + std::to_string(i) + " <n" + std::to_string(i) + "@other.example>";
  Converted d;
  convert(d, big + "\r\n\r\n");
  ASSERT_EQ(d.rc, 0);
  const std::string shown = field8(97);
  EXPECT_GE(shown.size(), DISPLAY_TEXT_MAX);
  EXPECT_LT(shown.size(), DISPLAY_TEXT_MAX + 64);
  ASSERT_GT(shown.size(), 6u);
  EXPECT_EQ(shown.substr(shown.size() - 6), " . . .");
  const std::string before = shown.substr(0, shown.size() - 6);
  EXPECT_EQ(before.back(), '>');  // a whole item
  std::vector<std::string> u = users();
  EXPECT_EQ(u.size(), HEADER_RECIPIENTS_MAX + 1);
  // The many listed recipients must not push out the envelope recipient.
  EXPECT_NE(std::find(u.begin(), u.end(), "jsmith/deliver"), u.end());
  release(d);
}

TEST_F(HeaderStep, WholeMessageKeptAndTheBodyStaysNext) {
  const std::string head =
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n";
  // The length is given because the zero byte would end the text early: 17 characters for the
  // first line with its break, then 6, 1, 5 and 1.
  const std::string body("first body line\r\nsecond\0 line\n", 30);
  Converted c;
  convert(c, head + std::string(body.data(), body.size()));
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(kept_value(c), ATT_RECEIVED_WHOLE);
  // The setting is off here; the utf-8 charset is what makes the step keep the whole message. The
  // copy is not byte for byte: the zero byte is dropped and the single line feed becomes CR LF.
  EXPECT_EQ(kept(c), head + "first body line\r\nsecond line\r\n");
  EXPECT_STREQ(static_cast<const char*>(static_cast<CxeAttachment*>(c.rec.attachment)->display_name),
               "INTERNET.MSG");
  // The body was read to be kept, yet the reader has to offer it again from its first line.
  EXPECT_EQ(next_line(c), "first body line");
  release(c);

  // The setting alone has the same effect on a message without MIME headers.
  program_->agent()->attachWholeMessage = 1;
  Converted d;
  convert(d, "Subject: s\r\n\r\nbody\r\n");
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(kept_value(d), ATT_RECEIVED_WHOLE);
  EXPECT_EQ(kept(d), "Subject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(next_line(d), "body");
  release(d);
}

// The MIME facts the body step reads, from one header block each.
TEST_F(HeaderStep, MimeFactsOfTheRecord) {
  // One set of headers and the record it must give. In the octet-stream row name=a.bin wins over
  // filename=b.bin; without a Content-Type name the filename is used. The digest row expects
  // message/rfc822 as the default type of its parts. The binhex and message/rfc822 rows get their
  // part state from the content type, with no transfer encoding given.
  struct Row {
    const char* headers;
    ContentTypeId type;
    const char* typeText;
    CharsetId charset;
    const char* boundary;
    int32_t partState;
    int32_t disposition;
    const char* name;
    MultipartKind kind;
    ContentTypeId defaultPart;
    uint32_t mime;
  } rows[] = {
      {"Content-Type: multipart/digest; boundary=\"b 1\"\r\n", CT_MULTIPART_DIGEST, "multipart/digest",
       CHARSET_NONE, "b 1", PSTATE_PLAIN, DISP_NONE, "", MP_MIXED, CT_MESSAGE_RFC822, 1},
      {"Content-Type: multipart/alternative; boundary=x\r\n", CT_MULTIPART_ALTERNATIVE, "multipart/alternative",
       CHARSET_NONE, "x", PSTATE_PLAIN, DISP_NONE, "", MP_ALTERNATIVE, CT_TEXT_PLAIN, 1},
      {"Content-Type: multipart/parallel; boundary=p\r\n", CT_MULTIPART_PARALLEL, "multipart/parallel",
       CHARSET_NONE, "p", PSTATE_PLAIN, DISP_NONE, "", MP_PARALLEL, CT_TEXT_PLAIN, 1},
      {"Content-Type: text/plain;\r\n charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       CT_TEXT_PLAIN, "text/plain", CHARSET_ISO_8859_2, "", PSTATE_QP, DISP_NONE, "", MP_MIXED, CT_TEXT_PLAIN, 1},
      {"Content-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=b.bin\r\n",
       CT_OCTET_STREAM, "application/octet-stream", CHARSET_NONE, "", PSTATE_BASE64, DISP_ATTACHMENT, "a.bin",
       MP_MIXED, CT_TEXT_PLAIN, 1},
      {"Content-Disposition: inline; filename=\"c d.txt\"\r\n", CT_OTHER, "", CHARSET_NONE, "", PSTATE_PLAIN,
       DISP_INLINE, "c d.txt", MP_MIXED, CT_TEXT_PLAIN, 0},
      {"Content-Type: application/mac-binhex40\r\n", CT_MAC_BINHEX, "application/mac-binhex40", CHARSET_NONE, "",
       PSTATE_BINHEX, DISP_NONE, "", MP_MIXED, CT_TEXT_PLAIN, 1},
      {"Content-Type: message/rfc822\r\n", CT_MESSAGE_RFC822, "message/rfc822", CHARSET_NONE, "", PSTATE_MESSAGE,
       DISP_NONE, "", MP_MIXED, CT_TEXT_PLAIN, 1},
      {"Content-Type: image/x-new\r\n", CT_OTHER, "image/x-new", CHARSET_NONE, "", PSTATE_PLAIN, DISP_NONE, "",
       MP_MIXED, CT_TEXT_PLAIN, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.headers);
    Converted c;
    // The record starts zeroed, so the value expected of a row without a charset is set by hand.
    c.rec.charset = CHARSET_NONE;
    convert(c, std::string("MIME-Version: 1.0\r\n") + r.headers + "\r\n");
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.rec.contentType, r.type);
    EXPECT_STREQ(c.rec.contentTypeText, r.typeText);
    EXPECT_EQ(c.rec.charset, r.charset);
    EXPECT_STREQ(c.rec.boundary, r.boundary);
    EXPECT_EQ(c.rec.partState, r.partState);
    EXPECT_EQ(c.rec.disposition, r.disposition);
    EXPECT_STREQ(c.rec.name, r.name);
    EXPECT_EQ(c.rec.multipartKind, r.kind);
    EXPECT_EQ(c.rec.defaultPartType, r.defaultPart);
    // MIME-Version is put before every row, so the result depends on Content-Type: the row with
    // Content-Disposition alone expects 0.
    EXPECT_EQ(c.rec.contentTypeSeen, r.mime);
    release(c);
  }
  // A Content-Type without MIME-Version at the top is not MIME; Encoding
  // items are listed.
  Converted c;
  // The comma splits the value in two: an item with lines, kind and name, and one with the line
  // count 40 alone.
  convert(c, "Content-Type: text/plain\r\nEncoding: 12 UUEncode name, 40\r\n\r\n");
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.rec.contentTypeSeen, 0u);
  ASSERT_NE(c.rec.encodingHead, nullptr);
  EXPECT_EQ(c.rec.encodingHead->lines, 12);
  EXPECT_EQ(c.rec.encodingHead->kind, ENC_KIND_UUENCODE);
  EXPECT_STREQ(c.rec.encodingHead->name, "name");
  ASSERT_NE(c.rec.encodingHead->next, nullptr);
  EXPECT_EQ(c.rec.encodingHead->next->lines, 40);
  release(c);
}

// A line whose name runs past 80 characters ends the block; so does the end
// of the data. From postmaster at the own domain is never the administrator.
TEST_F(HeaderStep, BlockEndsAndThePostmasterSender) {
  Converted c;
  convert(c, "From: postmaster@demo.example\r\n" + std::string(81, 'x') + ": y\r\nmore\r\n");
  ASSERT_EQ(c.rc, 0);
  // The own domain is cut from the address, but the sender still stands under the Internet domain
  // and post office.
  EXPECT_EQ(field16(107) + " " + field16(110) + " " + field16(114), "FD822 F8PO \"postmaster\"");
  // The line that ends the block is not consumed; it becomes the first line of the body.
  EXPECT_EQ(next_line(c), std::string(81, 'x') + ": y");
  release(c);

  Converted d;
  convert(d, "Subject: no end");
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(field8(CXE_FLD_116_SUBJECT), "no end");
  // The last line had no line break and none is added to the kept copy.
  EXPECT_EQ(kept(d), "Subject: no end");
  release(d);
}

// Every failure of a field add, of the kept block's spill file and of its
// writes ends the step with the failure, keeps no attachment, leaves no
// work file and no block behind.
TEST_F(HeaderStep, FailuresLeaveNothingBehind) {
  // Over 4096 bytes, so the kept block goes to a spill file.
  std::string block = BLOCK.substr(0, BLOCK.size() - 2);
  // A filler line has 74 or 75 characters with its break, so 80 of them come to 5990, past the
  // 4096. The blank line was cut from BLOCK first, so they still belong to the headers.
  for (int i = 0; i < 80; ++i) block += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  block += "\r\nbody\r\n";
  std::vector<std::string> plans;
  // A plan names the function, which of its calls fails, and the code it then returns. A plan
  // whose call is not reached leaves the step successful, so the upper bound need not match the
  // real number of adds.
  for (int n = 1; n <= 200; ++n) plans.push_back("QmfAddField:" + std::to_string(n) + ":0x8101");
  plans.push_back("_QmioCreate:1:0x8209");
  plans.push_back("QmioWrite:1:0x8209");
  plans.push_back("QmioWrite:2:0x8209");
  plans.push_back("_QmmmRealloc:1:0x8101");
  int failed = 0;
  for (const std::string& plan : plans) {
    SCOPED_TRACE(plan);
    // Both baselines are taken while no message is there, because the previous round dropped its
    // own. What remains after this round can then be laid to this plan.
    const std::string before = work_file_names(ctx());
    const long live = cxenv_mem_live_blocks();
    {
      Converted c;
      convert(c, block, "bo@other.example", "jsmith@demo.example", plan.c_str());
      if (c.rc != 0) {
        ++failed;
        EXPECT_EQ(c.rec.attachment, nullptr);
      }
      // Clean-up is the same after success and failure, so the two comparisons below hold for
      // both.
      release(c);
      drop_message();
    }
    EXPECT_EQ(work_file_names(ctx()), before);
    EXPECT_EQ(cxenv_mem_live_blocks(), live);
  }
  // Without this floor the test would also pass if the planned failures did not reach the step.
  EXPECT_GE(failed, 20);  // the adds of listed header recipients fail alone
}

// Inside an encapsulated message the step starts the nested host message
// itself; when that fails, the step ends with the failure and keeps nothing.
TEST_F(HeaderStep, AFailedStartOfANestedMessageKeepsNothing) {
  drop_message();
  const long live = cxenv_mem_live_blocks();
  {
    std::string text = BLOCK + "body\r\n";
    LineReader reader{};
    ASSERT_EQ(LineReaderInit(&reader, nullptr, text.data(), static_cast<uint32_t>(text.size())), 0);
    reader.current = reader.buffer;
    CxeAddr collector{};
    PartRecord rec{};
    rec.hostMode = 1;
    rec.headerTable = MimeHeaderTable;
    rec.reader = &reader;
    rec.collector = &collector;
    // The depth makes the step start the message itself. convert cannot be used here because it
    // calls CxeStartBody first.
    rec.depth = 1;
    InitPartRecord(&rec);
    // The first field add of the step falls in the start of the nested message, before any header
    // is converted.
    cxenv_fail_set("QmfAddField:1:0x8101");
    EXPECT_NE(ProcessHeaders(ctx(), &rec), 0);
    cxenv_fail_set(nullptr);
    EXPECT_EQ(rec.attachment, nullptr);
    CxeAddrFree(&collector);
    FreePartRecord(&rec);
    LineReaderFree(&reader);
    drop_message();
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

}  // namespace
