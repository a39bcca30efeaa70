// Helpers the charset tests share: one transform stage driven over input
// fed in pieces, host character sequences, and host text as UTF-8.
#pragma once
#include <string>

#include "cxenv1a/hosttext.h"
#include "engine/stage_helpers.h"
#include "engine/stages.h"

namespace charset_test {

// Drives one transform stage over input fed `piece` bytes at a time (0 = at
// once), with 4096-byte buffers as the body chains use.
inline std::string through_stage(CxeStageHandler handler, void* data, const std::string& input, size_t piece,
                                 QmRc* rc_r = nullptr) {
  CxeStage chain[3] = {};
  CxeStage* cur = chain;
  CxeStageAdd(&cur, nullptr, nullptr, 4096);
  CxeStageAdd(&cur, handler, data, 4096);
  PumpRun run = pump_pieces(chain, input, piece ? piece : input.size() + 1);
  if (rc_r) *rc_r = run.rc;
  return run.out;
}

inline std::string seq(uint16_t host) {
  return std::string{static_cast<char>(0xF0), static_cast<char>(host & 0xFF), static_cast<char>(host >> 8),
                     static_cast<char>(0xF0)};
}

inline std::string utf8_of_host(const std::string& host) {
  return CxHost8ToUtf8(reinterpret_cast<const uint8_t*>(host.data()), host.size());
}

}  // namespace charset_test
