// A small gateway process for the option tests: loads the strings file beside
// itself, collects and parses its arguments as the engine does at start-up,
// reports on stdout what arrived, and restarts itself for the stop code it is
// given. It waits for a line on stdin before it restarts or ends, so the test
// can look at the running process from outside.
//
// Environment: OPTIONS_PROG_STOP (stop code, hex), OPTIONS_PROG_WANTED
// (restartWanted, default 1), OPTIONS_PROG_GEN (set by the program itself:
// how many restarts came before this run).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/descriptor.h"
#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "tolvane_strings.h"

namespace {

long env_number(const char* name, long fallback, int base) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, base) : fallback;
}

// What the options gave the state beside the view names (state_destroy
// frees those); the start-up's later phases would own it.
void free_options(CxeState* s) {
  CxeOptionsState& o = s->options;
  CxePathsState& p = s->paths;
  for (char* b : {o.optionText, o.optionSource, p.homeDir, p.homeName, p.logDir, p.workDir, p.correlationDir}) {
    _QmmmFree(b);
  }
}

void wait_for_parent() {
  char line[16];
  (void)!std::fgets(line, sizeof line, stdin);  // EOF is as good as a line
}

}  // namespace

int main(int argc, char** argv) {
  long gen = env_number("OPTIONS_PROG_GEN", 0, 10);
  CxeDescriptor desc{};
  CxeRestartRecord record{};
  if (CxeDescDefaults(&desc) != 0) return 10;
  desc.restartRecord = &record;
  CxeCtx ctx{};
  QmHandle handle = nullptr;
  if (state_create(&ctx, &handle, &desc) != 0) return 11;
  CxeStringTable table{};
  char code[3] = "us", variant[5] = "";
  if (CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", argc, argv, &table) != 0)
    return 12;
  ctx.state->strings = &table;

  QmRc rc = CxeCollectOptions(&ctx, argc, argv);
  if (rc == 0) rc = CxeParseOptions(&ctx);
  std::printf("result=%04X\n", rc);
  if (rc != 0) {
    std::fflush(stdout);
    free_options(ctx.state);
    CxeFreeStrings(&table);
    (void)state_destroy(&ctx, &handle);  // the process ends anyway
    return 2;
  }
  // A descriptor a restart must not hand on: opened without close-on-exec.
  int fd = gen == 0 ? open("/dev/null", O_RDONLY) : static_cast<int>(env_number("OPTIONS_PROG_FD", -1, 10));
  bool inherited = gen > 0 && fd >= 0 && fcntl(fd, F_GETFD) != -1;
  const CxeOptionsState& o = ctx.state->options;
  std::printf("gen=%ld pid=%d inherited=%d\nsecret=%s\nsource=%s\n", gen, static_cast<int>(getpid()),
              inherited ? 1 : 0, o.netPassword, o.optionSource ? o.optionSource : "");
  std::fflush(stdout);
  wait_for_parent();

  if (gen == 0) {
    record.restartWanted = static_cast<uint16_t>(env_number("OPTIONS_PROG_WANTED", 1, 10));
    record.stopCode = static_cast<uint16_t>(env_number("OPTIONS_PROG_STOP", CXE_STOP_DEFAULT, 16));
    setenv("OPTIONS_PROG_GEN", "1", 1);
    setenv("OPTIONS_PROG_FD", std::to_string(fd).c_str(), 1);
    // The image is replaced on success: nothing of this run needs freeing.
    CxeRestart(&argc, argv, &record);
    std::printf("no restart\n");
    std::fflush(stdout);
  }
  free_options(ctx.state);
  CxeFreeStrings(&table);
  (void)state_destroy(&ctx, &handle);  // the process ends anyway
  return 0;
}
