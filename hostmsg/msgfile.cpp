// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/msgfile.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeOpenMsgFile(CxeCtx* ctx) { CXE_PLACEHOLDER_ANSWER("CxeOpenMsgFile", CXE_NO_FILES); }

QmRc CxeOpenMsgContent(CxeCtx* ctx) { CXE_PLACEHOLDER("CxeOpenMsgContent"); }

void CxeCloseMsgFile(CxeCtx* ctx, const char* path, int mode) { CXE_PLACEHOLDER_VOID("CxeCloseMsgFile"); }

uint32_t att_total_size(CxeCtx* ctx) { CXE_PLACEHOLDER_ANSWER("att_total_size", 0u); }
