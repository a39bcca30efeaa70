// Item text rendering against golden files (tests/hostmsg/stdmsg/*.in item
// descriptions, *.ref rendered text, 0xCC shown as a line end) with a
// fixture strings table; rooms of every size give the same text; dates and
// the 12-hour clock against python3's datetime; durations; open results.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/result.h"
#include "engine/stages.h"
#include "host_fixture.h"
#include "hostmsg/msgfile.h"
#include "hostmsg/stdmsg.h"
#include "tests/fixture_strings.h"

namespace {

using hostfix::GatewaySuite;

// Texts of the fixture table: short, some with leading blanks.
const std::map<uint16_t, const char*> kFixtureTexts = {
    {27, "Sunday"},      {28, "Monday"},   {29, "Tuesday"},     {30, "Wednesday"},   {31, "Thursday"},
    {32, "Friday"},      {33, "Saturday"}, {34, "Type: "},      {35, "Comments: "},  {36, "  From: "},
    {37, "Company: "},   {38, "Caller: "}, {39, "Bc: "},        {40, "To: "},        {41, "Phone: "},
    {42, "Place: "},     {43, "Cc: "},     {44, "Subject: "},   {45, "Date: "},      {46, "Start: "},
    {47, "Posted: "},    {48, "Length: "}, {49, "Due: "},       {50, "Priority: "},  {53, "Note"},
    {54, "Appointment"}, {55, "Task"},     {56, "Phone"},       {59, "<"},           {60, ">"},
    {61, "private"},     {62, "s200"},     {63, "s300"},        {64, "s400"},        {65, "s500"},
    {66, "s600"},        {67, "high"},     {68, "low"},         {69, "reply by "},   {70, " end"},
    {71, "reply soon"},  {72, "notify"},   {73, "notify note"}, {74, "notify task"}, {75, "B75   "},
    {76, "B76   "},      {77, "B77   "},   {78, "B78   "},      {79, "B79"},         {80, "B80"},
    {81, "B81"},         {83, "day"},      {84, "days"},        {85, "hour"},        {86, "hours"},
    {87, "min"},         {88, "mins"},
};

class FixtureStrings : public FixtureStringTable {
 public:
  explicit FixtureStrings(int32_t language) : FixtureStringTable(kFixtureTexts, 300, language) {}
};

// An item built from a description: one directive a line.
//   class mail|note|task|appointment|phone   mask N   style N   width N
//   lang N   notify N
//   f ID text TEXT       a host text field (\s a blank, \xHH a byte)
//   f ID seq N FORMAT    FORMAT (with %d = 1..N) N times, one after another
//   f ID num N           a number field (decimal or 0x)
//   f ID occ A,B,...     a nested structure: numbers "34=S" and "7=S"
//   body TEXT            the text part (\n a line end)
struct Item {
  // Starts null and is built up by the add functions, which take its address. Item owns it and
  // frees it in the destructor; copying is deleted because two items would free the same record.
  QmfField* record = nullptr;
  // All bits set, so a description without a mask line leaves nothing out by mask.
  uint32_t mask = 0xFFFFFFFF;
  uint16_t style = 1;
  uint16_t width = 70;
  int32_t language = CXE_LANG_US;
  uint32_t notify = 0;
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() { QmfFreeField(record); }
};

// An escaped character without a meaning of its own stands for itself, so two backslashes give
// one. For example, a\sb\x41 becomes "a bA". A backslash at the very end is kept, and \x with
// fewer than two characters after it gives a plain x.
std::string unescape(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      if (c == 'x' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        // Skips the first digit and the second; the loop's own step then moves past them.
        i += 2;
        continue;
      }
      out += c == 'n' ? '\n' : c == 's' ? ' ' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The stored length counts the terminating zero and must fit 16 bits, so a text may have at most
// 65534 bytes.
void add_text(QmfField** rec, uint16_t id, const std::string& text) {
  ASSERT_EQ(QmfAddFieldCopy(rec, id, static_cast<uint16_t>(text.size() + 1), 0, 0, text.c_str()), 0);
}
void add_num(QmfField** rec, uint16_t id, uint32_t v) { ASSERT_EQ(QmfAddFieldNum(rec, id, 0, 0, v, 4), 0); }
// The text is copied into its own block with the terminating zero, and data_size counts that zero
// too. Only the record keeps a pointer to the attachment after this returns.
void add_body(QmfField** rec, const std::string& text) {
  CxeAttachment* att = CxeAttachmentNew();
  att->kind = CXE_ATT_KIND_TEXT;
  att->data_mem = _QmmmAlloc(text.size() + 1);
  std::memcpy(att->data_mem, text.c_str(), text.size() + 1);
  att->data_size = static_cast<uint32_t>(text.size() + 1);
  ASSERT_EQ(QmfAddFieldObject(rec, CXE_FLD_ATT_FIRST, 1, 0, &att->head), 0);
}

// Works line by line: settings go into the item, while class, body and f lines add fields to its
// record in the order they are written. A failed ASSERT or FAIL returns only from this function,
// so the caller goes on with a partly filled item and the test is marked as failed.
void parse_item(const std::string& description, Item* item) {
  static const std::map<std::string, uint32_t> classes = {
      {"mail", 0x01}, {"note", 0x02}, {"task", 0x04}, {"appointment", 0x08}, {"phone", 0x10}};
  std::istringstream in(description);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "class") {
      std::string c;
      words >> c;
      add_num(&item->record, 76, classes.at(c));
    } else if (key == "mask" || key == "style" || key == "width" || key == "lang" || key == "notify") {
      std::string v;
      words >> v;
      // Base 0 lets a description write masks as 0x200 or in decimal; a leading zero would be read
      // as octal.
      const auto n = static_cast<uint32_t>(std::stoul(v, nullptr, 0));
      if (key == "mask") item->mask = n;
      if (key == "style") item->style = static_cast<uint16_t>(n);
      if (key == "width") item->width = static_cast<uint16_t>(n);
      if (key == "lang") item->language = static_cast<int32_t>(n);
      if (key == "notify") item->notify = n;
    } else if (key == "body") {
      // Cuts off "body" and one blank, taking the text from the whole line so that its inner and
      // leading blanks survive. The blank is required: a line of just "body" is too short for
      // substr and throws.
      add_body(&item->record, unescape(line.substr(5)));
    } else if (key == "f") {
      unsigned id = 0;
      std::string kind;
      words >> id >> kind;
      const auto fid = static_cast<uint16_t>(id);
      std::string rest;
      std::getline(words, rest);
      // Removes only the separating blank, so any further leading blanks belong to the text.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (kind == "text") {
        add_text(&item->record, fid, unescape(rest));
      } else if (kind == "seq") {
        // The count ends at the first blank and the rest is the format. For example, "3 u%d\s"
        // gives "u1 u2 u3 ", since the escapes are resolved before the numbers are put in. Each
        // repetition is cut at 255 characters by the buffer.
        const size_t sp = rest.find(' ');
        const int n = std::stoi(rest.substr(0, sp));
        const std::string fmt = unescape(rest.substr(sp + 1));
        std::string text;
        char buf[256];
        for (int i = 1; i <= n; ++i) {
          std::snprintf(buf, sizeof buf, fmt.c_str(), i);
          text += buf;
        }
        add_text(&item->record, fid, text);
      } else if (kind == "num") {
        add_num(&item->record, fid, static_cast<uint32_t>(std::stoul(rest, nullptr, 0)));
      } else if (kind == "occ") {
        // Builds a separate record first and then attaches it as one field. For example,
        // "34=100,53=0x200" gives two number fields; the ids are decimal, the values may also be
        // hexadecimal.
        QmfField* nested = nullptr;
        std::istringstream parts(rest);
        std::string part;
        while (std::getline(parts, part, ',')) {
          const size_t eq = part.find('=');
          add_num(&nested, static_cast<uint16_t>(std::stoul(part.substr(0, eq))),
                  static_cast<uint32_t>(std::stoul(part.substr(eq + 1), nullptr, 0)));
        }
        ASSERT_EQ(QmfAddFieldRecord(&item->record, fid, 0, 0, nested), 0);
      } else {
        FAIL() << "unknown field kind " << kind;
      }
    } else {
      FAIL() << "unknown directive " << key;
    }
  }
}

