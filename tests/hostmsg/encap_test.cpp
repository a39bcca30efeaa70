// Encapsulated items on a started gateway: one table of packet streams read
// from memory and from a stored file in the work directory, compared with
// the distribution the stand-in's packet helpers build; and the search for
// the encapsulated attachment in a message record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/result.h"
#include "host_fixture.h"
#include "hostmsg/encap.h"
#include "hostmsg/msgfile.h"

namespace {

using Bytes = std::vector<unsigned char>;
using hostfix::GatewaySuite;

// Low byte first: 42019, which is 0xA423, goes into the stream as 0x23 0xA4, the same two bytes
// the truncated streams in the table below are written with.
void put_u16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<unsigned char>(v & 0xFF));
  b->push_back(static_cast<unsigned char>(v >> 8));
}

// Builds a one-field record, lets QmePutStructFields turn it into a packet block and copies that
// block by its allocated size. Block and record are freed here, so callers get a plain vector and
// the live-block counts in the tests stay unaffected.
Bytes packet_bytes(uint16_t kind, uint16_t field, uint32_t number) {
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&rec, field, 1, 0, number, 2), QM_OK);
  void* pkt = nullptr;
  EXPECT_EQ(QmePutStructFields(kind, rec, &pkt), QM_OK);
  Bytes b(static_cast<unsigned char*>(pkt), static_cast<unsigned char*>(pkt) + _QmmmSize(pkt));
  _QmmmFree(pkt);
  QmfFreeField(rec);
  return b;
}
// The destination number travels in field 72, which describe() reads back, so dest_pkt(7) shows up
// there as "D7(...)".
Bytes dest_pkt(uint32_t n) { return packet_bytes(QME_PKT_DEST, 72, n); }
Bytes user_pkt(uint32_t n) { return packet_bytes(QME_PKT_USER, 129, n); }

// One stream packet: id, length, data.
void add(Bytes* s, uint16_t id, const Bytes& data) {
  put_u16(s, id);
  // The length counts the data alone, not the four bytes of id and length, and must fit in 16
  // bits.
  put_u16(s, static_cast<uint16_t>(data.size()));
  s->insert(s->end(), data.begin(), data.end());
}

// What a distribution holds: each destination's number and its users' bytes.
std::string describe(QmdlList* dist) {
  // Two distributions are compared as text. Each user packet is prefixed with its size, so the
  // boundaries between packets count as well as their bytes; a destination without users ends in
  // an empty pair, as in "D7()".
  std::string out;
  for (void* e = QmdlGet(dist, QMDL_FIRST); e; e = QmdlGet(dist, QMDL_NEXT)) {
    QmfField* rec = nullptr;
    EXPECT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &rec), QM_OK);
    const QmfField* no = QmfLocateField(72, rec);
    out += "D" + std::to_string(no ? no->value.u : 0) + "(";
    const QmfField* users = QmfLocateField(QME_PKT_USER, rec);
    auto* ul = users ? static_cast<QmdlList*>(users->value.p) : nullptr;
    for (void* u = QmdlGet(ul, QMDL_FIRST); u; u = QmdlGet(ul, QMDL_NEXT)) {
      out += std::to_string(_QmmmSize(u)) + ":";
      out.append(static_cast<const char*>(u), _QmmmSize(u));
      // The blocks QmdlGet hands out are freed by this loop, users and destinations alike. The
      // user list hangs off rec, so rec may be freed only after the inner walk.
      _QmmmFree(u);
    }
    out += ")";
    QmfFreeField(rec);
    _QmmmFree(e);
  }
  return out;
}

// The same two destinations with three users, built by the packet helpers.
std::string helper_built() {
  QmdlList* dist = nullptr;
  QmdlList* cur = nullptr;
  // A 0 fills the row and is skipped: destination 1 gets users 10 and 11, destination 2 only user
  // 12. This must match the order of packets in two_dests, or the comparison fails.
  const uint32_t users[2][2] = {{10, 11}, {12, 0}};
  for (uint32_t d = 1; d <= 2; ++d) {
    Bytes dp = dest_pkt(d);
    void* blk = _QmmmAlloc(dp.size());
    std::memcpy(blk, dp.data(), dp.size());
    EXPECT_EQ(QmeInsertHostPkt(blk, &dist, 5, &cur), QM_OK);
    _QmmmFree(blk);
    for (uint32_t u : users[d - 1]) {
      if (!u) continue;
      Bytes up = user_pkt(u);
      blk = _QmmmAlloc(up.size());
      std::memcpy(blk, up.data(), up.size());
      // cur was set by the QmeInsertHostPkt call just before, which is what ties the user to the
      // destination of this round.
      EXPECT_EQ(QmeInsertItemPkt(blk, dist, cur), QM_OK);
      _QmmmFree(blk);
    }
  }
  std::string d = describe(dist);
  QmdlDestroy(&dist);
  return d;
}

