// Mail from the gateway to its administrators, and problem files.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// Mail to the originator (when given) and every administrator of the level:
// 0, or the first failure (CXE_NO_ACTIVE_DESTINATION when nobody could be
// added: nothing is queued then).
[[nodiscard]] QmRc CxeSendMailMF(CxeCtx* ctx, const CxeAddr* originator, uint16_t admin_level, const char* subject,
                                 const char* text, uint32_t status_level);
// The same with a file attached (when path is given), to the first
// administrator of *level only: *level is 0 afterwards when one was added.
[[nodiscard]] QmRc CxeSendMailNew(CxeCtx* ctx, const CxeAddr* originator, uint16_t* level, const char* subject,
                                  const char* text, const char* path, uint32_t status_level, int delete_files);
// CxeSendMailNew with the level by value and the attached files deleted.
[[nodiscard]] QmRc CxeSendMailNewDel(CxeCtx* ctx, const CxeAddr* originator, uint16_t level, const char* subject,
                                     const char* text, const char* path, uint32_t status_level);
// The file (kept) attached, with the text as a text attachment when given,
// to every administrator of the level, the host word in the attachment's
// host descriptor words: 0, the failure of the first administrator who
// cannot be added (nothing is queued then), CXE_NO_ACTIVE_DESTINATION
// without one, or the failing step's code.
[[nodiscard]] QmRc CxeSendMailFileAll(CxeCtx* ctx, uint16_t admin_level, const char* subject, const char* text,
                                      const char* path, uint32_t host_word);
// Handles one message file that cannot be processed.
[[nodiscard]] QmRc CxeProblemFile(CxeCtx* ctx, const char* subject, const char* text, const char* path,
                                  int delete_flag);
