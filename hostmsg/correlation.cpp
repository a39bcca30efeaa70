// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/correlation.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

void CxeCorrDbCheck(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_VOID("CxeCorrDbCheck"); }

void CxeCorrCleanup(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_VOID("CxeCorrCleanup"); }

QmRc CxeCorrQuit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeCorrQuit", 0); }

QmRc CxeCorrInit(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeCorrInit", 0); }