// Host text shown readably: 0xCC as a line end, other bytes outside
// printable ASCII (and the backslash) as \xHH.
std::string show(const std::string& host) {
  std::string out;
  char buf[8];
  // The bytes must be unsigned here: as a signed char, 0xCC would be negative and match neither
  // the line end nor the upper range.
  for (unsigned char c : host) {
    if (c == 0xCC) {
      // A real 0x0A byte in the host text is shown as \x0A, so it cannot be mistaken for this line
      // end. Likewise a backslash becomes \x5C and cannot look like the start of an escape.
      out += '\n';
    } else if (c < 0x20 || c >= 0x7F || c == '\\') {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Binary mode keeps line ends as they are. A file that cannot be opened gives an empty string, so
// a missing .ref shows up as a difference in the comparison.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

constexpr char kStandardMsgSuite[] = "stdmsg";

// What is rendered depends on the item and also on the strings table, time zone and notifyOnClose
// value in ctx_. SetUp saves these three and TearDown puts them back, so tests and helpers may
// change them freely.
class StandardMsg : public GatewaySuite<kStandardMsgSuite> {
 protected:
  void SetUp() override {
    GatewaySuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it is checked before
    // ctx_ is used.
    if (HasFatalFailure()) return;
    saved_strings_ = ctx_->state->strings;
    saved_zone_ = ctx_->state->config.timeZone;
    saved_notify_ = ctx_->state->desc.notifyOnClose;
    ctx_->state->config.timeZone = nullptr;  // dates in GMT
  }
  void TearDown() override {
    ctx_->state->strings = saved_strings_;
    ctx_->state->config.timeZone = saved_zone_;
    ctx_->state->desc.notifyOnClose = saved_notify_;
  }

  // Renders with calls of `room` bytes; the text and the last result.
  std::string render(const Item& item, uint16_t room, QmRc* rc_r = nullptr) {
    // This table lives only as long as the call, while ctx_ holds a pointer to it. The saved table
    // is therefore put back before returning.
    FixtureStrings strings(item.language);
    ctx_->state->strings = strings.table();
    ctx_->state->desc.notifyOnClose = item.notify;
    CxeStandardMsg m;
    std::string out;
    // If opening fails, the loop is skipped and the text stays empty, but the close still runs and
    // the result of the open goes to rc_r.
    QmRc rc = CxeStandardMsgOpenBase(ctx_, item.record, &m, item.mask, item.style, item.width);
    if (rc == 0) {
      std::vector<unsigned char> buf(room);
      // The bound stops a renderer that never reports its end. With a room of one byte it also
      // limits the text to a million bytes.
      for (int guard = 0; guard < 1000000; ++guard) {
        // The length goes in as the room and comes back as the bytes written, so it is set again
        // for each call. A length of 0 with result 0 marks the end.
        uint16_t len = room;
        rc = CxeStandardMsgBlock(buf.data(), &len, &m);
        if (rc != 0 || len == 0) break;
        EXPECT_LE(len, room);
        out.append(reinterpret_cast<const char*>(buf.data()), len);
      }
    }
    EXPECT_EQ(CxeStandardMsgClose(ctx_, &m), 0);
    ctx_->state->strings = saved_strings_;
    if (rc_r) *rc_r = rc;
    return out;
  }
  // The same through a stage pipeline with std_msg_stream as its source.
  std::string render_pipeline(const Item& item) {
    FixtureStrings strings(item.language);
    ctx_->state->strings = strings.table();
    ctx_->state->desc.notifyOnClose = item.notify;
    CxeStandardMsg m;
    std::string out;
    EXPECT_EQ(CxeStandardMsgOpenBase(ctx_, item.record, &m, item.mask, item.style, item.width), 0);
    CxeStage chain[2];
    CxeStage* c = chain;
    // The chain is filled from the sink to the source: collect comes first, then the stage that
    // produces the text. CxeStageAdd moves c on, while chain still points to the start for the
    // calls below.
    CxeStageAdd(&c, collect, &out, 1024);
    CxeStageAdd(&c, std_msg_stream, &m, 0);
    CxeStage* cursor = nullptr;
    EXPECT_EQ(CxeStagesAlloc(chain, &cursor), 0);
    EXPECT_EQ(CxeStagesPump(chain, &cursor), 0);
    // The stages are freed before the message is closed, because the source stage works on m.
    EXPECT_EQ(CxeStagesFree(chain), 0);
    EXPECT_EQ(CxeStandardMsgClose(ctx_, &m), 0);
    ctx_->state->strings = saved_strings_;
    return out;
  }
  // The sink of the pipeline. It appends the whole input to the string given as stage data and
  // sets the length to 0 to show that nothing is left over.
  static QmRc collect(const unsigned char* src, uint16_t* length, unsigned char*, uint16_t*, CxeStage* stage) {
    static_cast<std::string*>(stage->data)->append(reinterpret_cast<const char*>(src), *length);
    *length = 0;
    return 0;
  }

  CxeStringTable* saved_strings_ = nullptr;
  QmHandle saved_zone_ = nullptr;
  uint32_t saved_notify_ = 0;
};

const std::string kGoldenDir = std::string(TOLVANE_SOURCE_DIR) + "/tests/hostmsg/stdmsg";

// Every golden item renders as its .ref, with rooms of 64, 1024 and 65535
// bytes and through a pipeline alike (TOLVANE_UPDATE_GOLDEN=1 rewrites them).
TEST_F(StandardMsg, GoldenItemsRenderWholeInEveryRoom) {
  const auto inputs = hostfix::files_in(kGoldenDir, ".in");
  // Without a lower bound, a wrong directory would give no inputs and the test would pass without
  // checking anything.
  ASSERT_GE(inputs.size(), 6u);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in);
    Item item;
    parse_item(slurp(in), &item);
    QmRc rc = 0;
    const std::string text = render(item, 65535, &rc);
    EXPECT_EQ(rc, 0);
    const std::string ref = in.substr(0, in.size() - 3) + ".ref";
    // Writing comes before the comparison, so in an updating run the check against the .ref
    // compares the text with itself. The checks of the rooms and the pipeline below still mean
    // something then.
    if (std::getenv("TOLVANE_UPDATE_GOLDEN")) std::ofstream(ref, std::ios::binary) << show(text);
    EXPECT_EQ(show(text), slurp(ref));
    // Rooms of 1 and 7 bytes split lines and words across calls. The comparison uses the raw
    // bytes, not the readable form.
    for (uint16_t room : {1, 7, 64, 1024}) EXPECT_EQ(render(item, room), text) << "room " << room;
    EXPECT_EQ(render_pipeline(item), text);
  }
}

// Dates and times at the hours where the 12-hour clock turns, with
// python3's datetime as the oracle for the weekday and the am/pm form.
TEST_F(StandardMsg, DateLinesMatchPythonDatetime) {
  // The first five times are 00:00, 11:00, 12:00, 13:00 and 23:00 GMT on 28 December 2026, so 12
  // must appear for both midnight and noon. The last is 13:00 on 29 February 2000, a leap day.
  for (uint32_t secs : {1798416000u, 1798455600u, 1798459200u, 1798462800u, 1798498800u, 951782400u + 3600 * 13}) {
    SCOPED_TRACE(secs);
    std::string oracle;
    ASSERT_EQ(
        hostfix::run("python3 -c \"import datetime; d = datetime.datetime.fromtimestamp(" + std::to_string(secs) +
                         ", datetime.timezone.utc); "
                         "print(d.strftime('%m/%d/%Y  %I:%M ') + d.strftime('%p').lower() + "
                         "d.strftime('  (%A)  '), end='')\"",
                     &oracle),
        0);
    Item item;
    parse_item("class mail\nmask 0x200\nf 45 num " + std::to_string(secs), &item);
    // The first time, for example, gives "Date: 12/28/2026  12:00 am  (Monday)  " and a line end;
    // the two blanks after the weekday belong to the line.
    EXPECT_EQ(render(item, 1024), "Date: " + oracle + "\xCC");
  }
}

TEST_F(StandardMsg, DurationsCountDaysHoursAndMinutes) {
  // Seconds left over are dropped, so 86400 + 3600 + 60 + 1 ends at "1 min" and 59 gives no text
  // at all. Units that are zero are left out: 2 * 86400 + 120 shows days and minutes but no hours.
  // The plural starts at two.
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {86400 + 3600 + 60 + 1, "1 day, 1 hour, 1 min"},
      {59, ""},
      {60, "1 min"},
      {2 * 86400 + 120, "2 days, 2 mins"},
      {3 * 3600, "3 hours"},
  };
  const uint32_t start = 1798416000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Item item;
    // Field 34 holds the start and field 53 the end, so their difference is the duration of the
    // case.
    parse_item("class appointment\nmask 0x400\nf 34 num " + std::to_string(start) + "\nf 53 num " +
                   std::to_string(start + c.seconds),
               &item);
    // Without the start line the remembered start is 0: render both.
    item.mask = 0x408;
    const std::string text = render(item, 1024);
    // The start is rendered in the same text, so the comparison begins at the length line and runs
    // to the end. It thus also checks that nothing follows.
    const size_t at = text.find("Length: ");
    ASSERT_NE(at, std::string::npos) << show(text);
    EXPECT_EQ(text.substr(at), std::string("Length: ") + c.text + "\xCC");
  }
}

