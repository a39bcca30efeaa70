// A gateway started in-process (every start-up phase) on a demo host made by
// `cxhost init`, for tests of the host message operations; and the helpers
// that run `cxhost` on that host.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cxenv1a/clock.h"
#include "cxenv1a/diag.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/options.h"
#include "engine/startup.h"
#include "engine/state.h"
#include "engine/strings.h"
#include "engine/threads.h"

namespace hostfix {

// Runs a command; its standard output and exit status.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = pclose(p);
  if (out) *out = text;
  return rc;
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> files_in(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    if (suffix.empty() ||
        (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0))
      found.push_back(p);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A demo host and a gateway started on it in this process.
class StartedGateway {
 public:
  explicit StartedGateway(const std::string& name) {
    char tmpl[] = "/tmp/hostmsg-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    root_ = tmpl;
    setenv("CXHOST_DEMO_PASSWORD", "demo-pass", 1);
    std::string out;
    if (run(cxhost() + " init " + root_ + "/host", &out) != 0) return;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    gateway_ = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    (void)name;
    cxenv_fail_set(nullptr);
    if (CxeDescDefaults(&desc_) || ctx_create(&ctx, &desc_) || state_create(ctx, &handle_, &desc_)) return;
    CxeState* s = ctx->state;
    home_ = "/home=" + gateway_;
    self_ = std::string(TOLVANE_BIN_DIR) + "/hostmsg_tests";
    char* argv[] = {self_.data(), home_.data(), nullptr};
    if (CxeLoadStrings(s->languageCode, s->languageVariant, 5, 0x33DF5541, "tolvane.fil", 2, argv, &strings_))
      return;
    s->strings = &strings_;
    if (CxeCollectOptions(ctx, 2, argv) || CxeStartUp(ctx)) return;
    ready = true;
  }
  ~StartedGateway() {
    cxenv_fail_set(nullptr);
    if (ctx && ctx->state) {
      CxeState* s = ctx->state;
      if (ready) (void)CxeShutDown(ctx, CXE_STOP_NORMAL);  // what it released is not the point
      _QmmmFree(s->options.optionText);
      _QmmmFree(s->options.optionSource);
      s->options.optionText = s->options.optionSource = nullptr;
      CxeInstallSignals(nullptr);
      (void)state_destroy(ctx, &handle_);  // always 0
    }
    if (ctx) (void)ctx_destroy(&ctx, &desc_);  // always 0
    CxeFreeStrings(&strings_);
    if (!root_.empty()) (void)std::system(("rm -rf " + root_).c_str());  // this test's own folder
  }
  StartedGateway(const StartedGateway&) = delete;
  StartedGateway& operator=(const StartedGateway&) = delete;

  static std::string cxhost() { return std::string(TOLVANE_BIN_DIR) + "/cxhost"; }
  // `cxhost -d HOST ARGS`: its exit status, output in *out.
  int host(const std::string& args, std::string* out = nullptr) const {
    return run(cxhost() + " -d " + root_ + "/host " + args + " 2>&1", out);
  }
  // Queues one host message for the gateway; the queue file's path.
  std::string send(const std::string& extra = "") const {
    std::string out;
    if (host("send --from jsmith --to bob@example.com --subject s --body text " + extra, &out) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out.substr(out.rfind(' ') + 1);
  }
  CxeState* state() const { return ctx->state; }
  const std::string& gateway() const { return gateway_; }
  std::string dir(const char* sub) const { return gateway_ + "/" + sub; }

  CxeCtx* ctx = nullptr;
  bool ready = false;

 private:
  CxeDescriptor desc_{};
  QmHandle handle_ = nullptr;
  CxeStringTable strings_{};
  std::string root_, gateway_, home_, self_;
};

// A test suite sharing one started gateway, `Name` labelling it; a case's
// own SetUp calls this one first and stops on its fatal failure.
template <const char* Name>
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_ = new StartedGateway(Name); }
  static void TearDownTestSuite() {
    delete g_;
    g_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(g_->ready);
    ctx_ = g_->ctx;
  }
  static inline StartedGateway* g_ = nullptr;
  CxeCtx* ctx_ = nullptr;
};

// A test case on a gateway of its own, with records added to the demo
// host's directory (the address book reads the file again when it changes).
class HostCase : public ::testing::Test {
 protected:
  void start(const char* name, const char* directory_lines) {
    g_ = std::make_unique<StartedGateway>(name);
    ASSERT_TRUE(g_->ready);
    if (directory_lines) std::ofstream(g_->gateway() + "/../../cxdir.txt", std::ios::app) << directory_lines;
    ctx_ = g_->ctx;
  }
  std::unique_ptr<StartedGateway> g_;
  CxeCtx* ctx_ = nullptr;
};

}  // namespace hostfix
