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
#include "cxenv1a/qmmem.h"

namespace {

std::string make_tmp() {
  char t[] = "/tmp/qme_test.XXXXXX";
  EXPECT_NE(mkdtemp(t), nullptr);
  return t;
}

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
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed * 7) ^ (i >> 8));
  return v;
}

std::vector<unsigned char> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

char* dup_text(const std::string& s) {
  auto* b = static_cast<char*>(_QmmmAlloc(s.size() + 1));
  std::memcpy(b, s.c_str(), s.size() + 1);
  return b;
}

void* dup_bytes(const std::vector<unsigned char>& v) {
  void* b = _QmmmAlloc(v.size());
  if (!v.empty()) std::memcpy(b, v.data(), v.size());
  return b;
}

struct Encoding : ::testing::Test {
  std::string dir = make_tmp();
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
    a->reserved58[0] = static_cast<uint8_t>(n);
    if (in_file) {
      std::string name = "src" + std::to_string(n);
      std::ofstream(att_dir + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      a->data_file = dup_text(name);
    } else {
      a->data_mem = dup_bytes(bytes);
    }
    if (n % 3 == 0) {
      auto second = pattern(n * 100 + 3, n);
      a->fork2_size = static_cast<uint32_t>(second.size());
      a->fork2_mem = dup_bytes(second);
    }
    return a;
  }

  QmfField* build_record() {
    QmfField* rec = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&rec, 76, 1, 0, 1, 4), QM_OK);
    EXPECT_EQ(QmfAddFieldCopy(&rec, 116, 6, 2, 0, "S\0u\0b\0"), QM_OK);
    // A status block: its word at offset 4 holds the status bits.
    unsigned char st[12] = {0, 0, 0, 0, 0x00, 0x00, 0x80, 0x00};
    EXPECT_EQ(QmfAddFieldCopy(&rec, 3, sizeof st, 1, 0, st), QM_OK);
    unsigned n = 0;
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
    nest->nested = inner;
    EXPECT_EQ(QmfAddFieldObject(&rec, 42003, 1, 0, &nest->head), QM_OK);
    // Two destinations with three users between them.
    QmeDist* dist = nullptr;
    QmeDestination* cur = nullptr;
    for (int d = 0; d < 2; ++d) {
      QmfField* dp = nullptr;
      EXPECT_EQ(QmfAddFieldNum(&dp, 72, 1, 0, static_cast<uint32_t>(d + 1), 2), QM_OK);
      void* pkt = nullptr;
      EXPECT_EQ(QmePutStructFields(QME_PKT_DEST, dp, &pkt), QM_OK);
      EXPECT_EQ(QmeInsertHostPkt(pkt, &dist, d == 0 ? 1 : 5, &cur), QM_OK);
      _QmmmFree(pkt);
      QmfFreeField(dp);
      for (int u = 0; u < (d == 0 ? 2 : 1); ++u) {
        QmfField* up = nullptr;
        EXPECT_EQ(QmfAddFieldNum(&up, 129, 1, 0, static_cast<uint32_t>(10 + u), 2), QM_OK);
        EXPECT_EQ(QmfAddFieldCopy(&up, 128, 4, 2, 0, u ? "b\0\0" : "a\0\0"), QM_OK);
        EXPECT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), QM_OK);
        EXPECT_EQ(QmeInsertItemPkt(pkt, dist, cur), QM_OK);
        _QmmmFree(pkt);
        QmfFreeField(up);
      }
    }
    EXPECT_EQ(QmfAddFieldObject(&rec, QME_PKT_DEST, 1, 0, &dist->head), QM_OK);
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
    EXPECT_EQ(QmeTransWriteTransEcl(0, enc, 0x4412, rec, kind ? block : nullptr, att_dir.c_str(),
                                    nullptr),
              QM_OK);
    EXPECT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr), QM_OK);
    EXPECT_EQ(QmcomAbort(ses), QM_OK);
    EXPECT_EQ(QmcomClose(ses), QM_OK);
    EXPECT_EQ(QmcomExit(env), QM_OK);
    EXPECT_EQ(mt_MsgClose(m), QM_OK);
    return path;
  }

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

  void expect_same(const QmfField* a, const QmfField* b, const std::string& where) {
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
        ASSERT_EQ(_QmmmSize(a[i].value.p), _QmmmSize(b[i].value.p));
        EXPECT_EQ(std::memcmp(a[i].value.p, b[i].value.p, _QmmmSize(a[i].value.p)), 0);
      }
      if (a[i].vkind != QMF_OBJECT) continue;
      auto* ha = static_cast<const QmfObjectHead*>(a[i].value.p);
      auto* hb = static_cast<const QmfObjectHead*>(b[i].value.p);
      if (QmeDistIs(ha)) {
        ASSERT_TRUE(QmeDistIs(hb));
        auto* da = reinterpret_cast<const QmeDist*>(ha);
        auto* db = reinterpret_cast<const QmeDist*>(hb);
        ASSERT_EQ(da->dests.size(), db->dests.size());
        for (size_t d = 0; d < da->dests.size(); ++d) {
          EXPECT_EQ(da->dests[d]->packet.length, db->dests[d]->packet.length);
          ASSERT_EQ(da->dests[d]->users.users.size(), db->dests[d]->users.users.size());
          for (size_t u = 0; u < da->dests[d]->users.users.size(); ++u) {
            const QmePacket& pa = da->dests[d]->users.users[u];
            const QmePacket& pb = db->dests[d]->users.users[u];
            ASSERT_EQ(pa.length, pb.length);
            EXPECT_EQ(std::memcmp(pa.block, pb.block, pa.length), 0);
          }
        }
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

TEST_F(Encoding, LastTryReadLeavesForksOut) {
  QmfField* rec = build_record();
  std::string path = write(&rec, 0);
  QmfField* back = nullptr;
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
  struct Damage {
    const char* what;
    void (*apply)(std::vector<std::pair<uint16_t, std::vector<unsigned char>>>&);
  } damages[] = {
      {"record packet", [](auto& p) {
         for (auto& [k, b] : p)
           if (k == QME_BODY_ITEM) { b[10] = 9; break; }
       }},
      {"fork packet lost", [](auto& p) {
         for (size_t i = p.size(); i-- > 0;)
           if (p[i].first == QME_BODY_FORK) { p.erase(p.begin() + static_cast<long>(i)); break; }
       }},
      {"distribution packet", [](auto& p) {
         for (auto& [k, b] : p)
           if (k == QME_BODY_DIST) { b[0] = 1; break; }
       }},
      {"record missing", [](auto& p) {
         std::erase_if(p, [](auto& x) { return x.first == QME_BODY_ITEM; });
       }},
  };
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
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(count_files(work_dir), 0u);
    unlink(bad.c_str());
  }
}

