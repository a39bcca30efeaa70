/*
 * Exercises the storing of a field record in a message file and its reading back, and the packet
 * lists that hold destinations and their users. The fixture builds a record with attachments, a
 * nested message and a distribution, writes it through QmeTransWriteTransEcl, reads it with
 * QmeTransReadTransEcl and compares the two field by field. Some tests go beneath that path: they
 * read or rebuild the raw body packets, or hand-edit packet bytes to check what is refused.
 * Several tests also compare the live block count before and after, so a missed or doubled
 * ownership transfer shows up as a failure.
 */
#include "cxenv1a/qme.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cxenv1a/mt.h"
#include "cxenv1a/qmcom.h"
#include "cxenv1a/qmlist.h"
#include "cxenv1a/qmmem.h"

namespace {

std::string make_tmp() {
  // mkdtemp replaces the X characters in place, so the template must be a writable array and not a
  // pointer to a literal.
  char t[] = "/tmp/qme_test.XXXXXX";
  EXPECT_NE(mkdtemp(t), nullptr);
  return t;
}

// Counts names that do not start with a dot, which leaves out "." and "..". A directory that
// cannot be opened counts as 0.
size_t count_files(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  // The low byte of i * 131 repeats every 256 bytes; the xor with i >> 8 makes neighbouring
  // 256-byte blocks differ, so a swapped or repeated block is noticed. With seed 0, byte 1 is 131
  // and byte 257 is 131 ^ 1 = 130.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7) ^ (i >> 8));
  return v;
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The empty braces build the end-of-stream iterator. A file that cannot be opened gives an empty
  // vector, just as an empty file does.
  return {std::istreambuf_iterator<char>(f), {}};
}

char* dup_text(const std::string& s) {
  // The block comes from _QmmmAlloc because it is handed to a descriptor that the record later
  // frees. The extra byte holds the terminator.
  auto* b = static_cast<char*>(_QmmmAlloc(s.size() + 1));
  std::memcpy(b, s.c_str(), s.size() + 1);
  return b;
}

void* dup_bytes(const std::vector<unsigned char>& v) {
  void* b = _QmmmAlloc(v.size());
  // data() of an empty vector may be null, which memcpy must not be given even for a length of 0.
  if (!v.empty()) std::memcpy(b, v.data(), v.size());
  return b;
}

// Every element of a Qmdl list, as bytes, in list order.
std::vector<std::vector<unsigned char>> elements(QmdlList* list) {
  std::vector<std::vector<unsigned char>> out;
  // QmdlGet hands out a copy of the element, which is freed here while the list keeps its own. The
  // walk also moves the list's current position, so a caller that relies on that position must set
  // it again afterwards.
  for (void* e = QmdlGet(list, QMDL_FIRST); e; e = QmdlGet(list, QMDL_NEXT)) {
    auto* p = static_cast<unsigned char*>(e);
    out.emplace_back(p, p + _QmmmSize(e));
    _QmmmFree(e);
  }
  return out;
}

// A distribution as a caller sees it: each destination decoded (field 72,
// field count) and, through its field 42020, its user packets' bytes.
using DistView = std::vector<std::pair<std::vector<uint32_t>, std::vector<std::vector<unsigned char>>>>;
DistView distribution(QmdlList* dist) {
  DistView out;
  for (const auto& e : elements(dist)) {
    // QmeGetStructFields is given no length, so the bytes go back into a _Qmmm block, which knows
    // its size. The decoded fields do not depend on that block, which is freed before they are
    // used.
    void* copy = dup_bytes(e);
    QmfField* d = nullptr;
    EXPECT_EQ(QmeGetStructFields(copy, QME_PKT_DEST, &d), QM_OK);
    _QmmmFree(copy);
    const QmfField* n = QmfLocateField(72, d);
    const QmfField* users = QmfLocateField(QME_PKT_USER, d);
    EXPECT_TRUE(users && users->vkind == QMF_REF);
    // The field count is part of the view so that a destination that gained or lost a field
    // compares unequal even when its number matches.
    std::vector<uint32_t> head{n ? n->value.u : 0, static_cast<uint32_t>(QmfFieldCount(d))};
    out.push_back({head, users ? elements(static_cast<QmdlList*>(const_cast<void*>(users->value.p)))
                               : std::vector<std::vector<unsigned char>>{}});
    // The user list is only referred to by the decoded field: freeing d leaves it alive in dist,
    // and the same distribution can be viewed again.
    QmfFreeField(d);
  }
  return out;
}

// Each test gets its own directory tree. att_dir holds the files a write takes forks from and
// work_dir receives the files a read makes, so counting work_dir measures the read alone.
struct Encoding : ::testing::Test {
  std::string dir = make_tmp();
  // Members are initialised in order of declaration, so dir must stay above these two, which are
  // built from it.
  std::string att_dir = dir + "/att", work_dir = dir + "/work";
  void SetUp() override {
    ASSERT_EQ(mkdir(att_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work_dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A descriptor whose data fork (and, for some, second fork) holds `bytes`,
  // in memory or in a work file of att_dir.
  CxeAttachment* attachment(const std::vector<unsigned char>& bytes, bool in_file, unsigned n) {
    CxeAttachment* a = CxeAttachmentNew();
    a->kind = 1;
    a->data_size = static_cast<uint32_t>(bytes.size());
    a->display_name = dup_text("file" + std::to_string(n) + ".bin");
    // Marks the descriptor with its number, so that two attachments exchanged on the way fail the
    // comparison of reserved58.
    a->reserved58[0] = static_cast<uint8_t>(n);
    if (in_file) {
      std::string name = "src" + std::to_string(n);
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before anything reads it. The descriptor gets the bare name, which is resolved
      // against att_dir.
      std::ofstream(att_dir + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      a->data_file = dup_text(name);
    } else {
      a->data_mem = dup_bytes(bytes);
    }
    // Of the numbers 0 to 9 this picks 0, 3, 6 and 9, and it also picks 99 for the nested
    // attachment. The second fork's size follows from the number: 303 bytes for 3, 9903 for 99.
    if (n % 3 == 0) {
      auto second = pattern(n * 100 + 3, n);
      a->fork2_size = static_cast<uint32_t>(second.size());
      a->fork2_mem = dup_bytes(second);
    }
    return a;
  }

  // The distribution stream a file must hold: {u16 id; u16 length; packet}
  // for each packet exactly as its maker encoded it.
  std::vector<unsigned char> expected_dist;
  // Appends to expected_dist in call order, so it must be called in the order the packets are
  // stored: a destination, then its users. Both header values are low byte first, so id 42020
  // (0xA424) becomes 24 A4, and a packet must be shorter than 65536 bytes for its length to fit.
  void stored_packet(uint16_t id, const void* pkt) {
    size_t n = _QmmmSize(pkt);
    const unsigned char head[4] = {static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                   static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
    expected_dist.insert(expected_dist.end(), head, head + 4);
    auto* p = static_cast<const unsigned char*>(pkt);
    expected_dist.insert(expected_dist.end(), p, p + n);
  }

  // Returns a record that owns everything attached to it, so the caller frees only the record. It
  // also fills expected_dist, so a second call in one test would double the expected stream.
  QmfField* build_record() {
    QmfField* rec = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&rec, 76, 1, 0, 1, 4), QM_OK);
    // The length 6 covers three 16-bit characters and leaves out the terminator that the literal
    // adds.
    EXPECT_EQ(QmfAddFieldCopy(&rec, 116, 6, 2, 0, "S\0u\0b\0"), QM_OK);
    // A status block: its word at offset 4 holds the status bits.
    unsigned char st[12] = {0, 0, 0, 0, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(QmfAddFieldCopy(&rec, 3, sizeof st, 1, 0, st), QM_OK);
    unsigned n = 0;
    // Five sizes, each once in memory (even n) and once in a file (odd n), give ten attachments.
    // The sizes include an empty fork, a step from 4096 to 4097, and 70000, which is more than the
    // uint16_t length of a body packet can express.
    for (size_t size : {0u, 1u, 4096u, 4097u, 70000u}) {
      for (bool in_file : {false, true}) {
        CxeAttachment* a = attachment(pattern(size, n), in_file, n);
        EXPECT_EQ(QmfAddFieldObject(&rec, 42001, 1, 0, &a->head), QM_OK);
        ++n;
      }
    }
    // A nested message carrying an attachment of its own.
    QmfField* inner = nullptr;
    EXPECT_EQ(QmfAddFieldCopy(&inner, 116, 4, 2, 0, "I\0n\0"), QM_OK);
    CxeAttachment* ia = attachment(pattern(1500, 99), false, 99);
    EXPECT_EQ(QmfAddFieldObject(&inner, 42001, 1, 0, &ia->head), QM_OK);
    CxeAttachment* nest = CxeAttachmentNew();
    nest->kind = 0x20;
    // Ownership forms a chain: the record holds nest, nest holds inner, and inner holds the
    // attachment added above.
    nest->nested = inner;
    EXPECT_EQ(QmfAddFieldObject(&rec, 42003, 1, 0, &nest->head), QM_OK);
    // Two destinations with three users between them.
    QmdlList* dist = nullptr;
    QmdlList* cur = nullptr;
    for (int d = 0; d < 2; ++d) {
      QmfField* dp = nullptr;
      EXPECT_EQ(QmfAddFieldNum(&dp, 72, 1, 0, static_cast<uint32_t>(d + 1), 2), QM_OK);
      void* pkt = nullptr;
      EXPECT_EQ(QmePutStructFields(QME_PKT_DEST, dp, &pkt), QM_OK);
      // Inserting copies the packet, so pkt is still ours to free. cur is set to the user list of
      // the new destination, and the user packets below go into that list.
      EXPECT_EQ(QmeInsertHostPkt(pkt, &dist, d == 0 ? 1 : 5, &cur), QM_OK);
      stored_packet(QME_PKT_DEST, pkt);
      _QmmmFree(pkt);
      QmfFreeField(dp);
      // The first destination gets users 10 and 11, the second only user 10, so the same user
      // number occurs under both.
      for (int u = 0; u < (d == 0 ? 2 : 1); ++u) {
        QmfField* up = nullptr;
        EXPECT_EQ(QmfAddFieldNum(&up, 129, 1, 0, static_cast<uint32_t>(10 + u), 2), QM_OK);
        // Each literal is three characters plus its implied terminator, which makes the 4 bytes
        // copied: one 16-bit letter and a 16-bit zero.
        EXPECT_EQ(QmfAddFieldCopy(&up, 128, 4, 2, 0, u ? "b\0\0" : "a\0\0"), QM_OK);
        EXPECT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), QM_OK);
        EXPECT_EQ(QmeInsertItemPkt(pkt, dist, cur), QM_OK);
        stored_packet(QME_PKT_USER, pkt);
        _QmmmFree(pkt);
        QmfFreeField(up);
      }
    }
    EXPECT_EQ(QmfAddFieldObject(&rec, QME_PKT_DEST, 1, 0, QmdlObject(dist)), QM_OK);
    EXPECT_EQ(QmfAddFieldNum(&rec, 45, 1, 0, 1700000000, 4), QM_OK);
    return rec;
  }

  // Writes the record into a new message file and closes it.
  std::string write(QmfField** rec, uint16_t kind) {
    std::string path = dir + "/m.tm";
    MtMsg m = nullptr;
    EXPECT_EQ(mt_FileCreate(path.c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
    QmcomEnv* env = nullptr;
    QmcomSession* ses = nullptr;
    QmcomMessage* enc = nullptr;
    EXPECT_EQ(QmcomInit(QMCOM_WRITE, &env), QM_OK);
    EXPECT_EQ(QmcomOpen(env, 0, &ses), QM_OK);
    EXPECT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m), QM_OK);
    EXPECT_EQ(QmcomBegin(ses), QM_OK);
    unsigned char block[QME_ITEM_KIND_SIZE] = {static_cast<unsigned char>(kind), 0};
    EXPECT_EQ(QmeTransWriteTransEcl(0, enc, 0x4412, rec, kind ? block : nullptr, att_dir.c_str(), nullptr), QM_OK);
    // Configuring with a null message detaches enc from m, which is done before m is closed.
    EXPECT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr), QM_OK);
    // Aborting the session does not take back the body packets: the tests find them when they open
    // the file again.
    EXPECT_EQ(QmcomAbort(ses), QM_OK);
    EXPECT_EQ(QmcomClose(ses), QM_OK);
    EXPECT_EQ(QmcomExit(env), QM_OK);
    EXPECT_EQ(mt_MsgClose(m), QM_OK);
    return path;
  }

