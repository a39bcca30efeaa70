// Renderings of host items for mailbox clients, over a store mailbox of the
// test's own: a short item in memory and no file, a long one in a work file
// that its release removes, the message id of the record number, no MIME
// fields without MIME, a kept whole received message byte for byte (and a
// look-alike without the inbound mark composed instead), an item carrying
// another addressed like the item it carries; python3's email parser reads
// every composed rendering without defects. Renderings kept across sessions
// follow every change of the item but its field 740, the directory file and
// the MIME choice, and go with the item.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cxenv1a/diag.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "cxenv1a/store_fixture.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "hostmsg/encap.h"
#include "inetconv/agent.h"
#include "inetconv/attvalues.h"
#include "inetconv/render.h"
#include "services/mailbox/mailbox_host.h"

namespace {

constexpr uint16_t F_CLASS = 76, F_SUBJECT = 116, F_SENT = 34, F_TEXT = 42001, F_FILE = 42002;
constexpr uint32_t SENT = 1767607200;  // Mon, 05 Jan 2026 10:00:00 UTC

CxeAttachment* memory_attachment(uint16_t kind, const std::string& bytes, const char* name) {
  CxeAttachment* a = CxeAttachmentNew();
  a->kind = kind;
  a->data_size = static_cast<uint32_t>(bytes.size());
  a->data_mem = _QmmmAlloc(bytes.size() ? bytes.size() : 1);
  std::memcpy(a->data_mem, bytes.data(), bytes.size());
  a->display_name = _QmmmAlloc(std::strlen(name) + 1);
  std::memcpy(a->display_name, name, std::strlen(name) + 1);
  return a;
}

class Rendering : public MailboxHost {
 protected:
  void SetUp() override {
    MailboxHost::SetUp();
    // The program's strings file: the names of kept received texts, the error text.
    std::string self = std::string(TOLVANE_BIN_DIR) + "/services_mailbox_tests";
    char* argv[] = {self.data(), nullptr};
    CxeState* s = program_.ctx->state;
    ASSERT_EQ(
        CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", 1, argv, &strings_), 0);
    s->strings = &strings_;
    std::snprintf(program_.agent()->internetDomain, AGENT_DOMAIN_ROOM, "%s", "demo.example");
    ASSERT_EQ(login("PO1", "jsmith"), 0);
    agent_thread(program_.ctx)->mimeFlag = 1;
  }
  void TearDown() override {
    MailboxHost::TearDown();
    program_.ctx->state->strings = nullptr;
    CxeFreeStrings(&strings_);
  }
  // A mail item with a subject and a body text (host 8-bit text, plain ASCII here).
  static QmfField* item(const std::string& subject, const std::string& body) {
    QmfField* rec = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&rec, F_CLASS, 1, 0, 1, 4), QM_OK);
    EXPECT_EQ(QmfAddFieldNum(&rec, 35, 1, 0, 1, 4), QM_OK);
    EXPECT_EQ(QmfAddFieldNum(&rec, F_SENT, 1, 0, SENT, 4), QM_OK);
    EXPECT_EQ(QmfAddFieldCopy(&rec, F_SUBJECT, static_cast<uint16_t>(subject.size() + 1), 1, 0, subject.c_str()),
              QM_OK);
    CxeAttachment* text = memory_attachment(4, body + '\0', "body.txt");
    EXPECT_EQ(QmfAddFieldObject(&rec, F_TEXT, 1, 0, &text->head), QM_OK);
    return rec;
  }
  // Files the record in the in-box; its record number.
  uint32_t store(QmfField* rec) {
    EXPECT_EQ(store_add_member(&rec, 0, false), QM_OK);
    EXPECT_EQ(QmeItemCreate(session(), &rec), QM_OK);
    const uint32_t recno = store_recno_of(rec);
    QmfFreeField(rec);
    return recno;
  }
  // The rendering's bytes, from memory or from its work file.
  std::string text_of(const MailItem& m) const {
    if (m.memoryText) return std::string(static_cast<const char*>(m.memoryText), m.renderedSize);
    return TempDir::get(work_ + "/" + m.workFile);
  }
  size_t work_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(work_)) n += e.is_regular_file();
    return n;
  }
  // python3's email parser over the text, defects raised; its Subject.
  std::string parsed_subject(const std::string& text) {
    const std::string path = gateway_ / "rendering.eml";
    TempDir::put(path, text);
    const std::string cmd =
        "python3 -c \"import email,email.policy,sys; p=email.policy.default.clone(raise_on_defect=True);"
        " m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=p);"
        " [x.get_content() for x in m.walk() if not x.is_multipart()]; print(m['Subject'])\" " +
        path;
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      EXPECT_EQ(pclose(f), 0) << text;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  MailServiceCounters counters_{};
  CxeStringTable strings_{};
};

