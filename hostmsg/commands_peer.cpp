// Peer commands: the command files that processes sharing one gateway
// directory leave in each other's "cmd" directories, and the statistics
// summed over the peers' stat files.
#include <strings.h>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cxenv1a/qmio.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/stats.h"
#include "engine/strings.h"
#include "hostmsg/commands.h"
#include "tolvane_strings.h"

namespace {

// Bytes of a command file: the little-endian command word.
constexpr uint32_t CMD_FILE_SIZE = 2;
// "NNN.prc".
constexpr size_t PROC_DIR_NAME_LEN = 7;

void log_text(CxeCtx* ctx, uint32_t entry, const char* arg) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, entry), arg);
}
void log_file_error(CxeCtx* ctx, uint32_t entry, QmRc code) { log_text(ctx, entry, CxeFileErrorText(ctx, code)); }
void log_unknown(CxeCtx* ctx, uint16_t word) {
  (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_COMMAND_UNKNOWN), static_cast<int32_t>(word));
}
void log_no_dir(CxeCtx* ctx) { (void)CxeLogMsg(ctx, 2, cxe_string(ctx->state->strings, STR_NO_CMD_DIRECTORY)); }

bool is_command(uint16_t word) {
  return word == CXE_CMD_RESET_STATS || word == CXE_CMD_RECONFIGURE || word == CXE_CMD_RECONFIGURE_2;
}

// A peer's process directory: "NNN.prc" in any case, not this process's.
bool is_peer_dir(CxeCtx* ctx, const QmioFindEntry& e) {
  if (!(e.attr & QMIO_ENTRY_DIR) || std::strlen(e.name) != PROC_DIR_NAME_LEN) return false;
  if (strcasecmp(e.name + 3, ".prc") != 0) return false;
  return strncasecmp(e.name, ctx->state->options.processId, 3) != 0;
}

// Calls visit(path of the peer's process directory) for every peer.
template <typename F>
void for_each_peer(CxeCtx* ctx, F visit) {
  const char* home = ctx->state->paths.homeDir;
  if (!home) return log_no_dir(ctx);
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(home, QMIO_FIND_WITH_DIRS, &find); rc == 0; rc = QmioFileFindNext(&find)) {
    if (!is_peer_dir(ctx, find.entry)) continue;
    char dir[CXE_PATH_MAX];
    if (QmioPathModify(dir, home, nullptr, find.entry.name) != 0) continue;
    visit(dir);
  }
  (void)QmioFileFindClose(&find);  // the walk's end released it already
}

// One command file in a peer's "cmd": a new name from the counter, the next
// one while it is taken.
void write_command_file(CxeCtx* ctx, const char* peer_dir, uint16_t word) {
  char cmd_dir[CXE_PATH_MAX];
  if (QmRc rc = QmioPathModify(cmd_dir, peer_dir, nullptr, "cmd"))
    return log_file_error(ctx, STR_COMMAND_FILE_ERROR, rc);
  QmRc rc = 0;
  for (int tries = 0; tries < CXE_CMD_NAME_TRIES; ++tries) {
    char name[16];
    std::snprintf(name, sizeof name, "%" PRIu32, cxe_take_unique_counter(ctx));
    char path[CXE_PATH_MAX];
    if ((rc = QmioPathModify(path, cmd_dir, nullptr, name))) break;
    QmioFile file{};
    if ((rc = QmioOpen(path, 0x13C, &file)) == 0x8202) continue;
    if (rc) break;
    const unsigned char bytes[CMD_FILE_SIZE] = {static_cast<unsigned char>(word & 0xFF),
                                                static_cast<unsigned char>(word >> 8)};
    uint32_t written = 0;
    rc = QmioWrite(&file, QMIO_FROM_START, 0, CMD_FILE_SIZE, bytes, &written);
    const QmRc close_rc = QmioClose(&file);
    if (rc == 0) rc = close_rc;
    if (rc) (void)QmioDelete(path);  // a half-written command must not run
    if (rc == 0) return;
    break;
  }
  log_file_error(ctx, STR_COMMAND_FILE_ERROR, rc ? rc : QmRc{0x8202});
}

// Orders command-file names as numbers ("9" before "10"); a name that is
// no number comes after every number.
bool name_before(const char* a, const char* b) {
  char* end_a = nullptr;
  char* end_b = nullptr;
  const unsigned long long na = std::strtoull(a, &end_a, 10);
  const unsigned long long nb = std::strtoull(b, &end_b, 10);
  const bool num_a = *a && !*end_a;
  const bool num_b = *b && !*end_b;
  if (num_a != num_b) return num_a;
  if (num_a && na != nb) return na < nb;
  return std::strcmp(a, b) < 0;
}