  // Returns the result of the decode instead of checking it, so that tests can expect a failure.
  // The message is detached and closed in either case.
  QmRc read(const std::string& path, unsigned flags, QmfField** rec_r, uint16_t* kind_r) {
    MtMsg m = nullptr;
    EXPECT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
    QmcomMessage* enc = nullptr;
    EXPECT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m), QM_OK);
    QmRc rc = QmeTransReadTransEcl(0, enc, work_dir.c_str(), flags, rec_r, kind_r, 0);
    EXPECT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr), QM_OK);
    EXPECT_EQ(mt_MsgClose(m), QM_OK);
    return rc;
  }

  // Fetches a fork's bytes from wherever the descriptor keeps them: a memory block, a file named
  // relative to att_dir, or a stream field whose path is used as it stands. This lets a fork
  // written from memory be compared with the one a read left in a work file.
  std::vector<unsigned char> fork_of(const CxeAttachment* a, int fork) {
    const void* mem = fork == 1 ? a->data_mem : a->fork2_mem;
    const char* file = fork == 1 ? a->data_file : a->fork2_file;
    const QmfField* ref = fork == 1 ? a->data_stream : a->fork2_stream;
    if (mem) {
      auto* p = static_cast<const unsigned char*>(mem);
      return {p, p + _QmmmSize(mem)};
    }
    if (file) return slurp(att_dir + "/" + file);
    const QmfField* kind = QmfLocateField(QME_FLD_STREAM_KIND, ref);
    const QmfField* path = QmfLocateField(QME_FLD_STREAM_PATH, ref);
    EXPECT_TRUE(kind && kind->value.u == 3 && path);
    return path ? slurp(static_cast<const char*>(path->value.p)) : std::vector<unsigned char>{};
  }

  // Compares by position, so the order of fields counts too. An ASSERT ends only the current call:
  // after a mismatch inside a nested record, the outer comparison goes on with its next field.
  void expect_same(const QmfField* a, const QmfField* b, const std::string& where) {
    // The loop below stops at the zero id that ends a; equal counts are what keep b[i] in range.
    ASSERT_EQ(QmfFieldCount(a), QmfFieldCount(b)) << where;
    for (size_t i = 0; a[i].id; ++i) {
      std::string at = where + "/" + std::to_string(a[i].id);
      SCOPED_TRACE(at);
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].type, b[i].type);
      EXPECT_EQ(a[i].length, b[i].length);
      EXPECT_EQ(a[i].vkind, b[i].vkind);
      if (a[i].vkind == QMF_NUM) {
        EXPECT_EQ(a[i].value.u, b[i].value.u);
      }
      if (a[i].vkind == QMF_BLOCK) {
        // This has to be fatal, because memcmp would otherwise read past the shorter block.
        ASSERT_EQ(_QmmmSize(a[i].value.p), _QmmmSize(b[i].value.p));
        EXPECT_EQ(std::memcmp(a[i].value.p, b[i].value.p, _QmmmSize(a[i].value.p)), 0);
      }
      if (a[i].vkind != QMF_OBJECT) continue;
      auto* ha = static_cast<const QmfObjectHead*>(a[i].value.p);
      auto* hb = static_cast<const QmfObjectHead*>(b[i].value.p);
      // QmdlFromObject gives null for an object that is not a list, and the code then goes on to
      // treat it as an attachment. Lists are compared by their decoded contents, since the two
      // records hold separate user lists at different addresses.
      if (QmdlList* da = QmdlFromObject(ha)) {
        QmdlList* db = QmdlFromObject(hb);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(distribution(da), distribution(db));
        continue;
      }
      ASSERT_TRUE(CxeAttachmentIs(ha) && CxeAttachmentIs(hb));
      auto* x = reinterpret_cast<const CxeAttachment*>(ha);
      auto* y = reinterpret_cast<const CxeAttachment*>(hb);
      EXPECT_EQ(x->kind, y->kind);
      EXPECT_EQ(x->data_size, y->data_size);
      EXPECT_EQ(x->fork2_size, y->fork2_size);
      EXPECT_EQ(std::memcmp(x->reserved58, y->reserved58, sizeof x->reserved58), 0);
      EXPECT_EQ(x->display_name == nullptr, y->display_name == nullptr);
      if (x->display_name) {
        EXPECT_STREQ(static_cast<char*>(x->display_name), static_cast<char*>(y->display_name));
      }
      // A fork is compared only if the original has one; the descriptor that merely carries the
      // nested message has neither.
      if (x->data_mem || x->data_file) {
        EXPECT_EQ(fork_of(x, 1), fork_of(y, 1));
      }
      if (x->fork2_mem || x->fork2_file) {
        EXPECT_EQ(fork_of(x, 2), fork_of(y, 2));
      }
      if (x->nested) expect_same(x->nested, y->nested, at);
    }
  }
};

