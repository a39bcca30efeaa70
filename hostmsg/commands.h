// Administration tasks from the host's administration service and command
// files exchanged with peer gateway processes: several processes may share
// one gateway directory, each in its own "NNN.prc" process directory; a task
// that concerns them all is passed on as a 2-byte command file in each
// peer's "cmd" directory, which every process polls.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;

// Command words of peer command files (and the tasks they come from).
enum : uint16_t {
  CXE_CMD_STATUS_REQUEST = 6020,
  CXE_CMD_STATUS_REPORT = 6021,
  CXE_CMD_RESET_STATS = 6026,
  CXE_CMD_RECONFIGURE = 6102,
  CXE_CMD_RECONFIGURE_2 = 6103,
};
// Attempts at a free command-file name in one peer's "cmd" directory.
constexpr int CXE_CMD_NAME_TRIES = 100;

// The statistics of the peer processes summed: 23 sums in the order the
// status report needs them, and the earliest start among the peers.
struct CxePeerStats {
  int32_t sums[23];
  int32_t earliestStart;  // INT32_MAX when no peer was read
};
// Indexes of CxePeerStats::sums.
enum : int {
  CXE_PS_C0,
  CXE_PS_C1,
  CXE_PS_C2,
  CXE_PS_C3,
  CXE_PS_C7,
  CXE_PS_W3,
  CXE_PS_W7,
  CXE_PS_C4,
  CXE_PS_C8,
  CXE_PS_W4,
  CXE_PS_W8,
  CXE_PS_C5,
  CXE_PS_W5,
  CXE_PS_C6,
  CXE_PS_W6,
  CXE_PS_C13,
  CXE_PS_C11,
  CXE_PS_W13,
  CXE_PS_W11,
  CXE_PS_C14,
  CXE_PS_C12,
  CXE_PS_W14,
  CXE_PS_W12,
};

// Executes the administration tasks of the current message: 0, the
// re-configuration's start result, or the problem-file result.
[[nodiscard]] QmRc CxeCmdMgr(CxeCtx* ctx);
// Executes one peer command: 0, or the re-configuration's start result.
[[nodiscard]] QmRc CxePeerCmdMgr(CxeCtx* ctx, uint16_t* command_word);
// 1 when a peer command file was read (left for the caller to delete after
// CxePeerCmdMgr; its path in path, 240 bytes), else 0. The file with the
// smallest number goes first, so commands run in the order they were sent;
// a file that cannot be read, or holds no known word, is logged and deleted.
int poll_peer_command(CxeCtx* ctx, uint16_t* command_word, char* path);
// Writes the word as a new command file into every peer's "cmd" directory,
// named by the next unique-counter value (the next one when it is taken).
void send_peer_command(CxeCtx* ctx, uint16_t command_word);
// The peers' totals from their stat files (unreadable ones logged, skipped).
void sum_peer_stats(CxeCtx* ctx, CxePeerStats* totals);
