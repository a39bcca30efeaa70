// Opening the access-control database and the public checks.
#include "access/accessdb.h"

#include "engine/placeholder.h"

QmRc CxacDbOpen(TmbSession*, QmdsAB, KcxMSem, const uint16_t*, const uint16_t*, const char*, AccessDb** db_r) {
  if (db_r) *db_r = nullptr;
  CXE_PLACEHOLDER("CxacDbOpen");
}
QmRc CxacDbClose(AccessDb** db) {
  if (!db) return 0x6124;
  CXE_PLACEHOLDER("CxacDbClose");
}
AccessResult CxacCheckInbound(QmdsAB, AccessDb*, const uint16_t*, const uint16_t*, const uint16_t*, const char*,
                              int, uint32_t, int) {
  CXE_PLACEHOLDER("CxacCheckInbound");
}
AccessResult CxacCheckRelay(AccessDb*, const char*, const char*, uint32_t) { CXE_PLACEHOLDER("CxacCheckRelay"); }
AccessResult CxacBeginOutboundCheck(QmdsAB, AccessDb*, const uint16_t*, const uint16_t*, const uint16_t*,
                                    const char*, int, uint32_t, int, AccessCheck** check_r) {
  if (check_r) *check_r = nullptr;
  CXE_PLACEHOLDER("CxacBeginOutboundCheck");
}
AccessResult CxacCheckOutboundRecipient(AccessCheck*, const char*, uint32_t, int) {
  CXE_PLACEHOLDER("CxacCheckOutboundRecipient");
}
QmRc CxacEndCheck(AccessCheck**) { CXE_PLACEHOLDER("CxacEndCheck"); }
QmRc CxacGetPop3Access(QmdsAB, AccessDb*, const uint16_t*, const uint16_t*, const uint16_t*, Pop3Access*) {
  CXE_PLACEHOLDER("CxacGetPop3Access");
}
QmRc CxacCheckImap4Access(QmdsAB, AccessDb*, const uint16_t*, const uint16_t*, const uint16_t*,
                          int32_t* allowed_r) {
  if (allowed_r) *allowed_r = 0;
  CXE_PLACEHOLDER("CxacCheckImap4Access");
}
QmRc CxacGetLdapAccess(AccessDb*, LdapAccess*) { CXE_PLACEHOLDER("CxacGetLdapAccess"); }
QmRc CxacFreeLdapAccess(LdapAccess*) { CXE_PLACEHOLDER("CxacFreeLdapAccess"); }
QmRc CxacGetPostOfficeLink(QmdsAB, AccessDb*, const uint16_t*, const uint16_t*, PostOfficeLink*) {
  CXE_PLACEHOLDER("CxacGetPostOfficeLink");
}
QmRc CxacFreePostOfficeLink(PostOfficeLink*) { CXE_PLACEHOLDER("CxacFreePostOfficeLink"); }
QmRc CxacGetGatewayLogin(AccessDb*, GatewayLogin*) { CXE_PLACEHOLDER("CxacGetGatewayLogin"); }
QmRc CxacFreeGatewayLogin(GatewayLogin*) { CXE_PLACEHOLDER("CxacFreeGatewayLogin"); }
QmRc CxacDbCheck(AccessDb*, void*, TmbProgress, void*) { CXE_PLACEHOLDER("CxacDbCheck"); }
QmRc CxacDbRebuild(AccessDb*, uint32_t, void*, void*, TmbProgress, void*, uint32_t* size_r) {
  if (size_r) *size_r = 0;
  CXE_PLACEHOLDER("CxacDbRebuild");
}
QmRc CxacDbReload(AccessDb*) { CXE_PLACEHOLDER("CxacDbReload"); }
QmRc CxacGetDbHandle(AccessDb*, TmbDb** handle_r) {
  if (handle_r) *handle_r = nullptr;
  CXE_PLACEHOLDER("CxacGetDbHandle");
}
QmRc CxacGetCollation(AccessDb*, uint16_t* collation_r) {
  if (collation_r) *collation_r = 0;
  CXE_PLACEHOLDER("CxacGetCollation");
}
