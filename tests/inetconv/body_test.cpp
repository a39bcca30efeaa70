// The body step in host mode over memory texts: text items, attachments
// with their names and bytes, nested messages, the decoders' fall-backs and
// the nesting limits. A small header step stands in for the real one.
#include "inetconv/body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/result.h"
#include "hostmsg/msgfile.h"
#include "inetconv/body_private.h"
#include "inetconv/received.h"
#include "started_program.h"

namespace {

// The header block of a part: content type, transfer encoding, disposition.
QmRc test_headers(CxeCtx* ctx, PartRecord* r) {
  r->contentType = CT_OTHER;
  r->partState = PSTATE_PLAIN;
  r->boundarySeen = 0;
  r->contentTypeText[0] = r->name[0] = r->charsetName[0] = 0;
  r->disposition = DISP_NONE;
  // A nested message at depth above zero has no message field yet and starts one here; the
  // outermost one was already started by convert, and a multipart's parts share their parent's.
  if (r->depth > 0 && !r->bodyPart && !ctx->msg.message) {
    if (QmRc rc = CxeStartBody(ctx)) return rc;
  }
  LineReader* lr = r->reader;
  char tok[HEADER_TOKEN_MAX + 1];
  for (;;) {
    // A text that ends inside its headers still goes through the type selection below with what
    // was read so far.
    if (LineReaderFill(lr) || body_at_end(lr)) break;
    // The empty line is taken as well, so that the body step begins at the first line of the body.
    if (body_peek_line(lr).length == 0) {
      (void)body_next_line(lr);
      break;
    }
    if (ClassifyHeaderLine(r) != 0) break;
    if (r->headerGroup == HDR_GROUP_CONTENT_TYPE || r->headerGroup == HDR_GROUP_DISPOSITION ||
        r->headerGroup == HDR_GROUP_TRANSFER_ENCODING) {
      // The first token is the header's value and the later ones are its parameters. The end mark
      // comes back together with the last token, so it is tested only after that token has been
      // used.
      for (bool first = true;; first = false) {
        const int end = ReadHeaderToken(lr, tok);
        const char* c = tok;
        if (r->headerGroup == HDR_GROUP_CONTENT_TYPE && first) {
          CopyBounded(r->contentTypeText, tok, PART_TYPE_ROOM);
          r->contentType = ContentTypeIdOf(tok);
          r->contentTypeSeen = 1;
        } else if (r->headerGroup == HDR_GROUP_CONTENT_TYPE) {
          ApplyContentTypeParam(tok, r, CHARSET_NONE);
        } else if (r->headerGroup == HDR_GROUP_TRANSFER_ENCODING) {
          // The lookup wants the address of a pointer, which the array tok can't give, hence c.
          r->partState = LookupKeyword(&c, TransferEncodingTable, 0);
        } else if (first) {
          r->disposition = LookupKeyword(&c, DispositionTable, 0);
        } else if (std::strncmp(tok, "filename=", 9) == 0) {
          // The 9 skips "filename=" itself. The comparison is case-sensitive, so the test texts
          // must spell it in lower case.
          CopyBounded(r->name, tok + 9, PART_NAME_ROOM);
        }
        if (end) break;
      }
      // Reading the tokens has already moved past this header; falling through would skip the next
      // one.
      continue;
    }
    (void)body_next_line(lr);
    // Continuation lines, which begin with a space or tab, go with the header they belong to. An
    // empty line is left in place for the outer loop, which ends the headers on it.
    while (!LineReaderFill(lr) && !body_at_end(lr)) {
      const BodyLine l = body_peek_line(lr);
      if (!l.length || (l.text[0] != ' ' && l.text[0] != '\t')) break;
      (void)body_next_line(lr);
    }
  }
  // Without a Content-Type the type stays CT_OTHER, and the default part type and multipart kind
  // keep the values they came in with.
  if (!r->contentTypeSeen) return 0;
  // This has to come before the switch: an empty type inside a digest becomes CT_MESSAGE_RFC822
  // and must then get PSTATE_MESSAGE too.
  if (!r->contentTypeText[0]) r->contentType = r->defaultPartType;
  switch (r->contentType) {
    case CT_MULTIPART_DIGEST:
      r->defaultPartType = CT_MESSAGE_RFC822;
      r->multipartKind = MP_MIXED;
      break;
    case CT_MULTIPART_MIXED:
    case CT_MULTIPART_ALTERNATIVE:
    case CT_MULTIPART_PARALLEL:
    case CT_MULTIPART_APPLEDOUBLE:
      r->defaultPartType = CT_TEXT_PLAIN;
      // Parallel and appledouble both end up as MP_PARALLEL.
      r->multipartKind = r->contentType == CT_MULTIPART_ALTERNATIVE ? MP_ALTERNATIVE
                         : r->contentType == CT_MULTIPART_MIXED     ? MP_MIXED
                                                                    : MP_PARALLEL;
      break;
    case CT_MESSAGE_RFC822:
      // Replaces whatever transfer encoding the loop stored in partState.
      r->partState = PSTATE_MESSAGE;
      break;
    default:
      break;
  }
  return 0;
}

const ReceiveEntries TEST_ENTRIES = {test_headers, nullptr, nullptr, nullptr, nullptr, nullptr};

// One attachment field as the test reads it.
struct Item {
  uint16_t field;
  uint16_t kind;
  std::string name;
  std::string bytes;  // text items: host line ends as "\n", NUL dropped
  uint32_t flags;
  std::vector<Item> nested;
  // The size as the attachment states it, before the line ends and the closing NUL of a text item
  // are edited in bytes. It also holds when the data is not in memory and bytes is empty.
  uint32_t size;
  bool inFile;
};

// Walks the field list up to QMF_END and calls itself for each nested message, so the result
// mirrors the tree of messages. A null record gives an empty list.
std::vector<Item> items_of(QmfField* record) {
  std::vector<Item> out;
  for (QmfField* f = record; f && f->id != QMF_END; ++f) {
    if (f->id != CXE_FLD_ATT_FIRST && f->id != CXE_FLD_ATT_NESTED) continue;
    auto* a = static_cast<CxeAttachment*>(const_cast<void*>(f->value.p));
    Item it{f->id,
            a->kind,
            a->display_name ? static_cast<const char*>(a->display_name) : "",
            "",
            att_group_flags(a),
            {},
            a->data_size,
            a->data_file != nullptr};
    if (a->data_mem) it.bytes.assign(static_cast<const char*>(a->data_mem), a->data_size);
    if (a->kind == SMTP_ATT_TEXT) {
      // The cast matters: where char is signed, the byte 0xCC reads as a negative number and would
      // never equal 0xCC.
      for (char& c : it.bytes)
        if (static_cast<unsigned char>(c) == 0xCC) c = '\n';
      if (!it.bytes.empty() && it.bytes.back() == 0) it.bytes.pop_back();
    }
    if (a->nested) it.nested = items_of(a->nested);
    out.push_back(it);
  }
  return out;
}

// Each test swaps in the small header step, converts texts and looks at copies of the resulting
// items. The converted message itself stays in the program's context until the next convert or
// TearDown drops it.
class Body : public StartedProgramSuite<Body> {
 protected:
  static void SetUpTestSuite() { start_suite("/tmp/body-XXXXXX", {}, "", {}); }
  void SetUp() override {
    StartedProgramSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the context is used.
    if (HasFatalFailure()) return;
    before_ = receive_set_entries(ctx(), &TEST_ENTRIES);
  }
  void TearDown() override {
    (void)receive_set_entries(ctx(), before_);
    drop();
  }
  CxeCtx* ctx() { return program_->ctx; }
  void drop() {
    CxeCtx* c = ctx();
    // Envelope and message may be the same field, which must be freed only once. Both pointers are
    // cleared afterwards because drop runs again at the next convert and in TearDown.
    if (c->msg.envelope && c->msg.envelope != c->msg.message) QmfFreeField(c->msg.envelope, 0x200);
    if (c->msg.message) QmfFreeField(c->msg.message, 0x200);
    c->msg.envelope = c->msg.message = nullptr;
  }
  // Files in the work directory.
  size_t work_files() {
    char dir[QMIO_PATH_MAX];
    if (CxeGetWorkDir(ctx(), dir) != 0) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // The message (headers and body) converted; its items. `encoding` are
  // the items of an Encoding header.
  QmRc convert_encoded(std::string text, const std::vector<std::string>& encoding, std::vector<Item>* items) {
    // The list is handed over through the fixture and emptied again, so that a later plain convert
    // runs without Encoding items.
    encoding_ = encoding;
    const QmRc rc = convert(std::move(text), items);
    encoding_.clear();
    return rc;
  }
  // Runs the steps by hand: start a message, set up the reader and record, read the outermost
  // headers, then process the body. The text is taken by value because the reader works on a
  // writable buffer that must last for the whole call.
  QmRc convert(std::string text, std::vector<Item>* items) {
    drop();
    CxeCtx* c = ctx();
    EXPECT_EQ(CxeStartBody(c), 0);
    LineReader r{};
    EXPECT_EQ(LineReaderInit(&r, nullptr, text.data(), static_cast<uint32_t>(text.size())), 0);
    r.current = r.buffer;
    PartRecord rec{};
    CxeAddr collector;
    rec.hostMode = 1;
    rec.headerTable = MimeHeaderTable;
    rec.reader = &r;
    rec.collector = &collector;
    InitPartRecord(&rec);
    QmRc rc = test_headers(c, &rec);
    // Encoding items go in after the header step and before the body step that uses them; after a
    // first error the rest are skipped.
    for (const std::string& e : encoding_)
      if (!rc) rc = AddEncodingItem(&rec, e.c_str());
    if (!rc) rc = ProcessData(c, &rec);
    // The clean-up runs on errors too. The record goes before the collector and the reader, since
    // it points to both.
    FreePartRecord(&rec);
    CxeAddrFree(&collector);
    LineReaderFree(&r);
    *items = items_of(c->msg.message);
    return rc;
  }
  const ReceiveEntries* before_ = nullptr;
  std::vector<std::string> encoding_;
};

TEST_F(Body, MixedTextAndNamedBase64Attachment) {
  std::vector<Item> it;
  // The "=" at the line end joins "Hello " and "world". The line end before a boundary belongs to
  // the boundary, so the text has no final "\n", and the epilogue gives no item.
  ASSERT_EQ(convert("Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                    "--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\nHello =\r\nworld\r\nline two\r\n"
                    "--XX\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQF/w==\r\n--XX--\r\nepilogue\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
  EXPECT_EQ(it[0].bytes, "Hello world\nline two");
  EXPECT_EQ(it[1].kind, SMTP_ATT_FILE);
  EXPECT_EQ(it[1].name, "a.bin");
  // Twelve base64 characters with two "=" make 9 - 2 = 7 bytes. The length is given because the
  // first byte is NUL and would end the string.
  EXPECT_EQ(it[1].bytes, std::string("\x00\x01\x02\x03\x04\x05\xff", 7));
  EXPECT_EQ(it[1].flags & ATT_GROUP_NOT_TEXT, ATT_GROUP_NOT_TEXT);
}

TEST_F(Body, PreambleBecomesCountedAttachmentEmptyOneNothing) {
  std::vector<Item> it;
  ASSERT_EQ(convert("Content-Type: multipart/mixed; boundary=B\r\n\r\nThis is a preamble.\r\n"
                    "--B\r\n\r\nbody\r\n--B--\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].name, "PART000");
  EXPECT_EQ(it[0].bytes, "This is a preamble.");
  EXPECT_EQ(it[1].bytes, "body");
  ASSERT_EQ(convert("Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nbody\r\n--B--\r\n", &it), 0);
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
}

TEST_F(Body, AlternativeInsideMixedIsFlaggedAndLaterPartsReadNormally) {
  std::vector<Item> it;
  ASSERT_EQ(convert("Content-Type: multipart/mixed; boundary=O\r\n\r\n"
                    "--O\r\nContent-Type: multipart/alternative; boundary=I\r\n\r\n"
                    "--I\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                    "--I\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--I--\r\n"
                    "--O\r\nContent-Type: application/octet-stream\r\n\r\nraw\r\n--O--\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].bytes, "plain");
  EXPECT_EQ(it[1].bytes, "<p>html</p>");
  EXPECT_EQ(it[1].flags & ATT_GROUP_ALTERNATIVE, ATT_GROUP_ALTERNATIVE);
  EXPECT_EQ(it[2].bytes, "raw");
  // The alternative flag must end with the inner multipart and not stick to the outer one's next
  // part.
  EXPECT_EQ(it[2].flags & ATT_GROUP_ALTERNATIVE, 0u);
}

TEST_F(Body, EncapsulatedMessageIsNested) {
  std::vector<Item> it;
  ASSERT_EQ(convert("Content-Type: multipart/mixed; boundary=Z\r\n\r\n"
                    "--Z\r\n\r\nouter\r\n--Z\r\nContent-Type: message/rfc822\r\n\r\n"
                    "Subject: inner\r\n\r\ninner text\r\n--Z--\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].bytes, "outer");
  EXPECT_EQ(it[1].field, CXE_FLD_ATT_NESTED);
  ASSERT_EQ(it[1].nested.size(), 1u);
  EXPECT_EQ(it[1].nested[0].bytes, "inner text");
}

TEST_F(Body, DigestPartsAreNestedMessages) {
  std::vector<Item> it;
  // The empty line after each "--d" ends the part's own, empty headers; "Subject:" already belongs
  // to the nested message.
  ASSERT_EQ(convert("Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\nfirst\r\n"
                    "--d\r\n\r\nSubject: two\r\n\r\nsecond\r\n--d--\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 2u);
  for (const Item& i : it) EXPECT_EQ(i.field, CXE_FLD_ATT_NESTED);
  ASSERT_EQ(it[1].nested.size(), 1u);
  EXPECT_EQ(it[1].nested[0].bytes, "second");
}

TEST_F(Body, BrokenBase64TextIsTakenUndecoded) {
  std::vector<Item> it;
  ASSERT_EQ(convert("Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nnot base64 !!\r\n", &it),
            0);
  ASSERT_EQ(it.size(), 1u);
  // With no boundary after it, the text keeps its last line end.
  EXPECT_EQ(it[0].bytes, "not base64 !!\n");
}

TEST_F(Body, UuencodedBlockBetweenParagraphs) {
  std::vector<Item> it;
  // "hello\n" uuencoded.
  ASSERT_EQ(convert("\r\nfirst\r\n\r\nbegin 0 x.txt\r\n&:&5L;&\\*\r\n`\r\nend\r\n\r\nsecond\r\n", &it), 0);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
  // The text on both sides of the block is one item and comes first. Of the two blank lines around
  // the block, one remains.
  EXPECT_EQ(it[0].bytes, "first\n\nsecond\n");
  EXPECT_EQ(it[1].kind, SMTP_ATT_FILE);
  EXPECT_EQ(it[1].name, "x.txt");
  EXPECT_EQ(it[1].bytes, "hello\n");
}

TEST_F(Body, HostileUuencodeEndsAsText) {
  std::vector<Item> it;
  ASSERT_EQ(convert("\r\nbegin 644 x\r\ngarbage that is not uuencoded at all, far too long a line to be a uu line "
                    "of data\r\n_!!\r\n",
                    &it),
            0);
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
  // The "begin" line looked valid, so it has to be given back to the text once the lines after it
  // fail to decode.
  EXPECT_NE(it[0].bytes.find("begin 644 x"), std::string::npos);
}

TEST_F(Body, BinHexBlockIsKeptAsItsTextAndAnOpenOneLeavesNothing) {
  std::vector<Item> it;
  const std::string block =
      "(This file must be converted with BinHex 4.0)\r\n:$f*TEQKPH#jdCA0d,R0TG!\"6594%8dP8)3#3\"!\r\n"
      "!!!!:\r\n";
  ASSERT_EQ(convert("\r\nbefore\r\n" + block + "after\r\n", &it), 0);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
  EXPECT_EQ(it[0].bytes, "before\nafter\n");
  EXPECT_EQ(it[1].kind, SMTP_ATT_FILE);
  EXPECT_EQ(it[1].bytes, block);
  // Without its closing ":" the block is text, and no work file stays.
  const size_t files = work_files();
  std::string open_block = "\r\n(This file must be converted with BinHex 4.0)\r\n:$f*TEQKPH#jdCA0d\r\n";
  for (int i = 0; i < 200; ++i) open_block += std::string(64, 'A') + "\r\n";  // past the memory part
  ASSERT_EQ(convert(open_block + "no end\r\n", &it), 0);
  ASSERT_EQ(it.size(), 1u);
  EXPECT_EQ(it[0].kind, SMTP_ATT_TEXT);
  // The 200 lines of 64 characters alone are 12800 bytes, so a larger size shows that the long run
  // was not lost when the block turned into text.
  EXPECT_GT(it[0].size, 200u * 64);
  EXPECT_EQ(work_files(), files + (it[0].inFile ? 1 : 0)) << "only the text item's own file";
}

TEST_F(Body, EncodingHeaderItemsInOrder) {
  std::vector<Item> it;
  // "Encoding: 2 Text, 4 UUENCODE" read by the header step: two text lines,
  // then a uuencoded block of four lines; the rest is text again.
  ASSERT_EQ(convert_encoded("\r\nline one\r\nline two\r\nbegin 644 y.txt\r\n&:&5L;&\\*\r\n`\r\nend\r\nlast\r\n",
                            {"2 Text", "4 UUENCODE"}, &it),
            0);
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].bytes, "line one\nline two\n");
  EXPECT_EQ(it[1].name, "y.txt");
  EXPECT_EQ(it[1].bytes, "hello\n");
  EXPECT_EQ(it[2].bytes, "last\n");
}

TEST_F(Body, DeepNestingStaysWithinTheLimits) {
  std::string multi;
  // Each part opens the next multipart and no boundary is ever closed. Only success and some item
  // are asked for here, not a particular depth.
  for (int i = 0; i < 10000; ++i)
    multi += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
  multi += "\r\nleaf\r\n";
  std::vector<Item> it;
  EXPECT_EQ(convert(multi, &it), 0);
  EXPECT_FALSE(it.empty());
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += "Content-Type: message/rfc822\r\n\r\n";
  nested += "\r\nleaf\r\n";
  EXPECT_EQ(convert(nested, &it), 0);
  uint32_t depth = 0;
  // Follows the last item of each level down while it is a nested message. Of the 1000 messages,
  // exactly ENCAPSULATION_DEPTH_MAX may become nested items.
  for (const std::vector<Item>* level = &it; !level->empty() && level->back().field == CXE_FLD_ATT_NESTED;
       level = &level->back().nested)
    ++depth;
  EXPECT_EQ(depth, ENCAPSULATION_DEPTH_MAX);
}

}  // namespace
