// A strings table holding a few fixture texts by entry number, the others
// empty, for tests of routines that read the strings file's texts.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "engine/strings.h"

class FixtureStringTable {
 public:
  template <class Number>
  FixtureStringTable(const std::map<Number, const char*>& texts, size_t entries, int32_t language) {
    entries_.resize(entries);
    for (const auto& [n, t] : texts) entries_[n] = {t, static_cast<uint16_t>(std::strlen(t) + 1)};
    table_.entries = entries_.data();
    table_.entryCount = static_cast<uint32_t>(entries_.size());
    table_.language = language;
    table_.dbcs = static_cast<uint32_t>(CxeIsDbcsLanguage(language));
  }
  CxeStringTable* table() { return &table_; }

 private:
  std::vector<CxeStringEntry> entries_;
  CxeStringTable table_{};
};