TEST_F(Encoding, RoundTripKeepsTheRecordAndEveryForkByte) {
  // The baseline is taken before the record is built, so it must be reached again once both
  // records are freed.
  long live = cxenv_mem_live_blocks();
  QmfField* rec = build_record();
  std::string path = write(&rec, 156);
  QmfField* back = nullptr;
  uint16_t kind = 0;
  ASSERT_EQ(read(path, 0x4502, &back, &kind), QM_OK);
  EXPECT_EQ(kind, 156);
  expect_same(rec, back, "");
  // 10 data forks, 4 second forks, and both forks of the nested attachment.
  EXPECT_EQ(count_files(work_dir), 16u);
  QmfFreeField(back);
  QmfFreeField(rec);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

TEST_F(Encoding, StoredDistributionHoldsThePlainPackets) {
  QmfField* rec = build_record();
  std::string path = write(&rec, 0);
  // expected_dist holds its own copy of the packet bytes, so the record is no longer needed.
  QmfFreeField(rec);
  MtMsg m = nullptr;
  ASSERT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
  std::vector<unsigned char> dist;
  unsigned char buf[MT_BODY_PKT_MAX];
  uint16_t len = 0, kind = 0;
  // Joins the distribution packets in file order, so it does not matter how the stream is split
  // among them. The loop ends on any result other than QM_OK; an early end would show as a short
  // stream in the comparison.
  while (mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind) == QM_OK)
    if (kind == QME_BODY_DIST) dist.insert(dist.end(), buf, buf + len);
  ASSERT_EQ(mt_MsgClose(m), QM_OK);
  EXPECT_EQ(dist, expected_dist);
}

