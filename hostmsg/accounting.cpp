// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/accounting.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeSendAcctFile(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeSendAcctFile", 0); }

QmRc CxeAcctInit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeAcctInit", 0); }

void CxeAcctQuit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_VOID("CxeAcctQuit"); }

QmRc CxeAddAcctDestIn(CxeCtx* /*ctx*/, const QmfField* /*record*/, const uint16_t* /*domain*/,
                      const uint16_t* /*post_office*/, const uint16_t* /*user*/, char /*direction*/) {
  CXE_PLACEHOLDER_ANSWER("CxeAddAcctDestIn", 0);
}

QmRc CxeAddAcctDest(CxeCtx* /*ctx*/, void* /*record*/, char /*direction*/) { CXE_PLACEHOLDER("CxeAddAcctDest"); }
