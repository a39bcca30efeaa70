// POP3 and IMAP4 access: a user's Pop3 and IMAP4 settings resolved along the
// user's memberships, and the caches of the default class's records.
#pragma once
#include <cstdint>

#include "access/accessdb.h"
#include "access/settings.h"

// What the POP3 server gets for a user.
struct Pop3Access {
  uint32_t allowed;
  uint16_t limit;  // 32802
  uint32_t remove;
  uint32_t purge;
  uint32_t mime;
  uint32_t quick_sizes;
  uint16_t number;  // 32807
  uint16_t days;
  uint16_t max_messages;
};

struct Pop3Group {
  AccessMembership membership;
  Pop3Settings settings;
};

// Groups: 0 access (and the resolved view), 1 limit, 2 remove, 3 purge,
// 4 MIME, 5 quick sizes, 6 days, 7 value 32807, 8 maximum messages.
struct Pop3EvalState {
  uint8_t kind;
  uint32_t keep;
  Pop3Group groups[9];
  QmRc error;  // a store failure: the evaluation fails closed
};

struct Pop3Cache {
  TmbDb* db;
  Pop3Settings settings;
};

struct Imap4Cache {
  TmbDb* db;
  Imap4Settings settings;
};

struct Imap4EvalState {
  AccessMembership membership;
  Imap4Settings settings;
  uint32_t held;
  QmRc error;
};

// Takes the database semaphore itself. 0x6124 without db, 0x8101 without a cache.
[[nodiscard]] QmRc CxacEvalPop3Classes(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                                       const uint16_t* post_office, const uint16_t* user, Pop3EvalState* state);
QmRc CxacPop3EvalClass(TmbDb* db, const AccessMembership* m, const void* cache_settings, void* state);
[[nodiscard]] QmRc CxacPop3HoldGroup(Pop3Group* group, const Pop3Settings* s, uint32_t keep,
                                     const AccessMembership* m);
[[nodiscard]] QmRc CxacPop3HoldAll(Pop3EvalState* state, const Pop3Settings* s, const AccessMembership* m);
void CxacPop3Resolve(Pop3EvalState* state);
void CxacPop3FreeGroup(Pop3Group* group);
void CxacPop3FreeState(Pop3EvalState* state);
void CxacPop3ToAccess(const Pop3EvalState* state, Pop3Access* access_r);

// Copies the resolved membership and settings out (either may be null).
[[nodiscard]] QmRc CxacEvalImap4Classes(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                                        const uint16_t* post_office, const uint16_t* user,
                                        AccessMembership* membership_r, Imap4Settings* settings_r);
QmRc CxacImap4EvalClass(TmbDb* db, const AccessMembership* m, const void* cache_settings, void* state);

[[nodiscard]] QmRc CxacLoadPop3Cache(TmbDb* db, Pop3Cache** cache_r);
[[nodiscard]] QmRc CxacLoadImap4Cache(TmbDb* db, Imap4Cache** cache_r);
QmRc CxacFreePop3Cache(Pop3Cache** cache);
QmRc CxacFreeImap4Cache(Imap4Cache** cache);