TEST_F(Encoding, LastTryReadLeavesForksOut) {
  QmfField* rec = build_record();
  std::string path = write(&rec, 0);
  QmfField* back = nullptr;
  // Starts at a value other than 0 to show that the read itself sets the kind to 0 when no kind
  // block was stored.
  uint16_t kind = 7;
  ASSERT_EQ(read(path, 0x142, &back, &kind), QM_OK);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(count_files(work_dir), 0u);
  QmfFreeField(back);
  QmfFreeField(rec);
}

TEST_F(Encoding, DamagedBodiesAreUnreadableAndLeaveNoWorkFiles) {
  QmfField* rec = build_record();
  std::string path = write(&rec, 0);
  QmfFreeField(rec);
  // Each entry edits the list of body packets in memory. The lambdas capture nothing, which is
  // what lets them convert to plain function pointers.
  struct Damage {
    const char* what;
    void (*apply)(std::vector<std::pair<uint16_t, std::vector<unsigned char>>>&);
  } damages[] = {
      {"record packet",
       [](auto& p) {
         for (auto& [k, b] : p)
           if (k == QME_BODY_ITEM) {
             b[10] = 9;
             break;
           }
       }},
      {"fork packet lost",
       [](auto& p) {
         // Runs from the last index down to 0 without the unsigned counter going below zero, and
         // removes the last fork packet. The earlier fork packets stay intact, so work files may
         // already exist when the gap is found, and they must be gone afterwards.
         for (size_t i = p.size(); i-- > 0;)
           if (p[i].first == QME_BODY_FORK) {
             p.erase(p.begin() + static_cast<long>(i));
             break;
           }
       }},
      {"distribution packet",
       [](auto& p) {
         for (auto& [k, b] : p)
           if (k == QME_BODY_DIST) {
             // The stream starts with a packet header, so this byte is the low half of the first
             // packet's id.
             b[0] = 1;
             break;
           }
       }},
      {"record missing", [](auto& p) { std::erase_if(p, [](auto& x) { return x.first == QME_BODY_ITEM; }); }},
  };
  // Each round reads the good file afresh and writes a damaged copy, so damage does not add up
  // from one case to the next.
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    MtMsg m = nullptr;
    ASSERT_EQ(mt_FileOpen(path.c_str(), &m, 0, 0, 0, 0), QM_OK);
    std::vector<std::pair<uint16_t, std::vector<unsigned char>>> pkts;
    unsigned char buf[MT_BODY_PKT_MAX];
    uint16_t len = 0, kind = 0;
    while (mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind) == QM_OK) pkts.push_back({kind, {buf, buf + len}});
    d.apply(pkts);
    std::string bad = dir + "/bad.tm";
    MtMsg c = nullptr;
    ASSERT_EQ(mt_FileCreate(bad.c_str(), &c, 0, 0, 0, 0, 0), QM_OK);
    for (auto& [k, b] : pkts) ASSERT_EQ(mt_MsgAddBodyPkt(c, b.data(), b.size(), k), QM_OK);
    ASSERT_EQ(mt_MsgClose(c), QM_OK);
    ASSERT_EQ(mt_MsgClose(m), QM_OK);
    QmfField* back = nullptr;
    EXPECT_EQ(read(bad, 0x4502, &back, &kind), QM_MT_BODY_UNREADABLE);
    // A failed read must leave no partial record behind, which is why nothing is freed here.
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(count_files(work_dir), 0u);
    unlink(bad.c_str());
  }
}

