// The gateway started inside another program (a probe, a test): the engine
// state and context shaped by this program's descriptor, the strings file,
// the options and the start-up, and on destruction the shutdown that frees
// it all again. No thread of the gateway runs: the caller drives it.
#pragma once
#include <string>
#include <vector>

#include "cxenv1a/codes.h"
#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/strings.h"

struct CxeCtx;

struct InProcessGateway {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle handle = nullptr;
  CxeStringTable strings{};
  std::vector<std::string> args;
  std::vector<char*> argv;
  bool started = false;

  InProcessGateway() = default;
  InProcessGateway(const InProcessGateway&) = delete;
  InProcessGateway& operator=(const InProcessGateway&) = delete;
  ~InProcessGateway();
  // The start-up's result for the gateway directory, `self` as the program
  // path (the strings file is looked for beside it) and the switches after
  // "/home=".
  [[nodiscard]] QmRc start(const std::string& self, const std::string& gateway,
                           const std::vector<std::string>& switches);
};
