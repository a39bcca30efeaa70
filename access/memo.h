// What the SMTP checks read from the store, kept between checks: the
// memberships of a member key and a class's settings. Every check first asks
// the store for its change stamp, and a stamp unlike the kept one (a change
// by this handle, `cxhost access` or anything else) drops all that is kept,
// so a change is seen by the next check. Held in plain memory, none of it in
// host blocks; used under the handle's semaphore only.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "access/classes.h"
#include "access/settings.h"
#include "cxenv1a/qmds.h"
#include "cxenv1a/qmlist.h"

struct AccessMemo;

// A new, empty memo; null when there is no memory (the checks then read the
// store every time).
AccessMemo* CxacMemoCreate();
void CxacMemoFree(AccessMemo** memo);
// The memo to use for one check, emptied first when the store changed since
// it was filled; null (read the store, keep nothing) for a null memo, while a
// transaction is open on db, or when the stamp cannot be had.
AccessMemo* CxacMemoForCheck(AccessMemo* memo, TmbDb* db);

// CxacAddMemberships through the memo: the same items in the same order.
[[nodiscard]] QmRc CxacMemoAddMemberships(AccessMemo* memo, TmbDb* db, const AccessMember* key, QmarrArray* array);
// CxacSmtpSettingsRead through the memo, for a read by class name and
// protocol (no record number, mode 0): the same answer and settings.
[[nodiscard]] QmRc CxacMemoSmtpSettingsRead(AccessMemo* memo, TmbDb* db, SmtpSettings* s);

// The names (domain, post office, list name; each may be null) of the lists
// holding the user, as CxacGetUserGroups reads them, in its order; kept while
// the directory stays as it was. The names live in the memo until its next
// call, or in *hold_r, which the caller frees with QmfFreeRecord (null memo:
// always read).
using CxacGroupNames = std::array<const void*, 3>;
[[nodiscard]] QmRc CxacMemoUserGroups(AccessMemo* memo, QmdsAB ab, const uint16_t* domain,
                                      const uint16_t* post_office, const uint16_t* user,
                                      std::vector<CxacGroupNames>* groups_r, QmfRecordList** hold_r);