TEST_F(Rendering, AShortItemInMemoryALongOneInAWorkFileGoneAfterTheRelease) {
  struct Row {
    const char* name;
    std::string body;
    bool inFile;
  } rows[] = {
      {"short", "a short body\r\n", false},
      {"long", std::string(400, 'x') + "\r\n" + std::string(9000, 'y') + "\r\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MailItem m{};
    m.recordNumber = store(item(r.name, r.body));
    ASSERT_EQ(MailItemRender(program_.ctx, &m, &counters_), 0);
    EXPECT_EQ(m.errorText, 0u);
    EXPECT_EQ(m.memoryText != nullptr, !r.inFile);
    EXPECT_EQ(m.workFile[0] != '\0', r.inFile);
    EXPECT_EQ(work_files(), r.inFile ? 1u : 0u);
    const std::string text = text_of(m);
    EXPECT_EQ(text.size(), m.renderedSize);
    char id[32];
    std::snprintf(id, sizeof id, "Message-Id: <%08X@", m.recordNumber);
    EXPECT_NE(text.find(id), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("\r\nDate: Mon, 05 Jan 2026 10:00:00 +0000\r\n"), std::string::npos)
        << text.substr(0, 400);
    EXPECT_EQ(parsed_subject(text), r.name);
    if (r.inFile)
      EXPECT_TRUE(std::regex_match(std::string(m.workFile), std::regex("x[0-9a-f]{7}\\.0[0-9a-z]{2}")));
    MailItemRelease(program_.ctx, &m);
    EXPECT_EQ(work_files(), 0u);
    EXPECT_EQ(m.memoryText, nullptr);
    EXPECT_EQ(m.workFile[0], '\0');
  }
  EXPECT_EQ(counters_.conversionFailures.load(), 0u);
}

TEST_F(Rendering, AFailedConversionCountsOnceAndBecomesTheErrorText) {
  // Over 8 KB: the rendering's work file is opened at the first flush, and
  // every open fails.
  MailItem m{};
  m.recordNumber = store(item("long", std::string(9000, 'y') + "\r\n"));
  cxenv_fail_set("QmioOpen:0:0x8206");  // every try of a name
  ASSERT_EQ(MailItemRender(program_.ctx, &m, &counters_), 0);
  cxenv_fail_set(nullptr);
  EXPECT_EQ(m.errorText, 1u);
  EXPECT_NE(text_of(m).find("cannot be read or converted"), std::string::npos) << text_of(m);
  EXPECT_EQ(counters_.conversionFailures.load(), 1u);
  EXPECT_EQ(counters_.readFailures.load(), 0u);
  MailItemRelease(program_.ctx, &m);
  EXPECT_EQ(work_files(), 0u);
}

TEST_F(Rendering, TheRecordNumberNamesTheMessageAndMimeOffWritesNoMimeFields) {
  for (uint16_t mime : {1, 0}) {
    SCOPED_TRACE(mime);
    agent_thread(program_.ctx)->mimeFlag = mime;
    QmfField* rec = item("numbered", "body\r\n");
    program_.ctx->msg.message = program_.ctx->msg.envelope = rec;
    MailItem m{};
    m.recordNumber = 0x1A2B;
    ASSERT_EQ(SMTPConvertMessage(program_.ctx, &m), 0);
    program_.ctx->msg.message = program_.ctx->msg.envelope = nullptr;
    const std::string text = text_of(m);
    EXPECT_NE(text.find("Message-Id: <00001A2B@demo.example>\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Content-") != std::string::npos, mime == 1) << text;
    EXPECT_EQ(text.find("Mime-Version") != std::string::npos, mime == 1) << text;
    EXPECT_EQ(parsed_subject(text), "numbered");
    MailItemRelease(program_.ctx, &m);
    QmfFreeField(rec);
  }
}

TEST_F(Rendering, AKeptWholeReceivedMessageIsTheRenderingByteForByte) {
  const std::string received =
      "Received: from mx.example.org\r\nFrom: <a@example.org>\r\nSubject: as received\r\n"
      "X-Odd:  kept  as  is\r\n\r\n.a dot line\r\nbody\r\n";
  struct Row {
    const char* name;
    uint16_t mark;  // typed value 6, 0 none
    bool whole;
    bool received_headers;   // the received From is in the rendering
    const char* memoryFork;  // the store's bound of forks read into memory
  } rows[] = {
      {"marked by the inbound conversion", ATT_RECEIVED_WHOLE, true, true, ""},
      {"marked, read back as a work file", ATT_RECEIVED_WHOLE, true, true, "0"},
      {"the name alone", 0, false, false, ""},
      {"marked as a header block: its fields, then the host body", ATT_RECEIVED_HEADERS, false, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::setenv("CXENV_STORE_MEMORY_FORK", r.memoryFork, 1);
    QmfField* rec = item("host subject", "host body\r\n");
    CxeAttachment* a =
        memory_attachment(1, received, r.mark == ATT_RECEIVED_HEADERS ? "INTERNET.HDR" : "INTERNET.MSG");
    if (r.mark) ASSERT_EQ(AddAttachmentValue(a, ATT_VALUE_RECEIVED_KEPT, &r.mark, sizeof r.mark), 0);
    ASSERT_EQ(QmfAddFieldObject(&rec, F_FILE, 1, 0, &a->head), QM_OK);
    MailItem m{};
    m.recordNumber = store(rec);
    ASSERT_EQ(MailItemRender(program_.ctx, &m, &counters_), 0);
    ::unsetenv("CXENV_STORE_MEMORY_FORK");
    const std::string text = text_of(m);
    if (*r.memoryFork) EXPECT_NE(m.workFile[0], '\0');  // the store's work file is the rendering
    if (r.whole)
      EXPECT_EQ(text, received);
    else
      EXPECT_NE(text, received);
    // In the header block: a host user's attachment of that name is only a part.
    const std::string head = text.substr(0, text.find("\r\n\r\n"));
    EXPECT_EQ(head.find("From: <a@example.org>") != std::string::npos, r.received_headers) << text;
    if (r.mark == ATT_RECEIVED_HEADERS) {
      EXPECT_NE(text.find("host body"), std::string::npos) << text;
      EXPECT_EQ(text.find(".a dot line"), std::string::npos) << text;  // the received body is not copied
      EXPECT_EQ(parsed_subject(text), "as received");
    }
    MailItemRelease(program_.ctx, &m);
    EXPECT_EQ(work_files(), 0u);
  }
}

// Host 16-bit text of ASCII, as a field value.
QmRc add_w16(QmfField** rec, uint16_t id, const char* s) {
  std::vector<uint16_t> w(s, s + std::strlen(s));
  w.push_back(0);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(w.size() * 2), 1, 0, w.data());
}

// A destination packet (DEMO/PO1) and its user packet, as the host's
// delivery writes them; type 1 is To, 2 Cc.
std::vector<std::pair<uint16_t, std::string>> addressing(const char* user, uint32_t type) {
  QmfField* d = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&d, 72, 1, 0, 1, 2), QM_OK);
  EXPECT_EQ(add_w16(&d, 52, "DEMO"), QM_OK);
  EXPECT_EQ(add_w16(&d, 71, "PO1"), QM_OK);
  QmfField* u = nullptr;
  EXPECT_EQ(add_w16(&u, 128, user), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&u, 129, 1, 0, 1, 2), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&u, 44, 1, 0, type, 2), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&u, 42057, 1, 0, 6, 2), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&u, 131, 1, 0, 0, 4), QM_OK);
  std::vector<std::pair<uint16_t, std::string>> out;
  for (auto [id, rec] : {std::pair{CXE_ENCAP_DEST, d}, std::pair{CXE_ENCAP_USER, u}}) {
    void* pkt = nullptr;
    EXPECT_EQ(QmePutStructFields(id, rec, &pkt), QM_OK);
    out.emplace_back(id, std::string(static_cast<const char*>(pkt), _QmmmSize(pkt)));
    _QmmmFree(pkt);
    QmfFreeField(rec);
  }
  return out;
}

