// The message tree over arbitrary messages in tree mode: the parse ends,
// every offset node lies within the text, and a failed parse leaves no
// tree. Also reaches the body walk's nesting limits and boundary matching.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "inetconv/agent.h"
#include "inetconv/msgtree.h"

namespace {

constexpr size_t MESSAGE_MAX = 1 << 20;

const HeaderRow TABLE[] = {
    {"from", 1, HDR_GROUP_ADDRESS, false},
    {"to", 3, HDR_GROUP_ADDRESS_LIST, false},
    {"subject", 7, HDR_GROUP_TEXT, false},
    {"mime-version", 11, HDR_GROUP_MIME_VERSION, true},
    {"content-type", 12, HDR_GROUP_CONTENT_TYPE, true},
    {"content-transfer-encoding", 13, HDR_GROUP_TRANSFER_ENCODING, true},
    {"content-disposition", 16, HDR_GROUP_DISPOSITION, true},
    {nullptr, 99, HDR_GROUP_SKIPPED, false},
};
const MessageTreeTags TAGS = {17, 18, 19, 20, 21, 22};

void check(const GedNode* n, size_t size, int depth) {
  if (depth > 200) std::abort();
  for (; n; n = GedSib(n)) {
    const uint16_t t = GedTag(n);
    if (t >= 19 && t <= 21) {
      if (GedValLen(n) != sizeof(uint32_t)) std::abort();
      uint32_t v = 0;
      std::memcpy(&v, GedValPtr(n), sizeof v);
      if (v > size) std::abort();
    }
    check(GedChild(n), size, depth + 1);
  }
}

struct Tree {
  fuzz::Gateway g;
  AgentRecord agent{};
  AgentThreadBlock thread{};
  Tree() {
    g.ctx->state->agentGlobal = &agent;
    g.ctx->agentCtx = &thread;
    g.ctx->threadNo = 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree* t = new Tree;  // never freed: the fuzzer ends the process
  std::string text(reinterpret_cast<const char*>(data), size < MESSAGE_MAX ? size : MESSAGE_MAX);
  MessageTree tree{};
  const QmRc rc = ConvertInternetMessage(t->g.ctx, &tree, nullptr, text.data(), static_cast<uint32_t>(text.size()),
                                         TABLE, &TAGS);
  if (rc && (tree.initialised || tree.root)) std::abort();
  if (!rc) check(tree.root, text.size(), 0);
  if (FreeMessageTree(t->g.ctx, &tree) != 0) std::abort();
  return 0;
}
