// The header step's tokenizers over header texts in memory: header names and
// the 80-character rule, structured-value tokens, address-list items, the
// keyword tables, Content-Type parameters and Encoding items.
#include "inetconv/headers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/addrsyntax.h"
#include "charset_test_util.h"
#include "cxenv1a/hosttext.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "inetconv/textstream.h"

namespace {

// A reader over a copy of the text.
struct TextReader {
  std::string text;
  LineReader r{};
  // The set-up is checked with EXPECT because a constructor cannot contain the ASSERT macros.
  explicit TextReader(const std::string& t) : text(t) {
    EXPECT_EQ(LineReaderInit(&r, nullptr, text.data(), static_cast<uint32_t>(text.size())), 0);
    r.current = r.buffer;
  }
  ~TextReader() { LineReaderFree(&r); }
  // readPos counts from the start of the buffer, which holds the whole text, so the same offset
  // fits the copy in text.
  std::string rest() const { return text.substr(r.readPos); }
};

TEST(Headers, ClassifyHeaderLine) {
  struct Row {
    std::string line;
    uint32_t inPart;
    int rc;
    int32_t id, group;
    std::string value;  // what the reader is left at
  };
  // The limit of 80 includes the colon: 79 characters and a colon are still a header, 80 and a
  // colon end the block.
  const std::string n79(79, 'x'), n80(80, 'x');
  // Names match without regard to case, and a Resent- name or Apparently-To gives the id of the
  // plain header. Inside a body part Subject keeps its id but falls into the skipped group, while
  // Content-Type is still read. A blank before the colon makes the name an unknown one.
  const std::vector<Row> rows = {
      {"From: a@b\n", 0, 0, HDR_FROM, HDR_GROUP_ADDRESS, "a@b\n"},
      {"TO:\t  a@b\n", 0, 0, HDR_TO, HDR_GROUP_ADDRESS_LIST, "a@b\n"},
      {"Resent-To: a@b\n", 0, 0, HDR_TO, HDR_GROUP_ADDRESS_LIST, "a@b\n"},
      {"RESENT-FROM: a@b\n", 0, 0, HDR_FROM, HDR_GROUP_ADDRESS, "a@b\n"},
      {"Apparently-To: a@b\n", 0, 0, HDR_TO, HDR_GROUP_ADDRESS_LIST, "a@b\n"},
      {"Content-Type: text/plain\n", 1, 0, HDR_CONTENT_TYPE, HDR_GROUP_CONTENT_TYPE, "text/plain\n"},
      {"Subject: hi\n", 1, 0, HDR_SUBJECT, HDR_GROUP_SKIPPED, "hi\n"},
      {"Subject: hi\n", 0, 0, HDR_SUBJECT, HDR_GROUP_TEXT, "hi\n"},
      {"X-Mailer: z\n", 0, 0, HDR_OTHER, HDR_GROUP_SKIPPED, "z\n"},
      {"Subject : hi\n", 0, 0, HDR_OTHER, HDR_GROUP_SKIPPED, "hi\n"},
      {n79 + ": v\n", 0, 0, HDR_OTHER, HDR_GROUP_SKIPPED, "v\n"},
      {n80 + ": v\n", 0, 1, 0, 0, ""},
      {n80 + "x: v\n", 0, 1, 0, 0, ""},
      {"no colon here\n", 0, 1, 0, 0, ""},
      {"\n", 0, 1, 0, 0, ""},
      {"", 0, 1, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    TextReader t(row.line);
    PartRecord rec{};
    rec.reader = &t.r;
    rec.inBodyPart = row.inPart;
    ASSERT_EQ(ClassifyHeaderLine(&rec), row.rc);
    // Where the line is not a header the record holds no result to compare.
    if (row.rc) continue;
    EXPECT_EQ(rec.headerId, row.id);
    EXPECT_EQ(rec.headerGroup, row.group);
    EXPECT_EQ(t.rest(), row.value);
  }
}

TEST(Headers, ReadHeaderToken) {
  // The number beside a token is the return code: 0 when a semicolon ended it and more follows, 1
  // at the end of the header, where the reader stands on the next header line.
  struct Row {
    std::string value;
    std::vector<std::pair<std::string, int>> tokens;
    std::string rest;
  };
  const std::string t255(255, 'a');
  // Comments in parentheses are dropped, nested ones too. Quotes go but protect what they hold, so
  // name="x;y\"z" is one token, name=x;y"z. Runs of blanks, control characters and folds shrink to
  // one blank. Of 256 characters the last is lost, yet the reader still moves to the end of the
  // value.
  const std::vector<Row> rows = {
      {"text/plain; charset=iso-8859-1\nX: y\n", {{"text/plain", 0}, {"charset=iso-8859-1", 1}}, "X: y\n"},
      {"text/plain;\r\n charset=\"us-ascii\"\r\nX: y\r\n",
       {{"text/plain", 0}, {"charset=us-ascii", 1}},
       "X: y\r\n"},
      {"1.0 (produced by (nested \\) x) mailer)\n", {{"1.0", 1}}, ""},
      {"a; name=\"x;y\\\"z\"\n", {{"a", 0}, {"name=x;y\"z", 1}}, ""},
      {"  a \t\x01 b  \n\tc\n", {{"a b c", 1}}, ""},
      {"attachment;\n\tfilename=f.txt", {{"attachment", 0}, {"filename=f.txt", 1}}, ""},
      {t255 + "\n", {{t255, 1}}, ""},
      {t255 + "b\n", {{t255, 1}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    TextReader t(row.value);
    for (const auto& [want, end] : row.tokens) {
      char out[HEADER_TOKEN_MAX + 1];
      EXPECT_EQ(ReadHeaderToken(&t.r, out), end);
      EXPECT_EQ(std::string(out), want);
    }
    EXPECT_EQ(t.rest(), row.rest);
  }
}

TEST(Headers, ReadAddressItem) {
  // The last address arrives together with CX_NO_MORE, so a caller has to use the item before it
  // stops. An empty address with that code means that nothing was left.
  struct Item {
    std::string address, mailbox;
    QmRc rc;
  };
  struct Row {
    std::string value;
    std::vector<Item> items;
    std::string rest;
  };
  // A bare address gets angle brackets in the mailbox text, and a comment after an address becomes
  // the name before it. Encoded words stay undecoded here. Empty items between commas are skipped,
  // but a comma at the end gives one more, empty call. The name of a group is dropped, and its
  // semicolon ends the address before it.
  const std::vector<Row> rows = {
      {"a@b, \"Roe, Jane\" <jane@x.example>\nX: y\n",
       {{"a@b", "<a@b>", 0}, {"jane@x.example", "\"Roe, Jane\" <jane@x.example>", CX_NO_MORE}},
       "X: y\n"},
      {"<@r.example:u@h.example>\n", {{"@r.example:u@h.example", "<@r.example:u@h.example>", CX_NO_MORE}}, ""},
      {"u@h (the (nested) user)\n", {{"u@h", "the (nested) user <u@h>", CX_NO_MORE}}, ""},
      {"Jane\r\n Roe <j@x>,\r\n =?iso-8859-1?q?J=F6rg?= <g@x>\r\n",
       {{"j@x", "Jane Roe <j@x>", 0}, {"g@x", "=?iso-8859-1?q?J=F6rg?= <g@x>", CX_NO_MORE}},
       ""},
      {"a@b,,c@d\n", {{"a@b", "<a@b>", 0}, {"c@d", "<c@d>", CX_NO_MORE}}, ""},
      {"a@b,\n", {{"a@b", "<a@b>", 0}, {"", "", CX_NO_MORE}}, ""},
      {"\n", {{"", "", CX_NO_MORE}}, ""},
      {"friends: a@b, c@d;\n", {{"a@b", "<a@b>", 0}, {"c@d", "<c@d>", 0}, {"", "", CX_NO_MORE}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    TextReader t(row.value);
    for (const Item& want : row.items) {
      char address[ADDR_TEXT_ROOM], mailbox[ADDR_TEXT_ROOM];
      EXPECT_EQ(ReadAddressItem(&t.r, address, mailbox), want.rc);
      EXPECT_EQ(std::string(address), want.address);
      EXPECT_EQ(std::string(mailbox), want.mailbox);
    }
    EXPECT_EQ(t.rest(), row.rest);
  }
}

TEST(Headers, KeywordsParametersAndEncodingItems) {
  struct Kw {
    const char* text;
    const KeywordRow* table;
    char stop;
    int32_t code;
    const char* after;
  };
  // The whole word has to match, so text/plainx is not text/plain. On a match the pointer stops
  // right behind the keyword; the unknown words here are passed over to their end and give the
  // fallback code, CT_OTHER or PSTATE_PLAIN.
  const Kw kws[] = {
      {"Multipart/Digest; b", ContentTypeTable, ';', CT_MULTIPART_DIGEST, "; b"},
      {"text/plainx", ContentTypeTable, ';', CT_OTHER, ""},
      {"text/html", ContentTypeTable, ';', CT_OTHER, ""},
      {"BASE64 ", TransferEncodingTable, 0, PSTATE_BASE64, " "},
      {"x-uue", TransferEncodingTable, 0, PSTATE_UUENCODE, ""},
      {"gzip", TransferEncodingTable, 0, PSTATE_PLAIN, ""},
      {"inline", DispositionTable, 0, DISP_INLINE, ""},
      {"FileName=a", DispositionParamTable, '=', PARAM_NAME, "=a"},
  };
  for (const Kw& k : kws) {
    SCOPED_TRACE(k.text);
    // LookupKeyword moves the pointer it is given, so it works on a copy and the row keeps its
    // text.
    const char* p = k.text;
    EXPECT_EQ(LookupKeyword(&p, k.table, k.stop), k.code);
    EXPECT_STREQ(p, k.after);
  }

  // One record serves all the parameter checks. Its content type is set by hand in between because
  // it decides which parameters are read.
  PartRecord rec{};
  rec.contentType = CT_TEXT_PLAIN;
  ApplyContentTypeParam("charset=ISO-8859-1", &rec, CHARSET_NONE);
  EXPECT_STREQ(rec.charsetName, "ISO-8859-1");
  EXPECT_NE(rec.charset, CHARSET_NONE);
  ApplyContentTypeParam("charset=utf-8", &rec, CHARSET_NONE);
  EXPECT_EQ(rec.charset, CHARSET_NONE);  // not in the table: the whole message is kept
  ApplyContentTypeParam("boundary=zz", &rec, CHARSET_NONE);
  EXPECT_EQ(rec.boundarySeen, 0u);  // text/plain reads no boundary
  rec.contentType = CT_MULTIPART_MIXED;
  const std::string long_boundary = "boundary=" + std::string(100, 'b');
  ApplyContentTypeParam(long_boundary.c_str(), &rec, CHARSET_NONE);
  EXPECT_EQ(rec.boundarySeen, 1u);
  EXPECT_EQ(std::strlen(rec.boundary), PART_BOUNDARY_ROOM - 1);
  ApplyContentTypeParam("boundary=", &rec, CHARSET_NONE);  // empty: ignored
  // The length is still that of the cut boundary, so the empty parameter did not overwrite it.
  EXPECT_EQ(std::strlen(rec.boundary), PART_BOUNDARY_ROOM - 1);
  rec.contentType = CT_OCTET_STREAM;
  ApplyContentTypeParam("name=f.bin", &rec, CHARSET_NONE);
  EXPECT_STREQ(rec.name, "f.bin");

  struct Enc {
    const char* token;
    int32_t lines, kind;
    const char* name;
  };
  // The count, the kind and the name may be left out: a missing count gives -1, a missing kind
  // gives text, a missing name stays empty.
  const Enc encs[] = {
      {"12 UUEncode name", 12, ENC_KIND_UUENCODE, "name"},
      {"Text", -1, ENC_KIND_TEXT, ""},
      {"40", 40, ENC_KIND_TEXT, ""},
      {"7 binhex f.hqx", 7, ENC_KIND_BINHEX, "f.hqx"},
  };
  for (const Enc& e : encs) ASSERT_EQ(AddEncodingItem(&rec, e.token), 0);
  const EncodingItem* item = rec.encodingHead;
  // Items are appended, so the list follows the order in which they were added.
  for (const Enc& e : encs) {
    SCOPED_TRACE(e.token);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->lines, e.lines);
    EXPECT_EQ(item->kind, e.kind);
    EXPECT_STREQ(item->name, e.name);
    item = item->next;
  }
  EXPECT_EQ(item, nullptr);
  // The current item is left on the first one, not on the item added last.
  EXPECT_EQ(rec.encodingCurrent, rec.encodingHead);
  FreePartRecord(&rec);
  EXPECT_EQ(rec.encodingHead, nullptr);
}

}  // namespace

namespace {

TEST(Headers, RecipientNotesAreLastInFirstOut) {
  RecipientNote* head = nullptr;
  // The note keeps the pointer and not a copy, which the comparison of addresses below checks, so
  // a reason has to outlive its notes.
  static const char reason[] = "user not found";
  for (const char* a : {"a@x.example", "b@x.example", "c@x.example"})
    ASSERT_EQ(PushRecipientNote(&head, a, reason, 1), 0);
  std::vector<std::string> order;
  while (RecipientNote* n = PopRecipientNote(&head)) {
    order.push_back(n->address);
    EXPECT_EQ(n->reason, reason);
    // A popped note belongs to the caller and goes back as a single block.
    _QmmmFree(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c@x.example", "b@x.example", "a@x.example"}));
  // An empty address and a null reason are accepted.
  ASSERT_EQ(PushRecipientNote(&head, "", nullptr, 2), 0);
  FreeRecipientNotes(&head);
  EXPECT_EQ(head, nullptr);
  // An empty list gives null, which is also what ends the loop above.
  EXPECT_EQ(PopRecipientNote(&head), nullptr);
}

}  // namespace

namespace {

// The growing texts end in a zero byte, so they can be read as C strings; a null block counts as
// empty.
std::string block_text(void* block) { return block ? std::string(static_cast<char*>(block)) : std::string(); }

TEST(Headers, GrowingHostTexts) {
  // The append functions take the address of the block pointer: null starts a new block and later
  // calls grow it, possibly at another address. The caller frees it once at the end.
  void* raw = nullptr;
  ASSERT_EQ(AppendRawText(&raw, "Subject: a", 10), 0);
  ASSERT_EQ(AppendRawText(&raw, "\r\n b", 4), 0);
  EXPECT_EQ(block_text(raw), "Subject: a\r\n b");
  _QmmmFree(raw);

  // A value decoded a line at a time: the words of both lines join, the
  // blank between two words goes.
  WordDecodeState ws{};
  // init marks the start of a value. It is not set again before the second line, so the state
  // still knows that the first line ended in an encoded word.
  ws.init = 1;
  ws.iso88591Substitute = ws.defaultCharset = CHARSET_NONE;
  void* subject = nullptr;
  const std::string first = "=?ISO-8859-1?Q?caf=E9?=", second = " =?ISO-8859-1?Q?_au_lait?=";
  ASSERT_EQ(DecodeHeaderWords(&ws, &subject, first.data(), static_cast<uint32_t>(first.size())), 0);
  // The blank before the second word is dropped. The one seen in the result before "au" comes from
  // the underscore inside the word, which stands for a blank in Q encoding.
  ASSERT_EQ(DecodeHeaderWords(&ws, &subject, second.data(), static_cast<uint32_t>(second.size())), 0);
  EXPECT_EQ(charset_test::utf8_of_host(block_text(subject)), "caf\xC3\xA9 au lait");
  // Bad base64 in a word: the appended part is cut off, the text kept.
  ws.init = 1;
  // The exclamation mark is not a base64 character. The call fails but leaves the block as it was,
  // so the caller can go on with the earlier text and still has to free it.
  const std::string bad = " =?ISO-8859-1?B?!!!?=";
  EXPECT_NE(DecodeHeaderWords(&ws, &subject, bad.data(), static_cast<uint32_t>(bad.size())), 0);
  EXPECT_EQ(charset_test::utf8_of_host(block_text(subject)), "caf\xC3\xA9 au lait");
  _QmmmFree(subject);

  void* plain = nullptr;
  ASSERT_EQ(AppendHostText(&plain, ", ", 2, nullptr), 0);
  ASSERT_EQ(AppendHostText(&plain, "Jane", 4, nullptr), 0);
  EXPECT_EQ(charset_test::utf8_of_host(block_text(plain)), ", Jane");
  _QmmmFree(plain);

  ws.init = 1;
  // The words are decoded, and the plain text behind them, with its blank and the address, is
  // carried over. The result is a 16-bit text that the caller frees.
  uint16_t* name = DecodeDisplayName(&ws, "=?ISO-8859-1?Q?Andr=E9?= Roe <a@x.example>");
  ASSERT_NE(name, nullptr);
  std::string host8(4 * 64, '\0');
  // The conversion returns the length it wrote, and the resize cuts the spare zero bytes that
  // would break the comparison.
  host8.resize(QmWS6toS6(name, reinterpret_cast<uint8_t*>(host8.data()), host8.size()));
  EXPECT_EQ(charset_test::utf8_of_host(host8), "Andr\xC3\xA9 Roe <a@x.example>");
  _QmmmFree(name);
}

}  // namespace