// A string literal cannot be a template argument, so the suite name needs a named array at
// namespace scope.
constexpr char kEncapsulatedItemsSuite[] = "encap";

class EncapsulatedItems : public GatewaySuite<kEncapsulatedItemsSuite> {
 protected:
  void SetUp() override {
    GatewaySuite::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function; without this check the
    // code below would go on with a context that may not be ready.
    if (HasFatalFailure()) return;
    char work[240];
    ASSERT_EQ(CxeGetWorkDir(ctx_, work), 0);
    work_ = work;
  }
  // A record with one attachment of `kind` in `field`, its stream in memory
  // or in a stored file of the work directory.
  QmfField* record(const Bytes& stream, bool stored, uint16_t kind = 0x2000, uint16_t field = 42002) {
    CxeAttachment* a = CxeAttachmentNew();
    a->kind = kind;
    a->data_size = static_cast<uint32_t>(stream.size());
    if (stored) {
      // The counter keeps names apart when one test stores several streams.
      const std::string name = "encap" + std::to_string(++files_) + ".bin";
      // The stream object is a temporary, so the file is flushed and closed at the end of this
      // statement, before anything reads it.
      std::ofstream(work_ + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
      // The attachment keeps the bare file name, without the work directory.
      a->data_file = static_cast<char*>(_QmmmAlloc(name.size() + 1));
      std::memcpy(a->data_file, name.c_str(), name.size() + 1);
    } else {
      // An empty stream still gets a block of one byte, so data_mem is set and data_size alone
      // says there is nothing to read.
      a->data_mem = _QmmmAlloc(stream.size() ? stream.size() : 1);
      if (!stream.empty()) std::memcpy(a->data_mem, stream.data(), stream.size());
    }
    QmfField* rec = nullptr;
    // The record takes the attachment over: the tests free only the record, and the live-block
    // check expects the attachment to go with it.
    EXPECT_EQ(QmfAddFieldObject(&rec, field, 1, 0, &a->head), QM_OK);
    return rec;
  }
  std::string work_;
  int files_ = 0;
};

TEST_F(EncapsulatedItems, PacketStreamsFromMemoryAndStoredFiles) {
  Bytes two_dests;
  add(&two_dests, CXE_ENCAP_DEST, dest_pkt(1));
  add(&two_dests, CXE_ENCAP_USER, user_pkt(10));
  add(&two_dests, CXE_ENCAP_USER, user_pkt(11));
  add(&two_dests, CXE_ENCAP_DEST, dest_pkt(2));
  add(&two_dests, CXE_ENCAP_USER, user_pkt(12));
  Bytes with_id0;
  add(&with_id0, 0, Bytes{1, 2, 3});
  add(&with_id0, CXE_ENCAP_DEST, dest_pkt(7));
  // The length covers the bytes after the head plus two of the last four.
  Bytes into_tail;
  add(&into_tail, CXE_ENCAP_DEST, dest_pkt(1));
  // For a packet with 20 bytes of data the stream has 24, so the length becomes 22 with 20 bytes
  // left. Only the low byte is set here, which works while the stream is no longer than 257 bytes.
  into_tail[2] = static_cast<unsigned char>(into_tail.size() - 2);
  into_tail[3] = 0;
  Bytes user_first;
  add(&user_first, CXE_ENCAP_USER, user_pkt(10));
  add(&user_first, CXE_ENCAP_DEST, dest_pkt(1));
  Bytes trailing3 = two_dests;
  // Three bytes are one short of a packet head, so they are expected to be ignored rather than
  // refused.
  trailing3.insert(trailing3.end(), {0x23, 0xA4, 0x00});

  const std::string expected = helper_built();
  struct Case {
    const char* what;
    Bytes stream;
    // Two results, because a packet with id 0 is refused when read from memory but passed over
    // when read from a file.
    QmRc memory_rc, stored_rc;
    const std::string* dist;  // null: no field 42019
  };
  // The cases keep pointers to the expected texts, so these need to be named variables that
  // outlive the loop.
  const std::string d7 = "D7()";
  const Case cases[] = {
      {"empty stream", {}, 0, 0, nullptr},
      {"three bytes", {0x23, 0xA4, 0x01}, 0, 0, nullptr},
      {"two destinations, three users", two_dests, 0, 0, &expected},
      {"three bytes after the packets", trailing3, 0, 0, &expected},
      {"id 0 packet", with_id0, QM_PKT_BAD_ID, 0, &d7},
      {"length into the last four bytes", into_tail, QM_PKT_BAD_HEAD, QM_PKT_BAD_HEAD, nullptr},
      {"user packet first", user_first, QM_PKT_BAD_HEAD, QM_PKT_BAD_HEAD, nullptr},
  };
  for (const Case& c : cases) {
    for (bool stored : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (stored ? " (stored)" : " (memory)"));
      // Counted before the record is built and again after it is freed, so a block left behind on
      // a refused stream fails the case too.
      const long live = cxenv_mem_live_blocks();
      QmfField* rec = record(c.stream, stored);
      const QmRc want = stored ? c.stored_rc : c.memory_rc;
      EXPECT_EQ(CxeGetEncapsulatedItem(ctx_, &rec), want);
      const QmfField* dist = QmfLocateField(QME_PKT_DEST, rec);
      // A refused stream must leave no partial distribution in the record, even where the case
      // names one for the stored form.
      if (want != 0 || !c.dist) {
        EXPECT_EQ(dist, nullptr);
      } else {
        ASSERT_NE(dist, nullptr);
        EXPECT_EQ(dist->type, 1);
        EXPECT_EQ(dist->length, 0);
        EXPECT_EQ(describe(QmdlFromObject(static_cast<const QmfObjectHead*>(dist->value.p))), *c.dist);
      }
      QmfFreeField(rec);
      EXPECT_EQ(cxenv_mem_live_blocks(), live);
    }
  }
}

