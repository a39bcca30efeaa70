// The dial-up link. No dial library exists on this platform: "USEDIALUP"
// stops the daemon's start (sendq.cpp), so these are never reached.
#include "engine/placeholder.h"
#include "services/smtp/daemon.h"

QmRc DialUp(CxeCtx*) { CXE_PLACEHOLDER("DialUp"); }

void DialHangUp(CxeCtx*) { CXE_PLACEHOLDER_VOID("DialHangUp"); }

void DialIdleCheck(CxeCtx*) { CXE_PLACEHOLDER_VOID("DialIdleCheck"); }
