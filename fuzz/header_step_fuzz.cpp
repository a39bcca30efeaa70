// The header step in host-conversion mode over arbitrary header blocks, on a
// scratch demo host with the gateway started in process: every block gives
// an answer, the record's texts stay NUL-ended within their fields, the
// reader ends at or after where it began, and once the message is dropped
// no block and no work file is left behind.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "access/addrsyntax.h"
#include "cxenv1a/qme.h"
#include "cxenv1a/qmf.h"
#include "cxenv1a/qmmem.h"
#include "engine/files.h"
#include "engine/state.h"
#include "hostmsg/addr.h"
#include "hostmsg/msgfile.h"
#include "inetconv/agent.h"
#include "inetconv/headers.h"
#include "inetconv/inprocess.h"
#include "inetconv/textstream.h"
#include "inetconv/usermap.h"

namespace {

constexpr size_t BLOCK_MAX = 65536;

void check_text(const char* text, size_t room) {
  if (::strnlen(text, room) >= room) std::abort();
}

std::string bin_dir() {
  if (const char* b = std::getenv("TOLVANE_BIN")) return b;
  return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// The scratch host and its started gateway, removed at exit.
struct Scratch {
  std::string root;
  InProcessGateway gw;
  char workDir[QMIO_PATH_MAX] = {};
  bool ready = false;

  Scratch() {
    char tmpl[] = "/tmp/header-step-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root = tmpl;
    setenv("CXHOST_DEMO_PASSWORD", "demo-pass", 1);
    const std::string bin = bin_dir();
    FILE* p = popen((bin + "/cxhost init " + root + "/host").c_str(), "r");
    if (!p) return;
    std::string gateway;
    char line[512];
    while (std::fgets(line, sizeof line, p)) gateway = line;
    while (!gateway.empty() && (gateway.back() == '\n' || gateway.back() == '\r')) gateway.pop_back();
    if (pclose(p) != 0 || gateway.empty()) return;
    // The start-up moves into the gateway directory; the replay's relative
    // corpus paths are the caller's.
    const std::filesystem::path here = std::filesystem::current_path();
    ready = gw.start(bin + "/inbound-probe", gateway, {}) == 0 && CxeGetWorkDir(gw.ctx, workDir) == 0;
    std::error_code ec;
    std::filesystem::current_path(here, ec);
  }
  ~Scratch() {
    if (!root.empty()) std::filesystem::remove_all(root);  // the scratch host is this target's own
  }
  std::string work_files() const {
    std::string names;
    if (DIR* d = opendir(workDir)) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
      closedir(d);
    }
    return names;
  }
};

void convert(CxeCtx* ctx, std::string& block) {
  LineReader r{};
  if (LineReaderInit(&r, nullptr, block.data(), static_cast<uint32_t>(block.size())) != 0) return;
  r.current = r.buffer;
  CxeAddr collector{};
  PartRecord rec{};
  rec.hostMode = 1;
  rec.headerTable = MimeHeaderTable;
  rec.reader = &r;
  rec.collector = &collector;
  InitPartRecord(&rec);
  CopyBounded(rec.sender, "bo@other.example", PART_ADDRESS_ROOM);
  agent_thread(ctx)->inboundSender = rec.sender;
  if (CxeStartBody(ctx) == 0) {
    char rcpt[ADDR_TEXT_ROOM] = "jsmith@demo.example";
    (void)AddQMRecipient(ctx, &collector, rcpt, USERMAP_TYPE_ENVELOPE, nullptr, 0);  // the block is the input
    (void)ProcessHeaders(ctx, &rec);  // any answer; what it leaves is checked
    if (r.readPos > r.length) std::abort();
    for (const char* t : {rec.errorsTo, rec.messageId, rec.sender, rec.headerSender})
      check_text(t, PART_ADDRESS_ROOM);
    check_text(rec.boundary, PART_BOUNDARY_ROOM);
    check_text(rec.name, PART_NAME_ROOM);
    check_text(rec.charsetName, PART_CHARSET_ROOM);
    check_text(rec.contentTypeText, PART_TYPE_ROOM);
  }
  if (auto* att = static_cast<CxeAttachment*>(rec.attachment)) {
    (void)CxeAttachmentZap(ctx, att, nullptr);  // its work file goes with it
    att->head.destroy(att);
  }
  CxeAddrFree(&collector);
  FreePartRecord(&rec);
  LineReaderFree(&r);
  agent_thread(ctx)->inboundSender = nullptr;
  agent_thread(ctx)->relayRefused = 0;
  QmfFreeField(ctx->msg.message);
  QmfFreeField(ctx->msg.envelope);
  ctx->msg.message = ctx->msg.envelope = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (!scratch.ready) std::abort();
  static bool warm = false;
  if (!warm) {
    // The first message fills the gateway's lasting caches.
    std::string first = "From: a@other.example\r\nTo: jsmith@demo.example\r\nSubject: s\r\n\r\n";
    convert(scratch.gw.ctx, first);
    warm = true;
  }
  std::string block(reinterpret_cast<const char*>(data), size < BLOCK_MAX ? size : BLOCK_MAX);
  const long live = cxenv_mem_live_blocks();
  const std::string files = scratch.work_files();
  convert(scratch.gw.ctx, block);
  if (cxenv_mem_live_blocks() != live) std::abort();
  if (scratch.work_files() != files) std::abort();
  return 0;
}