TEST_F(EncapsulatedItems, MemoryStreamIsReadUpToItsBlockAndSizeDefaultsToIt) {
  Bytes s;
  add(&s, CXE_ENCAP_DEST, dest_pkt(3));
  // A recorded size beyond the block is cut to the block.
  QmfField* rec = record(s, false);
  auto* att = static_cast<CxeAttachment*>(QmfLocateField(42002, rec)->value.p);
  att->data_size = 100000;
  EXPECT_EQ(CxeGetEncapsulatedItem(ctx_, &rec), 0);
  ASSERT_NE(QmfLocateField(QME_PKT_DEST, rec), nullptr);
  QmfFreeField(rec);
  // A descriptor without a size takes the block's.
  void* blk = _QmmmAlloc(s.size());
  std::memcpy(blk, s.data(), s.size());
  QmfField* desc = nullptr;
  ASSERT_EQ(QmfAddFieldRef(&desc, 16, static_cast<uint16_t>(s.size()), 1, 0, blk), QM_OK);
  QmdlList* list = nullptr;
  EXPECT_EQ(CxeReadItemPackets(ctx_, desc, &list), 0);
  EXPECT_EQ(describe(list), "D3()");
  QmdlDestroy(&list);
  QmfFreeField(desc);
  _QmmmFree(blk);
}

TEST_F(EncapsulatedItems, OnlyAField42002OfKind2000CountsAsTheItem) {
  Bytes s;
  add(&s, CXE_ENCAP_DEST, dest_pkt(1));
  struct Case {
    const char* what;
    uint16_t field, kind;
    uint32_t f35;  // 0: no field 35
    QmRc rc;
    // Kept apart from rc because success does not imply a distribution: field 35 with bit 4 gives
    // 0 and adds none.
    bool dist;
  };
  const Case cases[] = {
      {"item in 42002", 42002, 0x2000, 0, 0, true},
      {"item only in 42001", 42001, 0x2000, 0, CXE_NOT_FOUND, false},
      {"42002 of another kind", 42002, 4, 0, CXE_NOT_FOUND, false},
      {"none, field 35 with bit 4", 42001, 0x2000, 0x04, 0, false},
      {"none, field 35 without bit 4", 42001, 0x2000, 0x03, CXE_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QmfField* rec = record(s, false, c.kind, c.field);
    if (c.f35) ASSERT_EQ(QmfAddFieldNum(&rec, 35, 0, 0, c.f35, 4), QM_OK);
    EXPECT_EQ(CxeGetEncapsulatedItem(ctx_, &rec), c.rc);
    EXPECT_EQ(QmfLocateField(QME_PKT_DEST, rec) != nullptr, c.dist);
    QmfFreeField(rec);
  }
  // A missing descriptor is answered with QM_NO_MEMORY, so that code alone does not prove that
  // memory ran out.
  EXPECT_EQ(CxeReadItemPackets(ctx_, nullptr, nullptr), QM_NO_MEMORY);
}

}  // namespace