// A work file that is missing, or that cannot be read to its end (a
// directory under the name: the open works, the read fails), fails the write
// and leaves the message as it was, never a fork cut short.
TEST_F(Encoding, MissingOrUnreadableWorkFileFailsTheWriteAndLeavesTheMessageAsItWas) {
  struct Row {
    const char* name;
    bool directory;
    QmRc expect;
  };
  for (const Row& row : {Row{"absent", false, QM_NOT_FOUND}, Row{"unreadable", true, QM_IO_ERROR}}) {
    SCOPED_TRACE(row.name);
    const std::string where = att_dir + "/" + row.name;
    if (row.directory) ASSERT_EQ(mkdir(where.c_str(), 0755), 0);
    QmfField* rec = nullptr;
    CxeAttachment* a = CxeAttachmentNew();
    a->data_file = dup_text(row.name);
    ASSERT_EQ(QmfAddFieldObject(&rec, 42001, 1, 0, &a->head), QM_OK);
    MtMsg m = nullptr;
    ASSERT_EQ(mt_FileCreate((dir + "/x.tm").c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
    // A marker packet of kind 9 that was there before the write; finding it alone afterwards shows
    // that the failed write left nothing behind.
    ASSERT_EQ(mt_MsgAddBodyPkt(m, "keep", 4, 9), QM_OK);
    QmcomMessage* enc = nullptr;
    ASSERT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m), QM_OK);
    EXPECT_EQ(QmeTransWriteTransEcl(0, enc, 0x4402, &rec, nullptr, att_dir.c_str(), nullptr), row.expect);
    ASSERT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr), QM_OK);
    unsigned char buf[MT_BODY_PKT_MAX];
    uint16_t len = 0, kind = 0;
    ASSERT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_OK);
    EXPECT_EQ(kind, 9);
    // The marker is followed directly by the end of the body, so no packet of the failed write
    // remains.
    EXPECT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_MT_NO_MORE);
    // Deletes the file as well, since the next row creates x.tm again.
    ASSERT_EQ(mt_MsgCloseDelete(&m, 0, 1), QM_OK);
    QmfFreeField(rec);
    if (row.directory) rmdir(where.c_str());
  }
}

