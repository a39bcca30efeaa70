// Shared by the fuzz targets: a private scratch directory for the files a
// reader wants to open, and a gateway state (context, state, semaphores)
// built once per process for the engine's loaders.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "cxenv1a/clock.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "engine/threads.h"

namespace fuzz {

// The process's scratch directory, removed at exit. Held on the heap and
// never freed: the exit handler runs after function-local statics are gone.
inline const std::string& scratch() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-fuzzXXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return d;
  }();
  return *dir;
}

inline std::string path(const std::string& name) { return scratch() + "/" + name; }

// Writes bytes to the scratch file `name` (replacing it) and gives its path.
inline std::string put(const std::string& name, std::string_view bytes) {
  std::string p = path(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  ::close(fd);
  return p;
}

// Removes what a reader left below `dir` (work files) but keeps the directory.
inline void empty_dir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

// The input split at the first "\n--\n" into a head and the rest (head only
// when there is none), so one input can feed two files.
inline std::pair<std::string_view, std::string_view> split(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = all.find("\n--\n");
  if (at == std::string_view::npos) return {all, {}};
  return {all.substr(0, at), all.substr(at + 4)};
}

// One gateway for the whole run, under a fixed manual clock so that a
// loader's answer depends on the input only. Never torn down: the fuzzer
// ends the process.
struct Gateway {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;
  Gateway() {
    CxClockSetManual(1767607200);  // 2026-01-05 10:00:00 UTC
    if (CxeDescDefaults(&desc) || ctx_create(&ctx, &desc) || state_create(ctx, &stateHandle, &desc) ||
        cxe_threads_sems_create(ctx->state))
      std::abort();
  }
};

inline Gateway& gateway() {
  static Gateway* g = new Gateway;  // never freed, see above
  return *g;
}

}  // namespace fuzz
