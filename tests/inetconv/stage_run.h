// Shared by the stage tests of the Internet side: one handler on a chain of
// its own, fed in given pieces (the end announced only after the last), and
// the python3 oracle that runs the independent codecs over a batch of inputs.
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

namespace stagerun {

struct Run {
  QmRc rc = 0;
  std::string out;
};

// Pumps `input` through one handler (input buffer in_size, output buffer
// out_size); `pieces` are the lengths given to the pump one after another
// (what remains after them goes as one more piece). The caller takes the
// output at record 0 and stops when the chain is drained.
inline Run run_pieces(CxeStageHandler handler, void* data, const std::string& input,
                      const std::vector<size_t>& pieces, uint16_t in_size = 4096, uint16_t out_size = 4096) {
  Run r;
  CxeStage chain[3];
  CxeStage* c = chain;
  CxeStageAdd(&c, nullptr, nullptr, out_size);
  CxeStageAdd(&c, handler, data, in_size);
  CxeStageAdd(&c, nullptr, nullptr, 0);
  CxeStage* cur = nullptr;
  if ((r.rc = CxeStagesAlloc(chain, &cur)) != 0) return r;
  CxeStage* term = CxeStageLast(chain);
  size_t pos = 0, piece = 0, piece_left = pieces.empty() ? input.size() : pieces[0];
  for (int guard = 0; guard < 10000000; ++guard) {
    r.rc = CxeStagesPump(chain, &cur);
    if (r.rc) break;
    if (cur == chain) {
      if (chain->fill == 0) break;
      r.out.append(reinterpret_cast<char*>(chain->buffer + chain->position), chain->fill);
      chain->position = static_cast<uint16_t>(chain->position + chain->fill);
      chain->fill = 0;
      continue;
    }
    if (cur != term || term->state == CXE_STAGE_DRAINED) break;
    while (piece_left == 0 && pos < input.size()) {
      ++piece;
      piece_left = piece < pieces.size() ? pieces[piece] : input.size() - pos;
    }
    if (pos == input.size()) {
      term->state = CXE_STAGE_DRAINED;
      continue;
    }
    CxeStage* last = term - 1;
    size_t room = last->bufferSize - last->fill;
    size_t n = std::min({room, piece_left, input.size() - pos});
    std::memcpy(last->buffer + last->fill, input.data() + pos, n);
    last->fill = static_cast<uint16_t>(last->fill + n);
    pos += n;
    piece_left -= n;
  }
  (void)CxeStagesFree(chain);  // always 0
  return r;
}

inline Run run_whole(CxeStageHandler handler, void* data, const std::string& input, uint16_t in_size = 4096,
                     uint16_t out_size = 4096) {
  return run_pieces(handler, data, input, {}, in_size, out_size);
}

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
  const std::string cmd = std::string("python3 ") + TOLVANE_SOURCE_DIR + "/tests/inetconv/codec_oracle.py " + op +
                          " " + in_path + " " + out_path;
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
