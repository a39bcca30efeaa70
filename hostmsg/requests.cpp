// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/requests.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

QmRc CxeFindRequests(CxeCtx* /*ctx*/) { CXE_PLACEHOLDER_ANSWER("CxeFindRequests", 0); }

QmRc CxSendHelp(CxeCtx* /*ctx*/, QmfField** /*reply*/, int /*argc*/, char** /*argv*/, uint16_t /*level*/) {
  CXE_PLACEHOLDER("CxSendHelp");
}

QmRc CxSendAssist(CxeCtx* /*ctx*/, QmfField** /*reply*/, int /*argc*/, char** /*argv*/, uint16_t /*level*/) {
  CXE_PLACEHOLDER("CxSendAssist");
}

QmRc CxSetPrefs(CxeCtx* /*ctx*/, int /*argc*/, char** /*argv*/, uint16_t /*level*/) {
  CXE_PLACEHOLDER("CxSetPrefs");
}
