// The access-group file reader over any bytes: the first line is a user's
// access attribute, the rest is "access.cfg". Reading, resolving the user
// both ways and checking addresses stay within their buffers, and what the
// file gave is all freed again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/accessgroup.h"
#include "cxenv1a/qmmem.h"
#include "engine/state.h"
#include "fuzz_util.h"
#include "hostmsg/addr.h"
#include "inetconv/route.h"
#include "tests/access/accessgroup_fixture.h"

namespace {

struct Program {
  fuzz::Gateway gw;
  AccessStrings strings{CXE_LANG_US};
  char home[QMIO_PATH_MAX] = {};
  Program() {
    gw.ctx->state->desc.ParseAddrPattern = CxParseAddrPattern;
    gw.ctx->state->desc.MatchAddrPattern = CxMatchAddrPattern;
    std::snprintf(home, sizeof home, "%s", fuzz::scratch().c_str());
    gw.ctx->state->paths.homeDir = home;
    gw.ctx->state->strings = strings.table();
  }
};

// Built once, never torn down.
Program* program() {
  static Program* p = new Program;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program* p = program();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string attribute = nl == std::string::npos ? input : input.substr(0, nl);
  const std::string file = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  (void)fuzz::put("access.cfg", file);
  const long blocks = cxenv_mem_live_blocks();
  if (CxeacInit(p->gw.ctx) == 0) {
    CxeAddr user;
    CxeAddrInit(&user);
    user.domain = native_to_ws6_dup("ACME");
    user.postOffice = native_to_ws6_dup("PO1");
    if (!attribute.empty() && attribute.find('\0') == std::string::npos) {
      char* block = static_cast<char*>(_QmmmAlloc(attribute.size() + 1));
      if (block) std::memcpy(block, attribute.c_str(), attribute.size() + 1);
      user.attributes[7] = block;
    }
    for (int direction : {CXEAC_OUT, CXEAC_IN}) {
      UserAccess u{};
      if (CxeacGetUserAccess(p->gw.ctx, &user, &u, direction) != 0) continue;
      int ok = 0;
      (void)CxeacCheckAddress(p->gw.ctx, "user@host.example.com", &u, &ok);  // any answer
      (void)CxeacReleaseUserAccess(p->gw.ctx, &u);                           // 0 with its arguments
      if (u.prohibitedLists || u.allowedLists) std::abort();
    }
    int ok = 0;
    (void)CxeacCheckAddressIn(p->gw.ctx, &user, "a@b.example", 100, &ok);  // any answer
    if (user.attributes[7] && attribute.compare(static_cast<const char*>(user.attributes[7])) != 0) std::abort();
    CxeAddrFree(&user);
  }
  (void)CxeacQuit(p->gw.ctx);  // 0 with a ctx
  if (cxenv_mem_live_blocks() != blocks) std::abort();
  return 0;
}
