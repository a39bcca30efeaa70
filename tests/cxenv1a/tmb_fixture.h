// Shared helpers of the record database tests: a temporary gateway
// directory with the shipped dictionaries, record builders and readers.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cxenv1a/ged.h"
#include "cxenv1a/tmb.h"

class TmbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Path of a file in the temporary directory.
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // A fresh correlation store "cxcorr.db" (or CXAC.DB) opened on a new handle.
  TmbDb* create_corr(const std::string& name = "cxcorr.db");
  TmbDb* create_access(const std::string& name = "CXAC.DB", uint16_t collation = 0);
  TmbDb* open(const std::string& name);

  // Record builders in the test's pool.
  GedNode* node(uint16_t tag);
  GedNode* num(GedNode* parent, uint16_t tag, uint32_t value);
  GedNode* bytes(GedNode* parent, uint16_t tag, const std::string& value);
  GedNode* ptr(GedNode* parent, uint16_t tag, uint32_t recno);
  GedNode* wtext(GedNode* parent, uint16_t tag, const std::string& ascii);
  // A chain of field nodes (siblings, no parent) for read requests and field lists.
  GedNode* chain(const std::vector<GedNode*>& nodes);

  // Record numbers of every record a cursor over the container returns.
  std::vector<uint32_t> all_recnos(TmbDb* db);
  // The ASCII form of a host 16-bit text field ("" when absent).
  static std::string wtext_of(const GedNode* record, uint16_t tag);

  std::string dir_;
  TmbSession* session_ = nullptr;
  GedPool* pool_ = nullptr;
  std::vector<TmbDb*> dbs_;
};

// Create parameters of the two stores.
std::vector<unsigned char> corr_params();
std::vector<unsigned char> access_params(uint16_t collation);
