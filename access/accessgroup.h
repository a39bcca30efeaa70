// The access-group file "access.cfg": per direction, groups by domain, post
// office and name that give users a level, a size limit and address lists.
#pragma once
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;

// The resolved rights of one user (the context's userAccess).
struct UserAccess {
  uint8_t level;
  uint32_t ruleGenerated;
  int32_t maxSize;        // -1 none
  void* prohibitedLists;  // host list of borrowed list handles
  void* allowedLists;
};

// Group walk state of the state (filled when the file is read).
struct CxeAccessState {
  uint32_t accessOn;
  void* groups;
};

// 0, 0x5804 or 0x5828; with accessOn 0 answers 0 and leaves the output.
[[nodiscard]] QmRc CxeacGetUserAccess(CxeCtx* ctx, const CxeAddr* user, UserAccess* access_r, int direction);
[[nodiscard]] QmRc CxeacRuleGenOk(CxeCtx* ctx, const UserAccess* access, int* ok_r);
[[nodiscard]] QmRc CxeacReleaseUserAccess(CxeCtx* ctx, UserAccess* access);
// Reads the access-group file at start-up: 0 or a failure that stops it.
[[nodiscard]] QmRc CxeacInit(CxeCtx* ctx);
// Frees what the file gave.
void CxeacQuit(CxeCtx* ctx);
