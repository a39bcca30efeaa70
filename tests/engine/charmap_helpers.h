// Character maps from fixture files: a temporary "cxchars" holding the two
// files, parsed with every error report recorded.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "engine/charmap.h"
#include "engine/charmap_private.h"

// Puts the texts of two character map files into a fresh temporary folder, parses them and keeps
// the error reports for comparison. MapFiles creates the folder when constructed and removes it
// when destroyed. Its load writes and then parses, while parse alone takes the folder as it is,
// even without files. Errors reach the caller's vector through record_report, in the order the
// parser makes them.
struct Report {
  uint16_t entry;
  std::string file;
  uint32_t line;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.entry << " " << r.file << ":" << r.line << "}";
}

inline void record_report(void* arg, uint16_t entry, const char* file, uint32_t line) {
  static_cast<std::vector<Report>*>(arg)->push_back({entry, file, line});
}

// A temporary "cxchars" with the two files.
class MapFiles {
 public:
  MapFiles() {
    char tmpl[] = "/tmp/charmap_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~MapFiles() {
    // rmdir removes only an empty folder, so both files go first.
    std::remove(to_native().c_str());
    std::remove(to_host().c_str());
    rmdir(dir_.c_str());
  }
  std::string to_native() const { return dir_ + "/qmtolocl.chr"; }
  std::string to_host() const { return dir_ + "/locltoqm.chr"; }
  void write(const std::string& to_native_text, const std::string& to_host_text) const {
    put(to_native(), to_native_text);
    put(to_host(), to_host_text);
  }
  // Writes both files and parses them.
  QmRc load(const std::string& to_native_text, const std::string& to_host_text, CxeCharMap* map,
            std::vector<Report>* reports) const {
    write(to_native_text, to_host_text);
    return parse(map, reports);
  }
  QmRc parse(CxeCharMap* map, std::vector<Report>* reports) const {
    return charmap_parse_files(map, to_native().c_str(), to_host().c_str(), record_report, reports);
  }

 private:
  static void put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A fatal assertion returns from its function, so put must return void; the caller still runs
    // on.
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};
