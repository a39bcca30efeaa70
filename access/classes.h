// Classes of service, members and memberships of the access-control database:
// in-memory views of the three record families and their operations (built-in
// entries, copy, free, add, replace, delete with dependants, find, read, walk).
// A view owns its texts, held in the view's text kind; the family's free
// operation releases them and leaves the view reusable.
#pragma once
#include <cstdint>

#include "access/store.h"

// A class record (514).
struct AccessClass {
  uint32_t recno;  // 0 = none yet
  uint8_t kind;
  uint8_t mode;         // 1: walks read record numbers only
  uint32_t is_default;  // 5010
  uint32_t is_system;   // 5013
  void* name;           // 5001
};

// A member record (512); also the member key of the membership evaluation.
struct AccessMember {
  uint32_t recno;
  uint16_t precedence;  // 5000; higher is evaluated first
  uint16_t type;        // 5009; ACCESS_MEMBER_*
  uint8_t kind;
  uint8_t mode;
  uint32_t is_default;
  uint32_t is_system;
  void* domain;       // 4097
  void* post_office;  // 4098
  void* user;         // 4099: user or list name
};

// A membership record (513): one member in one class.
struct AccessMembership {
  uint32_t recno;
  uint8_t kind;
  uint8_t mode;
  uint32_t is_default;
  uint32_t is_system;
  AccessMember member;
  AccessClass klass;
};

// Member types.
enum : uint16_t {
  ACCESS_MEMBER_USER_CHECK = 0,  // a user for the per-recipient checks and POP3
  ACCESS_MEMBER_SYSTEM = 1,
  ACCESS_MEMBER_ALL_USERS = 2,
  ACCESS_MEMBER_DOMAIN = 3,
  ACCESS_MEMBER_POST_OFFICE = 4,
  ACCESS_MEMBER_LIST = 5,
  ACCESS_MEMBER_USER = 6,  // a user for the outbound sender and IMAP4
};

constexpr uint16_t ACCESS_DEFAULT_PRECEDENCE = 2000;
constexpr uint16_t ACCESS_SYSTEM_PRECEDENCE = 1;

// ---- blank names: three blanks the default entry, two the system entry ----
int CxacIsDefaultName(uint8_t kind, const void* text);
int CxacIsSystemName(uint8_t kind, const void* text);
// A new block; 0x6124 for another kind, 0x8101.
[[nodiscard]] QmRc CxacDefaultName(uint8_t kind, void** text_r);
[[nodiscard]] QmRc CxacSystemName(uint8_t kind, void** text_r);

// ---- built-in entries (the view's kind is set by the caller) ----
[[nodiscard]] QmRc CxacInitDefaultClass(AccessClass* klass);
[[nodiscard]] QmRc CxacInitSystemClass(AccessClass* klass);
[[nodiscard]] QmRc CxacInitDefaultMember(AccessMember* member);
[[nodiscard]] QmRc CxacInitSystemMember(AccessMember* member);
[[nodiscard]] QmRc CxacInitDefaultMembership(AccessMembership* membership);
[[nodiscard]] QmRc CxacInitSystemMembership(AccessMembership* membership);

// ---- checks and trees ----
// 0x6124 when the class part has no name or the member part does not pass
// CxacValidateMember.
[[nodiscard]] QmRc CxacValidateMembership(const AccessMembership* membership);
[[nodiscard]] QmRc CxacValidateClass(const AccessClass* klass);
[[nodiscard]] QmRc CxacMembershipTree(GedPool* pool, const AccessMembership* membership, GedNode** tree_r);
[[nodiscard]] QmRc CxacClassTree(GedPool* pool, const AccessClass* klass, GedNode** tree_r);
[[nodiscard]] QmRc CxacMemberTree(GedPool* pool, const AccessMember* member, GedNode** tree_r);

// ---- writers (each in its own transaction unless one is open) ----
// Add stores the number the store assigns into the view's recno.
[[nodiscard]] QmRc CxacAddMembership(TmbDb* db, AccessMembership* membership);
[[nodiscard]] QmRc CxacAddClass(TmbDb* db, AccessClass* klass);
[[nodiscard]] QmRc CxacAddMember(TmbDb* db, AccessMember* member);
// Without a record number: nothing written, 0.
[[nodiscard]] QmRc CxacModifyMembership(TmbDb* db, AccessMembership* membership);
[[nodiscard]] QmRc CxacModifyMember(TmbDb* db, AccessMember* member);
// Without a record number the record is found first.
[[nodiscard]] QmRc CxacDeleteMembership(TmbDb* db, AccessMembership* membership);
// With its memberships and protocol settings, in one transaction.
[[nodiscard]] QmRc CxacDeleteClass(TmbDb* db, AccessClass* klass);
// With its memberships, in one transaction.
[[nodiscard]] QmRc CxacDeleteMember(TmbDb* db, AccessMember* member);
[[nodiscard]] QmRc CxacDeleteClassMemberships(TmbDb* db, const AccessClass* klass);
[[nodiscard]] QmRc CxacDeleteMemberMemberships(TmbDb* db, const AccessMember* member);
[[nodiscard]] QmRc CxacDeleteClassSettings(TmbDb* db, const AccessClass* klass);