QmRc reconfigure(CxeCtx* ctx) { return cxe_reconfigure(ctx, 1); }

}  // namespace

void send_peer_command(CxeCtx* ctx, uint16_t command_word) {
  for_each_peer(ctx, [&](const char* dir) { write_command_file(ctx, dir, command_word); });
}

int poll_peer_command(CxeCtx* ctx, uint16_t* command_word, char* path) {
  const char* cmd = ctx->state->paths.cmdPath;
  if (!cmd) {
    log_no_dir(ctx);
    return 0;
  }
  char first[QMIO_NAME_MAX] = {0};
  QmioFind find{};
  for (QmRc rc = QmioFileFindFirst(cmd, QMIO_FIND_FILES, &find); rc == 0; rc = QmioFileFindNext(&find))
    if (!first[0] || name_before(find.entry.name, first)) std::memcpy(first, find.entry.name, sizeof first);
  (void)QmioFileFindClose(&find);  // the walk's end released it already
  if (!first[0]) return 0;
  if (QmRc rc = QmioPathModify(path, cmd, nullptr, first)) {
    log_file_error(ctx, STR_COMMAND_FILE_ERROR, rc);
    return 0;
  }
  QmioFile file{};
  if (QmRc rc = QmioOpen(path, 2, &file)) {
    log_file_error(ctx, STR_COMMAND_FILE_ERROR, rc);  // it stays for the next poll
    return 0;
  }
  unsigned char bytes[CMD_FILE_SIZE] = {0};
  uint32_t got = 0;
  QmRc rc = QmioRead(&file, 0, CMD_FILE_SIZE, bytes, &got);
  (void)QmioClose(&file);  // opened for reading only
  if (rc == 0 && got != CMD_FILE_SIZE) rc = 0x8205;
  if (rc) {
    log_file_error(ctx, STR_COMMAND_FILE_ERROR, rc);
    (void)QmioDelete(path);  // an unreadable command is dropped
    return 0;
  }
  const uint16_t word = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  if (!is_command(word)) {
    log_unknown(ctx, word);
    (void)QmioDelete(path);
    return 0;
  }
  *command_word = word;
  return 1;
}

QmRc CxePeerCmdMgr(CxeCtx* ctx, uint16_t* command_word) {
  switch (*command_word) {
    case CXE_CMD_RESET_STATS:
      CxeCountReset(ctx);
      return 0;
    case CXE_CMD_RECONFIGURE:
    case CXE_CMD_RECONFIGURE_2:
      return reconfigure(ctx);
    default:
      log_unknown(ctx, *command_word);
      return 0;
  }
}

void sum_peer_stats(CxeCtx* ctx, CxePeerStats* totals) {
  *totals = CxePeerStats{};
  totals->earliestStart = INT32_MAX;
  for_each_peer(ctx, [&](const char* dir) {
    char stat[CXE_PATH_MAX];
    QmioFile file{};
    QmRc rc = QmioPathModify(stat, dir, nullptr, "stat");
    if (rc == 0) rc = QmioOpen(stat, 0x421, &file);
    if (rc) return log_file_error(ctx, STR_PEER_STAT_ERROR, rc);
    CxeCounters c{};
    rc = CxeCountLoad(ctx, &file, &c);
    (void)QmioClose(&file);  // opened for reading only
    if (rc) return log_text(ctx, STR_PEER_STAT_ERROR, cxe_string(ctx->state->strings, STR_FILE_ERROR_OTHER));
    auto n = [&](int event) -> uint32_t {
      return event < 3 ? c.counter0to2[event] : c.events[event - CXE_EVT_FIRST_WINDOW].counter;
    };
    auto w = [&](int event) -> uint32_t { return c.events[event - CXE_EVT_FIRST_WINDOW].window.sum; };
    const uint32_t values[23] = {n(0), n(1), n(2), n(3),  n(7),  w(3),  w(7),  n(4),  n(8),  w(4),  w(8), n(5),
                                 w(5), n(6), w(6), n(13), n(11), w(13), w(11), n(14), n(12), w(14), w(12)};
    for (int i = 0; i < 23; ++i)
      totals->sums[i] = static_cast<int32_t>(static_cast<uint32_t>(totals->sums[i]) + values[i]);
    if (c.statsStart < totals->earliestStart) totals->earliestStart = static_cast<int32_t>(c.statsStart);
  });
}
