// Pass-through grouping, writing and queuing (bodies follow).
#include "hostmsg/passthru.h"

#include <cstdlib>

#include "cxenv1a/qmmem.h"
#include "engine/placeholder.h"

void pass_iter_init(CxePassIter* it) { *it = CxePassIter{}; }
void pass_iter_free(CxePassIter* it) {
  if (it == nullptr) return;
  _QmmmFree(it->foreign_name);
  _QmmmFree(it->link_return);
  it->foreign_name = nullptr;
  it->link_return = nullptr;
}
QmRc CxeGetFirstPass(CxeCtx*, CxePassIter*) { CXE_PLACEHOLDER("CxeGetFirstPass"); }
QmRc CxeGetNextPass(CxePassIter*) { CXE_PLACEHOLDER("CxeGetNextPass"); }
QmRc CxePutPassMsg(CxePassIter*, const char*, char*, const uint16_t*, CxeCorrHandle*, const char*, uint32_t) {
  CXE_PLACEHOLDER("CxePutPassMsg");
}
QmRc CxeRetPassStatus(CxeCtx*, int, uint32_t) { CXE_PLACEHOLDER("CxeRetPassStatus"); }
QmRc CxeDeferPass(CxeCtx*) { CXE_PLACEHOLDER("CxeDeferPass"); }
QmRc CxeQPassMsg(CxeCtx*, const char*, const uint16_t*) { CXE_PLACEHOLDER("CxeQPassMsg"); }
QmRc CxeQRmtMsg(CxeCtx*, const char*, const uint16_t*) { CXE_PLACEHOLDER("CxeQRmtMsg"); }
QmRc pass_find_peer(CxeCtx*, const uint16_t*, uint16_t**) { CXE_PLACEHOLDER("pass_find_peer"); }
