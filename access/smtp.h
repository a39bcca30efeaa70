// SMTP access: whether a host user may receive from or send to an Internet
// address, within which size, and whether a message may be relayed. A user's
// rights combine the SmtpIn or SmtpOut settings of the user's classes in
// precedence order; relaying follows the system class's SmtpOut pairs.
#pragma once
#include <cstdint>

#include "access/accessdb.h"
#include "access/members.h"
#include "access/memo.h"
#include "access/settings.h"
#include "cxenv1a/qmlist.h"

struct AccessCompareContext {
  uint8_t kind;
  uint16_t collation;
  uint32_t match_mode;  // 0 exact order (sorting, exact finds), 1 pattern matching (searches)
};

// One pattern of a class's list: its text as stored, its key (native route
// form) and the class's membership (its precedence is the entry's level).
struct AccessListEntry {
  void* text;
  char* key;
  AccessMembership membership;
};

struct AccessLists {
  uint32_t keep;
  AccessCompareContext context;
  uint32_t closed;
  uint16_t level;
  uint32_t held;  // a list class is held
  AccessMembership membership;
  SmtpSettings settings;  // without lists
  QmarrArray allowed;
  QmarrArray prohibited;
};

struct AccessHeldClass {
  AccessMembership membership;
  SmtpSettings settings;  // without lists
};

// One evaluation of a user's SMTP classes; private to the caller's thread.
struct AccessCheck {
  uint8_t kind;
  uint16_t collation;
  uint32_t deferred;  // 1: the address is matched per recipient after the walk
  uint32_t keep;
  uint32_t matched;
  uint16_t list_kind;  // 2 no match, 1 prohibited, 0 allowed
  uint16_t match_level;
  char* address;
  char* key;
  AccessMembership match;
  AccessLists lists;
  AccessHeldClass rule;
  AccessHeldClass size;
  QmRc error;        // a store failure met during the walk: the check fails closed
  AccessMemo* memo;  // the store reads of this check, or null
};

// A relay pair; a null key matches any address.
struct RelayPair {
  void* sender;
  char* sender_key;
  void* recipient;
  char* recipient_key;
};

struct SmtpCache {
  TmbDb* db;
  uint16_t collation;
  SmtpSettings in_default;   // SmtpIn of the default class
  SmtpSettings out_default;  // SmtpOut of the default class
  SmtpSettings out_system;   // SmtpOut of the system class: the relay rules
  AccessCompareContext pair_context;
  QmarrArray allowed;
  QmarrArray prohibited;
  AccessMemo* memo;  // the user checks' store reads (null: none kept)
};

// ---- keys and compares ----
// The route-form key of an address or pattern in a new block ("*.dom" and
// "*dom" both give ".dom"); null for a kind other than 2, 5, 7 (result 0);
// 0x6124 for a null text.
[[nodiscard]] QmRc CxacAddressKey(uint8_t kind, const void* text, char** key_r);
// 1 when the key matches the pattern key.
int CxacPatternMatch(uint16_t collation, const char* key, const char* pattern);
QmRc CxacKeyCompare(uint32_t match_mode, uint16_t collation, const char* a, const char* b);
QmRc CxacListEntryCompare(void* context, const void* a, const void* b);
QmRc CxacRelayPairCompare(void* context, const void* a, const void* b);
[[nodiscard]] QmRc CxacRelayPairKey(uint8_t kind, const void* sender, const void* recipient, RelayPair* pair_r);

// ---- lists ----
[[nodiscard]] QmRc CxacInitClassLists(uint16_t collation, uint8_t kind, const SmtpSettings* s, uint32_t keep,
                                      const AccessMembership* m, AccessLists* lists);
[[nodiscard]] QmRc CxacMergeClassLists(const SmtpSettings* s, const AccessMembership* m, AccessLists* lists);
[[nodiscard]] QmRc CxacMergeListEntry(int allowed, const void* text, const AccessMembership* m,
                                      AccessLists* lists);
[[nodiscard]] QmRc CxacAddListEntry(QmarrArray* array, const void* text, const AccessMembership* m,
                                    AccessLists* lists);
[[nodiscard]] QmRc CxacPruneLevelEntries(const SmtpSettings* s, uint16_t level, AccessLists* lists);
// 1 when text equals one of the values (record-value compare).
int CxacTextInValues(uint16_t collation, uint8_t kind, const void* text, void* const* values, uint16_t count);
[[nodiscard]] QmRc CxacHoldClass(AccessHeldClass* held, const SmtpSettings* s, const AccessMembership* m,
                                 uint32_t keep);
void CxacFreeListEntry(AccessListEntry* entry);
void CxacFreeClassLists(AccessLists* lists);
void CxacFreeHeldClass(AccessHeldClass* held);

// ---- evaluation ----
// Walks the user's classes into a new check (*check_r; freed on an error).
[[nodiscard]] QmRc CxacEvalSmtpClasses(QmdsAB ab, TmbDb* db, const SmtpCache* cache, uint16_t type,
                                       const uint16_t* domain, const uint16_t* post_office, const uint16_t* user,
                                       const char* address, int direction, uint32_t deferred, uint32_t keep,
                                       AccessCheck** check_r);
// The per-class routine of the walk: 1 stops it.
QmRc CxacSmtpEvalClass(TmbDb* db, const AccessMembership* m, const void* default_settings, void* check);
[[nodiscard]] QmRc CxacSetCheckAddress(AccessCheck* check, const char* address);
[[nodiscard]] QmRc CxacMatchAddress(AccessCheck* check);
AccessResult CxacCheckResult(const AccessCheck* check, uint32_t size_kb, int rule_generated);
void CxacFreeCheck(AccessCheck** check);

// ---- relaying, the cache, the default database ----
AccessResult CxacCheckRelayRules(const SmtpCache* cache, const char* sender, const char* recipient,
                                 uint32_t size_kb);
[[nodiscard]] QmRc CxacLoadSmtpCache(TmbDb* db, uint16_t collation, SmtpCache** cache_r);
QmRc CxacFreeSmtpCache(SmtpCache** cache);
[[nodiscard]] QmRc CxacLoadRelayPairs(QmarrArray* array, AccessCompareContext* context, uint8_t kind,
                                      const SmtpPair* pairs, uint16_t count);
void CxacFreeRelayPair(RelayPair* pair);
void CxacFreeRelayPairs(QmarrArray* array);
// Creates CXAC.DB at path with its thirteen default records and version 1 in
// one transaction; on failure the new file is deleted.
[[nodiscard]] QmRc CxacCreateDefaultDb(TmbSession* session, const char* path, uint16_t collation, TmbDb** db_r);
