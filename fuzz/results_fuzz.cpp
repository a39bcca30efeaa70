// The paired walk of the result pass over a send file and a result file
// written by the fuzzer (split at the first "\n--\n"): it ends with a known
// disposition or a code, every notice it leaves in "send" is whole, and a
// deferred file exists only with its record.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "cxenv1a/qmdst.h"
#include "cxenv1a/qmio.h"
#include "cxenv1a/qmmem.h"
#include "fuzz_util.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"
#include "inetconv/results.h"
#include "inetconv/textstream.h"
#include "tests/fixture_strings.h"

namespace {

// Longer files only repeat what shorter ones cover.
constexpr size_t RESULTS_FUZZ_MAX = 64 * 1024;
constexpr const char* NAME = "s95b8b64.001";  // created a minute before the clock

struct Program {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;
  FixtureStringTable strings{std::map<uint32_t, const char*>{}, 1000, 14};
  std::string home;
  Program() {
    CxClockSetManual(0x195b8b64 + 60);
    cx_describe(&desc);
    if (ctx_create(&ctx, &desc) || state_create(ctx, &stateHandle, &desc) || cxe_threads_sems_create(ctx->state))
      std::abort();
    ctx->state->strings = strings.table();
    home = fuzz::scratch();
    for (const char* d : {"send", "result", "defer", "defer/work"})
      std::filesystem::create_directories(home + "/" + d);
    AgentRecord* a = agent_record(ctx);
    a->homeDirectory = static_cast<char*>(_QmmmAllocLocked(AGENT_HOME_ROOM));
    std::snprintf(a->homeDirectory, AGENT_HOME_ROOM, "%s", home.c_str());
    std::snprintf(a->internetDomain, sizeof a->internetDomain, "gw.test");
    a->useMime = 1;
    a->noticeKilobytes = 1;
    if (QmdstDfrOpen(&a->deferredStore, (home + "/defer/work").c_str(), 0)) std::abort();
  }
};

Program& program() {
  static Program* p = new Program;  // never freed: the fuzzer ends the process
  return *p;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Reader {
  QmioFile file{};
  LineReader reader{};
  explicit Reader(const std::string& path) {
    if (QmioOpen(path.c_str(), 0x001, &file) || LineReaderInit(&reader, &file, nullptr, 0)) std::abort();
    reader.current = reader.buffer;
  }
  ~Reader() {
    LineReaderFree(&reader);
    (void)QmioClose(&file);  // read only
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > RESULTS_FUZZ_MAX) return 0;
  Program& p = program();
  const auto [send, result] = fuzz::split(data, size);
  const std::string send_path = p.home + "/result/" + NAME;
  const std::string result_path = p.home + "/result/r" + std::string(NAME + 1);
  std::filesystem::path dir(fuzz::put("result/" + std::string(NAME), send));
  (void)fuzz::put("result/r" + std::string(NAME + 1), result);
  SettleOutcome out;
  QmRc rc = 0;
  {
    Reader s(send_path), r(result_path);
    rc = ProcessErrors(p.ctx, NAME, &s.reader, &r.reader, RetryTime(NAME), &out);
    if (!rc && out.disposition == UNDELIVERABLE) {
      if (LineReaderSeek(&s.reader, 0)) std::abort();
      rc = BuildWholeMessageUndeliverable(p.ctx, NAME, &s.reader, out.failure.c_str(), out.reported);
    }
  }
  if (!rc && (out.disposition < SETTLED || out.disposition > NULL_SENDER)) std::abort();
  for (const auto& e : std::filesystem::directory_iterator(p.home + "/send")) {
    const std::string t = slurp(e.path());
    if (e.path().filename().string()[0] != 's' || t.size() < 11 ||
        t.compare(t.size() - 11, 11, "\r\n.\r\nQUIT\r\n"))
      std::abort();
  }
  size_t deferred = 0;
  for (const auto& e : std::filesystem::directory_iterator(p.home + "/defer"))
    if (e.is_regular_file()) ++deferred;
  if (deferred > 1 || (deferred && (rc || out.disposition != SETTLED))) std::abort();
  fuzz::empty_dir(p.home + "/send");
  for (const auto& e : std::filesystem::directory_iterator(p.home + "/defer"))
    if (e.is_regular_file()) std::filesystem::remove(e.path());
  return 0;
}