// The record's own distribution of those packets.
void add_distribution(QmfField** rec, const std::vector<std::pair<uint16_t, std::string>>& packets) {
  QmdlList* dist = nullptr;
  QmdlList* cur = nullptr;
  for (const auto& [id, bytes] : packets) {
    void* blk = _QmmmAlloc(bytes.size());
    std::memcpy(blk, bytes.data(), bytes.size());
    EXPECT_EQ(id == CXE_ENCAP_DEST ? QmeInsertHostPkt(blk, &dist, 5, &cur) : QmeInsertItemPkt(blk, dist, cur),
              QM_OK);
    _QmmmFree(blk);
  }
  EXPECT_EQ(QmfAddFieldObject(rec, QME_PKT_DEST, 1, 0, QmdlObject(dist)), QM_OK);
}

// The packet stream of an encapsulated item: id, length, packet, ...
std::string packet_stream(const std::vector<std::pair<uint16_t, std::string>>& packets) {
  std::string s;
  for (const auto& [id, bytes] : packets) {
    const unsigned char head[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(bytes.size()),
                                   static_cast<unsigned char>(bytes.size() >> 8)};
    s.append(reinterpret_cast<const char*>(head), 4);
    s += bytes;
  }
  return s;
}

// The header lines of a rendering that name its recipients.
std::string recipient_lines(const std::string& text) {
  std::string out;
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 2);
  for (size_t at = 0; at < head.size();) {
    const size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    if (line.rfind("To:", 0) == 0 || line.rfind("Cc:", 0) == 0) out += line + "\n";
    at = end + 2;
  }
  return out;
}

