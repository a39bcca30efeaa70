// Start-up and shutdown of a gateway inside another program.
#include "inetconv/inprocess.h"

#include "engine/main.h"
#include "engine/options.h"
#include "engine/result.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/entry.h"

// Builds the gateway in dependency order: context, state, arguments, strings, options, start-up.
// The first failure returns at once and leaves what was made in the members, where the destructor
// finds and releases it.
QmRc InProcessGateway::start(const std::string& self, const std::string& gateway,
                             const std::vector<std::string>& switches) {
  cx_describe(&desc);
  if (QmRc rc = ctx_create(&ctx, &desc)) return rc;
  if (QmRc rc = state_create(ctx, &handle, &desc)) return rc;
  CxeState* s = ctx->state;
  args = {self, "/home=" + gateway};
  args.insert(args.end(), switches.begin(), switches.end());
  // The pointers lead into the strings of args, so args must be complete here and stay unchanged
  // while argv is in use.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Leaves out the closing null: with one switch argc is 3 and argv holds 4 entries.
  const int argc = static_cast<int>(args.size());
  if (QmRc rc = CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", argc,
                               argv.data(), &strings))
    return rc;
  s->strings = &strings;
  if (QmRc rc = CxeCollectOptions(ctx, argc, argv.data())) return rc;
  const QmRc rc = CxeStartUp(ctx);
  started = rc == 0;
  return rc;
}

InProcessGateway::~InProcessGateway() {
  if (!ctx) return;
  CxeState* s = ctx->state;
  // Skipped after a failed start-up; the releases below still run.
  if (started) (void)CxeShutDown(ctx, CXE_STOP_NORMAL);  // the caller has what it wanted
  if (s) {
    _QmmmFree(s->options.optionText);
    _QmmmFree(s->options.optionSource);
    s->options.optionText = s->options.optionSource = nullptr;
  }
  CxeInstallSignals(nullptr);
  if (s) (void)state_destroy(ctx, &handle);  // always 0
  (void)ctx_destroy(&ctx, &desc);            // always 0
  // Comes last because the state's strings pointer leads to this table.
  CxeFreeStrings(&strings);
}