// ---- finders: by record number (the view is replaced by the record) or by
// key; 0xC002/0xC006 when there is no such record ----
// A key whose precedence or member type is 0 fills both in from the record.
[[nodiscard]] QmRc CxacFindMembership(TmbDb* db, AccessMembership* membership);
[[nodiscard]] QmRc CxacFindClass(TmbDb* db, AccessClass* klass);
[[nodiscard]] QmRc CxacFindMember(TmbDb* db, AccessMember* member);

// ---- cursor keys (cursor item 13) ----
[[nodiscard]] QmRc CxacMembershipKey(AccessCursor* cursor, const AccessMembership* membership);
[[nodiscard]] QmRc CxacClassMembershipKey(AccessCursor* cursor, const AccessClass* klass);
[[nodiscard]] QmRc CxacMemberMembershipKey(AccessCursor* cursor, const AccessMember* member);
[[nodiscard]] QmRc CxacClassKey(AccessCursor* cursor, const AccessClass* klass);
[[nodiscard]] QmRc CxacClassSettingsKey(AccessCursor* cursor, const AccessClass* klass);
[[nodiscard]] QmRc CxacMemberKey(AccessCursor* cursor, const AccessMember* member);

// ---- readers: a record tree into the view (texts in the view's kind; the
// view's old texts must have been freed) ----
[[nodiscard]] QmRc CxacReadMembership(const GedNode* tree, AccessMembership* membership);
[[nodiscard]] QmRc CxacReadClass(const GedNode* tree, AccessClass* klass);
[[nodiscard]] QmRc CxacReadMember(const GedNode* tree, AccessMember* member);

// ---- walks: a walk is an AccessCursor allocated for the caller; next answers
// 0xC002 at the end (and without a walk); the caller frees the view between
// records; close answers 0x6124 for a null variable, 0x8101 for an empty one ----
[[nodiscard]] QmRc CxacOpenClassMemberships(TmbDb* db, const AccessClass* klass, AccessCursor** walk_r);
[[nodiscard]] QmRc CxacOpenMemberMemberships(TmbDb* db, const AccessMember* member, AccessCursor** walk_r);
[[nodiscard]] QmRc CxacOpenClasses(TmbDb* db, AccessCursor** walk_r);
[[nodiscard]] QmRc CxacOpenMembers(TmbDb* db, AccessCursor** walk_r);
[[nodiscard]] QmRc CxacNextMembership(AccessCursor* walk, AccessMembership* membership);
[[nodiscard]] QmRc CxacNextClass(AccessCursor* walk, AccessClass* klass);
[[nodiscard]] QmRc CxacNextMember(AccessCursor* walk, AccessMember* member);
[[nodiscard]] QmRc CxacCountMemberships(AccessCursor* walk, uint32_t* count_r);
[[nodiscard]] QmRc CxacCountClasses(AccessCursor* walk, uint32_t* count_r);
[[nodiscard]] QmRc CxacCountMembers(AccessCursor* walk, uint32_t* count_r);
[[nodiscard]] QmRc CxacCloseMemberships(AccessCursor** walk);
[[nodiscard]] QmRc CxacCloseClasses(AccessCursor** walk);
[[nodiscard]] QmRc CxacCloseMembers(AccessCursor** walk);

// Sets the precedence of every membership of the member to the member's.
[[nodiscard]] QmRc CxacSetMemberPrecedence(TmbDb* db, const AccessMember* member);

// ---- copy (the target gets its own texts; null source clears it) and free ----
[[nodiscard]] QmRc CxacCopyMembership(AccessMembership* target, const AccessMembership* source);
[[nodiscard]] QmRc CxacCopyClass(AccessClass* target, const AccessClass* source);
[[nodiscard]] QmRc CxacCopyMember(AccessMember* target, const AccessMember* source);
void CxacFreeMembership(AccessMembership* membership);
// Frees the target, then holds m in it: whole with keep, else only its
// precedence and member type (and kind).
[[nodiscard]] QmRc CxacHoldMembership(AccessMembership* target, const AccessMembership* m, uint32_t keep);
void CxacFreeClass(AccessClass* klass);
void CxacFreeMember(AccessMember* member);
