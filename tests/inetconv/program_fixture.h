// An engine state and main context shaped by this program's descriptor (its
// global, per-thread and statistics blocks), without a start-up, for tests
// of the program's routines that only need its records. The state's
// semaphores are made as the start-up makes them, so routines that several
// threads call share their locks as in the gateway.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "cxenv1a/qmmem.h"
#include "engine/descriptor.h"
#include "engine/state.h"
#include "engine/threads.h"
#include "inetconv/agent.h"
#include "inetconv/entry.h"

struct ProgramState {
  CxeDescriptor desc{};
  CxeCtx* ctx = nullptr;
  QmHandle stateHandle = nullptr;

  ProgramState() {
    cx_describe(&desc);
    if (ctx_create(&ctx, &desc)) return;
    if (state_create(ctx, &stateHandle, &desc)) return;
    if (cxe_threads_sems_create(ctx->state)) return;
    ready = true;
  }
  ~ProgramState() {
    if (ctx && ctx->state) {
      cxe_threads_sems_destroy(ctx->state);
      (void)state_destroy(ctx, &stateHandle);  // always 0
    }
    if (ctx) (void)ctx_destroy(&ctx, &desc);  // always 0
  }
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  AgentRecord* agent() const { return agent_record(ctx); }

  // A new gateway home under /tmp with the given spool folders, set as the
  // agent's home directory; empty when it could not be made.
  std::filesystem::path new_home(const char* prefix, std::initializer_list<const char*> folders) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};
    home = tmpl;
    for (const char* d : folders) std::filesystem::create_directory(home / d);
    AgentRecord* a = agent();
    a->homeDirectory = static_cast<char*>(_QmmmAllocLocked(AGENT_HOME_ROOM));
    if (!a->homeDirectory) return {};
    std::snprintf(a->homeDirectory, AGENT_HOME_ROOM, "%s", home.c_str());
    return home;
  }
  // Clears the agent's home directory and removes the folder new_home made.
  void drop_home() {
    _QmmmFree(agent()->homeDirectory);
    agent()->homeDirectory = nullptr;
    if (!home.empty()) std::filesystem::remove_all(home);
    home.clear();
  }

  std::filesystem::path home;
  bool ready = false;
};
