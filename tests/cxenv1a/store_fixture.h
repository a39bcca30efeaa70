// A host with a directory and two post offices for the mailbox store tests,
// and small helpers to log in, make items and read numbers back.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxenv1a/hosttext.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmmem.h"
#include "temp_dir.h"

// The hash of "Secret-1" (SHA-512 crypt).
inline constexpr const char* STORE_TEST_HASH =
    "$6$tolvanetest$HgGSls6Fp08CvMGEPsWulI7ixwjQa1B1ebqNKpDIj03AevPLAdhMezjB.GZyJ1ETFmfJpo8/"
    "aqvYedqqx2q0L/";

// Builds a complete host directory and points CXENV_HOST_DIR at it while the object lives. PO1 and
// PO2 name a directory in field 59003; PO3 has no such field and no directory. The variable
// belongs to the whole process, so use one StoreHost at a time and keep it alive while the store
// is in use.
class StoreHost {
 public:
  StoreHost() {
    ::mkdir((dir_ / "po1").c_str(), 0755);
    ::mkdir((dir_ / "po2").c_str(), 0755);
    std::string t = "cxdir 1\n";
    t += "record 201 50035=\"DEMO\" 50161=1\n";
    t += "record 204 50035=\"DEMO\" 50062=\"PO1\" 50168=1 59003=n\"" + dir_ / "po1" + "\"\n";
    t += "record 204 50035=\"DEMO\" 50062=\"PO2\" 50168=1 59003=n\"" + dir_ / "po2" + "\"\n";
    t += "record 204 50035=\"DEMO\" 50062=\"PO3\" 50168=1\n";
    t += "record 205 50035=\"DEMO\" 50062=\"PO1\" 50073=\"jsmith\" 50075=6 50091=\"Jo\" "
         "50093=\"Smith\" "
         "59990=n\"" +
         std::string(STORE_TEST_HASH) + "\"\n";
    t += "record 205 50035=\"DEMO\" 50062=\"PO1\" 50073=\"mmuster\" 50075=6\n";
    t += "record 205 50035=\"DEMO\" 50062=\"PO2\" 50073=\"alice\" 50075=6\n";
    t += "record 205 50035=\"DEMO\" 50062=\"PO3\" 50073=\"nobox\" 50075=6\n";
    t += "record 205 50035=\"DEMO\" 50062=\"PO1\" 50073=\"sales\" 50075=2\n";
    TempDir::put(dir_ / "cxdir.txt", t);
    ::setenv("CXENV_HOST_DIR", dir_.path().c_str(), 1);
  }
  // Clears the variable and doesn't bring back an earlier value.
  ~StoreHost() { ::unsetenv("CXENV_HOST_DIR"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// The length is in bytes and includes the 16-bit terminator: "DEMO" becomes 5 units, so 10 bytes.
inline QmRc store_add_text16(QmfField** rec, uint16_t id, const std::string& utf8) {
  std::vector<uint16_t> w = CxHostFromUtf8(utf8);
  w.push_back(0);
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(w.size() * 2), 1, 0, w.data());
}

inline QmRc store_add_text8(QmfField** rec, uint16_t id, const std::string& utf8) {
  std::string h = CxHost8FromUtf8(utf8);
  // One byte more than the text, to take in the NUL that c_str supplies.
  return QmfAddFieldCopy(rec, id, static_cast<uint16_t>(h.size() + 1), 2, 0, h.c_str());
}

inline QmRc store_login(QmeEngine* engine, const char* po, const char* user, QmeLoginSession** ls) {
  QmfField* rec = nullptr;
  EXPECT_EQ(store_add_text16(&rec, 52, "DEMO"), QM_OK);
  EXPECT_EQ(store_add_text16(&rec, 71, po), QM_OK);
  EXPECT_EQ(store_add_text16(&rec, 128, user), QM_OK);
  EXPECT_EQ(QmfAddFieldNum(&rec, 42000, 1, 0, 103, 4), QM_OK);
  QmRc rc = QmeLogin(engine, rec, ls, 0, 1);
  // The record serves this one call and is freed whether or not the login succeeded; the result
  // goes back so that tests can also expect a refusal.
  QmfFreeField(rec);
  return rc;
}

// A membership value for field 57.
inline std::vector<unsigned char> store_member(uint32_t folder, bool deleted) {
  std::vector<unsigned char> b(QME_MEMBER_SIZE, 0);
  b[4] = deleted ? 1 : 0;
  // The folder number sits at the odd offset 5, in bytes 5 to 8 and in the machine's byte order,
  // so it is copied and not assigned through a pointer.
  std::memcpy(b.data() + 5, &folder, 4);
  return b;
}

inline QmRc store_add_member(QmfField** rec, uint32_t folder, bool deleted) {
  auto b = store_member(folder, deleted);
  return QmfAddFieldCopy(rec, QME_FLD_MEMBER, QME_MEMBER_SIZE, 28, 0, b.data());
}

// A target list of items (kind 150) or folders (146).
inline QmfRecordList* store_targets(const std::vector<uint32_t>& recnos, uint16_t kind = QME_TARGET_ITEM) {
  QmfRecordList* l = QmfAllocRecordList(recnos.size());
  for (size_t i = 0; i < recnos.size(); ++i) {
    l[i].kind = kind;
    l[i].recno = recnos[i];
  }
  return l;
}

inline uint32_t store_recno_of(const QmfField* rec) {
  const QmfField* f = QmfLocateField(QME_FLD_RECNO, rec);
  // A record without the field gives 0, just as a stored 0 would.
  return f ? f->value.u : 0;
}

// The record numbers of a record list.
inline std::vector<uint32_t> store_numbers(const QmfRecordList* l) {
  std::vector<uint32_t> v;
  // The entry with kind 0 ends the list; a null list gives no numbers.
  for (const QmfRecordEntry* e = l; e && e->kind != 0; ++e) v.push_back(e->recno);
  return v;
}

inline std::vector<uint32_t> store_index(QmeLoginSession* ls, uint32_t folder, const QmfField* filter,
                                         QmRc* rc_r = nullptr) {
  QmfField key[2] = {};
  key[0].id = QME_FLD_FOLDER;
  key[0].value.u = folder;
  void* out = nullptr;
  uint32_t n = 0;
  // A caller that passes rc_r judges the result itself; without it, a failed read fails the test
  // here.
  QmRc rc = QmfReadIndex(ls, 0x100, 150, 0, 140, 0, nullptr, filter, key, key, &out, &n);
  if (rc_r)
    *rc_r = rc;
  else
    EXPECT_EQ(rc, QM_OK);
  std::vector<uint32_t> v;
  // The result is an array of numbers ended by 0, or null. The length found this way must agree
  // with the count the call reported.
  for (auto* p = static_cast<uint32_t*>(out); p && *p; ++p) v.push_back(*p);
  EXPECT_EQ(v.size(), n);
  _QmmmFree(out);
  return v;
}
