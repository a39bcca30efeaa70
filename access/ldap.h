// LDAP access: the settings every LDAP client gets (the system class's LDAP
// record, kept in the LDAP cache) and a per-user resolution along a user's
// memberships for the directory server's later use.
#pragma once
#include <cstdint>

#include "access/accessdb.h"
#include "access/settings.h"

struct LdapAccess {
  uint32_t switch1_clear;  // 1 when switch word 1 (32800) is 0
  uint32_t switch2_clear;
  uint32_t switch3_clear;
  uint32_t switch4_clear;
  void* login_domain;       // 4097, a copy (host 16-bit); null when unset
  void* login_post_office;  // 4098
  uint16_t size_limit;      // most entries a search returns
  uint16_t time_limit;      // seconds a search may take
  uint16_t connection;
  uint32_t switch5_clear;
  uint16_t withheld[CXAC_LDAP_ATTRS + 1];  // field ids ended by 0
  uint16_t returned[CXAC_LDAP_ATTRS + 1];
};

struct LdapCache {
  TmbDb* db;
  LdapSettings default_settings;
  LdapSettings system_settings;
};

struct LdapGroup {
  uint16_t value;
  AccessMembership membership;  // whole with keep, else only its precedence
};

struct LdapEvalState {
  uint8_t kind;
  uint32_t keep;
  LdapSettings resolved;
  AccessMembership main;
  uint32_t main_held;
  void* login_domain;
  void* login_post_office;
  LdapGroup switches[4];  // switch words 2, 3, 4 and 5
  LdapGroup limits[3];    // 32805, 32806, 32807
  LdapGroup attrs[CXAC_LDAP_ATTRS];
  uint16_t type;  // the walk's member type
  QmRc error;
};

[[nodiscard]] QmRc CxacLoadLdapCache(TmbDb* db, LdapCache** cache_r);
QmRc CxacFreeLdapCache(LdapCache** cache);
void CxacLdapCacheToAccess(const LdapSettings* system, LdapAccess* access_r);
// Resolves the user's LDAP settings (member type 0) into a cleared output.
[[nodiscard]] QmRc CxacGetUserLdapAccess(QmdsAB ab, AccessDb* db, const uint16_t* domain,
                                         const uint16_t* post_office, const uint16_t* user, LdapAccess* access_r);
// 0x6124 without db or state, 0x8101 without an LDAP cache.
[[nodiscard]] QmRc CxacEvalLdapClasses(QmdsAB ab, AccessDb* db, uint16_t type, const uint16_t* domain,
                                       const uint16_t* post_office, const uint16_t* user, uint32_t keep,
                                       LdapEvalState* state);
QmRc CxacLdapEvalClass(TmbDb* db, const AccessMembership* m, const void* default_settings, void* state);
void CxacLdapStateToAccess(const LdapEvalState* state, LdapAccess* access_r);
void CxacLdapFreeState(LdapEvalState* state);

// Group operations of the resolution.
[[nodiscard]] QmRc CxacLdapHoldAll(LdapEvalState* state, const LdapSettings* s, const AccessMembership* m);
[[nodiscard]] QmRc CxacLdapSetGroup(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep);
[[nodiscard]] QmRc CxacLdapSetLimitGroup(LdapGroup* group, uint16_t value, const AccessMembership* m,
                                         uint32_t keep);
const AccessMembership* CxacLdapGroupClass(const LdapGroup* group);
[[nodiscard]] QmRc CxacLdapTakeZero(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep);
[[nodiscard]] QmRc CxacLdapTakeLimit(LdapGroup* group, uint16_t value, const AccessMembership* m, uint32_t keep);
void CxacLdapFreeGroup(LdapGroup* group);