// A packet of `kind` whose only field is its number (129 user, 72 destination).
void* numbered_packet(uint16_t kind, uint32_t n) {
  QmfField* rec = nullptr;
  EXPECT_EQ(QmfAddFieldNum(&rec, kind == QME_PKT_USER ? 129 : 72, 1, 0, n, 2), QM_OK);
  void* pkt = nullptr;
  EXPECT_EQ(QmePutStructFields(kind, rec, &pkt), QM_OK);
  QmfFreeField(rec);
  return pkt;
}
void* user_packet(uint32_t n) { return numbered_packet(QME_PKT_USER, n); }
void* dest_packet(uint32_t n) { return numbered_packet(QME_PKT_DEST, n); }

std::vector<uint32_t> numbers(QmdlList* users) {
  std::vector<uint32_t> out;
  for (const auto& e : elements(users)) {
    void* copy = dup_bytes(e);
    QmfField* r = nullptr;
    EXPECT_EQ(QmeGetStructFields(copy, QME_PKT_USER, &r), QM_OK);
    out.push_back(QmfLocateField(129, r)->value.u);
    QmfFreeField(r);
    _QmmmFree(copy);
  }
  return out;
}

// Moves every element of `from` into `to` (first, insert, delete).
void move_all(QmdlList* from, QmdlList* to) {
  while (void* e = QmdlGet(from, QMDL_FIRST)) {
    ASSERT_EQ(QmdlInsert(to, 0, _QmmmSize(e), e), QM_OK);
    _QmmmFree(e);
    // QmdlDelete takes no element: it removes the one the QmdlGet above made current. The insert
    // comes first, and the place in `to` is chosen by that list's own compare.
    ASSERT_EQ(QmdlDelete(from), QM_OK);
  }
}

