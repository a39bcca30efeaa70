// Shared helpers of the access-control tests: a temporary gateway directory
// with the shipped dictionaries and a fresh CXAC.DB, host 16-bit texts, and
// readers of stored records that go straight to the record database.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "access/classes.h"
#include "access/store.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/tmb.h"

// A host 16-bit text held by the test.
class W {
 public:
  explicit W(const std::string& utf8);
  const uint16_t* p() const { return units_.data(); }
  void* v() const { return const_cast<uint16_t*>(units_.data()); }

 private:
  std::vector<uint16_t> units_;
};
std::string ascii_of(const void* host16);  // "" for null

// Field tags and values of one stored record, read with no field list.
struct StoredField {
  uint16_t tag;
  std::string value;  // a number in decimal, a text in ASCII
  bool operator==(const StoredField&) const = default;
};
inline void PrintTo(const StoredField& f, std::ostream* os) { *os << f.tag << "=" << f.value; }

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // Every field of record recno, in stored order.
  std::vector<StoredField> stored(uint32_t recno);
  // Number of records of each tag in the container.
  std::map<uint16_t, int> record_counts();
  // Adds a membership of kind 5 (class, member type, names, precedence).
  uint32_t add_membership(const std::string& klass, uint16_t type, const std::string& domain,
                          const std::string& po, const std::string& user, uint16_t precedence);
  // Opens an address book over a directory file written by the test.
  QmdsAB directory(const std::string& cxdir_text);

  std::string dir_;
  TmbSession* session_ = nullptr;
  TmbDb* db_ = nullptr;
  QmdsAB ab_ = nullptr;
  long blocks_before_ = 0;
};
