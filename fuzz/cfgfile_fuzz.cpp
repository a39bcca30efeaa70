// The configuration files of the gateway directory ("route.cfg",
// "frgnames.cfg", "preamble.txt") and the line reader over any bytes: what is
// read stays within its limits, every byte of the file is handed out once,
// and nothing read is left allocated.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "engine/state.h"
#include "fuzz_util.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "inetconv/route.h"
#include "inetconv/startup.h"
#include "inetconv/textstream.h"

namespace {

// A state shaped by the program's descriptor, built once.
CxeCtx* program() {
  static CxeCtx* ctx = [] {
    static CxeDescriptor desc{};
    cx_describe(&desc);
    CxeCtx* c = nullptr;
    QmHandle handle = nullptr;
    if (ctx_create(&c, &desc) || state_create(c, &handle, &desc)) std::abort();
    return c;
  }();
  return ctx;
}

// Reads the file with the line reader and checks that the pieces and line
// ends cover it exactly.
void read_lines(LineReader* r, size_t size) {
  size_t covered = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    if (LineReaderFill(r) != 0) std::abort();
    if (!r->moreData && r->readPos >= r->length) break;
    const char* start = r->buffer + r->readPos;
    const char* end = LineReaderNextLine(r);
    const size_t piece = static_cast<size_t>(end - start);
    if (piece > LINE_READER_PIECE) std::abort();
    covered = static_cast<size_t>(r->fileOffset) + r->readPos;
  }
  if (covered != size && size != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CxeCtx* ctx = program();
  AgentRecord* a = agent_record(ctx);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const long blocks = cxenv_mem_live_blocks();
  for (const char* name : {"route.cfg", "frgnames.cfg", "preamble.txt"}) fuzz::put(name, bytes);
  const std::string dir = fuzz::scratch();

  (void)ReadRouteTable(ctx, dir.c_str());  // a failure leaves no table
  for (const RouteEntry* e = a->routeTable; e; e = e->next)
    if (std::strlen(e->host) > ROUTE_HOST_MAX || !*e->host) std::abort();
  char destination[ROUTE_HOST_MAX + 1] = "example.com";
  (void)RouteLookup(a->routeTable, destination, sizeof destination);  // always 0
  RouteFree(&a->routeTable);

  if (agent_read_foreign_names(ctx, dir.c_str()) == 0) {
    if (std::strlen(a->internetDomain) > INTERNET_DOMAIN_MAX) std::abort();
    _QmmmFree(a->foreignNames);
    a->foreignNames = nullptr;
  }
  if (agent_read_preamble(ctx, dir.c_str()) == 0) {
    if (std::strlen(a->preamble) > PREAMBLE_MAX) std::abort();
    _QmmmFree(a->preamble);
    a->preamble = nullptr;
  }

  QmioFile file{};
  if (QmioOpen(fuzz::path("route.cfg").c_str(), 0x001, &file) != 0) std::abort();
  LineReader r;
  if (LineReaderInit(&r, &file, nullptr, 0) != 0) std::abort();
  read_lines(&r, size);
  LineReaderFree(&r);
  (void)QmioClose(&file);  // read only
  std::string text(bytes);
  if (LineReaderInit(&r, nullptr, text.data(), static_cast<uint32_t>(text.size())) != 0) std::abort();
  read_lines(&r, size);
  LineReaderFree(&r);
  if (cxenv_mem_live_blocks() != blocks) std::abort();
  return 0;
}