TEST_F(Rendering, AnItemCarryingAnotherIsAddressedLikeTheItemItCarries) {
  const auto packets = addressing("mmuster", 1);
  // The same addressing as the item's own distribution: what to expect.
  QmfField* own = item("carried", "body\r\n");
  add_distribution(&own, packets);
  MailItem m{};
  m.recordNumber = store(own);
  ASSERT_EQ(MailItemRender(program_.ctx, &m, &counters_), 0);
  const std::string want = recipient_lines(text_of(m));
  MailItemRelease(program_.ctx, &m);
  ASSERT_NE(want.find("mmuster"), std::string::npos) << want;
  struct Row {
    const char* name;
    std::string stream;
    const char* memoryFork;
    bool rendered;
  } rows[] = {
      {"in memory", packet_stream(packets), "", true},
      {"read back as a work file", packet_stream(packets), "0", true},
      {"a user packet before its destination", packet_stream({packets[1], packets[0]}), "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::setenv("CXENV_STORE_MEMORY_FORK", r.memoryFork, 1);
    QmfField* rec = item("carried", "body\r\n");
    CxeAttachment* a = memory_attachment(CXE_ATT_ENCAPSULATED, r.stream, "ITEM");
    ASSERT_EQ(QmfAddFieldObject(&rec, F_FILE, 1, 0, &a->head), QM_OK);
    MailItem c{};
    c.recordNumber = store(rec);
    const uint32_t reads = counters_.readFailures.load(), conversions = counters_.conversionFailures.load();
    ASSERT_EQ(MailItemRender(program_.ctx, &c, &counters_), 0);
    ::unsetenv("CXENV_STORE_MEMORY_FORK");
    const std::string text = text_of(c);
    EXPECT_EQ(c.errorText, r.rendered ? 0u : 1u) << text;
    if (r.rendered) {
      EXPECT_EQ(recipient_lines(text), want) << text;
      EXPECT_EQ(parsed_subject(text), "carried");
    }
    // Neither a read failure nor a conversion failure.
    EXPECT_EQ(counters_.readFailures.load(), reads);
    EXPECT_EQ(counters_.conversionFailures.load(), conversions);
    MailItemRelease(program_.ctx, &c);
    EXPECT_EQ(work_files(), 0u);
  }
}

// Each rendering through the kept renderings: true when the item was read.
TEST_F(Rendering, KeptRenderingsFollowTheItemTheDirectoryAndTheMimeChoice) {
  const uint32_t recno = store(item("kept", "the body\r\n"));
  int step = 0;
  auto render = [&](std::string* text_r) {
    MailItem m{};
    m.recordNumber = recno;
    Traced trace(gateway_ / ("trace" + std::to_string(++step) + ".txt"));
    EXPECT_EQ(MailItemRenderKept(program_.ctx, &m, &counters_), 0);
    EXPECT_EQ(m.errorText, 0u);
    *text_r = text_of(m);
    EXPECT_EQ(text_r->size(), m.renderedSize);
    MailItemRelease(program_.ctx, &m);
    return trace.text().find("QmeReadWholeItem") != std::string::npos;
  };
  auto change = [&](uint16_t id, const void* value, uint16_t length) {
    QmfField* changes = nullptr;
    ASSERT_EQ(QmfAddFieldCopy(&changes, id, length, 0, 0, value), QM_OK);
    QmfRecordEntry targets[2] = {{QME_TARGET_ITEM, 0, 0, recno, nullptr, {}}, {}};
    ASSERT_EQ(QmeItemModify(session(), targets, changes), QM_OK);
    QmfFreeField(changes);
  };
  std::string first, again;
  EXPECT_TRUE(render(&first));
  EXPECT_FALSE(render(&again));
  EXPECT_EQ(again, first);
  const uint32_t pop_data[2] = {1, static_cast<uint32_t>(first.size())};  // a server's own sizes and marks
  change(MAIL_FLD_POP_DATA, pop_data, sizeof pop_data);
  EXPECT_FALSE(render(&again));
  EXPECT_EQ(again, first);
  change(F_SUBJECT, "changed", 8);
  EXPECT_TRUE(render(&again));
  EXPECT_EQ(parsed_subject(again), "changed");
  const std::string changed = again;
  EXPECT_FALSE(render(&again));
  EXPECT_EQ(again, changed);
  agent_thread(program_.ctx)->mimeFlag = 0;
  EXPECT_TRUE(render(&again));
  EXPECT_EQ(again.find("Mime-Version"), std::string::npos) << again;
  EXPECT_FALSE(render(&again));
  agent_thread(program_.ctx)->mimeFlag = 1;
  EXPECT_FALSE(render(&again));
  EXPECT_EQ(again, changed);
  // Addresses come from the directory: a rewritten directory file counts.
  const std::string dir_file = host_.dir() / "cxdir.txt";
  const std::string directory = TempDir::get(dir_file);
  ::unlink(dir_file.c_str());
  TempDir::put(dir_file, directory);
  EXPECT_TRUE(render(&again));
  EXPECT_EQ(again, changed);
  MailItemForgetKept(program_.ctx, &recno, 1);
  EXPECT_TRUE(render(&again));
  EXPECT_EQ(again, changed);
}

}  // namespace
