// The message tree over messages in memory with an IMAP4-like header table
// and the tags 17-22: the offsets and line counts against positions found
// in the text itself, the header nodes by group, the sibling walk; and
// host mode, whose attachment paths are full afterwards.
#include "inetconv/msgtree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmio.h"
#include "engine/result.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "started_program.h"

namespace {

// Converts MIME messages held in strings into a node tree and compares the tree, printed as one
// line of text, with expected text. A test hands its message to parse, which frees the previous
// tree, runs ConvertInternetMessage with the table and tags below and returns the dump of the new
// root. The tree stays in the fixture, so a test can also walk its nodes afterwards. The last test
// passes no tree, table or tags and inspects the message fields left in the context, which it must
// free itself because the suite shares one started program.
enum : uint32_t { T_FROM = 1, T_TO = 3, T_SUBJECT = 7, T_TYPE = 12, T_ENC = 13, T_OTHER = 99 };

// Maps a lower-case header name to the tag and group of its nodes; the row with a null name ends
// the table and stands for headers not listed.
const HeaderRow TABLE[] = {
    {"from", T_FROM, HDR_GROUP_ADDRESS, false},
    {"to", T_TO, HDR_GROUP_ADDRESS_LIST, false},
    {"subject", T_SUBJECT, HDR_GROUP_TEXT, false},
    {"mime-version", 11, HDR_GROUP_MIME_VERSION, true},
    {"content-type", T_TYPE, HDR_GROUP_CONTENT_TYPE, true},
    {"content-transfer-encoding", T_ENC, HDR_GROUP_TRANSFER_ENCODING, true},
    {nullptr, T_OTHER, HDR_GROUP_SKIPPED, false},
};
// In the dumps below 17 is the container of a part and 18 the valueless node that opens its chain;
// 19, 20 and 21 are the offsets of headers, body and end, and 22 is the line count.
const MessageTreeTags TAGS = {17, 18, 19, 20, 21, 22};

// One node as "tag=value", the children of containers in brackets.
std::string dump(const GedNode* n) {
  std::string out;
  for (; n; n = GedSib(n)) {
    if (!out.empty()) out += " ";
    out += std::to_string(GedTag(n));
    // Only a four-byte value under tags 19 to 22 is printed as a number, as in "19=0". Other
    // values are printed as text by their stored length, so no terminator is relied on.
    if (GedValKind(n) && GedValLen(n) == sizeof(uint32_t) && GedTag(n) >= 19 && GedTag(n) <= 22) {
      out += "=" + std::to_string(*static_cast<const uint32_t*>(GedValPtr(n)));
    } else if (GedValPtr(n)) {
      out += "=" + std::string(static_cast<const char*>(GedValPtr(n)), GedValLen(n));
    }
    if (GedChild(n)) out += " [" + dump(GedChild(n)) + "]";
  }
  return out;
}

class Tree : public StartedProgramSuite<Tree> {
 protected:
  static void SetUpTestSuite() { start_suite("/tmp/msgtree-XXXXXX", {}, "", {}); }
  void TearDown() override { (void)FreeMessageTree(ctx(), &tree_); }
  CxeCtx* ctx() { return program_->ctx; }
  std::string parse(std::string text) {
    (void)FreeMessageTree(ctx(), &tree_);
    // The fixture keeps the text, so the buffer given to the conversion still exists while a test
    // walks the tree.
    text_ = text;
    EXPECT_EQ(ConvertInternetMessage(ctx(), &tree_, nullptr, text_.data(), static_cast<uint32_t>(text_.size()),
                                     TABLE, &TAGS),
              0);
    return dump(tree_.root);
  }
  MessageTree tree_{};
  std::string text_;
};

TEST_F(Tree, OffsetsAndLineCountsOfAMultipart) {
  const std::string m =
      "From: A <a@x.example>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\none\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--\r\n";
  const std::string got = parse(m);
  const size_t body = m.find("\r\n\r\n") + 4;
  // The CRLF before a boundary line belongs to the boundary, so the first part ends ahead of it:
  // here body is 89, p1 94, b1 122 and e1 130, just after "two".
  const size_t p1 = m.find("--b\r\n") + 5, b1 = m.find("\r\n\r\n", p1) + 4, e1 = m.find("\r\n--b\r\n", b1);
  // The second part has no headers, so its body starts two bytes on, past the blank line: p2 is
  // 137, b2 139 and e2 144.
  const size_t p2 = m.find("--b\r\n", e1 + 2) + 5, b2 = p2 + 2, e2 = m.find("\r\n--b--", b2);
  // Tag 22 counts the line ends between body and end: one in "one\r\ntwo", none in "three", and
  // nine in the whole multipart body, boundary lines included.
  const std::string want = "19=0 1=A <a@x.example> 12=multipart/mixed 12=boundary=b 20=" + std::to_string(body) +
                           " 17 [18 19=" + std::to_string(p1) + " 12=text/plain 20=" + std::to_string(b1) +
                           " 21=" + std::to_string(e1) + " 22=1] 17 [18 19=" + std::to_string(p2) +
                           " 20=" + std::to_string(b2) + " 21=" + std::to_string(e2) +
                           " 22=0] 21=" + std::to_string(m.size()) + " 22=9";
  EXPECT_EQ(got, want);
}

TEST_F(Tree, HeaderNodesByGroup) {
  // An address list gives one node per address, a repeated From is dropped, a folded line is
  // joined with one space, and a Content-Type parameter becomes a second node without its quotes.
  struct Row {
    const char* headers;
    const char* want;
  } rows[] = {
      {"To: a@x.example, B <b@y.example>\r\n", "3=<a@x.example> 3=B <b@y.example>"},
      {"From: a@x.example\r\nFrom: b@y.example\r\n", "1=<a@x.example>"},
      {"Subject: one\r\n\t=?utf-8?q?two?=\r\n", "7=one =?utf-8?q?two?="},
      {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n",
       "12=text/plain 12=charset=us-ascii"},
  };
  for (const Row& r : rows) {
    const std::string m = std::string(r.headers) + "\r\nbody\r\n";
    const std::string got = parse(m);
    const std::string head = "19=0 ";
    // Only the start of the dump is compared, because the body offset, end and line count follow
    // the header nodes.
    EXPECT_EQ(got.substr(0, head.size() + std::string(r.want).size()), head + r.want) << r.headers;
  }
}

TEST_F(Tree, NestedMessageAndSiblingWalk) {
  const std::string m =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
      "Content-Type: message/rfc822\r\n\r\nFrom: in@x.example\r\nTo: p@x.example, "
      "q@x.example\r\n\r\nhi\r\n--z--\r\n";
  const std::string got = parse(m);
  EXPECT_NE(got.find("17 [18 19="), std::string::npos);
  EXPECT_NE(got.find("12=message/rfc822"), std::string::npos);
  // The encapsulated message's chain sits in a second container.
  EXPECT_NE(got.find("17 [18 19=" + std::to_string(m.find("From: in"))), std::string::npos) << got;
  GedNode* part = GedChild(FindSiblingByTag(tree_.root, 17, nullptr));
  GedNode* inner = GedChild(FindSiblingByTag(part, 17, nullptr));
  int cont = 0;
  std::vector<std::string> to;
  // The walk restarts from the node just found, so cont has to start at 0 and be kept between
  // calls; otherwise the first address could be found again and again.
  for (GedNode* n = inner; (n = FindSiblingByTag(n, T_TO, &cont));)
    to.emplace_back(static_cast<const char*>(GedValPtr(n)));
  EXPECT_EQ(to, (std::vector<std::string>{"<p@x.example>", "<q@x.example>"}));
}

TEST_F(Tree, HostModeMakesEveryAttachmentPathFull) {
  std::string big(6000, 'x');
  std::string m =
      "From: a@x.example\r\nTo: jsmith@demo.example\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nContent-Type: application/octet-stream\r\n\r\n" +
      big + "\r\n--q\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\n--q--\r\n";
  CxeCtx* c = ctx();
  // As the mailbox server files an appended message: no recipient is needed.
  int session = 0;
  agent_thread(c)->mailbox.session = &session;
  const QmRc rc =
      ConvertInternetMessage(c, nullptr, nullptr, m.data(), static_cast<uint32_t>(m.size()), nullptr, nullptr);
  // Cleared before the assertion, which leaves the function on failure and would leave the shared
  // thread block pointing at a dead local.
  agent_thread(c)->mailbox.session = nullptr;
  ASSERT_EQ(rc, 0);
  int files = 0;
  for (QmfField* f = c->msg.message; f && f->id != QMF_END; ++f) {
    if (f->id != CXE_FLD_ATT_FIRST) continue;
    auto* a = static_cast<CxeAttachment*>(const_cast<void*>(f->value.p));
    EXPECT_EQ(a->data_file, nullptr);
    if (a->source_path) {
      ++files;
      EXPECT_EQ(a->source_path[0], '/');
      EXPECT_EQ(QmioExist(a->source_path), 0) << a->source_path;
    }
  }
  // Without at least one attachment file the path checks in the loop would pass without having
  // tested anything.
  EXPECT_GE(files, 1);
  // The files go first, since their paths are held in the message fields freed next.
  att_delete_files(c, c->msg.message, nullptr);
  QmfFreeField(c->msg.message, 0x200);
  c->msg.message = nullptr;
  if (c->msg.envelope) QmfFreeField(c->msg.envelope, 0x200);
  c->msg.envelope = nullptr;
}

}  // namespace