TEST(Packets, UserListsAreQmdlListsTheOutboundWalkCanResort) {
  long live = cxenv_mem_live_blocks();
  void* u5 = user_packet(5);
  // Without a distribution and a user list the packet is refused, and it stays with the caller,
  // who frees it at the end.
  EXPECT_EQ(QmeInsertItemPkt(u5, nullptr, nullptr), QM_PKT_BAD_HEAD);
  QmdlList* dist = nullptr;
  QmdlList* cur = nullptr;
  void* d1 = dest_packet(1);
  ASSERT_EQ(QmeInsertHostPkt(d1, &dist, 5, &cur), QM_OK);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(QmdlGetCompare(cur), &QmeCompGreater);
  for (uint32_t n : {7u, 3u, 5u}) {
    void* p = user_packet(n);
    ASSERT_EQ(QmeInsertItemPkt(p, dist, cur), QM_OK);
    _QmmmFree(p);
  }
  EXPECT_EQ(numbers(cur), (std::vector<uint32_t>{7, 3, 5})) << "greater keeps insertion order";

  // A copy of the destination element decodes with its live user list.
  void* e = QmdlGet(dist, QMDL_FIRST);
  QmfField* d = nullptr;
  ASSERT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &d), QM_OK);
  const QmfField* ul = QmfLocateField(QME_PKT_USER, d);
  ASSERT_NE(ul, nullptr);
  EXPECT_EQ(ul->value.p, cur);
  // The decoded reference, cur and the child of the element just fetched are one and the same
  // list.
  EXPECT_EQ(ul->value.p, QmdlGetChild(dist));
  EXPECT_EQ(QmfLocateField(72, d)->value.u, 1u);
  // Re-encoded, the destination can replace its element and keep its users.
  void* again = nullptr;
  ASSERT_EQ(QmePutStructFields(QME_PKT_DEST, d, &again), QM_OK);
  // Replaces the current element, the one fetched into e above, so no other walk over dist may
  // come in between.
  ASSERT_EQ(QmdlReplace(dist, again, _QmmmSize(again)), QM_OK);
  QmfFreeField(d);
  _QmmmFree(e);
  _QmmmFree(again);
  EXPECT_EQ(distribution(dist)[0].second.size(), 3u);

  // The re-sort by user number, done the way the outbound walk does it.
  QmdlList* tmp = nullptr;
  // cur is emptied and refilled, not replaced by another list, because the destination refers to
  // it. Its compare is changed while it is empty, so every packet is placed by number on its way
  // back: 7, 3, 5 returns as 3, 5, 7.
  ASSERT_EQ(QmdlListCreate(&tmp, 0, 1, QmeCompGreater), QM_OK);
  move_all(cur, tmp);
  QmdlSetCompare(cur, QmeCompItemNumber);
  move_all(tmp, cur);
  QmdlDestroy(&tmp);
  EXPECT_EQ(numbers(cur), (std::vector<uint32_t>{3, 5, 7}));
  void* p4 = user_packet(4);
  void* p5 = user_packet(5);
  ASSERT_EQ(QmeInsertItemPkt(p4, dist, cur), QM_OK);
  ASSERT_EQ(QmeInsertItemPkt(p5, dist, cur), QM_OK) << "an equal number is never refused";
  EXPECT_EQ(numbers(cur), (std::vector<uint32_t>{3, 4, 5, 5, 7}));
  // A status change: the user packet replaced in place.
  _QmmmFree(QmdlGet(cur, QMDL_FIRST));
  ASSERT_EQ(QmdlReplace(cur, p4, _QmmmSize(p4)), QM_OK);
  EXPECT_EQ(numbers(cur), (std::vector<uint32_t>{4, 4, 5, 5, 7}));

  // Destinations order by field 72 under the same compare.
  QmdlSetCompare(dist, QmeCompItemNumber);
  void* d0 = dest_packet(0);
  ASSERT_EQ(QmeInsertHostPkt(d0, &dist, 1, nullptr), QM_OK);
  DistView v = distribution(dist);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].first[0], 0u);
  EXPECT_EQ(v[1].first[0], 1u);

  // The first byte announces one field, but the packet is shorter than the 11 bytes of a field
  // header.
  unsigned char junk[5] = {1, 0, 0, 0, 0};
  void* jb = _QmmmAlloc(sizeof junk);
  std::memcpy(jb, junk, sizeof junk);
  QmfField* r = nullptr;
  EXPECT_EQ(QmeGetStructFields(jb, QME_PKT_USER, &r), QM_PKT_BAD_HEAD);
  EXPECT_EQ(QmeInsertItemPkt(jb, dist, cur), QM_PKT_BAD_HEAD);
  EXPECT_EQ(QmeInsertHostPkt(jb, &dist, 5, &cur), QM_PKT_BAD_HEAD);
  EXPECT_EQ(QmdlCount(dist), 2u);
  // The inserts copied what they accepted, so all these packets still belong to the test.
  for (void* b : {jb, p4, p5, u5, d0, d1}) _QmmmFree(b);
  QmfField* holder = nullptr;
  ASSERT_EQ(QmfAddFieldObject(&holder, QME_PKT_DEST, 1, 0, QmdlObject(dist)), QM_OK);
  QmfFreeField(holder);  // the field owns the list, its elements and user lists
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

// A packet whose bytes end with a field 42020 of the in-memory reference
// form pointing at `target`, as a file could be made to hold one.
void* forged(void* packet, uint8_t form, const void* target) {
  std::vector<unsigned char> b(static_cast<unsigned char*>(packet),
                               static_cast<unsigned char*>(packet) + _QmmmSize(packet));
  _QmmmFree(packet);
  b[0] += 1;  // one field more
  // The header starts with id 42020, low byte first, has the form at offset 6 and ends with a
  // four-byte length. The pointer's own bytes follow, so with 8-byte pointers the packet grows by
  // 19 bytes.
  unsigned char head[11] = {0x24, 0xA4, 0, 0, 0, 0, form, sizeof target, 0, 0, 0};
  b.insert(b.end(), head, head + sizeof head);
  auto* t = reinterpret_cast<const unsigned char*>(&target);
  b.insert(b.end(), t, t + sizeof target);
  return dup_bytes(b);
}

