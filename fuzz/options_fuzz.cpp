// The option scanner and the start-up file reader: the input's head is one
// command-line word, the rest (after "\n--\n") the start-up file it names;
// the collected text then goes through the switch tables.
#include <unistd.h>

#include <climits>
#include <string>

#include "engine/options.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "fuzz_util.h"
#include "tolvane_strings.h"

namespace {

// The built strings file beside this program gives the option texts.
CxeCtx* options_gateway() {
  static CxeCtx* ctx = [] {
    CxeCtx* c = fuzz::gateway().ctx;
    static CxeStringTable table{};
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::abort();
    char* argv[] = {self, nullptr};
    char code[3] = "us", variant[5] = "";
    if (CxeLoadStrings(code, variant, STR_FILE_ID, STR_FILE_STAMP, "tolvane.fil", 1, argv, &table) != 0)
      std::abort();
    c->state->strings = &table;
    return c;
  }();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CxeCtx* ctx = options_gateway();
  auto [word, file] = fuzz::split(data, size);
  fuzz::put("fuzz.ini", file);
  static std::string program = fuzz::path("tolvane");
  std::string first(word);
  std::string at = "@fuzz.ini";
  char* argv[] = {program.data(), first.data(), at.data(), nullptr};
  if (CxeCollectOptions(ctx, 3, argv) == 0) (void)CxeParseOptions(ctx);
  return 0;
}