TEST_F(StandardMsg, OpenReportsNothingToRenderAndMissingDescriptors) {
  Item empty;
  parse_item("class mail\nmask 0x2000\nf 116 text no text part", &empty);
  CxeStandardMsg m;
  // The mask asks only for the text part. The item has a subject field but no body, so there is
  // nothing to render. Closing after this result must still succeed.
  EXPECT_EQ(CxeStandardMsgOpenBase(ctx_, empty.record, &m, empty.mask, 1, 70), CXE_NO_MORE);
  EXPECT_EQ(CxeStandardMsgClose(ctx_, &m), 0);

  Item only_text;
  parse_item("class mail\nmask 0x2000\nf 116 text subject\nbody just the text", &only_text);
  // The body comes out without its terminating zero, without the subject and without an added line
  // end.
  EXPECT_EQ(render(only_text, 1024), "just the text");

  QmfField* rec = nullptr;
  ASSERT_EQ(QmfAddFieldNum(&rec, 76, 0, 0, 1, 4), 0);
  // An attachment field that refers to nothing: it is present, so the open does not answer
  // CXE_NO_MORE, but its null descriptor gives CXE_OUT_OF_MEMORY.
  ASSERT_EQ(QmfAddFieldRef(&rec, CXE_FLD_ATT_FIRST, 108, 1, 0, nullptr), 0);
  EXPECT_EQ(CxeStandardMsgOpenBase(ctx_, rec, &m, 0x2000, 1, 70), CXE_OUT_OF_MEMORY);
  EXPECT_EQ(CxeStandardMsgClose(ctx_, &m), 0);
  // This record was built without an Item, so it is freed by hand, after the close.
  QmfFreeField(rec);
}