TEST(Packets, UserListReferencesNeverComeFromOutsideBytes) {
  long live = cxenv_mem_live_blocks();
  // A real address that is not a list, so code that followed the forged reference would work on
  // the wrong kind of object.
  static int decoy = 0;
  QmdlList* dist = nullptr;
  QmdlList* cur = nullptr;
  void* dref = forged(dest_packet(1), 5, &decoy);
  void* uref = forged(user_packet(2), 5, &decoy);
  void* dbytes = forged(dest_packet(3), 1, &decoy);
  // The calls run while the array is being initialised, from top to bottom: the first one creates
  // the dist and cur that the second one uses. The loop further down only checks the stored
  // results.
  struct Case {
    const char* what;
    QmRc rc;
  } cases[] = {
      {"destination with a reference: taken, the reference dropped", QmeInsertHostPkt(dref, &dist, 5, &cur)},
      {"user packet with a reference", QmeInsertItemPkt(uref, dist, cur)},
      {"user packet decoded",
       [&] {
         QmfField* r = nullptr;
         QmRc rc = QmeGetStructFields(uref, QME_PKT_USER, &r);
         QmfFreeField(r);
         return rc;
       }()},
      {"destination with a field 42020 of bytes", QmeInsertHostPkt(dbytes, &dist, 5, nullptr)},
  };
  const QmRc want[] = {QM_OK, QM_PKT_BAD_HEAD, QM_PKT_BAD_HEAD, QM_PKT_BAD_HEAD};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].rc, want[i]) << cases[i].what;
  ASSERT_EQ(QmdlCount(dist), 1u);
  void* e = QmdlGet(dist, QMDL_FIRST);
  QmfField* d = nullptr;
  ASSERT_EQ(QmeGetStructFields(e, QME_PKT_DEST, &d), QM_OK);
  std::vector<const void*> lists;
  // Visits all the fields and not just the first match, so a forged reference left beside the real
  // one would be found.
  for (QmfField* f = QmfFirstField(d); f; f = QmfNextField(d, f))
    if (f->id == QME_PKT_USER) lists.push_back(f->value.p);
  EXPECT_EQ(lists, std::vector<const void*>{cur}) << "exactly one user list, the real one";
  QmfFreeField(d);
  for (void* b : {e, dref, uref, dbytes}) _QmmmFree(b);
  QmdlDestroy(&dist);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

// No writer stores a dropped field, and frees skip one: a packet naming a
// field as dropped is malformed, and its value must not outlive the decode.
TEST(Packets, AFieldMarkedDroppedInOutsideBytesIsRefusedWithoutALeak) {
  long live = cxenv_mem_live_blocks();
  for (uint16_t kind : {uint16_t{QME_PKT_USER}, uint16_t{QME_PKT_DEST}}) {
    QmfField* rec = nullptr;
    // The id 0x1234 is there to be found in the encoded bytes and overwritten. Its value is a
    // block of its own, so a decode that loses it shows in the live block count.
    ASSERT_EQ(QmfAddFieldCopy(&rec, 0x1234, 4, 2, 0, "abc"), QM_OK);
    ASSERT_EQ(QmfAddFieldNum(&rec, 129, 1, 0, 7, 2), QM_OK);
    void* pkt = nullptr;
    ASSERT_EQ(QmePutStructFields(kind, rec, &pkt), QM_OK);
    QmfFreeField(rec);
    auto* b = static_cast<unsigned char*>(pkt);
    size_t marked = 0;
    // Looks for the id as the byte pair 34 12; the bound i + 1 keeps the second byte inside the
    // packet.
    for (size_t i = 0; i + 1 < _QmmmSize(pkt); ++i) {
      if (b[i] == 0x34 && b[i + 1] == 0x12) {
        b[i] = QMF_DROPPED & 0xFF;
        b[i + 1] = QMF_DROPPED >> 8;
        ++marked;
      }
    }
    // Exactly one match shows that the id was changed and that no other bytes happened to look
    // like it.
    ASSERT_EQ(marked, 1u);
    QmfField* back = nullptr;
    EXPECT_EQ(QmeGetStructFields(pkt, kind, &back), QM_PKT_BAD_HEAD) << kind;
    EXPECT_EQ(back, nullptr);
    QmdlList* dist = nullptr;
    if (kind == QME_PKT_DEST) {
      EXPECT_EQ(QmeInsertHostPkt(pkt, &dist, 5, nullptr), QM_PKT_BAD_HEAD);
    }
    QmdlDestroy(&dist);
    _QmmmFree(pkt);
  }
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

}  // namespace
