// Mail from the gateway to its administrators, and problem files.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// Mail to the originator (when given) and every administrator of the level.
[[nodiscard]] QmRc CxeSendMailMF(CxeCtx* ctx, const CxeAddr* originator, uint16_t admin_level, const char* subject,
                                 const char* text, uint32_t status_level);
// Handles one message file that cannot be processed.
[[nodiscard]] QmRc CxeProblemFile(CxeCtx* ctx, const char* subject, const char* text, const char* path,
                                  int delete_flag);
