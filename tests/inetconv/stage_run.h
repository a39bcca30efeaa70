// Shared by the stage tests of the Internet side: random pieces and bytes,
// and the python3 oracle that runs the independent codecs over a batch of
// inputs (the pump driver itself is in stage_pump.h).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/stages.h"
#include "inetconv/stage_pump.h"

namespace stagerun {

using stagepump::Run;
using stagepump::run_pieces;
using stagepump::run_whole;

// Random piece lengths of 1 to max_piece bytes covering `total`.
inline std::vector<size_t> random_pieces(std::mt19937& rng, size_t total, size_t max_piece) {
  std::vector<size_t> p;
  std::uniform_int_distribution<size_t> d(1, max_piece);
  for (size_t at = 0; at < total;) {
    size_t n = std::min(d(rng), total - at);
    p.push_back(n);
    at += n;
  }
  return p;
}

inline std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Runs tests/inetconv/codec_oracle.py OP over the inputs; one output each.
inline std::vector<std::string> oracle(const std::string& op, const std::vector<std::string>& inputs) {
  char dir[] = "/tmp/codec_oracle_XXXXXX";
  if (!mkdtemp(dir)) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  const std::string in_path = std::string(dir) + "/in", out_path = std::string(dir) + "/out";
  {
    std::ofstream f(in_path, std::ios::binary);
    for (const auto& s : inputs) {
      const uint32_t n = static_cast<uint32_t>(s.size());
      f.write(reinterpret_cast<const char*>(&n), 4);
      f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
  }
  // From /tmp: a test before may have left the process in a removed directory.
  const std::string cmd = std::string("cd /tmp && python3 ") + TOLVANE_SOURCE_DIR +
                          "/tests/inetconv/codec_oracle.py " + op + " " + in_path + " " + out_path;
  const int status = std::system(cmd.c_str());
  std::vector<std::string> outs;
  std::ifstream f(out_path, std::ios::binary);
  std::stringstream all;
  all << f.rdbuf();
  const std::string bytes = all.str();
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + at, 4);
    outs.push_back(bytes.substr(at + 4, n));
    at += 4 + n;
  }
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  rmdir(dir);
  EXPECT_EQ(status, 0) << cmd;
  EXPECT_EQ(outs.size(), inputs.size()) << op;
  outs.resize(inputs.size());
  return outs;
}

// Printable form for failure messages.
inline std::string shown(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\r')
      o += "\\r";
    else if (c == '\n')
      o += "\\n";
    else if (c < 32 || c > 126) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    } else
      o += static_cast<char>(c);
  }
  return o;
}

}  // namespace stagerun