TEST_F(Encoding, MissingWorkFileFailsTheWriteAndLeavesTheMessageAsItWas) {
  QmfField* rec = nullptr;
  CxeAttachment* a = CxeAttachmentNew();
  a->data_file = dup_text("absent");
  ASSERT_EQ(QmfAddFieldObject(&rec, 42001, 1, 0, &a->head), QM_OK);
  MtMsg m = nullptr;
  ASSERT_EQ(mt_FileCreate((dir + "/x.tm").c_str(), &m, 0, 0, 0, 0, 0), QM_OK);
  ASSERT_EQ(mt_MsgAddBodyPkt(m, "keep", 4, 9), QM_OK);
  QmcomMessage* enc = nullptr;
  ASSERT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, m), QM_OK);
  EXPECT_EQ(QmeTransWriteTransEcl(0, enc, 0x4402, &rec, nullptr, att_dir.c_str(), nullptr),
            QM_NOT_FOUND);
  ASSERT_EQ(QmcomConfigureMessage(&enc, QMCOM_CONFIG_MESSAGE, nullptr), QM_OK);
  unsigned char buf[MT_BODY_PKT_MAX];
  uint16_t len = 0, kind = 0;
  ASSERT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_OK);
  EXPECT_EQ(kind, 9);
  EXPECT_EQ(mt_MsgGetBodyPkt(m, buf, sizeof buf, &len, &kind), QM_MT_NO_MORE);
  ASSERT_EQ(mt_MsgCloseDelete(&m, 0, 1), QM_OK);
  QmfFreeField(rec);
}

TEST(Packets, UserPacketsNeedADestinationAndSortByNumber) {
  long live = cxenv_mem_live_blocks();
  auto user = [](uint32_t n) {
    QmfField* up = nullptr;
    EXPECT_EQ(QmfAddFieldNum(&up, 129, 1, 0, n, 2), QM_OK);
    void* pkt = nullptr;
    EXPECT_EQ(QmePutStructFields(QME_PKT_USER, up, &pkt), QM_OK);
    QmfFreeField(up);
    return pkt;
  };
  void* u5 = user(5);
  EXPECT_EQ(QmeInsertItemPkt(u5, nullptr, nullptr), QM_PKT_BAD_HEAD);
  QmeDist* dist = nullptr;
  QmeDestination* cur = nullptr;
  ASSERT_EQ(QmeInsertHostPkt(u5, &dist, 5, &cur), QM_OK);
  for (uint32_t n : {7u, 3u, 5u}) {
    void* p = user(n);
    ASSERT_EQ(QmeInsertItemPkt(p, dist, cur), QM_OK);
    _QmmmFree(p);
  }
  auto numbers = [&] {
    std::vector<uint32_t> out;
    for (const QmePacket& p : cur->users.users) {
      QmfField* r = nullptr;
      EXPECT_EQ(QmeGetStructFields(p.block, QME_PKT_USER, &r), QM_OK);
      out.push_back(QmfLocateField(129, r)->value.u);
      QmfFreeField(r);
    }
    return out;
  };
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{7, 3, 5})) << "greater keeps insertion order";
  ASSERT_EQ(QmeUserListSort(&cur->users, QmeCompItemNumber), QM_OK);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{3, 5, 7}));
  void* p4 = user(4);
  ASSERT_EQ(QmeInsertItemPkt(p4, dist, cur), QM_OK);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{3, 4, 5, 7}));

  // A decoded destination reaches its live user list through field 42020.
  QmfField* d = nullptr;
  ASSERT_EQ(QmeGetStructFields(cur, QME_PKT_DEST, &d), QM_OK);
  const QmfField* ul = QmfLocateField(QME_PKT_USER, d);
  ASSERT_NE(ul, nullptr);
  EXPECT_EQ(ul->value.p, &cur->users);
  QmfFreeField(d);
  ASSERT_EQ(QmeUserListReplace(&cur->users, 0, p4, _QmmmSize(p4)), QM_OK);
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{4, 4, 5, 7}));
  EXPECT_EQ(QmeUserListReplace(&cur->users, 9, p4, _QmmmSize(p4)), QM_BAD_PATH);

  unsigned char junk[5] = {1, 0, 0, 0, 0};
  void* jb = _QmmmAlloc(sizeof junk);
  std::memcpy(jb, junk, sizeof junk);
  QmfField* r = nullptr;
  EXPECT_EQ(QmeGetStructFields(jb, QME_PKT_USER, &r), QM_PKT_BAD_HEAD);
  _QmmmFree(jb);
  _QmmmFree(p4);
  _QmmmFree(u5);
  QmeDistFree(dist);
  EXPECT_EQ(cxenv_mem_live_blocks(), live);
}

}  // namespace
