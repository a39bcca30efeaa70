// The conversion of arbitrary messages in host mode on a demo host: the
// header and body steps, the decoders, uuencoded and BinHex blocks and the
// nesting limits are all reached; every conversion ends, and the message
// built is dropped with its work files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cxenv1a/qmf.h"
#include "engine/state.h"
#include "fuzz_util.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/inprocess.h"
#include "inetconv/msgtree.h"

namespace {

constexpr size_t MESSAGE_MAX = 1 << 20;

// A demo host in the scratch directory and the gateway started on it.
struct Host {
  InProcessGateway gw;
  Host() {
    setenv("CXHOST_DEMO_PASSWORD", "demo-pass", 1);
    const char* bin = std::getenv("TOLVANE_BIN");
    const std::string dir =
        bin && *bin ? bin : std::filesystem::canonical("/proc/self/exe").parent_path().string();
    FILE* p = popen((dir + "/cxhost init " + fuzz::path("host")).c_str(), "r");
    if (!p) std::abort();
    std::string gateway;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      gateway = line;
      while (!gateway.empty() && (gateway.back() == '\n' || gateway.back() == '\r')) gateway.pop_back();
    }
    if (pclose(p) != 0 || gw.start(dir + "/fuzz_inbound", gateway, {}) != 0) std::abort();
    // As the mailbox server files a message: no recipient is needed.
    agent_thread(gw.ctx)->mailbox.session = this;
  }
};

void drop(CxeCtx* ctx) {
  if (ctx->msg.message) {
    att_delete_files(ctx, ctx->msg.message, nullptr);
    QmfFreeField(ctx->msg.message, 0x200);
  }
  if (ctx->msg.envelope && ctx->msg.envelope != ctx->msg.message) QmfFreeField(ctx->msg.envelope, 0x200);
  ctx->msg.message = ctx->msg.envelope = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host* h = new Host;  // never freed: the fuzzer ends the process
  CxeCtx* ctx = h->gw.ctx;
  std::string text(reinterpret_cast<const char*>(data), size < MESSAGE_MAX ? size : MESSAGE_MAX);
  (void)ConvertInternetMessage(ctx, nullptr, nullptr, text.data(), static_cast<uint32_t>(text.size()), nullptr,
                               nullptr);  // any answer will do: it must end and leave nothing behind
  drop(ctx);
  return 0;
}
