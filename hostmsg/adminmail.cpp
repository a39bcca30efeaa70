// Placeholder bodies: each is replaced when its behaviour is built.
#include "hostmsg/adminmail.h"

#include "engine/placeholder.h"
#include "engine/result.h"
#include "engine/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

QmRc CxeSendMailMF(CxeCtx* ctx, const CxeAddr* originator, uint16_t admin_level, const char* subject,
                   const char* text, uint32_t status_level) {
  CXE_PLACEHOLDER("CxeSendMailMF");
}

QmRc CxeProblemFile(CxeCtx* ctx, const char* subject, const char* text, const char* path, int delete_flag) {
  CXE_PLACEHOLDER("CxeProblemFile");
}
