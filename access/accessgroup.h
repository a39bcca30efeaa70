// The access-group file "access.cfg": per direction a default group and
// groups by domain and post office, plus named groups a user's access
// attribute may name. A group gives a level, a rule-generated flag, a size
// limit and lists of allowed and prohibited address patterns, which the
// gateway program's pattern slots parse and match.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cxenv1a/codes.h"

struct CxeCtx;
struct CxeAddr;
struct QmlstList;
struct QmioFile;

// Access levels.
enum : uint8_t { CXEAC_LEVEL_NONE = 0, CXEAC_LEVEL_LIMITED = 1, CXEAC_LEVEL_FULL = 2 };
// Directions of a user's rights.
enum : int { CXEAC_OUT = 0, CXEAC_IN = 1 };
// Longest line of the file; a longer one continues as the next line.
constexpr size_t CXEAC_LINE_MAX = 1023;
constexpr size_t CXEAC_NAME_SIZE = 128;

// One group of the file. The pattern lists hold void* stored patterns made
// by the ParseAddrPattern slot; the group owns them. Null when empty.
struct AccessGroup {
  char name[CXEAC_NAME_SIZE];  // host 8-bit text
  uint8_t level;
  uint32_t ruleGenerated;  // 1 allowed
  int32_t maxSize;         // -1 none; compared as unsigned 32-bit
  QmlstList* prohibited;
  QmlstList* allowed;
};

// The resolved rights of one user (the context's userAccess). The lists'
// items are QmlstList* of groups' pattern lists, borrowed.
struct UserAccess {
  uint8_t level;
  uint32_t ruleGenerated;
  int32_t maxSize;  // -1 none
  QmlstList* prohibitedLists;
  QmlstList* allowedLists;
};

// The state's access groups; the five lists hold AccessGroup items.
struct CxeAccessState {
  uint32_t accessOn;
  AccessGroup defaultGroupOut;
  AccessGroup defaultGroupIn;
  QmlstList* domainGroupsOut;
  QmlstList* domainGroupsIn;
  QmlstList* poGroupsOut;
  QmlstList* poGroupsIn;
  QmlstList* namedGroups;
};

// Reads the file into the groups at start-up: 0; CXE_ARGUMENT_ERROR;
// CXE_OUT_OF_MEMORY; the file layer's code of an open or read failure. No
// file leaves full access for everyone. A failure frees what was read.
[[nodiscard]] QmRc CxeacInit(CxeCtx* ctx);
// Frees every group's patterns and the lists. 0 or CXE_ARGUMENT_ERROR.
[[nodiscard]] QmRc CxeacQuit(CxeCtx* ctx);

// The user's rights (a null user: the current message's sender, fetched and
// freed here; a given record stays the caller's). Direction CXEAC_OUT or
// CXEAC_IN. 0, CXE_ARGUMENT_ERROR or CXE_OUT_OF_MEMORY; with the file off
// answers 0 and leaves *access_r as it was.
[[nodiscard]] QmRc CxeacGetUserAccess(CxeCtx* ctx, const CxeAddr* user, UserAccess* access_r, int direction);
// *ok_r 0 when a rule-generated message (field 32) may not pass. 0 or
// CXE_ARGUMENT_ERROR.
[[nodiscard]] QmRc CxeacRuleGenOk(CxeCtx* ctx, const UserAccess* access, int* ok_r);
// Back to the outbound default's values; the borrowed lists destroyed.
[[nodiscard]] QmRc CxeacReleaseUserAccess(CxeCtx* ctx, UserAccess* access);
// *ok_r 1 when the Internet address may be used. 0, CXE_ARGUMENT_ERROR,
// CXE_AS_TASK_UNSUPPORTED (with ok 1) or the match slot's failure.
[[nodiscard]] QmRc CxeacCheckAddress(CxeCtx* ctx, const char* address, const UserAccess* access, int* ok_r);
// Inbound: may `user` (null: the current sender) receive a message of
// `size` bytes from `address`? The record stays the caller's.
[[nodiscard]] QmRc CxeacCheckAddressIn(CxeCtx* ctx, const CxeAddr* user, const char* address, uint32_t size,
                                       int* ok_r);

// Applies a user's access-attribute value (tokens: settings or group names).
[[nodiscard]] QmRc CxeacParseCXAccess(CxeCtx* ctx, const char* value, UserAccess* access);
// Applies one entry line to a group: 0, CXE_OUT_OF_MEMORY or the parse
// slot's failure (the pattern is then not added).
[[nodiscard]] QmRc CxacStrToAccessGroup(CxeCtx* ctx, AccessGroup* group, const char* line);
// 1 when the token was a setting (applied), 0 when not.
int CxacStrToUserAccess(CxeCtx* ctx, UserAccess* access, const char* token);

// ---- text operations (native text, stepped by characters of code-page type `cp`)
// 1 with the value of the first item keyed `key` (case-insensitive), else 0.
int CxeacFindListEntry(const char* text, const char* key, char* value_r, size_t value_size, char key_sep,
                       char item_end, int32_t cp);
// One line (at most size - 1 bytes) from the file's position; the position
// is left after the line end. Null with *rc_r on a read error.
char* CxeacReadLine(char* buffer, size_t size, QmioFile* file, QmRc* rc_r);
// 1 with the next token (at most size - 1 bytes) and the cursor past its
// delimiter; 0 with an empty token when the text is used up.
int CxeacNextToken(const char** cursor, const char* delimiters, char* token_r, size_t size, int32_t cp);
// The field of `line` that `delims` selects ("N", N start delimiters, end
// delimiters) into field_r (at most size - 1 bytes); the line is ended at
// the field's end delimiter.
void CxeacDelimField(char* line, const char* delims, char* field_r, size_t size, int32_t cp);
