// Membership evaluation: a user's memberships gathered from the store and the
// host directory (lists, the user, the post office, the domain), in descending
// precedence, each handed to a per-protocol routine and last the default class.
#pragma once
#include <cstdint>

#include "access/classes.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmlist.h"

// Called with each membership and then with null (apply the default class);
// a non-zero answer stops the walk (and suppresses the default call).
using CxacClassRoutine = QmRc (*)(TmbDb* db, const AccessMembership* membership, const void* default_settings,
                                  void* state);

// Walks the memberships of the user named by domain, post office and user
// (host 16-bit, each may be null). type 0 is derived from the names (a
// missing domain 2, post office 3, user 4). 0 or the first error of the walk;
// errors the routine meets stay with the routine.
[[nodiscard]] QmRc CxacWalkMemberships(QmdsAB ab, TmbDb* db, uint16_t type, const uint16_t* domain,
                                       const uint16_t* post_office, const uint16_t* user,
                                       const void* default_settings, CxacClassRoutine routine, void* state);
struct AccessMemo;
// The same walk, reading the member keys' memberships through memo (null:
// from the store).
[[nodiscard]] QmRc CxacWalkMembershipsKept(QmdsAB ab, TmbDb* db, AccessMemo* memo, uint16_t type,
                                           const uint16_t* domain, const uint16_t* post_office,
                                           const uint16_t* user, const void* default_settings,
                                           CxacClassRoutine routine, void* state);
// Appends every membership of the member key (kind 5) to the array.
[[nodiscard]] QmRc CxacAddMemberships(TmbDb* db, const AccessMember* key, QmarrArray* array);
// The distribution lists holding the user, fields 50035, 50062, 50073; the
// caller frees the list with QmfFreeRecord.
[[nodiscard]] QmRc CxacGetUserGroups(QmdsAB ab, const uint16_t* domain, const uint16_t* post_office,
                                     const uint16_t* user, QmfRecordList** groups_r);
// A record of fields of the type, one per id (ended by 0), each holding a copy
// of its value (values null, or one block per id, each may be null); no ids:
// null, 0. The caller frees it with QmfFreeField.
[[nodiscard]] QmRc CxacBuildKeyFields(const uint16_t* ids, uint8_t type, const void* const* values,
                                      QmfField** record_r);
// 0, or 0x6124 when the key is null or its names do not fit its type.
[[nodiscard]] QmRc CxacValidateMember(const AccessMember* key);
// Descending precedence: 0xA505 when the first precedence is greater.
QmRc CxacMembershipCompare(void* context, const void* first, const void* second);
void CxacMembershipSwap(void* first, void* second);