// A message sent through the host renders its text part (host text).
TEST_F(StandardMsg, HostMessageRendersItsTextPart) {
  std::string out;
  ASSERT_EQ(g_->host("send --from jsmith --to bob@example.com --subject Stand-up --body \"Ten o'clock\"", &out), 0)
      << out;
  ASSERT_EQ(CxeOpenMsgFile(ctx_), 0);
  ASSERT_EQ(CxeOpenMsgContent(ctx_), 0);
  FixtureStrings strings(CXE_LANG_US);
  ctx_->state->strings = strings.table();
  CxeStandardMsg m;
  // Renders straight from the record of the open message, so the message file is closed only after
  // the rendering is.
  ASSERT_EQ(CxeStandardMsgOpenBase(ctx_, ctx_->msg.message, &m, CXE_STD_TEXT, 1, 70), 0);
  std::string text;
  unsigned char buf[256];
  for (;;) {
    uint16_t len = sizeof buf;
    // An ASSERT that fails here leaves the test before the table is put back below; TearDown does
    // it in that case.
    ASSERT_EQ(CxeStandardMsgBlock(buf, &len, &m), 0);
    if (len == 0) break;
    text.append(reinterpret_cast<const char*>(buf), len);
  }
  EXPECT_EQ(CxeStandardMsgClose(ctx_, &m), 0);
  ctx_->state->strings = saved_strings_;
  CxeCloseMsgFile(ctx_, nullptr, 1);
  EXPECT_EQ(show(text), "Ten o'clock");
}

TEST_F(StandardMsg, FieldNativeText) {
  Item item;
  parse_item("class mail\nf 116 text Quarterly report", &item);
  char out[64];
  // Starts at a value that neither call should give, so the 0 expected for field 31 must have been
  // written by a call.
  uint32_t n = 99;
  EXPECT_EQ(CxeGetFieldNativeText(ctx_, item.record, 116, out, sizeof out, &n), 0);
  // The length does not count the terminating zero that add_text stored: 16 for this text,
  // although the field holds 17 bytes.
  EXPECT_EQ(std::string(out, n), "Quarterly report");
  // A field the record does not have is no error: the result is 0 with an empty text.
  EXPECT_EQ(CxeGetFieldNativeText(ctx_, item.record, 31, out, sizeof out, &n), 0);
  EXPECT_EQ(n, 0u);
}

}  // namespace
