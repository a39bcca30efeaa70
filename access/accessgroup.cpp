// Placeholder bodies: each is replaced when its behaviour is built.
#include "access/accessgroup.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeacGetUserAccess(CxeCtx* /*ctx*/, const CxeAddr* /*user*/, UserAccess* /*access_r*/, int /*direction*/) {
  CXE_PLACEHOLDER("CxeacGetUserAccess");
}

QmRc CxeacRuleGenOk(CxeCtx* /*ctx*/, const UserAccess* /*access*/, int* /*ok_r*/) {
  CXE_PLACEHOLDER("CxeacRuleGenOk");
}

QmRc CxeacReleaseUserAccess(CxeCtx* /*ctx*/, UserAccess* /*access*/) { CXE_PLACEHOLDER("CxeacReleaseUserAccess"); }

QmRc CxeacInit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER("CxeacInit"); }

void CxeacQuit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_VOID("CxeacQuit"); }
